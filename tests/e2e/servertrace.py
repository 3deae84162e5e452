"""The server's trace of what its clients do, read as it goes."""

import itertools
import os
import re
import subprocess
import threading
import time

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
    event is [pid, name, table, lines]: the client's process, the event's
    name, the table of its UPDATE statement, if any, and its record's lines."""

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
                    event = [None, match.group(1), None, []]
                    self.events.append(event)
                    continue
                if event is None:
                    continue
                event[3].append(line)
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
            return [(name, table) for p, name, table, _ in self.events
                    if p == pid and (names is None or name in names)]

    def records(self, pid, name):
        """The lines of each record of one kind of event of a process."""
        self.sync()
        with self.lock:
            return ["\n".join(lines) for p, n, _, lines in self.events if p == pid and n == name]

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.reader.join(timeout=10)
        self.process.stdout.close()
