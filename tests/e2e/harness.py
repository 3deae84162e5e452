"""Drives the real program the way a user does, under Xvfb with a window
manager, against a real Firebird 3 server; checks the database with isql-fb.

Every test module runs in a sandbox of its own (scripts/sandbox.sh): its own
loopback, /tmp, /Pallumo, /etc/pallumo and Firebird security database, so it
may stop, kill and restart its server freely.
"""

import contextlib
import ctypes
import glob
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPTS = os.path.join(ROOT, "scripts")
PROGRAM = os.environ.get("TOVRIN_PROGRAM", os.path.join(ROOT, "build", "release", "app", "tovrin"))
DATABASE = "/Pallumo/PALLUMO.FDB"
PASSWORD_FILE = "/etc/pallumo/tovrin.password"

MAIN_CAPTION = "Pallumo"
ERROR_CAPTION = "Pallumo - Tovrin"
SUCCESS_TEXT = ("    As leitoras gravadas na base de dados c:\\pallumo\\pallumo.fdb \r\n"
                "agora foram atribuidas a este computador")
FAILURE_TEXT = "Erro ao realizar o procedimento!"

TABLES = ("CONTROLADORA", "LEITORA", "LEITORA36")
DEFAULT_SCHEMA = {t: "VARCHAR(8)" for t in TABLES}


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if "=" in line and not line.startswith("#"):
                key, value = line.split("=", 1)
                values[key] = value
    return values


def volume_serial():
    """The first 32-bit word of statfs("/").f_fsid, as the program reads it."""
    buf = ctypes.create_string_buffer(120)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.statfs(b"/", buf) != 0:
        return ""
    word = int.from_bytes(buf.raw[56:60], "little")  # f_fsid.__val[0] on x86_64
    return "%08X" % word


