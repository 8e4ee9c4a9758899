"""Line.scan finds every simulated reader of a line, hand and finger, at the
edges of both address ranges and in either frame check, and says what each
one is; over a pty and loopback TCP."""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import rdraccess

HAND = [0, 77, 169, 171, 254]
FINGER = [5, 32]
CHECKSUM = [254, 32]  # readers framing with the 8-bit checksum
# The shortest receive time-out: nothing answers at most addresses.
QUICK = 0.01


@pytest.fixture(params=["pty", "tcp"])
def scanned_line(request):
    with rdraccess.Simulator(addresses=HAND, finger_addresses=FINGER, checksum_addresses=CHECKSUM) as sim:
        if request.param == "pty":
            opened = rdraccess.SerialLine(sim.serve_pty(), baud=115200, timeout=0.5, retries=2)
        else:
            opened = rdraccess.TcpLine("127.0.0.1", sim.serve_tcp(), timeout=0.5, retries=2)
        with opened as ln:
            yield ln


def expected(check_of):
    """What the scan reports of each simulated reader, as a dict."""
    hand_info = {"model": "lark", "firmware": 212}
    finger_info = {"model": "A1", "firmware": 105}
    out = []
    for a in HAND:
        out.append({"address": a, "family": "hand", "serialNumber": 100000 + a,
                    "check": check_of(a), **hand_info})
    for a in FINGER:
        out.append({"address": a, "family": "finger", "serialNumber": 200000 + a,
                    "check": check_of(a), **finger_info})
    return out


def test_both_checks_find_every_reader_with_what_it_is(scanned_line):
    found = scanned_line.scan(check="both", timeout=QUICK)
    want = expected(lambda a: "checksum" if a in CHECKSUM else "crc")
    assert [r.to_dict() for r in found] == want
    for r, w in zip(found, want):
        assert (r.address, r.family, r.model, r.serial_number, r.firmware, r.check) == (
            w["address"], w["family"], w["model"], w["serialNumber"], w["firmware"], w["check"])
        assert isinstance(r, rdraccess.ScannedReader)
        assert str(r.address) in repr(r)
    # The line's own readers go on with their own time-out and check.
    assert scanned_line.hand_reader(0).info().serial_number == 100000
    assert scanned_line.finger_reader(5).info().serial_number == 200005


@pytest.mark.parametrize("scanned_line", ["tcp"], indirect=True)
@pytest.mark.parametrize("check", ["crc", "checksum"])
def test_one_check_finds_the_readers_of_that_check_alone(scanned_line, check):
    found = scanned_line.scan(check=check, timeout=QUICK)
    mine = [w for w in expected(lambda a: "checksum" if a in CHECKSUM else "crc") if w["check"] == check]
    assert [r.to_dict() for r in found] == mine


def test_bad_scan_arguments_are_refused():
    with rdraccess.Simulator(addresses=[1]) as sim:
        with rdraccess.TcpLine("127.0.0.1", sim.serve_tcp(), timeout=0.5) as ln:
            for args, words in [({"check": "crc16"}, "crc, checksum or both"),
                                ({"check": ""}, "crc, checksum or both"),
                                ({"timeout": 0}, "timeout"),
                                ({"timeout": -1}, "timeout"),
                                ({"timeout": 61}, "timeout"),
                                ({"timeout": float("nan")}, "timeout")]:
                with pytest.raises(ValueError, match=words):
                    ln.scan(**args)
            # The line is as it was.
            assert ln.hand_reader(1).info().serial_number == 100001
        with pytest.raises(ValueError, match="closed"):
            ln.scan(timeout=QUICK)


SCAN_CHILD = textwrap.dedent("""
    import rdraccess
    with rdraccess.Simulator(addresses=[1]) as sim:
        with rdraccess.SimLine(sim, timeout=2.0, retries=2) as line:
            print("scanning", flush=True)
            try:
                # 0.5 s at each of 287 silent addresses: minutes in all.
                line.scan(check="both", timeout=0.5)
                print("returned", flush=True)
            except KeyboardInterrupt:
                print("interrupted", flush=True)
            print(line.hand_reader(1).info().serial_number, flush=True)
""")


def test_ctrl_c_ends_a_scan_and_the_line_goes_on():
    proc = subprocess.Popen([sys.executable, "-c", SCAN_CHILD], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert proc.stdout.readline().strip() == "scanning", proc.stderr.read()
        time.sleep(0.5)  # the scan is polling the first addresses
        proc.send_signal(signal.SIGINT)
        # Far less than the scan would take to its end.
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err
    assert out.splitlines() == ["interrupted", "100001"], out


def test_scan_dicts_are_rdrctls_json():
    """Python's scan and `rdrctl scan --json` report the same readers alike."""
    rdrctl = os.environ.get("RDRCTL")
    if not rdrctl:
        pytest.skip("RDRCTL names the rdrctl program")
    with rdraccess.Simulator(addresses=HAND, finger_addresses=FINGER, checksum_addresses=CHECKSUM) as sim:
        port = sim.serve_tcp()
        with rdraccess.TcpLine("127.0.0.1", port, timeout=0.5, retries=2) as ln:
            mine = [r.to_dict() for r in ln.scan(timeout=QUICK)]
        # The simulator serves one TCP host at a time: the line above is closed.
        out = subprocess.run([rdrctl, "--tcp", f"127.0.0.1:{port}", "--timeout", "10", "--json", "scan"],
                             capture_output=True, text=True, timeout=120, check=True)
    assert json.loads(out.stdout) == {"readers": mine}
    assert [r["address"] for r in mine] == [a for a in HAND + FINGER if a not in CHECKSUM]
