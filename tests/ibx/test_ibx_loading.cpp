// Loading the client library: missing file, missing entry point, a library
// without isc_rollback_retaining or without fb_cancel_operation, and the
// default file shared by all components. Each test runs in a process of its
// own.
#include "IBCancellableCall.h"
#include "IBClientLibrary.h"
#include "IBDatabase.h"
#include "IBErrors.h"
#include "IBQuery.h"
#include "IbxTestSupport.h"

#include <gtest/gtest.h>

#include <ibase.h>

#include <thread>

namespace {

// Connected = True makes the form open the connection while it loads, so the library is needed
// inside LoadForm and its failures come out of that call. The path need not exist, since both
// tests that use this layout fail before any attach.
const std::string kLayoutOfOneConnection = "object TestForm: TTestForm\n"
                                           "  object IBDatabase1: TIBDatabase\n"
                                           "    Connected = True\n"
                                           "    DatabaseName = 'C:\\Pallumo\\PALLUMO.FDB'\n"
                                           "    LoginPrompt = False\n"
                                           "  end\n"
                                           "end\n";

TEST(IbxLoading, MissingLibraryFailsTheCreationWithMessage1)
{
    // The name must be set before LoadForm, which is what loads the library.
    TIBClientLibrary::SetFileName("libfbclient-not-installed.so.2");
    try {
        LoadForm(kLayoutOfOneConnection);
        // FAIL records the failure and returns from the test without throwing, so the catch below
        // handles just what LoadForm throws.
        FAIL() << "no failure";
    } catch (const EIBClientError& e) {
        // The text names gds32.dll although another file was asked for: it is a fixed message, not
        // built from the name given to SetFileName.
        EXPECT_EQ(e.Message(), "InterBase library gds32.dll not found in the path. Please "
                               "install InterBase to use this functionality");
        EXPECT_EQ(e.SQLCode(), 1);
        EXPECT_EQ(std::string(e.ClassName()), "EIBClientError");
    }
}

TEST(IbxLoading, MissingEntryPointIsAnOSError)
{
    // A real library of another kind: it loads, so the failure comes from looking up an entry
    // point it does not have, and the exception type differs from that of a missing file.
    TIBClientLibrary::SetFileName("libz.so.1");
    try {
        LoadForm(kLayoutOfOneConnection);
        FAIL() << "no failure";
    } catch (const EOSError& e) {
        // rfind from position 0 can match just at the start, which makes this a prefix test. The
        // rest of the text is left open except for the name of the entry point.
        EXPECT_EQ(e.Message().rfind("System Error.  Code: 127.\r\n", 0), 0u) << e.Message();
        EXPECT_NE(e.Message().find("isc_attach_database"), std::string::npos) << e.Message();
        EXPECT_EQ(e.ErrorCode(), 127);
    }
}

TEST(IbxLoading, LibraryWithoutRollbackRetainingLoadsAndFailsEachRetainingRollback)
{
    UseServer();
    TIBClientLibrary::SetFileName(RecorderWithoutRollbackRetainingPath());
    TempDir dir;
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    auto form = LoadForm(
        ComponentsLayout(database, dir.WriteFile("tovrin.password", Server().password)));
    // Loading and attaching must succeed without the entry point; its absence shows when a
    // retaining rollback is asked for.
    ASSERT_TRUE(Component<TIBDatabase>(*form, "IBDatabase1").Connected());
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    // The second attempt shows that the first failure changed nothing: it must fail with the same
    // message and code.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            transaction.RollbackRetaining();
            FAIL() << "no failure";
        } catch (const EIBClientError& e) {
            EXPECT_EQ(e.Message(), "isc_rollback_retaining is an InterBase 6 function. Please "
                                   "upgrade to InterBase 6 to use this functonality");
            EXPECT_EQ(e.SQLCode(), 3);
        }
    }
    // The refused rollbacks must not end the transaction, or the caller would lose it along with
    // the error.
    EXPECT_TRUE(transaction.InTransaction());
}