class Environment:
    """The sandbox's Firebird server and X display."""

    def __init__(self):
        if not os.path.exists("/Pallumo/.tovrin-test-sandbox"):
            raise unittest.SkipTest("not inside scripts/sandbox.sh")
        self.state = tempfile.mkdtemp(prefix="tovrin-e2e-")
        self.fb_dir = os.path.join(self.state, "firebird")
        self.x11_dir = os.path.join(self.state, "x11")
        self.start_server()
        subprocess.run([os.path.join(SCRIPTS, "x11", "display.sh"), "start", self.x11_dir], check=True)
        self.display = read_env(os.path.join(self.x11_dir, "env"))["DISPLAY"]

    def start_server(self):
        subprocess.run([os.path.join(SCRIPTS, "firebird", "server.sh"), "start", self.fb_dir], check=True)
        env = read_env(os.path.join(self.fb_dir, "env"))
        self.password = env["FB_PASSWORD"]
        self.remote_conf = env["FB_REMOTE_CONF"]

    def server_pid(self):
        with open(os.path.join(self.fb_dir, "firebird.pid")) as f:
            return int(f.read().strip())

    def pause_server(self):
        """The server falls silent: it neither answers nor closes a link."""
        os.kill(self.server_pid(), signal.SIGSTOP)

    def resume_server(self):
        os.kill(self.server_pid(), signal.SIGCONT)

    def kill_server(self):
        """The server dies at once, as in a crash: its clients lose the link."""
        pidfile = os.path.join(self.fb_dir, "firebird.pid")
        pid = self.server_pid()
        os.kill(pid, signal.SIGKILL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                break
            time.sleep(0.02)
        os.remove(pidfile)

    def stop_server(self):
        subprocess.run([os.path.join(SCRIPTS, "firebird", "server.sh"), "stop", self.fb_dir], check=True)

    def close(self):
        subprocess.run([os.path.join(SCRIPTS, "x11", "display.sh"), "stop", self.x11_dir])
        self.stop_server()
        shutil.rmtree(self.state, ignore_errors=True)

    # --- database --------------------------------------------------------

    def isql(self, sql, database="localhost:" + DATABASE, check=True):
        args = ["isql-fb", "-q", "-user", "SYSDBA", "-password", self.password]
        if database:
            args.append(database)
        result = subprocess.run(args, input=sql, capture_output=True, text=True, timeout=120)
        if check and (result.returncode != 0 or "Statement failed" in result.stderr):
            raise AssertionError("isql failed: %s\n%s" % (sql[:400], result.stderr))
        return result.stdout

    def wait_unused(self, timeout=30):
        """Until the server holds no attachment to the database but the
        caller's: a file replaced while the server still has it open (a
        client that died, whose link the server has not yet seen go) would
        be taken for the open one."""
        deadline = time.time() + timeout
        while os.path.exists(DATABASE):
            out = self.isql("SET LIST ON; SELECT COUNT(*) FROM MON$ATTACHMENTS "
                            "WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND MON$SYSTEM_FLAG = 0;\n",
                            check=False)
            if not out.split() or out.split()[-1] == "0":
                return
            if time.time() > deadline:
                raise AssertionError("the database is still in use: " + out)
            time.sleep(0.05)

    def create_database(self, schema=None, rows=3, serial="OLD"):
        """Tables name -> SERIALNUM type (None: table left out), each with rows
        rows (or a table name -> rows)."""
        schema = DEFAULT_SCHEMA if schema is None else schema
        counts = rows if isinstance(rows, dict) else {t: rows for t in schema}
        self.wait_unused()
        if os.path.exists(DATABASE):
            os.remove(DATABASE)
        sql = ["CREATE DATABASE 'localhost:%s' USER 'SYSDBA' PASSWORD '%s';" % (DATABASE, self.password)]
        for table, column in schema.items():
            if column is None:
                continue
            cols = "ID INTEGER NOT NULL PRIMARY KEY"
            if column:
                cols += ", SERIALNUM " + column
            sql.append("CREATE TABLE %s (%s);" % (table, cols))
        sql.append("COMMIT;")
        sql.append("SET TERM ^ ;")
        for table, column in schema.items():
            if column is None or counts.get(table, 0) == 0:
                continue
            value = "'%s'" % serial if column and "CHAR" in column else "NULL"
            values = ", " + value if column else ""
            sql.append("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < %d) DO BEGIN "
                       "INSERT INTO %s VALUES (:I%s); I = I + 1; END END^"
                       % (counts[table], table, values))
        sql.append("SET TERM ; ^")
        sql.append("COMMIT;")
        self.isql("\n".join(sql) + "\n", database=None)

    def values(self, table):
        """The SERIALNUM values of a table, each with the number of rows that hold it
        (None for NULL)."""
        out = self.isql("SET LIST ON; SELECT COALESCE('<' || SERIALNUM || '>', 'NULL') AS V, "
                        "COUNT(*) AS N FROM %s GROUP BY 1;\n" % table)
        result, value = {}, None
        for line in out.splitlines():
            if line.startswith("V "):
                value = line[1:].strip()
                value = value[1:-1] if value.startswith("<") else None
            elif line.startswith("N "):
                result[value] = int(line[1:].strip())
        return result

    def wait_seen(self, what, pid, count_sql, timeout=30):
        """Polls the server's monitoring tables until the count that count_sql
        gives for the client process pid is not 0."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            out = self.isql("SET LIST ON; %s;\n" % count_sql.format(pid=pid))
            if int(out.split()[-1]) > 0:
                return
            time.sleep(0.05)
        raise AssertionError("not seen on the server: " + what)

    @contextlib.contextmanager
    def row_held(self):
        """Another transaction holds the first row of LEITORA until the end of
        the block."""
        holder = subprocess.Popen(
            ["isql-fb", "-q", "-user", "SYSDBA", "-password", self.password,
             "localhost:" + DATABASE], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, text=True)
        try:
            holder.stdin.write("SET TRANSACTION WAIT; UPDATE LEITORA SET SERIALNUM = 'HELD' WHERE ID = 1;\n")
            holder.stdin.flush()
            self.wait_seen("the holder's update", holder.pid,
                           "SELECT COUNT(*) FROM MON$ATTACHMENTS a JOIN MON$RECORD_STATS r "
                           "ON r.MON$STAT_ID = a.MON$STAT_ID "
                           "WHERE a.MON$REMOTE_PID = {pid} AND r.MON$RECORD_UPDATES > 0")
            yield holder
        finally:
            # Undone and detached, so that the server holds nothing of it.
            try:
                holder.stdin.write("ROLLBACK;\nQUIT;\n")
                holder.stdin.close()
                holder.wait(timeout=30)
            except (OSError, subprocess.TimeoutExpired):
                holder.kill()
                holder.wait()

    def wait_for_lock(self, program):
        """Until the program's update of LEITORA waits for the held row: its
        statement is active on the server, not done."""
        self.wait_seen("the apply waiting in its update of LEITORA", program.process.pid,
                       "SELECT COUNT(*) FROM MON$STATEMENTS s JOIN MON$ATTACHMENTS a "
                       "ON a.MON$ATTACHMENT_ID = s.MON$ATTACHMENT_ID "
                       "WHERE a.MON$REMOTE_PID = {pid} AND s.MON$STATE = 1 "
                       "AND s.MON$SQL_TEXT STARTING WITH 'UPDATE LEITORA'")

    def write_password(self, password=None):
        os.makedirs("/etc/pallumo", exist_ok=True)
        with open(PASSWORD_FILE, "wb") as f:
            f.write((self.password if password is None else password).encode())
        os.chmod(PASSWORD_FILE, 0o640)

    # --- the program ------------------------------------------------------

    def client_conf(self, port):
        """A client library configuration that reaches the server through
        port instead of the server's own, for the FIREBIRD variable."""
        path = os.path.join(self.state, "client-conf-%d" % port)
        os.makedirs(path, exist_ok=True)
        with open(os.path.join(path, "firebird.conf"), "w") as f:
            f.write("Providers = Remote, Loopback\nRemoteServicePort = %d\n" % port)
        return path

    def start_program(self, through_server=True, without_client_library=False, extra=None):
        """extra: more variables for the program's environment."""
        env = dict(os.environ)
        env["DISPLAY"] = self.display
        env.pop("QT_QPA_PLATFORM", None)
        if through_server:
            env["FIREBIRD"] = self.remote_conf
        env.update(extra or {})
        command = [PROGRAM]
        if without_client_library:
            # In a mount namespace of its own, the client library is an empty
            # file: it cannot be loaded. The process keeps its pid through
            # the execs, so its windows are still found by it.
            library = glob.glob("/usr/lib/*/libfbclient.so.2")[0]
            command = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                       'mount --bind /dev/null "$0" && exec "$1"', library, PROGRAM]
        return Program(env, command)


