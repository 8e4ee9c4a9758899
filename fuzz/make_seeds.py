#!/usr/bin/env python3
"""Writes the stored seed inputs of the fuzz harnesses into fuzz/corpus/.

Run from the repository root. Each records seed is: selector byte (codec in
the low 5 bits, way of handing over the payload in the high 3), reply code,
payload. Each texts seed is: selector byte, text.
"""
import os

HEAP, TAIL, VERIFIED, ARRAY, NULL, EMPTY = 0, 2, 3, 5, 6, 7


def records():
    def setup():
        p = bytearray(128)
        for i in range(5):
            blk = bytearray(12)
            blk[0:2] = bytes([0x31 + 4 - i, 0x23])  # "5#" first, "1#" last
            p[2 + 12 * i:14 + 12 * i] = blk
        p[62:64] = (100).to_bytes(2, "little")
        p[64] = 1
        p[65:67] = (5).to_bytes(2, "little")
        p[79] = 7
        p[80:82] = (50).to_bytes(2, "little")
        p[105:128] = bytes(range(1, 24))
        return bytes(p)

    def ext_setup():
        p = bytearray(128)
        p[0:14] = b"    READY     "
        p[15:17] = (0x1FFF).to_bytes(2, "little")
        p[50] = 0xC1
        return bytes(p)

    def reader_info(date_prefix):
        p = bytearray(102)
        p[0] = 0
        p[1] = 0x81
        p[2:22] = (b"~c" if date_prefix else b"") + b"Jan 01 2026".ljust(18, b"\0")
        p = p[:102]
        p[22:39] = b"HANDKEY".ljust(17, b"\0")
        p[39:43] = (123456).to_bytes(4, "little")
        p[52:66] = b"JWN 11000.3\0\0\0"
        p[66] = 2
        p[68] = 9
        p[69] = 10
        return bytes(p)

    def bank():
        p = bytearray([255]) * 4096
        for i in range(3):
            rec = bytes([0, 0, 0, 0x12, 0x30 + i]) + bytes(range(10, 19)) + bytes([0x53, 1])
            p[16 * i:16 * i + 16] = rec
        return bytes(p)

    def ml_reader_info():
        p = bytearray(256)
        p[0:2] = (256).to_bytes(2, "big")
        p[4:9] = b"00.20"
        p[25:41] = b"SIMULATED FINGER"
        p[46:50] = (123456).to_bytes(4, "big")
        p[50:52] = (3000).to_bytes(2, "big")
        p[80:86] = bytes([0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E])
        p[111] = 1
        p[112] = 2
        return bytes(p)

    def card_format():
        p = bytearray(194)
        p[0] = 0x57
        p[1:3] = (300).to_bytes(2, "big")
        p[3:6] = b"ABC"
        p[24] = 0x18
        p[25] = 26
        p[26:110] = bytes(range(84))
        p[110:194] = bytes(range(100, 184))
        return bytes(p)

    ext_data = bytes([0x3C, 0x80, 0x25, 0x3E] * 3) + b"\x03\x00" + b"Ann".ljust(16, b"\0") + \
        bytes(range(24)) + b"\x01" + b"\x10\x20\x30\x40" + b"\0\0"
    user = bytes([0, 0, 0, 0x12, 0x34]) + bytes(range(1, 10)) + bytes([0x54, 3])
    seeds = {
        "status": (0, HEAP, 48, bytes([0x01, 0x10, 0x84])),
        "status_unable": (0, HEAP, 88, bytes([0xFF, 0xFF, 0xFF])),
        "status_wrong_type": (0, HEAP, 57, bytes([1, 2, 3])),
        "status_short": (0, HEAP, 48, bytes([1, 2])),
        "scan": (1, HEAP, 52, bytes([1, 0, 0, 16]) + b"AB"),
        "scan_short": (1, HEAP, 52, bytes([1, 0, 0, 255]) + b"A"),
        "scan_wrong_type": (1, HEAP, 48, bytes([1, 0, 0, 8, 0x41])),
        "time": (2, HEAP, 97, bytes([30, 15, 12, 24, 12, 26])),
        "time_array": (2, ARRAY, 97, bytes([30, 15, 12, 24, 12, 26, 99])),
        "time_finger": (2, HEAP, 60, bytes([30, 15, 12, 24, 12, 26])),
        "time_bit7": (2, VERIFIED, 97 | 0x80, bytes([30, 15, 12, 24, 12, 26])),
        "time_wrong_type": (2, HEAP, 57, bytes([30, 15, 12, 24, 12, 26])),
        "time_zones": (3, HEAP, 36, bytes((7 * i) & 0xFF for i in range(768))),
        "time_zones_bit7": (3, HEAP, 36 | 0x80, bytes(768)),
        "setup": (4, HEAP, 57, setup()),
        "setup_verified": (4, VERIFIED, 57, setup()),
        "setup_short": (4, HEAP, 57, setup()[:127]),
        "ext_setup": (5, HEAP, 65, ext_setup()),
        "ext_setup_verified": (5, VERIFIED, 65 | 0x80, ext_setup()),
        "datalog": (6, HEAP, 56, bytes([1, 0, 30, 8, 1, 2, 26, 7, 0, 0, 0, 0x12, 0x34,
                                         1, 0, 0, 0, 0])),
        "datalog_reset": (6, HEAP, 56, bytes([1, 0, 30, 8, 1, 2, 26, 30, 0, 0, 0, 0, 0,
                                               0x99, 1, 3, 0, 7])),
        "reader_info": (7, HEAP, 83, reader_info(False)),
        "reader_info_prefix": (7, HEAP, 83, reader_info(True)),
        "results": (8, HEAP, 53, bytes([0, 0, 0, 0x12, 0x34, 0x20, 0x00])),
        "last_template": (9, HEAP, 55, bytes([0x20, 0]) + bytes(range(9))),
        "calibration": (10, HEAP, 51, bytes([0x10, 0, 0xFF, 0xFF, 2, 0])),
        "oem_one": (11, HEAP, 79, bytes([7])),
        "oem_two": (11, HEAP, 79, bytes([7, 1, 9])),
        "user": (12, HEAP, 50, user),
        "user_verified": (12, VERIFIED, 50, user),
        "ext_data": (13, HEAP, 49, ext_data),
        "ext_user": (14, HEAP, 49, user + ext_data),
        "ext_user_verified": (14, VERIFIED, 49, user + ext_data),
        "udf": (15, HEAP, 0, bytes(range(24))),
        "id_udf": (16, HEAP, 0, bytes([0, 0, 0, 0x12, 0x34]) + bytes(range(24))),
        "id_ext": (17, HEAP, 0, bytes([0, 0, 0, 0x12, 0x34]) + ext_data),
        "raw": (18, HEAP, 0, b"raw reply"),
        "raw_small": (19, HEAP, 0, bytes(range(50))),
        "raw_small_array": (19, ARRAY, 0, bytes(range(50))),
        "fkey": (20, HEAP, 0, bytes(range(100))),
        "data_bank": (21, HEAP, 54, bank()),
        "data_bank_short": (21, HEAP, 54, bank()[:4095]),
        "cmd_data_payload": (22, HEAP, 0, b"\x01\x02\x03\x04\x05"),
        "tail_setup": (4, TAIL, 57, setup() + b"12345678"),
        "tail_datalog": (6, TAIL, 56, bytes(range(18)) + b"\xff" * 8),
        "tail_scan": (1, TAIL, 52, bytes([1, 0, 0, 40]) + b"ABCD" + b"EFGHIJKL"),
        "tail_raw": (18, TAIL, 0, b"raw reply" + bytes(8)),
        "null_setup": (4, NULL, 57, setup()),
        "null_raw": (18, NULL, 0, b"x"),
        "empty_ref_status": (0, EMPTY, 0, b""),
        "empty_ref_reader_info": (7, EMPTY, 83, b"\x01"),
        # Finger-reader records.
        "ml_status": (23, HEAP, 48, bytes([0x25, 0x01, 0x00])),
        "ml_status_unable": (23, HEAP, 88, bytes([0xFF, 0xFF, 0xFF, 0x44])),
        "ml_status_wrong_type": (23, HEAP, 99, bytes([1, 2, 3])),
        "ml_status_short": (23, HEAP, 48, bytes([1, 2])),
        "ml_reader_info": (24, HEAP, 59, ml_reader_info()),
        "ml_reader_info_bit7": (24, HEAP, 59 | 0x80, ml_reader_info()),
        "ml_reader_info_short": (24, HEAP, 59, ml_reader_info()[:255]),
        "ml_date": (25, HEAP, 0, (0x08DC9D7A1E3F8000).to_bytes(8, "little")),
        "ml_date_tail": (25, TAIL, 0, bytes(range(16))),
        "card_format": (26, HEAP, 0, card_format()),
        "card_format_short": (26, HEAP, 0, card_format()[:193]),
        "card_format_tail": (26, TAIL, 0, card_format() + bytes(8)),
        "card_format_empty_ref": (26, EMPTY, 0, b""),
        "test_message": (27, HEAP, 4, b"\x01\x02\x03\x04\x05\x06"),
        "test_message_short": (27, HEAP, 8, b"\x01\x02"),
        "test_message_null": (27, NULL, 8, b"\x01\x02"),
        "test_message_null_empty": (27, NULL, 8, b""),
    }
    for name, (codec, mode, rsp, payload) in seeds.items():
        yield name, bytes([(mode << 5) | codec, rsp & 0xFF]) + payload


