// The database components against the fixture Firebird server, through the
// recording client library.
#include "IBCancellableCall.h"
#include "IBClientLibrary.h"
#include "IBDatabase.h"
#include "IBErrors.h"
#include "IBQuery.h"
#include "IbxTestSupport.h"

#include <gtest/gtest.h>

#include <ibase.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace {

// The two arrays run in parallel: the query at an index updates the table at the same index, which
// the first-apply test checks by comparing the prepared texts with kTables. Their order is also
// the order in which Apply executes, so a failure at IBQuery2 leaves the update of CONTROLADORA
// pending and LEITORA36 untouched.
const char* const kQueries[] = {"IBQuery1", "IBQuery2", "IBQuery3"};
const char* const kTables[] = {"CONTROLADORA", "LEITORA", "LEITORA36"};
// Eight characters long, and tests depend on that: it just fits VARCHAR(8), and it is too long for
// VARCHAR(4), where the failure text names the lengths 8 and 4.
const std::string kSerial = "1A2B3C4D";

using Names = std::vector<std::string>;

// Joins a temporary directory, the recorder and the helpers that load a form and run an apply.
// Loading a form already attaches, so a test sets up the server, the proxy and the injections
// first, loads, then resets the recorder so that its expected call list starts at the step under
// test.
class IbxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The recorder member is constructed before SetUp runs, but the recorder opens the real
        // client library no earlier than its first forwarded call. The server settings made here
        // therefore still come before that.
        UseServer();
        TIBClientLibrary::SetFileName(RecorderPath());
        // The records and injections live in statics of the recorder library, not in the fixture.
        // An injection that one test left unused would otherwise answer a call of the next test.
        recorder.Reset();  // the calls of the tests before, in one process
    }

    std::string CorrectPasswordFile() const
    {
        // The line feed is not part of the password: the reader drops one at the end of the file,
        // and the attach test finds the bare password in the parameter block.
        return dir.WriteFile("tovrin.password", Server().password + "\n");
    }
    // Reading the layout attaches to the database. A failed attach does not throw here; it shows
    // as Connected() false with AttachPending() true, and its message comes out when a transaction
    // is started.
    std::unique_ptr<TTestForm> Load(const std::string& database, const std::string& passwordFile,
                                    const std::string& user = "SYSDBA")
    {
        return LoadForm(ComponentsLayout(database, passwordFile, user));
    }

    // What the apply command does, without its messages.
    static void Apply(TTestForm& form, const std::string& serial)
    {
        // A retaining commit leaves the transaction open, so a second Apply on the same form finds
        // it active and must not start it again: StartTransaction would fail with "Transaction is
        // active".
        auto& transaction = Component<TIBTransaction>(form, "IBTransaction1");
        if (!transaction.InTransaction())
            transaction.StartTransaction();
        for (const char* name : kQueries) {
            auto& query = Component<TIBQuery>(form, name);
            // An exception from one of the queries leaves this loop at once, with the transaction
            // open and the updates of the earlier queries uncommitted. The test of the failed
            // apply builds on that state.
            query.ParamByName("P00").SetAsString(serial);
            query.ExecSQL();
        }
        transaction.CommitRetaining();
    }

    // The message of the failure that starting the transaction raises; ""
    // when it starts.
    static std::string StartFailure(TTestForm& form)
    {
        // Catches the common base EIBError, so refusals made by the components themselves and
        // failures reported by the client library both come back as text. After a "" result the
        // transaction stays started.
        try {
            Component<TIBTransaction>(form, "IBTransaction1").StartTransaction();
        } catch (const EIBError& e) {
            return e.Message();
        }
        return "";
    }

    // A form whose link goes through proxy, with its transaction started
    // and, when update, the update of CONTROLADORA made.
    std::unique_ptr<TTestForm> LoadThrough(LinkProxy& proxy, const std::string& database,
                                           bool update)
    {
        // The proxy refuses connections until it listens, and loading the form attaches straight
        // away, so Listen() has to come first.
        proxy.Listen();
        auto form = Load(proxy.DatabaseName(database), CorrectPasswordFile());
        Component<TIBTransaction>(*form, "IBTransaction1").StartTransaction();
        // The update stays uncommitted. This gives the tests a pending change whose fate they can
        // check, and a prepared statement that has to be released at the end. Without update the
        // rows stay free for other connections.
        if (update) {
            auto& query = Component<TIBQuery>(*form, "IBQuery1");
            query.ParamByName("P00").SetAsString(kSerial);
            query.ExecSQL();
        }
        return form;
    }

    // Reads the serials in the order of the row IDs through isql, which is another attachment. It
    // therefore sees committed work, and a value that a form has written but not committed does
    // not appear.
    static std::vector<std::string> Serials(const std::string& database, const char* table)
    {
        // The angle brackets make blanks visible: an empty text gives "<>" in a VARCHAR(8) and "<
        // >" in a CHAR(8). NULL needs its own branch because joining text to NULL gives NULL again
        // in SQL.
        return Rows(database, std::string("SELECT IIF(SERIALNUM IS NULL, 'NULL', '<' || "
                                          "SERIALNUM || '>') FROM ") +
                                  table + " ORDER BY ID");
    }

    // The fixture's members outlive the locals of a test body, so a form still attached when the
    // test returns is destroyed, and detaches, before the directory with its database is removed.
    TempDir dir;
    Recorder recorder;
};

// ---------------------------------------------------------------------------
// Attach when loading ends.

TEST_F(IbxTest, LoadingAttachesWithTheParameterBlockOfTheLayout)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, CorrectPasswordFile());
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    EXPECT_TRUE(connection.Connected());
    EXPECT_FALSE(connection.AttachPending());
    EXPECT_EQ(connection.SQLDialect(), 3);
    ASSERT_EQ(connection.Params().size(), 2u);
    EXPECT_EQ(connection.Params()[0], "user_name=SYSDBA");
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both sides, and with them the
    // server's password, when they differ.
    EXPECT_TRUE(connection.Params()[1] == "password=" + Server().password);

    const auto calls = recorder.Calls();
    ASSERT_EQ(recorder.Names(), (Names{"isc_attach_database", "isc_database_info"}));
    // The recorder stores the database name, a zero byte and the parameter block in one string.
    // The first zero byte is the boundary; the block may contain more of them, as with a password
    // of length zero.
    const std::string& detail = calls[0].detail;
    EXPECT_EQ(detail.substr(0, detail.find('\0')), database);
    const std::string& password = Server().password;
    // After one leading byte the block holds, for both parameters, an item byte, a length byte and
    // the value. The length byte \x06 belongs to SYSDBA; the one for the password is computed,
    // since the password differs between servers.
    const std::string expectedBlock = std::string("\x01\x1c\x06SYSDBA\x1d") +
                                      static_cast<char>(password.size()) + password;
    // Compared without printing: the block holds the password.
    EXPECT_TRUE(detail.substr(detail.find('\0') + 1) == expectedBlock);
    // The recorder keeps the block length as the number. The fixed part is 1 leading byte, 1 + 1 +
    // 6 for the user name and 1 + 1 before the password, which makes 11.
    EXPECT_EQ(static_cast<std::size_t>(calls[0].number), 11 + password.size());
    EXPECT_EQ(calls[1].detail, "3E");  // the SQL dialect item
    // For the info calls the number is the size of the answer buffer that the caller offers, not
    // the length of the answer.
    EXPECT_EQ(calls[1].number, 512);
}

TEST_F(IbxTest, DialectOneDatabaseLowersTheDialect)
{
    // The last argument creates the database in dialect 1. The same layout reports dialect 3 on a
    // dialect 3 database, so the lower value seen below comes from the database and not from the
    // layout.
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"), 1);
    auto form = Load(database, CorrectPasswordFile());
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    ASSERT_TRUE(connection.Connected());
    EXPECT_EQ(connection.DBSQLDialect(), 1);
    EXPECT_EQ(connection.SQLDialect(), 1);

    recorder.Reset();
    Apply(*form, kSerial);
    for (const RecordedCall& call : recorder.Calls())
        if (call.name == "isc_dsql_prepare" || call.name == "isc_dsql_execute") {
            // For the prepare and the execute the recorder keeps the dialect argument as the
            // number, so this shows that the lowered dialect reaches the client library and is not
            // just reported by the property.
            EXPECT_EQ(call.number, 1) << call.name;
        }
    // The form is still open here. That isql sees the new serials shows that the retaining commit
    // made them visible to other attachments.
    EXPECT_EQ(Serials(database, "LEITORA"), (Names{"<1A2B3C4D>", "<1A2B3C4D>"}));
}