class SilentServer:
    """A server on a loopback port that takes connections and never answers,
    as a server that has stopped does (its kernel still completes the
    handshake). Listens only once listen() is called."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.socket.bind(("127.0.0.1", 0))
        self.port = self.socket.getsockname()[1]
        self.links = []

    def listen(self):
        self.socket.listen(16)

    def wait_link(self, timeout=30):
        """Until a client has connected; the link is kept open, unanswered."""
        self.socket.settimeout(timeout)
        try:
            link, _ = self.socket.accept()
        except socket.timeout:
            raise AssertionError("no client connected to the silent server")
        self.links.append(link)

    def close(self):
        for link in self.links:
            link.close()
        self.socket.close()


class Program:
    def __init__(self, env, command):
        self.env = env
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.main = None

    def windows(self, name):
        # --all: the window must match the pid and the name (xdotool's
        # default is either).
        out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible",
                              "--pid", str(self.process.pid), "--name", "^%s$" % name],
                             capture_output=True, text=True,
                             env={"DISPLAY": self.env["DISPLAY"], "PATH": os.environ["PATH"]})
        return [w for w in out.stdout.split()]

    def wait_main(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("program ended with %s: %s" % (self.process.returncode,
                                                                     self.process.stderr.read()))
            found = self.windows(MAIN_CAPTION)
            if found:
                self.main = found[0]
                return self.main
            time.sleep(0.05)
        raise AssertionError("main window not shown")

    def boxes(self, caption=MAIN_CAPTION):
        """The message boxes (windows other than the main window) with that caption."""
        return [w for w in self.windows(caption) if w != self.main]

    def wait_box(self, caption=MAIN_CAPTION, timeout=60):
        """A message box window (not the main window) with that caption."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for w in self.boxes(caption):
                return w
            if self.process.poll() is not None:
                raise AssertionError("program ended with %s while waiting for a box" % self.process.returncode)
            time.sleep(0.05)
        raise AssertionError("no message box captioned %r" % caption)

    def clipboard(self):
        """The clipboard's text; None while nobody holds it."""
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                             text=True, env={"DISPLAY": self.env["DISPLAY"]}, timeout=10)
        return out.stdout if out.returncode == 0 else None

    def box_text(self, window, timeout=10):
        """The text of a message box, copied with Ctrl+C as a user would. The
        clipboard is emptied first, so only what this box copies is read."""
        # xclip stays in the background as the owner of the empty text: its
        # output goes nowhere, so that the call does not wait for it.
        subprocess.run(["xclip", "-i", "-selection", "clipboard"], input="", text=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env={"DISPLAY": self.env["DISPLAY"]}, check=True, timeout=10)
        deadline = time.time() + timeout
        while self.clipboard() != "":
            if time.time() > deadline:
                raise AssertionError("the clipboard was not emptied")
            time.sleep(0.02)
        self.key(window, "ctrl+c")
        while time.time() < deadline:
            text = self.clipboard()
            if text:
                return text
            time.sleep(0.05)
        raise AssertionError("the box copied nothing to the clipboard")

    def key(self, window, *keys):
        env_display = {"DISPLAY": self.env["DISPLAY"], "PATH": os.environ["PATH"]}
        activated = subprocess.run(["xdotool", "windowactivate", "--sync", window],
                                   env=env_display, capture_output=True, text=True, timeout=10)
        if activated.returncode != 0:
            raise AssertionError("xdotool windowactivate %s: %s" % (window, activated.stderr))
        subprocess.run(["xdotool", "key", "--clearmodifiers", *keys], env=env_display,
                       check=True, timeout=10)

    def close_request(self, window):
        """What the close box and the task bar's Close send: _NET_CLOSE_WINDOW."""
        subprocess.run(["wmctrl", "-i", "-c", window], check=True, timeout=10,
                       env={"DISPLAY": self.env["DISPLAY"], "PATH": os.environ["PATH"]})

    def wait_exit(self, timeout=30):
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("program did not end")

    def kill(self):
        """Ends the program if it still runs, and closes its pipes."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        self.process.stderr.close()


class ProgramTestCase(unittest.TestCase):
    """A test of the real program in the module's environment (attribute env,
    set by the module's setUpModule)."""

    env = None

    def setUp(self):
        self.serial = volume_serial()
        self.env.write_password()

    def run_program(self):
        program = self.env.start_program()
        self.addCleanup(program.kill)
        program.wait_main()
        return program

    def assertTables(self, expected):
        for table in TABLES:
            self.assertEqual(self.env.values(table), expected, table)

    def dismiss(self, program, caption, text):
        """Waits for a box, checks its text, and dismisses it with Enter."""
        box = program.wait_box(caption)
        self.assertIn(text, program.box_text(box))
        program.key(box, "Return")
        deadline = time.time() + 10
        while box in program.boxes(caption):
            if time.time() > deadline:
                self.fail("the box %r stayed after Enter" % caption)
            time.sleep(0.05)
