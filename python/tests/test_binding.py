"""The Python binding against the simulator, over a pty and loopback TCP."""

import datetime
import json
import os
import subprocess
import threading
import time

import pytest

import rdraccess


def test_status_and_information(line):
    reader = line.hand_reader(1)
    status = reader.status()
    assert status.bytes == b"\x00\x00\x00"
    assert status.flags == []
    assert status.datalog_ready is False
    assert status.to_dict()["bytes"] == [0, 0, 0]
    info = reader.info()
    assert info.serial_number == 100001
    assert info.user_capacity == 512
    assert info.to_dict()["serialNumber"] == 100001
    assert line.hand_reader(2).info().serial_number == 100002


def test_clock_is_a_datetime_both_ways(line):
    reader = line.hand_reader(1)
    when = datetime.datetime(2031, 12, 31, 23, 59, 58)
    reader.set_clock(when)
    got = reader.clock()
    assert isinstance(got, datetime.datetime)
    assert when <= got <= when + datetime.timedelta(seconds=3)
    with pytest.raises(ValueError):
        reader.set_clock(datetime.datetime(1999, 1, 1))


USERS = [
    rdraccess.User("123", template=bytes(range(9)), authority="management", time_zone=0),
    rdraccess.User("4567", template=bytes([0xFF, 0x0A] * 4 + [0x23]), reject_threshold=50),
    rdraccess.User("abcdef0123", template=bytes(9), authority="security", time_zone=3),
]


def test_users_round_trip(line):
    reader = line.hand_reader(1)
    reader.clear_users()
    for user in USERS:
        reader.put_user(user)
    got = list(reader.users())
    assert [u.to_dict() for u in got] == [u.to_dict() for u in USERS]
    assert all(isinstance(u.template, bytes) for u in got)
    assert reader.get_user("4567") == USERS[1]
    assert reader.get_user("999") is None
    reader.remove_user("123")
    assert [u.id for u in reader.users()] == ["4567", "abcdef0123"]


def test_user_dict_is_rdrctls_json(simulator):
    """A user put from Python reads back through rdrctl as the same JSON."""
    rdrctl = os.environ.get("RDRCTL")
    if not rdrctl:
        pytest.skip("RDRCTL names the rdrctl program")
    port = simulator.serve_tcp()
    user = USERS[2]
    with rdraccess.TcpLine("127.0.0.1", port) as ln:
        ln.hand_reader(1).put_user(user)
    # The simulator serves one TCP host at a time: the line above is closed.
    out = subprocess.run([rdrctl, "--tcp", f"127.0.0.1:{port}", "--json", "users", "get", user.id],
                         capture_output=True, text=True, timeout=60, check=True)
    assert json.loads(out.stdout) == user.to_dict()
    assert rdraccess.User.from_dict(json.loads(out.stdout)) == user


def test_dicts_refuse_bad_fields_by_name():
    with pytest.raises(ValueError, match="timeZone"):
        rdraccess.User.from_dict({"id": "1", "timeZone": 99})
    with pytest.raises(ValueError, match="template"):
        rdraccess.User.from_dict({"id": "1", "template": "00"})
    with pytest.raises(ValueError):
        rdraccess.User("not hex")


def test_secrets_are_masked(line):
    setup = line.hand_reader(1).setup()
    masked = setup.to_dict()
    assert masked["passwords"] == ["********"] * 5
    assert "********" in repr(setup)
    clear = setup.to_dict(show_secrets=True)
    assert clear["passwords"] != masked["passwords"]
    for password in clear["passwords"]:
        assert f"'{password}'" not in repr(setup)
    # The template is biometric data: its size is shown, not its bytes.
    assert "000102" not in repr(USERS[0]) and "9 bytes" in repr(USERS[0])
    round_trip = rdraccess.Setup.from_dict(masked, setup)
    assert round_trip.to_dict(show_secrets=True)["passwords"] == clear["passwords"]


def test_datalog_follow_yields_new_events(line, simulator):
    reader = line.hand_reader(1)
    assert list(reader.datalog()) == []
    simulator.log_event(1, 3, "77")
    stop = threading.Event()

    def later():
        for user in ("78", "79"):
            time.sleep(0.2)
            simulator.log_event(1, 3, user)

    feeder = threading.Thread(target=later)
    feeder.start()
    give_up = threading.Timer(20, stop.set)  # the follow ends even if events never come
    give_up.start()
    got = []
    for event in reader.datalog(follow=True, interval=0.05, stop=stop):
        got.append(event)
        if len(got) == 3:
            stop.set()
    give_up.cancel()
    feeder.join(10)
    assert [e.operand for e in got] == ["77", "78", "79"]
    assert all(isinstance(e.time, datetime.datetime) for e in got)
    assert got[0].to_dict()["event"] == got[0].event
    assert simulator.unread_datalog_count(1) == 0