// ---------------------------------------------------------------------------
// The apply: calls in order, texts, handles, and teardown.

TEST_F(IbxTest, FirstApplySecondApplyAndTeardownCallTheClientInOrder)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, CorrectPasswordFile());
    ASSERT_TRUE(Component<TIBDatabase>(*form, "IBDatabase1").Connected());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    EXPECT_FALSE(transaction.InTransaction());

    // Drops the attach and the dialect query made while loading, so that index 0 below is the
    // start of the transaction.
    recorder.Reset();
    Apply(*form, kSerial);
    // What the first ExecSQL of a query costs. A query that is already prepared makes just the
    // last of these calls, as the second run below shows.
    const Names prepareAndExecute = {"isc_dsql_alloc_statement2", "isc_dsql_prepare",
                                     "isc_dsql_sql_info", "isc_dsql_describe_bind",
                                     "isc_dsql_execute"};
    // The full list has 17 entries: the start at index 0, three groups of five at 1 to 15, and the
    // retaining commit at 16.
    Names expected = {"isc_start_multiple"};
    for (int i = 0; i < 3; ++i)
        expected.insert(expected.end(), prepareAndExecute.begin(), prepareAndExecute.end());
    expected.push_back("isc_commit_retaining");
    const auto first = recorder.Calls();
    ASSERT_EQ(recorder.Names(), expected);
    EXPECT_TRUE(transaction.InTransaction());

    EXPECT_EQ(first[0].number, 1);           // one database
    EXPECT_EQ(first[0].detail, "tpb=0");     // empty transaction parameter block
    // The handle does not exist yet when the start is recorded. The recorder fills it in after the
    // real call has returned, which is why it can be compared with the later calls.
    const unsigned transactionHandle = first[0].handle;
    std::vector<unsigned> statements;
    for (int i = 0; i < 3; ++i) {
        // Picks the five calls of one query. For i = 2 the group starts at 1 + 5 * 2 = 11 and ends
        // at 15, just before the commit.
        const RecordedCall* group = &first[1 + 5 * static_cast<std::size_t>(i)];
        // The allocation is recorded with the new statement handle, set after the call. The
        // handles are kept for the teardown, where they tell which statement is released when.
        statements.push_back(group[0].handle);
        EXPECT_EQ(group[1].detail,
                  std::string("UPDATE ") + kTables[i] + "\r\nSET SERIALNUM = ?\r\n");
        EXPECT_EQ(group[1].number, 3);        // dialect
        EXPECT_EQ(group[2].detail, "15");     // statement type item 21
        EXPECT_EQ(group[2].number, 8);
        // The server describes the parameter as the column's own type, a nullable varying text of
        // 8 bytes. The next line shows that the query sends plain SQL_TEXT instead (453 is 452
        // with the nullable bit set), with the length of the value.
        EXPECT_EQ(group[3].detail, "type=449 len=8\n");
        EXPECT_EQ(group[4].detail, "type=453 len=8 null=0 data=1A2B3C4D\n");
        // An execution is recorded with the handle of its transaction, not of its statement, so
        // this ties the query to the transaction started above.
        EXPECT_EQ(group[4].handle, transactionHandle);
    }
    EXPECT_EQ(first.back().handle, transactionHandle);

    // A second run in the same open transaction: only the executions and
    // the retaining commit, on the same transaction handle.
    recorder.Reset();
    // A serial different from the first one, so that the stored rows prove that this second run
    // wrote them.
    Apply(*form, "00000000");
    EXPECT_EQ(recorder.Names(), (Names{"isc_dsql_execute", "isc_dsql_execute",
                                       "isc_dsql_execute", "isc_commit_retaining"}));
    for (const RecordedCall& call : recorder.Calls())
        EXPECT_EQ(call.handle, transactionHandle);
    for (const char* table : kTables)
        EXPECT_EQ(Serials(database, table), (Names{"<00000000>", "<00000000>"})) << table;

    // Teardown: IBQuery3 and IBQuery2 release their statements, the end of
    // the transaction releases IBQuery1's and commits, then the detach.
    recorder.Reset();
    form.reset();
    const auto teardown = recorder.Calls();
    ASSERT_EQ(recorder.Names(),
              (Names{"isc_dsql_free_statement", "isc_dsql_free_statement",
                     "isc_dsql_free_statement", "isc_commit_transaction", "isc_detach_database"}));
    EXPECT_EQ(teardown[0].handle, statements[2]);
    EXPECT_EQ(teardown[1].handle, statements[1]);
    EXPECT_EQ(teardown[2].handle, statements[0]);
    // For a release the number is the option: the statements are dropped, not merely closed.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(teardown[static_cast<std::size_t>(i)].number, DSQL_drop);
    // The transaction ends with a commit because nothing has been written since the retaining
    // commit. With an update still pending the end is a rollback, as the test of the failed apply
    // shows.
    EXPECT_EQ(teardown[3].handle, transactionHandle);
}

// Checks that a retaining rollback is one call to the client library that leaves both the
// transaction and the prepared statement usable, and that the update made before it does not reach
// the table.
TEST_F(IbxTest, RetainingRollbackUndoesTheWorkAndKeepsTheTransaction)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, CorrectPasswordFile());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    auto& query = Component<TIBQuery>(*form, "IBQuery1");
    query.ParamByName("p00").SetAsString(kSerial);  // names compare without case
    query.ExecSQL();
    recorder.Reset();
    transaction.RollbackRetaining();
    EXPECT_TRUE(transaction.InTransaction());
    // The statement outlives the rollback, so the query need not be prepared again in the same
    // transaction.
    EXPECT_TRUE(query.Prepared());
    EXPECT_EQ(recorder.Names(), Names{"isc_rollback_retaining"});
    form.reset();
    EXPECT_EQ(Serials(database, "CONTROLADORA"), (Names{"<OLD>", "<OLD>"}));
}

// One column type and text for the parameterised test below. The three tables are created alike,
// so one expected list and one expected descriptor serve for all of them.
struct ColumnCase {
    const char* name;
    const char* column;
    std::string text;
    // Rows created in each table. The update has no WHERE clause and changes them all, so stored
    // needs exactly this many entries.
    int rows;
    Names stored;
    std::string sent;  // the input descriptor as isc_dsql_execute received it
};

// Adds the parameter to the common fixture, so SetUp still prepares the server and the recorder
// for each case. The other parameterised fixtures below are made the same way.
class IbxColumnTest : public IbxTest, public ::testing::WithParamInterface<ColumnCase> {};

// Runs one apply and checks both ends of it: the descriptor handed to isc_dsql_execute and the
// text that the column finally holds.
TEST_P(IbxColumnTest, TextIsStoredAsTheColumnTakesIt)
{
    const ColumnCase& c = GetParam();
    const std::string database = CreateDatabase(dir, DeviceTables(c.column, c.rows));
    auto form = Load(database, CorrectPasswordFile());
    recorder.Reset();
    Apply(*form, c.text);
    for (const RecordedCall& call : recorder.Calls())
        if (call.name == "isc_dsql_execute") {
            EXPECT_EQ(call.detail, c.sent);
        }
    form.reset();
    for (const char* table : kTables)
        EXPECT_EQ(Serials(database, table), c.stored) << table;
}

