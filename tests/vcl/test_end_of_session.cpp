// The roads of an end, each in a child process of its own: the database
// layer's procedures stand in for the client library and never return, as a
// call that blocks in it would not; the child's main thread waits for ever,
// as one stuck in an attach would.
#include "EndOfSession.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

int reportTo = -1;  // the child's end of the pipe to the parent

[[noreturn]] void Hang() noexcept
{
    for (;;)
        ::pause();
}

void Report(char what) noexcept
{
    const ssize_t written = ::write(reportTo, &what, 1);
    (void)written;
}

void BlockingCancel() noexcept
{
    Report('C');
    Hang();
}

void BlockingCloseByForce() noexcept
{
    Report('F');
    Hang();
}

// What the parent saw of a child: each report with its time from the
// child's start, and how the child ended.
struct TSeen {
    std::vector<std::pair<char, double>> reports;
    double endedAfter = 0;
    int status = -1;  // exit status; -1 when it did not exit normally
};

enum class TEnd { Signal, Teardown, TeardownThenSignal, Nothing };

// The child: the end of the session set up, then the end, then a main
// thread that never gets back to it.
[[noreturn]] void Child(TEnd end)
{
    TEndOfSession session;
    SetEndOfSessionProcs(&BlockingCancel, &BlockingCloseByForce);
    session.SetExitStatus(7);
    if (end == TEnd::Teardown || end == TEnd::TeardownThenSignal)
        session.TeardownBegins();
    if (end == TEnd::Signal || end == TEnd::TeardownThenSignal)
        ::kill(::getpid(), SIGTERM);
    if (end != TEnd::Nothing)
        Hang();
    ::_exit(0);  // the destructor has joined every thread
}

// Starts a child for each end, all at once (each takes the full bound), and
// watches them until they have ended.
std::vector<TSeen> RunChildren(const std::vector<TEnd>& endings)
{
    const auto started = TClock::now();
    const auto since = [&] { return std::chrono::duration<double>(TClock::now() - started).count(); };
    std::vector<pid_t> children;
    std::vector<pollfd> pipes;
    for (const TEnd end : endings) {
        int ends[2];
        if (::pipe(ends) != 0)
            throw std::runtime_error("pipe");
        const pid_t pid = ::fork();
        if (pid == 0) {
            reportTo = ends[1];
            Child(end);
        }
        ::close(ends[1]);
        children.push_back(pid);
        pipes.push_back({ends[0], POLLIN, 0});
    }
    std::vector<TSeen> seen(endings.size());
    // A child that has not ended well after its bound never will.
    const double giveUpAfter =
        std::chrono::duration<double>(TEndOfSession::kEndProcessAfter).count() + 3;
    for (std::size_t open = pipes.size(); open > 0;) {
        if (since() > giveUpAfter)
            for (const pid_t child : children)
                ::kill(child, SIGKILL);
        if (::poll(pipes.data(), pipes.size(), 100) <= 0)
            continue;
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0)
                continue;
            char what = 0;
            if (::read(pipes[i].fd, &what, 1) == 1) {
                seen[i].reports.emplace_back(what, since());
                continue;
            }
            // The child's end of the pipe closed: it has ended.
            ::close(pipes[i].fd);
            pipes[i].fd = -1;
            --open;
            int status = 0;
            ::waitpid(children[i], &status, 0);
            seen[i].endedAfter = since();
            seen[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
    }
    return seen;
}

struct TCase {
    const char* name;
    TEnd end;
    std::string reports;  // in their order
    double endsAfter;     // about
    int status;
};

TEST(EndOfSession, EveryRoadComesWhateverTheOthersWaitIn)
{
    const double cancelAt = 0;
    const double closeAt = std::chrono::duration<double>(TEndOfSession::kCloseConnectionsAfter).count();
    const double endAt = std::chrono::duration<double>(TEndOfSession::kEndProcessAfter).count();
    const TCase cases[] = {
        // The cancel hangs: the forced close comes all the same, and so does
        // the end of the process with the run's status.
        {"signal", TEnd::Signal, "CF", endAt, 7},
        // The teardown of any end starts the bounds; it cancels nothing.
        {"teardown", TEnd::Teardown, "F", endAt, 7},
        {"signal during the teardown", TEnd::TeardownThenSignal, "F", endAt, 7},
        // No end: nothing is called, and the threads end with their owner.
        {"no end", TEnd::Nothing, "", 0, 0},
    };
    std::vector<TEnd> endings;
    for (const TCase& c : cases)
        endings.push_back(c.end);
    const std::vector<TSeen> seen = RunChildren(endings);

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.name);
        std::string order;
        for (const auto& [what, at] : seen[i].reports) {
            order += what;
            EXPECT_NEAR(at, what == 'C' ? cancelAt : closeAt, 0.5) << what;
        }
        EXPECT_EQ(order, c.reports);
        EXPECT_EQ(seen[i].status, c.status);
        EXPECT_NEAR(seen[i].endedAfter, c.endsAfter, 0.5);
    }
}

}  // namespace
