// The database connection and the transaction.
#pragma once

#include "Classes.h"
#include "IBCancellableCall.h"
#include "IBClientApi.h"
#include "IBHandles.h"

#include <string>
#include <vector>

class TIBClientLibrary;
class TIBTransaction;
class TIBQuery;

// How a transaction that is still active is ended when its component is
// destroyed or its connection closes.
enum TTransactionAction { TARollback, TACommit, TARollbackRetaining, TACommitRetaining };

// ---------------------------------------------------------------------------
// The connection: detached, attach pending (the layout's Connected = True
// before loading ends, or a failed attach since), or attached.
class TIBDatabase : public TComponent {
public:
    VCL_DECLARE_CLASS(TIBDatabase)
    // Loads the client library unless the process has loaded it already;
    // names IBCancelWaitingCalls and IBCloseConnectionsByForce as the end of
    // the session's procedures.
    explicit TIBDatabase(TComponent* AOwner);
    // Detaches when attached; a failed detach is tried once more. Reports
    // nothing.
    ~TIBDatabase() override;

    const TPropertyTable& Properties() const override;
    static const TPropertyTable& ClassProperties();
    // Performs a pending attach; its failure is discarded and the attach
    // stays pending.
    void Loaded() override;

    bool Connected() const noexcept { return attachment_.Held(); }
    // While the layout is read: marks the attach pending. Otherwise attaches
    // or detaches now.
    void SetConnected(bool value);
    bool AttachPending() const noexcept { return attachPending_; }

    const std::string& DatabaseName() const noexcept { return databaseName_; }
    void SetDatabaseName(std::string name) { databaseName_ = std::move(name); }
    const std::vector<std::string>& Params() const noexcept { return params_; }
    void SetParams(std::vector<std::string> params);
    bool LoginPrompt() const noexcept { return loginPrompt_; }
    // No login dialog exists in this port: the parameters are always used.
    void SetLoginPrompt(bool value) noexcept { loginPrompt_ = value; }
    int SQLDialect() const noexcept { return sqlDialect_; }
    void SetSQLDialect(int dialect);
    // The database's own dialect, read after each attach (3 before).
    int DBSQLDialect() const noexcept { return dbSqlDialect_; }

    // The installation's password setting: reads the file (its whole content
    // without one final line feed; no file means an empty password) and
    // appends "password=" and the value to Params. A file that is not a
    // regular one, cannot be read, or holds more than 255 bytes makes every
    // attach fail with the reason.
    void SetPasswordFile(std::string path);
    const std::string& PasswordFile() const noexcept { return passwordFile_; }

    const TIBClientLibrary& Library() const noexcept { return library_; }

private:
    friend class TIBTransaction;
    friend class TIBQuery;

    void Attach();
    void ReadDialect();
    void BuildParameterBlock();
    // Detach; on failure a forced close. Raises the failure when asked to.
    void Close(bool raise);
    // Closing by force after a lost link: statements let go, transactions
    // end, the detach is sent; every failure is ignored. The attach pending
    // flag keeps its value.
    void ForceClose() noexcept;

    // For the transaction's start: attaches when the attach is pending,
    // message 15 when detached.
    void PrepareForTransactionStart();
    IscHandle* Handle() noexcept { return attachment_.Place(); }
    // Raises the failure of a status vector; a lost link closes the
    // connection by force first when closeOnLostLink.
    [[noreturn]] void RaiseStatus(const IscStatus* status, bool closeOnLostLink);

    void AddTransaction(TIBTransaction* transaction);
    void RemoveTransaction(TIBTransaction* transaction) noexcept;
    void AddStatement(TIBQuery* query);
    void RemoveStatement(TIBQuery* query) noexcept;

    const TIBClientLibrary& library_;
    TIBAttachmentHandle attachment_;
    // The calls of the connection, its transactions and its queries that may
    // wait are made through it.
    TIBCancelState cancelState_;
    bool attachPending_ = false;
    std::string databaseName_;
    std::vector<std::string> params_;
    bool loginPrompt_ = true;
    int sqlDialect_ = 3;
    int dbSqlDialect_ = 3;
    std::string passwordFile_;
    std::string paramsError_;  // why no attach can be tried
    std::string parameterBlock_;
    bool parameterBlockBuilt_ = false;
    std::vector<TIBTransaction*> transactions_;
    std::vector<TIBQuery*> statements_;
};

// ---------------------------------------------------------------------------
// The transaction: inactive or active (a transaction handle is held).
class TIBTransaction : public TComponent {
public:
    VCL_DECLARE_CLASS(TIBTransaction)
    explicit TIBTransaction(TComponent* AOwner);
    // Ends a transaction that is still active (forced; reports nothing).
    ~TIBTransaction() override;

    const TPropertyTable& Properties() const override;
    static const TPropertyTable& ClassProperties();
    // Starts the transaction when the layout stored it active.
    void Loaded() override;

    TIBDatabase* DefaultDatabase() const noexcept { return defaultDatabase_; }
    void SetDefaultDatabase(TIBDatabase* database);
    int DatabaseCount() const noexcept { return static_cast<int>(databases_.size()); }

    bool InTransaction() const noexcept { return handle_.Held(); }
    bool Active() const noexcept { return InTransaction(); }
    // While the layout is read: remembered for Loaded(). Otherwise True
    // starts, False ends the transaction with its DefaultAction.
    void SetActive(bool value);
    const std::vector<std::string>& Params() const noexcept { return params_; }
    void SetParams(std::vector<std::string> params);
    TTransactionAction DefaultAction() const noexcept { return defaultAction_; }
    void SetDefaultAction(TTransactionAction action) noexcept { defaultAction_ = action; }

    void StartTransaction();
    void CommitRetaining();
    void RollbackRetaining();

private:
    friend class TIBDatabase;
    friend class TIBQuery;

    // The forced end: statements let go, then a commit or a rollback (a
    // failed commit is followed by a rollback); the handle is cleared
    // whatever the outcome. Work not yet committed or rolled back is rolled
    // back, whatever DefaultAction says.
    void EndTransaction(TTransactionAction action) noexcept;
    void BuildParameterBlock();
    [[noreturn]] void RaiseStatus(const IscStatus* status, bool closeOnLostLink);
    void CheckInTransaction() const;
    // Makes a client call that may wait through the first database's
    // cancellation state (there is one database; without it, unmarked).
    template <class... Types>
    IscStatus Waiting(IscStatus (*function)(IscStatus*, Types...), IscStatus* status,
                      typename TIBArgument<Types>::Type... args);

    void RemoveDatabase(TIBDatabase* database) noexcept;
    void AddStatement(TIBQuery* query);
    void RemoveStatement(TIBQuery* query) noexcept;
    void MarkPendingWork() noexcept { pendingWork_ = true; }

    const TIBClientLibrary& library_;
    TIBTransactionHandle handle_;
    TIBDatabase* defaultDatabase_ = nullptr;
    std::vector<TIBDatabase*> databases_;
    std::vector<TIBQuery*> statements_;
    std::vector<std::string> params_;
    std::string parameterBlock_;
    bool parameterBlockBuilt_ = false;
    TTransactionAction defaultAction_ = TACommit;
    bool streamedActive_ = false;
    // A statement was executed since the start or the last successful
    // retaining commit or rollback.
    bool pendingWork_ = false;
};