// The sent length is that of the text, not of the column: VARCHAR(20) still gets len=8. An empty
// text goes out as a value of length 0 into a text column but as NULL into an INTEGER, where the
// recorder prints no data. NOT NULL shows in the type losing its lowest bit, 452 instead of 453.
// With no rows the apply succeeds and stores nothing.
INSTANTIATE_TEST_SUITE_P(
    Columns, IbxColumnTest,
    ::testing::Values(
        ColumnCase{"Varchar8", "VARCHAR(8)", "1A2B3C4D", 3, {"<1A2B3C4D>", "<1A2B3C4D>", "<1A2B3C4D>"},
                   "type=453 len=8 null=0 data=1A2B3C4D\n"},
        ColumnCase{"Char8", "CHAR(8)", "1A2B3C4D", 2, {"<1A2B3C4D>", "<1A2B3C4D>"},
                   "type=453 len=8 null=0 data=1A2B3C4D\n"},
        ColumnCase{"Varchar20", "VARCHAR(20)", "1A2B3C4D", 1, {"<1A2B3C4D>"},
                   "type=453 len=8 null=0 data=1A2B3C4D\n"},
        ColumnCase{"EmptyIntoVarchar", "VARCHAR(8)", "", 2, {"<>", "<>"}, "type=453 len=0 null=0 data=\n"},
        ColumnCase{"EmptyIntoChar", "CHAR(8)", "", 1, {"<        >"}, "type=453 len=0 null=0 data=\n"},
        ColumnCase{"EmptyIntoNotNullVarchar", "VARCHAR(8) NOT NULL", "", 1, {"<>"}, "type=452 len=0 null=0 data=\n"},
        ColumnCase{"EmptyIntoInteger", "INTEGER", "", 2, {"NULL", "NULL"}, "type=497 len=4 null=1\n"},
        ColumnCase{"DigitsIntoInteger", "INTEGER", "12345678", 1, {"<12345678>"},
                   "type=453 len=8 null=0 data=12345678\n"},
        ColumnCase{"TablesWithoutRows", "VARCHAR(8)", "1A2B3C4D", 0, {}, "type=453 len=8 null=0 data=1A2B3C4D\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// The length is checked against the described column before execution, so the failure comes from
// the component and not from the server. The transaction survives it and can be rolled back.
TEST_F(IbxTest, TooShortColumnFailsWithMessage119BeforeExecution)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(4)"));
    auto form = Load(database, CorrectPasswordFile());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    auto& query = Component<TIBQuery>(*form, "IBQuery1");
    query.ParamByName("P00").SetAsString(kSerial);
    recorder.Reset();
    try {
        query.ExecSQL();
        // FAIL() ends the test by returning from it and does not throw, so the handlers below
        // cannot swallow it.
        FAIL() << "no failure";
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message(),
                  "Trying to store a string of length 8 into a field that can only contain 4");
        EXPECT_EQ(e.SQLCode(), 119);
    }
    // The list ends with the description, which is where the limit of 4 bytes becomes known. There
    // is no execution, and the statement is not released by this failure.
    EXPECT_EQ(recorder.Names(), (Names{"isc_dsql_alloc_statement2", "isc_dsql_prepare",
                                       "isc_dsql_sql_info", "isc_dsql_describe_bind"}));
    transaction.RollbackRetaining();
    EXPECT_TRUE(transaction.InTransaction());
}

// A statement that cannot be prepared must not stay allocated, while the connection and the
// transaction remain usable.
TEST_F(IbxTest, MissingTableFailsAtPrepareAndReleasesTheStatement)
{
    // Creates just the table of IBQuery1, so that IBQuery2, which updates LEITORA, is refused by
    // the server.
    const std::string database =
        CreateDatabase(dir, "CREATE TABLE CONTROLADORA (ID INTEGER, SERIALNUM VARCHAR(8));");
    auto form = Load(database, CorrectPasswordFile());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    auto& query = Component<TIBQuery>(*form, "IBQuery2");
    query.ParamByName("P00").SetAsString(kSerial);
    recorder.Reset();
    try {
        query.ExecSQL();
        FAIL() << "no failure";
    } catch (const EIBInterBaseError& e) {
        // The position is that of the table name: "UPDATE " takes 7 characters, so LEITORA begins
        // at column 8.
        EXPECT_EQ(e.Message(), "Dynamic SQL Error\r\nSQL error code = -204\r\nTable unknown\r\n"
                               "LEITORA\r\nAt line 1, column 8");
        EXPECT_EQ(e.SQLCode(), -204);
        // IBErrorCode() gives the first code of the status vector, the general one, while
        // SQLCode() carries the -204 of the unknown table.
        EXPECT_EQ(e.IBErrorCode(), isc_dsql_error);
    }
    EXPECT_EQ(recorder.Names(), (Names{"isc_dsql_alloc_statement2", "isc_dsql_prepare",
                                       "isc_dsql_free_statement"}));
    EXPECT_FALSE(query.Prepared());
    EXPECT_TRUE(Component<TIBDatabase>(*form, "IBDatabase1").Connected());
    EXPECT_TRUE(transaction.InTransaction());
}

// Whether the end of a transaction commits or rolls back depends on the work still pending in it.
// A half-done apply must not be committed merely because the form goes away.
TEST_F(IbxTest, PendingWorkOfAFailedApplyIsRolledBackAtDestruction)
{
    // LEITORA is replaced by a table with a shorter column, so IBQuery1 succeeds and IBQuery2
    // fails. That leaves one update pending.
    const std::string database = CreateDatabase(
        dir, DeviceTables("VARCHAR(8)") + "DROP TABLE LEITORA;\nCOMMIT;\n"
                                    "CREATE TABLE LEITORA (ID INTEGER, SERIALNUM VARCHAR(4));");
    auto form = Load(database, CorrectPasswordFile());
    EXPECT_THROW(Apply(*form, kSerial), EIBClientError);  // IBQuery2: message 119
    // No retaining rollback took place: the end must not commit IBQuery1's update.
    recorder.Reset();
    form.reset();
    // Two releases, for IBQuery1 and for IBQuery2, whose statement was prepared before its length
    // check failed. IBQuery3 was not reached and has nothing to release.
    EXPECT_EQ(recorder.Names(),
              (Names{"isc_dsql_free_statement", "isc_dsql_free_statement",
                     "isc_rollback_transaction", "isc_detach_database"}));
    EXPECT_EQ(Serials(database, "CONTROLADORA"), (Names{"<OLD>", "<OLD>"}));
}

// ---------------------------------------------------------------------------
// Cancelling at the end of the session.

// True while the thread waits in the kernel on a futex: a mutex or a
// condition variable.
bool WaitsOnFutex(pid_t thread)
{
    // This file begins with the number of the system call in which the thread is blocked, or with
    // the word "running". The word makes the extraction fail, so a running thread, like a file
    // that cannot be opened, gives false.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    in >> number;
    return in && number == SYS_futex;
}

// The records by name; fb_cancel_operation by its option instead.
Names Described(const std::vector<RecordedCall>& calls)
{
    // Gives the option names their place in the call order, so that expected lists can tell a
    // raise from its withdrawal. An option other than the three tested here counts as an abort.
    Names names;
    for (const RecordedCall& call : calls) {
        if (call.name != "fb_cancel_operation")
            names.push_back(call.name);
        else if (call.number == fb_cancel_raise)
            names.push_back("fb_cancel_raise");
        else if (call.number == fb_cancel_disable)
            names.push_back("fb_cancel_disable");
        else if (call.number == fb_cancel_enable)
            names.push_back("fb_cancel_enable");
        else
            names.push_back("fb_cancel_abort");
    }
    return names;
}

// The records whose call failed.
Names Failed(const std::vector<RecordedCall>& calls)
{
    // The recorder marks failures just for the calls that end something: detach, commit, rollback,
    // release of a statement, and fb_cancel_operation. A failed execution or retaining commit does
    // not show up here, nor does an injected answer, which is marked differently.
    Names failed;
    for (const RecordedCall& call : calls)
        if (call.detail.find("[failed") != std::string::npos)
            failed.push_back(call.name + " " + call.detail);
    return failed;
}

// The error code of the failure that action raises; 0 when it raises none.
long FailureCode(const std::function<void()>& action)
{
    // Other exception types pass through, so a failure outside the database components still ends
    // the test.
    try {
        action();
    } catch (const EIBError& e) {
        return e.IBErrorCode();
    }
    return 0;
}

// A thread that cancels the waiting calls once the proxy holds back an
// answer (the client waits in a call the server has finished), then lets
// the answers go. The proxy holds them from now on.
std::thread CancelOnceAnAnswerIsHeld(LinkProxy& proxy)
{
    // Done in the caller's thread before the new one starts, so the answer to the caller's very
    // next request is already held back.
    proxy.HoldAnswers();
    // The thread keeps a reference to the proxy, so the caller has to join it before the proxy
    // goes out of scope.
    return std::thread([&proxy] {
        try {
            proxy.WaitForHeldAnswer();
            IBCancelWaitingCalls();
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the whole process, so it is
            // turned into a test failure.
            ADD_FAILURE() << e.what();
        }
        // Runs after a failure too. Otherwise the caller would go on waiting for an answer that
        // nobody passes on.
        proxy.ReleaseAnswers();
    });
}

// Two connections of one process: the first keeps rows locked, the second waits for them and is
// cancelled. The test then follows the cancelled state through later calls, through the teardown
// of both forms and up to a new connection, which must work normally.
TEST_F(IbxTest, CancelledWaitFailsAndLaterCallsFailAtOnceButTheEndsStillReachTheServer)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    // Another connection of this process holds the rows of LEITORA.
    auto holder = Load(database, CorrectPasswordFile());
    auto& holdingTransaction = Component<TIBTransaction>(*holder, "IBTransaction1");
    holdingTransaction.StartTransaction();
    auto& holding = Component<TIBQuery>(*holder, "IBQuery2");
    // The update stays uncommitted, which keeps the rows of LEITORA locked against the other
    // transaction. "HELD" is not expected in the table at the end.
    holding.ParamByName("P00").SetAsString("HELD");
    holding.ExecSQL();

    auto form = Load(database, CorrectPasswordFile());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    // All three parameters are set in advance, so the later failure of IBQuery3 can be checked for
    // the cancellation alone.
    for (const char* name : kQueries)
        Component<TIBQuery>(*form, name).ParamByName("P00").SetAsString(kSerial);
    Component<TIBQuery>(*form, "IBQuery1").ExecSQL();

    // IBQuery2 waits for the held rows; once the server shows it waiting,
    // another thread cancels.
    recorder.Reset();
    std::thread canceller([&] {
        try {
            // Cancelling before the update waits would test something else, so the thread first
            // asks the server through isql. The waiting update counts as the one running statement
            // of the database.
            EXPECT_TRUE(PollUntil([&] { return RunningStatements(database) == 1; }))
                << "the update does not wait";
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Outside the try block on purpose: the main thread waits for a row lock that is not
        // released until later in this same thread's flow, so the cancel must be sent even when
        // the polling failed.
        IBCancelWaitingCalls();
    });
    const long code = FailureCode([&] { Component<TIBQuery>(*form, "IBQuery2").ExecSQL(); });
    canceller.join();
    EXPECT_EQ(code, isc_cancelled);
    // The execution is recorded when it starts, the raise when it has returned, hence this order.
    // The disable and enable pair is the withdrawal at the end of the marked call. There is one
    // raise for two connections, as the holder had no call under way.
    EXPECT_EQ(Described(recorder.Calls()),
              (Names{"isc_dsql_alloc_statement2", "isc_dsql_prepare", "isc_dsql_sql_info",
                     "isc_dsql_describe_bind", "isc_dsql_execute", "fb_cancel_raise",
                     "fb_cancel_disable", "fb_cancel_enable"}));

    // From now on the calls of an apply fail at once on every connection,
    // without a call.
    recorder.Reset();
    EXPECT_EQ(FailureCode([&] { Component<TIBQuery>(*form, "IBQuery3").ExecSQL(); }),
              isc_cancelled);
    EXPECT_EQ(FailureCode([&] { transaction.CommitRetaining(); }), isc_cancelled);
    EXPECT_EQ(FailureCode([&] { transaction.RollbackRetaining(); }), isc_cancelled);
    // The holder's connection was idle when the cancel came and is refused all the same: the
    // cancellation marks the connections that exist, not just the one that waited.
    EXPECT_EQ(FailureCode([&] { holdingTransaction.CommitRetaining(); }), isc_cancelled);
    EXPECT_EQ(recorder.Names(), Names{});

    // The ends are not cancelled: the update of CONTROLADORA is rolled back
    // and the attachment ends, so its rows are free again at once.
    recorder.Reset();
    form.reset();
    // IBQuery1 and IBQuery2 have statements to release; IBQuery3 failed before it was prepared.
    // These calls reach the client library although the connection counts as cancelled.
    EXPECT_EQ(recorder.Names(),
              (Names{"isc_dsql_free_statement", "isc_dsql_free_statement",
                     "isc_rollback_transaction", "isc_detach_database"}));
    EXPECT_EQ(Failed(recorder.Calls()), Names{});
    // With NO WAIT the update fails at once if the rows are still locked, and Isql turns that into
    // a test failure. It uses CONTROLADORA because the holder still locks the rows of LEITORA.
    Isql("CONNECT 'localhost:" + database + "';\nSET TRANSACTION NO WAIT;\n"
         "UPDATE CONTROLADORA SET SERIALNUM = 'FREE';\nROLLBACK;\n");
    holder.reset();
    EXPECT_EQ(Failed(recorder.Calls()), Names{});
    // Neither form committed anything, so the holder's "HELD" and the cancelled apply's first
    // update are both gone.
    for (const char* table : kTables)
        EXPECT_EQ(Serials(database, table), (Names{"<OLD>", "<OLD>"})) << table;

    // A connection made after the cancellation is not cancelled.
    auto fresh = Load(database, CorrectPasswordFile());
    Apply(*fresh, kSerial);
    fresh.reset();
    for (const char* table : kTables)
        EXPECT_EQ(Serials(database, table), (Names{"<1A2B3C4D>", "<1A2B3C4D>"})) << table;
}

// A raise sent while the client still waits for the answer of a call that
// the server has finished is withdrawn when the call ends: were it to reach
// the server while the call still ran there, past its last look for a
// cancellation, it would stay pending and fail the connection's next
// request that looks. A Firebird 3 server drops a raise that finds no call
// of the attachment running, so that cannot be brought about at will; what
// the client library is asked to send is checked instead.
TEST_F(IbxTest, RaiseSentDuringAMarkedCallIsWithdrawnWhenTheCallEnds)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    LinkProxy proxy;
    auto form = LoadThrough(proxy, database, true);
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");

    // The answer to the retaining commit is held back until the raise has
    // been sent.
    recorder.Reset();
    // Created before the commit, because holding the answers starts inside this call.
    std::thread canceller = CancelOnceAnAnswerIsHeld(proxy);
    // The server has already finished the commit when the raise is sent, so the call reports
    // success and not a cancellation.
    EXPECT_NO_THROW(transaction.CommitRetaining());
    canceller.join();
    const auto calls = recorder.Calls();
    EXPECT_EQ(Described(calls), (Names{"isc_commit_retaining", "fb_cancel_raise",
                                       "fb_cancel_disable", "fb_cancel_enable"}));
    EXPECT_EQ(Failed(calls), Names{});
    // The check of the list above does not stop the test, so the size is tested before indexing.
    // Entry 1 is the raise; 0 stands for no handle and fails the next check.
    const unsigned attachment = calls.size() > 1 ? calls[1].handle : 0;
    EXPECT_NE(attachment, 0u);
    // The commit is recorded with its transaction handle, so it is left out. Raise, disable and
    // enable must go to the same attachment, or the withdrawal would not undo the raise.
    for (const RecordedCall& call : calls)
        if (call.name == "fb_cancel_operation") {
            EXPECT_EQ(call.handle, attachment);
        }

    recorder.Reset();
    form.reset();
    EXPECT_EQ(recorder.Names(), (Names{"isc_dsql_free_statement", "isc_commit_transaction",
                                       "isc_detach_database"}));
    EXPECT_EQ(Failed(recorder.Calls()), Names{});
}

