"""The end of the session, end to end: SIGTERM, SIGHUP, SIGINT and a real
session manager's shutdown, whatever the program is doing, through the
server and with the database opened directly by the client library;
checkpoints of the session. The ends where the main thread waits are in
test_bounds."""

import contextlib
import os
import signal
import subprocess
import time
import unittest

import harness
from harness import DATABASE, ERROR_CAPTION, MAIN_CAPTION
from servertrace import Trace
from sessiontools import ORDERLY_WITHIN, XSession, sanitizer_report


def setUpModule():
    global env, trace
    env = harness.ProgramTestCase.env = harness.Environment()
    trace = Trace(env)


def tearDownModule():
    trace.close()
    env.close()


def freed_then(ending):
    """What the server sees at the end of a run whose apply prepared the
    three statements: each freed, last created first, then the end of the
    transaction, then the detach."""
    return [("FREE_STATEMENT", "LEITORA36"), ("FREE_STATEMENT", "LEITORA"),
            ("FREE_STATEMENT", "CONTROLADORA"), (ending, None), ("DETACH_DATABASE", None)]


# state: (what the server sees at the end, what the tables hold after it)
STATES = {
    # The window is up, the database attached at start.
    "idle": ([("DETACH_DATABASE", None)], "old"),
    # The application's error display: no database file, so the start of the
    # transaction fails; nothing is attached.
    "error": ([], None),
    # The success message: the updates are committed (retaining).
    "success": (freed_then("COMMIT_TRANSACTION"), "new"),
    # The failure message with the first two updates pending: the third
    # statement is prepared but refuses the text before execution.
    "failure": (freed_then("ROLLBACK_TRANSACTION"), "old"),
}

# A row for every state on each road, the signals taking turns so that each
# one ends the run on both roads; the session manager's end for every state
# through the server and for one directly. Every kind of end meets the
# success state through the server, where the teardown's commit is what
# tells it from the server's own clean-up of a link that went away.
CASES = [
    ("SIGTERM", "idle", True), ("SIGHUP", "error", True),
    ("SIGINT", "success", True), ("SIGTERM", "failure", True),
    ("SIGTERM", "success", True), ("SIGHUP", "success", True),
    ("SIGHUP", "idle", False), ("SIGINT", "error", False),
    ("SIGTERM", "success", False), ("SIGHUP", "failure", False),
    ("xsm", "idle", True), ("xsm", "error", True),
    ("xsm", "success", True), ("xsm", "failure", True),
    ("xsm", "success", False),
]

# The save type of the shutdown, by state: each of them once at least.
SHUTDOWN_SAVE_TYPES = {"idle": "Local", "error": "Global", "success": "Both", "failure": "Both"}


class EndOfSession(harness.ProgramTestCase):
    def prepare(self, state):
        if state == "error":
            if os.path.exists(DATABASE):
                os.remove(DATABASE)
            return
        schema = dict(harness.DEFAULT_SCHEMA)
        if state == "failure":
            schema["LEITORA36"] = "VARCHAR(4)"
        env.create_database(schema, rows=3)

    def start(self, cleanup, through_server, session=None):
        program = env.start_program(through_server,
                                    extra=session.program_environment() if session else None)
        cleanup.callback(program.kill)
        program.wait_main()
        return program

    def bring_to(self, program, state):
        if state == "idle":
            return
        program.key(program.main, "Return")  # "Aplicar"
        program.wait_box(ERROR_CAPTION if state == "error" else MAIN_CAPTION)

    def assertEndedInTime(self, program, started):
        """Ended in its usual order, well before the connections would be
        closed by force: within ORDERLY_WITHIN of started, with status 0 and
        no report of a sanitizer."""
        try:
            status = program.process.wait(timeout=ORDERLY_WITHIN)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end within %s s" % ORDERLY_WITHIN)
        self.assertLessEqual(time.time() - started, ORDERLY_WITHIN)
        self.assertEqual(status, 0)
        self.assertEqual(sanitizer_report(program.process.stderr.read()), [])

    def assertEnded(self, program, started, through_server, state):
        """Ended in time; the server saw the teardown's order; the tables are
        all old or all new."""
        self.assertEndedInTime(program, started)
        seen, tables = STATES[state]
        if through_server:
            self.assertEqual(trace.of(program.process.pid), seen)
        else:  # the client library opened the file itself
            self.assertEqual(trace.of(program.process.pid, names=None), [])
        if tables is not None:
            self.assertTables({"OLD": 3} if tables == "old" else {self.serial: 3})

    def test_every_end_in_every_state(self):
        for end, state, through_server in CASES:
            with self.subTest(end=end, state=state, through_server=through_server), \
                    contextlib.ExitStack() as cleanup:
                self.prepare(state)
                session = XSession(env.display) if end == "xsm" else None
                if session:
                    cleanup.callback(session.close)
                program = self.start(cleanup, through_server, session)
                self.bring_to(program, state)
                if session:
                    # The end begins once the user has confirmed it in xsm.
                    session.shutdown(SHUTDOWN_SAVE_TYPES[state])
                    started = time.time()
                else:
                    started = time.time()
                    program.process.send_signal(getattr(signal, end))
                self.assertEnded(program, started, through_server, state)
                if session:
                    # xsm saves the session once its clients are gone; the
                    # program is not among those a later session starts.
                    session.wait_end()
                    saved = session.saved_session()
                    self.assertIsNotNone(saved)
                    self.assertNotIn(harness.PROGRAM, saved)

    def test_a_checkpoint_changes_nothing(self):
        env.create_database(rows=3)
        session = XSession(env.display)
        self.addCleanup(session.close)
        cleanup = contextlib.ExitStack()
        self.addCleanup(cleanup.close)
        program = self.start(cleanup, True, session)
        for save_type in ("Global", "Both"):
            with self.subTest(save_type=save_type):
                session.checkpoint(save_type)
                time.sleep(0.5)
                self.assertIsNone(program.process.poll())
                self.assertEqual(trace.of(program.process.pid), [])
        # The window still takes input: "Aplicar" runs as ever.
        program.key(program.main, "Return")
        self.dismiss(program, MAIN_CAPTION, "agora foram atribuidas a este computador")
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({self.serial: 3})
        self.assertIsNone(session.process.poll())  # xsm is unharmed


if __name__ == "__main__":
    unittest.main(verbosity=2)
