"""The line dissector under tshark: known frames on TCP, the capture files of
rdrctl --capture from real traffic of the simulator, and the same traffic
replayed as TCP segments."""

import os
import re
import struct
import subprocess
import xml.etree.ElementTree as ET

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
DISSECTOR = os.path.join(os.path.dirname(HERE), "rdraccess.lua")
TSHARK = os.environ.get("TSHARK", "tshark")
RDRCTL = os.environ.get("RDRCTL")
SIM = os.environ.get("RDRACCESS_SIM")

HOST, ADAPTOR = ("127.0.0.1", 40000), ("127.0.0.1", 3001)


# ---------------------------------------------------------------- pcap files

def write_pcap(path, linktype, records):
    """records: (seconds, bytes) in order."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for stamp, data in records:
            f.write(struct.pack("<IIII", int(stamp), int(stamp * 1e6) % 1000000, len(data), len(data)))
            f.write(data)


class TcpConversation:
    """Segments of one TCP connection between the host and an adaptor port,
    as Ethernet frames with consistent sequence numbers."""

    def __init__(self, port=3001):
        self.port = port
        self.seq = {True: 1000, False: 5000}
        self.records = []

    def segment(self, to_adaptor, data):
        src, dst = (HOST[1], self.port) if to_adaptor else (self.port, HOST[1])
        seq = self.seq[to_adaptor]
        ack = self.seq[not to_adaptor]
        self.seq[to_adaptor] += len(data)
        tcp = struct.pack("!HHIIBBHHH", src, dst, seq, ack, 5 << 4, 0x18, 65535, 0, 0)
        ip_src, ip_dst = bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1])
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(data), 1, 0, 64, 6, 0, ip_src, ip_dst)
        eth = b"\x00" * 12 + b"\x08\x00"
        self.records.append((1700000000 + len(self.records) * 0.01, eth + ip + tcp + data))

    def write(self, path):
        write_pcap(path, 1, self.records)


# ---------------------------------------------------------------- tshark

def dissect(path, *options):
    """Each packet as a list of its line frames; a frame is a dict of field
    name -> list of (show, showname)."""
    args = [TSHARK, "-n", "-X", "lua_script:" + DISSECTOR, "-r", str(path), "-T", "pdml"]
    for o in options:
        args += ["-o", o]
    out = subprocess.run(args, capture_output=True, text=True, timeout=120, check=True).stdout
    packets = []
    for packet in ET.fromstring(out).iter("packet"):
        frames = []
        for proto in packet.iter("proto"):
            if proto.get("name") != "rdraccess":
                continue
            fields = {"_summary": [(proto.get("showname"), proto.get("showname"))]}
            for field in proto.iter("field"):
                fields.setdefault(field.get("name"), []).append((field.get("show"), field.get("showname")))
            frames.append(fields)
        packets.append(frames)
    return packets


def show(frame, name):
    return [s for s, _ in frame.get(name, [])]


def shownames(frame, name):
    return " | ".join(n or "" for _, n in frame.get(name, []))


def hexs(text):
    return text.encode("ascii")


def finger_crc(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def finger_reply(total, frag, body):
    """A finger reply fragment of `body` (the response code included in
    fragment 1), with its CRC."""
    head = bytes([0x0D, 0x0A, 0x3E, 0xFF, 0x30 + total, 0x30 + frag])
    binary = struct.pack(">H", len(body)) + body
    crc = finger_crc(head + binary)
    return head + (binary + struct.pack(">H", crc)).hex().upper().encode()


STATUS_REQUEST = bytes.fromhex("FF0A01440038F6FF")
STATUS_REPLY = bytes.fromhex("FF0AFF3003000000 8DC3FF".replace(" ", ""))
SWAPPED_CHECK = bytes.fromhex("0AFF30030000 00C38D".replace(" ", ""))
FINGER_STATUS = bytes([0xFF, 0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31]) + hexs("000130F349") + b"\xFF"
FINGER_STATUS_SUM = bytes([0xFF, 0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31]) + hexs("00013018") + b"\xFF"
FINGER_REPLY = bytes([0x0D, 0x0A, 0x3E, 0xFF, 0x31, 0x31]) + hexs("0004300100007D5A")
FINGER_NAK = bytes([0x0D, 0x0A, 0x3E, 0xFF, 0x31, 0x31]) + hexs("00031533040" "4B6")
FINGER_LOWER = bytes([0x0D, 0x0A, 0x3E, 0xFF, 0x31, 0x31]) + hexs("0004300100007d5a")


@pytest.fixture(scope="module")
def known_tcp(tmp_path_factory):
    conv = TcpConversation()
    conv.segment(True, STATUS_REQUEST)                       # 1
    conv.segment(False, STATUS_REPLY)                        # 2
    conv.segment(False, SWAPPED_CHECK + STATUS_REPLY[1:])    # 3: a bad frame, then a good one
    conv.segment(True, STATUS_REQUEST[:5])                   # 4: a frame cut in two segments
    conv.segment(True, STATUS_REQUEST[5:])                   # 5
    conv.segment(True, FINGER_STATUS)                        # 6
    conv.segment(True, FINGER_STATUS_SUM)                    # 7
    conv.segment(False, FINGER_REPLY)                        # 8
    conv.segment(False, FINGER_NAK)                          # 9
    conv.segment(False, FINGER_LOWER)                        # 10
    setup = bytes([0xFF, 0x0A, 0x01, 0x3D, 0x04]) + b"pw12"
    conv.segment(True, setup + b"\x00\x00\xFF")              # 11: a secret (check not matching)
    # A user in two reply fragments: code 0x32 and 800 bytes.
    body = bytes(range(256)) * 3 + bytes(32)
    conv.segment(False, finger_reply(2, 1, bytes([0x32]) + body[:700]))  # 12
    conv.segment(False, finger_reply(2, 2, body[700:]))                  # 13
    path = tmp_path_factory.mktemp("tcp") / "known.pcap"
    conv.write(path)
    return dissect(path), len(body)


def test_hand_frames_on_tcp(known_tcp):
    packets, _ = known_tcp
    (request,) = packets[0]
    assert show(request, "rdraccess.kind") == ["hand"]
    assert show(request, "rdraccess.address") == ["1"]
    assert "KYR_CMD_SEND_STATUS_CRC" in shownames(request, "rdraccess.hand.command")
    assert show(request, "rdraccess.check") == ["0xf638"]
    assert show(request, "rdraccess.check.status") == ["good"]
    (reply,) = packets[1]
    assert "KYR_RESP_HERE_IS_STATUS" in shownames(reply, "rdraccess.hand.response")
    assert show(reply, "rdraccess.length") == ["3"]
    assert show(reply, "rdraccess.payload") == ["00:00:00"]
    assert show(reply, "rdraccess.check.status") == ["good"]


def test_bad_check_is_flagged_and_the_next_frame_still_read(known_tcp):
    packets, _ = known_tcp
    bad, good = packets[2]
    assert show(bad, "rdraccess.check.status") == ["bad"]
    assert "rdraccess.bad_check" in bad
    assert show(good, "rdraccess.check.status") == ["good"]


def test_frame_split_over_segments_is_joined(known_tcp):
    packets, _ = known_tcp
    assert packets[3] == []
    (joined,) = packets[4]
    assert "KYR_CMD_SEND_STATUS_CRC" in shownames(joined, "rdraccess.hand.command")
    assert show(joined, "rdraccess.check.status") == ["good"]


@pytest.mark.parametrize("index, check_type, check", [(5, "CRC-16", "0xf349"), (6, "checksum", "0x0018")])
def test_finger_requests_with_either_check(known_tcp, index, check_type, check):
    packets, _ = known_tcp
    (frame,) = packets[index]
    assert show(frame, "rdraccess.kind") == ["finger"]
    assert show(frame, "rdraccess.address") == ["1"]
    assert "KYR_ML_CMD_SEND_STATUS_CRC" in shownames(frame, "rdraccess.finger.command")
    assert show(frame, "rdraccess.check.type") == [check_type]
    assert show(frame, "rdraccess.check") == [check]
    assert show(frame, "rdraccess.check.status") == ["good"]


def test_finger_reply_nak_and_bad_hex(known_tcp):
    packets, _ = known_tcp
    (reply,) = packets[7]
    assert "KYR_ML_RESP_HERE_IS_STATUS" in shownames(reply, "rdraccess.finger.response")
    assert show(reply, "rdraccess.payload") == ["01:00:00"]
    assert show(reply, "rdraccess.check") == ["0x7d5a"]
    assert show(reply, "rdraccess.check.status") == ["good"]
    (nak,) = packets[8]
    assert "KYR_ML_RESP_NAK" in shownames(nak, "rdraccess.finger.response")
    assert "KYR_ML_CMD_GET_NEXT_USER" in shownames(nak, "rdraccess.finger.nak_command")
    assert "ML_NAK_EndOfUserRecords" in shownames(nak, "rdraccess.finger.nak_reason")
    assert show(nak, "rdraccess.check.status") == ["good"]
    (lower,) = packets[9]
    assert "rdraccess.malformed" in lower
    assert show(lower, "rdraccess.check.status") == ["bad"]


def test_secret_payload_is_marked(known_tcp):
    packets, _ = known_tcp
    (setup,) = packets[10]
    assert "KYR_CMD_HERE_IS_SETUP" in shownames(setup, "rdraccess.hand.command")
    assert show(setup, "rdraccess.secret") == ["yes"]
    assert "rdraccess.secret_payload" in setup


def test_finger_fragments_are_reassembled(known_tcp):
    packets, length = known_tcp
    (first,) = packets[11]
    (last,) = packets[12]
    assert show(first, "rdraccess.finger.fragment") == ["1"]
    assert "rdraccess.reassembled" not in first
    assert show(last, "rdraccess.finger.fragment") == ["2"]
    assert show(last, "rdraccess.reassembled.length") == [str(length)]
    assert show(last, "rdraccess.reassembled_in") == ["12", "13"]


def test_port_is_a_preference(tmp_path):
    conv = TcpConversation(port=4100)
    conv.segment(True, STATUS_REQUEST)
    path = tmp_path / "port.pcap"
    conv.write(path)
    assert dissect(path)[0] == []
    (frame,) = dissect(path, "rdraccess.port:4100")[0]
    assert show(frame, "rdraccess.check.status") == ["good"]


def test_truncated_capture_record_is_flagged(tmp_path):
    path = tmp_path / "cut.pcap"
    write_pcap(path, 147, [(1700000000, bytes([1, 1, 0, 0, 0, 0, 0, 0]) + bytes.fromhex("0AFF300300"))])
    (frame,) = dissect(path)[0]
    assert "rdraccess.malformed" in frame


# ---------------------------------------------------------------- real traffic

def read_pcap(path):
    with open(path, "rb") as f:
        data = f.read()
    magic, _, _, _, _, _, linktype = struct.unpack("<IHHiIII", data[:24])
    assert magic == 0xA1B2C3D4
    records, pos = [], 24
    while pos < len(data):
        sec, usec, incl, _ = struct.unpack("<IIII", data[pos:pos + 16])
        records.append((sec + usec / 1e6, data[pos + 16:pos + 16 + incl]))
        pos += 16 + incl
    return linktype, records


@pytest.fixture(scope="module")
def simulator_capture(tmp_path_factory):
    """rdrctl over TCP to rdraccess-sim, capturing: a status, the setup (a
    secret), a user put and read back, and the datalog of the hand reader at
    1; status, information, clock and setup (a secret) of the finger reader
    at 2."""
    if not RDRCTL or not SIM:
        pytest.skip("RDRCTL and RDRACCESS_SIM name the programs")
    path = tmp_path_factory.mktemp("sim") / "sim.pcap"
    sim = subprocess.Popen([SIM, "--tcp", "0", "--addr", "1", "--finger", "2"], stdout=subprocess.PIPE, text=True)
    try:
        port = re.match(r"tcp 127\.0\.0\.1:(\d+)", sim.stdout.readline()).group(1)
        user = path.parent / "user.json"
        user.write_text('{"id": "4711", "template": "010203040506070809"}')
        finger = ["--family", "merlin", "--addr", "2"]
        commands = [["status"], ["setup", "get"], ["users", "put", str(user)], ["users", "get", "4711"],
                    ["datalog", "dump"], finger + ["status"], finger + ["info"], finger + ["time", "get"], finger + ["setup", "get"]]
        for i, command in enumerate(commands):
            target = path if i == 0 else path.parent / f"sim{i}.pcap"
            subprocess.run([RDRCTL, "--tcp", f"127.0.0.1:{port}", "--capture", str(target)] + command,
                           check=True, capture_output=True, timeout=60)
    finally:
        sim.terminate()
        sim.wait(10)
    records = []
    for i in range(len(commands)):
        target = path if i == 0 else path.parent / f"sim{i}.pcap"
        linktype, recs = read_pcap(target)
        assert linktype == 147
        records += recs
    merged = path.parent / "merged.pcap"
    write_pcap(merged, 147, records)
    return merged, records


def all_frames(packets):
    return [f for p in packets for f in p]


def test_simulator_capture_dissects_cleanly(simulator_capture):
    path, records = simulator_capture
    packets = dissect(path)
    assert len(packets) == len(records)
    frames = all_frames(packets)
    assert all(show(f, "rdraccess.check.status") in (["good"], ["not verified (masked)"]) for f in frames)
    assert not any("rdraccess.malformed" in f for f in frames)
    commands = [shownames(f, "rdraccess.hand.command") for f in frames if show(f, "rdraccess.direction") == ["0"]]
    for name in ("KYR_CMD_SEND_STATUS_CRC", "KYR_CMD_SEND_SETUP", "KYR_CMD_HERE_IS_USER_RECORD",
                 "KYR_CMD_SEND_USER_RECORD", "KYR_CMD_SEND_DATALOG"):
        assert any(name in c for c in commands), name
    finger = [shownames(f, "rdraccess.finger.command") for f in frames if show(f, "rdraccess.kind") == ["finger"]]
    for name in ("KYR_ML_CMD_SEND_STATUS_CRC", "KYR_ML_CMD_GET_READER_INFO", "KYR_ML_CMD_GET_TIME"):
        assert any(name in c for c in finger), name
    finger_replies = [f for f in frames if show(f, "rdraccess.kind") == ["finger"] and show(f, "rdraccess.direction") == ["1"]]
    assert len(finger_replies) == 4
    (finger_setup,) = [f for f in finger_replies if "KYR_ML_RESP_GET_SETUP" in shownames(f, "rdraccess.finger.response")]
    assert show(finger_setup, "rdraccess.secret") == ["yes"]
    assert show(finger_setup, "rdraccess.check.status") == ["not verified (masked)"]
    setup_reply = [f for f in frames if "KYR_RESP_HERE_IS_SETUP" in shownames(f, "rdraccess.hand.response")]
    assert len(setup_reply) == 1
    assert show(setup_reply[0], "rdraccess.check.status") == ["not verified (masked)"]
    assert show(setup_reply[0], "rdraccess.secret") == ["yes"]


def test_capture_masks_the_setup_passwords(simulator_capture):
    _, records = simulator_capture
    masked = [r for _, r in records if r[2] & 1]
    assert masked, "the setup reply is masked"
    for rec in masked:
        offset, length = struct.unpack(">HH", rec[4:8])
        assert rec[8 + offset:8 + offset + length] == b"*" * length


def test_simulator_traffic_replayed_over_tcp(simulator_capture, tmp_path):
    """The same bytes as TCP segments of one connection, each capture record
    cut in two so that frames span segments."""
    _, records = simulator_capture
    conv = TcpConversation()
    for _, rec in records:
        if rec[2] & 1:
            continue  # masked bytes are no wire traffic
        body = rec[8:]
        cut = max(1, len(body) // 2)
        conv.segment(rec[1] == 0, body[:cut])
        conv.segment(rec[1] == 0, body[cut:])
    path = tmp_path / "replay.pcap"
    conv.write(path)
    frames = all_frames(dissect(path))
    expected = sum(1 for _, rec in records if not rec[2] & 1)
    assert len(frames) == expected
    assert all(show(f, "rdraccess.check.status") == ["good"] for f in frames)