def texts():
    cases = {
        "id": (0, b"123"), "id_full": (0, b"12345abcDE"), "id_long": (0, b"12345678901"),
        "id_bad": (0, b"12x"), "id_cstring_nul": (0x80, b"12\x0034"),
        "bcd": (1, b"87654321"), "bcd_long": (1, b"123456789"),
        "ip": (2, b"192.168.0.10"), "ip_zeros": (2, b"001.02.3.000"), "ip_big": (2, b"256.1.1.1"),
        "ip_empty_part": (2, b"1..2.3"), "ip_five": (2, b"1.2.3.4.5"), "ip_digits": (2, b"1.2.3.1234"),
        "name": (3, b"Ann Example"), "name_long": (3, b"A very long user name here"),
        "password": (4, b"secret"), "password_long": (4, b"0123456789ABC"),
        "message": (5, b"Hello there"), "ready": (6, b"READY"), "ready_long": (6, b"x" * 20),
        "udf": (7, bytes([0, 0, 1, 0, 0, 0, 1, 22, 2, 1, 0, 0, 2, 20, 4, 3, 2, 1, 2, 21, 0, 0, 0, 0,
                          0, 0xFF, 0, 0, 0, 0])),
        "template": (8, bytes(range(9))), "template_short": (8, bytes(range(8))),
        "id_words": (9, b"1234567890"), "id_zero": (9, b"0000"),
        "c_text_digits": (10, b"4294967297x1"), "c_text_nul": (10, b"12\x003"),
        "ascii_hex": (11, bytes([16, 1, 4]) + b"\x00\xab\x10\xff"),
        "ascii_hex_no_room": (11, bytes([5, 0, 3]) + b"\x01\x02\x03"),
        "ascii_hex_bad_range": (11, bytes([40, 0xFF, 2]) + b"\x01\x02"),
    }
    for name, (sel, text) in cases.items():
        yield name, bytes([sel]) + text


