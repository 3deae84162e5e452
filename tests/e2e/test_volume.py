"""The computer's identity from the root file system, end to end: the program
runs in a chroot whose "/" is a loop-mounted ext4 image."""

import glob
import os
import pwd
import subprocess
import time
import unittest

import harness
from harness import FAILURE_TEXT, PASSWORD_FILE, SUCCESS_TEXT
from servertrace import Trace

VOLUMES = os.path.join(harness.ROOT, "tests", "winapi", "mounted-volumes.sh")
# What the program needs of this machine inside its chroot: /tmp first, so
# that its copy there holds the image's mount point still empty.
SHARED = ["/tmp", "/usr", "/etc", "/dev", "/proc", "/var", "/Pallumo"]

# What the clipboard holds before the edit's text is copied.
NOTHING_COPIED = "<nothing copied>"


def setUpModule():
    global env, root, trace
    env = harness.ProgramTestCase.env = harness.Environment()
    root = ChrootRoot(os.path.join(env.state, "root"), "cloudimg-rootfs")
    trace = Trace(env)


def tearDownModule():
    trace.close()
    root.close()
    env.close()


class ChrootRoot:
    """A root file system for the program: an ext4 image with this label, and
    the machine's system folders, the program and the test state bound in."""

    def __init__(self, path, label):
        self.path = path
        subprocess.run([VOLUMES, "--ext4", path, label], check=True)
        # The source tree too: the sanitizers read their suppressions there.
        shared = SHARED + [harness.ROOT]
        program_dir = os.path.dirname(os.path.realpath(harness.PROGRAM))
        if not program_dir.startswith(harness.ROOT + os.sep):
            shared.append(program_dir)
        for source in shared:
            target = path + source
            os.makedirs(target, exist_ok=True)
            subprocess.run(["mount", "--rbind", source, target], check=True)
        for link in glob.glob("/lib*") + ["/bin", "/sbin"]:
            if os.path.islink(link):
                os.symlink(os.readlink(link), path + link)

    def serial(self):
        """The first 32-bit word of its statfs id, as the program reads it."""
        return "%08X" % (os.statvfs(self.path).f_fsid & 0xFFFFFFFF)

    def close(self):
        subprocess.run(["umount", "--recursive", "--lazy", self.path])


class Volume(harness.ProgramTestCase):
    def run_in_root(self, *prefix):
        """The program, started with chroot into the image, through the
        fixture server; its pid stays its own through the execs."""
        program_env = dict(os.environ, DISPLAY=env.display, FIREBIRD=env.remote_conf)
        program_env.pop("QT_QPA_PLATFORM", None)
        program = harness.Program(program_env, ["chroot", root.path, *prefix, harness.PROGRAM])
        self.addCleanup(program.kill)
        program.wait_main()
        return program

    def edit_text(self, program, timeout=3):
        """The edit's text, copied as a user does: into the edit with the arrow
        key, where all of it is selected, then Ctrl+C. The clipboard first
        holds a mark, which an empty edit leaves there: the mark comes back
        when nothing was copied within the timeout."""
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input=NOTHING_COPIED,
                       text=True, check=True, env={"DISPLAY": env.display},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)
        deadline = time.time() + timeout
        while program.clipboard() != NOTHING_COPIED:
            if time.time() > deadline:
                raise AssertionError("the clipboard did not take the mark")
            time.sleep(0.02)
        program.key(program.main, "Up", "ctrl+c")
        deadline = time.time() + timeout
        text = NOTHING_COPIED
        while text == NOTHING_COPIED and time.time() < deadline:
            time.sleep(0.05)
            text = program.clipboard()
        program.key(program.main, "Tab")  # back on "Aplicar"
        return text

    def test_long_label_root_shows_its_serial_and_applies_it(self):
        os.chmod(root.path, 0o755)
        env.create_database(rows=2)
        program = self.run_in_root()
        serial = root.serial()
        self.assertNotEqual(serial, self.serial)  # not the machine's own root
        self.assertEqual(self.edit_text(program), serial)
        program.key(program.main, "Return")
        self.dismiss(program, harness.MAIN_CAPTION, SUCCESS_TEXT.replace("\r\n", "\n"))
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({serial: 2})
        executed = trace.records(program.process.pid, "EXECUTE_STATEMENT_FINISH")
        self.assertEqual(len(executed), 3, executed)
        for record in executed:
            self.assertIn("UPDATE", record)
            self.assertIn('"%s"' % serial, record)

    def test_failing_volume_query_writes_nothing(self):
        # An ordinary user may not read the root folder: the volume query
        # cannot open it. The password setting is the user's to read.
        os.chmod(root.path, 0o711)
        self.addCleanup(os.chmod, root.path, 0o755)
        user = pwd.getpwnam("nobody")
        os.chown(PASSWORD_FILE, -1, user.pw_gid)
        os.chmod(env.state, 0o711)  # where the client library's configuration lies
        env.create_database(rows=2)
        program = self.run_in_root("setpriv", "--reuid=%d" % user.pw_uid,
                                   "--regid=%d" % user.pw_gid, "--clear-groups")
        self.assertEqual(self.edit_text(program), NOTHING_COPIED)
        program.key(program.main, "Return")
        self.dismiss(program, harness.MAIN_CAPTION, FAILURE_TEXT)
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({"OLD": 2})
        seen = [name for name, _ in trace.of(program.process.pid, names=None)]
        for event in ("PREPARE_STATEMENT", "EXECUTE_STATEMENT_START", "EXECUTE_STATEMENT_FINISH"):
            self.assertNotIn(event, seen)
        self.assertEqual(seen.count("ROLLBACK_RETAINING"), 1, seen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
