/*
 * Runs connections and transactions over the client library: turns name=value lines into parameter
 * blocks, attaches, starts and ends transactions, and raises failed statuses as exceptions.
 * Databases, transactions and queries hold plain pointers to one another, so an object that goes
 * away tells the others to drop it. Connected and Active only note a wish while properties are
 * being loaded, and Loaded acts on it. Starts and retaining calls go through the first database's
 * cancellation state, while final commits, rollbacks and detaches call the library directly.
 * Closing releases statements, then ends transactions, then detaches.
 */
#include "IBDatabase.h"

#include "DriveMapping.h"
#include "FileDescriptor.h"
#include "IBCancellableCall.h"
#include "IBClientLibrary.h"
#include "IBErrors.h"
#include "IBQuery.h"

#include <ibase.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// The longest value a parameter block can carry: its length is one byte.
constexpr std::size_t kMaxParameterValue = 255;

// Strips spaces and tabs only; a carriage return or line feed stays part of the text. A blank text
// gives the empty string, by which the block builders recognise lines to skip.
std::string Trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> StringList(const TValue& value)
{
    return value.AsList();
}

// Overwrites a text that held a secret before it is given back.
void Wipe(std::string& text) noexcept
{
    // explicit_bzero is used because the compiler may drop an ordinary memset on memory that is
    // not read again. It covers size() bytes, so it has to run before clear().
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

// Removing an item that is not in the list changes nothing, so both sides of a link may ask for
// the same removal.
template <class T>
void Remove(std::vector<T*>& list, T* item) noexcept
{
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Keeps the list free of duplicates: a second Add of the same pointer is ignored, so one Remove or
// one pass over the list meets each object once.
template <class T>
void Add(std::vector<T*>& list, T* item)
{
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

// The failure for a value longer than a parameter block can carry; length is
// the value's length, when it is known.
std::string ValueTooLongText(const std::string& name, std::optional<std::uint64_t> length)
{
    const std::string limit = std::to_string(kMaxParameterValue) + " bytes";
    // A length of 300 reads "is 300 bytes long; at most 255 bytes are allowed"; an unknown length
    // reads "is more than 255 bytes long".
    return "The value of the connection parameter \"" + name + "\" is " +
           (length ? std::to_string(*length) + " bytes" : "more than " + limit) +
           " long; at most " + limit + " are allowed";
}

std::string UnreadablePasswordFileText(const std::string& path, const char* reason)
{
    return "Cannot read the database password file " + path + ": " + reason;
}

std::string TooLongPasswordFileText(const std::string& path, std::optional<std::uint64_t> length)
{
    return "The database password file " + path + " is too long: " +
           ValueTooLongText("password", length);
}

// The length of the value a regular file holds, from its size: without its
// final line feed. Nothing when the size does not tell (files whose size
// reads 0, as in /proc).
std::optional<std::uint64_t> ValueLength(int fd, const struct stat& info, std::size_t read)
{
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // A size smaller than what was already read cannot be the real length, so it is treated as
    // unknown too.
    if (info.st_size <= 0 || size < read)
        return std::nullopt;
    char last = 0;
    // pread looks at the last byte without moving the file offset. A file of 301 bytes that ends
    // in a line feed gives 300; if the byte cannot be read, the full size is given.
    const bool lineFeed = pread(fd, &last, 1, info.st_size - 1) == 1 && last == '\n';
    return lineFeed ? size - 1 : size;
}

// Reads the password setting into value: the whole content of a regular
// file (links followed) without one final line feed; a missing file gives
// the empty value. The file is opened without blocking (a FIFO is refused
// before anyone writes to it) and read no further than decides the answer.
// Returns why the file cannot be used, or "" when value holds the password.
std::string ReadPasswordFile(const std::string& path, std::string& value)
{
    value.clear();
    const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) {
        // ENOTDIR means that a part of the path is not a directory, so the file cannot exist
        // either. Other failures, such as a denied permission, are reported instead of passing for
        // an empty password.
        if (errno == ENOENT || errno == ENOTDIR)
            return "";  // no setting: the empty password
        return UnreadablePasswordFileText(path, std::strerror(errno));
    }
    struct stat info {};
    if (fstat(fd.get(), &info) != 0)
        return UnreadablePasswordFileText(path, std::strerror(errno));
    // Opening a directory for reading succeeds, so it has to be told apart here to get its own
    // error text.
    if (S_ISDIR(info.st_mode))
        return UnreadablePasswordFileText(path, std::strerror(EISDIR));
    if (!S_ISREG(info.st_mode))
        return UnreadablePasswordFileText(path, "Not a regular file");

    // The longest value, its line feed, and one byte that shows it is longer.
    char buffer[kMaxParameterValue + 2];
    std::size_t size = 0;
    int readError = 0;
    // One read may return fewer bytes than asked for, so the loop goes on until the buffer is
    // full, the file ends or a real error occurs. A read interrupted by a signal is simply
    // repeated.
    while (size < sizeof buffer && readError == 0) {
        const ssize_t n = read(fd.get(), buffer + size, sizeof buffer - size);
        if (n > 0)
            size += static_cast<std::size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR)
            readError = errno;
    }
    // The buffer takes 257 bytes, and room left in it means the end of the file was seen. 255
    // characters and a line feed fill 256 bytes and pass; 256 characters without one are whole but
    // too long; 257 bytes or more fill the buffer and are refused.
    const bool whole = size < sizeof buffer;
    const std::size_t length = size > 0 && buffer[size - 1] == '\n' ? size - 1 : size;
    std::string failure;
    if (readError != 0)
        failure = UnreadablePasswordFileText(path, std::strerror(readError));
    else if (!whole || length > kMaxParameterValue)
        failure = TooLongPasswordFileText(path, whole ? length : ValueLength(fd.get(), info, size));
    else
        value.assign(buffer, length);
    // Failures are collected in a string rather than returned at once, so that the buffer, which
    // may hold the password, is wiped whether the read succeeded or not.
    explicit_bzero(buffer, sizeof buffer);
    return failure;
}

TTransactionAction TransactionActionFromName(const std::string& name)
{
    static const std::pair<const char*, TTransactionAction> kActions[] = {
        {"TARollback", TARollback},
        {"TACommit", TACommit},
        {"TARollbackRetaining", TARollbackRetaining},
        {"TACommitRetaining", TACommitRetaining},
    };
    // A name outside the table raises an error instead of falling back to some action, because the
    // action decides whether work is committed or rolled back.
    for (const auto& [text, action] : kActions)
        if (SameText(text, name))
            return action;
    throw EReadError("Invalid property value");
}

}  // namespace

