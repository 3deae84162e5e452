#!/usr/bin/python3
"""The benchmarks of the program, run inside scripts/sandbox.sh (bench/run.sh
enters it). Starts a Firebird server on the sandbox's loopback and an Xvfb
display, measures, stops both and prints a Markdown table.

  bench.py --build DIR [--smoke] [--runs N] [--output FILE]

DIR is a build of the project that holds app/tovrin and bench/bench_*.
"""

import argparse
import os
import pty
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import termios
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCRIPTS = os.path.join(ROOT, "scripts")
DATABASE = "/Pallumo/PALLUMO.FDB"
PASSWORD_FILE = "/etc/pallumo/tovrin.password"
TABLES = ("CONTROLADORA", "LEITORA", "LEITORA36")
TEXT = "1A2B3C4D"  # an 8-character text, as the volume serial text is
# Client points of the window's buttons (the stored layout: x 8, width 97;
# "Aplicar" at y 48, "Cancelar" at y 80, both 25 high).
APLICAR = "56,60"
CANCELAR = "56,92"


class BenchError(Exception):
    """A measurement could not be made (not a figure that misses its goal)."""


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                values[key] = value
    return values


def parse_keys(output):
    values = {}
    for line in output.splitlines():
        key, sep, value = line.partition("=")
        if sep:
            values[key.strip()] = value.strip()
    return values


