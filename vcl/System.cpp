#include "System.h"

#include "FileDescriptor.h"
#include "Forms.h"
#include "MessageDialog.h"
#include "SysUtils.h"
#include "Windows.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <thread>
#include <typeinfo>
#include <unistd.h>

namespace {

constexpr const char* kStartupErrorCaption = "Application Error";
constexpr UINT kStartupErrorStyle = MB_OK | MB_ICONERROR | MB_TASKMODAL;  // 8208
constexpr std::size_t kStartupErrorMaxLength = 1023;

[[noreturn]] void EndSession() noexcept;

// The Qt application; failures escaping a delivery that our own handler
// wrappers did not catch end here.
class TQtApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (...) {
            if (Application != nullptr)
                Application->HandleException();
            return false;
        }
    }

protected:
    bool event(QEvent* event) override
    {
        // The session manager's end of the session ("die") reaches the
        // application as Quit. Nothing else sends it here: the run never
        // calls exec() or quit() of the application.
        if (event->type() == QEvent::Quit)
            EndSession();
        return QApplication::event(event);
    }
};

// SIGTERM, SIGHUP and SIGINT end the session. They are blocked in every
// thread from the start of the run: threads inherit the mask (Qt's and the
// client library's among them), so the client library's own handlers for
// them never run. One thread of the run takes them from a signalfd: it hands
// the teardown to the main thread through a pipe, and cancels the database
// call that the main thread may be waiting in, unless the teardown has begun.
// When the process has still not ended a while after the signal or the
// start of the teardown (a server that has gone silent takes no
// cancellation), it closes the database connections on the client side, so
// that no call waits any longer.
class TSignalThread {
public:
    TSignalThread();
    // Stops and joins the thread; the signals stay blocked.
    ~TSignalThread();
    TSignalThread(const TSignalThread&) = delete;
    TSignalThread& operator=(const TSignalThread&) = delete;

    // Readable once a signal has come.
    int NotifyHandle() const noexcept { return notifyRead_.get(); }
    // From here on no call is cancelled; the connections are closed if the
    // teardown has not ended the process in time.
    void TeardownBegins() noexcept;

private:
    // How long the end of the session waits for database calls before it
    // closes the connections under them.
    static constexpr std::chrono::seconds kAbortGrace{3};

    static sigset_t Signals() noexcept;
    void Run() noexcept;
    // Sets the moment of the abort, once; under mutex_.
    void ArmAbort() noexcept;
    // Milliseconds until the abort, -1 when none is due; under mutex_.
    int AbortTimeout() const noexcept;

    FileDescriptor signals_;
    FileDescriptor stop_;
    FileDescriptor wake_;
    FileDescriptor notifyRead_;
    FileDescriptor notifyWrite_;
    std::mutex mutex_;
    bool tearingDown_ = false;
    std::optional<std::chrono::steady_clock::time_point> abortAt_;
    bool aborted_ = false;
    std::thread thread_;
};

sigset_t TSignalThread::Signals() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&set, sig);
    return set;
}

TSignalThread::TSignalThread()
{
    const sigset_t set = Signals();
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        RaiseLastOSError(error);
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        RaiseLastOSError(errno);
    notifyRead_.reset(ends[0]);
    notifyWrite_.reset(ends[1]);
    signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC));
    if (!signals_.valid())
        RaiseLastOSError(errno);
    for (FileDescriptor* event : {&stop_, &wake_}) {
        event->reset(::eventfd(0, EFD_CLOEXEC));
        if (!event->valid())
            RaiseLastOSError(errno);
    }
    thread_ = std::thread([this] { Run(); });
}

TSignalThread::~TSignalThread()
{
    const std::uint64_t one = 1;
    const ssize_t written = ::write(stop_.get(), &one, sizeof one);
    (void)written;
    if (thread_.joinable())
        thread_.join();
}

void TSignalThread::ArmAbort() noexcept
{
    if (!abortAt_)
        abortAt_ = std::chrono::steady_clock::now() + kAbortGrace;
}