def crc16(data):
    c = 0
    for b in data:
        c ^= b << 8
        for _ in range(8):
            c = ((c << 1) ^ 0x1021) if c & 0x8000 else c << 1
            c &= 0xFFFF
    return c


def reply(code, payload, checksum=False, noise=b""):
    """A hand-reader reply frame: start byte, host address, code, length,
    payload, check (CRC low byte first, or the negated 8-bit sum)."""
    if len(payload) > 255:
        body = bytes([0xFF, code | 0x80, len(payload) & 0xFF, len(payload) >> 8]) + payload
    else:
        body = bytes([0xFF, code, len(payload)]) + payload
    if checksum:
        check = bytes([(-sum(body)) & 0xFF])
    else:
        c = crc16(body)
        check = bytes([c & 0xFF, c >> 8])
    return noise + b"\x0a" + body + check


def scanner():
    # Options byte: bit 0 checksum, bit 1 modem, bits 2-3 record (0 raw,
    # 1 status, 2 none, 3 datalog).
    ok3 = reply(48, b"\x01\x80\xc8")
    cases = {
        "status_crc": (4, ok3),
        "status_checksum": (5, reply(48, b"\x01\x80\xc8", checksum=True)),
        "raw_after_noise": (0, reply(83, bytes(range(102)), noise=b"\x01\x02\x0b\x55")),
        "modem_lead_in": (2, b"\x0a\x0a\xff" + reply(48, b"\x00\x00\x00")),
        "no_record_empty_payload": (8, reply(48, b"")),
        "datalog": (12, reply(56, bytes(18))),
        "long_length": (0, reply(54, bytes([0xFF]) * 300)),
        "bad_crc": (0, ok3[:-1] + bytes([ok3[-1] ^ 1])),
        "bad_address": (0, b"\x0a\x01\x30\x03\x01\x02\x03\x00\x00"),
        "cut_short": (0, ok3[:5]),
        "length_above_limit": (0, b"\x0a\xff\xb0\x01\x10"),
        # More noise than the input buffer holds, then the largest reply.
        "noise_then_largest": (0, reply(54, bytes(range(256)) * 16, noise=b"\x55" * 4300)),
    }
    # Bit 4: the command frame builder (address, code, room short by, payload).
    cases.update({
        "builder_no_payload": (16, bytes([1, 0x44, 0])),
        "builder_checksum": (17, bytes([7, 0x4E, 0]) + b"\x01\x02"),
        "builder_long_payload": (16, bytes([2, 0x47, 0]) + bytes(range(256)) * 2),
        "builder_no_room": (16, bytes([1, 0x44, 1]) + b"\x05"),
    })
    for name, (options, line) in cases.items():
        yield name, bytes([options]) + line