// ===========================================================================
// TIBDatabase

TIBDatabase::TIBDatabase(TComponent* AOwner)
    : TComponent(AOwner),
      library_(TIBClientLibrary::Instance()),
      attachment_(library_.Api()),
      cancelState_(library_.Api())
{
    // Passes the session's end the gentle step and the last resort, in that order. Each further
    // database hands over the same two functions again.
    SetEndOfSessionProcs(&IBCancelWaitingCalls, &IBCloseConnectionsByForce);
}

TIBDatabase::~TIBDatabase()
{
    // Comes first, while the attachment and both lists are still intact. The false keeps a failed
    // detach from throwing out of the destructor.
    Close(false);
    // Makes each transaction drop its pointers to this database; otherwise its own destructor
    // would later call RemoveTransaction on a freed object.
    for (TIBTransaction* transaction : std::vector<TIBTransaction*>(transactions_))
        transaction->RemoveDatabase(this);
    for (TIBQuery* query : std::vector<TIBQuery*>(statements_))
        query->DatabaseFreed();
    // The lines and the block built from them may contain the password, so their memory is
    // overwritten before it is released.
    for (std::string& line : params_)
        Wipe(line);
    Wipe(parameterBlock_);
}

const TPropertyTable& TIBDatabase::ClassProperties()
{
    static const TPropertyTable table(
        &TComponent::ClassProperties(),
        {
            Property<TIBDatabase>("Connected",
                                  [](TIBDatabase& d, const TValue& v, TReader&) {
                                      d.SetConnected(v.AsBoolean());
                                  }),
            Property<TIBDatabase>("DatabaseName",
                                  [](TIBDatabase& d, const TValue& v, TReader&) {
                                      d.SetDatabaseName(v.AsString());
                                  }),
            Property<TIBDatabase>("Params.Strings",
                                  [](TIBDatabase& d, const TValue& v, TReader&) {
                                      d.SetParams(StringList(v));
                                  }),
            Property<TIBDatabase>("PasswordFile",
                                  [](TIBDatabase& d, const TValue& v, TReader&) {
                                      d.SetPasswordFile(v.AsString());
                                  }),
            Property<TIBDatabase>("LoginPrompt",
                                  [](TIBDatabase& d, const TValue& v, TReader&) {
                                      d.SetLoginPrompt(v.AsBoolean());
                                  }),
            Property<TIBDatabase>("SQLDialect",
                                  [](TIBDatabase& d, const TValue& v, TReader&) {
                                      const long long dialect = v.AsInteger();
                                      // The range is checked on the wide value before it is
                                      // narrowed to int. SetSQLDialect itself accepts whatever it
                                      // is given.
                                      if (dialect < 1 || dialect > 3)
                                          throw EReadError("Invalid property value");
                                      d.SetSQLDialect(static_cast<int>(dialect));
                                  }),
        });
    return table;
}