def cpu_ns(pid):
    """Processor time a process has spent so far, in nanoseconds."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


class Bench:
    def __init__(self, build, smoke, runs):
        self.build = build
        self.smoke = smoke
        self.runs = runs
        self.program = os.path.join(build, "app", "tovrin")
        self.tool = lambda name: os.path.join(build, "bench", name)
        for path in (self.program, self.tool("bench_apply"), self.tool("bench_attach"),
                     self.tool("bench_bareqt"), self.tool("bench_x")):
            if not os.access(path, os.X_OK):
                raise BenchError("missing %s: build the project first" % path)
        self.state = tempfile.mkdtemp(prefix="tovrin-bench-")
        self.masters = os.path.join(self.state, "databases")
        self.fb_dir = os.path.join(self.state, "firebird")
        self.x11_dir = os.path.join(self.state, "x11")
        self.started = []

    # --- environment -----------------------------------------------------

    def start(self):
        subprocess.run([os.path.join(SCRIPTS, "firebird", "server.sh"), "start", self.fb_dir],
                       check=True)
        self.started.append("firebird")
        fb = read_env(os.path.join(self.fb_dir, "env"))
        subprocess.run([os.path.join(SCRIPTS, "x11", "display.sh"), "start", self.x11_dir],
                       check=True)
        self.started.append("x11")
        x11 = read_env(os.path.join(self.x11_dir, "env"))
        self.password = fb["FB_PASSWORD"]
        env = {k: v for k, v in os.environ.items()
               if k not in ("ISC_USER", "ISC_PASSWORD", "QT_QPA_PLATFORM", "FIREBIRD")}
        env["DISPLAY"] = x11["DISPLAY"]
        env["XDG_RUNTIME_DIR"] = os.path.join(self.state, "runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
        # isql-fb and fbtracemgr take the login from here, not from their
        # command lines.
        self.isql_env = dict(env, ISC_USER="SYSDBA", ISC_PASSWORD=self.password)
        # The program and the bench tools reach the server through the
        # client library's own configuration (a plain path, as the program
        # opens it).
        self.client_env = dict(env, FIREBIRD=fb["FB_REMOTE_CONF"])
        os.makedirs("/etc/pallumo", exist_ok=True)
        with open(PASSWORD_FILE, "w") as f:
            f.write(self.password)
        os.chmod(PASSWORD_FILE, 0o640)
        os.makedirs(self.masters)
        shutil.chown(self.masters, "firebird", "firebird")
        os.chmod(self.state, 0o755)

    def stop(self):
        if "x11" in self.started:
            subprocess.run([os.path.join(SCRIPTS, "x11", "display.sh"), "stop", self.x11_dir])
        if "firebird" in self.started:
            subprocess.run([os.path.join(SCRIPTS, "firebird", "server.sh"), "stop", self.fb_dir])
        shutil.rmtree(self.state, ignore_errors=True)

    # --- databases -------------------------------------------------------

    def isql(self, sql, database=None, timeout=1800):
        args = ["isql-fb", "-q", "-b"] + ([database] if database else [])
        result = subprocess.run(args, input=sql, capture_output=True, text=True,
                                env=self.isql_env, timeout=timeout)
        if result.returncode != 0 or "Statement failed" in result.stderr:
            raise BenchError("isql-fb failed: %s" % result.stderr.strip())
        return result.stdout

    def make_master(self, rows):
        """Each size's database, made once: three device tables of rows rows."""
        path = os.path.join(self.masters, "devices-%d.fdb" % rows)
        sql = ["CREATE DATABASE 'localhost:%s' PAGE_SIZE 8192;" % path]
        for table in TABLES:
            sql.append("CREATE TABLE %s (ID INTEGER NOT NULL PRIMARY KEY, "
                       "DESCRICAO VARCHAR(40), SERIALNUM VARCHAR(8));" % table)
        sql += ["COMMIT;", "SET TERM ^ ;"]
        for table in TABLES:
            sql.append("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < %d) DO BEGIN "
                       "INSERT INTO %s VALUES (:I, 'Dispositivo ' || :I, '00000000'); "
                       "I = I + 1; END END^" % (rows, table))
        sql += ["SET TERM ; ^", "COMMIT;"]
        self.isql("\n".join(sql) + "\n")
        return path

    def fresh(self, master):
        """A fresh copy of master at the program's path (a new file each time)."""
        temporary = DATABASE + ".new"
        shutil.copyfile(master, temporary)
        shutil.chown(temporary, "firebird", "firebird")
        os.chmod(temporary, 0o660)
        os.rename(temporary, DATABASE)

    def check_written(self, rows, text):
        out = self.isql("SET LIST ON;\n" + "".join(
            "SELECT COUNT(*) AS N FROM %s WHERE SERIALNUM = '%s';\n" % (t, text) for t in TABLES),
            database="localhost:" + DATABASE)
        counts = [int(line.split()[1]) for line in out.splitlines() if line.startswith("N ")]
        if counts != [rows] * 3:
            raise BenchError("the apply did not write every row: %s" % counts)

    # --- one run of each side ------------------------------------------

    def run_tool(self, args, timeout=1800):
        result = subprocess.run(args, capture_output=True, text=True, env=self.client_env,
                                timeout=timeout)
        if result.returncode != 0:
            raise BenchError("%s failed (%s): %s" % (os.path.basename(args[0]),
                                                       result.returncode, result.stderr.strip()))
        return parse_keys(result.stdout)

    def apply_components(self, rows):
        out = self.run_tool([self.tool("bench_apply"), DATABASE, PASSWORD_FILE, TEXT])
        self.check_written(rows, TEXT)
        return int(out["apply_us"]) / 1000.0, int(out["cpu_us"]) / 1000.0

    def apply_isql(self, rows):
        """isql-fb runs the three updates and a COMMIT; timed from sending them
        to the answer of a marker query sent behind them (connect not timed)."""
        master, slave = pty.openpty()
        attributes = termios.tcgetattr(slave)
        attributes[3] &= ~termios.ECHO
        termios.tcsetattr(slave, termios.TCSANOW, attributes)
        process = subprocess.Popen(["isql-fb", "-q", "localhost:" + DATABASE],
                                   stdin=slave, stdout=slave, stderr=slave,
                                   env=self.isql_env, close_fds=True)
        os.close(slave)
        seen = bytearray()

        def until(marker, timeout=1800):
            deadline = time.monotonic() + timeout
            while marker not in seen:
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([master], [], [], left)[0]:
                    raise BenchError("isql-fb did not answer: %s" % seen.decode(errors="replace"))
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise BenchError("isql-fb ended: %s" % seen.decode(errors="replace"))
                seen.extend(chunk)

        try:
            os.write(master, b"SELECT 'BENCH' || 'READY' FROM RDB$DATABASE;\n")
            until(b"BENCHREADY")
            del seen[:]
            work = "".join("UPDATE %s SET SERIALNUM = '%s';\n" % (t, TEXT) for t in TABLES)
            work += "COMMIT;\nSELECT 'BENCH' || 'DONE' FROM RDB$DATABASE;\n"
            cpu_start = cpu_ns(process.pid)
            start = time.monotonic()
            os.write(master, work.encode())
            until(b"BENCHDONE")
            elapsed = time.monotonic() - start
            cpu = (cpu_ns(process.pid) - cpu_start) / 1e6
            if b"Statement failed" in seen or b"SQLSTATE" in seen:
                raise BenchError("isql-fb failed: %s" % seen.decode(errors="replace"))
            os.write(master, b"quit;\n")
            process.wait(timeout=60)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            os.close(master)
        self.check_written(rows, TEXT)
        return elapsed * 1000.0, cpu

    def apply_program(self, rows):
        """The real program: a click on "Aplicar" to its success box."""
        out = self.run_tool([self.tool("bench_x"), "--apply", APLICAR, "--dismiss", "--",
                             self.program])
        if out.get("exit") != "0":
            raise BenchError("the program ended with %s" % out.get("exit"))
        return int(out["apply_us"]) / 1000.0

    def startup_window(self, program, *args):
        out = self.run_tool([self.tool("bench_x"), "--close", CANCELAR, "--", program, *args])
        if out.get("exit") != "0":
            raise BenchError("%s ended with %s" % (program, out.get("exit")))
        return int(out["map_us"]) / 1000.0, int(out["maxrss_kb"]) / 1024.0

    def attach_bare(self):
        out = self.run_tool([self.tool("bench_attach"), DATABASE, PASSWORD_FILE])
        return int(out["attach_us"]) / 1000.0

    def attach_isql(self):
        start = time.monotonic()
        self.isql("quit;\n", database="localhost:" + DATABASE)
        return (time.monotonic() - start) * 1000.0

    # --- statement preparations ----------------------------------------

    def count_prepares(self, master):
        """Two applies in one run of the program (the second while the first
        success box is up), recorded by the server's trace."""
        self.fresh(master)
        config = os.path.join(self.state, "trace.conf")
        with open(config, "w") as f:
            f.write("database = %[\\\\/]PALLUMO.FDB\n{\n  enabled = true\n"
                    "  log_connections = true\n  log_transactions = true\n"
                    "  log_statement_prepare = true\n  log_statement_free = true\n"
                    "  log_statement_start = true\n  log_statement_finish = true\n"
                    "  log_errors = true\n  time_threshold = 0\n}\n")
        log_path = os.path.join(self.state, "trace.log")
        with open(log_path, "wb") as log:
            tracer = subprocess.Popen(
                ["fbtracemgr", "-se", "localhost:service_mgr", "-start", "-name", "bench",
                 "-config", config],
                stdout=log, stderr=subprocess.STDOUT, env=self.isql_env)
        try:
            deadline = time.monotonic() + 10
            while b"started" not in open(log_path, "rb").read():
                if time.monotonic() > deadline or tracer.poll() is not None:
                    raise BenchError("the trace did not start: %s" % open(log_path).read())
                time.sleep(0.05)
            out = self.run_tool([self.tool("bench_x"), "--apply", APLICAR, "--second-press",
                                 "--dismiss", "--", self.program])
            if out.get("exit") != "0":
                raise BenchError("the program ended with %s" % out.get("exit"))
            deadline = time.monotonic() + 15
            while b"DETACH_DATABASE" not in open(log_path, "rb").read():
                if time.monotonic() > deadline:
                    raise BenchError("the trace shows no detach")
                time.sleep(0.1)
        finally:
            tracer.terminate()
            try:
                tracer.wait(timeout=10)
            except subprocess.TimeoutExpired:
                tracer.kill()
                tracer.wait()
        trace = open(log_path, "rb").read().decode(errors="replace")
        prepares = sum(1 for line in trace.splitlines() if "PREPARE_STATEMENT" in line)
        commits = sum(1 for line in trace.splitlines() if "COMMIT_RETAINING" in line)
        return prepares, commits

    # --- the whole run ---------------------------------------------------

    def alternate(self, sides, runs, before=None):
        """runs rounds; each round runs every side once, the order rotating."""
        results = {name: [] for name, _ in sides}
        for run in range(runs):
            order = sides[run % len(sides):] + sides[:run % len(sides)]
            for name, measure in order:
                if before:
                    before()
                results[name].append(measure())
        return results

    def measure(self):
        sizes = [10_000] if self.smoke else [10_000, 100_000, 1_000_000]
        report = {"sizes": sizes, "apply": {}, "runs": self.runs}
        for rows in sizes:
            started = time.monotonic()
            master = self.make_master(rows)
            print("# made the database of %d rows per table in %.1f s"
                  % (rows, time.monotonic() - started), file=sys.stderr, flush=True)
            sides = [("components", lambda: self.apply_components(rows)),
                     ("isql", lambda: self.apply_isql(rows)),
                     ("program", lambda: self.apply_program(rows))]
            # The server's own time varies by ±25 % from run to run on these
            # machines; the cheaper sizes get more runs.
            runs = self.runs if self.smoke or rows >= 1_000_000 else 3 * self.runs
            result = self.alternate(sides, runs, before=lambda: self.fresh(master))
            for side in ("components", "isql"):
                result[side + "_cpu"] = [cpu for _, cpu in result[side]]
                result[side] = [ms for ms, _ in result[side]]
            result["runs"] = runs
            report["apply"][rows] = result
            print("# apply, %d rows: done" % rows, file=sys.stderr, flush=True)
            if rows == sizes[0]:
                small = master

        self.fresh(small)
        # The floor: the bare window that also loads the client library and
        # attaches as the program does, before showing itself.
        windows = {"program": (self.program,), "bareqt": (self.tool("bench_bareqt"),),
                   "floor": (self.tool("bench_bareqt"), DATABASE, PASSWORD_FILE)}
        shown = {name: [] for name in windows}
        sides = [(name, lambda name=name, command=command:
                  shown[name].append(self.startup_window(*command)))
                 for name, command in windows.items()]
        sides += [("attach", self.attach_bare), ("isql", self.attach_isql)]
        self.alternate(sides, 1)  # warm-up, not counted
        for values in shown.values():
            values.clear()
        startup = self.alternate(sides, self.runs)
        report["startup"] = {"program": [p[0] for p in shown["program"]],
                             "bareqt": [b[0] for b in shown["bareqt"]],
                             "floor": [f[0] for f in shown["floor"]],
                             "attach": startup["attach"], "isql": startup["isql"]}
        report["memory"] = {name: [v[1] for v in values] for name, values in shown.items()}
        print("# start-up and memory: done", file=sys.stderr, flush=True)

        report["prepares"], report["retaining_commits"] = self.count_prepares(small)
        return report


