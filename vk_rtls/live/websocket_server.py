"""A WebSocket server that also answers plain HTTP GETs with a few files, through the
`websockets` library (the `map` extra).

    server = await start(host, port, on_connection, files, ws_path, max_clients, names,
                         routes, taken, tokens, tls, sockets)
        on_connection(channel) is awaited for each WebSocket client on ws_path;
        sockets maps more WebSocket paths to their own on_connection;
        files maps a path to (content type, bytes), routes a path to a function that
        returns the answer, (http.HTTPStatus, content type, bytes); every other path
        is a 404; names: the host names, besides its addresses, the server is
        reached by; taken maps a path prefix to answer(method, target, headers, body)
        for the requests under it, of any method and with a body (plain_http reads
        them; the Host and Origin rules hold for them as well), as answer(request), a
        plain_http.Request, which may return an asyncio future of its answer; tokens:
        an auth.Tokens that every request but to the page's files and OPEN_PATHS must
        show one of (see vk_rtls.live.auth), or None; tls: an ssl.SSLContext to serve
        HTTPS and WSS with, or None.
    server.port, server.refusals (the requests refused, by kind), server.close(),
    await server.wait_closed()
    channel.send(text) (a coroutine), channel.drain_incoming() (a coroutine that
        returns when the client goes), channel.receive_all(handle) (the same, handing
        each message, text or bytes, to handle), channel.peer

websockets has two asyncio implementations: the one in websockets.asyncio (release
13 on; the only one kept from 14 on) and the older one of websockets.serve (the
releases for CPython 3.6 and 3.7).  Their hooks differ in their arguments only,
which is absorbed here.

The rules every request is held to, in this order:
- one request a connection, answered with `Connection: close`.  The newer
  implementation would read the bytes behind the first request's head as WebSocket
  frames, and fail on them, so they are dropped until the answer is out (a client
  sends a pipelined request again on a new connection); a client that half-closes
  after its request still gets the answer.
- GET (and HEAD where the library passes it on: a body-less answer); any other method
  is a 405 with `Allow` (the older implementation refuses them itself, with a 400).
- the Host header names this server: an address (an IP literal cannot be rebound),
  localhost, the host name it listens on, or one of `names`.  Any other name is a 421:
  a page of another site whose name an attacker points at this machine (DNS
  rebinding) would otherwise be same-origin with the map and read its feed.  A
  request without one Host is a 400.
- a WebSocket client's Origin, when it sends one (browsers do; programs need not), is
  this server as the Host header names it, over http or https; another site's page,
  an opaque origin ("null") or a second Origin is a 403.
- at most max_clients WebSocket clients at once; the next is a 503.
- a taken request whose client goes (a reset, or the opening timeout) before its
  answer is out has that answer's future cancelled: the work for it is given up.
Each refusal is counted by kind and logged, at most once per REFUSAL_LOG_S for each kind
(any client can cause them without limit), and every line is one line.
"""

import asyncio
import collections
import http
import ipaddress
import logging
import re
import time
import urllib.parse

from ..errors import InputError
from . import auth, plain_http

log = logging.getLogger("vk_rtls.serve")

# A client's message above this closes its connection (1009); a handler that reads
# messages (vk_rtls.live.omlox) answers those above its own, smaller limit.
MAX_INCOMING = 64 << 10
MAX_METHOD = 16              # bytes before a request's first space: a longer method is refused
REFUSAL_LOG_S = 60.0         # a refusal of each kind is logged at most once in this time
SHOWN_CHARS = 80             # of a client's header in a log line
LOOPBACK_NAMES = ("localhost",)
REFUSAL_KINDS = ("host", "origin", "method", "busy", "request", "token", "role", "history")
# A health check asks without a token; the page's files hold no data, and the page asks
# for the token itself, for the feed and the API.
OPEN_PATHS = ("/healthz", )
MAX_LINE = 8192              # bytes of a request's first line
DEFAULT_PORTS = {"http": 80, "https": 443}
# 421 Misdirected Request is in http.HTTPStatus from CPython 3.7 on
MISDIRECTED = getattr(http.HTTPStatus, "MISDIRECTED_REQUEST", http.HTTPStatus.FORBIDDEN)
HOST_HEADER = re.compile(r"^(\[[0-9A-Fa-f:.]+\]|[A-Za-z0-9._-]+)(:[0-9]{1,5})?$")

