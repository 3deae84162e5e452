"""Atomicity under faults: the server killed at a random moment of an apply
over large tables leaves the three tables all as before or all new."""

import os
import random
import shutil
import time
import unittest

import harness
from harness import TABLES

ROWS = int(os.environ.get("TOVRIN_ATOMICITY_ROWS", "100000"))
RUNS = int(os.environ.get("TOVRIN_ATOMICITY_RUNS", "20"))


def setUpModule():
    global env
    env = harness.Environment()


def tearDownModule():
    env.close()


class Atomicity(unittest.TestCase):
    def test_killed_server_leaves_all_or_nothing(self):
        serial = harness.volume_serial()
        env.write_password()
        env.create_database(rows=ROWS)
        template = harness.DATABASE + ".template"
        env.stop_server()
        shutil.copy2(harness.DATABASE, template)
        env.start_server()

        # How long a whole apply takes here, to aim the kills inside it.
        program = env.start_program()
        self.addCleanup(program.kill)
        program.wait_main()
        started = time.time()
        program.key(program.main, "Return")
        box = program.wait_box(timeout=300)
        duration = time.time() - started
        program.key(box, "Return")
        self.assertEqual(program.wait_exit(), 0)

        rng = random.Random(20261218)
        outcomes = []
        for run in range(RUNS):
            env.stop_server()
            shutil.copy2(template, harness.DATABASE)
            env.start_server()
            program = env.start_program()
            program.wait_main()
            program.key(program.main, "Return")
            time.sleep(rng.uniform(0.0, duration * 1.1))
            env.kill_server()
            program.kill()
            env.start_server()
            states = [env.values(t) for t in TABLES]
            with self.subTest(run=run):
                self.assertIn(states, ([{"OLD": ROWS}] * 3, [{serial: ROWS}] * 3))
            outcomes.append("new" if states[0] == {serial: ROWS} else "old")
        print("outcomes:", " ".join(outcomes))


if __name__ == "__main__":
    unittest.main(verbosity=2)
