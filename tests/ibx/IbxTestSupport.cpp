/*
 * Supports the database tests with a real server, a recorder library and a proxy between client
 * and server. The server's settings are read once from the fixture's file; isql-fb, run as a child
 * process, uses them to create and query databases, while layouts built as text are turned into
 * forms by the stream reader. The recorder is reached through functions looked up by name and
 * reports or alters client calls. The proxy has a thread of its own, which alone handles the links
 * while it runs; other threads pass it commands under a mutex, wake it through a pipe and wait
 * until each is done.
 */
#include "IbxTestSupport.h"

#include "IBQuery.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// An empty value counts as not set, so that no path is built from an empty prefix.
std::string EnvOrFail(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0')
        throw std::runtime_error(std::string(name) + " is not set: run the tests through ctest");
    return value;
}

// Makes an SQL or layout string literal: each apostrophe inside is doubled, so O'K becomes 'O''K'.
std::string Quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        quoted += c;
        if (c == '\'')
            quoted += '\'';
    }
    return quoted + "'";
}

// The server runs under its own user and must be able to create files in the directory. Changing
// the owner needs the matching privilege, in practice root.
void Chown(const std::string& path)
{
    const passwd* user = getpwnam("firebird");
    const group* grp = getgrnam("firebird");
    if (user == nullptr || grp == nullptr || chown(path.c_str(), user->pw_uid, grp->gr_gid) != 0)
        throw std::runtime_error("cannot give " + path + " to the user firebird");
}

// status is the raw value of waitpid, not the exit code: exit code 1 appears as 256 and only 0
// means a normal, successful end.
struct ProcessResult {
    int status;
    std::string output;
};