# --- the table --------------------------------------------------------------

def fmt(values, prec=1):
    return "%.*f [%.*f–%.*f]" % (prec, statistics.median(values), prec, min(values), prec,
                                 max(values))


def ratio(a, b):
    return statistics.median(a) / statistics.median(b)


def table(report, header):
    lines = [header, ""]
    sizes = report["sizes"]
    lines += ["### Apply: start of the transaction to the end of the retaining commit",
              "",
              "Three tables of N rows each (VARCHAR(8) SERIALNUM), a fresh copy of the same "
              "database before every run. *components*: `bench_apply`, the program's calls "
              "through `ibx` (start, three `ExecSQL` with an 8-character `P00`, "
              "`CommitRetaining`), timed in-process; *isql-fb*: the same three UPDATE "
              "statements and a COMMIT, timed from sending them to the answer of a marker "
              "query behind them; *program*: the real `tovrin`, from the click on \"Aplicar\" "
              "(XTest) to its success box being viewable (includes building and showing the "
              "box). Median [min–max] in ms, sides alternating; *paired*: the median [min–max] "
              "of the ratio within each round.",
              "",
              "| rows per table | runs | components (ms) | isql-fb (ms) | components / isql-fb "
              "| paired | program, click to box (ms) | program / isql-fb |",
              "|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for rows in sizes:
        r = report["apply"][rows]
        paired = [a / b for a, b in zip(r["components"], r["isql"])]
        lines.append("| %s | %d | %s | %s | **%.3f** | %.3f [%.2f–%.2f] | %s | %.3f |" % (
            "{:,}".format(rows), r["runs"], fmt(r["components"]), fmt(r["isql"]),
            ratio(r["components"], r["isql"]), statistics.median(paired), min(paired),
            max(paired), fmt(r["program"]), ratio(r["program"], r["isql"])))
    lines += ["", "Processor time that the client process itself spent in those runs (ms; "
              "`CLOCK_PROCESS_CPUTIME_ID` in `bench_apply`, `/proc/<pid>/schedstat` of "
              "isql-fb); the rest of the time the client waits for the server:", "",
              "| rows per table | components, client CPU (ms) | isql-fb, client CPU (ms) |",
              "|---:|---:|---:|"]
    for rows in sizes:
        r = report["apply"][rows]
        lines.append("| %s | %s | %s |" % ("{:,}".format(rows),
                                            fmt(r["components_cpu"], prec=2),
                                            fmt(r["isql_cpu"], prec=2)))
    if len(sizes) > 1:
        lines += ["", "Growth from one size to the next (ratio of medians; the row count grows "
                  "×10):", "",
                  "| from → to | components | isql-fb | program |", "|---|---:|---:|---:|"]
        for small, large in zip(sizes, sizes[1:]):
            a, b = report["apply"][small], report["apply"][large]
            lines.append("| %s → %s | ×%.2f | ×%.2f | ×%.2f |" % (
                "{:,}".format(small), "{:,}".format(large),
                ratio(b["components"], a["components"]), ratio(b["isql"], a["isql"]),
                ratio(b["program"], a["program"])))
    s = report["startup"]
    base = statistics.median(s["bareqt"]) + statistics.median(s["attach"])
    lines += ["", "### Start-up: start of the process to the window being viewable", "",
              "Watched by `bench_x` (an X client that starts the process and waits for "
              "its window, recognised by `_NET_WM_PID`, to be viewable in its openbox frame). "
              "Median [min–max] in ms of %d runs after one warm-up, alternating." % report["runs"],
              "", "| what | ms |", "|---|---:|",
              "| program `tovrin` (attach included) | %s |" % fmt(s["program"]),
              "| bare Qt 6 window with the same three widgets (`bench_bareqt`) | %s |"
              % fmt(s["bareqt"]),
              "| one attach, bare client library, in-process from `main` (`bench_attach`) | %s |"
              % fmt(s["attach"]),
              "| for comparison: isql-fb connect and quit, whole process | %s |" % fmt(s["isql"]),
              "| for comparison: bare Qt window that attaches first, one process (the memory "
              "floor below) | %s |" % fmt(s["floor"]),
              "| **program / (bare Qt + one attach)** | **%.3f** |"
              % (statistics.median(s["program"]) / base)]
    m = report["memory"]
    above = statistics.median(m["program"]) - statistics.median(m["floor"])
    lines += ["", "### Peak memory: window shown, then closed with \"Cancelar\"", "",
              "Peak resident size (`wait4` `ru_maxrss`), MiB, median [min–max] of %d runs, "
              "alternating. *floor*: `bench_bareqt` that first loads `libfbclient.so.2` and "
              "makes one attach (user name and password, same database and road as the "
              "program), detaching once the window has closed." % report["runs"], "",
              "| program `tovrin` | bare Qt window | floor: bare Qt + one attach "
              "| program / bare Qt | **program / floor** | program − floor (MiB) |",
              "|---:|---:|---:|---:|---:|---:|",
              "| %s | %s | %s | %.3f | **%.3f** | %.1f |" % (
                  fmt(m["program"]), fmt(m["bareqt"]), fmt(m["floor"]),
                  ratio(m["program"], m["bareqt"]), ratio(m["program"], m["floor"]), above)]
    lines += ["", "### Statement preparations", "",
              "One run of the program with two applies (\"Aplicar\", then again while the "
              "success box is up), counted in the server's trace: **%d** `PREPARE_STATEMENT` "
              "(expected 3), %d `COMMIT_RETAINING`." % (report["prepares"],
                                                       report["retaining_commits"])]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--runs", type=int)
    parser.add_argument("--output")
    args = parser.parse_args()
    if not os.path.exists("/Pallumo/.tovrin-test-sandbox"):
        print("bench.py: run it inside scripts/sandbox.sh (bench/run.sh does)", file=sys.stderr)
        return 2
    runs = args.runs or (2 if args.smoke else 5)
    header = "Measured %s on %s cores (`nproc`)%s." % (
        subprocess.run(["date"], capture_output=True, text=True).stdout.strip(),
        subprocess.run(["nproc"], capture_output=True, text=True).stdout.strip(),
        ", --smoke" if args.smoke else "")
    try:
        bench = Bench(os.path.abspath(args.build), args.smoke, runs)
    except BenchError as e:
        print("bench: %s" % e, file=sys.stderr)
        return 1
    try:
        bench.start()
        report = bench.measure()
    except (BenchError, subprocess.SubprocessError, OSError) as e:
        print("bench: %s" % e, file=sys.stderr)
        return 1
    finally:
        bench.stop()
    text = table(report, header)
    print(text)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
