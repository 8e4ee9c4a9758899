"""Exceptions raised by rdraccess."""


class ReaderError(Exception):
    """A command or a line failed.

    ``name`` and ``number`` are the reader error's (``"KYR_ERROR_RXTIMEOUT"``,
    2); ``code`` is the secondary code (an errno for a failed system call);
    ``data_error`` and ``data_error_name`` tell which field a reader's field
    check refused (``KYR_ERROR_VERIFY``); ``address`` is the reader's, or -1
    for the line itself. A reply "unable to complete" has the name
    ``"KYR_RESP_UNABLE_TO_COMPLETE"`` and the number 88. A finger reader's
    refusal (``KYR_ERROR_ML_NAK``), and a reply it broke off with one
    (``KYR_ERROR_INCOMPLETE``), name the refused command and the reason in
    ``nak_command``, ``nak_command_name``, ``nak_reason`` and
    ``nak_reason_name`` (None otherwise).
    """

    def __init__(self, message, name, number, code=0, data_error_name=None,
                 data_error=0, address=-1, nak_command=None, nak_command_name=None,
                 nak_reason=None, nak_reason_name=None):
        super().__init__(message)
        self.name = name
        self.number = number
        self.code = code
        self.data_error_name = data_error_name
        self.data_error = data_error
        self.address = address
        self.nak_command = nak_command
        self.nak_command_name = nak_command_name
        self.nak_reason = nak_reason
        self.nak_reason_name = nak_reason_name

    def __str__(self):
        text = f"{self.args[0]}: {self.name} ({self.number})"
        if self.data_error_name:
            text += f", {self.data_error_name} ({self.data_error})"
        if self.nak_reason is not None:
            text += f", {self.nak_reason_name or 'reason'} ({self.nak_reason})"
        return text


class ReaderTimeout(ReaderError, TimeoutError):
    """No reply (or no complete reply) within the line's time-out."""


_TIMEOUTS = {1, 2, 3, 4, 23}  # transmit, receive, call and drop time-outs, waiting


def make_error(message, name, number, code, data_error_name, data_error, address,
               nak_command=None, nak_command_name=None, nak_reason=None, nak_reason_name=None):
    cls = ReaderTimeout if number in _TIMEOUTS else ReaderError
    return cls(message, name, number, code, data_error_name, data_error, address,
               nak_command, nak_command_name, nak_reason, nak_reason_name)