const TPropertyTable& TIBDatabase::Properties() const
{
    return ClassProperties();
}

void TIBDatabase::Loaded()
{
    TComponent::Loaded();
    // SetConnected only noted the wish during loading, because the database name or the parameters
    // could still follow Connected in the stream.
    if (attachPending_ && !Connected()) {
        try {
            Attach();
            attachPending_ = false;
        } catch (const std::exception&) {
            // Discarded: the attach stays pending, and the next start of a
            // transaction tries it again and reports its failure.
        }
    }
}

void TIBDatabase::SetConnected(bool value)
{
    if (Loading()) {
        // The last value read counts: a later false withdraws an earlier true.
        attachPending_ = value;
        return;
    }
    if (value)
        Attach();
    else
        Close(true);
}

void TIBDatabase::SetParams(std::vector<std::string> params)
{
    // The whole list is replaced, including the line that SetPasswordFile appended, so a password
    // from a file survives only when the file is set after the lines.
    for (std::string& line : params_)
        Wipe(line);
    params_ = std::move(params);
    parameterBlockBuilt_ = false;
}

void TIBDatabase::SetSQLDialect(int dialect)
{
    sqlDialect_ = dialect;
}

void TIBDatabase::SetPasswordFile(std::string path)
{
    passwordFile_ = std::move(path);
    std::string value;
    // A file that cannot be used does not fail here: the reason is kept and Attach raises it.
    // Setting a usable path later replaces it with the empty string.
    paramsError_ = ReadPasswordFile(passwordFile_, value);
    // A missing file still adds the line, with nothing after the equals sign, which becomes a
    // password item of length 0 in the block.
    std::string line = "password=" + value;
    Wipe(value);
    params_.push_back(std::move(line));
    parameterBlockBuilt_ = false;
}

void TIBDatabase::BuildParameterBlock()
{
    static const std::pair<const char*, char> kNames[] = {
        {"user_name", isc_dpb_user_name},
        {"password", isc_dpb_password},
        {"lc_ctype", isc_dpb_lc_ctype},
        {"sql_role_name", isc_dpb_sql_role_name},
    };
    // The block is a version byte followed by items, each a code, one length byte and the value.
    // The line lc_ctype=UTF8 adds its code, the byte 4 and the four letters.
    std::string block(1, static_cast<char>(isc_dpb_version1));
    for (const std::string& line : params_) {
        if (Trim(line).empty())
            continue;
        // Only the first equals sign splits the line, so password=a=b gives the value a=b. A line
        // without one is all name and has an empty value.
        const std::size_t equals = line.find('=');
        const std::string name = Trim(std::string_view(line).substr(0, equals));
        // Unlike the name, the value is not trimmed, since spaces may belong to a password.
        const std::string_view value =
            equals == std::string::npos ? std::string_view() : std::string_view(line).substr(equals + 1);
        const auto known = std::find_if(std::begin(kNames), std::end(kNames),
                                        [&](const auto& n) { return SameText(n.first, name); });
        // Earlier lines may already have put the password into the block, so it is wiped before
        // the exception leaves; the same holds for the length check below.
        if (known == std::end(kNames)) {
            Wipe(block);
            throw EIBError("Unknown connection parameter \"" + name + "\"", 0, 0);
        }
        if (value.size() > kMaxParameterValue) {
            Wipe(block);
            throw EIBError(ValueTooLongText(name, value.size()), 0, 0);
        }
        block += known->second;
        block += static_cast<char>(value.size());
        block.append(value);
    }
    // The old block is replaced only once the new one is complete. After a refused line
    // parameterBlockBuilt_ stays false, and the next Attach builds again.
    Wipe(parameterBlock_);
    parameterBlock_ = std::move(block);
    parameterBlockBuilt_ = true;
}