try:
    from websockets.asyncio.server import serve as _serve_new
    from websockets.asyncio.server import ServerConnection as _ServerConnection
    from websockets.datastructures import Headers as _Headers
    from websockets.http11 import Request as _Request
    from websockets.http11 import Response as _Response
except ImportError:          # before websockets 13: the older implementation only
    _serve_new = None

# The older implementation refuses every method but GET itself, with a 400; the newer
# one's releases before 17 without an answer, and so its connections refuse them first.
LIBRARY_REFUSES_METHODS = _serve_new is None
HEAD_PASSED = _serve_new is not None and hasattr(_Request, "method")
ALLOWED_METHODS = ("GET", "HEAD") if HEAD_PASSED else ("GET", )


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


# The library's debug lines trace every frame and header it sends: at -v, with a crowd of
# tags, writing them costs more than the feed itself and tells an operator nothing.
_library_log = logging.getLogger("vk_rtls.serve.websockets")
_library_log.setLevel(logging.INFO)
_library_log.addFilter(_OneLine())
# websockets 9 logs to its own loggers only
for _name in ("websockets.server", "websockets.protocol"):
    logging.getLogger(_name).setLevel(logging.INFO)
    logging.getLogger(_name).addFilter(_OneLine())


def _websockets():
    try:
        import websockets
    except ImportError:
        raise InputError("the live map needs websockets: pip install \"vk-rtls-core[map]\"")
    return websockets


def split_host(text):
    """A Host header's (name, port) (lower case, an IPv6 address without brackets, port
    None when absent), or None for one that is not a host[:port]."""
    if not text or not HOST_HEADER.match(text):
        return None
    try:
        parts = urllib.parse.urlsplit("//" + text)
        return parts.hostname, parts.port
    except ValueError:           # a port above 65535, brackets around a non-address
        return None


def is_address(name):
    try:
        ipaddress.ip_address(name)
    except ValueError:
        return False
    return True


def foreign_origin(origin, host):
    """Whether a browser's Origin header is another than http(s)://HOST, the Host header
    (the port of either may be left to the Origin's scheme)."""
    try:
        parts = urllib.parse.urlsplit(origin)
    except ValueError:           # such as an unclosed IPv6 bracket
        return True
    here, at = split_host(parts.netloc), split_host(host)
    if parts.scheme not in DEFAULT_PORTS or here is None or at is None:
        return True
    default = DEFAULT_PORTS[parts.scheme]
    return (here[0], here[1] or default) != (at[0], at[1] or default)


def _values(headers, name):
    """Every value of a header, from the library's Headers or (in the tests) a dict."""
    get_all = getattr(headers, "get_all", None)
    if get_all is not None:
        return get_all(name)
    return [headers[name]] if name in headers else []


def _shown(text):
    """A client's header, quoted and cut, for a log line."""
    return repr(text if len(text) <= SHOWN_CHARS else text[:SHOWN_CHARS] + "...")


class Refusals(object):
    """The requests refused, by kind (REFUSAL_KINDS), each kind logged at most once per
    REFUSAL_LOG_S with the number of those not logged since."""

    def __init__(self):
        self.counts = collections.OrderedDict((kind, 0) for kind in REFUSAL_KINDS)
        self._logged_at = {}
        self._unlogged = collections.Counter()

    def total(self):
        return sum(self.counts.values())

    def refuse(self, kind, message, *args):
        self.counts[kind] += 1
        now = time.monotonic()
        last = self._logged_at.get(kind)
        if last is not None and now - last < REFUSAL_LOG_S:
            self._unlogged[kind] += 1
            return
        self._logged_at[kind] = now
        more = self._unlogged.pop(kind, 0)
        if more:
            message += " (and %d more since the last such line)" % more
        log.warning(message, *args)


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
        await self.receive_all(lambda message: None)

    async def receive_all(self, handle):
        """handle(message) of each message the client sends (str or bytes), until it goes."""
        try:
            async for message in self._connection:
                handle(message)
        except asyncio.CancelledError:      # an Exception before Python 3.8: not swallowed
            raise
        except Exception:           # a close without a handshake, a frame too big...
            pass

    async def close(self):
        await self._connection.close()