// A raise still on its way when the marked call ends is awaited before
// anything else reaches the client library: the withdrawal comes after it
// has returned, and so does the connection's next call, which it could
// otherwise cancel.
TEST_F(IbxTest, RaiseStillOnItsWayWhenTheCallEndsIsAwaited)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    LinkProxy proxy;
    auto form = LoadThrough(proxy, database, false);
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");

    // Taken here because the conductor thread has to watch this thread, not itself.
    const pid_t mainThread = gettid();
    recorder.Reset();
    // Has to follow Reset(), which also lifts a hold on cancels.
    recorder.HoldCancels(fb_cancel_raise);
    proxy.HoldAnswers();
    // The main thread will be blocked in the commit, so a second thread directs the events. It
    // starts a third for the cancel, because that call blocks in the recorder while the raise is
    // held.
    std::thread conductor([&] {
        std::thread canceller;
        try {
            // The client waits in the retaining commit; the raise is held
            // on its way to the client library.
            proxy.WaitForHeldAnswer();
            canceller = std::thread(IBCancelWaitingCalls);
            EXPECT_TRUE(PollUntil([&] { return recorder.HeldCancels() == 1; }));
            // The held raise is not counted, since fb_cancel_operation is recorded when it has
            // returned. A higher count after the release would therefore mean that the main thread
            // went on without waiting for the raise.
            const int before = recorder.Count();
            proxy.ReleaseAnswers();
            // The commit returns. Either the main thread waits for the raise,
            // or it goes on to its next call.
            EXPECT_TRUE(PollUntil(
                [&] { return WaitsOnFutex(mainThread) || recorder.Count() > before; }));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Both holds are lifted even after a failure, or the main thread and the canceller could
        // not finish. The canceller is not joinable when the wait for the held answer threw before
        // it was started.
        recorder.HoldCancels(0);
        proxy.ReleaseAnswers();
        if (canceller.joinable())
            canceller.join();
    });
    EXPECT_NO_THROW(transaction.CommitRetaining());
    conductor.join();
    // Cancel calls are recorded on their return, so a withdrawal that overtook the held raise
    // would put the disable before it in this list.
    EXPECT_EQ(Described(recorder.Calls()), (Names{"isc_commit_retaining", "fb_cancel_raise",
                                                  "fb_cancel_disable", "fb_cancel_enable"}));

    recorder.Reset();
    form.reset();
    // The form was loaded without an update, so no statement has to be released.
    EXPECT_EQ(recorder.Names(), (Names{"isc_commit_transaction", "isc_detach_database"}));
    EXPECT_EQ(Failed(recorder.Calls()), Names{});
}

