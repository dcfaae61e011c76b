"""The one error the toolkit reports to its user."""


class InputError(Exception):
    """A bad file, a bad argument or a capture that cannot be tracked.

    The command line prints its message as one line and exits with status 2.
    """