int TSignalThread::AbortTimeout() const noexcept
{
    if (!abortAt_ || aborted_)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*abortAt_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void TSignalThread::TeardownBegins() noexcept
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        tearingDown_ = true;
        ArmAbort();
    }
    const std::uint64_t one = 1;
    const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    (void)written;
}

void TSignalThread::Run() noexcept
{
    for (;;) {
        int timeout = -1;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            timeout = AbortTimeout();
        }
        pollfd handles[3] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0},
                             {wake_.get(), POLLIN, 0}};
        const int ready = ::poll(handles, 3, timeout);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (ready == 0) {
            // The process should have ended by now: nothing waits any longer.
            CloseConnectionsByForce();
            const std::lock_guard<std::mutex> lock(mutex_);
            aborted_ = true;
            continue;
        }
        if (handles[1].revents != 0)
            return;
        if (handles[2].revents != 0) {
            std::uint64_t count = 0;
            const ssize_t read = ::read(wake_.get(), &count, sizeof count);
            (void)read;
        }
        if (handles[0].revents == 0)
            continue;
        signalfd_siginfo info{};
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        const char byte = 1;
        const ssize_t written = ::write(notifyWrite_.get(), &byte, 1);
        (void)written;
        const std::lock_guard<std::mutex> lock(mutex_);
        ArmAbort();
        if (!tearingDown_)
            CancelWaitingCalls();
    }
}

// What the run holds, so that the teardown can run from a signal or the
// session manager as well as after the loop.
struct TRun {
    std::unique_ptr<TSignalThread> signalThread;
    // Qt is given the program's name only, never the command line: its own
    // options (-platform, -style, -qwindowtitle, ...) have no effect.
    int qtArgc = 0;
    char* qtArgv[2] = {nullptr, nullptr};
    std::unique_ptr<TQtApplication> qt;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    std::unique_ptr<TApplication> application;
    bool tornDown = false;
    // The exit status of an end of the session: 1 once the start has failed.
    int endStatus = 0;
};
TRun* run = nullptr;

// Ends the message boxes that are up, then hides and destroys the forms
// with their components; once.
void Teardown() noexcept
{
    if (run == nullptr || run->tornDown)
        return;
    run->tornDown = true;
    if (run->signalThread)
        run->signalThread->TeardownBegins();
    TMessageDialog::EndAll();
    run->application.reset();
}

// The end of the session, from within whatever the main thread was doing:
// the teardown at once, then the end of the process. Nothing returns to the
// loops that are running (QCoreApplication::exit would let them go on).
void EndSession() noexcept
{
    const int status = run != nullptr ? run->endStatus : 0;
    Teardown();
    std::_Exit(status);
}

// --- start-up failure text

std::string ProgramFileName()
{
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    const std::string full(path, static_cast<std::size_t>(length));
    return full.substr(full.find_last_of('/') + 1);
}

struct TFailure {
    std::string className;
    std::string module;
    std::uintptr_t offset = 0;
    std::string message;
};

// Module and offset of a code address; the program file when unknown.
void Locate(const void* address, TFailure& failure)
{
    Dl_info info{};
    if (address != nullptr && ::dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
        const std::string file = info.dli_fname;
        failure.module = file.substr(file.find_last_of('/') + 1);
        failure.offset = reinterpret_cast<std::uintptr_t>(address) -
                         reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    }
    if (failure.module.empty())
        failure.module = ProgramFileName();
}

std::string CurrentExceptionTypeName()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr)
        return "Exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type->name());
}

// For a catch block: describes the failure being handled.
TFailure DescribeCurrentFailure()
{
    TFailure failure;
    try {
        throw;
    } catch (const Exception& e) {
        failure.className = e.ClassName();
        failure.message = e.Message();
        Locate(e.RaiseAddress(), failure);
    } catch (const std::bad_alloc&) {
        failure.className = "EOutOfMemory";
        failure.message = "Out of memory";
        Locate(nullptr, failure);
    } catch (const std::exception& e) {
        failure.className = CurrentExceptionTypeName();
        failure.message = e.what();
        Locate(nullptr, failure);
    } catch (...) {
        failure.className = CurrentExceptionTypeName();
        Locate(nullptr, failure);
    }
    return failure;
}

