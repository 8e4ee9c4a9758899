"""A hand reader's time zones, bell schedule and extended setup: each sent
and read back over a pty and loopback TCP, and a refused table leaves the
reader as it was."""

import pytest

import rdraccess

TIME_ZONES = {
    "holidays": [{"month": 1, "days": [1]}, {"month": 12, "days": [25, 26]}],
    "zones": [
        {"zone": 2, "intervals": [
            {"start": "08:00", "stop": "17:30", "days": ["mon", "tue", "wed", "thu", "fri"]},
            {"start": "09:00", "stop": "12:00", "days": ["sat"]},
            {"start": "00:00", "stop": "00:00", "days": []},
            {"start": "00:00", "stop": "00:00", "days": []},
        ]},
        {"zone": 60, "intervals": [
            {"start": "22:00", "stop": "23:48", "days": ["sun"]},
            {"start": "00:00", "stop": "00:00", "days": []},
            {"start": "00:00", "stop": "00:00", "days": []},
            {"start": "00:00", "stop": "00:00", "days": []},
        ]},
    ],
}

BELLS = {"bells": [
    {"time": "08:00", "duration": 5, "days": ["mon", "tue", "wed", "thu", "fri"]},
    {"time": "12:30", "duration": 31, "days": ["sat"]},
    {"time": "23:59", "duration": 1, "days": ["sun"]},
]}


def test_time_zones_round_trip(line):
    reader = line.hand_reader(1)
    sent = rdraccess.TimeZones.from_dict(TIME_ZONES)
    reader.put_time_zones(sent)
    got = reader.time_zones()
    assert got == sent
    assert got.to_dict() == TIME_ZONES
    # The other reader of the line keeps its own (empty) table.
    assert line.hand_reader(2).time_zones().to_dict() == {"holidays": [], "zones": []}


def test_bells_reach_the_reader(line, simulator):
    reader = line.hand_reader(1)
    sent = rdraccess.BellSchedule.from_dict(BELLS)
    reader.put_bells(sent)
    # Readers cannot report their bell schedule: the simulator shows what it holds.
    assert simulator.bells(1) == sent
    assert simulator.bells(1).to_dict() == BELLS
    assert simulator.bells(2).to_dict() == {"bells": []}


def test_extended_setup_round_trip(line):
    reader = line.hand_reader(1)
    before = reader.ext_setup()
    changes = {"readyText": "SCAN HAND", "langType": "german", "dateFmt": 3, "ringCount": 4,
               "aux1": {"events": [], "time": 9, "clearOnVerify": False, "tz": 2}}
    sent = rdraccess.ExtSetup.from_dict(changes, base=before)
    reader.put_ext_setup(sent)
    got = reader.ext_setup()
    assert got == sent
    # The reader's ready text is centred in its 14 characters.
    assert got.ready_text.strip() == "SCAN HAND"
    for field, value in changes.items():
        if field != "readyText":
            assert got.to_dict()[field] == value
    assert got != before


# A refused table: the record, the dict and the field the error names.
REFUSED = [
    (rdraccess.TimeZones, {"zones": [{"zone": 61, "intervals": []}]}, "zones"),
    (rdraccess.TimeZones, {"holidays": [{"month": 13, "days": [1]}]}, "month"),
    (rdraccess.TimeZones, {"zones": [{"zone": 1, "intervals": [{"start": "25:00", "stop": "01:00",
                                                                "days": []}]}]}, "start"),
    (rdraccess.BellSchedule, {"bells": [{"time": "25:00", "duration": 1, "days": []}]}, "time"),
    (rdraccess.BellSchedule, {"bells": [{"time": "08:00", "duration": 32, "days": []}]}, "duration"),
    (rdraccess.BellSchedule, {"bells": [{"time": "08:00", "duration": 1, "days": ["someday"]}]}, "days"),
    (rdraccess.ExtSetup, {"serMode": 200}, "serMode"),
    (rdraccess.ExtSetup, {"langType": "klingon"}, "langType"),
    (rdraccess.ExtSetup, {"readyText": "X" * 15}, "readyText"),
]


@pytest.mark.parametrize("record,d,field", REFUSED)
def test_refused_tables_leave_the_reader_as_it_was(line, simulator, record, d, field):
    reader = line.hand_reader(1)
    reader.put_time_zones(rdraccess.TimeZones.from_dict(TIME_ZONES))
    reader.put_bells(rdraccess.BellSchedule.from_dict(BELLS))
    ext = reader.ext_setup()
    with pytest.raises(ValueError, match=field):
        record.from_dict(d)
    assert reader.time_zones().to_dict() == TIME_ZONES
    assert simulator.bells(1).to_dict() == BELLS
    assert reader.ext_setup() == ext


def test_a_table_of_another_kind_is_a_type_error(line):
    reader = line.hand_reader(1)
    with pytest.raises(TypeError):
        reader.put_time_zones(rdraccess.BellSchedule())
    with pytest.raises(TypeError):
        reader.put_bells({"bells": []})
    with pytest.raises(TypeError):
        reader.put_ext_setup(rdraccess.Setup())

