"""The real program under Xvfb with openbox, driven through real X input
(xdotool), and its start without a display or with a broken layout."""

import os
import re
import signal
import subprocess
import time
import unittest

PROGRAM = os.environ["TOVRIN_PROGRAM"]
BROKEN_PROGRAM = os.environ["TOVRIN_BROKEN_PROGRAM"]
TESTENV = os.environ["TOVRIN_TESTENV"]
SCREEN = (1280, 1024)


def x11_env():
    env = dict(os.environ)
    with open(os.path.join(TESTENV, "x11", "env")) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                env[key] = value
    env.pop("QT_QPA_PLATFORM", None)
    return env


ENV = x11_env()


def run(*args):
    return subprocess.run(args, env=ENV, check=True, capture_output=True, text=True,
                          timeout=20).stdout


def find_window(name, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name],
                               env=ENV, capture_output=True, text=True).stdout.split()
        if found:
            return found[0]
        time.sleep(0.05)
    raise AssertionError("no window named %s" % name)


def prop(wid, name):
    out = run("xprop", "-id", wid, name)
    return out.split("=", 1)[1].strip() if "=" in out else None


def geometry(wid):
    out = run("xwininfo", "-id", wid)
    value = lambda key: int(re.search(key + r":\s+(-?\d+)", out).group(1))
    return (value("Absolute upper-left X"), value("Absolute upper-left Y"),
            value("Width"), value("Height"))


class ProgramTest(unittest.TestCase):
    def start(self, *args):
        self.process = subprocess.Popen([PROGRAM, *args], env=ENV, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop)
        self.wid = find_window("^Pallumo$")
        # Active and framed: openbox has sent _NET_FRAME_EXTENTS.
        run("xdotool", "windowactivate", "--sync", self.wid)
        deadline = time.monotonic() + 5
        while prop(self.wid, "_NET_FRAME_EXTENTS") is None and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.2)

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()

    def key(self, *keys):
        run("xdotool", "key", "--delay", "50", *keys)
        time.sleep(0.3)

    def assertExits(self, status):
        self.assertEqual(self.process.wait(timeout=10), status)

    def assertRunning(self):
        time.sleep(0.2)
        self.assertIsNone(self.process.poll())

    def test_window_as_shown(self):
        self.start()
        self.assertEqual(prop(self.wid, "WM_NAME"), '"Pallumo"')
        self.assertEqual(prop(self.wid, "_NET_WM_ICON_NAME"), '"Pallumo - Tovrin"')
        # The application icon, for the task bar and the window list.
        self.assertIn("Icon (32 x 32)", run("xprop", "-id", self.wid, "_NET_WM_ICON"))
        x, y, width, height = geometry(self.wid)
        self.assertEqual((width, height), (116, 114))
        # The frame, not the client area, is centred on the desktop.
        left, right, top, bottom = (int(v) for v in prop(self.wid, "_NET_FRAME_EXTENTS").split(","))
        frame = (width + left + right, height + top + bottom)
        self.assertEqual((x - left, y - top),
                         ((SCREEN[0] - frame[0]) // 2, (SCREEN[1] - frame[1]) // 2))
        # Fixed size: the window manager offers no resizing or maximising.
        actions = prop(self.wid, "_NET_WM_ALLOWED_ACTIONS")
        self.assertNotIn("RESIZE", actions)
        self.assertNotIn("MAXIMIZE", actions)
        self.key("Tab", "Return")  # "Aplicar" had the focus: Tab leads to "Cancelar"
        self.assertExits(0)

    def test_qt_options_on_the_command_line_change_nothing(self):
        # Obeyed, they would give no window on this display, or another caption.
        self.start("-qwindowtitle", "Other", "-platform", "offscreen", "-style", "fusion")
        self.assertEqual(prop(self.wid, "WM_NAME"), '"Pallumo"')
        self.key("Tab", "Return")
        self.assertExits(0)

    def test_keys_that_do_nothing(self):
        self.start()
        # On "Aplicar", then Up into the edit, where arrows, Enter and Space
        # do nothing either.
        for key in ("Escape", "alt+a", "alt+c", "ctrl+Tab", "shift+Return", "Up", "Down",
                    "Return", "space", "Escape"):
            self.key(key)
            self.assertRunning()
        self.key("shift+Tab", "space")  # from the edit, Shift+Tab leads to "Cancelar"
        self.assertExits(0)

    def test_alt_f4(self):
        self.start()
        self.key("alt+F4")
        self.assertExits(0)

    def test_close_box(self):
        self.start()
        x, y, width, _ = geometry(self.wid)
        left, right, top, _ = (int(v) for v in prop(self.wid, "_NET_FRAME_EXTENTS").split(","))
        # openbox's close button sits at the right end of the title bar.
        run("xdotool", "mousemove", "--sync", str(x - left + width + left + right - 10),
            str(y - top + top // 2), "click", "1")
        self.assertExits(0)

    def test_no_display(self):
        env = dict(ENV)
        env.pop("DISPLAY")
        result = subprocess.run([PROGRAM], env=env, capture_output=True, timeout=20)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr.decode("latin-1"),
                         r"Exception EOSError in module tovrin at [0-9A-F]{8}\.\r\n"
                         r"A call to an OS function failed\.\r\n$")

    def test_layout_that_cannot_be_read(self):
        # Dismissed, or the session ends under the box: the start failed.
        for end in ("Return", signal.SIGTERM):
            with self.subTest(end=end):
                process = subprocess.Popen([BROKEN_PROGRAM], env=ENV, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, text=True)
                try:
                    wid = find_window("^Application Error$")
                    self.assertEqual(subprocess.run(["xdotool", "search", "--onlyvisible",
                                                     "--name", "^Pallumo$"], env=ENV).returncode, 1)
                    if end == "Return":
                        run("xdotool", "windowactivate", "--sync", wid)
                        self.key("Return")
                    else:
                        process.send_signal(end)
                    self.assertEqual(process.wait(timeout=10), 1)
                finally:
                    if process.poll() is None:
                        process.kill()
                    process.communicate()

    def test_start_up_error_box(self):
        env = dict(ENV, QT_QPA_PLATFORM="offscreen", TOVRIN_TEST_REPORT_BOX="1")
        result = subprocess.run([BROKEN_PROGRAM], env=env, capture_output=True, text=True,
                                timeout=20)
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout,
                         r"^caption=Application Error\n"
                         r"icon=3\n"            # critical: the stop icon
                         r"modality=2\n"        # application modal
                         r"buttons=1\n"
                         r"forms visible=0\n"
                         r"text=Exception EReadError in module tovrin_broken at [0-9A-F]{8}\.\n"
                         r"Error reading edSERIALNUM\.ReadOnly: Invalid property value\.\n$")


if __name__ == "__main__":
    unittest.main()