// Runs argv with extra environment, the input on stdin, stdout and stderr
// captured together.
ProcessResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& input)
{
    int in[2];
    int out[2];
    // With O_CLOEXEC the original descriptors vanish at exec, while the dup2 copies on 0, 1 and 2
    // stay. Otherwise the child would hold the write end of its own stdin and never see its end.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        // Inherited credentials are dropped before the entries are applied, so only those passed
        // in env count.
        unsetenv("ISC_USER");
        unsetenv("ISC_PASSWORD");
        for (const std::string& entry : env) {
            // The split is at the first equals sign, so a value may itself contain others.
            const auto equals = entry.find('=');
            setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // _exit leaves out the exit handlers and stream buffers copied from the parent, which exit
        // would run and flush a second time.
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept out[1] open, the read loop below would
    // never come to an end of file.
    close(in[0]);
    close(out[1]);
    std::size_t written = 0;
    while (written < input.size()) {
        const ssize_t n = write(in[1], input.data() + written, input.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    // Closing the pipe is what tells the child that its input is complete.
    close(in[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // Waits after the output has ended and also reaps the child, so no zombie is left.
    waitpid(pid, &status, 0);
    return {status, output};
}

}  // namespace

const FirebirdServer& Server()
{
    // The static is filled at the first call and shared from then on. When the lambda throws, it
    // stays uninitialised and the next call tries again.
    static const FirebirdServer server = [] {
        FirebirdServer s;
        const std::string file = EnvOrFail("TOVRIN_TESTENV") + "/firebird/env";
        std::ifstream in(file);
        if (!in)
            throw std::runtime_error("no " + file + ": the firebird fixture did not run");
        std::string line;
        while (std::getline(in, line)) {
            // Lines have the form KEY=value; unknown keys are passed over, and so is a line
            // without an equals sign, since its whole text then serves as the key.
            const auto equals = line.find('=');
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "FB_PASSWORD")
                s.password = value;
            else if (key == "FB_PORT")
                s.port = std::stoi(value);
            else if (key == "FB_REMOTE_CONF")
                s.remoteConf = value;
        }
        return s;
    }();
    return server;
}

// Sets up this process itself, as Isql() does for its child. Call it before the client library
// reads FIREBIRD; the two credential variables go so that they cannot fill in for a missing user
// name or password.
void UseServer()
{
    setenv("FIREBIRD", Server().remoteConf.c_str(), 1);
    unsetenv("ISC_USER");
    unsetenv("ISC_PASSWORD");
}

// ---------------------------------------------------------------------------

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char name[] = "/tmp/ibx-XXXXXX";
    if (mkdtemp(name) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = name;
    Chown(path_);
    // mkdtemp creates the directory for its owner alone; the group gets access as well.
    chmod(path_.c_str(), 0770);
}

TempDir::~TempDir()
{
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(const std::string& name, const std::string& bytes) const
{
    const std::string path = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// -b makes isql-fb stop at the first error with a failing status. With expectSuccess false, the
// error text comes back as part of the output for the caller to examine.
std::string Isql(const std::string& script, bool expectSuccess)
{
    const ProcessResult result =
        Run({"isql-fb", "-q", "-b"},
            {"FIREBIRD=" + Server().remoteConf, "ISC_USER=SYSDBA", "ISC_PASSWORD=" + Server().password},
            script);
    if (expectSuccess && result.status != 0)
        throw std::runtime_error("isql-fb failed:\n" + result.output);
    return result.output;
}

std::string CreateDatabase(const TempDir& dir, const std::string& ddl, int dialect)
{
    const std::string path = dir.Path() + "/PALLUMO.FDB";
    // The dialect must be set before CREATE DATABASE to apply to the new database. The
    // "localhost:" prefix sends the request through the server, so its user creates the file; the
    // caller gets the bare path. The ddl has to terminate its own statements.
    Isql("SET SQL DIALECT " + std::to_string(dialect) + ";\nCREATE DATABASE " +
         Quoted("localhost:" + path) + " USER 'SYSDBA' PASSWORD " + Quoted(Server().password) +
         ";\n" + ddl + "\nCOMMIT;\n");
    return path;
}

// The select is expected to put '<' and '>' around its value, as RunningStatements() does, which
// tells rows from the other output. A line starting with NULL counts as a row too; the rest is
// dropped.
std::vector<std::string> Rows(const std::string& database, const std::string& select)
{
    const std::string output = Isql("CONNECT " + Quoted("localhost:" + database) +
                                    ";\nSET HEADING OFF;\n" + select + ";\n");
    std::vector<std::string> rows;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) {
        // Cutting after the last '>' removes the column padding but keeps blanks inside the value:
        // "<AB  >   " becomes "<AB  >".
        const auto last = line.find_last_of('>');
        if (!line.empty() && line[0] == '<' && last != std::string::npos)
            rows.push_back(line.substr(0, last + 1));
        else if (line.rfind("NULL", 0) == 0 || line.rfind("<null>", 0) == 0)
            rows.push_back("NULL");
    }
    return rows;
}

int RunningStatements(const std::string& database)
{
    // The query is itself a running statement, so its own attachment is left out of the count.
    const std::vector<std::string> rows =
        Rows(database, "SELECT '<' || COUNT(*) || '>' FROM MON$STATEMENTS "
                       "WHERE MON$STATE = 1 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
    // From "<3>" the text "3>" is left, and stoi stops at the '>' to give 3. Any number of rows
    // other than one gives -1.
    return rows.size() == 1 ? std::stoi(rows[0].substr(1)) : -1;
}

// The condition is tested at least once and before the deadline is looked at. The 30 seconds do
// not interrupt a condition that itself takes long.
bool PollUntil(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string DeviceTables(const std::string& columnType, int rowsPerTable)
{
    // CHAR also matches VARCHAR, so text columns start with 'OLD' and all others with 7. The
    // search is case-sensitive: the type must be given in capitals.
    const bool numeric = columnType.find("CHAR") == std::string::npos;
    const std::string initial = numeric ? "7" : "'OLD'";
    std::string ddl;
    for (const char* table : {"CONTROLADORA", "LEITORA", "LEITORA36"}) {
        // The table is committed before the inserts because Firebird cannot use a table in the
        // transaction that creates it. The rows themselves rely on a later COMMIT, such as the one
        // CreateDatabase() appends.
        ddl += std::string("CREATE TABLE ") + table +
               " (ID INTEGER NOT NULL PRIMARY KEY, SERIALNUM " + columnType + ");\nCOMMIT;\n";
        for (int i = 1; i <= rowsPerTable; ++i)
            ddl += std::string("INSERT INTO ") + table + " VALUES (" + std::to_string(i) + ", " +
                   initial + ");\n";
    }
    return ddl;
}

std::string ComponentsLayout(const std::string& databaseName, const std::string& passwordFile,
                             const std::string& userName)
{
    std::string text = "object TestForm: TTestForm\n"
                       "  object IBDatabase1: TIBDatabase\n"
                       "    Connected = True\n"
                       "    DatabaseName = " + Quoted(databaseName) + "\n"
                       "    Params.Strings = (\n"
                       "      " + Quoted("user_name=" + userName) + ")\n"
                       "    PasswordFile = " + Quoted(passwordFile) + "\n"
                       "    LoginPrompt = False\n"
                       "    Left = 16\n"
                       "    Top = 72\n"
                       "  end\n";
    const char* queries[] = {"IBQuery1", "CONTROLADORA", "IBQuery2", "LEITORA", "IBQuery3",
                             "LEITORA36"};
    // i selects a pair from the array: 1 gives IBQuery2 on table LEITORA. The update has no WHERE
    // clause and so changes every row of its table.
    auto query = [&](int i, int left) {
        return std::string("  object ") + queries[2 * i] + ": TIBQuery\n"
               "    Database = IBDatabase1\n"
               "    Transaction = IBTransaction1\n"
               "    SQL.Strings = (\n"
               "      'UPDATE " + queries[2 * i + 1] + "'\n"
               "      'SET SERIALNUM = :P00')\n"
               "    Left = " + std::to_string(left) + "\n"
               "    Top = 72\n"
               "    ParamData = <\n"
               "      item\n"
               "        DataType = ftUnknown\n"
               "        Name = 'P00'\n"
               "        ParamType = ptUnknown\n"
               "      end>\n"
               "  end\n";
    };
    // The first query is placed before the transaction it names, so the reader has to resolve a
    // forward reference; the other two come after it.
    text += query(0, 48);
    text += "  object IBTransaction1: TIBTransaction\n"
            "    DefaultDatabase = IBDatabase1\n"
            "    Left = 80\n"
            "    Top = 72\n"
            "  end\n";
    text += query(1, 112);
    text += query(2, 144);
    return text + "end\n";
}

std::unique_ptr<TTestForm> LoadForm(const std::string& layout)
{
    // The classes must be registered before reading, since the layout names them only as text. If
    // the reading throws, the unique_ptr destroys the half-built form.
    RegisterIBXClasses();
    auto form = std::make_unique<TTestForm>(nullptr);
    TReader(*form).ReadRootComponent(ParseLayout(layout));
    return form;
}

// ---------------------------------------------------------------------------

std::string RecorderPath()
{
    return IBX_RECORDER_FULL;
}

std::string RecorderWithoutRollbackRetainingPath()
{
    return IBX_RECORDER_NO_ROLLBACK_RETAINING;
}

std::string RecorderWithoutCancelOperationPath()
{
    return IBX_RECORDER_NO_CANCEL_OPERATION;
}

// RTLD_LOCAL keeps the recorder's symbols from standing in for those of another client library.
// Loading the same path again in this process yields the same copy, so its call log is shared with
// code that loads it.
Recorder::Recorder(const std::string& path) : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL))
{
    if (handle_ == nullptr)
        throw std::runtime_error("cannot load the recorder " + path);
}

namespace {
// The cast cannot check F against the library: a signature that differs from the exported function
// compiles and then misbehaves at the call.
template <class F>
F* Function(void* handle, const char* name)
{
    void* address = dlsym(handle, name);
    if (address == nullptr)
        throw std::runtime_error(std::string("recorder lacks ") + name);
    return reinterpret_cast<F*>(address);
}
}  // namespace

std::vector<RecordedCall> Recorder::Calls() const
{
    const int count = Function<int()>(handle_, "fbrec_count")();
    auto name = Function<const char*(int)>(handle_, "fbrec_name");
    auto detail = Function<const char*(int, int*)>(handle_, "fbrec_detail");
    auto number = Function<long(int)>(handle_, "fbrec_number");
    auto handle = Function<unsigned(int)>(handle_, "fbrec_handle");
    std::vector<RecordedCall> calls;
    for (int i = 0; i < count; ++i) {
        int length = 0;
        const char* data = detail(i, &length);
        // The detail is copied with its length, so zero bytes inside survive, and the copy no
        // longer depends on the recorder's memory.
        calls.push_back({name(i), std::string(data, static_cast<std::size_t>(length)), number(i),
                         handle(i)});
    }
    return calls;
}

std::vector<std::string> Recorder::Names() const
{
    std::vector<std::string> names;
    for (const RecordedCall& call : Calls())
        names.push_back(call.name);
    return names;
}

void Recorder::Reset() const
{
    Function<void()>(handle_, "fbrec_reset")();
}

void Recorder::Inject(const std::string& function, const std::vector<std::intptr_t>& status,
                      int skip) const
{
    // The recorder takes skip before the status vector and its length, unlike the order of this
    // method's parameters.
    Function<void(const char*, int, const std::intptr_t*, int)>(handle_, "fbrec_inject")(
        function.c_str(), skip, status.data(), static_cast<int>(status.size()));
}

int Recorder::Count() const
{
    return Function<int()>(handle_, "fbrec_count")();
}

void Recorder::HoldCancels(int option) const
{
    Function<void(int)>(handle_, "fbrec_hold_cancels")(option);
}

int Recorder::HeldCancels() const
{
    return Function<int()>(handle_, "fbrec_held_cancels")();
}

// ---------------------------------------------------------------------------

LinkProxy::LinkProxy()
{
    // The port in the address is 0, so the system picks a free one and getsockname reads it back.
    // Until Listen() is called the port is only reserved and connections to it are refused.
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("proxy: cannot reserve a port");
    port_ = ntohs(address.sin_port);
}

LinkProxy::~LinkProxy()
{
    if (thread_.joinable()) {
        {
            // stop_ is set before the wake byte is written, so the thread finds it when it wakes.
            // The descriptors are closed only after the join, when nobody polls them.
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        [[maybe_unused]] const ssize_t n = write(wake_[1], "x", 1);
        thread_.join();
    }
    for (const Link& link : links_) {
        close(link.client);
        close(link.server);
    }
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

std::string LinkProxy::DatabaseName(const std::string& path) const
{
    // Firebird's host/port:path form: port 4000 and /tmp/a.fdb give "localhost/4000:/tmp/a.fdb".
    return "localhost/" + std::to_string(port_) + ":" + path;
}

void LinkProxy::Listen()
{
    if (listen(listener_, 16) != 0)
        throw std::runtime_error("proxy: listen failed");
    thread_ = std::thread([this] { Run(); });
}

void LinkProxy::Request(Command command)
{
    if (!thread_.joinable())
        return;  // not listening: no link to act on
    std::unique_lock<std::mutex> lock(mutex_);
    // The first wait lets another caller's command finish. The second returns when the thread has
    // carried out this one, so after Cut() the links are already gone.
    changed_.wait(lock, [this] { return command_ == Command::None; });
    command_ = command;
    [[maybe_unused]] const ssize_t n = write(wake_[1], "c", 1);
    changed_.wait(lock, [this] { return command_ == Command::None; });
}

void LinkProxy::Cut()
{
    Request(Command::Cut);
}

void LinkProxy::HoldAnswers()
{
    // No wake-up is needed, because the thread looks at the flag for each piece the server sends.
    // Requests of the client still pass.
    const std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
    heldBytes_ = 0;
}

void LinkProxy::WaitForHeldAnswer()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [this] { return heldBytes_ > 0; }))
        throw std::runtime_error("proxy: no answer of the server came");
}

void LinkProxy::ReleaseAnswers()
{
    Request(Command::Release);
}

namespace {
// write may take only part of the data, so the rest is sent in further rounds; false means the
// link is broken.
bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

void LinkProxy::Run()
{
    auto closeLink = [this](std::size_t i) {
        shutdown(links_[i].client, SHUT_RDWR);
        shutdown(links_[i].server, SHUT_RDWR);
        close(links_[i].client);
        close(links_[i].server);
        // Erasing moves the later links down one place, so indices and the poll set taken before
        // no longer fit.
        links_.erase(links_.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        // Entries 0 and 1 are the listener and the wake pipe; link i has its client at 2 + 2i and
        // its server at 3 + 2i, so link 1 uses 4 and 5.
        std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        for (const Link& link : links_) {
            fds.push_back({link.client, POLLIN, 0});
            fds.push_back({link.server, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[1].revents != 0) {
            char c[16];
            // One read may swallow several wake bytes. That loses nothing, as what to do is held
            // in stop_ and command_, not in the bytes.
            [[maybe_unused]] const ssize_t n = read(wake_[0], c, sizeof c);
            const std::lock_guard<std::mutex> lock(mutex_);
            if (stop_)
                return;
            if (command_ == Command::Cut) {
                while (!links_.empty())
                    closeLink(0);
            } else if (command_ == Command::Release) {
                // Here, on the only thread that passes bytes on, so that
                // nothing overtakes what was held.
                holding_ = false;
                heldBytes_ = 0;
                for (Link& link : links_) {
                    WriteAll(link.client, link.held.data(), link.held.size());
                    link.held.clear();
                }
            }
            // Clearing the command is what the caller waits for, so it comes after the work is
            // done.
            command_ = Command::None;
            changed_.notify_all();
            continue;
        }
        if (fds[0].revents & POLLIN) {
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // Each accepted client gets a server connection of its own. If that cannot be made,
            // the client is closed and sees a dropped connection.
            const int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<std::uint16_t>(Server().port));
            if (client >= 0 && server >= 0 &&
                connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                links_.push_back({client, server, {}});
            } else {
                close(client);
                close(server);
            }
            // The new link has no entry in this round's poll set, so the loop below would read
            // past its end.
            continue;
        }
        for (std::size_t i = 0; i < links_.size(); ++i) {
            const pollfd& fromClient = fds[2 + 2 * i];
            const pollfd& fromServer = fds[3 + 2 * i];
            Link& link = links_[i];
            bool broken = false;
            char buffer[65536];
            if (fromClient.revents != 0) {
                const ssize_t n = read(link.client, buffer, sizeof buffer);
                broken = n <= 0 || !WriteAll(link.server, buffer, static_cast<std::size_t>(n));
            }
            if (!broken && fromServer.revents != 0) {
                const ssize_t n = read(link.server, buffer, sizeof buffer);
                if (n <= 0) {
                    broken = true;
                } else {
                    // The lock covers the flag and the count shared with the waiting test thread,
                    // which is notified once bytes are held.
                    const std::lock_guard<std::mutex> lock(mutex_);
                    if (holding_) {
                        link.held.append(buffer, static_cast<std::size_t>(n));
                        heldBytes_ += static_cast<std::size_t>(n);
                        changed_.notify_all();
                    } else {
                        broken = !WriteAll(link.client, buffer, static_cast<std::size_t>(n));
                    }
                }
            }
            if (broken) {
                closeLink(i);
                // Other links with data waiting lose nothing: the next poll reports them again.
                break;  // the poll set is stale now
            }
        }
    }
}
