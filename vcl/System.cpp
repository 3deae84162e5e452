#include "System.h"

#include "EndOfSession.h"
#include "Forms.h"
#include "MessageDialog.h"
#include "SysUtils.h"
#include "Windows.h"

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <dlfcn.h>
#include <memory>
#include <new>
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

// What the run holds, so that the teardown can run from a signal or the
// session manager as well as after the loop.
struct TRun {
    std::unique_ptr<TEndOfSession> endOfSession;
    // Qt is given the program's name only, never the command line: its own
    // options (-platform, -style, -qwindowtitle, ...) have no effect.
    int qtArgc = 0;
    char* qtArgv[2] = {nullptr, nullptr};
    std::unique_ptr<TQtApplication> qt;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    std::unique_ptr<TApplication> application;
    bool tornDown = false;
};
TRun* run = nullptr;

// Ends the message boxes that are up, then hides and destroys the forms
// with their components; once.
void Teardown() noexcept
{
    if (run == nullptr || run->tornDown)
        return;
    run->tornDown = true;
    if (run->endOfSession)
        run->endOfSession->TeardownBegins();
    TMessageDialog::EndAll();
    run->application.reset();
}

// The end of the session, from within whatever the main thread was doing:
// the teardown at once, then the end of the process. Nothing returns to the
// loops that are running (QCoreApplication::exit would let them go on).
void EndSession() noexcept
{
    const int status = run != nullptr && run->endOfSession ? run->endOfSession->ExitStatus() : 0;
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
        std::make_unique<QSocketNotifier>(state.endOfSession->SignalHandle(), QSocketNotifier::Read);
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
        state.endOfSession = std::make_unique<TEndOfSession>();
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
        if (state.endOfSession)  // also when the session ends under the box
            state.endOfSession->SetExitStatus(1);
        if (state.qt)
            MessageBoxA(nullptr, text.c_str(), kStartupErrorCaption, kStartupErrorStyle);
        else
            std::fwrite(text.data(), 1, text.size(), stderr);
        status = 1;
    }
    Teardown();
    state.signalNotifier.reset();
    state.qt.reset();
    state.endOfSession.reset();
    run = nullptr;
    return status;
}
