"""The tokens of `vk-rtls serve --http-token-file FILE`: who may read the map's server,
and who may change it.

The file holds one token a line, `read TOKEN` or `admin TOKEN` (blank lines and lines
that start with # are skipped); a token is 16 to 256 characters of A-Z a-z 0-9 . _ ~ -.
A file that other users can read or write is refused: a token is as good as a password.

A request shows its token as `Authorization: Bearer TOKEN`.  A browser cannot set
that header on a WebSocket, so the feed also takes it as one of the subprotocols the
client offers, `vk-rtls.bearer.TOKEN`, beside `vk-rtls` (the one the server picks, so
the token is never sent back).  The subprotocol is a header, like Authorization:
unlike a query (?token=), it is not written to the access logs of proxies, to the
browser's history or to a Referer.

Tokens are compared in constant time (hmac.compare_digest, with every token of the
file, whichever matches) and are never logged.
"""

import hmac
import os
import re
import stat

from ..errors import InputError

READ = "read"
ADMIN = "admin"
ROLES = (READ, ADMIN)
SUBPROTOCOL = "vk-rtls"
TOKEN_SUBPROTOCOL = SUBPROTOCOL + ".bearer."
TOKEN = re.compile(r"^[A-Za-z0-9._~-]{16,256}$")
MAX_FILE = 1 << 20


class Tokens(object):
    """The tokens of a file: role() of a request's headers."""

    def __init__(self, pairs):
        self._pairs = [(role, token.encode("ascii")) for role, token in pairs]

    def role_of_token(self, token):
        """READ or ADMIN for a known token, else None."""
        try:
            given = token.encode("ascii")
        except UnicodeEncodeError:
            given = b""
        found = None
        for role, known in self._pairs:
            # every token is compared, so the time says nothing of which one matched
            if hmac.compare_digest(given, known) and found != ADMIN:
                found = role
        return found

    def role(self, headers):
        """The role of a request's token (its Authorization header, or a WebSocket
        subprotocol), or None without a known one."""
        for token in presented(headers):
            role = self.role_of_token(token)
            if role is not None:
                return role
        return None


def presented(headers):
    """The tokens a request shows: of its Authorization: Bearer, and of its subprotocols."""
    found = []
    for value in headers.get_all("Authorization"):
        scheme, _, token = value.strip().partition(" ")
        if scheme.lower() == "bearer" and token.strip():
            found.append(token.strip())
    for value in headers.get_all("Sec-WebSocket-Protocol"):
        for offered in value.split(","):
            offered = offered.strip()
            if offered.startswith(TOKEN_SUBPROTOCOL):
                found.append(offered[len(TOKEN_SUBPROTOCOL):])
    return found[:4]             # a flood of them costs no more than a few comparisons


def load_tokens(path):
    """The Tokens of a token file; InputError with one line saying what is wrong."""
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError as exc:
        raise InputError("cannot read the token file %s: %s" % (path, exc.strerror or exc))
    with os.fdopen(fd, "rb") as f:
        mode = os.fstat(f.fileno()).st_mode
        if mode & (stat.S_IRWXG | stat.S_IRWXO):
            raise InputError("the token file %s can be read or written by other users: "
                             "chmod 600 it" % path)
        data = f.read(MAX_FILE + 1)
    if len(data) > MAX_FILE:
        raise InputError("the token file %s is larger than 1 MiB" % path)
    return Tokens(parse_tokens(data, path))


def parse_tokens(data, path):
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        raise InputError("the token file %s is not UTF-8 text" % path)
    pairs = []
    for number, line in enumerate(text.splitlines(), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split()
        # the line is not shown: it may hold a token
        if len(parts) != 2 or parts[0] not in ROLES:
            raise InputError("the token file %s, line %d: expected 'read TOKEN' or "
                             "'admin TOKEN'" % (path, number))
        if not TOKEN.match(parts[1]):
            raise InputError("the token file %s, line %d: a token is 16 to 256 characters "
                             "of A-Z a-z 0-9 . _ ~ -" % (path, number))
        pairs.append((parts[0], parts[1]))
    if not pairs:
        raise InputError("the token file %s holds no token" % path)
    return pairs
