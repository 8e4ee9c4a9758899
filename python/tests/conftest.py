"""Fixtures: a simulator served over a real pseudo-terminal or a loopback
TCP port, and a line of the package to it."""

import pytest

import rdraccess


@pytest.fixture
def simulator():
    with rdraccess.Simulator(addresses=[1, 2], finger_addresses=[3]) as sim:
        yield sim


@pytest.fixture(params=["pty", "tcp"])
def line(request, simulator):
    """A line to the simulator's hand readers at 1 and 2 and its finger
    reader at 3, over each transport."""
    if request.param == "pty":
        opened = rdraccess.SerialLine(simulator.serve_pty(), baud=115200, timeout=0.5, retries=2)
    else:
        opened = rdraccess.TcpLine("127.0.0.1", simulator.serve_tcp(), timeout=0.5, retries=2)
    with opened as ln:
        yield ln
