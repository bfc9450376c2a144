class MonotapError(Exception):
    """monotap could not capture, or stopped capturing.

    message: the text of its "error: " status line (possibly empty), or what
    went wrong when it gave none. returncode: its exit status (negative: the
    signal that ended it), or None when it did not start or has not exited.
    """

    def __init__(self, message, returncode=None):
        super().__init__(message)
        self.message = message
        self.returncode = returncode

    def __str__(self):
        return self.message
