"""The suite's runners (tools/stage, tools/run-tests, tools/run-loaded, tools/run-pytest and the deadline of
tests/python/conftest.py), run through the Makefile's own recipes on a copy of the tools with a tiny stand-in
suite: one ctest test and one Python test that wait for ever, and a stand-in build. However the user's command
ends, the suite, the load and the build end with it; a Python test that hangs fails at its deadline and the run
reports it."""
import fcntl
import os
import pty
import shutil
import signal
import subprocess
import termios
from pathlib import Path

import pytest
from engine_test_support import wait_for

ROOT = Path(__file__).resolve().parents[2]
RUNNERS = ("stage", "run-tests", "run-loaded", "run-pytest", "own-shm")

WAITS_FOR_EVER = '''
import os, threading

def test_waits_for_ever():
    open(os.path.join(os.environ["MARKS"], "pytest"), "w").write(str(os.getpid()))
    threading.Event().wait()
'''

HANGS = '''
import os, threading

def test_hangs_in_python():
    threading.Event().wait()

def test_after_the_hang():
    open(os.path.join(os.environ["MARKS"], "after"), "w").close()
'''

SWALLOWS = '''
import threading

def test_swallows_its_deadline():
    while True:
        try:
            threading.Event().wait()
        except BaseException:
            pass
'''


def _tree(root, python_tests, ctest_test):
    """A copy of the runners and the Python deadline, a build folder holding one ctest test, and a Python suite."""
    (root / "tools").mkdir()
    for name in RUNNERS:
        shutil.copy2(ROOT / "tools" / name, root / "tools" / name)
    (root / "tests" / "python").mkdir(parents=True)
    shutil.copy2(ROOT / "tests" / "python" / "conftest.py", root / "tests" / "python" / "conftest.py")
    (root / "tests" / "python" / "test_stand_in.py").write_text(python_tests)
    (root / "build").mkdir()
    (root / "build" / "CTestTestfile.cmake").write_text(ctest_test)
    (root / "marks").mkdir()
    return root / "marks"