def _internal_error(path, exc):
    log.error("%s: internal error: %s: %s", path, type(exc).__name__, exc)
    return http.HTTPStatus.INTERNAL_SERVER_ERROR, "text/plain", b"internal error\n"


async def _answer_later(path, answer):
    try:
        return await answer
    except asyncio.CancelledError:
        raise
    except Exception as exc:
        return _internal_error(path, exc)


class Server(object):
    def __init__(self, files, ws_path, on_connection, max_clients, names=(), routes=None,
                 taken=None, tokens=None, sockets=None):
        self.files = files
        self.sockets = dict(sockets or {})
        self.sockets[ws_path] = on_connection
        self.tokens = tokens
        self.taken = taken or {}
        self.routes = routes or {}
        self.ws_path = ws_path
        self.on_connection = on_connection
        self.max_clients = max_clients
        self.names = frozenset(n.lower() for n in LOOPBACK_NAMES + tuple(names))
        self.clients = 0
        self.refusals = Refusals()
        self.port = None
        self._server = None

    @property
    def refused(self):
        return self.refusals.total()

    def known_host(self, name):
        return name in self.names or is_address(name)

    def refuse_method(self, method):
        """The answer to a request whose method is not one of ALLOWED_METHODS, or None."""
        if method in ALLOWED_METHODS:
            return None
        self.refusals.refuse("method", "refused a request of method %s (the map answers %s)",
                             _shown(method), ", ".join(ALLOWED_METHODS))
        return http.HTTPStatus.METHOD_NOT_ALLOWED, "text/plain", b"method not allowed\n"

    def answer(self, path, headers):
        """(status, content type, body) for a plain request, or None to go on with the
        WebSocket handshake."""
        refusal = self.refuse_host(headers)
        if refusal is not None:
            return refusal
        host = _values(headers, "Host")[0]
        path = path.split("?", 1)[0]
        if self.role(path, headers) is None:
            return self.refuse_token(path)
        if path in self.sockets:
            return self.admit(host, _values(headers, "Origin"))
        route = self.routes.get(path)
        if route is not None:
            return self.routed(path, route)
        found = self.files.get(path)
        if found is None:
            return http.HTTPStatus.NOT_FOUND, "text/plain", b"not found\n"
        return (http.HTTPStatus.OK, ) + found

    def taker(self, target):
        """The answer function of the prefix target is under, or None."""
        for prefix, answer in self.taken.items():
            if target.startswith(prefix):
                return answer
        return None

    def answer_taken(self, answer, method, target, headers, body):
        refusal = self.refuse_host(headers) or self.refuse_origin(headers)
        if refusal is not None:
            return refusal
        role = self.role(target, headers)
        if role is None:
            return self.refuse_token(target)
        request = plain_http.Request(method, target, headers, body, role,
                                     self.refusals.refuse)
        return self.routed(target, lambda: answer(request))

    def role(self, path, headers):
        """The role of a request's token (auth.READ or ADMIN; ADMIN for all without
        tokens and for the open paths), or None when it needs one and has none."""
        if self.tokens is None or path in OPEN_PATHS or path in self.files:
            return auth.ADMIN
        if not hasattr(headers, "get_all"):         # a dict, in the tests
            headers = plain_http.Headers([(k.lower(), v) for k, v in headers.items()])
        return self.tokens.role(headers)

    def refuse_token(self, path):
        # the token is not shown: a wrong one may be another's, mistyped
        self.refusals.refuse("token", "refused a request for %s without a valid token",
                             _shown(path))
        return http.HTTPStatus.UNAUTHORIZED, "text/plain", b"a valid token, please\n"

    def refuse_origin(self, headers):
        origins = _values(headers, "Origin")
        if origins and (len(origins) > 1 or foreign_origin(origins[0],
                                                           _values(headers, "Host")[0])):
            self.refusals.refuse("origin", "refused a request of another site's page "
                                 "(Origin %s)", ", ".join(_shown(o) for o in origins))
            return http.HTTPStatus.FORBIDDEN, "text/plain", b"another site's page\n"
        return None

    def refuse_host(self, headers):
        """The answer that refuses a request for another server, or None."""
        hosts = _values(headers, "Host")
        if len(hosts) != 1 or split_host(hosts[0]) is None:
            self.refusals.refuse("host", "refused a request without one valid Host "
                                 "header (%s)", ", ".join(_shown(h) for h in hosts) or "none")
            return http.HTTPStatus.BAD_REQUEST, "text/plain", b"one Host header, please\n"
        host = hosts[0]
        if not self.known_host(split_host(host)[0]):
            self.refusals.refuse("host", "refused a request for host %s: not a name of this "
                                 "server (give --http-host NAME to serve it by that name)",
                                 _shown(host))
            return MISDIRECTED, "text/plain", b"not this server\n"
        return None

    def routed(self, path, route):
        try:
            answer = route()
        except Exception as exc:          # a fault of ours: one line, and the server goes on
            return _internal_error(path, exc)
        if asyncio.isfuture(answer):
            return asyncio.ensure_future(_answer_later(path, answer))
        return answer

    def admit(self, host, origins):
        """None to let a WebSocket client in, or the answer that refuses it."""
        if origins and (len(origins) > 1 or foreign_origin(origins[0], host)):
            self.refusals.refuse("origin", "refused a WebSocket client of another site "
                                 "(Origin %s)", ", ".join(_shown(o) for o in origins))
            return http.HTTPStatus.FORBIDDEN, "text/plain", b"another site's page\n"
        if self.clients >= self.max_clients:
            self.refusals.refuse("busy", "refused a map client: %d clients already",
                                 self.clients)
            return http.HTTPStatus.SERVICE_UNAVAILABLE, "text/plain", b"too many clients\n"
        return None

    async def handle(self, connection, path=None):
        """Serve a WebSocket client; path: its request's, where the library does not keep
        it on the connection."""
        request = getattr(connection, "request", None)
        path = getattr(request, "path", None) or getattr(connection, "path", None) or path
        on_connection = self.sockets.get((path or "").split("?", 1)[0], self.on_connection)
        self.clients += 1
        channel = Channel(connection)
        try:
            await on_connection(channel)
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


