// A client library of the tests' own: it forwards every entry point that the
// database components use to the real Firebird client library, records the
// calls in order, and can answer a chosen call with a chosen status vector
// instead of forwarding it. Built three times: once complete, once without
// isc_rollback_retaining (FBREC_NO_ROLLBACK_RETAINING), once without
// fb_cancel_operation (FBREC_NO_CANCEL_OPERATION). Calls may come from
// several threads (fb_cancel_operation comes from another one); each is
// recorded when it starts, except fb_cancel_operation, recorded when it has
// returned.
#include <ibase.h>

#include <dlfcn.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Call {
    std::string name;
    std::string detail;
    long number = 0;
    unsigned handle = 0;
};

struct Injection {
    int skip;
    std::vector<ISC_STATUS> vector;
};

// The records and the injections, guarded by Mutex().
std::mutex& Mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::deque<Call>& Calls()
{
    static std::deque<Call> calls;
    return calls;
}

// The record of this thread's call under way.
thread_local std::size_t current = 0;

// fb_cancel_operation with the held option waits before it forwards the
// call, as a call that blocks in the client library would.
struct CancelGate {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;  // the option; 0 for none
    int waiting = 0;
};

CancelGate& Gate()
{
    static CancelGate gate;
    return gate;
}

std::map<std::string, std::vector<Injection>>& Injections()
{
    static std::map<std::string, std::vector<Injection>> injections;
    return injections;
}

void* Real(const char* symbol)
{
    static void* library = dlopen(FBREC_REAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        std::fprintf(stderr, "recorder: cannot load %s: %s\n", FBREC_REAL_LIBRARY, dlerror());
        std::abort();
    }
    void* address = dlsym(library, symbol);
    if (address == nullptr) {
        std::fprintf(stderr, "recorder: no %s in the real library\n", symbol);
        std::abort();
    }
    return address;
}

template <class F>
F* RealFunction(const char* symbol)
{
    return reinterpret_cast<F*>(Real(symbol));
}

void Record(const char* name, unsigned handle = 0, long number = 0, std::string detail = {})
{
    const std::lock_guard<std::mutex> lock(Mutex());
    Calls().push_back({name, std::move(detail), number, handle});
    current = Calls().size() - 1;
}

// Changes the record of this thread's call under way.
template <class Change>
void Amend(Change change)
{
    const std::lock_guard<std::mutex> lock(Mutex());
    change(Calls().at(current));
}

// True when this call is answered by an injected status vector.
bool Injected(const char* name, ISC_STATUS* status)
{
    const std::lock_guard<std::mutex> lock(Mutex());
    auto found = Injections().find(name);
    if (found == Injections().end() || found->second.empty())
        return false;
    Injection& next = found->second.front();
    if (next.skip > 0) {
        --next.skip;
        return false;
    }
    std::memset(status, 0, sizeof(ISC_STATUS) * ISC_STATUS_LENGTH);
    for (std::size_t i = 0; i < next.vector.size() && i < ISC_STATUS_LENGTH; ++i)
        status[i] = next.vector[i];
    found->second.erase(found->second.begin());
    Calls().at(current).detail += "[injected]";
    return true;
}

std::string Hex(const char* data, std::size_t length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(data[i]);
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

std::string DescribeInput(const XSQLDA* sqlda)
{
    std::string text;
    if (sqlda == nullptr)
        return text;
    for (int i = 0; i < sqlda->sqld; ++i) {
        const XSQLVAR& var = sqlda->sqlvar[i];
        const bool null = (var.sqltype & 1) != 0 && var.sqlind != nullptr && *var.sqlind == -1;
        text += "type=" + std::to_string(var.sqltype) + " len=" + std::to_string(var.sqllen) +
                " null=" + (null ? "1" : "0");
        if (!null && (var.sqltype & ~1) == SQL_TEXT)
            text += " data=" + std::string(var.sqldata, static_cast<std::size_t>(var.sqllen));
        text += "\n";
    }
    return text;
}

// For the calls that end something: a failure of the real call is noted in
// the record's detail as "[failed <first error code>]".
ISC_STATUS Noted(ISC_STATUS result, const ISC_STATUS* status)
{
    if (result != 0)
        Amend([&](Call& call) { call.detail += "[failed " + std::to_string(status[1]) + "]"; });
    return result;
}

#define FORWARD(name, ...) RealFunction<decltype(::name)>(#name)(__VA_ARGS__)
#define ANSWER(name, status) \
    if (Injected(name, status)) return status[1]

}  // namespace

