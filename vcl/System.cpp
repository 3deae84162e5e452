#include "System.h"

#include "Forms.h"
#include "SysUtils.h"
#include "Windows.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <signal.h>
#include <typeinfo>
#include <unistd.h>

namespace {

constexpr const char* kStartupErrorCaption = "Application Error";
constexpr UINT kStartupErrorStyle = MB_OK | MB_ICONERROR | MB_TASKMODAL;  // 8208
constexpr std::size_t kStartupErrorMaxLength = 1023;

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
};

// What the run holds, so that the teardown can run from a signal or the
// session manager as well as after the loop.
struct TRun {
    std::unique_ptr<TQtApplication> qt;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    std::unique_ptr<TApplication> application;
    bool tornDown = false;
};
TRun* run = nullptr;

// Hides and destroys the forms with their components, once.
void Teardown() noexcept
{
    if (run == nullptr || run->tornDown)
        return;
    run->tornDown = true;
    run->application.reset();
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

// --- SIGTERM, SIGHUP, SIGINT: a self-pipe read on the main thread.

int signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    const ssize_t written = ::write(signalPipe[1], &byte, 1);
    (void)written;
}

void InstallEndOfSessionHandlers(TRun& state)
{
    QApplication& qt = *state.qt;
    if (::pipe(signalPipe) == 0) {
        state.signalNotifier =
            std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(state.signalNotifier.get(), &QSocketNotifier::activated, &qt, [] {
            Teardown();
            std::_Exit(0);
        });
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGTERM, SIGHUP, SIGINT})
            ::sigaction(sig, &action, nullptr);
    }
    // The session ends: no question is asked; the teardown runs at once.
    QObject::connect(&qt, &QGuiApplication::commitDataRequest, &qt, [](QSessionManager&) {
        Teardown();
        std::_Exit(0);
    }, Qt::DirectConnection);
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
        previousHandler = qInstallMessageHandler(StartupMessageHandler);
        startingQt = true;
        state.qt = std::make_unique<TQtApplication>(argc, argv);
        startingQt = false;
        state.qt->setQuitOnLastWindowClosed(false);
        InstallEndOfSessionHandlers(state);
        state.application = std::make_unique<TApplication>();
        body();
    } catch (...) {
        const TFailure failure = DescribeCurrentFailure();
        const std::string text =
            StartupErrorText(failure.className, failure.module, failure.offset, failure.message);
        if (state.qt)
            MessageBoxA(nullptr, text.c_str(), kStartupErrorCaption, kStartupErrorStyle);
        else
            std::fwrite(text.data(), 1, text.size(), stderr);
        status = 1;
    }
    Teardown();
    state.signalNotifier.reset();
    state.qt.reset();
    run = nullptr;
    return status;
}