def finger_reply(total, frag, code, payload, checksum=False, noise=b""):
    """A finger-reader reply frame: 0D 0A 3E FF, the fragment digits, then as
    hex text the length (counting the code in fragment 1), the code, the
    payload and the check (CRC high byte first, or the negated 8-bit sum)."""
    head = bytes([0x0D, 0x0A, 0x3E, 0xFF, 0x30 + total, 0x30 + frag])
    n = len(payload) + (1 if code is not None else 0)
    body = bytes([n >> 8, n & 0xFF]) + (bytes([code]) if code is not None else b"") + payload
    if checksum:
        check = bytes([(-sum(head + body)) & 0xFF])
    else:
        c = crc16(head + body)
        check = bytes([c >> 8, c & 0xFF])
    return noise + head + (body + check).hex().upper().encode()


def finger_scanner():
    # Options byte: bit 0 checksum, bits 2-3 record (0 raw, 1 status,
    # 2 none, 3 card format).
    status = finger_reply(1, 1, 0x30, b"\x01\x00\x00")
    fmt = bytearray(194)
    fmt[0] = 0x57
    fmt[1:3] = (300).to_bytes(2, "big")
    fmt[3:6] = b"ABC"
    fmt[24] = 0x18
    fmt[25] = 26
    cases = {
        "status_known_bytes": (4, status),
        "status_checksum": (5, finger_reply(1, 1, 0x30, b"\x01\x00\x00", checksum=True)),
        "status_lower_case": (4, status[:6] + status[6:].lower()),
        "nak_end_of_users": (0, finger_reply(1, 1, 0x15, b"\x33\x04")),
        "nak_short": (0, finger_reply(1, 1, 0x15, b"\x33")),
        "nak_empty": (0, finger_reply(1, 1, 0x15, b"")),
        "second_fragment": (0, finger_reply(3, 2, None, bytes(range(40)))),
        "code_only": (0, finger_reply(1, 1, 0x42, b"")),
        "after_noise": (0, finger_reply(1, 1, 0x3B, bytes(256), noise=b"\x0d\x01\x0a\x55")),
        "card_format": (12, finger_reply(1, 1, 0x42, bytes(fmt))),
        "largest": (0, finger_reply(1, 1, 0x37, bytes(range(256)) * 16)),
        "bad_address": (0, b"\x0d\x0a\x3e\x01\x31\x31" + status[6:]),
        "bad_crc": (0, status[:-1] + (b"0" if status[-1:] != b"0" else b"1")),
        "not_hex": (0, status[:10] + b"G" + status[11:]),
        "cut_short": (0, status[:9]),
        "length_zero_in_fragment_1": (0, b"\x0d\x0a\x3e\xff\x31\x31" + b"0000"),
        "length_4097": (0, b"\x0d\x0a\x3e\xff\x32\x32" + b"1001"),
        "noise_then_largest": (0, finger_reply(1, 1, 0x37, bytes(range(256)) * 16, noise=b"\x55" * 4300)),
    }
    # Bit 4: the frame builder (address, code, fragment byte, room short by, payload).
    cases.update({
        "builder_no_payload": (16, bytes([1, 0x30, 0x10, 0])),
        "builder_checksum": (17, bytes([7, 0x41, 0x10, 0]) + b"\x03\x05\x0a"),
        "builder_second_fragment": (16, bytes([2, 0x34, 0x31, 0]) + bytes(range(200))),
        "builder_largest": (16, bytes([2, 0x7E, 0x10, 0]) + bytes(4188)),
        "builder_too_large": (16, bytes([2, 0x7E, 0x10, 0]) + bytes(4189)),
        "builder_no_room": (16, bytes([1, 0x30, 0x10, 1])),
    })
    for name, (options, line) in cases.items():
        yield name, bytes([options]) + line


