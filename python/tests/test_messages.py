"""What a failure tells: the reader, the system's text, a NAK's reason."""

import socket

import pytest

import rdraccess


def _closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def test_refused_connection_names_the_system_text_and_the_address():
    port = _closed_port()
    with pytest.raises(rdraccess.ReaderError) as caught:
        rdraccess.TcpLine("127.0.0.1", port, timeout=0.5, retries=1)
    e = caught.value
    assert e.system_text == "Connection refused (errno 111)"
    assert "Connection refused" in str(e)
    assert f"127.0.0.1:{port}" in e.text


def test_time_out_names_the_reader(line):
    with pytest.raises(rdraccess.ReaderTimeout) as caught:
        line.hand_reader(9).status()
    assert ": reader 9: KYR_ERROR_RXTIMEOUT (2)" in str(caught.value)
    assert "reader 9 on " in caught.value.text


def test_finger_refusal_text_names_the_reason(line):
    with pytest.raises(rdraccess.ReaderError) as caught:
        line.finger_reader(3).resume()
    assert "NAK ML_NAK_NoIdleRecvPreviously (13)" in caught.value.text