// The ends of the components and the forced close are not marked: a cancel
// while the client waits in one of them sends nothing, and they succeed.
struct EndCase {
    // The name becomes the last part of the test's name, so it has to consist of letters, digits
    // or underscores.
    const char* name;
    // Runs the end; the first of its calls that waits for the server is
    // the one during which the cancel comes.
    std::function<void(std::unique_ptr<TTestForm>& form)> run;
    // The expected records, with cancel calls listed by option. None of the cases names one, which
    // is the point of the test.
    Names calls;
};

class IbxEndTest : public IbxTest, public ::testing::WithParamInterface<EndCase> {};

// The proxy holds back the answer to one of the calls that end the session, and the cancel comes
// during that wait. The end must run through unchanged and still undo the pending update.
TEST_P(IbxEndTest, CancelDuringAnEndSendsNothing)
{
    const EndCase& c = GetParam();
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    LinkProxy proxy;
    auto form = LoadThrough(proxy, database, true);
    recorder.Reset();
    std::thread canceller = CancelOnceAnAnswerIsHeld(proxy);
    c.run(form);
    canceller.join();
    EXPECT_EQ(Described(recorder.Calls()), c.calls);
    EXPECT_EQ(Failed(recorder.Calls()), Names{});
    // Does nothing for the teardown case, whose form is already gone. For the forced close it
    // destroys the form before the table is read.
    form.reset();
    EXPECT_EQ(Serials(database, "CONTROLADORA"), (Names{"<OLD>", "<OLD>"}));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, IbxEndTest,
    ::testing::Values(
        EndCase{"Teardown",
                [](std::unique_ptr<TTestForm>& form) { form.reset(); },
                {"isc_dsql_free_statement", "isc_rollback_transaction", "isc_detach_database"}},
        EndCase{"ForcedCloseAfterALostLink",
                [](std::unique_ptr<TTestForm>& form) {
                    // The lambda cannot reach the fixture's recorder. A second Recorder serves as
                    // well, because the injections are kept in the library itself and not in the
                    // object.
                    Recorder().Inject("isc_dsql_execute",
                                      {isc_arg_gds, isc_net_read_err, isc_arg_end});
                    // IBQuery1 was prepared by LoadThrough, so ExecSQL makes one call, and the
                    // recorder answers that without asking the server. The first call that waits
                    // for a held answer is thus the rollback of the forced close.
                    auto& query = Component<TIBQuery>(*form, "IBQuery1");
                    EXPECT_EQ(FailureCode([&] { query.ExecSQL(); }), isc_net_read_err);
                    EXPECT_FALSE(Component<TIBDatabase>(*form, "IBDatabase1").Connected());
                },
                {"isc_dsql_execute", "isc_rollback_transaction", "isc_detach_database"}}),
    [](const auto& test) { return std::string(test.param.name); });

// A cancellation that blocks in the client library holds up nothing else:
// meanwhile another connection is made, used and closed. Held here: the
// raise of IBCancelWaitingCalls, the abort of IBCloseConnectionsByForce,
// the withdrawal at the end of a marked call.
struct BlockedCancelCase {
    const char* name;
    // Decides both which cancel call the recorder holds and, in the test, which function the
    // canceller thread runs.
    int option;
};

class IbxBlockedCancelTest : public IbxTest,
                             public ::testing::WithParamInterface<BlockedCancelCase> {};

// Uses four threads: one waits in a marked commit, one cancels, one works on a separate
// connection, and this one directs them. The separate connection must finish while the cancel call
// is still held in the recorder.
TEST_P(IbxBlockedCancelTest, HoldsUpNoOtherConnection)
{
    const BlockedCancelCase& c = GetParam();
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    LinkProxy proxy;
    auto form = LoadThrough(proxy, database, false);
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");

    // Another thread waits in the retaining commit, whose answer is held.
    recorder.HoldCancels(c.option);
    proxy.HoldAnswers();
    // The result is left unused because it differs between the cases: after an abort the commit
    // may fail, after a raise it has already been done by the server. FailureCode keeps the
    // exception inside the thread.
    std::thread marked([&] { FailureCode([&] { transaction.CommitRetaining(); }); });
    std::thread canceller;
    try {
        proxy.WaitForHeldAnswer();
        canceller = std::thread(c.option == fb_cancel_abort ? IBCloseConnectionsByForce
                                                            : IBCancelWaitingCalls);
        // In this case the raise is not held, so the canceller can be joined at once. Passing on
        // the answer lets the commit end, and it is then the withdrawal at its end that the
        // recorder holds.
        if (c.option == fb_cancel_disable) {
            // The raise has gone out; the commit ends and withdraws it.
            canceller.join();
            proxy.ReleaseAnswers();
        }
        EXPECT_TRUE(PollUntil([&] { return recorder.HeldCancels() == 1; }));

        // A flag to poll instead of a plain join, so that a blocked thread gives a failed check
        // after the time limit and does not hang the test.
        std::atomic<bool> done{false};
        std::thread other([&] {
            try {
                auto another = Load(database, CorrectPasswordFile());
                Apply(*another, kSerial);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            done = true;
        });
        EXPECT_TRUE(PollUntil([&] { return done.load(); }))
            << "the other connection waits for the blocked cancellation";
        // The hold is lifted before the join: if the other connection does depend on the blocked
        // cancel, its thread can finish now.
        recorder.HoldCancels(0);
        other.join();
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    // Repeated for the path through the handler, where the first release may not have been
    // reached. Without it the joins below could wait for good.
    recorder.HoldCancels(0);
    proxy.ReleaseAnswers();
    if (canceller.joinable())
        canceller.join();
    marked.join();
    EXPECT_EQ(Serials(database, "LEITORA"), (Names{"<1A2B3C4D>", "<1A2B3C4D>"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cancels, IbxBlockedCancelTest,
    ::testing::Values(BlockedCancelCase{"Raise", fb_cancel_raise},
                      BlockedCancelCase{"Abort", fb_cancel_abort},
                      BlockedCancelCase{"Withdrawal", fb_cancel_disable}),
    [](const auto& test) { return std::string(test.param.name); });

// IBCloseConnectionsByForce: a call that waits on a server gone silent (its
// answers held back) fails at once; every connection counts as cancelled.
struct SilentServerCase {
    const char* name;
    // False leaves the detach as the one call of the teardown, so that it is certainly the call
    // whose answer is held back.
    bool startTransaction;
    // Makes the call that waits; runs on the main thread.
    std::function<void(std::unique_ptr<TTestForm>& form)> wait;
};

class IbxSilentServerTest : public IbxTest,
                            public ::testing::WithParamInterface<SilentServerCase> {};

// One connection goes through the proxy and waits, another goes straight to the server and is
// idle. Closing by force has to end the wait, although the server's answer does not arrive, and
// has to reach the idle connection as well.
TEST_P(IbxSilentServerTest, ClosingConnectionsByForceEndsTheWait)
{
    const SilentServerCase& c = GetParam();
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto other = Load(database, CorrectPasswordFile());
    LinkProxy proxy;
    proxy.Listen();
    auto form = Load(proxy.DatabaseName(database), CorrectPasswordFile());
    if (c.startTransaction)
        Component<TIBTransaction>(*form, "IBTransaction1").StartTransaction();

    recorder.Reset();
    proxy.HoldAnswers();
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        try {
            proxy.WaitForHeldAnswer();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // Called after a failed wait too, since the main thread may be blocked in its call.
        IBCloseConnectionsByForce();
        // If the forced close does not end the call, passing on the answers does, so the test
        // fails and still comes to its end.
        if (!PollUntil([&] { return returned.load(); })) {
            ADD_FAILURE() << "the call still waits on the silent server";
            proxy.ReleaseAnswers();
        }
    });
    c.wait(form);
    returned = true;
    closer.join();
    const Names described = Described(recorder.Calls());
    // One abort for the connection that waits and one for the other.
    EXPECT_EQ(std::count(described.begin(), described.end(), "fb_cancel_abort"), 2);

    // The other connection was closed too, and counts as cancelled.
    recorder.Reset();
    auto& otherTransaction = Component<TIBTransaction>(*other, "IBTransaction1");
    // The idle connection learns of the cancellation at its next use, with no call to the client
    // library.
    EXPECT_EQ(FailureCode([&] { otherTransaction.StartTransaction(); }), isc_cancelled);
    EXPECT_EQ(recorder.Names(), Names{});
}

INSTANTIATE_TEST_SUITE_P(
    Waits, IbxSilentServerTest,
    ::testing::Values(
        SilentServerCase{"Execution", true,
                         [](std::unique_ptr<TTestForm>& form) {
                             auto& query = Component<TIBQuery>(*form, "IBQuery1");
                             query.ParamByName("P00").SetAsString(kSerial);
                             try {
                                 // The wording depends on what the client library reports for a
                                 // connection closed under it, so the test asks just for a message
                                 // that is not empty.
                                 query.ExecSQL();
                                 ADD_FAILURE() << "no failure";
                             } catch (const EIBInterBaseError& e) {
                                 EXPECT_FALSE(e.Message().empty());
                             }
                             // Closed by force after the lost link.
                             EXPECT_FALSE(Component<TIBDatabase>(*form, "IBDatabase1").Connected());
                         }},
        // The detach of the teardown: the attachment is known to the forced
        // close until the detach has returned.
        SilentServerCase{"Detach", false,
                         [](std::unique_ptr<TTestForm>& form) { form.reset(); }}),
    [](const auto& test) { return std::string(test.param.name); });

// Covers the refusals that the components decide themselves, with their texts and codes: starting
// twice, a transaction without a database, a retaining commit with nothing started, and an unknown
// parameter.
TEST_F(IbxTest, StartChecksAndParameterNames)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, CorrectPasswordFile());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    try {
        transaction.StartTransaction();
        FAIL() << "no failure";
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message(), "Transaction is active");
        EXPECT_EQ(e.SQLCode(), 19);
    }
    // A transaction created in code belongs to the form but has not been given a database, unlike
    // the one from the layout.
    auto& alone = CreateComponent<TIBTransaction>(*form);
    try {
        alone.StartTransaction();
        FAIL() << "no failure";
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message(), "No databases are listed in transaction component");
        EXPECT_EQ(e.SQLCode(), 21);
    }
    try {
        alone.CommitRetaining();
        FAIL() << "no failure";
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message(), "Transaction is not active");
        EXPECT_EQ(e.SQLCode(), 18);
    }
    try {
        Component<TIBQuery>(*form, "IBQuery1").ParamByName("P01");
        FAIL() << "no failure";
    } catch (const EDatabaseError& e) {
        // The message begins with the name of the query, and the type is EDatabaseError, not one
        // of the client errors above.
        EXPECT_EQ(e.Message(), "IBQuery1: Parameter 'P01' not found");
    }
}

