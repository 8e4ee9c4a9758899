"""Ctrl-C during a long call: a real Python process, its reader silent for
a call that would last 40 s, is sent a real SIGINT. The call's transaction is
cancelled and KeyboardInterrupt raised at once, and the line still works."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

CHILD = textwrap.dedent("""
    import sys, time
    import rdraccess
    kind = sys.argv[1]
    address = 1 if kind == "hand" else 3
    with rdraccess.Simulator(addresses=[1], finger_addresses=[3]) as sim:
        # 20 s per attempt, 2 attempts: the silent reader holds get_user 40 s.
        with rdraccess.SimLine(sim, timeout=20.0, retries=2) as line:
            reader = line.hand_reader(1) if kind == "hand" else line.finger_reader(3)
            reader.status()
            sim.inject_silence(address, 1)
            print("calling", flush=True)
            start = time.monotonic()
            try:
                reader.get_user("1")
                print("returned", flush=True)
            except KeyboardInterrupt:
                print("interrupted after %.3f s" % (time.monotonic() - start), flush=True)
            reader.status()
            print("status answered", flush=True)
""")


@pytest.mark.parametrize("kind", ["hand", "finger"])
def test_ctrl_c_cancels_the_call_and_raises_keyboard_interrupt(kind):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, kind], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert proc.stdout.readline().strip() == "calling", proc.stderr.read()
        time.sleep(0.5)  # the call is waiting for the silent reader
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    lines = out.splitlines()
    assert lines[0].startswith("interrupted after "), out
    # Well inside the 40 s the call would have taken.
    assert float(lines[0].split()[2]) < 5.0, out
    assert lines[1] == "status answered", out
