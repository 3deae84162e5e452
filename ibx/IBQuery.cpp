/*
 * Runs one SQL statement with parameters over a connection and a transaction that the query only
 * refers to. SetSQL derives the parameter list from the markers in the text; ExecSQL checks both
 * links, prepares on first use, binds the current values and executes. The prepared state is
 * reused until the text, the database or the transaction changes, each of which releases it first.
 * The query registers itself with both components, which call back when they are freed, so the
 * links and registrations must change together.
 */
#include "IBQuery.h"

#include "IBClientLibrary.h"
#include "IBDatabase.h"
#include "IBErrors.h"

#include <ibase.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

namespace {

struct NamedValue {
    const char* name;
    int value;
};

constexpr NamedValue kFieldTypes[] = {
    {"ftUnknown", ftUnknown},   {"ftString", ftString},     {"ftSmallint", ftSmallint},
    {"ftInteger", ftInteger},   {"ftWord", ftWord},         {"ftBoolean", ftBoolean},
    {"ftFloat", ftFloat},       {"ftCurrency", ftCurrency}, {"ftBCD", ftBCD},
    {"ftDate", ftDate},         {"ftTime", ftTime},         {"ftDateTime", ftDateTime},
    {"ftFixedChar", ftFixedChar}, {"ftWideString", ftWideString}, {"ftLargeint", ftLargeint},
};
constexpr NamedValue kParamTypes[] = {
    {"ptUnknown", ptUnknown}, {"ptInput", ptInput},   {"ptOutput", ptOutput},
    {"ptInputOutput", ptInputOutput}, {"ptResult", ptResult},
};

template <std::size_t N>
int ValueOfName(const NamedValue (&table)[N], const std::string& name)
{
    // The comparison ignores case; a name missing from the table raises EReadError.
    for (const NamedValue& entry : table)
        if (SameText(entry.name, name))
            return entry.value;
    throw EReadError("Invalid property value");
}

bool IsNameStart(char c)
{
    // The cast matters: isalpha is undefined for negative values, which a plain char above 127 can
    // have.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

bool IsNameChar(char c)
{
    // Digits and '$' count only after the first character, so ":RDB$ID" is a marker and ":1" is
    // not.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}

}  // namespace

// ===========================================================================
// TParam, TParams

TParam::TParam(std::string name, TFieldType dataType, TParamType paramType)
    : name_(std::move(name)), dataType_(dataType), paramType_(paramType)
{
}

void TParam::SetAsString(std::string text)
{
    // A fixed-length type survives the assignment; any other type becomes ftString.
    if (dataType_ != ftFixedChar)
        dataType_ = ftString;
    value_ = std::move(text);
}

std::string TParam::AsString() const
{
    // A null parameter reads as empty text here, so code that must tell the two apart has to ask
    // IsNull() first.
    return value_.value_or(std::string());
}

TParam& TParams::Add(TParam param)
{
    items_.push_back(std::move(param));
    return items_.back();
}

TParam* TParams::FindParam(const std::string& name)
{
    // With duplicate names the first entry is returned.
    for (TParam& param : items_)
        if (SameText(param.Name(), name))
            return &param;
    return nullptr;
}

// ===========================================================================
// TIBQuery

// The prepared statement: its type and the input descriptor with
// what the server described for each marker.
struct TIBQuery::TPrepared {
    XSQLDA* Input() noexcept { return reinterpret_cast<XSQLDA*>(storage.data()); }
    void Allocate(int entries)
    {
        // At least one entry is allocated, even for a count of 0. The size is rounded up to whole
        // 64-bit words, which also align the XSQLDA: 100 bytes need (100 + 7) / 8 = 13 words. The
        // old content is lost, so the descriptor must be described again afterwards.
        const std::size_t bytes = XSQLDA_LENGTH(static_cast<std::size_t>(std::max(entries, 1)));
        storage.assign((bytes + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
        Input()->version = SQLDA_VERSION1;
        Input()->sqln = static_cast<ISC_SHORT>(std::max(entries, 1));
    }

    long type = 0;
    bool hasInput = false;
    std::vector<std::uint64_t> storage;  // the XSQLDA
    // Kept apart from the XSQLDA because BindParameters overwrites the types and lengths there at
    // each execution.
    std::vector<XSQLVAR> described;      // as the server described them
    // The XSQLDA points into these strings, so they must stay unchanged from binding until the
    // execute call returns.
    std::vector<std::string> data;       // the bound values
    std::vector<ISC_SHORT> indicators;
};

TIBQuery::TIBQuery(TComponent* AOwner)
    : TComponent(AOwner), library_(TIBClientLibrary::Instance()), statement_(library_.Api())
{
}

TIBQuery::~TIBQuery()
{
    // The statement goes first, while database_ is still set, since DropStatement needs it to
    // reach the server. Unregistering then keeps both components from calling a destroyed query.
    ReleaseStatement();
    if (transaction_ != nullptr)
        transaction_->RemoveStatement(this);
    if (database_ != nullptr)
        database_->RemoveStatement(this);
}

const TPropertyTable& TIBQuery::ClassProperties()
{
    static const TPropertyTable table(
        &TComponent::ClassProperties(),
        {
            ReferenceProperty<TIBQuery, TIBDatabase>("Database", &TIBQuery::SetDatabase),
            ReferenceProperty<TIBQuery, TIBTransaction>("Transaction",
                                                        &TIBQuery::SetTransaction),
            Property<TIBQuery>("SQL.Strings",
                               [](TIBQuery& q, const TValue& v, TReader&) {
                                   q.SetSQL(v.AsList());
                               }),
            Property<TIBQuery>("ParamCheck",
                               [](TIBQuery& q, const TValue& v, TReader&) {
                                   q.SetParamCheck(v.AsBoolean());
                               }),
            Property<TIBQuery>(
                "ParamData",
                [](TIBQuery& q, const TValue& v, TReader&) {
                    // Collected in a local list, so a bad item raises its error before the query's
                    // parameters are touched.
                    TParams params;
                    for (const TLayoutProperties& item : v.AsCollection()) {
                        TParam param("");
                        for (const TLayoutProperty& property : item) {
                            // The name is set by building a new TParam that takes over both types
                            // read so far, so the properties may come in any order.
                            if (SameText(property.name, "Name"))
                                param = TParam(property.value.AsString(), param.DataType(),
                                               param.ParamType());
                            else if (SameText(property.name, "DataType"))
                                param.SetDataType(static_cast<TFieldType>(
                                    ValueOfName(kFieldTypes, property.value.AsIdent())));
                            else if (SameText(property.name, "ParamType"))
                                param.SetParamType(static_cast<TParamType>(
                                    ValueOfName(kParamTypes, property.value.AsIdent())));
                            else
                                throw EReadError("Property " + property.name + " does not exist");
                        }
                        params.Add(std::move(param));
                    }
                    q.params_ = std::move(params);
                }),
        });
    return table;
}

const TPropertyTable& TIBQuery::Properties() const
{
    return ClassProperties();
}

void TIBQuery::SetDatabase(TIBDatabase* database)
{
    if (database == database_)
        return;
    // Released before the link changes: the handle belongs to the old connection and has to be
    // dropped through it.
    ReleaseStatement();
    if (database_ != nullptr)
        database_->RemoveStatement(this);
    database_ = database;
    if (database_ != nullptr)
        database_->AddStatement(this);
}

void TIBQuery::SetTransaction(TIBTransaction* transaction)
{
    if (transaction == transaction_)
        return;
    ReleaseStatement();
    if (transaction_ != nullptr)
        transaction_->RemoveStatement(this);
    transaction_ = transaction;
    if (transaction_ != nullptr)
        transaction_->AddStatement(this);
}

void TIBQuery::DatabaseFreed() noexcept
{
    // The handle is forgotten without a client call, and no RemoveStatement is sent back to the
    // database, which is letting go of the query itself.
    statement_.Forget();
    prepared_.reset();
    database_ = nullptr;
}

void TIBQuery::TransactionFreed() noexcept
{
    // The prepared statement is kept, as it belongs to the connection. Assigning another
    // transaction releases it, and ExecSQL refuses to run until then.
    transaction_ = nullptr;
}

void TIBQuery::SetSQL(std::vector<std::string> lines)
{
    // Released first, so that a prepared statement never outlives the text it was made from.
    ReleaseStatement();
    sql_ = std::move(lines);
    // While loading or without ParamCheck the list stays as it is; during loading it comes from
    // ParamData.
    if (Loading() || !paramCheck_)
        return;
    // One parameter per marker, in the order of the markers; values and
    // types kept from the parameters of the same name.
    std::vector<std::string> names;
    StatementText(sql_, true, &names);
    TParams params;
    for (const std::string& name : names) {
        // Going from "A = :X" to "B = :Y and A = :X" gives the list Y, X, where X keeps its value
        // and Y is new.
        if (const TParam* old = params_.FindParam(name))
            params.Add(*old);
        else
            params.Add(TParam(name));
    }
    params_ = std::move(params);
}

TParam& TIBQuery::ParamByName(const std::string& name)
{
    if (TParam* param = params_.FindParam(name))
        return *param;
    throw EDatabaseError(Name() + ": " + "Parameter '" + name + "' not found");
}

std::string TIBQuery::StatementText(const std::vector<std::string>& lines, bool paramCheck,
                                    std::vector<std::string>* names)
{
    // Rewrites named markers to the '?' the server expects. "ID = :ID and N = ':N'" becomes "ID =
    // ? and N = ':N'" plus a line end, with ID as the only name, since quoted text and comments
    // are skipped over.
    std::string source;
    for (const std::string& line : lines)
        source += line + "\r\n";

    std::string text;
    text.reserve(source.size());
    const std::size_t n = source.size();
    for (std::size_t i = 0; i < n;) {
        const char c = source[i];
        if (c == '\'' || c == '"') {  // a literal or quoted name, copied whole
            // A doubled quote needs no special case: 'it''s' is copied as two adjacent literals.
            // Without a closing quote the rest of the text is copied.
            const std::size_t end = source.find(c, i + 1);
            const std::size_t stop = end == std::string::npos ? n : end + 1;
            text.append(source, i, stop - i);
            i = stop;
        } else if (c == '-' && i + 1 < n && source[i + 1] == '-') {  // comment to line end
            const std::size_t end = source.find('\n', i);
            const std::size_t stop = end == std::string::npos ? n : end;
            text.append(source, i, stop - i);
            i = stop;
        } else if (c == '/' && i + 1 < n && source[i + 1] == '*') {
            const std::size_t end = source.find("*/", i + 2);
            const std::size_t stop = end == std::string::npos ? n : end + 2;
            text.append(source, i, stop - i);
            i = stop;
        } else if (paramCheck && c == ':' && i + 1 < n && IsNameStart(source[i + 1])) {
            // For ":ID," the scan stops at the comma: the name is "ID", one '?' is written and
            // copying resumes with the comma.
            std::size_t end = i + 1;
            while (end < n && IsNameChar(source[end]))
                ++end;
            if (names != nullptr)
                names->push_back(source.substr(i + 1, end - i - 1));
            text += '?';
            i = end;
        } else {
            // A plain '?' adds an empty name, so the list has one entry per marker and positions
            // match those of the descriptor.
            if (c == '?' && names != nullptr)
                names->emplace_back();
            text += c;
            ++i;
        }
    }
    return text;
}

void TIBQuery::Prepare()
{
    const TIBEntryPoints& api = library_.Api();
    // Each call that may wait is marked on its own; the failure handling
    // after it (the release of the statement, a forced close) is not.
    TIBCancelState& waiting = database_->cancelState_;
    // Built locally and handed to prepared_ only at the end. Until then ReleaseStatement would do
    // nothing, so each failure after the allocation must call DropStatement itself. The caller has
    // already checked the database, the transaction and the connection.
    auto prepared = std::make_unique<TPrepared>();
    const auto dialect = static_cast<unsigned short>(database_->SQLDialect());
    TIBStatus status;

    if (waiting.Call(api.isc_dsql_alloc_statement2, status, database_->Handle(),
                     statement_.Place()) != 0) {
        statement_.Forget();
        database_->RaiseStatus(status, true);
    }

    std::vector<std::string> markers;
    const std::string text = StatementText(sql_, paramCheck_, &markers);
    // The length 0 tells the client library that the text ends at its terminator.
    if (waiting.Call(api.isc_dsql_prepare, status, transaction_->handle_.Place(),
                     statement_.Place(), 0, text.c_str(), dialect, nullptr) != 0) {
        // Dropped before raising, because RaiseStatus does not return. DropStatement uses a status
        // vector of its own, so the failure in status is still intact.
        DropStatement();
        database_->RaiseStatus(status, true);
    }

    const char item = isc_info_sql_stmt_type;
    // Room for the item byte, a two-byte length, a value of up to four bytes and the end mark. An
    // item byte followed by 04 00 and 03 00 00 00 gives length 4 and type 3.
    char answer[8] = {};
    if (waiting.Call(api.isc_dsql_sql_info, status, statement_.Place(), 1, &item,
                     sizeof answer, answer) != 0) {
        DropStatement();
        database_->RaiseStatus(status, true);
    }
    if (answer[0] == isc_info_sql_stmt_type) {
        const IscLong length = api.isc_vax_integer(answer + 1, 2);
        // The limit of 4 keeps the read inside answer.
        if (length > 0 && length <= 4)
            prepared->type = api.isc_vax_integer(answer + 3, static_cast<short>(length));
    }

    if (!markers.empty()) {
        prepared->hasInput = true;
        prepared->Allocate(static_cast<int>(markers.size()));
        // The first pass has room for the markers counted in the text. If the server reports more,
        // say 3 for 2, the descriptor is enlarged to 3 and described once more.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (waiting.Call(api.isc_dsql_describe_bind, status, statement_.Place(), dialect,
                             prepared->Input()) != 0) {
                DropStatement();
                // A lost link here is reported, but does not close the connection.
                database_->RaiseStatus(status, false);
            }
            if (prepared->Input()->sqld <= prepared->Input()->sqln)
                break;
            prepared->Allocate(prepared->Input()->sqld);
        }
        const int count = prepared->Input()->sqld;
        prepared->described.assign(prepared->Input()->sqlvar, prepared->Input()->sqlvar + count);
        prepared->data.resize(static_cast<std::size_t>(count));
        prepared->indicators.assign(static_cast<std::size_t>(count), 0);
    }
    prepared_ = std::move(prepared);
}

void TIBQuery::BindParameters()
{
    TPrepared& prepared = *prepared_;
    if (!prepared.hasInput)
        return;
    XSQLDA* input = prepared.Input();
    for (int i = 0; i < input->sqld; ++i) {
        const auto index = static_cast<std::size_t>(i);
        XSQLVAR& var = input->sqlvar[i];
        const XSQLVAR& described = prepared.described[index];
        // The lowest bit of sqltype says whether NULL is allowed, the rest is the type: 453 is
        // SQL_TEXT (452) with the bit set.
        const int baseType = described.sqltype & ~1;
        const short nullable = static_cast<short>(described.sqltype & 1);
        std::string& data = prepared.data[index];
        ISC_SHORT& indicator = prepared.indicators[index];
        var.sqlind = &indicator;

        // Values are matched by position, not by name; a marker without a parameter is sent as
        // NULL.
        const TParam* param = i < params_.Count() ? &params_.Items(i) : nullptr;
        const bool isText = baseType == SQL_TEXT || baseType == SQL_VARYING;
        // Empty text stays empty text for a text column but becomes NULL for other types, where it
        // could not be converted.
        if (param != nullptr && !param->IsNull() && (isText || !param->AsString().empty())) {
            std::string text = param->AsString();
            // Text may be as long as the column, counted in bytes: 12 bytes for a length of 10
            // raise the error with "12" and "10". Other types are limited by sqllen being a short.
            const std::size_t limit = isText && described.sqllen > 0
                                          ? static_cast<std::size_t>(described.sqllen)
                                          : static_cast<std::size_t>(SHRT_MAX);
            if (text.size() > limit)
                throw EIBClientError(IBMessages::kStringTooLarge,
                                     FormatIBMessage(IBMessages::kStringTooLargeText,
                                                     {std::to_string(text.size()),
                                                      std::to_string(limit)}));
            // Sent as a text of fixed length equal to its own; a column of
            // another type gets it converted by the server.
            var.sqltype = static_cast<ISC_SHORT>(SQL_TEXT | (isText ? nullable : 1));
            var.sqllen = static_cast<ISC_SHORT>(text.size());
            var.sqlscale = 0;
            var.sqlsubtype = isText ? described.sqlsubtype : static_cast<ISC_SHORT>(0);
            // The address is taken only after the move, because moving a short string can change
            // where its characters lie.
            data = std::move(text);
            var.sqldata = data.data();
            indicator = 0;
        } else {
            // NULL: the described type, with room for a value it will not read.
            var.sqltype = static_cast<ISC_SHORT>(described.sqltype | 1);
            var.sqllen = described.sqllen;
            var.sqlscale = described.sqlscale;
            var.sqlsubtype = described.sqlsubtype;
            // The two extra bytes cover the length prefix of a varying text: a described length of
            // 10 gives 12 bytes.
            data.assign(static_cast<std::size_t>(std::max<int>(described.sqllen, 0)) + 2, '\0');
            var.sqldata = data.data();
            indicator = -1;
        }
    }
}

void TIBQuery::ExecSQL()
{
    // The links are checked before anything is dereferenced, and in this order, so the first thing
    // missing decides the error.
    if (database_ == nullptr)
        throw EIBError(Name() + ": Database not assigned", 0, 0);
    if (transaction_ == nullptr)
        throw EIBError(Name() + ": Transaction not assigned", 0, 0);
    if (!database_->Connected())
        throw EIBClientError(IBMessages::kDatabaseClosed, IBMessages::kDatabaseClosedText);
    transaction_->CheckInTransaction();
    if (!prepared_)
        Prepare();
    BindParameters();

    // Marked before the call, so even a failed execution counts as pending work; a value rejected
    // during binding does not.
    transaction_->MarkPendingWork();
    TIBStatus status;
    if (database_->cancelState_.Call(library_.Api().isc_dsql_execute, status,
                                     transaction_->handle_.Place(), statement_.Place(),
                                     static_cast<unsigned short>(database_->SQLDialect()),
                                     prepared_->hasInput ? prepared_->Input() : nullptr) != 0)
        database_->RaiseStatus(status, true);
}

void TIBQuery::DropStatement() noexcept
{
    // Without a live connection there is nothing to send the drop to, so the handle is only
    // forgotten.
    if (statement_.Held() && database_ != nullptr && database_->Connected()) {
        TIBStatus status;
        // An invalid handle or a lost connection are expected here; other
        // failures get no handling either: the statement counts as released.
        library_.Api().isc_dsql_free_statement(status, statement_.Place(), DSQL_drop);
    }
    statement_.Forget();
}

void TIBQuery::ReleaseStatement() noexcept
{
    // Does nothing when nothing is prepared, so repeated calls are harmless. Clearing prepared_
    // makes the next ExecSQL prepare again.
    if (!prepared_)
        return;
    DropStatement();
    prepared_.reset();
}

void RegisterIBXClasses()
{
    RegisterComponentClass<TIBDatabase>();
    RegisterComponentClass<TIBTransaction>();
    RegisterComponentClass<TIBQuery>();
}
