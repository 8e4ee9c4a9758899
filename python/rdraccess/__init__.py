"""RdrAccess for Python: hand readers on a serial line, a TCP line adaptor or
a simulated line.

    import rdraccess
    with rdraccess.TcpLine("127.0.0.1", 3001) as line:
        reader = line.hand_reader(1)
        print(reader.status(), reader.clock())
        for user in reader.users():
            print(user.id, user.to_dict())
"""

import time as _time

from ._errors import ReaderError, ReaderTimeout
from ._rdraccess import (
    BellSchedule,
    CardFormat,
    DatalogEvent,
    ExtSetup,
    FingerReader,
    FingerReaderInfo,
    FingerSetup,
    FingerStatus,
    FingerUser,
    HandReader,
    Line,
    ModemLine,
    ReaderInfo,
    ScannedReader,
    SerialLine,
    Setup,
    SimLine,
    Simulator,
    Status,
    TcpLine,
    TimeZones,
    User,
    __version__,
    error_name,
    library_version,
)

__all__ = [
    "BellSchedule", "CardFormat", "DatalogEvent", "ExtSetup", "FingerReader", "FingerReaderInfo",
    "FingerSetup", "FingerStatus", "FingerUser", "HandReader", "Line", "ModemLine", "ReaderError",
    "ReaderInfo", "ReaderTimeout", "ScannedReader", "SerialLine", "Setup", "SimLine", "Simulator",
    "Status", "TcpLine", "TimeZones", "User",
    "__version__", "error_name", "library_version",
]


def _users(self):
    """Every user the reader holds, read one data bank at a time."""
    bank = 0
    while True:
        users, last = self._user_bank(bank)
        yield from users
        if last:
            return
        bank += 1


def _datalog(self, follow=False, interval=0.5, stop=None):
    """The datalog records the reader has not handed out yet, oldest first.

    With ``follow`` the generator goes on after the last one and yields each
    new record as the reader logs it, asking every ``interval`` seconds,
    until the caller stops iterating or ``stop`` (a threading.Event) is set.
    A record is handed out by the reader only once: none is lost between
    the records read and the records followed.
    """
    while True:
        event = self._next_datalog()
        if event is not None:
            yield event
            continue
        if not follow:
            return
        if stop is not None:
            if stop.wait(interval):
                return
        else:
            _time.sleep(interval)


def _finger_users(self, templates=True):
    """Every user the finger reader holds, in its order; with
    ``templates=False`` the headers only (fewer fragments)."""
    self._restart_walk()
    while True:
        user = self._next_user(templates)
        if user is None:
            return
        yield user


HandReader.users = _users
FingerReader.users = _finger_users
HandReader.datalog = _datalog
