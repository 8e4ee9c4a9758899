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
    ``nak_reason_name`` (None otherwise). ``system_text`` is the system's
    text of a failed system or socket call (``"Connection refused (errno
    111)"``, None otherwise); ``text`` is the library's whole account of the
    error, with the device or address it concerned (None where there is
    none). The message names the reader (``reader 9``) and the system text.
    """

    def __init__(self, message, name, number, code=0, data_error_name=None,
                 data_error=0, address=-1, nak_command=None, nak_command_name=None,
                 nak_reason=None, nak_reason_name=None, system_text=None, text=None):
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
        self.system_text = system_text
        self.text = text

    def __str__(self):
        text = self.args[0]
        if self.address is not None and self.address >= 0:
            text += f": reader {self.address}"
        text += f": {self.name} ({self.number})"
        if self.system_text:
            text += f": {self.system_text}"
        if self.data_error_name:
            text += f", {self.data_error_name} ({self.data_error})"
        if self.nak_reason is not None:
            text += f", {self.nak_reason_name or 'reason'} ({self.nak_reason})"
        return text


class ReaderTimeout(ReaderError, TimeoutError):
    """No reply (or no complete reply) within the line's time-out."""


_TIMEOUTS = {1, 2, 3, 4, 23}  # transmit, receive, call and drop time-outs, waiting


def make_error(message, name, number, code, data_error_name, data_error, address,
               nak_command=None, nak_command_name=None, nak_reason=None, nak_reason_name=None,
               system_text=None, text=None):
    cls = ReaderTimeout if number in _TIMEOUTS else ReaderError
    return cls(message, name, number, code, data_error_name, data_error, address,
               nak_command, nak_command_name, nak_reason, nak_reason_name, system_text, text)