def test_errors_carry_their_name_and_number(line):
    reader = line.hand_reader(1)
    with pytest.raises(rdraccess.ReaderError) as caught:
        reader.remove_user("777")
    assert caught.value.name == "KYR_RESP_UNABLE_TO_COMPLETE"
    assert caught.value.number == 88
    assert caught.value.address == 1
    assert rdraccess.error_name(5) == "KYR_ERROR_RESPONSE"


def test_time_out_without_a_reader(line):
    with pytest.raises(rdraccess.ReaderTimeout) as caught:
        line.hand_reader(9).status()
    assert caught.value.name == "KYR_ERROR_RXTIMEOUT"
    assert caught.value.number == 2
    assert isinstance(caught.value, TimeoutError)
    # The line is still usable after the time-out.
    assert line.hand_reader(1).status().flags == []


def test_two_threads_command_two_readers_at_once(line):
    """Both threads finish their commands, and Python runs while a
    transaction waits: the interpreter lock is released."""
    results = {}
    errors = []

    def work(address):
        try:
            reader = line.hand_reader(address)
            results[address] = [reader.info().serial_number for _ in range(10)]
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(a,)) for a in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert results == {1: [100001] * 10, 2: [100002] * 10}

    ticks = []
    waiter = threading.Thread(target=lambda: pytest.raises(rdraccess.ReaderTimeout,
                                                           line.hand_reader(9).status))
    waiter.start()
    while waiter.is_alive() and len(ticks) < 100000:
        ticks.append(1)
        time.sleep(0.001)
    waiter.join(30)
    assert len(ticks) > 10


def test_closed_line_refuses_commands(simulator):
    ln = rdraccess.TcpLine("127.0.0.1", simulator.serve_tcp())
    reader = ln.hand_reader(1)
    ln.close()
    assert ln.closed
    with pytest.raises(ValueError, match="closed"):
        reader.status()
    ln.close()


def test_in_process_line_and_version():
    assert rdraccess.library_version() == rdraccess.__version__
    with rdraccess.SimLine(addresses=[5]) as ln:
        assert ln.hand_reader(5).info().serial_number == 100005
        ln.simulator.log_event(5, 3, "1")
        assert [e.operand for e in ln.hand_reader(5).datalog()] == ["1"]


def test_capture_of_a_line(tmp_path):
    path = tmp_path / "line.pcap"
    with rdraccess.SimLine(addresses=[1]) as ln:
        ln.capture(str(path))
        ln.hand_reader(1).status()
        ln.capture(None)
    data = path.read_bytes()
    assert data[:4] == bytes.fromhex("d4c3b2a1")
    assert bytes.fromhex("FF0A01440038F6FF") in data
    assert bytes.fromhex("0AFF30030000008DC3") in data
    with pytest.raises(ValueError):
        with rdraccess.SimLine() as ln:
            ln.capture(str(tmp_path / "missing" / "x.pcap"))


def test_finger_reader_status_information_and_clock(line):
    finger = line.finger_reader(3)
    status = finger.status()
    assert "fpt_coldBoot" in status.flags
    assert status.to_dict()["flags"]["fpt_coldBoot"] is True
    assert "fpt_coldBoot" not in finger.clear_status("cold-boot").flags
    info = finger.info()
    assert info.serial_number == 200003
    assert info.to_dict()["serialNumber"] == 200003
    when = datetime.datetime(2030, 1, 2, 3, 4, 5)
    finger.set_clock(when)
    assert when <= finger.clock() <= when + datetime.timedelta(seconds=3)
    with pytest.raises(ValueError):
        finger.clear_status("everything")


def test_finger_refusal_names_command_and_reason(line):
    with pytest.raises(rdraccess.ReaderError) as caught:
        line.finger_reader(3).resume()  # not idle: the reader refuses
    e = caught.value
    assert (e.name, e.number) == ("KYR_ERROR_ML_NAK", 26)
    assert e.nak_command_name == "KYR_ML_CMD_RESUME"
    assert (e.nak_reason_name, e.nak_reason) == ("ML_NAK_NoIdleRecvPreviously", 13)


def test_hand_and_finger_readers_from_two_threads(line):
    results, errors = {}, []

    def hand():
        try:
            results["hand"] = [line.hand_reader(1).status().bytes for _ in range(10)]
        except Exception as e:  # reported below
            errors.append(e)

    def finger():
        try:
            results["finger"] = [line.finger_reader(3).info().serial_number for _ in range(10)]
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=hand), threading.Thread(target=finger)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    assert results == {"hand": [b"\x00\x00\x00"] * 10, "finger": [200003] * 10}


