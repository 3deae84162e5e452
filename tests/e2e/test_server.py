"""The server unreachable at start, a lost link during an apply, and the end
of the session, end to end."""

import signal
import unittest

import harness
from harness import ERROR_CAPTION, FAILURE_TEXT, SUCCESS_TEXT


def setUpModule():
    global env
    env = harness.ProgramTestCase.env = harness.Environment()


def tearDownModule():
    env.close()


class Server(harness.ProgramTestCase):
    def setUp(self):
        super().setUp()
        env.create_database(rows=3)

    def test_server_down_at_start_then_up(self):
        env.stop_server()
        try:
            program = self.run_program()  # shown without any message
            self.assertEqual(program.boxes(ERROR_CAPTION), [])
            program.key(program.main, "Return")
            self.dismiss(program, ERROR_CAPTION,
                         'Unable to complete network request to host "localhost".')
            self.assertIsNone(program.process.poll())  # the window stays open
        finally:
            env.start_server()
        program.key(program.main, "Return")
        self.dismiss(program, harness.MAIN_CAPTION, SUCCESS_TEXT.replace("\r\n", "\n"))
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({self.serial: 3})

    def test_lost_link_during_an_apply(self):
        # Another transaction holds a row of LEITORA, so the apply waits in its
        # second statement; then the server dies under it.
        try:
            with env.row_held():
                program = self.run_program()
                program.key(program.main, "Return")
                env.wait_for_lock(program)
                self.assertEqual(program.boxes(), [])  # still waiting
                env.kill_server()
                self.dismiss(program, harness.MAIN_CAPTION, FAILURE_TEXT)
                self.dismiss(program, ERROR_CAPTION, "Transaction is not active.")
                self.assertIsNone(program.process.poll())
                for _ in range(2):
                    program.key(program.main, "Return")
                    self.dismiss(program, ERROR_CAPTION, "Cannot perform operation -- DB is not open.")
                program.key(program.main, "Tab", "Return")  # "Cancelar"
                self.assertEqual(program.wait_exit(), 0)
        finally:
            env.start_server()
        self.assertTables({"OLD": 3})

    def test_without_the_client_library_the_start_fails(self):
        program = env.start_program(without_client_library=True)
        self.addCleanup(program.kill)
        box = program.wait_box("Application Error")
        text = program.box_text(box)
        self.assertRegex(text, r"\nException EIBClientError in module tovrin at [0-9A-F]{8}\.\n"
                               r"InterBase library gds32\.dll not found in the path\. Please install "
                               r"InterBase to use this functionality\.\n")
        self.assertEqual(program.windows(harness.MAIN_CAPTION), [])  # never shown
        program.key(box, "Return")
        self.assertEqual(program.wait_exit(), 1)

    def test_sigterm_ends_at_once_with_status_0(self):
        # While the window is open, while the success message is up, and while
        # the failure message is up with the first updates still pending.
        for moment in ("window", "success", "failure"):
            with self.subTest(moment=moment):
                schema = dict(harness.DEFAULT_SCHEMA)
                if moment == "failure":
                    schema["LEITORA36"] = None
                env.create_database(schema, rows=3)
                program = self.run_program()
                if moment != "window":
                    program.key(program.main, "Return")
                    program.wait_box()
                program.process.send_signal(signal.SIGTERM)
                self.assertEqual(program.wait_exit(), 0)
                expected = {self.serial: 3} if moment == "success" else {"OLD": 3}
                for table, column in schema.items():
                    if column:
                        self.assertEqual(env.values(table), expected, table)


if __name__ == "__main__":
    unittest.main(verbosity=2)