void TIBDatabase::Attach()
{
    if (Connected())
        return;
    // Raises the failure that SetPasswordFile kept, before the server is contacted with a wrong
    // password.
    if (!paramsError_.empty())
        throw EIBError(paramsError_, 0, 0);
    if (!parameterBlockBuilt_)
        BuildParameterBlock();
    const std::string path = MapDrivePath(databaseName_);
    // Both lengths are passed to the client library as short, so anything above 32767 would be cut
    // to a wrong number by the casts.
    if (path.size() > SHRT_MAX || parameterBlock_.size() > SHRT_MAX)
        throw EIBError("The database name or the connection parameters are too long", 0, 0);

    TIBStatus status;
    if (library_.Api().isc_attach_database(status, static_cast<short>(path.size()), path.c_str(),
                                           attachment_.Place(),
                                           static_cast<short>(parameterBlock_.size()),
                                           parameterBlock_.data()) != 0) {
        attachment_.Forget();
        ::RaiseStatus(library_.Api(), status);
    }
    // Registered before the dialect is read, because that call goes to the server too and a forced
    // close must be able to reach it.
    cancelState_.Opened(*attachment_.Place());
    ReadDialect();
}

void TIBDatabase::ReadDialect()
{
    const char item = isc_info_db_sql_dialect;
    char answer[512] = {};
    TIBStatus status;
    if (library_.Api().isc_database_info(status, attachment_.Place(), 1, &item, sizeof answer,
                                         answer) != 0)
        RaiseStatus(status, true);
    // Dialect 1 stands when the answer does not begin with the requested item or gives an unusable
    // length.
    int dialect = 1;
    if (answer[0] == isc_info_db_sql_dialect) {
        // The item byte is followed by a two-byte length and then the value, both with the low
        // byte first. Length bytes 1 and 0 followed by 3 give length 1 and dialect 3. More than 4
        // bytes would not fit the 32-bit result.
        const IscLong length = library_.Api().isc_vax_integer(answer + 1, 2);
        if (length > 0 && length <= 4)
            dialect = library_.Api().isc_vax_integer(answer + 3, static_cast<short>(length));
    }
    dbSqlDialect_ = dialect;
    // The client dialect is only ever lowered: a setting of 3 on a dialect 1 database becomes 1,
    // while a setting of 1 on a dialect 3 database stays. The lowered value remains after the
    // connection is closed.
    if (dbSqlDialect_ < sqlDialect_)
        sqlDialect_ = dbSqlDialect_;
}

void TIBDatabase::PrepareForTransactionStart()
{
    if (Connected())
        return;
    // Only a connection that was asked for during loading and has not come about yet is opened on
    // demand; for other closed databases the start of a transaction fails.
    if (!attachPending_)
        throw EIBClientError(IBMessages::kDatabaseClosed, IBMessages::kDatabaseClosedText);
    Attach();
    attachPending_ = false;
}

void TIBDatabase::RaiseStatus(const IscStatus* status, bool closeOnLostLink)
{
    // The text is composed before ForceClose, because a status vector points to strings owned by
    // the client library, and the closing makes further calls to it.
    const TIBFailure failure = ComposeFailure(library_.Api(), status);
    if (closeOnLostLink && Connected() && HoldsLostLink(status)) {
        ForceClose();
        throw EIBInterBaseError(failure.text, failure.sqlCode, failure.errorCode);
    }
    RaiseFailure(failure);
}

void TIBDatabase::Close(bool raise)
{
    if (!Connected())
        return;
    // Statements and transactions live inside the attachment, and the server refuses to detach
    // while transactions are open, so they go first. The loops walk copies, so an entry that
    // leaves a list meanwhile does not upset them.
    for (TIBQuery* query : std::vector<TIBQuery*>(statements_))
        query->ReleaseStatement();
    for (TIBTransaction* transaction : std::vector<TIBTransaction*>(transactions_))
        transaction->EndTransaction(transaction->DefaultAction());
    std::optional<TIBFailure> failure;
    TIBStatus status;
    if (library_.Api().isc_detach_database(status, attachment_.Place()) != 0) {
        if (raise)
            failure = ComposeFailure(library_.Api(), status);
        // A second attempt whose result is not looked at: the attachment is given up below in
        // either case.
        TIBStatus again;
        library_.Api().isc_detach_database(again, attachment_.Place());
    }
    // Known to the forced close until here: a detach that waits on a
    // silent server is closed by it too.
    attachment_.Forget();
    cancelState_.Closed();
    // Raised last, so that the database already counts as closed when the caller sees the
    // exception. It describes the first detach, not the second.
    if (failure)
        RaiseFailure(*failure);
}