def finger_user():
    # Options byte: bit 0 header-only, bit 1 the codec checks fragment
    # numbers; then fragments [number, reply code, length (2 bytes), payload].
    def frag(number, code, payload):
        return bytes([number, code, len(payload) >> 8, len(payload) & 0xFF]) + payload
    header = bytes([0x00, 0x07]) + b"USER7".ljust(26, b"\0") + bytes([0x10, 50, 1, 2]) + bytes(range(16))
    full = header + bytes((i * 13) & 0xFF for i in range(1600))
    cases = {
        "header_only": (3, frag(1, 50, header)),
        "header_only_get_next": (1, frag(1, 51, header)),
        "full_three_fragments": (2, frag(1, 50, full[:631]) + frag(2, 0, full[631:1263]) + frag(3, 0, full[1263:])),
        "full_unnumbered": (0, frag(1, 51, full[:721]) + frag(2, 0, full[721:1443]) + frag(3, 0, full[1443:])),
        "past_the_total": (2, frag(1, 50, full[:631]) + frag(2, 0, full[631:1263]) + frag(3, 0, full[1263:] + b"x")),
        "wrong_fragment": (2, frag(1, 50, full[:631]) + frag(3, 0, full[631:1263])),
        "wrong_code": (2, frag(1, 55, full[:631])),
        "empty_fragment": (2, frag(1, 50, full[:631]) + frag(2, 0, b"")),
        "incomplete": (2, frag(1, 50, full[:631]) + frag(2, 0, full[631:1000])),
    }
    for name, (options, body) in cases.items():
        yield name, bytes([options]) + body


def encoders():
    # Selector byte: codec in the low 5 bits, bit 7 runs the field checks;
    # then the bytes of the record's fields in list order.
    for codec in range(21):
        yield "codec_%02d_zero" % codec, bytes([codec])
        yield "codec_%02d_checked" % codec, bytes([0x80 | codec]) + bytes(range(1, 200))
    # A date that starts with the prefix bytes ('~' 'c').
    yield "reader_info_date_prefix", bytes([7, 0, 0, 0, 0, 0, 0, 0, 0, 0x7E, 0x63, 0x41])


def write(harness, items):
    d = os.path.join("fuzz", "corpus", harness)
    os.makedirs(d, exist_ok=True)
    for name, data in items:
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write("fuzz_records", records())
    write("fuzz_encoders", encoders())
    write("fuzz_texts", texts())
    write("fuzz_hand_scanner", scanner())
    write("fuzz_finger_scanner", finger_scanner())
    write("fuzz_finger_user", finger_user())
