"""The exit-wait report the exit tests judge by."""
import subprocess
import sys
import textwrap
from pathlib import Path

from engine_test_support import exit_waits

HERE = Path(__file__).resolve().parent


def test_a_queue_wait_begun_before_the_mark_reads_as_no_wait_not_as_a_missing_report():
    # The kernel charges a wait for a processor when it ends: one that began before the start mark is counted inside
    # the span, which then looks shorter than its waits. On a loaded machine that printed "exit waited -0.004 s",
    # which the reader took for a child that never reported.
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, sys.argv[1])
        import engine_test_support as s
        # (wall clock, on a processor, kept waiting) at the mark, then at the end
        readings = iter([(10.0, 1.0, 1.0), (10.010, 1.004, 1.014)])
        s._thread_seconds = lambda: next(readings)
        exit_begins = s.report_exit_waits()
        exit_begins()
    """)
    done = subprocess.run([sys.executable, "-c", script, str(HERE)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    waited, span = exit_waits(done.stderr)
    assert (waited, round(span, 3)) == (0.0, 0.01), done.stderr
