// Starts a program under X and measures it as a user meets it:
//   - the time from just before the process is started to its first window
//     being viewable (mapped, with its window manager frame);
//   - with --apply X,Y: the time from a real click (XTest) at client point
//     X,Y of that window to the next window of the process being viewable
//     (the result box); with --second-press the button is pressed again
//     (keyboard) while that box is up and the second box is awaited;
//     with --dismiss every box is dismissed with Return, last first;
//   - with --close X,Y: a real click at X,Y (the close button);
//   - then the end of the process and its peak resident size.
//
//   bench_x [--settle MS] [--timeout S] [--apply X,Y [--second-press]
//           [--dismiss]] [--close X,Y] -- COMMAND [ARGS...]
//   prints: map_us=, apply_us=, apply2_us=, maxrss_kb=, exit=
//
// Windows are recognised by their _NET_WM_PID. XTest is loaded at run time,
// so that only the X library itself is needed to build this tool.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long Micros(Clock::time_point from, Clock::time_point to)
{
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

// Xlib's default handler would end the tool on a protocol error. Returning lets the failing call
// report through its own result, which PidOf and Viewable test.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }  // windows may vanish under us

struct Point {
    int x = 0;
    int y = 0;
};

// Takes two integers with a comma right after the first: "56,60" gives x 56 and y 60, while "56"
// gives nullopt.
std::optional<Point> ParsePoint(const char* text)
{
    Point p;
    if (std::sscanf(text, "%d,%d", &p.x, &p.y) != 2)
        return std::nullopt;
    return p;
}

// Both function pointers stay null when the library cannot be loaded, so Usable must have returned
// true before Click is called.
class TXTest {
public:
    TXTest()
        : library_(dlopen("libXtst.so.6", RTLD_NOW)),
          motion_(library_ ? reinterpret_cast<Motion>(dlsym(library_, "XTestFakeMotionEvent"))
                           : nullptr),
          button_(library_ ? reinterpret_cast<Button>(dlsym(library_, "XTestFakeButtonEvent"))
                           : nullptr)
    {
    }
    ~TXTest()
    {
        if (library_ != nullptr)
            dlclose(library_);
    }
    TXTest(const TXTest&) = delete;
    TXTest& operator=(const TXTest&) = delete;

    bool Usable() const noexcept { return motion_ != nullptr && button_ != nullptr; }
    // The pointer is moved first because a button event takes effect where the pointer is. The
    // coordinates are those of the root window, and -1 stands for the screen the pointer is on.
    // The flush sends the requests now, while the caller's clock is running.
    void Click(Display* display, int rootX, int rootY) const
    {
        motion_(display, -1, rootX, rootY, 0);
        button_(display, 1, True, 0);
        button_(display, 1, False, 0);
        XFlush(display);
    }

private:
    using Motion = int (*)(Display*, int, int, int, unsigned long);
    using Button = int (*)(Display*, unsigned int, int, unsigned long);
    // Must stay declared before the two pointers: members are initialised in this order, and the
    // lookups use the handle.
    void* library_;
    Motion motion_;
    Button button_;
};

// Follows the windows created directly under the root since its construction; older ones are never
// considered, so it must exist before the program is started. Events keep the list of candidates
// up to date, and Viewable then asks the server about each candidate's process and state.
class TWatcher {
public:
    explicit TWatcher(Display* display)
        : display_(display), root_(DefaultRootWindow(display)),
          pidAtom_(XInternAtom(display, "_NET_WM_PID", False))
    {
        // The sync makes sure the server has taken up the selection before the caller goes on to
        // fork, so no early window is missed.
        XSelectInput(display_, root_, SubstructureNotifyMask);
        XSync(display_, False);
    }

    // Waits for a viewable window of pid that is not in known; nullopt when
    // the deadline passes or the process ends first.
    std::optional<Window> WaitWindow(pid_t pid, const std::vector<Window>& known,
                                     Clock::time_point deadline)
    {
        auto lastCheck = Clock::now();
        for (;;) {
            bool mapped = false;
            while (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                // Windows created inside other windows are left out. Listening on the window
                // itself keeps its events coming after a window manager has moved it from the root
                // into a frame.
                if (event.type == CreateNotify && event.xcreatewindow.parent == root_) {
                    XSelectInput(display_, event.xcreatewindow.window, StructureNotifyMask);
                    tracked_.push_back(event.xcreatewindow.window);
                    mapped = true;  // it may have been mapped before we listened
                } else if (event.type == MapNotify) {
                    mapped = true;
                } else if (event.type == DestroyNotify) {
                    const Window gone = event.xdestroywindow.window;
                    // The same destruction can be reported through the root and through the
                    // window; the second removal finds nothing.
                    tracked_.erase(std::remove(tracked_.begin(), tracked_.end(), gone),
                                   tracked_.end());
                }
            }
            const auto now = Clock::now();
            // Not every change that matters arrives as an event handled above: the process
            // property may be set after the window was created. So the candidates are also looked
            // at again once more than 5 ms have passed.
            if (mapped || now - lastCheck > std::chrono::milliseconds(5)) {
                lastCheck = now;
                if (auto found = Viewable(pid, known))
                    return found;
            }
            if (now > deadline || Ended(pid))
                return std::nullopt;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            // Wakes as soon as the X connection has data, and after 2 ms at the latest, so that
            // the deadline and the end of the process are noticed on a silent display too.
            poll(&fd, 1, 2);
        }
    }

    // Keeps the event queue drained for a while.
    void Pump(std::chrono::milliseconds duration)
    {
        // With -1 no window matches and no process counts as ended, so the wait runs to its
        // deadline. Windows created meanwhile are still tracked for the next real wait.
        WaitWindow(-1, {}, Clock::now() + duration);
    }

    // Includes the offset of any frame: client point 56,60 of a window whose client area starts at
    // 100,200 becomes 156,260, the form Click needs.
    Point ToRoot(Window window, Point client) const
    {
        int x = 0;
        int y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, root_, client.x, client.y, &x, &y, &child);
        return {x, y};
    }

private:
    // WNOWAIT leaves the ended process uncollected, so that wait4 in main can still fetch its
    // status and resource usage. While the process runs, waitid also returns 0 but leaves si_pid
    // at 0, hence the second test.
    static bool Ended(pid_t pid)
    {
        if (pid <= 0)
            return false;
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid;
    }

    // Remembers a process number once it has been read. A window without the property yields 0 and
    // is not cached, so one that sets it late is asked again.
    long PidOf(Window window)
    {
        const auto cached = pids_.find(window);
        if (cached != pids_.end())
            return cached->second;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        long pid = 0;
        if (XGetWindowProperty(display_, window, pidAtom_, 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr && format == 32 && count == 1) {
            // Xlib hands over 32-bit property items as an array of long, even where long has 64
            // bits.
            pid = *reinterpret_cast<long*>(data);
            pids_[window] = pid;
        }
        if (data != nullptr)
            XFree(data);
        return pid;
    }

    // IsViewable requires the window and all its ancestors to be mapped, so a framed window counts
    // only once its frame is mapped. Skipping the known windows is what tells a new box from those
    // already found.
    std::optional<Window> Viewable(pid_t pid, const std::vector<Window>& known)
    {
        if (pid <= 0)
            return std::nullopt;
        for (Window window : tracked_) {
            if (std::find(known.begin(), known.end(), window) != known.end())
                continue;
            if (PidOf(window) != pid)
                continue;
            XWindowAttributes attributes{};
            if (XGetWindowAttributes(display_, window, &attributes) != 0 &&
                attributes.map_state == IsViewable && attributes.c_class == InputOutput)
                return window;
        }
        return std::nullopt;
    }

    Display* display_;
    Window root_;
    Atom pidAtom_;
    std::vector<Window> tracked_;
    std::map<Window, long> pids_;
};

bool Xdotool(const std::string& arguments)
{
    const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

int Usage()
{
    std::fprintf(stderr,
                 "usage: bench_x [--settle MS] [--timeout S] [--apply X,Y [--second-press] "
                 "[--dismiss]] [--close X,Y] -- COMMAND [ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[])
{
    std::optional<Point> applyAt;
    std::optional<Point> closeAt;
    bool secondPress = false;
    bool dismiss = false;
    int settleMs = 300;
    int timeoutS = 120;
    int first = 1;
    // Leaves first at the command: for "--settle 300 -- prog" it ends as 4, the index of prog. An
    // option whose value is missing falls through to the usage text.
    for (; first < argc; ++first) {
        const std::string arg = argv[first];
        if (arg == "--") {
            ++first;
            break;
        }
        const bool hasValue = first + 1 < argc;
        if (arg == "--apply" && hasValue)
            applyAt = ParsePoint(argv[++first]);
        else if (arg == "--close" && hasValue)
            closeAt = ParsePoint(argv[++first]);
        else if (arg == "--settle" && hasValue)
            settleMs = std::atoi(argv[++first]);
        else if (arg == "--timeout" && hasValue)
            timeoutS = std::atoi(argv[++first]);
        else if (arg == "--second-press")
            secondPress = true;
        else if (arg == "--dismiss")
            dismiss = true;
        else
            return Usage();
    }
    if (first >= argc)
        return Usage();

    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "bench_x: cannot open the display\n");
        return 1;
    }
    // Keeps the started program from inheriting this connection across exec.
    fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
    XSetErrorHandler(IgnoreXError);
    const TXTest xtest;
    if ((applyAt || closeAt) && !xtest.Usable()) {
        std::fprintf(stderr, "bench_x: libXtst.so.6 is not usable\n");
        return 1;
    }
    TWatcher watcher(display);
    // Evaluated at each call, so every wait gets the full timeout.
    const auto deadline = [timeoutS] { return Clock::now() + std::chrono::seconds(timeoutS); };

    // Taken before the fork, so map_us includes fork, exec and the program's loading.
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("bench_x: fork");
        return 1;
    }
    if (pid == 0) {
        execvp(argv[first], argv + first);
        std::perror("bench_x: exec");
        // Leaves without the exit handlers and stdio flushing that belong to the parent. The
        // parent then sees a process that ended without a window, and reports exit=127.
        _exit(127);
    }

    bool ok = true;
    // The main window comes first and the boxes follow in order of appearance; the whole list is
    // passed as the known windows.
    std::vector<Window> windows;
    if (auto main = watcher.WaitWindow(pid, windows, deadline())) {
        std::printf("map_us=%lld\n", Micros(start, Clock::now()));
        windows.push_back(*main);
    } else {
        std::fprintf(stderr, "bench_x: no window was shown\n");
        ok = false;
    }
    if (ok && applyAt) {
        watcher.Pump(std::chrono::milliseconds(settleMs));
        // Translated just before the click, since the window may have been moved after it was
        // mapped.
        const Point at = watcher.ToRoot(windows[0], *applyAt);
        const auto pressed = Clock::now();
        xtest.Click(display, at.x, at.y);
        if (auto box = watcher.WaitWindow(pid, windows, deadline())) {
            std::printf("apply_us=%lld\n", Micros(pressed, Clock::now()));
            windows.push_back(*box);
        } else {
            std::fprintf(stderr, "bench_x: no box after the press\n");
            ok = false;
        }
        if (ok && secondPress) {
            watcher.Pump(std::chrono::milliseconds(settleMs));
            // The clock starts before xdotool does, so apply2_us includes running it and
            // activating the window, unlike apply_us.
            const auto again = Clock::now();
            Xdotool("windowactivate --sync " + std::to_string(windows[0]) + " key space");
            if (auto box = watcher.WaitWindow(pid, windows, deadline())) {
                std::printf("apply2_us=%lld\n", Micros(again, Clock::now()));
                windows.push_back(*box);
            } else {
                std::fprintf(stderr, "bench_x: no box after the second press\n");
                ok = false;
            }
        }
        if (ok && dismiss) {
            // Stops short of index 0, the main window: with three windows i takes the values 2 and
            // 1.
            for (std::size_t i = windows.size(); i-- > 1;) {
                watcher.Pump(std::chrono::milliseconds(100));
                Xdotool("windowactivate --sync " + std::to_string(windows[i]) + " key Return");
            }
        }
    }
    if (ok && closeAt) {
        watcher.Pump(std::chrono::milliseconds(settleMs));
        const Point at = watcher.ToRoot(windows[0], *closeAt);
        xtest.Click(display, at.x, at.y);
    }
    std::fflush(stdout);

    // The end of the process, and its peak resident size.
    const bool waitForEnd = ok && (closeAt || dismiss);
    const auto end = deadline();
    int status = 0;
    rusage usage{};
    pid_t done = 0;
    // wait4 returns 0 while the process is still running; the event queue is drained between the
    // tries.
    while (waitForEnd && (done = wait4(pid, &status, WNOHANG, &usage)) == 0 && Clock::now() < end)
        watcher.Pump(std::chrono::milliseconds(10));
    // Reached after a timeout, and also when no end was awaited, as in a run that measures just
    // the start. A window program still running then is killed and reported as exit=signal9. The
    // blocking wait fills usage in either case.
    if (done != pid) {
        if (waitForEnd) {
            std::fprintf(stderr, "bench_x: the program did not end\n");
            ok = false;
        }
        kill(pid, SIGKILL);
        wait4(pid, &status, 0, &usage);
    }
    // Linux gives this value in kilobytes.
    std::printf("maxrss_kb=%ld\n", usage.ru_maxrss);
    if (WIFEXITED(status))
        std::printf("exit=%d\n", WEXITSTATUS(status));
    else
        std::printf("exit=signal%d\n", WTERMSIG(status));
    XCloseDisplay(display);
    return ok ? 0 : 1;
}
