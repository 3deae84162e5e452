// The ends of the session that come as signals, and the bound on every end
// of the run.
//
// SIGTERM, SIGHUP and SIGINT end the session. They are blocked from the
// first line of the run, so every thread inherits the mask (Qt's and the
// client library's among them) and the client library's own handlers for
// them never run. A thread of the run takes them from a signalfd and makes
// the main thread run the teardown (SignalHandle becomes readable). From the
// start of an end, by a signal or by the main thread's teardown, three roads
// follow one after the other, each for what the one before cannot reach:
// 1. at once, a database call that the main thread waits in is cancelled
//    (CancelWaitingCalls), unless the teardown has begun: the apply fails,
//    and the main thread tears down in its usual order;
// 2. after kCloseConnectionsAfter, when the process still runs (a server
//    that has gone silent takes no cancellation), the connections are closed
//    by force on the client side (CloseConnectionsByForce): a call waiting
//    on one fails at once, and the server undoes what was not committed;
// 3. after kEndProcessAfter, when the process still runs (the main thread
//    waits in something no cancellation reaches: an attach, the in-process
//    engine's statement, a display that does not answer), the process ends
//    with the run's exit status, without the rest of the teardown.
// The two calls into the database layer run on threads of their own, so that
// a call that blocks in the client library holds back neither the other one
// nor the last step, which the signal thread takes itself; no lock is held
// across such a call.
#pragma once

#include "FileDescriptor.h"
#include "SysUtils.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

// A procedure that a thread of its own runs once, when asked to.
class TCallOnRequest {
public:
    using TProc = void (*)() noexcept;
    explicit TCallOnRequest(TProc proc);
    ~TCallOnRequest() { Stop(); }
    TCallOnRequest(const TCallOnRequest&) = delete;
    TCallOnRequest& operator=(const TCallOnRequest&) = delete;

    // Has the procedure run, unless it was asked before; from any thread.
    void Request() noexcept;
    // Ends the thread, once a call under way has returned.
    void Stop() noexcept;

private:
    void Run() noexcept;

    TProc proc_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool requested_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

class TEndOfSession {
public:
    static constexpr std::chrono::milliseconds kCloseConnectionsAfter{2000};
    static constexpr std::chrono::milliseconds kEndProcessAfter{4000};

    // Blocks the three signals in the calling thread, which must be the only
    // thread yet, then starts the threads. Raises EOSError on failure.
    TEndOfSession();
    // Stops and joins the threads; the signals stay blocked.
    ~TEndOfSession();
    TEndOfSession(const TEndOfSession&) = delete;
    TEndOfSession& operator=(const TEndOfSession&) = delete;

    // Readable once one of the signals has come.
    int SignalHandle() const noexcept { return notifyRead_.get(); }
    // The status the last step ends the process with (0 unless the start
    // has failed).
    void SetExitStatus(int status) noexcept { exitStatus_.store(status); }
    int ExitStatus() const noexcept { return exitStatus_.load(); }
    // The main thread begins its teardown: no call is cancelled from now on,
    // and the later roads count from now when no signal has started them.
    void TeardownBegins() noexcept;

private:
    using TClock = std::chrono::steady_clock;

    void WaitForSignals() noexcept;
    void Wake() noexcept;
    // The following run under mutex_.
    void SignalCame() noexcept;
    void StartBounds() noexcept;
    // Milliseconds until the next road is due; -1 when none is.
    int NextTimeout() const noexcept;
    // Takes the roads that are due.
    void TakeDueRoads() noexcept;

    FileDescriptor signals_;  // made first: blocks the signals
    FileDescriptor wake_;  // wakes the signal thread: to stop, or to count anew
    FileDescriptor notifyRead_;
    FileDescriptor notifyWrite_;
    std::atomic<int> exitStatus_{0};

    std::mutex mutex_;
    bool tearingDown_ = false;
    bool stopping_ = false;
    std::optional<TClock::time_point> startedAt_;
    bool closeAsked_ = false;

    // Started once the signals are blocked (signals_ comes first).
    TCallOnRequest cancelWaitingCalls_{&CancelWaitingCalls};
    TCallOnRequest closeConnectionsByForce_{&CloseConnectionsByForce};
    std::thread signalThread_;
};
