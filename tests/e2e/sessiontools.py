"""What the end-of-session tests need beside the harness: a real X session
manager (xsm) driven through its own window."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

# How long an end may take, from its start to the end of the process, by the
# road that takes it: the usual order (a waiting call cancelled at once, the
# teardown) well before the connections are closed by force (2 s), that
# before the process is ended without the rest of its teardown (4 s), that
# with room to spare.
ORDERLY_WITHIN = 1.0
FORCED_WITHIN = 3.0
LAST_STEP_WITHIN = 5.0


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


def sanitizer_report(stderr):
    """The lines of a sanitizer's report in a program's error output."""
    return [line for line in stderr.splitlines()
            if "Sanitizer" in line or "runtime error:" in line]
