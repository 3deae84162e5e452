"""The computer's identity from the root file system, end to end: the program
runs in a chroot whose "/" is a loop-mounted ext4 image."""

import glob
import os
import pwd
import re
import subprocess
import time
import unittest

import harness
from harness import FAILURE_TEXT, PASSWORD_FILE, SUCCESS_TEXT

VOLUMES = os.path.join(harness.ROOT, "tests", "winapi", "mounted-volumes.sh")
# What the program needs of this machine inside its chroot: /tmp first, so
# that its copy there holds the image's mount point still empty.
SHARED = ["/tmp", "/usr", "/etc", "/dev", "/proc", "/var", "/Pallumo"]


def setUpModule():
    global env, root
    env = harness.ProgramTestCase.env = harness.Environment()
    root = ChrootRoot(os.path.join(env.state, "root"), "cloudimg-rootfs")


def tearDownModule():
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


class ServerTrace:
    """What the server sees of the database, recorded by its trace."""

    CONFIG = ("database = %[\\\\/]PALLUMO.FDB\n{\n  enabled = true\n  log_connections = true\n"
              "  log_transactions = true\n  log_statement_prepare = true\n"
              "  log_statement_start = true\n  log_statement_finish = true\n"
              "  log_errors = true\n  time_threshold = 0\n}\n")

    def __init__(self):
        config = os.path.join(env.state, "trace.conf")
        with open(config, "w") as f:
            f.write(self.CONFIG)
        self.log = os.path.join(env.state, "trace.log")
        with open(self.log, "wb") as out:
            self.tracer = subprocess.Popen(
                ["fbtracemgr", "-se", "localhost:service_mgr", "-user", "SYSDBA",
                 "-password", env.password, "-start", "-name", "tovrin", "-config", config],
                stdout=out, stderr=subprocess.STDOUT)
        self.wait_for("started")

    def text(self):
        with open(self.log, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_for(self, word, timeout=15):
        deadline = time.time() + timeout
        while word not in self.text():
            if time.time() > deadline or self.tracer.poll() is not None:
                raise AssertionError("no %s in the trace:\n%s" % (word, self.text()))
            time.sleep(0.1)

    def until_detach(self):
        """The whole trace, once the program's detach has reached it."""
        try:
            self.wait_for("DETACH_DATABASE")
        finally:
            self.stop()
        return self.text()

    def stop(self):
        if self.tracer.poll() is None:
            self.tracer.terminate()
            self.tracer.wait(timeout=10)


EVENT = re.compile(r"^\d{4}-\d\d-\d\dT\S+ \(\S+\) (\w+)$", re.MULTILINE)


def events(trace, name, program):
    """The records of one kind of event of the program in a trace: each from
    its header line to the next event's."""
    starts = list(EVENT.finditer(trace))
    ends = [m.start() for m in starts[1:]] + [len(trace)]
    records = [trace[m.start():end] for m, end in zip(starts, ends) if m.group(1) == name]
    return [r for r in records if ":%d\n" % program.process.pid in r]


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

    def edit_text(self, program):
        """The edit's text, copied as a user does: into the edit with the arrow
        key, where all of it is selected, then Ctrl+C. The clipboard first
        holds a mark, which an empty edit leaves there."""
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="<nothing copied>",
                       text=True, check=True, env={"DISPLAY": env.display})
        program.key(program.main, "Up", "ctrl+c")
        time.sleep(0.2)
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                             text=True, env={"DISPLAY": env.display})
        program.key(program.main, "Tab")  # back on "Aplicar"
        return out.stdout

    def test_long_label_root_shows_its_serial_and_applies_it(self):
        os.chmod(root.path, 0o755)
        env.create_database(rows=2)
        trace = ServerTrace()
        self.addCleanup(trace.stop)
        program = self.run_in_root()
        serial = root.serial()
        self.assertNotEqual(serial, self.serial)  # not the machine's own root
        self.assertEqual(self.edit_text(program), serial)
        program.key(program.main, "Return")
        self.dismiss(program, harness.MAIN_CAPTION, SUCCESS_TEXT.replace("\r\n", "\n"))
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({serial: 2})
        executed = events(trace.until_detach(), "EXECUTE_STATEMENT_FINISH", program)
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
        trace = ServerTrace()
        self.addCleanup(trace.stop)
        program = self.run_in_root("setpriv", "--reuid=%d" % user.pw_uid,
                                   "--regid=%d" % user.pw_gid, "--clear-groups")
        self.assertEqual(self.edit_text(program), "<nothing copied>")
        program.key(program.main, "Return")
        self.dismiss(program, harness.MAIN_CAPTION, FAILURE_TEXT)
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({"OLD": 2})
        seen = trace.until_detach()
        for event in ("PREPARE_STATEMENT", "EXECUTE_STATEMENT_START", "EXECUTE_STATEMENT_FINISH"):
            self.assertEqual(events(seen, event, program), [], event)
        self.assertEqual(len(events(seen, "ROLLBACK_RETAINING", program)), 1, seen)


if __name__ == "__main__":
    unittest.main(verbosity=2)
