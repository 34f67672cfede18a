"""A script that ends (sys.exit on the main thread) while a render on another thread writes its file: the exit
waits for the file, so no file is left torn in any of its links and no temporary is left in the folder. A write
not yet overwriting the file is cancelled (the old bytes stay); a copy into a hard-linked file that has begun
lands whole."""
import os
import struct
import subprocess
import sys
import textwrap

import pytest

import conftest

CHILD = textwrap.dedent("""
    import fcntl, os, sys, threading, time
    import numpy as np
    import zendri_engine as ze
    folder, when = sys.argv[1], sys.argv[2]
    path = os.path.join(folder, "mix.wav")
    RATE = 44100
    e = ze.AudioEngine()
    t = np.arange(RATE) / RATE
    x = np.stack([0.5 * np.sin(2 * np.pi * 440 * t)] * 2, axis=1).astype(np.float32)
    seconds = 60.0
    e.create_audio_file_node(x.tobytes(), 2, RATE, 0.0, 2.0 * seconds, 0.0, 1.0)
    c = ze.RenderConfig()
    c.output_path, c.end_beat, c.tail_seconds = path, 2.0 * seconds, 0.0
    st = os.stat(path)
    threading.Thread(target=lambda: ze.OfflineRenderer(e).render(c), daemon=True).start()

    def target_open():
        for fd in os.listdir("/proc/self/fd"):
            try:
                s = os.stat(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if (s.st_dev, s.st_ino) == (st.st_dev, st.st_ino):
                return True
        return False

    def copy_begun():
        with open(path, "rb") as f:
            return f.read(4) == b"RIFF"

    def temporary_open():
        # The render's temporary, nameless until its commit: open in this process, in the folder.
        real = os.path.realpath(folder)
        for fd in os.listdir("/proc/self/fd"):
            try:
                target = os.readlink(f"/proc/self/fd/{fd}")
            except OSError:
                continue
            if os.path.dirname(target) == real and os.path.basename(target).startswith(("#", ".zr")):
                return True
        return False

    seen = {"temporary": temporary_open,
            "lock_wait": target_open, "copy": copy_begun}[when]
    while not seen():
        time.sleep(0.0002)
    print("seen", when, flush=True)
    sys.exit(0)
""")

CASES = {
    # A plain output: its temporary is being written when the script ends.
    "temporary": dict(link=False, lock=False),
    # A hard-linked output whose copy waits for another program's lock: the exit does not wait for the lock.
    "lock_wait": dict(link=True, lock=True),
    # A hard-linked output whose copy into the file has begun: it lands.
    "copy": dict(link=True, lock=False),
}


def whole_wav(data):
    return data[:4] == b"RIFF" and struct.unpack("<I", data[4:8])[0] + 8 == len(data)


@pytest.mark.parametrize("when", sorted(CASES))
def test_a_script_ending_during_a_renders_write_leaves_no_torn_file_nor_temporary(when, tmp_path):
    import fcntl
    case = CASES[when]
    path = tmp_path / "mix.wav"
    old = os.urandom(1000000)  # an earlier render
    path.write_bytes(old)
    if case["link"]:
        os.link(path, tmp_path / "other.wav")
    lock = open(path, "rb") if case["lock"] else None
    if lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        child = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), when], capture_output=True, text=True,
                               timeout=conftest.DEADLINE)
    finally:
        if lock:
            lock.close()
    seen = f"rc {child.returncode}, out {child.stdout.strip()!r}, err {child.stderr.strip()[-800:]!r}"
    assert child.returncode == 0 and "seen" in child.stdout, seen
    names = sorted(os.listdir(tmp_path))
    assert not [n for n in names if n.startswith(".zr")], f"a temporary was left: {names}; {seen}"
    now = path.read_bytes()
    if case["lock"]:
        assert now == old, f"the file waited on changed ({len(now)} bytes, head {now[:4]!r}); {seen}"
    else:
        assert now == old or whole_wav(now), (
            f"the file is neither the old one nor a whole render: {len(now)} bytes, head {now[:4]!r}, declared "
            f"{struct.unpack('<I', now[4:8])[0] + 8 if now[:4] == b'RIFF' else None}; {seen}")
    if case["link"]:
        assert (tmp_path / "other.wav").read_bytes() == now, f"the links parted; {seen}"