def _headers(status, content_type, body):
    headers = [("Content-Type", content_type), ("Content-Length", str(len(body))),
               ("Cache-Control", "no-cache"), ("X-Content-Type-Options", "nosniff"),
               ("Content-Security-Policy",
                "default-src 'self'; connect-src 'self'; img-src 'self' data: blob:; "
                "style-src 'self'"),
               ("Connection", "close")]
    if status == http.HTTPStatus.METHOD_NOT_ALLOWED:
        headers.append(("Allow", ", ".join(ALLOWED_METHODS)))
    return headers


def _response(answer, head_only=False):
    status, content_type, body = answer
    return _Response(status.value, status.phrase,
                     _Headers(_headers(status, content_type, body)),
                     b"" if head_only else body)


if _serve_new is not None:
    class _OneRequest(_ServerConnection):
        """A connection of the newer implementation that hands its protocol one request
        head and nothing behind it until the answer is out (see the module's rules), and
        answers a method that is not allowed before the library would see it."""

        def __init__(self, server, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self._owner = server
            self._start = b""        # the first bytes, until the method is known
            self._tail = b""         # the last bytes handed on, for a head end across reads
            self._head_done = False
            self._reader = None      # a plain_http.RequestReader for a taken request
            self._later = None       # the future of its answer, while it is to come

        def data_received(self, data):
            if self._reader is not None:
                self._read_taken(data)
                return
            if self._head_done:
                if self.response is not None:        # answered: frames of a WebSocket
                    super().data_received(data)
                return                               # pipelined before the answer: dropped
            if self._start is not None:
                data = self._allowed_start(data)
                if data is None:
                    return
            self._hand_on_head(data)

        def _allowed_start(self, data):
            """The first bytes, once their method is known and allowed; None before that,
            or when it is not allowed (then answered, and the connection closed)."""
            self._start += data
            if b" " not in self._start and len(self._start) < MAX_METHOD:
                return None
            if b" " in self._start and b"\r\n" not in self._start and \
                    len(self._start) < MAX_LINE:
                return None          # the target too, to know whether it is taken
            data, self._start = self._start, None
            method, _, rest = data.partition(b" ")
            method = method[:MAX_METHOD].decode("latin-1")
            answer = self._owner.taker(rest.split(b" ", 1)[0].decode("latin-1"))
            if answer is not None:
                self._take(answer, data)
                return None
            refusal = self._owner.refuse_method(method)
            if refusal is None:
                return data
            self._head_done = True
            self.transport.write(_response(refusal, method == "HEAD").serialize())
            self.transport.close()
            return None

        def _take(self, answer, data):
            owner = self._owner

            def answer_taken(method, target, headers, body):
                return owner.answer_taken(answer, method, target, headers, body)
            self._head_done = True
            self._reader = plain_http.RequestReader(answer_taken, owner.refusals.refuse)
            self._read_taken(data)

        def _read_taken(self, data):
            if self.transport.is_closing():
                return
            out = self._reader.feed(data)
            if asyncio.isfuture(out):
                self._later = out
                out.add_done_callback(self._answered_later)
            elif out is not None:
                self._write_answer(out)

        def _answered_later(self, out):
            if out.cancelled() or out.exception() is not None:
                self.transport.close()
            else:
                self._write_answer(out.result())

        def _write_answer(self, out):
            if not self.transport.is_closing():
                self.transport.write(out)
                self.transport.close()

        def _hand_on_head(self, data):
            """Hand the protocol the request's head, and none of the bytes behind it."""
            seen = self._tail + data
            end = seen.find(b"\r\n\r\n")
            if end < 0:
                self._tail = seen[-3:]
                super().data_received(data)
                return
            self._head_done = True
            super().data_received(data[:end + 4 - len(self._tail)])

        def connection_lost(self, exc):
            # A client gone (reset, or closed by the opening timeout) wants no answer:
            # the work for it, such as a history read that waits, is given up.
            if self._later is not None:
                self._later.cancel()
            super().connection_lost(exc)

        def eof_received(self):
            if self._head_done and self.response is None:
                return True                # the transport stays open for the answer
            return super().eof_received()


async def start(host, port, on_connection, files, ws_path="/ws", max_clients=100, names=(),
                routes=None, taken=None, tokens=None, tls=None, sockets=None):
    """Serve files, routes and the WebSocket on host:port; InputError when it cannot
    listen."""
    websockets = _websockets()
    names = tuple(names) + ((host, ) if host and not is_address(host) else ())
    rest_off = _serve_new is None and taken
    if rest_off:
        taken = None
    server = Server(files, ws_path, on_connection, max_clients, names, routes, taken, tokens,
                    sockets)
    # compression off: the same message goes to every client, and compressing it once per
    # client would cost more than the loopback or LAN bytes it saves.
    options = dict(max_size=MAX_INCOMING, compression=None, ssl=tls)
    if _serve_new is not None:
        options["logger"] = _library_log
    try:
        if _serve_new is not None:
            def process_request(connection, request):
                answer = server.answer(request.path, request.headers)
                if answer is None:
                    return None
                return _response(answer, getattr(request, "method", "GET") == "HEAD")

            def one_request(*args, **kwargs):
                return _OneRequest(server, *args, **kwargs)
            def select_subprotocol(connection, offered):
                return auth.SUBPROTOCOL if auth.SUBPROTOCOL in offered else None
            inner = await _serve_new(server.handle, host, port, process_request=process_request,
                                     create_connection=one_request,
                                     select_subprotocol=select_subprotocol, **options)
        else:
            def process_request(path, headers):
                answer = server.answer(path, headers)
                if answer is None:
                    return None
                status, content_type, body = answer
                return status, _headers(status, content_type, body), body

            async def handle(connection, path=None):
                await server.handle(connection, path)
            inner = await websockets.serve(handle, host, port, process_request=process_request,
                                           subprotocols=[auth.SUBPROTOCOL], **options)
    except OSError as exc:
        raise InputError("--http %s:%d: cannot listen: %s"
                         % (host, port, exc.strerror or exc))
    server._server = inner
    sockets = getattr(inner, "sockets", None) or inner.server.sockets
    server.port = sockets[0].getsockname()[1]
    if rest_off:
        log.warning("the REST APIs (/api/v1/, and /v2/ but its WebSocket) need websockets 13 "
                    "or later (they are off)")
    return server


async def close_all(channels, timeout):
    """Close the channels (a closing handshake each), for at most timeout seconds."""
    if channels:
        await asyncio.wait([asyncio.ensure_future(c.close()) for c in channels],
                           timeout=timeout)
