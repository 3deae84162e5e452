// The query with its parameters. A query here is only ever executed: its
// statement is prepared at the first execution and reused afterwards.
#pragma once

#include "Classes.h"
#include "IBHandles.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

class TIBClientLibrary;
class TIBDatabase;
class TIBTransaction;

enum TFieldType {
    ftUnknown, ftString, ftSmallint, ftInteger, ftWord, ftBoolean, ftFloat, ftCurrency,
    ftBCD, ftDate, ftTime, ftDateTime, ftFixedChar, ftWideString, ftLargeint
};
enum TParamType { ptUnknown, ptInput, ptOutput, ptInputOutput, ptResult };

class TParam {
public:
    explicit TParam(std::string name, TFieldType dataType = ftUnknown,
                    TParamType paramType = ptUnknown);

    const std::string& Name() const noexcept { return name_; }
    TFieldType DataType() const noexcept { return dataType_; }
    void SetDataType(TFieldType type) noexcept { dataType_ = type; }
    TParamType ParamType() const noexcept { return paramType_; }
    void SetParamType(TParamType type) noexcept { paramType_ = type; }

    // The value becomes the whole text (also when empty); the type becomes
    // ftString unless it is ftFixedChar.
    void SetAsString(std::string text);
    // The text, or the empty text when no value is set.
    std::string AsString() const;
    bool IsNull() const noexcept { return !value_.has_value(); }
    void Clear() noexcept { value_.reset(); }

private:
    std::string name_;
    TFieldType dataType_;
    TParamType paramType_;
    std::optional<std::string> value_;
};

class TParams {
public:
    int Count() const noexcept { return static_cast<int>(items_.size()); }
    TParam& Items(int index) { return items_.at(static_cast<std::size_t>(index)); }
    const TParam& Items(int index) const { return items_.at(static_cast<std::size_t>(index)); }
    TParam& Add(TParam param);
    // Letters compared without regard to case; nullptr when absent.
    TParam* FindParam(const std::string& name);
    void Clear() noexcept { items_.clear(); }

private:
    std::vector<TParam> items_;
};

class TIBQuery : public TComponent {
public:
    VCL_DECLARE_CLASS(TIBQuery)
    explicit TIBQuery(TComponent* AOwner);
    // Releases a prepared statement (sent only while the connection is
    // attached) and leaves the lists of the transaction and the connection.
    ~TIBQuery() override;

    const TPropertyTable& Properties() const override;
    static const TPropertyTable& ClassProperties();

    TIBDatabase* Database() const noexcept { return database_; }
    void SetDatabase(TIBDatabase* database);
    TIBTransaction* Transaction() const noexcept { return transaction_; }
    void SetTransaction(TIBTransaction* transaction);

    const std::vector<std::string>& SQL() const noexcept { return sql_; }
    // Outside the reading of the layout, and with ParamCheck, the parameter
    // list is made anew from the markers of the text (values kept by name).
    void SetSQL(std::vector<std::string> lines);
    bool ParamCheck() const noexcept { return paramCheck_; }
    void SetParamCheck(bool value) noexcept { paramCheck_ = value; }

    TParams& Params() noexcept { return params_; }
    // EDatabaseError "<query>: Parameter '<name>' not found" when absent.
    TParam& ParamByName(const std::string& name);

    bool Prepared() const noexcept { return prepared_ != nullptr; }
    // Runs the statement in the active transaction; nothing is read back.
    void ExecSQL();

    // The text sent to the server: each line followed by CR LF, each
    // parameter marker ":NAME" replaced by "?"; names gives the markers' names.
    static std::string StatementText(const std::vector<std::string>& lines, bool paramCheck,
                                     std::vector<std::string>* names = nullptr);

private:
    friend class TIBDatabase;
    friend class TIBTransaction;
    struct TPrepared;

    void Prepare();
    void BindParameters();
    // Gives up the prepared statement; absorbs every failure of the release.
    void ReleaseStatement() noexcept;
    void DropStatement() noexcept;
    void DatabaseFreed() noexcept;
    void TransactionFreed() noexcept;

    const TIBClientLibrary& library_;
    TIBDatabase* database_ = nullptr;
    TIBTransaction* transaction_ = nullptr;
    std::vector<std::string> sql_;
    bool paramCheck_ = true;
    TParams params_;
    // The statement handle lives as long as the query: the client library
    // keeps its address (it clears it when the attachment ends), so it must
    // not go away with the prepared statement when that is let go without a
    // call after a lost link.
    TIBStatementHandle statement_;
    std::unique_ptr<TPrepared> prepared_;
};

// Makes the database components known to the layout reader.
void RegisterIBXClasses();
