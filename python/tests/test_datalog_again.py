"""Reading a datalog record again, against simulated readers whose
previous-record command keeps or moves back the read pointer."""

import pytest

import rdraccess


@pytest.mark.parametrize("mode", ["keeps", "rewinds"])
def test_the_record_sent_last_comes_back_and_reading_goes_on_after_it(mode):
    with rdraccess.Simulator(addresses=[1]) as sim:
        sim.set_prev_datalog(1, mode)
        for user in ("11", "12", "13"):
            sim.log_event(1, 3, user)
        with rdraccess.SimLine(sim, timeout=0.5, retries=1) as line:
            reader = line.hand_reader(1)
            assert reader.prev_datalog_mode == "keeps"
            reader.prev_datalog_mode = mode
            assert reader.prev_datalog_mode == mode
            assert reader.datalog_again() is None  # nothing sent yet
            records = reader.datalog()
            assert next(records).operand == "11"
            assert next(records).operand == "12"
            again = reader.datalog_again()
            assert again is not None and again.operand == "12"
            assert [e.operand for e in reader.datalog()] == ["13"]
            assert sim.unread_datalog_count(1) == 0


def test_modes_are_named():
    with rdraccess.Simulator(addresses=[1]) as sim:
        with pytest.raises(ValueError):
            sim.set_prev_datalog(1, "back")
        with rdraccess.SimLine(sim, timeout=0.5, retries=1) as line:
            with pytest.raises(ValueError):
                line.hand_reader(1).prev_datalog_mode = "back"
