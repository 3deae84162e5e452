"""What the end-of-session tests need beside the harness: the server's trace
of the program's calls, and a real X session manager (xsm) driven through
its own window."""

import itertools
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import harness

TRACE_CONFIG = """database = %[\\\\/]PALLUMO.FDB
{
    enabled = true
    log_connections = true
    log_transactions = true
    log_statement_prepare = true
    log_statement_free = true
    log_statement_start = true
    log_statement_finish = true
    log_errors = true
    time_threshold = 0
}
database = %[\\\\/]TRACEMARK.FDB
{
    enabled = true
    log_statement_prepare = true
}
"""
# A database of the trace's own, whose statements mark how far it has come.
MARK_DATABASE = "/Pallumo/TRACEMARK.FDB"

# Event lines: "2026-12-19T00:20:05.7180 (11811:0x7f01d9feea40) FREE_STATEMENT"
EVENT = re.compile(r"^\d{4}-\d\d-\d\dT[\d:.]+ \(\d+:0x[0-9a-f]+\) (.+)$")
PROCESS = re.compile(r"^\t\S.*:(\d+)$")
UPDATE = re.compile(r"^UPDATE (\w+)$")

# What the end of a run sends to the server.
TEARDOWN_EVENTS = ("FREE_STATEMENT", "COMMIT_TRANSACTION", "ROLLBACK_TRANSACTION",
                   "DETACH_DATABASE")


