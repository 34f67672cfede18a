"""A deadline for every test phase (setup, call, teardown), as ctest's --timeout gives its tests: a test that
hangs fails with the stacks of all threads and the run goes on, rather than holding the suite with no word.

The deadline only bounds a hang: it is long enough for a sanitizer build on a loaded two-core machine, and no
test may come near it. ZENDRI_TEST_DEADLINE sets it in seconds (tests of the deadline itself use a short one); a
test whose own bound on a child process is longer says so with `@pytest.mark.deadline(seconds)`, which only
lengthens it.
"""
import faulthandler
import math
import os
import signal
import sys
import threading
import traceback
from contextlib import contextmanager

import pytest

DEADLINE = 600.0
# The timers refuse more than about 30 years; a billion seconds is as good as none.
LONGEST_DEADLINE = 1e9
# Below this a test's phase cannot even start before its deadline, and the last resort ends the whole run.
SHORTEST_DEADLINE = 1.0
# When the failure raised at the deadline cannot end the test (its main thread is stuck in native code, or the
# test swallows it), faulthandler prints every thread's stack and ends the run a quarter of the deadline later.
LAST_RESORT = 1.25

_stderr = pytest.StashKey()


def _configured_deadline():
    """ZENDRI_TEST_DEADLINE, checked once: a value the timers refuse would otherwise error every test, and a tiny
    one would end the run inside its first test."""
    text = os.environ.get("ZENDRI_TEST_DEADLINE", str(DEADLINE))
    try:
        seconds = float(text)
    except ValueError:
        seconds = math.nan
    if not SHORTEST_DEADLINE <= seconds <= LONGEST_DEADLINE:  # also false for NaN
        raise pytest.UsageError(f"ZENDRI_TEST_DEADLINE={text!r}: give the deadline of a test phase as a number of "
                                f"seconds, at least {SHORTEST_DEADLINE:g} and at most {LONGEST_DEADLINE:g}")
    return seconds


def pytest_configure(config):
    global DEADLINE
    DEADLINE = _configured_deadline()
    config.addinivalue_line("markers", "deadline(seconds): a longer deadline for this test's phases")
    # pytest captures fd 2 during tests; the last resort ends the process, so its stacks go past the capture.
    config.stash[_stderr] = open(os.dup(2), "w")


def pytest_unconfigure(config):
    faulthandler.cancel_dump_traceback_later()
    stderr = config.stash.get(_stderr, None)  # none when the deadline was refused
    if stderr is not None:
        stderr.close()


def _stacks():
    names = {t.ident: t.name for t in threading.enumerate()}
    return "\n".join(f"Thread {names.get(ident, ident)}:\n" + "".join(traceback.format_stack(frame))
                     for ident, frame in sys._current_frames().items())


@contextmanager
def _deadline(item, phase):
    longer = item.get_closest_marker("deadline")
    seconds = max(DEADLINE, longer.args[0]) if longer else DEADLINE

    def passed(signum, frame):
        pytest.fail(f"{item.nodeid}: {phase} passed its deadline of {seconds:g} s; the threads were at:\n"
                    f"{_stacks()}")

    previous = signal.signal(signal.SIGALRM, passed)
    faulthandler.dump_traceback_later(seconds * LAST_RESORT, exit=True, file=item.config.stash[_stderr])
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        faulthandler.cancel_dump_traceback_later()
        signal.signal(signal.SIGALRM, previous)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_setup(item):
    with _deadline(item, "setup"):
        yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    with _deadline(item, "call"):
        yield


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_teardown(item):
    with _deadline(item, "teardown"):
        yield
