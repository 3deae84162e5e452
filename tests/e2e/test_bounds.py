"""Ends of the session while the main thread waits: for a row that another
transaction holds, for a server that has gone silent (in the attach at start,
in the attach of "Aplicar", with the window idle or during an apply), in a
long statement of the in-process engine, or for a display that does not
answer. Each end comes within the bound of its road and leaves the tables
all old:
- a wait that can be cancelled ends in the usual order, at once;
- a silent server gets its connection closed by force (at 2 s);
- what nothing else reaches ends with the process (at 4 s)."""

import contextlib
import os
import signal
import subprocess
import sys
import time
import unittest

import harness
from harness import MAIN_CAPTION, SilentServer
from servertrace import Trace
from sessiontools import FORCED_WITHIN, LAST_STEP_WITHIN, ORDERLY_WITHIN, sanitizer_report

# Rows of the table whose update is under way in the long statement: its
# update takes the in-process engine several seconds.
LONG_ROWS = 3000000

# What the server sees of an apply cancelled in its update of LEITORA: the
# update failed (as cancelled, CANCELLED below), the two statements prepared
# so far freed, the update of CONTROLADORA rolled back, the detach.
CANCELLED_APPLY = [("FAILED EXECUTE_STATEMENT_FINISH", "LEITORA"),
                   ("ERROR AT JStatement::execute", None),
                   ("FREE_STATEMENT", "LEITORA"), ("FREE_STATEMENT", "CONTROLADORA"),
                   ("ROLLBACK_TRANSACTION", None), ("DETACH_DATABASE", None)]
CANCELLED = "335544794 : operation was cancelled"

# case, signal, the bound of the road that must end it, what the server sees
# of the program from the apply on, among the events named there (None: not
# checked; []: nothing at all).
CASES = [
    ("held_row", "SIGTERM", ORDERLY_WITHIN, CANCELLED_APPLY),
    ("held_row", "SIGHUP", ORDERLY_WITHIN, CANCELLED_APPLY),
    ("held_row", "SIGINT", ORDERLY_WITHIN, CANCELLED_APPLY),
    ("silent_server_idle", "SIGTERM", FORCED_WITHIN, None),
    ("silent_server_apply", "SIGTERM", FORCED_WITHIN, None),
    ("silent_attach_at_start", "SIGTERM", LAST_STEP_WITHIN, []),
    ("silent_attach_of_apply", "SIGTERM", LAST_STEP_WITHIN, []),
    ("long_update_direct", "SIGTERM", LAST_STEP_WITHIN, []),
    ("silent_display", "SIGTERM", LAST_STEP_WITHIN, None),
]


def setUpModule():
    global env, trace
    env = harness.ProgramTestCase.env = harness.Environment()
    trace = Trace(env)


def tearDownModule():
    trace.close()
    env.close()


