"""A finger reader's card formats and smart-card keys over a pty and
loopback TCP. Keys are taken only from bytes-like objects, released before
the call returns, and never shown: not in a repr, an exception text or a
capture of the line."""

import pytest

import rdraccess

FINGER = 3

FORMATS = [
    rdraccess.CardFormat(26, "H10301", flags=0x18, bits=26, grid=bytes([1, 2, 3, 4]),
                         mapping=bytes([0xF0] * 84)),
    rdraccess.CardFormat(300, "ABC", flags=0x01, bits=37, grid=bytes(range(84))),
    rdraccess.CardFormat.from_dict({"number": 65535, "name": "TWENTY CHARACTERS OK", "bits": 84,
                                    "grid": "ff00", "mapping": "00ff"}),
]


def sent_form(f):
    """The format as the reader stores it: the flags go with bits 3 and 4 set."""
    d = f.to_dict()
    d["flags"] |= 0x18
    return rdraccess.CardFormat.from_dict(d)


def test_card_formats_round_trip(line, simulator):
    reader = line.finger_reader(FINGER)
    reader.clear_card_formats()
    for f in FORMATS:
        reader.put_card_format(f)
    assert simulator.card_formats(FINGER) == [sent_form(f) for f in FORMATS]
    assert [f.to_dict() for f in simulator.card_formats(FINGER)] == [sent_form(f).to_dict() for f in FORMATS]
    # A format put again under its number replaces the one stored.
    renamed = rdraccess.CardFormat(300, "XYZ", flags=0x18, bits=26)
    reader.put_card_format(renamed)
    assert [f.name for f in simulator.card_formats(FINGER)] == ["H10301", "XYZ", "TWENTY CHARACTERS OK"]
    reader.delete_card_format(26)
    assert [f.number for f in simulator.card_formats(FINGER)] == [300, 65535]
    reader.clear_card_formats()
    assert simulator.card_formats(FINGER) == []


def test_card_format_dicts_are_rdrctls_form():
    f = FORMATS[1]
    d = f.to_dict()
    assert d["number"] == 300 and d["name"] == "ABC" and d["bits"] == 37
    assert d["grid"] == bytes(range(84)).hex()
    assert rdraccess.CardFormat.from_dict(d) == f
    assert len(f.grid) == 84 and len(f.mapping) == 84
    assert repr(f) == '<CardFormat 300 "ABC", 37 bits>'


# Card formats refused before anything is sent: the call and the words of the error.
REFUSED_FORMATS = [
    (lambda: rdraccess.CardFormat(65536), "number"),
    (lambda: rdraccess.CardFormat(-1), "number"),
    (lambda: rdraccess.CardFormat(1, "X" * 21), "name"),
    (lambda: rdraccess.CardFormat(1, bits=256), "bits"),
    (lambda: rdraccess.CardFormat(1, grid=bytes(85)), "grid"),
    (lambda: rdraccess.CardFormat(1, mapping=bytes(85)), "mapping"),
    (lambda: rdraccess.CardFormat.from_dict({"name": "no number"}), "number"),
    (lambda: rdraccess.CardFormat.from_dict({"number": 1, "grid": "xyz"}), "grid"),
    (lambda: rdraccess.CardFormat.from_dict({"number": 1, "colour": "red"}), "colour"),
]


@pytest.mark.parametrize("make,words", REFUSED_FORMATS)
def test_bad_card_formats_are_refused(make, words):
    with pytest.raises(ValueError, match=words):
        make()


def test_a_format_the_reader_refuses_leaves_its_formats_as_they_were(line, simulator):
    reader = line.finger_reader(FINGER)
    reader.clear_card_formats()
    reader.put_card_format(FORMATS[0])
    # A format of no bits is refused by the reader with a NAK.
    with pytest.raises(rdraccess.ReaderError) as refused:
        reader.put_card_format(rdraccess.CardFormat(7, "EMPTY"))
    assert refused.value.name == "KYR_ERROR_ML_NAK"
    assert refused.value.nak_reason is not None
    with pytest.raises(rdraccess.ReaderError):
        reader.delete_card_format(4242)
    assert simulator.card_formats(FINGER) == [sent_form(FORMATS[0])]


# The three kinds of key, with their sizes and the arguments of each.
KEYS = [
    ("iclass", bytes.fromhex("8a1f3c5e7b9d2f40"), {}),
    ("desfire", bytes.fromhex("a1b2c3d4e5f60718293a4b5c6d7e8f90"), {"level": 3}),
    ("mifare", bytes.fromhex("c0ffee123456"), {"key_type": "write-b"}),
]