def _started(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except OSError:
        return None


def _tree_of(pid):
    """The process and all its descendants, as (pid, start time, command line, parent)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                continue
            children.setdefault(ppid, []).append(int(entry))
    found, todo = [], [(pid, None)]
    while todo:
        p, parent = todo.pop()
        started = _started(p)
        if started is None:
            continue
        try:
            with open(f"/proc/{p}/cmdline", "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            cmdline = ""
        found.append((p, started, cmdline, parent))
        todo.extend((child, p) for child in children.get(p, []))
    return found


def _alive(processes):
    return [(p, cmd) for p, started, cmd, _ in processes if _started(p) == started]


def _runner(processes, name, parent):
    """The bash process running tools/<name>; for the stage, the one make started."""
    return next(p for p, _, cmd, ppid in processes
                if cmd.split(" ")[1:2] and cmd.split(" ")[1].endswith(name) and (name != "tools/stage" or ppid == parent))


# Who is signalled, and how: the command the user started (make), its recipe, or a runner killed outright.
CASES = [
    ("test-loaded", "make", signal.SIGTERM),
    ("test-loaded", "ctrl-c", signal.SIGINT),
    ("test-loaded", "tools/stage", signal.SIGTERM),
    ("test-loaded", "tools/run-loaded", signal.SIGKILL),
    ("test-loaded", "make", signal.SIGKILL),
    ("test-loaded", "tools/stage", signal.SIGKILL),
    ("test", "make", signal.SIGTERM),
    ("test", "ctrl-c", signal.SIGINT),
    ("test", "tools/stage", signal.SIGTERM),
    ("test", "tools/run-tests", signal.SIGKILL),
    ("test", "make", signal.SIGKILL),
    ("test", "tools/stage", signal.SIGKILL),
    ("build", "make", signal.SIGTERM),
    ("build", "ctrl-c", signal.SIGINT),
    ("build", "tools/stage", signal.SIGTERM),
    ("build", "make", signal.SIGKILL),
    ("build", "tools/stage", signal.SIGKILL),
    ("sanitize", "make", signal.SIGTERM),
]

# What each target has started once it runs: marks its stand-ins leave.
STARTED = {"test": ("ctest", "pytest"), "test-loaded": ("ctest", "pytest"), "build": ("build",),
           "sanitize": ("pytest",)}

# cmake --build ignores TERM and waits for its build, which goes on without it; the build's grandchild here
# ignores TERM too, as a command may. Configuring, and the sanitizer build, pass at once.
CMAKE = """#!/bin/bash
[[ $1 == --build && $2 == build ]] || exit 0
trap '' TERM
sh -c 'echo $$ > "$MARKS/build"; exec sleep 100000'
"""


# A terminal's shell: it runs its command as the terminal's foreground job, says the job's pid and, once the
# job has ended, its exit code, and stays, as a shell does, until it is told to go.
SHELL = """
import os, signal, subprocess, sys
job = subprocess.Popen(sys.argv[2:], process_group=0, stdout=open(sys.argv[1], "wb"), stderr=subprocess.STDOUT)
os.tcsetpgrp(0, job.pid)
print(job.pid, flush=True)
print(job.wait(), flush=True)
signal.pause()
"""


@pytest.mark.parametrize("target,whom,sig", CASES, ids=[f"{t}-{w}-{s.name}" for t, w, s in CASES])
def test_the_suite_and_the_load_end_with_the_command(tmp_path, target, whom, sig):
    marks = _tree(tmp_path, WAITS_FOR_EVER,
                  f'add_test(waits "/bin/sh" "-c" "echo $$ > {tmp_path}/marks/ctest; exec sleep 100000")\n')
    cpu = str(min(os.sched_getaffinity(0)))  # one busy process, not one per core of the machine
    master, slave = pty.openpty()

    def own_terminal():
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        # As a terminal's shell starts it: the suite running this test may have started it with INT and QUIT
        # ignored (a background job), which every process below would inherit.
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    (tmp_path / "bin").mkdir()
    (tmp_path / "bin" / "cmake").write_text(CMAKE)
    (tmp_path / "bin" / "cmake").chmod(0o755)
    (tmp_path / "build-sanitize").mkdir()
    (tmp_path / "build-sanitize" / "CTestTestfile.cmake").write_text("")
    env = dict(os.environ, MARKS=str(marks), PATH=f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    for name in ("ZENDRI_TEST_DEADLINE", "MAKEFLAGS", "MFLAGS", "MAKELEVEL"):  # not the outer make's or suite's
        env.pop(name, None)
    out = tmp_path / "make.out"
    built = "build" if target.startswith("test") else "deps"  # taken as made: the suite's targets run no build
    shell = subprocess.Popen(["/usr/bin/python3", "-c", SHELL, str(out), "taskset", "-c", cpu,
                              "make", "-f", str(ROOT / "Makefile"), "-o", built, target],
                             cwd=tmp_path, env=env, stdin=slave, stdout=subprocess.PIPE, text=True,
                             preexec_fn=own_terminal)
    os.close(slave)
    processes = []
    try:
        make = int(shell.stdout.readline())
        assert wait_for(lambda: all((marks / name).exists() for name in STARTED[target]), 120), out.read_text()
        processes = _tree_of(make)
        if whom == "make":
            os.kill(make, sig)
        elif whom == "ctrl-c":
            os.write(master, termios.tcgetattr(master)[6][termios.VINTR])
        else:
            os.kill(_runner(processes, whom, make), sig)
        assert wait_for(lambda: not _alive(processes), 120), (_alive(processes), out.read_text())
        assert int(shell.stdout.readline()) != 0
    finally:
        for p, _ in _alive(processes):
            os.kill(p, signal.SIGKILL)
        shell.kill()
        shell.wait()
        os.close(master)


def _run_hanging(tmp_path, python_tests):
    """The stand-in suite through tools/run-loaded: what it printed and its whole log."""
    marks = _tree(tmp_path, python_tests, "")
    cpu = str(min(os.sched_getaffinity(0)))
    # Short, for this stand-in suite only: its one test that does not hang does nothing.
    env = dict(os.environ, MARKS=str(marks), ZENDRI_TEST_DEADLINE="10")
    run = subprocess.run(["taskset", "-c", cpu, "tools/run-loaded", "build", "1"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=300)
    log = (tmp_path / "build" / "test-loaded.log").read_text()
    assert run.returncode != 0, log
    return marks, run.stdout, log


def test_a_hung_python_test_fails_at_its_deadline_and_the_run_goes_on(tmp_path):
    marks, printed, log = _run_hanging(tmp_path, HANGS)
    assert "test_hangs_in_python: call passed its deadline of 10 s; the threads were at:" in log, log
    assert "in test_hangs_in_python" in log, log  # its stack
    assert (marks / "after").exists(), log
    assert "FAILED tests/python/test_stand_in.py::test_hangs_in_python" in printed, printed
    assert "1 failed, 1 passed" in printed, printed


def test_a_test_that_outlives_its_deadline_ends_the_run_with_its_stack(tmp_path):
    _, printed, log = _run_hanging(tmp_path, SWALLOWS)
    assert "Timeout (" in printed, log
    assert ", line " in printed and " in test_swallows_its_deadline" in printed, log
    assert "== pytest     FAILED" in printed, log


# Below a second the timers fire before a test can start, and the last resort ends the run with a stack dump.
@pytest.mark.parametrize("deadline", ["0", "-1", "nan", "inf", "1e12", "soon", "", "1e-7", "1e-300", "0.999"])
def test_a_deadline_the_timers_refuse_stops_the_run_with_one_message(tmp_path, deadline):
    _tree(tmp_path, "def test_passes():\n    pass\n", "")
    run = subprocess.run(["/usr/bin/python3", "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests/python"],
                         cwd=tmp_path, env=dict(os.environ, ZENDRI_TEST_DEADLINE=deadline),
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == pytest.ExitCode.USAGE_ERROR, run.stdout + run.stderr
    assert run.stderr.count(f"ZENDRI_TEST_DEADLINE={deadline!r}") == 1, run.stderr
    assert "passed" not in run.stdout, run.stdout


def test_every_script_runs_the_systems_python():
    """Scripts and the commands that run them name Debian's /usr/bin/python3, never the first python3 on the PATH:
    a version manager's shim there costs seconds a call on a loaded machine (a device test that ran one sixteen
    times outlived ctest's timeout) and may lack the packages the suite installs."""
    import re
    files = subprocess.run(["git", "-C", str(ROOT), "ls-files"], capture_output=True, text=True, check=True).stdout
    found = []
    for name in files.split():
        path = ROOT / name
        if not path.is_file() or path.is_symlink():
            continue
        try:
            text = path.read_text()
        except (UnicodeDecodeError, OSError):
            continue
        lines = text.splitlines()
        if lines and lines[0].startswith("#!") and "python" in lines[0] and lines[0] != "#!/usr/bin/python3":
            found.append(f"{name}:1: {lines[0]}")
        shell = bool(lines) and lines[0].startswith("#!") and lines[0].endswith(("bash", "sh"))
        for number, line in enumerate(lines, 1):
            if (name.endswith((".cpp", ".h")) and re.search(r'"python3 ', line)) or \
                    (shell and re.match(r"\s*python3\b", line)):
                found.append(f"{name}:{number}: {line.strip()}")
    assert not found, "\n".join(found)