def cpu_seconds(pid):
    """Processor time a process has spent so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def x_server_pid():
    with open(os.path.join(env.x11_dir, "pids")) as f:
        return int(f.readline())


class BoundedEnds(harness.ProgramTestCase):
    def start(self, cleanup, through_server=True, extra=None, wait_main=True):
        program = env.start_program(through_server, extra=extra)
        cleanup.callback(program.kill)
        if wait_main:
            program.wait_main()
        return program

    def apply(self, program):
        program.key(program.main, "Return")  # "Aplicar"

    # Each case brings a program to its wait, yields it, and undoes what it
    # did to the server or the display once the program has ended.

    @contextlib.contextmanager
    def held_row(self, cleanup):
        with env.row_held():
            program = self.start(cleanup)
            self.apply(program)
            env.wait_for_lock(program)
            self.assertEqual(program.boxes(), [])  # still waiting
            yield program

    @contextlib.contextmanager
    def silent_server(self, cleanup, apply):
        with env.row_held():
            program = self.start(cleanup)
            if apply:
                self.apply(program)
                env.wait_for_lock(program)
            env.pause_server()
            try:
                yield program
            finally:
                env.resume_server()

    def silent_server_idle(self, cleanup):
        return self.silent_server(cleanup, apply=False)

    def silent_server_apply(self, cleanup):
        return self.silent_server(cleanup, apply=True)

    @contextlib.contextmanager
    def silent_attach_at_start(self, cleanup):
        # The window is not shown yet: the attach runs before.
        server = SilentServer()
        cleanup.callback(server.close)
        server.listen()
        program = self.start(cleanup, extra={"FIREBIRD": env.client_conf(server.port)},
                             wait_main=False)
        server.wait_link()
        yield program

    @contextlib.contextmanager
    def silent_attach_of_apply(self, cleanup):
        # Nothing answers at start, so the attach is left pending; the
        # server is silent when "Aplicar" attaches.
        server = SilentServer()
        cleanup.callback(server.close)
        program = self.start(cleanup, extra={"FIREBIRD": env.client_conf(server.port)})
        server.listen()
        self.apply(program)
        server.wait_link()
        yield program

    @contextlib.contextmanager
    def long_update_direct(self, cleanup):
        program = self.start(cleanup, through_server=False)
        idle = cpu_seconds(program.process.pid)
        self.apply(program)
        # Well into the update of CONTROLADORA: the rest of the apply takes
        # the in-process engine milliseconds.
        deadline = time.time() + 30
        while cpu_seconds(program.process.pid) < idle + 2.0:
            if time.time() > deadline or program.process.poll() is not None:
                self.fail("the update did not start")
            time.sleep(0.02)
        self.assertEqual(program.boxes(), [])
        yield program

    @contextlib.contextmanager
    def silent_display(self, cleanup):
        # The failure message is up, with the update of CONTROLADORA and
        # LEITORA pending; then the display stops answering.
        program = self.start(cleanup)
        self.apply(program)
        program.wait_box(MAIN_CAPTION)
        os.kill(x_server_pid(), signal.SIGSTOP)
        try:
            yield program
        finally:
            os.kill(x_server_pid(), signal.SIGCONT)

    @staticmethod
    def rows(case):
        rows = {table: 3 for table in harness.TABLES}
        if case == "long_update_direct":
            rows["CONTROLADORA"] = LONG_ROWS
        return rows

    def prepare(self, case):
        schema = dict(harness.DEFAULT_SCHEMA)
        if case == "silent_display":
            schema["LEITORA36"] = "VARCHAR(4)"  # the apply fails there
        env.create_database(schema, rows=self.rows(case))

    def assertEndedWithin(self, program, started, within):
        try:
            status = program.process.wait(timeout=within)
        except subprocess.TimeoutExpired:
            self.fail("did not end within %.1f s" % within)
        elapsed = time.time() - started
        print("ended after %.2f s (bound %.1f s)" % (elapsed, within), file=sys.stderr)
        self.assertLessEqual(elapsed, within)
        self.assertEqual(status, 0)
        self.assertEqual(sanitizer_report(program.process.stderr.read()), [])

    def test_every_wait_ends_within_its_bound(self):
        for case, end, within, seen in CASES:
            with self.subTest(case=case, end=end), contextlib.ExitStack() as cleanup:
                self.prepare(case)
                with getattr(self, case)(cleanup) as program:
                    started = time.time()
                    program.process.send_signal(getattr(signal, end))
                    self.assertEndedWithin(program, started, within)
                pid = program.process.pid
                if seen is not None:
                    names = {name for name, _ in seen} or None
                    self.assertEqual(trace.of(pid, names=names), seen)
                if seen == CANCELLED_APPLY:
                    self.assertIn(CANCELLED, trace.records(pid, "ERROR AT JStatement::execute")[0])
                for table, rows in self.rows(case).items():
                    self.assertEqual(env.values(table), {"OLD": rows}, table)


if __name__ == "__main__":
    unittest.main(verbosity=2)