void TIBDatabase::ForceClose() noexcept
{
    // Taken out first: the connection counts as detached from here on, so
    // the statements let go without a call to the server.
    TIBAttachmentHandle attachment = std::move(attachment_);
    // A fresh handle replaces the one moved from, so that a later Attach has a place for the new
    // attachment.
    attachment_ = TIBAttachmentHandle(library_.Api());
    for (TIBQuery* query : std::vector<TIBQuery*>(statements_))
        query->ReleaseStatement();
    // Failures of the library are to be expected on a lost link; EndTransaction ignores them and
    // gives its handle up regardless.
    for (TIBTransaction* transaction : std::vector<TIBTransaction*>(transactions_))
        transaction->EndTransaction(transaction->DefaultAction());
    TIBStatus status;
    // The status is not examined, since RaiseStatus already holds the failure that it is about to
    // report.
    library_.Api().isc_detach_database(status, attachment.Place());
    attachment.Forget();
    cancelState_.Closed();
}

void TIBDatabase::AddTransaction(TIBTransaction* transaction)
{
    Add(transactions_, transaction);
}

void TIBDatabase::RemoveTransaction(TIBTransaction* transaction) noexcept
{
    Remove(transactions_, transaction);
}

void TIBDatabase::AddStatement(TIBQuery* query)
{
    Add(statements_, query);
}

void TIBDatabase::RemoveStatement(TIBQuery* query) noexcept
{
    Remove(statements_, query);
}

// ===========================================================================
// TIBTransaction

TIBTransaction::TIBTransaction(TComponent* AOwner)
    : TComponent(AOwner), library_(TIBClientLibrary::Instance()), handle_(library_.Api())
{
}

TIBTransaction::~TIBTransaction()
{
    // Ends a running transaction by the default action before the links to databases and
    // statements are undone.
    EndTransaction(defaultAction_);
    // No copy is needed here: RemoveTransaction changes the database's list, not the one being
    // walked.
    for (TIBDatabase* database : databases_)
        database->RemoveTransaction(this);
    for (TIBQuery* query : std::vector<TIBQuery*>(statements_))
        query->TransactionFreed();
}

const TPropertyTable& TIBTransaction::ClassProperties()
{
    static const TPropertyTable table(
        &TComponent::ClassProperties(),
        {
            ReferenceProperty<TIBTransaction, TIBDatabase>("DefaultDatabase",
                                                           &TIBTransaction::SetDefaultDatabase),
            Property<TIBTransaction>("Active",
                                     [](TIBTransaction& t, const TValue& v, TReader&) {
                                         t.SetActive(v.AsBoolean());
                                     }),
            Property<TIBTransaction>("Params.Strings",
                                     [](TIBTransaction& t, const TValue& v, TReader&) {
                                         t.SetParams(StringList(v));
                                     }),
            Property<TIBTransaction>("DefaultAction",
                                     [](TIBTransaction& t, const TValue& v, TReader&) {
                                         t.SetDefaultAction(TransactionActionFromName(v.AsIdent()));
                                     }),
        });
    return table;
}

const TPropertyTable& TIBTransaction::Properties() const
{
    return ClassProperties();
}

void TIBTransaction::Loaded()
{
    TComponent::Loaded();
    // The order in which the components finish loading does not matter, because StartTransaction
    // attaches a database whose connection is still pending. Unlike in TIBDatabase::Loaded, a
    // failure is passed on to the caller.
    if (streamedActive_ && !InTransaction())
        StartTransaction();
}

