"""Exceptions raised by rdraccess."""


class ReaderError(Exception):
    """A command or a line failed.

    ``name`` and ``number`` are the reader error's (``"KYR_ERROR_RXTIMEOUT"``,
    2); ``code`` is the secondary code (an errno for a failed system call);
    ``data_error`` and ``data_error_name`` tell which field a reader's field
    check refused (``KYR_ERROR_VERIFY``); ``address`` is the reader's, or -1
    for the line itself. A reply "unable to complete" has the name
    ``"KYR_RESP_UNABLE_TO_COMPLETE"`` and the number 88.
    """

    def __init__(self, message, name, number, code=0, data_error_name=None,
                 data_error=0, address=-1):
        super().__init__(message)
        self.name = name
        self.number = number
        self.code = code
        self.data_error_name = data_error_name
        self.data_error = data_error
        self.address = address

    def __str__(self):
        text = f"{self.args[0]}: {self.name} ({self.number})"
        if self.data_error_name:
            text += f", {self.data_error_name} ({self.data_error})"
        return text


class ReaderTimeout(ReaderError, TimeoutError):
    """No reply (or no complete reply) within the line's time-out."""


_TIMEOUTS = {1, 2, 3, 4, 23}  # transmit, receive, call and drop time-outs, waiting


def make_error(message, name, number, code, data_error_name, data_error, address):
    cls = ReaderTimeout if number in _TIMEOUTS else ReaderError
    return cls(message, name, number, code, data_error_name, data_error, address)
