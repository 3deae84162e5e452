"""The apply command and the ways of closing, end to end."""

import time
import unittest

import harness
from harness import FAILURE_TEXT, SUCCESS_TEXT, TABLES


def setUpModule():
    global env
    env = harness.ProgramTestCase.env = harness.Environment()


def tearDownModule():
    env.close()


def shown(text):
    """A box's text as the clipboard holds it: line breaks as LF."""
    return text.replace("\r\n", "\n")


class Apply(harness.ProgramTestCase):
    def test_success_writes_every_row_of_the_three_tables_and_ends(self):
        for column in ("VARCHAR(8)", "CHAR(8)"):
            with self.subTest(column=column):
                env.create_database({t: column for t in TABLES}, rows=3)
                program = self.run_program()
                program.key(program.main, "Return")  # the focus is on "Aplicar"
                box = program.wait_box()
                self.assertIn(shown(SUCCESS_TEXT), program.box_text(box))
                # The message comes after the commit: the rows are permanent already.
                self.assertTables({self.serial: 3})
                program.key(box, "Return")
                self.assertEqual(program.wait_exit(), 0)
                self.assertTables({self.serial: 3})

    def test_tables_without_rows_succeed(self):
        env.create_database(rows=0)
        program = self.run_program()
        program.key(program.main, "space")
        box = program.wait_box()
        self.assertIn(shown(SUCCESS_TEXT), program.box_text(box))
        program.key(box, "Escape")  # any way of dismissing it does the same
        self.assertEqual(program.wait_exit(), 0)

    def test_a_failing_statement_undoes_the_whole_press(self):
        for broken in ({"LEITORA36": None}, {"LEITORA36": ""}, {"LEITORA": "VARCHAR(4)"}):
            with self.subTest(broken=broken):
                schema = dict(harness.DEFAULT_SCHEMA)
                schema.update(broken)
                env.create_database(schema, rows=3)
                program = self.run_program()
                program.key(program.main, "Return")
                box = program.wait_box()
                self.assertIn(FAILURE_TEXT, program.box_text(box))
                program.key(box, "Return")
                self.assertEqual(program.wait_exit(), 0)
                for table, column in schema.items():
                    if column and "CHAR" in column:
                        self.assertEqual(env.values(table), {"OLD": 3}, table)

    def test_a_second_press_while_the_message_is_up_applies_again(self):
        env.create_database(rows=2)
        program = self.run_program()
        program.key(program.main, "Return")
        first = program.wait_box()
        # The result message has no owner: the main window still answers.
        program.key(program.main, "Return")
        deadline = time.time() + 30
        while len(program.boxes()) < 2 and time.time() < deadline:
            time.sleep(0.05)
        boxes = program.boxes()
        self.assertEqual(len(boxes), 2)
        for box in boxes:
            self.assertIn(shown(SUCCESS_TEXT), program.box_text(box))
        for box in reversed(boxes):
            program.key(box, "Return")
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({self.serial: 2})
        del first

    def test_every_way_of_closing_changes_nothing(self):
        env.create_database(rows=2)
        for keys in (["Tab", "Return"], ["Tab", "space"], ["alt+F4"], None):
            with self.subTest(keys=keys):
                program = self.run_program()
                if keys:
                    program.key(program.main, *keys)
                else:
                    program.close_request(program.main)  # the close box, the task bar's Close
                self.assertEqual(program.wait_exit(), 0)
                self.assertTables({"OLD": 2})

    def test_escape_does_nothing(self):
        env.create_database(rows=1)
        program = self.run_program()
        program.key(program.main, "Escape")
        time.sleep(0.5)
        self.assertIsNone(program.process.poll())
        self.assertEqual(program.boxes(), [])
        program.key(program.main, "Tab", "Return")
        self.assertEqual(program.wait_exit(), 0)
        self.assertTables({"OLD": 1})


if __name__ == "__main__":
    unittest.main(verbosity=2)
