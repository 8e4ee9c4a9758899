"""A line that does not open raises what names its kind and its device."""

import pytest

import rdraccess


@pytest.mark.parametrize(
    "open_line, name, message",
    [
        (lambda d: rdraccess.SerialLine(str(d / "no-such-port")), None, "opening {d}/no-such-port"),
        (lambda d: rdraccess.SerialLine(""), "KYR_ERROR_NOT_CONFIGURED", "opening "),
        (lambda d: rdraccess.TcpLine("", 3001), "KYR_ERROR_BAD_IP_ADDR", "connecting to :3001"),
        (lambda d: rdraccess.ModemLine(str(d / "no-such-modem"), "5550100"), "KYR_ERROR_NO_MODEMS",
         "no modem answers on {d}/no-such-modem"),
        (lambda d: rdraccess.ModemLine("", "5550100"), "KYR_ERROR_NO_MODEMS", "no modem answers on "),
    ],
    ids=["missing port", "no port", "no host", "no modem there", "no modem device"],
)
def test_refusal_names_the_line(tmp_path, open_line, name, message):
    with pytest.raises(rdraccess.ReaderError) as caught:
        open_line(tmp_path)
    e = caught.value
    assert e.args[0] == message.format(d=tmp_path)
    assert e.address is None or e.address < 0
    if name is not None:
        assert e.name == name
    else:
        assert e.name != "KYR_ERROR_NONE" and e.text


@pytest.mark.parametrize(
    "open_line",
    [
        lambda: rdraccess.TcpLine("127.0.0.1", 0),
        lambda: rdraccess.TcpLine("127.0.0.1", 3001, timeout=0),
        lambda: rdraccess.SerialLine("/dev/null", retries=0),
        lambda: rdraccess.SerialLine("/dev/null", family="merlin"),
        lambda: rdraccess.ModemLine("/dev/null", "call me; rm -rf"),
        lambda: rdraccess.ModemLine("/dev/null", "5550100", call_timeout=0),
    ],
    ids=["port 0", "no time-out", "no retries", "not a hand family", "not a number", "no call time"],
)
def test_bad_arguments_raise_value_error_before_anything_is_opened(open_line):
    with pytest.raises(ValueError):
        open_line()
