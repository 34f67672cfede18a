"""tools/jack-test-server: a private server ends with the process that asked for it."""
import os
import shutil
import signal
import subprocess
import sys
import uuid
from pathlib import Path

import pytest
from engine_test_support import wait_for

REPO = Path(__file__).resolve().parents[2]
TOOL = str(REPO / "tools" / "jack-test-server")
STATE = Path(os.environ.get("XDG_RUNTIME_DIR", "/tmp")) / "zendri-jack"

pytestmark = pytest.mark.skipif(shutil.which("jackd") is None, reason="jackd is not installed")


def _running(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return False
    return state != "Z"


def _watchers(name):
    found = []
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                args = (entry / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if b"watch" in args and name.encode() in args:
                found.append(int(entry.name))
    return found


# How a test program reaches the tool: straight from its own process, through
# popen()'s `sh -c`, and from a script's `$(...)` subshell (the script owns it).
OWNERS = {
    "direct": "import subprocess,sys; subprocess.run([sys.argv[1], 'start', sys.argv[2]], check=True, stdout=subprocess.DEVNULL)",
    "popen": "import os,sys; assert 'export' in os.popen(sys.argv[1] + ' start ' + sys.argv[2] + ' 2>&1').read()",
    "subshell": "import subprocess,sys; subprocess.run(['bash', '-c', 'x=$(\"$0\" start \"$1\" 2>&1)', *sys.argv[1:]], check=True)",
}


def _start_owner(how, name):
    code = OWNERS[how] + "; print('up', flush=True); import time; time.sleep(120)"
    return subprocess.Popen([sys.executable, "-c", code, TOOL, name], stdout=subprocess.PIPE, text=True)


def test_a_killed_owner_takes_its_server_and_watcher_with_it():
    names = {how: f"zendri-owner-{how}-{uuid.uuid4().hex[:6]}" for how in OWNERS}
    owners = {}
    try:
        for how, name in names.items():
            owners[how] = _start_owner(how, name)
        for how, owner in owners.items():
            assert owner.stdout.readline().strip() == "up", how
        servers = {how: int((STATE / f"{name}.pid").read_text()) for how, name in names.items()}
        for how, pid in servers.items():
            assert _running(pid), how
            assert len(_watchers(names[how])) == 1, how
        # The owner of the first server lives on: only the killed owners' servers go.
        survivor = "direct"
        for how, owner in owners.items():
            if how != survivor:
                owner.send_signal(signal.SIGKILL)
                owner.wait()
        for how, pid in servers.items():
            if how == survivor:
                continue
            assert wait_for(lambda: not _running(pid)), how
            assert wait_for(lambda: not _watchers(names[how])), how
            assert wait_for(lambda: not (STATE / f"{names[how]}.pid").exists()), how
        assert _running(servers[survivor])

        # stop ends a server whose owner still runs, and its watcher goes with it.
        subprocess.run([TOOL, "stop", names[survivor]], check=True)
        assert not _running(servers[survivor])
        assert wait_for(lambda: not _watchers(names[survivor]))
    finally:
        for how, owner in owners.items():
            owner.kill()
            owner.wait()
            subprocess.run([TOOL, "stop", names[how]], stderr=subprocess.DEVNULL, check=False)


def test_an_owner_named_none_keeps_the_server_until_stop():
    name = f"zendri-owner-none-{uuid.uuid4().hex[:6]}"
    env = dict(os.environ, JACK_TEST_SERVER_OWNER="none")
    try:
        subprocess.run([TOOL, "start", name], check=True, stdout=subprocess.DEVNULL, env=env)
        pid = int((STATE / f"{name}.pid").read_text())
        assert not _watchers(name)
        assert _running(pid)
    finally:
        subprocess.run([TOOL, "stop", name], check=False)
    assert not _running(pid)


def test_an_owner_that_is_not_running_is_refused():
    gone = subprocess.Popen(["true"])
    gone.wait()
    env = dict(os.environ, JACK_TEST_SERVER_OWNER=str(gone.pid))
    name = f"zendri-owner-gone-{uuid.uuid4().hex[:6]}"
    result = subprocess.run([TOOL, "start", name], capture_output=True, text=True, env=env)
    assert result.returncode == 2
    assert "is not running" in result.stderr
    assert not (STATE / f"{name}.pid").exists()



def test_stop_after_the_server_ended_by_itself_signals_no_other_process():
    # A server that ends by itself (a crash) leaves its files; by the time of `stop` its pid may be another
    # process's. Here that other process is given the pid file's number directly.
    name = f"zendri-ended-{uuid.uuid4().hex[:6]}"
    env = dict(os.environ, JACK_TEST_SERVER_OWNER="none")
    other = None
    try:
        subprocess.run([TOOL, "start", name], check=True, stdout=subprocess.DEVNULL, env=env, timeout=600)
        pidfile = STATE / f"{name}.pid"
        server = int(pidfile.read_text())
        os.kill(server, signal.SIGTERM)  # leaves JACK's registry as it ends
        assert wait_for(lambda: not _running(server)), "the server did not end on TERM"
        other = subprocess.Popen(["sleep", "600"])
        pidfile.write_text(f"{other.pid}\n")
        done = subprocess.run([TOOL, "stop", name], capture_output=True, text=True, timeout=120)
        assert other.poll() is None, f"stop signalled the process now under that pid ({other.returncode}): {done.stderr}"
        assert done.returncode == 0, done.stderr
        assert "had already ended" in done.stderr, done.stderr
        assert not sorted(STATE.glob(f"{name}.*")), sorted(STATE.glob(f"{name}.*"))
    finally:
        if other is not None:
            other.kill()
            other.wait()
        subprocess.run([TOOL, "stop", name], capture_output=True, timeout=120)

def _registered_servers():
    """The server names JACK's registry holds a place for (live or not)."""
    import struct
    try:
        data = Path("/dev/shm/jack-shm-registry").read_bytes()
    except OSError:
        return []
    stride = (struct.unpack_from("I", data, 16)[0] - 24) // 8
    names = []
    for i in range(8):
        at = 24 + i * stride
        if struct.unpack_from("i", data, at)[0] > 0:
            names.append(data[at + 4:at + stride].split(b"\0")[0].decode(errors="replace"))
    return names


def test_a_place_a_killed_server_left_is_given_back():
    # JACK gives a dead server's place back only to a server of the same name, and test servers' names are never
    # used again: a few servers killed outright (a run cut short) would fill the registry for good.
    name = f"dead-place-{uuid.uuid4().hex[:8]}"
    server = subprocess.Popen(["setsid", "jackd", "--no-realtime", "-n", name, "-d", "dummy"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              env=dict(os.environ, JACK_NO_AUDIO_RESERVATION="1"))
    try:
        assert wait_for(lambda: subprocess.run(["jack_wait", "-s", name, "-c"], capture_output=True, text=True,
                                               timeout=5).stdout.strip() == "running"), "the server never answered"
    finally:
        server.kill()
        server.wait()
    assert any(f":{name}:" in entry for entry in _registered_servers()), _registered_servers()
    subprocess.run([TOOL, "reclaim"], check=True, timeout=120)
    assert not any(f":{name}:" in entry for entry in _registered_servers()), _registered_servers()


# A stand-in for jackd that fails its first `failures` starts with `said` (and
# jackd's own closing line), then is the real server; it counts its starts.
def _flaky_jackd(tmp_path, failures, said):
    runs = tmp_path / "runs"
    runs.write_text("")
    stand_in = tmp_path / "jackd"
    stand_in.write_text(
        "#!/bin/bash\n"
        f"echo run >>{runs}\n"
        f"if (( $(wc -l <{runs}) <= {failures} )); then\n"
        f"  echo '{said}'; echo 'Failed to start server'; exit 255\n"
        "fi\n"
        f"exec {shutil.which('jackd')} \"$@\"\n"
    )
    stand_in.chmod(0o755)
    return stand_in, runs


@pytest.mark.parametrize(
    "failures, said, started, runs",
    [
        # jackd could not start a thread on a starved machine: started again, quietly.
        (1, "Cannot start thread", True, 2),
        (2, "Cannot create thread for server", True, 3),
        # jackd's message buffer says it in lower case (the server then runs on without it and soon dies).
        (1, "JackMessageBuffer::Create cannot start thread", True, 2),
        # Still short after a few tries: given up, bounded.
        (100, "Cannot start thread", False, 5),
        # The last server of that name (a test's, stopped just before) is still ending: waited for, quietly.
        (3, "zendri-short server already active", True, 4),
        # Not a passing shortage: not tried again.
        (1, "Unknown driver \"nothing\"", False, 1),
    ],
)
def test_a_start_jackd_gave_up_for_a_passing_shortage_is_made_again(tmp_path, failures, said, started, runs):
    stand_in, counted = _flaky_jackd(tmp_path, failures, said)
    name = f"zendri-short-{uuid.uuid4().hex[:6]}"
    env = dict(os.environ, JACK_TEST_SERVER_JACKD=str(stand_in), JACK_TEST_SERVER_OWNER="none")
    try:
        done = subprocess.run([TOOL, "start", name], env=env, capture_output=True, text=True, timeout=300)
        assert (done.returncode == 0) == started, (done.returncode, done.stdout, done.stderr)
        assert len(counted.read_text().splitlines()) == runs, done.stderr
        if started:
            assert done.stdout.strip() == f"export JACK_DEFAULT_SERVER={name}"
            assert done.stderr == "", done.stderr
        else:
            assert said in done.stderr
    finally:
        subprocess.run([TOOL, "stop", name], capture_output=True, timeout=120)


# A JACK client killed while it holds the lock of JACK's metadata store (/dev/shm/jack_db-<uid>, shared by every
# server and client of the user) leaves it held for good: every later client and server start hangs in it. Here
# the client is stopped by a debugger just after it took the store's region lock, and killed there. All of it
# runs in a stand-in for the machine: a mount namespace with a /dev/shm of its own, and a pid namespace whose end
# ends whatever hangs in it.
_LOCK_THE_STORE = r'''
export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
jackd --no-realtime -n locked-store -d dummy >/dev/null 2>&1 & server=$!
until [[ "$(timeout 5 jack_wait -s locked-store -c 2>/dev/null)" == running ]]; do
  kill -0 $server || { echo "the first run's server did not start"; exit 3; }
  sleep 0.1
done
JACK_DEFAULT_SERVER=locked-store gdb -batch -ex 'set breakpoint pending on' -ex 'break __db_pthread_mutex_lock' \
  -ex run -ex finish -ex kill "$(command -v jack_lsp)" 2>&1 | grep -q 'hit Breakpoint 1' \
  || { echo "the client never took the store's lock"; exit 4; }
kill -9 $server
'''
_USE_JACK = r'''
eval "$("$TOOL" start)" && JACK_NO_START_SERVER=1 jack_lsp >/dev/null && "$TOOL" stop && echo "second run: JACK answers"
'''
_MACHINE = r'''
mount -t tmpfs machine-shm /dev/shm || exit 5
"$OWN_SHM" bash -c "$LOCK_THE_STORE" || exit
store=(/dev/shm/jack_db-*)
[[ -e ${store[0]} ]] && echo "the first run's store is left in the machine's /dev/shm: ${store[*]}"
"$OWN_SHM" bash -c "$USE_JACK"
'''


def _on_a_stand_in_machine(script, hung, **scripts):
    """Runs `script` in a stand-in for the machine (mount, pid and IPC namespaces of its own, so the real machine's
    JACK is never touched) and returns what it said; `hung` says what a run that never ends is taken for."""
    env = dict(os.environ, TOOL=TOOL, OWN_SHM=str(REPO / "tools" / "own-shm"), USE_JACK=_USE_JACK, **scripts)
    env.pop("JACK_DEFAULT_SERVER", None)
    # Only the machine's own tools run in it, as on the machine: not beside the sanitizer runtime `make sanitize`
    # preloads into the suite, under which the run hung.
    env.pop("LD_PRELOAD", None)
    machine = subprocess.Popen(["unshare", "--ipc", "--mount", "--propagation", "private", "--pid", "--fork",
                                "--kill-child", "--mount-proc", "bash", "-c", script], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        # A run hung on a lock never ends by itself: the deadline bounds only that.
        seen, _ = machine.communicate(timeout=240)
    except subprocess.TimeoutExpired:
        machine.kill()  # its pid namespace, and all that hangs in it, goes with it
        seen, _ = machine.communicate()
        pytest.fail(f"{hung}; it said:\n{seen}")
    assert machine.returncode == 0, seen
    return seen


@pytest.mark.skipif(shutil.which("gdb") is None or os.geteuid() != 0,
                    reason="needs gdb, and root for namespaces of its own")
def test_a_store_a_killed_client_left_locked_reaches_neither_the_next_run_nor_the_machine():
    seen = _on_a_stand_in_machine(_MACHINE, "the second run hung in the store the first left locked",
                                  LOCK_THE_STORE=_LOCK_THE_STORE)
    assert "second run: JACK answers" in seen, seen
    assert "left in the machine's" not in seen, seen


# JACK locks its server registry with a System V semaphore of a fixed key, one for every JACK process of the machine
# (of its IPC namespace). A server or client stopped while it holds it (a frozen-server test's SIGSTOP, a debugger)
# holds every other JACK start of the machine until it goes on. Here a process of the stand-in machine holds it and
# waits; a run under own-shm must not meet it.
_HOLD_THE_REGISTRY = r'''
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
JACK_SEMAPHORE_KEY, IPC_CREAT = 0x282929, 0o1000
semid = libc.semget(JACK_SEMAPHORE_KEY, 1, IPC_CREAT | 0o666)  # created at 0: taken, as a holder leaves it
if semid < 0:
    sys.exit("semget: " + os.strerror(ctypes.get_errno()))
print("held", flush=True)
os.read(0, 1)  # holds it until the machine ends
'''
_MACHINE_HOLDING_THE_REGISTRY = r'''
exec 3< <("$PYTHON" -c "$HOLD_THE_REGISTRY"; echo gone)
read -r said <&3
[[ $said == held ]] || { echo "the registry was not held: $said"; exit 5; }
"$OWN_SHM" bash -c "$USE_JACK"
'''


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root for namespaces of its own")
def test_a_registry_lock_held_elsewhere_on_the_machine_reaches_no_run():
    seen = _on_a_stand_in_machine(_MACHINE_HOLDING_THE_REGISTRY,
                                  "the run hung on the registry lock another process of the machine holds",
                                  HOLD_THE_REGISTRY=_HOLD_THE_REGISTRY, PYTHON=sys.executable)
    assert "second run: JACK answers" in seen, seen


def test_a_watcher_of_a_server_gone_before_it_was_timed_leaves_the_name_alone():
    # A start jackd gave up at once (a passing shortage) is made again under the same name; its watcher, given no
    # start time as the first server was already gone, must not take the next one's files when the owner goes.
    name = f"zendri-gone-early-{uuid.uuid4().hex[:6]}"
    owner = subprocess.Popen(["sleep", "600"])
    gone = subprocess.Popen(["true"])
    gone.wait()
    STATE.mkdir(parents=True, exist_ok=True)
    pidfile = STATE / f"{name}.pid"
    pidfile.write_text(f"{os.getpid()}\n")  # the retried server's
    try:
        owner_start = Path(f"/proc/{owner.pid}/stat").read_text().rsplit(")", 1)[1].split()[19]
        watcher = subprocess.Popen([TOOL, "watch", str(owner.pid), owner_start, str(gone.pid), "", name])
        owner.kill()
        owner.wait()
        watcher.wait(timeout=120)
        assert pidfile.exists(), "the watcher of the first start removed the retried server's pid file"
    finally:
        owner.kill()
        owner.wait()
        pidfile.unlink(missing_ok=True)


# A server that does not answer: one that still gets CPU time is waited for, one that gets none is given up with
# its log shown and kept.
@pytest.mark.parametrize(
    "body, started",
    [
        ("echo 'stand-in: waiting on nothing'; exec sleep 600\n", False),
        ("echo 'stand-in: busy'; end=$((SECONDS + 10)); while (( SECONDS < end )); do :; done\n"
         f"exec {shutil.which('jackd')} \"$@\"\n", True),
    ],
    ids=["idle", "busy"],
)
def test_a_server_that_does_not_answer_is_waited_for_while_it_progresses(tmp_path, body, started):
    stand_in = tmp_path / "jackd"
    stand_in.write_text("#!/bin/bash\n" + body)
    stand_in.chmod(0o755)
    name = f"zendri-unanswered-{uuid.uuid4().hex[:6]}"
    kept = STATE / f"{name}.unanswered.log"
    env = dict(os.environ, JACK_TEST_SERVER_JACKD=str(stand_in), JACK_TEST_SERVER_OWNER="none",
               JACK_TEST_SERVER_STALL="4")
    try:
        done = subprocess.run([TOOL, "start", name], env=env, capture_output=True, text=True, timeout=300)
        assert (done.returncode == 0) == started, (done.returncode, done.stdout, done.stderr)
        if not started:
            assert "stand-in: waiting on nothing" in done.stderr, done.stderr
            assert str(kept) in done.stderr, done.stderr
            assert "stand-in: waiting on nothing" in kept.read_text()
    finally:
        subprocess.run([TOOL, "stop", name], capture_output=True, timeout=120)
        kept.unlink(missing_ok=True)