void TIBTransaction::SetDefaultDatabase(TIBDatabase* database)
{
    if (database == defaultDatabase_)
        return;
    // The link is undone on both sides before the new one is made, or the old database would keep
    // a pointer to this transaction. A null database leaves the transaction without this link.
    if (defaultDatabase_ != nullptr) {
        defaultDatabase_->RemoveTransaction(this);
        Remove(databases_, defaultDatabase_);
    }
    defaultDatabase_ = database;
    if (database != nullptr) {
        Add(databases_, database);
        database->AddTransaction(this);
    }
}

// Called from the database's destructor, so it changes only this side of the link and does not
// call back into the database.
void TIBTransaction::RemoveDatabase(TIBDatabase* database) noexcept
{
    Remove(databases_, database);
    if (defaultDatabase_ == database)
        defaultDatabase_ = nullptr;
}

void TIBTransaction::SetActive(bool value)
{
    if (Loading()) {
        streamedActive_ = value;
        return;
    }
    // True on a running transaction is ignored, whereas StartTransaction called directly would
    // raise. False without a running transaction does nothing.
    if (value && !InTransaction())
        StartTransaction();
    else if (!value)
        EndTransaction(defaultAction_);
}

void TIBTransaction::SetParams(std::vector<std::string> params)
{
    params_ = std::move(params);
    // The new lines take effect at the next start; a transaction already running keeps the options
    // it was started with.
    parameterBlockBuilt_ = false;
}

void TIBTransaction::BuildParameterBlock()
{
    static const std::pair<const char*, char> kNames[] = {
        {"consistency", isc_tpb_consistency},
        {"concurrency", isc_tpb_concurrency},
        {"shared", isc_tpb_shared},
        {"protected", isc_tpb_protected},
        {"exclusive", isc_tpb_exclusive},
        {"wait", isc_tpb_wait},
        {"nowait", isc_tpb_nowait},
        {"read", isc_tpb_read},
        {"write", isc_tpb_write},
        {"lock_read", isc_tpb_lock_read},
        {"lock_write", isc_tpb_lock_write},
        {"ignore_limbo", isc_tpb_ignore_limbo},
        {"read_committed", isc_tpb_read_committed},
        {"autocommit", isc_tpb_autocommit},
        {"rec_version", isc_tpb_rec_version},
        {"no_rec_version", isc_tpb_no_rec_version},
        {"restart_requests", isc_tpb_restart_requests},
        {"no_auto_undo", isc_tpb_no_auto_undo},
    };
    // Stays empty without a single parameter: the version byte is added only with the first one.
    // An empty block is passed as a null pointer, which selects the server's default options.
    std::string block;
    for (const std::string& line : params_) {
        if (Trim(line).empty())
            continue;
        const std::size_t equals = line.find('=');
        const std::string name = Trim(std::string_view(line).substr(0, equals));
        const auto known = std::find_if(std::begin(kNames), std::end(kNames),
                                        [&](const auto& n) { return SameText(n.first, name); });
        if (known == std::end(kNames))
            throw EIBError("Unknown transaction parameter \"" + name + "\"", 0, 0);
        if (block.empty())
            block += static_cast<char>(isc_tpb_version3);
        // For names other than the two table locks, text after an equals sign is ignored, so
        // read=1 has the same effect as read.
        block += known->second;
        // Only the table locks carry a value: lock_write=ORDERS adds its code, the byte 6 and the
        // six letters. The name is trimmed, and a missing or blank one is refused.
        if (known->second == isc_tpb_lock_read || known->second == isc_tpb_lock_write) {
            const std::string table =
                equals == std::string::npos ? std::string() : Trim(line.substr(equals + 1));
            if (table.empty() || table.size() > kMaxParameterValue)
                throw EIBError("Invalid table name in the transaction parameter \"" + name + "\"",
                               0, 0);
            block += static_cast<char>(table.size());
            block += table;
        }
    }
    parameterBlock_ = std::move(block);
    parameterBlockBuilt_ = true;
}

template <class... Types>
IscStatus TIBTransaction::Waiting(IscStatus (*function)(IscStatus*, Types...), IscStatus* status,
                                  typename TIBArgument<Types>::Type... args)
{
    // Without a database there is no cancellation state to mark the call in, so it is made
    // directly. On a cancelled connection Call fills the status without running the function, and
    // callers handle that like any other failure.
    if (databases_.empty())
        return function(status, args...);
    return databases_.front()->cancelState_.Call(function, status, args...);
}

