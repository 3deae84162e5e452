/*
 * Turns session signals and the start of the teardown into timed steps taken by one signal thread.
 * That thread sleeps in poll on a signalfd and an eventfd, with a timeout reaching to the next
 * step, and after each wake handles what arrived and then whatever is due. State shared with the
 * main thread is guarded by mutex_, which is released while polling. The two database calls are
 * handed to one-shot worker threads, so the signal thread does not wait for them.
 */
#include "EndOfSession.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Blocks SIGTERM, SIGHUP and SIGINT in the calling thread and returns a
// signalfd that reads them.
int BlockSessionSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGTERM, SIGHUP, SIGINT})
        sigaddset(&set, sig);
    // pthread_sigmask returns its error number instead of setting errno. The signals must be
    // blocked before they can be read from the signalfd; otherwise their usual action would still
    // take place.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0)
        RaiseLastOSError(error);
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0)
        RaiseLastOSError(errno);
    return fd;
}

int NewEventFd()
{
    const int fd = ::eventfd(0, EFD_CLOEXEC);
    if (fd < 0)
        RaiseLastOSError(errno);
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// TCallOnRequest

TCallOnRequest::TCallOnRequest(TProc proc) : proc_(proc), thread_([this] { Run(); }) {}

void TCallOnRequest::Request() noexcept
{
    {
        // Setting the flag under the lock means Run cannot miss it between its test and its sleep.
        // A request made before Run starts waiting is seen as well.
        const std::lock_guard<std::mutex> lock(mutex_);
        requested_ = true;
    }
    changed_.notify_one();
}

void TCallOnRequest::Stop() noexcept
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_one();
    // Stop may run twice, first from ~TEndOfSession and then from the worker's own destructor; the
    // second call finds nothing to join.
    if (thread_.joinable())
        thread_.join();
}

void TCallOnRequest::Run() noexcept
{
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stopping_ || requested_; });
        // Stopping wins over a request not yet picked up, so a Stop right after Request can leave
        // the procedure unrun.
        if (stopping_)
            return;
    }
    proc_();
}

// ---------------------------------------------------------------------------
// TEndOfSession

TEndOfSession::TEndOfSession() : signals_(BlockSessionSignals()), wake_(NewEventFd())
{
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        RaiseLastOSError(errno);
    notifyRead_.reset(ends[0]);
    notifyWrite_.reset(ends[1]);
    // Started last, once the descriptors it uses are in place.
    signalThread_ = std::thread([this] { WaitForSignals(); });
}

TEndOfSession::~TEndOfSession()
{
    // The database calls first: should one hang in the client library, the
    // signal thread still ends the process when its time has come.
    cancelWaitingCalls_.Stop();
    closeConnectionsByForce_.Stop();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Without this the thread could sleep in poll with no timeout, and the join would not return.
    Wake();
    signalThread_.join();
}

void TEndOfSession::Wake() noexcept
{
    const std::uint64_t one = 1;
    const ssize_t written = ::write(wake_.get(), &one, sizeof one);
    (void)written;
}

void TEndOfSession::TeardownBegins() noexcept
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        tearingDown_ = true;
        StartBounds();
    }
    // The signal thread then counts to the next road.
    Wake();
}

void TEndOfSession::StartBounds() noexcept
{
    // The first start counts: with a signal at 0 ms and the teardown at 1500 ms, the forced close
    // is still due at 2000 ms.
    if (!startedAt_)
        startedAt_ = TClock::now();
}

void TEndOfSession::SignalCame() noexcept
{
    // The main thread runs the teardown once it reads this.
    const char byte = 1;
    const ssize_t written = ::write(notifyWrite_.get(), &byte, 1);
    (void)written;
    StartBounds();
    if (!tearingDown_)
        cancelWaitingCalls_.Request();
}

int TEndOfSession::NextTimeout() const noexcept
{
    if (!startedAt_)
        return -1;
    const auto due = *startedAt_ + (closeAsked_ ? kEndProcessAfter : kCloseConnectionsAfter);
    // Rounded up, because a remainder of 0.4 ms cut to 0 would make poll return at once, over and
    // over, until the time came.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - TClock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

void TEndOfSession::TakeDueRoads() noexcept
{
    if (!startedAt_)
        return;
    const auto since = TClock::now() - *startedAt_;
    if (!closeAsked_ && since >= kCloseConnectionsAfter) {
        // Makes the request happen once and moves NextTimeout on to kEndProcessAfter, counted from
        // the same start.
        closeAsked_ = true;
        closeConnectionsByForce_.Request();
    }
    if (since >= kEndProcessAfter)
        std::_Exit(exitStatus_.load());
}

void TEndOfSession::WaitForSignals() noexcept
{
    for (;;) {
        int timeout = -1;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            timeout = NextTimeout();
        }
        pollfd handles[2] = {{signals_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
        const int ready = ::poll(handles, 2, timeout);
        if (ready < 0 && errno != EINTR) {
            // Nothing the thread can mend (no memory, say): it tries again a
            // little later rather than leave the signals unserved.
            ::usleep(100 * 1000);
        }
        const std::lock_guard<std::mutex> lock(mutex_);
        // The wake is handled before the signals, so a stop ends the thread even when signals are
        // pending. Reading resets the eventfd's counter, merging several wakes into one.
        if (ready > 0 && handles[1].revents != 0) {
            std::uint64_t count = 0;
            const ssize_t read = ::read(wake_.get(), &count, sizeof count);
            (void)read;
            if (stopping_)
                return;
        }
        if (ready > 0 && handles[0].revents != 0) {
            signalfd_siginfo info{};
            // Drains all pending signals; the descriptor is non-blocking, so the read fails once
            // none is left.
            while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                SignalCame();
        }
        TakeDueRoads();
    }
}