// ---------------------------------------------------------------------------
// Failed attach, pending attach, failure texts.

TEST_F(IbxTest, AttachStaysPendingUntilTheServerIsReachable)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    LinkProxy proxy;  // refuses connections until it listens
    auto form = Load(proxy.DatabaseName(database), CorrectPasswordFile());
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    EXPECT_FALSE(connection.Connected());
    EXPECT_TRUE(connection.AttachPending());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");

    // The server's own text, beside the same status vector built by hand.
    std::string serverText;
    try {
        transaction.StartTransaction();
        FAIL() << "no failure";
    } catch (const EIBInterBaseError& e) {
        serverText = e.Message();
        EXPECT_EQ(e.IBErrorCode(), isc_network_error);
    }
    EXPECT_EQ(serverText, "Unable to complete network request to host \"localhost\".\r\n"
                          "Failed to establish a connection");
    EXPECT_TRUE(connection.AttachPending());
    EXPECT_FALSE(transaction.InTransaction());

    // The same failure as a hand-made vector. That its text equals the real one shows that the
    // vectors written by hand in the failure text tests are turned into messages in the same way.
    recorder.Inject("isc_attach_database",
                    {isc_arg_gds, isc_network_error, isc_arg_string,
                     reinterpret_cast<std::intptr_t>("localhost"), isc_arg_gds,
                     isc_net_connect_err, isc_arg_end});
    try {
        transaction.StartTransaction();
        FAIL() << "no failure";
    } catch (const EIBInterBaseError& e) {
        EXPECT_EQ(e.Message(), serverText);
    }

    proxy.Listen();
    // Forgets the refused attaches, so the list below shows what one successful start does.
    recorder.Reset();
    transaction.StartTransaction();
    // Starting the transaction first makes up for the pending attach, with its dialect query, and
    // then starts on the new connection.
    EXPECT_EQ(recorder.Names(),
              (Names{"isc_attach_database", "isc_database_info", "isc_start_multiple"}));
    EXPECT_TRUE(connection.Connected());
    EXPECT_FALSE(connection.AttachPending());
    EXPECT_TRUE(transaction.InTransaction());
}

struct AttachFailureCase {
    const char* name;
    bool missingFile;
    std::string password;
    std::string expected;  // %s: the database path
    long sqlCode;
    long errorCode;
};

class IbxAttachFailureTest : public IbxTest,
                             public ::testing::WithParamInterface<AttachFailureCase> {};

TEST_P(IbxAttachFailureTest, FailedAttachIsSilentAtLoadAndReportedAtEachStart)
{
    const AttachFailureCase& c = GetParam();
    std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    // The path lies in the directory the server can reach, so the missing file is the cause of the
    // failure and not a missing directory.
    if (c.missingFile)
        database = dir.Path() + "/MISSING.FDB";
    // A case without a password of its own uses the right one, so that the login cannot be what
    // fails.
    const std::string passwordFile =
        dir.WriteFile("tovrin.password", c.password.empty() ? Server().password : c.password);
    auto form = Load(database, passwordFile);
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    EXPECT_FALSE(connection.Connected());
    EXPECT_TRUE(connection.AttachPending());
    const std::string expected = FormatIBMessage(c.expected.c_str(), {database});
    // Two rounds, because a failed start must leave the attach pending and the next start must try
    // and report it again, not fall back to a different message.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            Component<TIBTransaction>(*form, "IBTransaction1").StartTransaction();
            FAIL() << "no failure";
        } catch (const EIBInterBaseError& e) {
            EXPECT_EQ(e.Message(), expected);
            EXPECT_EQ(e.SQLCode(), c.sqlCode);
            EXPECT_EQ(e.IBErrorCode(), c.errorCode);
        }
        EXPECT_TRUE(connection.AttachPending());
    }
    recorder.Reset();
    form.reset();
    EXPECT_EQ(recorder.Names(), Names{});  // never attached: nothing at teardown
}

INSTANTIATE_TEST_SUITE_P(
    Failures, IbxAttachFailureTest,
    ::testing::Values(
        AttachFailureCase{"WrongPassword", false, "not-the-password",
                          "Your user name and password are not defined. Ask your database "
                          "administrator to set up a Firebird login",
                          -902, isc_login},
        AttachFailureCase{"MissingFile", true, "",
                          "I/O error during \"open\" operation for file \"%s\"\r\n"
                          "Error while trying to open file\r\nNo such file or directory",
                          -902, isc_io_error}),
    [](const auto& test) { return std::string(test.param.name); });

struct StatusCase {
    const char* name;
    // Laid out as the client library does it: kind and value in pairs, closed by isc_arg_end.
    // Strings go in as pointers to literals, which live as long as the process.
    std::vector<std::intptr_t> status;
    std::string expected;
    bool roleError;
    long sqlCode;
};

class IbxFailureTextTest : public IbxTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(IbxFailureTextTest, StatusVectorBecomesTheFailureText)
{
    const StatusCase& c = GetParam();
    // Injected twice in this test: the first vector is used up by the silent attach while loading,
    // the second by the attach that the start of the transaction tries again.
    recorder.Inject("isc_attach_database", c.status);
    auto form = Load(dir.Path() + "/ANY.FDB", CorrectPasswordFile());
    recorder.Inject("isc_attach_database", c.status);
    try {
        Component<TIBTransaction>(*form, "IBTransaction1").StartTransaction();
        FAIL() << "no failure";
    } catch (const EIBError& e) {
        EXPECT_EQ(e.Message(), c.expected);
        EXPECT_EQ(std::string(e.ClassName()),
                  c.roleError ? "EIBInterBaseRoleError" : "EIBInterBaseError");
        // The error code is the vector's second element, whatever its kind. In the case with
        // interpreted texts that element is the address of the first text, and the code is
        // expected to equal it.
        EXPECT_EQ(e.IBErrorCode(), static_cast<long>(c.status[1]));
        EXPECT_EQ(e.SQLCode(), c.sqlCode);
    }
}