void TIBTransaction::StartTransaction()
{
    if (InTransaction())
        throw EIBClientError(IBMessages::kInTransaction, IBMessages::kInTransactionText);
    if (databases_.empty())
        throw EIBClientError(IBMessages::kNoDatabasesInTransaction,
                             IBMessages::kNoDatabasesInTransactionText);
    // Pending connections are opened first, because the blocks built below need the handle of an
    // open attachment.
    for (TIBDatabase* database : databases_)
        database->PrepareForTransactionStart();
    if (!parameterBlockBuilt_)
        BuildParameterBlock();

    // The client library's transaction existence block, one per database.
    struct Teb {
        // The client library reads these fields by position from the untyped pointer it is given,
        // so their order and types must not change.
        IscHandle* database;
        IscLong tpbLength;
        const char* tpb;
    };
    // The entries point into parameterBlock_ and at the databases' handles, none of which may
    // change until the call has returned.
    std::vector<Teb> tebs;
    for (TIBDatabase* database : databases_)
        tebs.push_back({database->Handle(), static_cast<IscLong>(parameterBlock_.size()),
                        parameterBlock_.empty() ? nullptr : parameterBlock_.data()});
    TIBStatus status;
    if (Waiting(library_.Api().isc_start_multiple, status, handle_.Place(),
                static_cast<short>(tebs.size()), tebs.data()) != 0) {
        handle_.Forget();
        // A lost link here leaves the connection as it is.
        RaiseStatus(status, false);
    }
    pendingWork_ = false;
}

void TIBTransaction::CheckInTransaction() const
{
    if (!InTransaction())
        throw EIBClientError(IBMessages::kNotInTransaction, IBMessages::kNotInTransactionText);
}

void TIBTransaction::CommitRetaining()
{
    CheckInTransaction();
    TIBStatus status;
    // After a failure pendingWork_ keeps its value, so unfinished work is still rolled back by
    // EndTransaction rather than committed.
    if (Waiting(library_.Api().isc_commit_retaining, status, handle_.Place()) != 0)
        RaiseStatus(status, true);
    pendingWork_ = false;
}

void TIBTransaction::RollbackRetaining()
{
    CheckInTransaction();
    // This entry point is optional at load time, so its pointer has to be tested before it is
    // passed on.
    if (library_.Api().isc_rollback_retaining == nullptr)
        throw EIBClientError(IBMessages::kIB6Function,
                             FormatIBMessage(IBMessages::kIB6FunctionText, {"isc_rollback_retaining"}));
    TIBStatus status;
    if (Waiting(library_.Api().isc_rollback_retaining, status, handle_.Place()) != 0)
        RaiseStatus(status, true);
    pendingWork_ = false;
}

void TIBTransaction::RaiseStatus(const IscStatus* status, bool closeOnLostLink)
{
    // Left to the first database because it can close the connection on a lost link; the plain
    // form below serves a transaction without a database.
    if (!databases_.empty())
        databases_.front()->RaiseStatus(status, closeOnLostLink);
    ::RaiseStatus(library_.Api(), status);
}

void TIBTransaction::EndTransaction(TTransactionAction action) noexcept
{
    // Makes repeated calls harmless, as when a database closes and the transaction is destroyed
    // afterwards.
    if (!InTransaction())
        return;
    for (TIBQuery* query : std::vector<TIBQuery*>(statements_))
        query->ReleaseStatement();
    // Pending work overrides the action: TACommit with pendingWork_ set rolls back, and without it
    // commits. The retaining actions count as their plain forms here, since the transaction is to
    // end.
    const bool commit = !pendingWork_ && (action == TACommit || action == TACommitRetaining);
    const TIBEntryPoints& api = library_.Api();
    TIBStatus status;
    if (commit) {
        // A failed commit leaves the transaction open, so it is rolled back instead. These calls
        // are not marked, so they are still made after the connection has been cancelled.
        if (api.isc_commit_transaction(status, handle_.Place()) != 0) {
            TIBStatus again;
            api.isc_rollback_transaction(again, handle_.Place());
        }
    } else {
        api.isc_rollback_transaction(status, handle_.Place());
    }
    // Given up even when the library reported failures, so that the object can start a new
    // transaction.
    handle_.Forget();
    pendingWork_ = false;
}

void TIBTransaction::AddStatement(TIBQuery* query)
{
    Add(statements_, query);
}

void TIBTransaction::RemoveStatement(TIBQuery* query) noexcept
{
    Remove(statements_, query);
}