// --- no window at all: Qt ends with a fatal message when its platform
// plugin cannot start (no display). Then the start-up error text goes to
// stderr and the run ends with status 1 instead of an abort.

std::atomic<bool> startingQt{false};
QtMessageHandler previousHandler = nullptr;

void StartupMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (type == QtFatalMsg && startingQt.load()) {
        const EOSError failure("A call to an OS function failed", 0);
        TFailure described{failure.ClassName(), "", 0, failure.Message()};
        Locate(failure.RaiseAddress(), described);
        const std::string box = StartupErrorText(described.className, described.module,
                                                 described.offset, described.message);
        std::fwrite(box.data(), 1, box.size(), stderr);
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (previousHandler != nullptr)
        previousHandler(type, context, text);
}

// --- the ends of the session, on the main thread

void InstallEndOfSessionHandlers(TRun& state)
{
    QApplication& qt = *state.qt;
    state.signalNotifier =
        std::make_unique<QSocketNotifier>(state.signalThread->NotifyHandle(), QSocketNotifier::Read);
    QObject::connect(state.signalNotifier.get(), &QSocketNotifier::activated, &qt,
                     [] { EndSession(); });
    // A save of the session, at a checkpoint or at the start of its end:
    // nothing to save, and the program is never started again by a later
    // session. The end itself comes as Quit (TQtApplication::event).
    const auto neverRestart = [](QSessionManager& manager) {
        manager.setRestartHint(QSessionManager::RestartNever);
    };
    QObject::connect(&qt, &QGuiApplication::commitDataRequest, &qt, neverRestart,
                     Qt::DirectConnection);
    QObject::connect(&qt, &QGuiApplication::saveStateRequest, &qt, neverRestart,
                     Qt::DirectConnection);
}

}  // namespace

std::string StartupErrorText(const std::string& className, const std::string& module,
                             std::uintptr_t offset, const std::string& message)
{
    const bool fullStop = !message.empty() && message.back() != '.';
    std::string text = "Exception " + className + " in module " + module + " at " +
                       IntToHex(static_cast<std::uint32_t>(offset), 8) + ".\r\n" + message +
                       (fullStop ? "." : "") + "\r\n";
    if (text.size() > kStartupErrorMaxLength)
        text.resize(kStartupErrorMaxLength);
    return text;
}

int RunProgram(int& argc, char** argv, const std::function<void()>& body)
{
    TRun state;
    run = &state;
    int status = 0;
    try {
        // First of all, before Qt or the client library start a thread.
        state.signalThread = std::make_unique<TSignalThread>();
        state.qtArgc = argc > 0 ? 1 : 0;
        state.qtArgv[0] = argc > 0 ? argv[0] : nullptr;
        previousHandler = qInstallMessageHandler(StartupMessageHandler);
        startingQt = true;
        state.qt = std::make_unique<TQtApplication>(state.qtArgc, state.qtArgv);
        startingQt = false;
        state.qt->setQuitOnLastWindowClosed(false);
        InstallEndOfSessionHandlers(state);
        state.application = std::make_unique<TApplication>();
        body();
    } catch (...) {
        const TFailure failure = DescribeCurrentFailure();
        const std::string text =
            StartupErrorText(failure.className, failure.module, failure.offset, failure.message);
        state.endStatus = 1;  // also when the session ends under the box
        if (state.qt)
            MessageBoxA(nullptr, text.c_str(), kStartupErrorCaption, kStartupErrorStyle);
        else
            std::fwrite(text.data(), 1, text.size(), stderr);
        status = 1;
    }
    Teardown();
    state.signalNotifier.reset();
    state.qt.reset();
    state.signalThread.reset();
    run = nullptr;
    return status;
}