// Lines are joined by CR LF unless the line already ends in a line feed, and one full stop is
// removed at the very end: the one after "db.example" stays because another line follows. Lacking
// privileges give the role error class, with SQL code -551. A vector of plain texts has no error
// code to translate and gives -999.
INSTANTIATE_TEST_SUITE_P(
    Texts, IbxFailureTextTest,
    ::testing::Values(
        StatusCase{"TwoLinesOnlyTheLastFullStopGoes",
                   {isc_arg_gds, isc_network_error, isc_arg_string,
                    reinterpret_cast<std::intptr_t>("db.example"), isc_arg_gds,
                    isc_net_connect_err, isc_arg_end},
                   "Unable to complete network request to host \"db.example\".\r\n"
                   "Failed to establish a connection",
                   false, -902},
        StatusCase{"LineEndingInLineFeedGetsNoCrLf",
                   {isc_arg_interpreted, reinterpret_cast<std::intptr_t>("first line\n"),
                    isc_arg_interpreted, reinterpret_cast<std::intptr_t>("second line."),
                    isc_arg_end},
                   "first line\nsecond line", false, -999},
        StatusCase{"NoPermissionIsARoleError",
                   {isc_arg_gds, isc_no_priv, isc_arg_string,
                    reinterpret_cast<std::intptr_t>("UPDATE"), isc_arg_string,
                    reinterpret_cast<std::intptr_t>("TABLE"), isc_arg_string,
                    reinterpret_cast<std::intptr_t>("LEITORA"), isc_arg_end},
                   "no permission for UPDATE access to TABLE LEITORA", true, -551}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------
// The password setting.

struct PasswordCase {
    // Also the ending of the database user's name, so it must be usable in an SQL identifier.
    const char* name;
    std::string fileContent;
    bool attaches;
};

class IbxPasswordTest : public IbxTest, public ::testing::WithParamInterface<PasswordCase> {};

// The user's password begins and ends with a blank and contains an equals sign, characters that
// trimming or splitting at "=" would damage. The cases differ just in the content of the file.
TEST_P(IbxPasswordTest, PasswordReachesTheServerUnchanged)
{
    const PasswordCase& c = GetParam();
    // Users belong to the server and not to the test's database, so each case has a name of its
    // own and drops it at the end.
    const std::string user = std::string("TOVRIN_") + c.name;
    const std::string database = CreateDatabase(
        dir, DeviceTables("VARCHAR(8)") + "CREATE OR ALTER USER " + user +
                 " PASSWORD ' pa=ss w0rd ' USING PLUGIN Srp;");
    auto form = Load(database, dir.WriteFile("tovrin.password", c.fileContent), user);
    EXPECT_EQ(Component<TIBDatabase>(*form, "IBDatabase1").Connected(), c.attaches);
    form.reset();
    Isql("CONNECT 'localhost:" + database + "';\nDROP USER " + user + " USING PLUGIN Srp;\n");
}

INSTANTIATE_TEST_SUITE_P(
    Passwords, IbxPasswordTest,
    ::testing::Values(PasswordCase{"BlanksAndEquals", " pa=ss w0rd ", true},
                      PasswordCase{"OneFinalLineFeedDropped", " pa=ss w0rd \n", true},
                      PasswordCase{"NotTrimmed", "pa=ss w0rd", false},
                      PasswordCase{"OnlyOneLineFeedDropped", " pa=ss w0rd \n\n", false}),
    [](const auto& test) { return std::string(test.param.name); });

// The length of a value takes one byte in the parameter block, so 255 is the largest that can be
// sent. The test tries 256, which is refused locally, and 255, which goes out.
TEST_F(IbxTest, PasswordOver255BytesFailsClearlyWithoutShowingIt)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    const std::string longPassword(256, 'p');
    const std::string path = dir.WriteFile("tovrin.password", longPassword);
    auto form = Load(database, path);
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    EXPECT_TRUE(connection.AttachPending());
    EXPECT_EQ(recorder.Names(), Names{});  // refused before the client library is asked
    EXPECT_EQ(StartFailure(*form),
              "The database password file " + path + " is too long: The value of the connection "
              "parameter \"password\" is 256 bytes long; at most 255 bytes are allowed");
    // Not cut to fit: nothing of it is kept.
    EXPECT_EQ(connection.Params(), (Names{"user_name=SYSDBA", "password="}));

    // 255 bytes go to the server whole (which refuses them).
    auto second = Load(database, dir.WriteFile("tovrin2.password", std::string(255, 'p')));
    const auto calls = recorder.Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().name, "isc_attach_database");
    // The 11 fixed bytes of a block for SYSDBA plus the whole password make 266. The server
    // refuses the login, so the attach is the last call recorded.
    EXPECT_EQ(calls.back().number, 11 + 255);
}

// The same limit for a value that does not come from a file: the message lacks the part that names
// the password file.
TEST_F(IbxTest, ParameterOver255BytesFailsWithItsLengthAndTheLimit)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, CorrectPasswordFile(), std::string(256, 'U'));
    EXPECT_EQ(recorder.Names(), Names{});
    EXPECT_EQ(StartFailure(*form),
              "The value of the connection parameter \"user_name\" is 256 bytes long; at most "
              "255 bytes are allowed");
}

// Whatever the setting names, it is decided at once and without loading
// more than the longest password: only a regular file (links followed) of
// at most 255 bytes and one final line feed is taken.
struct PasswordFileCase {
    const char* name;
    // Creates whatever the case puts at the path, which does not exist before.
    std::function<void(const std::string& path)> make;
    std::string failure;  // %s: the path; "" when taken
};

const std::string kUnreadable = "Cannot read the database password file %s: ";
const std::string kTooLong = "The database password file %s is too long: The value of the "
                             "connection parameter \"password\" is ";

const std::string kLongestPassword(255, 'p');

// Returns void because ASSERT_NE needs that: on failure it leaves this function, while the calling
// test goes on.
void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    std::fclose(file);
}

// The process's resident memory and its peak since the last reset, in KiB.
long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    ADD_FAILURE() << "no " << field;
    return 0;
}

void ResetPeakMemory()
{
    // On Linux, writing 5 to this file sets the recorded peak, VmHWM, back to the present resident
    // size.
    WriteBytes("/proc/self/clear_refs", "5");
}

class IbxPasswordFileTest : public IbxTest, public ::testing::WithParamInterface<PasswordFileCase> {};

// Measures time and memory while the form is loaded and the failure is fetched. A pipe without a
// writer, an endless device and a huge file would otherwise block, not end, or fill the memory.
TEST_P(IbxPasswordFileTest, IsDecidedAtOnceWithoutLoadingIt)
{
    const PasswordFileCase& c = GetParam();
    const std::string user = std::string("TOVRIN_") + c.name;
    const std::string database = CreateDatabase(
        dir, DeviceTables("VARCHAR(8)") + "CREATE OR ALTER USER " + user + " PASSWORD '" +
                 kLongestPassword + "' USING PLUGIN Srp;");
    // Without this first round the loading of the client library would count in the time and
    // memory measured below.
    Load(database, CorrectPasswordFile()).reset();  // the client library loaded and warm
    const std::string path = dir.Path() + "/setting.password";
    c.make(path);
    // The warm-up made real calls, and the refused cases expect an empty list.
    recorder.Reset();

    ResetPeakMemory();
    // Read after the reset of the peak, so that the difference computed at the end covers the
    // growth of this section alone.
    const long before = StatusKiB("VmRSS:");
    const auto started = std::chrono::steady_clock::now();
    auto form = Load(database, path, user);
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    // The failure is silent at loading, so it is fetched by starting the transaction, and the time
    // for that counts too.
    const std::string failure = connection.Connected() ? "" : StartFailure(*form);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    const long grown = StatusKiB("VmHWM:") - before;

    EXPECT_EQ(failure, FormatIBMessage(c.failure.c_str(), {path}));
    EXPECT_EQ(connection.Connected(), c.failure.empty());
    if (!c.failure.empty()) {
        EXPECT_EQ(recorder.Names(), Names{});  // refused before the client library is asked
    }
    EXPECT_LT(elapsed.count(), 1.0) << "seconds to decide";
    // The limit is 32 MiB, far below the 512 MiB of the largest file, so reading that file whole
    // would exceed it while ordinary allocations do not.
    EXPECT_LT(grown, 32 * 1024) << "KiB more at the peak";
    form.reset();
    Isql("CONNECT 'localhost:" + database + "';\nDROP USER " + user + " USING PLUGIN Srp;\n");
}