FINGER_TEMPLATES = [bytes(range(256)) * 3 + bytes(32), bytes([0xFF, 0x0D, 0x0A, 0x3E]) * 200]


def test_finger_users_round_trip(line):
    finger = line.finger_reader(3)
    finger.clear_users()
    users = [rdraccess.FingerUser("A17", templates=FINGER_TEMPLATES, threshold=3, authority=1),
             rdraccess.FingerUser("9000", templates=FINGER_TEMPLATES[::-1])]
    for user in users:
        finger.put_user(user)  # each put and read travels in fragments
    got = list(finger.users())
    assert [u.id for u in got] == ["A17", "9000"]
    assert [u.templates for u in got] == [FINGER_TEMPLATES, FINGER_TEMPLATES[::-1]]
    assert all(isinstance(t, bytes) for u in got for t in u.templates)
    assert [u.templates for u in finger.users(templates=False)] == [[], []]
    back = finger.get_user("A17")
    assert (back.threshold, back.authority) == (3, 1)
    assert rdraccess.FingerUser.from_dict(back.to_dict()).to_dict() == back.to_dict()
    assert finger.get_user("NOBODY") is None
    finger.remove_user("9000")
    assert [u.id for u in finger.users()] == ["A17"]
    assert repr(back) == "<FingerUser A17 with 2 templates>"  # no template bytes


def test_finger_setup_passwords_stay_masked(line):
    finger = line.finger_reader(3)
    setup = finger.setup()
    masked = setup.to_dict()
    assert masked["passwords"] == ["********"] * 5
    clear = setup.to_dict(show_secrets=True)["passwords"]
    assert clear != masked["passwords"]
    assert "********" in repr(setup)
    # A masked dict put back keeps the reader's passwords.
    finger.put_setup(rdraccess.FingerSetup.from_dict(masked, setup))
    assert finger.setup().to_dict(show_secrets=True)["passwords"] == clear


def test_modem_line_dials_the_simulated_modem(simulator, tmp_path):
    device = simulator.serve_modem()
    capture = tmp_path / "modem.pcap"
    with rdraccess.ModemLine(device, "555 0100", escape_guard=0.2, timeout=1.0) as ln:
        ln.capture(str(capture))  # a dial-up line has no network capture of its own
        assert ln.hand_reader(1).info().serial_number == 100001
        assert ln.finger_reader(3).info().serial_number == 200003
        ln.capture(None)
    assert bytes.fromhex("FF0A01730022B2FF")[:4] in capture.read_bytes()
    simulator.set_modem_outcome("555 0199", "busy")
    with pytest.raises(rdraccess.ReaderError) as caught:
        rdraccess.ModemLine(device, "555 0199", escape_guard=0.2)
    assert caught.value.code == -0x10004  # the modem answered BUSY
    with pytest.raises(ValueError):
        rdraccess.ModemLine(device, "call me; rm -rf")


def test_finger_refusal_to_a_later_fragment_is_no_answer(line, simulator):
    # Only a NAK to the first request ends a walk or makes a user absent; one
    # that breaks off a reply already begun raises, and is sent only once.
    finger = line.finger_reader(3)
    finger.clear_users()
    for uid in ("A17", "9000"):
        finger.put_user(rdraccess.FingerUser(uid, templates=FINGER_TEMPLATES))
    assert finger.get_user("A17").id == "A17"  # the reader's information is known from here on

    simulator.inject_nak(3, 4, after=1)  # "end of user records" to fragment 2
    with pytest.raises(rdraccess.ReaderError) as caught:
        list(finger.users())
    assert caught.value.name == "KYR_ERROR_INCOMPLETE"
    assert (caught.value.nak_reason_name, caught.value.nak_reason) == ("ML_NAK_EndOfUserRecords", 4)
    assert [u.id for u in finger.users()] == ["A17", "9000"]

    simulator.inject_nak(3, 7, after=1)  # "user id not found" to fragment 2
    with pytest.raises(rdraccess.ReaderError) as caught:
        finger.get_user("A17")
    assert caught.value.name == "KYR_ERROR_INCOMPLETE"
    assert caught.value.nak_reason_name == "ML_NAK_UserIDNotFound"

    # The same refusals of the first request are the reader's answers.
    simulator.inject_nak(3, 7)
    assert finger.get_user("A17") is None
    simulator.inject_nak(3, 4)
    assert list(finger.users()) == []
    assert [u.id for u in finger.users(templates=False)] == ["A17", "9000"]
