// Helpers for the database component tests: the fixture server's settings,
// fixture databases made with isql-fb, layouts, the recording client
// library, and a loopback proxy whose links can be cut.
#pragma once

#include "Classes.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The fixture server (scripts/firebird/server.sh writes these).
struct FirebirdServer {
    std::string password;
    int port = 0;
    std::string remoteConf;  // for the FIREBIRD variable
};
const FirebirdServer& Server();
// Points the client library at the server (before the library is loaded).
void UseServer();

// A directory in /tmp that the server can reach; removed at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const noexcept { return path_; }
    // Writes a file with exactly these bytes.
    std::string WriteFile(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
};

// Runs isql-fb as SYSDBA with the script on its input; returns its output.
// Fails the test when isql-fb reports an error.
std::string Isql(const std::string& script, bool expectSuccess = true);
// Creates a database through the server and runs the DDL in it.
std::string CreateDatabase(const TempDir& dir, const std::string& ddl, int dialect = 3);
// The rows of a one-column query, one string per row, trailing blanks kept.
std::vector<std::string> Rows(const std::string& database, const std::string& select);

// The statements of the database's other attachments that run on the
// server now (MON$STATE 1), seen through isql.
int RunningStatements(const std::string& database);

// Calls condition until it holds; false when it still does not after 30 s.
bool PollUntil(const std::function<bool()>& condition);

// The device tables with rows, and their SERIALNUM column type.
std::string DeviceTables(const std::string& columnType, int rowsPerTable = 2);

// The layout of the program's five database components inside a test form.
std::string ComponentsLayout(const std::string& databaseName, const std::string& passwordFile,
                             const std::string& userName = "SYSDBA");

// A root for layouts: owns what the layout creates.
class TTestForm : public TComponent {
public:
    VCL_DECLARE_CLASS(TTestForm)
    explicit TTestForm(TComponent* AOwner) : TComponent(AOwner) {}
};
// Reads the layout into a new form (RegisterIBXClasses first).
std::unique_ptr<TTestForm> LoadForm(const std::string& layout);

template <class T>
T& Component(TTestForm& form, const char* name)
{
    auto* component = dynamic_cast<T*>(form.FindComponent(name));
    if (component == nullptr)
        throw std::runtime_error(std::string("no component ") + name);
    return *component;
}

// The recording client library (tests/ibx/recorder).
std::string RecorderPath();
std::string RecorderWithoutRollbackRetainingPath();
std::string RecorderWithoutCancelOperationPath();

// A call as the recorder saw it. fb_cancel_operation is recorded when it has
// returned, with its option as the number.
struct RecordedCall {
    std::string name;
    std::string detail;
    long number;
    unsigned handle;
};

class Recorder {
public:
    // The recorder loaded from path (loads it when the components have not).
    explicit Recorder(const std::string& path = RecorderPath());
    std::vector<RecordedCall> Calls() const;
    std::vector<std::string> Names() const;
    // Forgets the records and the injections; held calls go on.
    void Reset() const;
    void Inject(const std::string& function, const std::vector<std::intptr_t>& status,
                int skip = 0) const;
    // The number of records so far; safe while calls are under way.
    int Count() const;
    // From now on fb_cancel_operation with option (fb_cancel_raise, ...)
    // waits before it reaches the client library, until HoldCancels(0);
    // HeldCancels() tells how many wait.
    void HoldCancels(int option) const;
    int HeldCancels() const;

private:
    void* handle_;
};

// A TCP proxy on loopback to the fixture server. The port is reserved at
// once but refuses connections until Listen(); Cut() closes every link.
// The server's answers can be held back while the requests still pass, so
// that the client waits in a call the server has already finished.
class LinkProxy {
public:
    LinkProxy();
    ~LinkProxy();
    LinkProxy(const LinkProxy&) = delete;
    LinkProxy& operator=(const LinkProxy&) = delete;
    int Port() const noexcept { return port_; }
    // "localhost/<port>:<path>": a database reached through the proxy.
    std::string DatabaseName(const std::string& path) const;
    void Listen();
    void Cut();
    // From now on the server's answers are kept back.
    void HoldAnswers();
    // Waits until an answer is kept back (at most 30 s; then throws).
    void WaitForHeldAnswer();
    // Passes on what was kept back, and every later answer.
    void ReleaseAnswers();

private:
    struct Link {
        int client;
        int server;
        std::string held;  // the server's bytes not yet passed on
    };
    enum class Command { None, Cut, Release };
    void Run();
    void Request(Command command);
    int listener_ = -1;
    int port_ = 0;
    int wake_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Link> links_;  // the proxy's thread only, once it listens
    bool holding_ = false;
    std::size_t heldBytes_ = 0;
    Command command_ = Command::None;  // for the proxy's thread; None once done
    bool stop_ = false;
    std::thread thread_;
};