@pytest.mark.parametrize("kind,key,extra", KEYS)
@pytest.mark.parametrize("holder", [bytes, bytearray, memoryview])
def test_keys_load_from_bytes_like_objects(line, simulator, kind, key, extra, holder):
    reader = line.finger_reader(FINGER)
    reader.put_key(kind, holder(key), designator=2, **extra)
    assert simulator.has_key(FINGER, kind, key, designator=2, **extra)
    assert not simulator.has_key(FINGER, kind, key, designator=1, **extra)
    assert not simulator.has_key(FINGER, kind, bytes(len(key)), designator=2, **extra)


def test_a_bytearray_key_is_released_and_may_be_wiped_at_once(line, simulator):
    reader = line.finger_reader(FINGER)
    key = bytearray.fromhex("0123456789abcdef")
    reader.put_key("iclass", key)
    # The binding holds no view of the caller's buffer: it can be resized
    # (a held buffer would refuse that) and wiped, and the reader keeps the key.
    key.extend(b"\0")
    key[:] = bytes(len(key))
    del key[:]
    assert simulator.has_key(FINGER, "iclass", bytes.fromhex("0123456789abcdef"))


def test_a_key_given_as_str_is_refused(line, simulator):
    reader = line.finger_reader(FINGER)
    for text in ["0123456789abcdef", "\x01\x23\x45\x67\x89\xab\xcd\xef"]:
        with pytest.raises(TypeError) as refused:
            reader.put_key("iclass", text)
        assert "str" in str(refused.value)
        assert text not in str(refused.value)
    for not_bytes in [None, 12345, [1, 2, 3, 4, 5, 6, 7, 8]]:
        with pytest.raises(TypeError):
            reader.put_key("iclass", not_bytes)
    assert not simulator.has_key(FINGER, "iclass", b"0123456789abcdef"[:8])


SECRET = bytes.fromhex("5ec7e75ec7e75ec7")

# Keys refused before anything is sent: the arguments and the words of the error.
REFUSED_KEYS = [
    ({"kind": "iclass", "key": SECRET[:7]}, "exactly 8 bytes, not 7"),
    ({"kind": "iclass", "key": SECRET + b"\0"}, "exactly 8 bytes, not 9"),
    ({"kind": "mifare", "key": SECRET}, "exactly 6 bytes, not 8"),
    ({"kind": "desfire", "key": SECRET}, "exactly 16 bytes, not 8"),
    ({"kind": "iclass", "key": SECRET, "designator": 3}, "KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR"),
    ({"kind": "desfire", "key": SECRET * 2, "designator": 0}, "KYR_DATA_ERROR_ML_DESFIRE_KEY_DESIGNATOR"),
    ({"kind": "iclass", "key": SECRET, "designator": 256}, "designator is 0 to 255"),
    ({"kind": "desfire", "key": SECRET * 2, "level": -1}, "level is 0 to 255"),
    ({"kind": "mifare", "key": SECRET[:6], "key_type": "read-c"}, "key type"),
    ({"kind": "aes", "key": SECRET}, "key kind"),
]


@pytest.mark.parametrize("args,words", REFUSED_KEYS)
def test_bad_key_arguments_leave_the_reader_as_it_was(line, simulator, args, words):
    reader = line.finger_reader(FINGER)
    loaded = bytes.fromhex("1122334455667788")
    reader.put_key("iclass", loaded, designator=1)
    with pytest.raises(ValueError, match=words) as refused:
        reader.put_key(**args)
    text = str(refused.value)
    assert SECRET.hex() not in text.lower() and SECRET.hex()[:6] not in text.lower()
    assert simulator.has_key(FINGER, "iclass", loaded, designator=1)


def test_a_key_never_shows_in_errors_reprs_or_captures(simulator, tmp_path):
    port = simulator.serve_tcp()
    capture = tmp_path / "keys.pcap"
    with rdraccess.TcpLine("127.0.0.1", port, timeout=0.2, retries=1) as ln:
        ln.capture(str(capture))
        present = ln.finger_reader(FINGER)
        absent = ln.finger_reader(9)  # nothing answers there
        present.put_key("iclass", bytearray(SECRET))
        present.put_key("desfire", SECRET * 2, level=2)
        with pytest.raises(rdraccess.ReaderTimeout) as failed:
            absent.put_key("iclass", bytearray(SECRET))
        ln.capture(None)
        shown = [str(failed.value), repr(failed.value), failed.value.text or "", repr(present),
                 repr(absent), repr(ln)]
    for text in shown:
        for form in [SECRET.hex(), SECRET.hex().upper(), SECRET.hex()[:8]]:
            assert form not in text
    data = capture.read_bytes()
    assert len(data) > 24  # frames were captured
    for form in [SECRET, SECRET[:4], SECRET.hex().encode(), SECRET.hex().upper().encode(),
                 SECRET.hex()[:8].upper().encode()]:
        assert form not in data
    assert simulator.has_key(FINGER, "iclass", SECRET)