// One final line feed is not counted. The longest password with a line feed makes a file of 256
// bytes and is taken; 256 bytes without one are too long; 257 bytes with one are reported as 256.
// For links the target decides, hence "Not a regular file" for /dev/zero.
INSTANTIATE_TEST_SUITE_P(
    PasswordFiles, IbxPasswordFileTest,
    ::testing::Values(
        PasswordFileCase{"Fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
                         kUnreadable + "Not a regular file"},
        PasswordFileCase{"LinkToDevZero",
                         [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
                         kUnreadable + "Not a regular file"},
        PasswordFileCase{"Directory",
                         [](const std::string& p) { std::filesystem::create_directory(p); },
                         kUnreadable + "Is a directory"},
        PasswordFileCase{"LongestWithLineFeed",
                         [](const std::string& p) { WriteBytes(p, kLongestPassword + "\n"); }, ""},
        PasswordFileCase{"OneByteTooLong",
                         [](const std::string& p) { WriteBytes(p, kLongestPassword + "p"); },
                         kTooLong + "256 bytes long; at most 255 bytes are allowed"},
        PasswordFileCase{"TooLongWithLineFeed",
                         [](const std::string& p) { WriteBytes(p, kLongestPassword + "p\n"); },
                         kTooLong + "256 bytes long; at most 255 bytes are allowed"},
        PasswordFileCase{"LargeSparseFile",
                         [](const std::string& p) {
                             WriteBytes(p, "");
                             // Gives the file a length of 512 * 1048576 = 536870912 bytes without
                             // writing them. The failure text names this number, although so much
                             // is not read.
                             std::filesystem::resize_file(p, 512u << 20);
                         },
                         kTooLong + "536870912 bytes long; at most 255 bytes are allowed"}),
    [](const auto& test) { return std::string(test.param.name); });

// A setting that exists but cannot be read stops the attach before the client library is called. A
// file that is missing altogether is treated differently, as the next test shows.
TEST_F(IbxTest, PasswordFileThatCannotBeReadFailsTheAttach)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    const std::string unreadable = dir.Path() + "/password-directory";
    std::filesystem::create_directory(unreadable);
    auto form = Load(database, unreadable);
    EXPECT_EQ(recorder.Names(), Names{});
    EXPECT_EQ(StartFailure(*form),
              "Cannot read the database password file " + unreadable + ": Is a directory");
}

TEST_F(IbxTest, MissingPasswordFileSendsAnEmptyPassword)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, dir.Path() + "/no-such.password");
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    EXPECT_EQ(connection.Params(), (Names{"user_name=SYSDBA", "password="}));
    const auto calls = recorder.Calls();
    // The attach goes out and is refused, so the dialect query does not follow.
    ASSERT_EQ(calls.size(), 1u);
    const std::string& detail = calls[0].detail;
    // The length 11 is given because the block ends in a zero byte, the length of the empty
    // password, and a plain literal would be cut off there.
    EXPECT_EQ(detail.substr(detail.find('\0') + 1), std::string("\x01\x1c\x06SYSDBA\x1d\x00", 11));
    EXPECT_FALSE(connection.Connected());
}

// ---------------------------------------------------------------------------
// Lost link and closing by force.

TEST_F(IbxTest, CutLinkClosesTheConnectionByForce)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    LinkProxy proxy;
    proxy.Listen();
    auto form = Load(proxy.DatabaseName(database), CorrectPasswordFile());
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    ASSERT_TRUE(connection.Connected());
    // Commits one set of serials through the proxy and leaves the transaction open and the
    // statements prepared. The next apply therefore begins directly with an execution.
    Apply(*form, kSerial);

    proxy.Cut();
    recorder.Reset();
    try {
        Apply(*form, "00000000");
        FAIL() << "no failure";
    } catch (const EIBInterBaseError& e) {
        EXPECT_FALSE(e.Message().empty());
    }
    EXPECT_FALSE(connection.Connected());
    // Unlike a first attach that failed, a connection lost in use is not tried again by the next
    // start: that fails with "DB is not open".
    EXPECT_FALSE(connection.AttachPending());
    EXPECT_FALSE(transaction.InTransaction());
    // The pending update is rolled back, the statements let go without a
    // call, the detach is tried.
    EXPECT_EQ(recorder.Names(), (Names{"isc_dsql_execute", "isc_rollback_transaction",
                                       "isc_detach_database"}));
    for (const char* name : kQueries)
        EXPECT_FALSE(Component<TIBQuery>(*form, name).Prepared());

    try {
        transaction.RollbackRetaining();
        FAIL() << "no failure";
    } catch (const EIBClientError& e) {
        EXPECT_EQ(e.Message(), "Transaction is not active");
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            transaction.StartTransaction();
            FAIL() << "no failure";
        } catch (const EIBClientError& e) {
            EXPECT_EQ(e.Message(), "Cannot perform operation -- DB is not open");
            EXPECT_EQ(e.SQLCode(), 15);
        }
    }
    recorder.Reset();
    form.reset();
    EXPECT_EQ(recorder.Names(), Names{});
    // The serials committed before the cut remain. They are read directly from the server, not
    // through the proxy.
    EXPECT_EQ(Serials(database, "LEITORA36"), (Names{"<1A2B3C4D>", "<1A2B3C4D>"}));
}

struct LostLinkCase {
    const char* name;
    long code;
    // Whether the code, arriving from an execution, closes the connection by force.
    bool closes;
};

class IbxLostLinkTest : public IbxTest, public ::testing::WithParamInterface<LostLinkCase> {};

TEST_P(IbxLostLinkTest, LostLinkCodesCloseOnExecutionOnly)
{
    const LostLinkCase& c = GetParam();
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, CorrectPasswordFile());
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    // The code of the case is the second one in the vector, behind the general isc_network_error,
    // so a look at the first code alone would not tell the cases apart.
    const std::vector<std::intptr_t> status = {isc_arg_gds, isc_network_error, isc_arg_string,
                                               reinterpret_cast<std::intptr_t>("localhost"),
                                               isc_arg_gds, c.code, isc_arg_end};

    // At the start of the transaction the code never closes the connection.
    recorder.Inject("isc_start_multiple", status);
    EXPECT_THROW(transaction.StartTransaction(), EIBInterBaseError);
    EXPECT_TRUE(connection.Connected());
    EXPECT_FALSE(transaction.InTransaction());
    // The injected answer was used up by the failed start, so this one reaches the server.
    transaction.StartTransaction();

    // Nor in the description of the parameters.
    auto& query = Component<TIBQuery>(*form, "IBQuery1");
    query.ParamByName("P00").SetAsString(kSerial);
    recorder.Inject("isc_dsql_describe_bind", status);
    EXPECT_THROW(query.ExecSQL(), EIBInterBaseError);
    EXPECT_TRUE(connection.Connected());
    // The failed description leaves the query unprepared, so the execution below goes through all
    // the preparing calls again.
    EXPECT_FALSE(query.Prepared());

    recorder.Reset();
    recorder.Inject("isc_dsql_execute", status);
    EXPECT_THROW(query.ExecSQL(), EIBInterBaseError);
    EXPECT_EQ(connection.Connected(), !c.closes);
    EXPECT_EQ(transaction.InTransaction(), !c.closes);
    if (c.closes) {
        const Names names = recorder.Names();
        // Compares the last three calls, since the list begins with those of the new preparation.
        // No release of the statement comes between the execution and the rollback.
        EXPECT_EQ(Names(names.end() - 3, names.end()),
                  (Names{"isc_dsql_execute", "isc_rollback_transaction", "isc_detach_database"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, IbxLostLinkTest,
    ::testing::Values(LostLinkCase{"LostConnection", isc_lost_db_connection, true},
                      LostLinkCase{"ReadError", isc_net_read_err, true},
                      LostLinkCase{"WriteError", isc_net_write_err, true},
                      LostLinkCase{"OtherNetworkError", isc_net_connect_err, false}),
    [](const auto& test) { return std::string(test.param.name); });

// A detach that fails must not make the destructor throw, and the attachment should not be left
// behind after a single failure.
TEST_F(IbxTest, FailedDetachAtDestructionIsTriedOnceMore)
{
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = Load(database, CorrectPasswordFile());
    recorder.Reset();
    // Answers the first detach alone. The second finds no injection and is forwarded, so the
    // attachment really ends.
    recorder.Inject("isc_detach_database", {isc_arg_gds, isc_net_write_err, isc_arg_end});
    EXPECT_NO_THROW(form.reset());
    EXPECT_EQ(recorder.Names(), (Names{"isc_detach_database", "isc_detach_database"}));
}

}  // namespace