class Trace:
    """A trace session of the test server (fbtracemgr), read as it goes. Each
    event is (pid, name, table): the client's process, the event's name and
    the table of its UPDATE statement, if any."""

    def __init__(self, env):
        self.env = env
        self.config = os.path.join(env.state, "trace.conf")
        with open(self.config, "w") as f:
            f.write(TRACE_CONFIG)
        self.events = []
        self.text = []
        self.lock = threading.Lock()
        self.marks = itertools.count()
        self.process = subprocess.Popen(
            ["stdbuf", "-oL", "fbtracemgr", "-se", "localhost:service_mgr", "-user", "SYSDBA", "-password",
             env.password, "-start", "-name", "tovrin-session", "-config", self.config],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
            env=dict(os.environ, FIREBIRD=env.remote_conf))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if not os.path.exists(MARK_DATABASE):
            env.isql("CREATE DATABASE 'localhost:%s' USER 'SYSDBA' PASSWORD '%s';\n"
                     % (MARK_DATABASE, env.password), database=None)
        self.sync()

    def _read(self):
        event = None
        for line in self.process.stdout:
            line = line.rstrip("\n")
            with self.lock:
                self.text.append(line)
                match = EVENT.match(line)
                if match:
                    event = [None, match.group(1), None]
                    self.events.append(event)
                    continue
                if event is None:
                    continue
                match = PROCESS.match(line)
                if match and event[0] is None:
                    event[0] = int(match.group(1))
                match = UPDATE.match(line)
                if match and event[2] is None:
                    event[2] = match.group(1)

    def sync(self, timeout=30):
        """Waits until the trace has caught up with everything the server did
        before this call: a statement of a marker shows up (marked anew now
        and then: the trace session starts a little after fbtracemgr)."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            mark = "TRACE_MARK_%d" % next(self.marks)
            self.env.isql("SELECT '%s' FROM RDB$DATABASE;\n" % mark,
                          database="localhost:" + MARK_DATABASE)
            again = time.time() + 3
            while time.time() < min(again, deadline):
                with self.lock:
                    if any(mark in line for line in self.text):
                        return
                time.sleep(0.05)
        with self.lock:
            raise AssertionError("the trace did not show the marker:\n" + "\n".join(self.text[-50:]))

    def of(self, pid, names=TEARDOWN_EVENTS):
        """The events of a process, as (name, table), in order; only the
        given names (None: all)."""
        self.sync()
        with self.lock:
            return [(name, table) for p, name, table in self.events
                    if p == pid and (names is None or name in names)]

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def child_windows(display, window):
    """The child windows of a window, each as (id, x, y, width, height) in
    root coordinates, from xwininfo."""
    out = subprocess.run(["xwininfo", "-tree", "-id", window], capture_output=True, text=True,
                         env={"DISPLAY": display}, timeout=10).stdout
    found = []
    for match in re.finditer(r"^\s+(0x[0-9a-f]+) .*\s(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)$",
                             out, re.M):
        wid, width, height, x, y = match.groups()
        found.append((wid, int(x), int(y), int(width), int(height)))
    return found


def widget_rows(display, window):
    """The widgets of an Athena window (each has a window of its own), in rows
    from top to bottom, each row from left to right."""
    widgets = [w for w in child_windows(display, window)[1:] if w[3] > 8 and w[4] > 8]
    widgets.sort(key=lambda w: (w[2], w[1]))
    rows = []
    for w in widgets:
        middle = w[2] + w[4] / 2
        if rows and abs(rows[-1][0][2] + rows[-1][0][4] / 2 - middle) < 8:
            rows[-1].append(w)
        else:
            rows.append([w])
    return [sorted(row, key=lambda w: w[1]) for row in rows]


def middle(widget):
    return widget[1] + widget[3] // 2, widget[2] + widget[4] // 2


class XSession:
    """A real X session manager (xsm) on the test display, with a home of its
    own. Its startup file starts one client that only notes the manager's
    address; the program joins the session by that address. Checkpoints and
    the shutdown are made through xsm's own window, as a user does."""

    SESSION = "tovrin"
    SAVE_TYPES = ("Local", "Global", "Both")

    def __init__(self, display):
        self.display = display
        self.home = tempfile.mkdtemp(prefix="tovrin-xsm-")
        self.manager_file = os.path.join(self.home, "manager")
        with open(os.path.join(self.home, ".xsmstartup"), "w") as f:
            f.write("sh -c 'echo \"$SESSION_MANAGER\" >%s; exec sleep 100000'\n" % self.manager_file)
        self.env = {"DISPLAY": display, "HOME": self.home, "PATH": os.environ["PATH"]}
        self.log = open(os.path.join(self.home, "xsm.log"), "w")
        self.process = subprocess.Popen(["xsm"], env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(self.manager_file) and os.path.getsize(self.manager_file) > 0:
                break
            time.sleep(0.05)
        else:
            raise AssertionError("xsm started no client")
        with open(self.manager_file) as f:
            self.manager = f.read().strip()
        self.window = self.wait_window("^xsm: ")
        # Away from the middle, where the program's window comes.
        subprocess.run(["xdotool", "windowmove", "--sync", self.window, "0", "0"], env=self.env,
                       check=True, timeout=10)

    def program_environment(self):
        """What a program needs to join the session."""
        return {"SESSION_MANAGER": self.manager, "HOME": self.home}

    def windows(self, name):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                             capture_output=True, text=True, env=self.env, timeout=10)
        return out.stdout.split()

    def wait_window(self, name, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            found = self.windows(name)
            if found:
                return found[0]
            time.sleep(0.05)
        raise AssertionError("xsm shows no window %r" % name)

    def click(self, widget):
        x, y = middle(widget)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.1", "click", "1"],
                       env=self.env, check=True, timeout=10)
        time.sleep(0.1)

    def root_windows(self):
        out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True,
                             env=self.env, timeout=10).stdout
        return re.findall(r"^\s+(0x[0-9a-f]+)", out, re.M)

    def geometry(self, window):
        out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                             env=self.env, timeout=10).stdout
        value = lambda key: int(re.search(key + r":\s+(-?\d+)", out).group(1))
        return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
                value("Width"), value("Height"))

    def viewable(self, window):
        out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True,
                             env=self.env, timeout=10).stdout
        return "IsViewable" in out

    # The main window: Client List, Session Log / Checkpoint, Shutdown.
    def checkpoint(self, save_type):
        """A checkpoint of the given save type, no interaction."""
        self.click(widget_rows(self.display, self.window)[1][0])
        self._save(self.wait_window("^Checkpoint$"), save_type)

    def shutdown(self, save_type):
        """The end of the session, with a checkpoint of the given save type."""
        button = widget_rows(self.display, self.window)[1][1]
        before = set(self.root_windows())
        x, y = middle(button)
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "sleep", "0.1", "mousedown", "1"],
                       env=self.env, check=True, timeout=10)
        deadline = time.time() + 10
        menu = None
        while menu is None and time.time() < deadline:
            menu = next((w for w in self.root_windows()
                         if w not in before and self.viewable(w)), None)
            time.sleep(0.05)
        if menu is None:
            raise AssertionError("the Shutdown menu did not open")
        mx, my, mwidth, mheight = self.geometry(menu)
        # Its two entries: "With Checkpoint", "Immediately".
        subprocess.run(["xdotool", "mousemove", str(mx + mwidth // 2), str(my + mheight // 4),
                        "sleep", "0.1", "mouseup", "1"],
                       env=self.env, check=True, timeout=10)
        self._save(self.wait_window("^Shutdown$"), save_type)

    def _save(self, dialog, save_type):
        # Rows: the session name / save type / interact style / the buttons.
        rows = widget_rows(self.display, dialog)
        name, types, styles, buttons = rows[0], rows[1], rows[2], rows[3]
        self.click(name[1])
        subprocess.run(["xdotool", "key", "ctrl+a", "ctrl+k"], env=self.env, check=True,
                       timeout=10)
        subprocess.run(["xdotool", "type", self.SESSION], env=self.env, check=True, timeout=10)
        # Radio buttons: a click on the one already chosen would leave none
        # chosen (and xsm then crashes), so another one is chosen first.
        wanted = 1 + self.SAVE_TYPES.index(save_type)
        self.click(types[1 + wanted % 3])
        self.click(types[wanted])
        self.click(styles[2])  # Errors,
        self.click(styles[1])  # then None
        self.click(buttons[0])  # "Checkpoint" or "Shutdown"
        deadline = time.time() + 20
        while dialog in self.windows("^(Checkpoint|Shutdown)$"):
            if time.time() > deadline:
                raise AssertionError("xsm's dialog stayed open")
            time.sleep(0.05)

    def saved_session(self):
        """The text of the saved session; None when there is none."""
        path = os.path.join(self.home, ".XSM-" + self.SESSION)
        if not os.path.exists(path):
            return None
        with open(path, errors="replace") as f:
            return f.read()

    def wait_end(self, timeout=30):
        return self.process.wait(timeout=timeout)

    def close(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self.log.close()
        shutil.rmtree(self.home, ignore_errors=True)


def start_program(env, through_server=True, extra=None):
    """env.start_program with more variables in the program's environment."""
    saved = dict(os.environ)
    os.environ.update(extra or {})
    try:
        return env.start_program(through_server=through_server)
    finally:
        os.environ.clear()
        os.environ.update(saved)


def sanitizer_report(stderr):
    """The lines of a sanitizer's report in a program's error output."""
    return [line for line in stderr.splitlines()
            if "Sanitizer" in line or "runtime error:" in line]