extern "C" {

// --- control of the recorder, for the tests ---
void fbrec_hold_cancels(int option);

// Forgets the records and the injections, and lets held calls go.
void fbrec_reset()
{
    {
        const std::lock_guard<std::mutex> lock(Mutex());
        Calls().clear();
        Injections().clear();
    }
    fbrec_hold_cancels(0);
}
int fbrec_count()
{
    const std::lock_guard<std::mutex> lock(Mutex());
    return static_cast<int>(Calls().size());
}
const char* fbrec_name(int i)
{
    const std::lock_guard<std::mutex> lock(Mutex());
    return Calls().at(static_cast<std::size_t>(i)).name.c_str();
}
const char* fbrec_detail(int i, int* length)
{
    const std::lock_guard<std::mutex> lock(Mutex());
    const std::string& detail = Calls().at(static_cast<std::size_t>(i)).detail;
    *length = static_cast<int>(detail.size());
    return detail.data();
}
long fbrec_number(int i)
{
    const std::lock_guard<std::mutex> lock(Mutex());
    return Calls().at(static_cast<std::size_t>(i)).number;
}
unsigned fbrec_handle(int i)
{
    const std::lock_guard<std::mutex> lock(Mutex());
    return Calls().at(static_cast<std::size_t>(i)).handle;
}
// The (skip + 1)-th next call of name returns vector instead of being forwarded.
void fbrec_inject(const char* name, int skip, const ISC_STATUS* vector, int count)
{
    const std::lock_guard<std::mutex> lock(Mutex());
    Injections()[name].push_back({skip, std::vector<ISC_STATUS>(vector, vector + count)});
}

// From now on fb_cancel_operation with option waits before it is forwarded;
// 0 lets every call go.
void fbrec_hold_cancels(int option)
{
    CancelGate& gate = Gate();
    const std::lock_guard<std::mutex> lock(gate.mutex);
    gate.held = option;
    gate.changed.notify_all();
}
// The calls of fb_cancel_operation that wait.
int fbrec_held_cancels()
{
    CancelGate& gate = Gate();
    const std::lock_guard<std::mutex> lock(gate.mutex);
    return gate.waiting;
}

// --- the client API ---
ISC_STATUS isc_attach_database(ISC_STATUS* status, short nameLength, const ISC_SCHAR* name,
                               isc_db_handle* db, short dpbLength, const ISC_SCHAR* dpb)
{
    const std::size_t length =
        nameLength > 0 ? static_cast<std::size_t>(nameLength) : std::strlen(name);
    Record("isc_attach_database", 0, dpbLength,
           std::string(name, length) + '\0' + std::string(dpb, static_cast<std::size_t>(dpbLength)));
    ANSWER("isc_attach_database", status);
    return FORWARD(isc_attach_database, status, nameLength, name, db, dpbLength, dpb);
}

ISC_STATUS isc_detach_database(ISC_STATUS* status, isc_db_handle* db)
{
    Record("isc_detach_database", *db);
    ANSWER("isc_detach_database", status);
    return Noted(FORWARD(isc_detach_database, status, db), status);
}

ISC_STATUS isc_database_info(ISC_STATUS* status, isc_db_handle* db, short itemLength,
                             const ISC_SCHAR* items, short bufferLength, ISC_SCHAR* buffer)
{
    Record("isc_database_info", *db, bufferLength,
           Hex(items, static_cast<std::size_t>(itemLength)));
    ANSWER("isc_database_info", status);
    return FORWARD(isc_database_info, status, db, itemLength, items, bufferLength, buffer);
}

ISC_LONG isc_vax_integer(const ISC_SCHAR* data, short length)
{
    return FORWARD(isc_vax_integer, data, length);
}

ISC_LONG isc_sqlcode(const ISC_STATUS* status)
{
    return FORWARD(isc_sqlcode, status);
}

ISC_LONG isc_interprete(ISC_SCHAR* buffer, ISC_STATUS** status)
{
    using Interprete = ISC_LONG(ISC_SCHAR*, ISC_STATUS**);
    return RealFunction<Interprete>("isc_interprete")(buffer, status);
}

ISC_STATUS isc_start_multiple(ISC_STATUS* status, isc_tr_handle* tr, short count, void* tebs)
{
    struct Teb {
        isc_db_handle* db;
        ISC_LONG tpbLength;
        const char* tpb;
    };
    const Teb* teb = static_cast<const Teb*>(tebs);
    Record("isc_start_multiple", 0, count,
           count > 0 ? "tpb=" + std::to_string(teb[0].tpbLength) : std::string());
    ANSWER("isc_start_multiple", status);
    const ISC_STATUS result = FORWARD(isc_start_multiple, status, tr, count, tebs);
    Amend([&](Call& call) { call.handle = *tr; });
    return result;
}

ISC_STATUS isc_commit_retaining(ISC_STATUS* status, isc_tr_handle* tr)
{
    Record("isc_commit_retaining", *tr);
    ANSWER("isc_commit_retaining", status);
    return FORWARD(isc_commit_retaining, status, tr);
}

#ifndef FBREC_NO_ROLLBACK_RETAINING
ISC_STATUS isc_rollback_retaining(ISC_STATUS* status, isc_tr_handle* tr)
{
    Record("isc_rollback_retaining", *tr);
    ANSWER("isc_rollback_retaining", status);
    return FORWARD(isc_rollback_retaining, status, tr);
}
#endif

ISC_STATUS isc_commit_transaction(ISC_STATUS* status, isc_tr_handle* tr)
{
    Record("isc_commit_transaction", *tr);
    ANSWER("isc_commit_transaction", status);
    return Noted(FORWARD(isc_commit_transaction, status, tr), status);
}

ISC_STATUS isc_rollback_transaction(ISC_STATUS* status, isc_tr_handle* tr)
{
    Record("isc_rollback_transaction", *tr);
    ANSWER("isc_rollback_transaction", status);
    return Noted(FORWARD(isc_rollback_transaction, status, tr), status);
}

ISC_STATUS isc_dsql_alloc_statement2(ISC_STATUS* status, isc_db_handle* db, isc_stmt_handle* stmt)
{
    Record("isc_dsql_alloc_statement2", *db);
    ANSWER("isc_dsql_alloc_statement2", status);
    const ISC_STATUS result = FORWARD(isc_dsql_alloc_statement2, status, db, stmt);
    Amend([&](Call& call) { call.handle = *stmt; });
    return result;
}

ISC_STATUS isc_dsql_prepare(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt,
                            unsigned short length, const ISC_SCHAR* text, unsigned short dialect,
                            XSQLDA* sqlda)
{
    Record("isc_dsql_prepare", *stmt, dialect,
           length == 0 ? std::string(text) : std::string(text, length));
    ANSWER("isc_dsql_prepare", status);
    return FORWARD(isc_dsql_prepare, status, tr, stmt, length, text, dialect, sqlda);
}

ISC_STATUS isc_dsql_sql_info(ISC_STATUS* status, isc_stmt_handle* stmt, short itemLength,
                             const ISC_SCHAR* items, short bufferLength, ISC_SCHAR* buffer)
{
    Record("isc_dsql_sql_info", *stmt, bufferLength,
           Hex(items, static_cast<std::size_t>(itemLength)));
    ANSWER("isc_dsql_sql_info", status);
    return FORWARD(isc_dsql_sql_info, status, stmt, itemLength, items, bufferLength, buffer);
}

ISC_STATUS isc_dsql_describe_bind(ISC_STATUS* status, isc_stmt_handle* stmt,
                                  unsigned short dialect, XSQLDA* sqlda)
{
    Record("isc_dsql_describe_bind", *stmt, dialect);
    ANSWER("isc_dsql_describe_bind", status);
    const ISC_STATUS result = FORWARD(isc_dsql_describe_bind, status, stmt, dialect, sqlda);
    if (result == 0 && sqlda != nullptr)
        Amend([&](Call& call) {
            for (int i = 0; i < sqlda->sqld && i < sqlda->sqln; ++i)
                call.detail += "type=" + std::to_string(sqlda->sqlvar[i].sqltype) +
                               " len=" + std::to_string(sqlda->sqlvar[i].sqllen) + "\n";
        });
    return result;
}

ISC_STATUS isc_dsql_execute(ISC_STATUS* status, isc_tr_handle* tr, isc_stmt_handle* stmt,
                            unsigned short dialect, const XSQLDA* sqlda)
{
    Record("isc_dsql_execute", *tr, dialect, DescribeInput(sqlda));
    ANSWER("isc_dsql_execute", status);
    return FORWARD(isc_dsql_execute, status, tr, stmt, dialect, sqlda);
}

ISC_STATUS isc_dsql_free_statement(ISC_STATUS* status, isc_stmt_handle* stmt, unsigned short option)
{
    Record("isc_dsql_free_statement", *stmt, option);
    ANSWER("isc_dsql_free_statement", status);
    return Noted(FORWARD(isc_dsql_free_statement, status, stmt, option), status);
}

#ifndef FBREC_NO_CANCEL_OPERATION
// Recorded when it has returned, with the option as the number: a raise
// or an abort comes from another thread while a call of the main thread is
// under way.
ISC_STATUS fb_cancel_operation(ISC_STATUS* status, isc_db_handle* db, ISC_USHORT option)
{
    {
        CancelGate& gate = Gate();
        std::unique_lock<std::mutex> lock(gate.mutex);
        if (gate.held == option) {
            ++gate.waiting;
            gate.changed.wait(lock, [&] { return gate.held != option; });
            --gate.waiting;
        }
    }
    const isc_db_handle handle = *db;
    const ISC_STATUS result = FORWARD(fb_cancel_operation, status, db, option);
    Record("fb_cancel_operation", handle, option);
    return Noted(result, status);
}
#endif

}  // extern "C"
