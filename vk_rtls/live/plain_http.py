"""One plain HTTP/1.1 request with a body, read off a connection of the map's server
(websocket_server hands on the requests under a prefix of `taken`: the WebSocket
library reads no request bodies).

    reader = RequestReader(answer, refuse)
    reader.feed(data) -> the bytes to write back and close with, or None for more
        (an asyncio future of the bytes for an answer that comes later)
        answer(method, target, headers, body) -> (http.HTTPStatus, content type, bytes),
        or with a list of more header fields [(name, value)] after them, or an asyncio
        future of one of those
        headers: Headers, the request's (any case of a name finds it)
        refuse(kind, message, *args): a refused request, counted and logged

The rules it keeps: a head of at most MAX_HEAD bytes (else 431), a body of at most
MAX_BODY bytes given by Content-Length (else 413; no chunked bodies: 411), one
request a connection, answered with `Connection: close`.  A client that sends slowly
is closed by the server's opening timeout, as any other.
"""

import asyncio
import collections
import http

MAX_HEAD = 16 << 10
MAX_BODY = 256 << 10
TOO_LARGE_HEAD = getattr(http.HTTPStatus, "REQUEST_HEADER_FIELDS_TOO_LARGE",
                         http.HTTPStatus.BAD_REQUEST)


Request = collections.namedtuple("Request", "method target headers body role refuse")
Request.__doc__ = """A request for an answer function of the map's server: its method,
target, Headers and body (bytes); role, that of its token (vk_rtls.live.auth);
refuse(kind, message, *args) to count and log a refusal."""


class Headers(object):
    """A request's header fields, by name in any case."""

    def __init__(self, fields):
        self._fields = fields            # [(lower-case name, value)]

    def get_all(self, name):
        name = name.lower()
        return [value for key, value in self._fields if key == name]

    def get(self, name, default=None):
        found = self.get_all(name)
        return found[0] if found else default

    def __contains__(self, name):
        return bool(self.get_all(name))


def parse_head(head):
    """(method, target, Headers) of a request's head (bytes before the blank line), or
    None for one that is not HTTP/1.x."""
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1.") or not parts[1].startswith("/"):
        return None
    fields = []
    for line in lines[1:]:
        name, colon, value = line.partition(":")
        if not colon or not name or name != name.strip():
            return None
        fields.append((name.lower(), value.strip()))
    return parts[0], parts[1], Headers(fields)


def response_bytes(answer, head_only=False):
    """The bytes of an answer, (status, content type, body) or with a fourth item, a list
    of more header fields [(name, value)]; head_only: without its body (for HEAD)."""
    status, content_type, body = answer[:3]
    lines = ["HTTP/1.1 %d %s" % (status.value, status.phrase),
             "Content-Type: " + content_type, "Content-Length: %d" % len(body),
             "Cache-Control: no-cache", "X-Content-Type-Options: nosniff",
             "Connection: close"]
    lines.extend("%s: %s" % field for field in (answer[3] if len(answer) > 3 else ()))
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + (b"" if head_only else body)


def plain(status, text):
    return status, "text/plain; charset=utf-8", (text + "\n").encode("utf-8")


async def _bytes_later(answer, head_only):
    return response_bytes(await answer, head_only)


class RequestReader(object):
    def __init__(self, answer, refuse):
        self._answer = answer
        self._refuse = refuse
        self._data = b""
        self._head = None               # (method, target, headers, body length)
        self._answered = False

    def feed(self, data):
        if self._answered:
            return None
        self._data += data
        if self._head is None:
            refusal = self._read_head()
            if refusal is not None:
                return response_bytes(refusal)
            if self._head is None:
                return None
        method, target, headers, length = self._head
        if len(self._data) < length:
            return None
        body = self._data[:length]
        self._answered = True
        answer = self._answer(method, target, headers, body)
        if asyncio.isfuture(answer):
            return asyncio.ensure_future(_bytes_later(answer, method == "HEAD"))
        return response_bytes(answer, method == "HEAD")

    def _read_head(self):
        end = self._data.find(b"\r\n\r\n")
        if end < 0:
            if len(self._data) > MAX_HEAD:
                return self._refused(TOO_LARGE_HEAD, "a request head above %d bytes" % MAX_HEAD)
            return None
        if end > MAX_HEAD:
            return self._refused(TOO_LARGE_HEAD, "a request head above %d bytes" % MAX_HEAD)
        parsed = parse_head(self._data[:end])
        self._data = self._data[end + 4:]
        if parsed is None:
            return self._refused(http.HTTPStatus.BAD_REQUEST, "a malformed request head")
        method, target, headers = parsed
        if "Transfer-Encoding" in headers:
            return self._refused(http.HTTPStatus.LENGTH_REQUIRED,
                                 "a chunked body (give Content-Length)")
        lengths = headers.get_all("Content-Length")
        length = lengths[0] if lengths else "0"
        if len(lengths) > 1 or not length.isdigit() or len(length) > 12:
            return self._refused(http.HTTPStatus.BAD_REQUEST, "a bad Content-Length")
        if int(length) > MAX_BODY:
            return self._refused(http.HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
                                 "a body above %d bytes" % MAX_BODY)
        self._head = method, target, headers, int(length)
        return None

    def _refused(self, status, why):
        self._refuse("request", "refused a request: %s", why)
        return plain(status, "refused: " + why)
