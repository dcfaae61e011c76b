"""A WebSocket server that also answers plain HTTP GETs with a few files, through the
`websockets` library (the `map` extra).

    server = await start(host, port, on_connection, files, ws_path, max_clients)
        on_connection(channel) is awaited for each WebSocket client on ws_path;
        files maps a path to (content type, bytes); every other path is a 404.
    server.port, server.close(), await server.wait_closed()
    channel.send(text) (a coroutine), channel.drain_incoming() (a coroutine that
        returns when the client goes), channel.peer

websockets has two asyncio implementations: the one in websockets.asyncio (release
13 on; the only one kept from 14 on) and the older one of websockets.serve (the
releases for CPython 3.6 and 3.7).  Their hooks differ in their arguments only,
which is absorbed here.

A browser page of any other site could open a WebSocket to this server (the
browser lets it, and sends the page's Origin): so a client whose Origin header
names another host than the one it asked for is refused (403).  Clients that send
no Origin (programs, not browsers) are let in.
"""

import asyncio
import http
import logging
import urllib.parse

from ..errors import InputError

log = logging.getLogger("vk_rtls.serve")

MAX_INCOMING = 4096          # the page sends nothing; a client's frame above this is refused

try:
    from websockets.asyncio.server import serve as _serve_new
    from websockets.datastructures import Headers as _Headers
    from websockets.http11 import Response as _Response
except ImportError:          # before websockets 13: the older implementation only
    _serve_new = None


class _OneLine(logging.Filter):
    """The library's own log lines as one line each: its news (listening, each answered
    request) and a failed handshake (a client that went away, or a plain GET that was
    answered, which websockets 13 logs as a failure) are debug lines, and no line
    carries a traceback."""

    def filter(self, record):
        if record.levelno < logging.WARNING:
            record.levelno, record.levelname = logging.DEBUG, "DEBUG"
        if record.exc_info:
            exc = record.exc_info[1]
            record.msg = "%s: %s: %s" % (record.getMessage(), type(exc).__name__, exc)
            record.args = None
            record.exc_info = None
            record.exc_text = None
            if "handshake" in record.msg:
                record.levelno, record.levelname = logging.DEBUG, "DEBUG"
        return record.levelno >= logging.getLogger("vk_rtls").getEffectiveLevel()


_library_log = logging.getLogger("vk_rtls.serve.websockets")
_library_log.addFilter(_OneLine())


def _websockets():
    try:
        import websockets
    except ImportError:
        raise InputError("the live map needs websockets: pip install \"vk-rtls-core[map]\"")
    return websockets


def foreign_origin(origin, host):
    """Whether a browser's Origin header names another host:port than the Host header."""
    if origin is None:
        return False
    netloc = urllib.parse.urlsplit(origin).netloc
    return not host or netloc.lower() != host.lower()


class Channel(object):
    """One WebSocket client, the same for both implementations."""

    def __init__(self, connection):
        self._connection = connection
        peer = connection.remote_address
        self.peer = "%s:%s" % tuple(peer[:2]) if peer else "?"

    async def send(self, text):
        await self._connection.send(text)

    async def drain_incoming(self):
        """Read (and ignore) what the client sends, until it goes."""
        try:
            async for _ in self._connection:
                pass
        except Exception:           # a close without a handshake, a frame too big...
            pass

    async def close(self):
        await self._connection.close()


class Server(object):
    def __init__(self, files, ws_path, on_connection, max_clients):
        self.files = files
        self.ws_path = ws_path
        self.on_connection = on_connection
        self.max_clients = max_clients
        self.clients = 0
        self.refused = 0
        self.port = None
        self._server = None

    def answer(self, path, headers):
        """(status, content type, body) for a plain request, or None to go on with the
        WebSocket handshake."""
        path = path.split("?", 1)[0]
        if path == self.ws_path:
            if foreign_origin(headers.get("Origin"), headers.get("Host")):
                self.refused += 1
                log.warning("refused a WebSocket client of another site (Origin %s)",
                            headers.get("Origin"))
                return http.HTTPStatus.FORBIDDEN, "text/plain", b"another site's page\n"
            if self.clients >= self.max_clients:
                self.refused += 1
                return http.HTTPStatus.SERVICE_UNAVAILABLE, "text/plain", b"too many clients\n"
            return None
        found = self.files.get(path)
        if found is None:
            return http.HTTPStatus.NOT_FOUND, "text/plain", b"not found\n"
        return (http.HTTPStatus.OK, ) + found

    async def handle(self, connection):
        self.clients += 1
        channel = Channel(connection)
        try:
            await self.on_connection(channel)
        except asyncio.CancelledError:
            raise
        except Exception as exc:          # a fault of ours: one line, and the others go on
            log.error("map client %s: stopped by an internal error: %s: %s", channel.peer,
                      type(exc).__name__, exc)
        finally:
            self.clients -= 1

    def close(self):
        if self._server is not None:
            self._server.close()

    async def wait_closed(self):
        if self._server is not None:
            await self._server.wait_closed()


def _headers(content_type, body):
    return [("Content-Type", content_type), ("Content-Length", str(len(body))),
            ("Cache-Control", "no-cache"), ("X-Content-Type-Options", "nosniff"),
            ("Content-Security-Policy",
             "default-src 'self'; connect-src 'self'; img-src 'self' data:; style-src 'self'")]


async def start(host, port, on_connection, files, ws_path="/ws", max_clients=100):
    """Serve files and the WebSocket on host:port; InputError when it cannot listen."""
    websockets = _websockets()
    server = Server(files, ws_path, on_connection, max_clients)
    # compression off: the same message goes to every client, and compressing it once per
    # client would cost more than the loopback or LAN bytes it saves.
    options = dict(max_size=MAX_INCOMING, compression=None)
    if _serve_new is not None:
        options["logger"] = _library_log
    try:
        if _serve_new is not None:
            def process_request(connection, request):
                answer = server.answer(request.path, request.headers)
                if answer is None:
                    return None
                status, content_type, body = answer
                return _Response(status.value, status.phrase,
                                 _Headers(_headers(content_type, body)), body)
            inner = await _serve_new(server.handle, host, port,
                                     process_request=process_request, **options)
        else:
            def process_request(path, headers):
                answer = server.answer(path, headers)
                if answer is None:
                    return None
                status, content_type, body = answer
                return status, _headers(content_type, body), body

            async def handle(connection, path=None):
                await server.handle(connection)
            inner = await websockets.serve(handle, host, port,
                                           process_request=process_request, **options)
    except OSError as exc:
        raise InputError("--http %s:%d: cannot listen: %s"
                         % (host, port, exc.strerror or exc))
    server._server = inner
    sockets = getattr(inner, "sockets", None) or inner.server.sockets
    server.port = sockets[0].getsockname()[1]
    return server


async def close_all(channels, timeout):
    """Close the channels (a closing handshake each), for at most timeout seconds."""
    if channels:
        await asyncio.wait([asyncio.ensure_future(c.close()) for c in channels],
                           timeout=timeout)