// Without fb_cancel_operation nothing can be sent: the waiting call goes on
// until the row it waits for is free, but the connections count as
// cancelled all the same.
TEST(IbxLoading, LibraryWithoutCancelOperationLoadsAndCancelsWithoutSending)
{
    UseServer();
    TIBClientLibrary::SetFileName(RecorderWithoutCancelOperationPath());
    TempDir dir;
    const std::string database = CreateDatabase(dir, DeviceTables("VARCHAR(8)"));
    const std::string passwordFile = dir.WriteFile("tovrin.password", Server().password);
    auto holder = LoadForm(ComponentsLayout(database, passwordFile));
    // Checks the premise of the test: the absent entry point is kept as a null pointer and did not
    // fail the load.
    EXPECT_EQ(Component<TIBDatabase>(*holder, "IBDatabase1").Library().Api().fb_cancel_operation,
              nullptr);
    auto& holding = Component<TIBTransaction>(*holder, "IBTransaction1");
    holding.StartTransaction();
    Component<TIBQuery>(*holder, "IBQuery1").ParamByName("P00").SetAsString("HELD");
    // This update stays uncommitted, so its row lock makes the same update from the second form
    // wait.
    Component<TIBQuery>(*holder, "IBQuery1").ExecSQL();

    auto form = LoadForm(ComponentsLayout(database, passwordFile));
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    auto& query = Component<TIBQuery>(*form, "IBQuery1");
    query.ParamByName("P00").SetAsString("1A2B3C4D");
    // The update waits for the held row; the cancellations find nothing to
    // send, so the holder lets the row go (ending its transaction, which no
    // cancellation stops).
    std::thread canceller([&] {
        // An exception leaving a thread function ends the whole process, so it is turned into a
        // test failure here. The thread then still goes on to release the row; otherwise ExecSQL
        // below would wait on and join would not be reached.
        try {
            // Waits until the server reports the blocked update as running, so that the
            // cancellations meet a call that is really waiting. EXPECT instead of ASSERT lets the
            // thread continue after a failed poll.
            EXPECT_TRUE(PollUntil([&] { return RunningStatements(database) == 1; }));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        IBCancelWaitingCalls();
        IBCloseConnectionsByForce();
        // Comes after both cancellations, so they run while the update is still blocked.
        holding.SetActive(false);
    });
    // The update ends normally once the row is free. The macro also keeps an exception from
    // leaving the test while the thread is joinable, which would terminate the process.
    EXPECT_NO_THROW(query.ExecSQL());
    canceller.join();

    Recorder recorder(RecorderWithoutCancelOperationPath());
    // Drops the calls recorded so far, so that the list below covers the commit attempt alone.
    recorder.Reset();
    try {
        transaction.CommitRetaining();
        FAIL() << "no failure";
    } catch (const EIBError& e) {
        // The connection already counts as cancelled, so the commit is refused although no
        // cancellation reached the server.
        EXPECT_EQ(e.IBErrorCode(), isc_cancelled);
    }
    // An empty list means that the refusal is made before any call into the library.
    EXPECT_EQ(recorder.Names(), std::vector<std::string>{});
    form.reset();
    holder.reset();
    // By now the list also holds the calls made while both forms were destroyed; closing cancelled
    // connections must not fail either.
    for (const RecordedCall& call : recorder.Calls())
        EXPECT_EQ(call.detail.find("[failed"), std::string::npos) << call.name << call.detail;
    // Both rows keep the old value: neither HELD nor 1A2B3C4D was committed.
    EXPECT_EQ(Rows(database, "SELECT '<' || SERIALNUM || '>' FROM CONTROLADORA"),
              (std::vector<std::string>{"<OLD>", "<OLD>"}));
}

TEST(IbxLoading, DefaultLibraryIsLoadedOnceForAllComponents)
{
    UseServer();
    TempDir dir;
    const std::string database = CreateDatabase(dir, DeviceTables("CHAR(8)"));
    auto form = LoadForm(
        ComponentsLayout(database, dir.WriteFile("tovrin.password", Server().password)));
    auto& connection = Component<TIBDatabase>(*form, "IBDatabase1");
    EXPECT_EQ(connection.Library().FileName(), "libfbclient.so.2");
    // Addresses are compared, so an equal second copy of the library object would not pass.
    EXPECT_EQ(&connection.Library(), &TIBClientLibrary::Instance());
    auto& other = CreateComponent<TIBDatabase>(*form);
    EXPECT_EQ(&other.Library(), &connection.Library());

    // The real library alone, without the recorder between.
    auto& transaction = Component<TIBTransaction>(*form, "IBTransaction1");
    transaction.StartTransaction();
    for (const char* name : {"IBQuery1", "IBQuery2", "IBQuery3"}) {
        auto& query = Component<TIBQuery>(*form, name);
        // Eight characters fill the CHAR(8) column exactly; a shorter value would come back padded
        // with spaces before the closing bracket.
        query.ParamByName("P00").SetAsString("0000ABCD");
        query.ExecSQL();
    }
    // Makes the three updates permanent before the form, and the transaction with it, is
    // destroyed.
    transaction.CommitRetaining();
    form.reset();
    EXPECT_EQ(Rows(database, "SELECT '<' || SERIALNUM || '>' FROM LEITORA36"),
              (std::vector<std::string>{"<0000ABCD>", "<0000ABCD>"}));
}

}  // namespace
