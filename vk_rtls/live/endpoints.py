"""Every transport string of `vk-rtls serve` and `simulate --serve`, parsed in one place.

    tcp://HOST:PORT             connect to a gateway (reconnect with backoff)
    listen://[HOST]:PORT        accept gateway connections, several at once
    udp://[HOST]:PORT           datagrams of one or more whole packets
    serial:DEVICE[?baud=N]      a serial line (pyserial)
    file:PATH                   a capture, replayed (--speed)
    -                           standard input
    mqtt[s]://[USER@]HOST[:PORT]/PREFIX/raw/#
                                packets republished by another serve's --mqtt-raw
    mqtt[s]://[USER@]HOST[:PORT]/PREFIX/shard/K/N/#
                                the packets of shard K of N, republished by another
                                serve's --mqtt-raw --mqtt-raw-shards N

A missing HOST in listen:// and udp:// is 127.0.0.1, not every interface: a
gateway's input carries no authentication, so opening it to the network is
asked for by name (listen://0.0.0.0:7000).  An MQTT URL never holds a password
(it would show in the process list and in logs); the password comes from
VK_RTLS_MQTT_PASSWORD or --mqtt-password-file.
"""

import collections
import re
import socket

from .. import topics
from ..errors import InputError

LOCAL_HOST = "127.0.0.1"
SERIAL_BAUD = 115200
MQTT_PORT = 1883
MQTTS_PORT = 8883

Source = collections.namedtuple("Source", "kind text host port path baud topic mqtt")
Source.__doc__ = """A parsed SOURCE: kind is tcp, listen, udp, serial, file, stdin or mqtt;
text is the string as given (the source's name in fixes and logs)."""

Mqtt = collections.namedtuple("Mqtt", "tls user host port prefix")
Mqtt.__doc__ = """A parsed MQTT URL: tls for mqtts://, the user (or None), the host and
port of the broker, and the topic prefix (without a trailing '/')."""

# Every interface, by family: a routed address to find this machine's own on the way to
# it (documentation ranges: nothing is sent), and the loopback address else.
_EVERY_INTERFACE = {"0.0.0.0": (socket.AF_INET, "198.51.100.1", "127.0.0.1"),
                    "::": (socket.AF_INET6, "2001:db8::1", "::1")}

_HOST_PORT = re.compile(r"^(?:\[(?P<v6>[0-9A-Fa-f:.]+)\]|(?P<host>[^:/\[\]@?#]*)):(?P<port>\d+)$")


def _host_port(rest, shown, host_required):
    """(host, port) of HOST:PORT; errors start with shown, the source as it may be shown."""
    match = _HOST_PORT.match(rest)
    if not match:
        raise InputError("%s: expected HOST:PORT after the scheme" % shown)
    host = match.group("v6") or match.group("host") or ""
    if not host:
        if host_required:
            raise InputError("%s: the host is missing" % shown)
        host = LOCAL_HOST
    port = int(match.group("port"))
    if not 0 <= port <= 65535:
        raise InputError("%s: port %d is out of range" % (shown, port))
    return host, port


def reachable_host(host):
    """The address by which a server bound to host is opened: host itself, and for every
    interface (0.0.0.0, ::, which no browser opens) this machine's address on its default
    route, or the loopback address on a machine without one."""
    if host not in _EVERY_INTERFACE:
        return host
    family, routed, loopback = _EVERY_INTERFACE[host]
    try:
        with socket.socket(family, socket.SOCK_DGRAM) as probe:
            probe.connect((routed, 9))      # a datagram socket's connect only picks a route
            return probe.getsockname()[0]
    except OSError:
        return loopback


def parse_source(text):
    """A SOURCE string as a Source; InputError names what is wrong with a bad one."""
    blank = dict(host=None, port=None, path=None, baud=None, topic=None, mqtt=None)
    if text == "-":
        return Source("stdin", text, **blank)
    scheme, sep, rest = text.partition(":")
    if not sep:
        raise InputError("%s is not a source: use tcp://HOST:PORT, listen://[HOST]:PORT, "
                         "udp://[HOST]:PORT, serial:DEVICE, file:PATH, mqtt://HOST/PREFIX/raw/# "
                         "or - for standard input" % _shown(text))
    if scheme in ("tcp", "listen", "udp"):
        if not rest.startswith("//"):
            raise InputError("%s: expected %s://HOST:PORT" % (_shown(text), scheme))
        host, port = _host_port(rest[2:], _shown(text), host_required=scheme == "tcp")
        if port == 0 and scheme == "tcp":
            raise InputError("%s: port 0 cannot be connected to" % _shown(text))
        blank.update(host=host, port=port)
        return Source(scheme, text, **blank)
    if scheme == "serial":
        device, _, query = rest.partition("?")
        if not device:
            raise InputError("%s: the serial device is missing (serial:/dev/ttyUSB0)"
                             % _shown(text))
        baud = SERIAL_BAUD
        if query:
            key, _, value = query.partition("=")
            if key != "baud" or not value.isdigit() or int(value) <= 0:
                raise InputError("%s: the only option of a serial source is ?baud=N"
                                 % _shown(text))
            baud = int(value)
        blank.update(path=device, baud=baud)
        return Source("serial", text, **blank)
    if scheme == "file":
        if not rest:
            raise InputError("%s: the file name is missing (file:PATH)" % _shown(text))
        blank.update(path=rest)
        return Source("file", text, **blank)
    if scheme in ("mqtt", "mqtts"):
        mqtt = parse_mqtt(text)
        if "/raw/" not in mqtt.prefix + "/" and topic_shard(mqtt.prefix) is None:
            raise InputError("%s: an MQTT source reads the packets of --mqtt-raw: "
                             "mqtt://HOST/PREFIX/raw/# (or .../raw/NAME, or one shard's "
                             ".../shard/K/N/#)" % _shown(text))
        blank.update(host=mqtt.host, port=mqtt.port, topic=mqtt.prefix, mqtt=mqtt)
        return Source("mqtt", text, **blank)
    raise InputError("%s: unknown source scheme %r (tcp, listen, udp, serial, file, mqtt, "
                     "or - for standard input)" % (_shown(text), scheme))


def parse_mqtt(text, wildcards=True):
    """mqtt://[USER@]HOST[:PORT]/PREFIX or mqtts://...: a Mqtt.

    wildcards allows a '#' as the prefix's last level (a source subscribes to it);
    a sink's prefix names topics to publish on and takes none.  The user ends at the
    last '@' of the URL: a password may hold a '/' or a '@', so the prefix holds no '@'
    and a ':' before that '@' is refused as a password wherever it is.  No error shows
    the URL but through redact().
    """
    scheme, sep, rest = text.partition("://")
    if not sep or scheme not in ("mqtt", "mqtts"):
        raise InputError("%s: expected mqtt://[USER@]HOST[:PORT]/PREFIX or mqtts://..."
                         % _shown(text))
    user, at, rest = rest.rpartition("@")
    if not at:
        user = None
    elif ":" in user:
        raise InputError("%s: no password in the URL; give it in VK_RTLS_MQTT_PASSWORD "
                         "or with --mqtt-password-file" % _shown(text))
    elif "/" in user:
        raise InputError("%s: a '@' in the topic prefix (it would read as the end of a "
                         "user name)" % _shown(text))
    elif not user:
        raise InputError("%s: the user before '@' is empty" % _shown(text))
    elif topics.string_fault(user) is not None:
        raise InputError("%s: the user has %s" % (_shown(text), topics.string_fault(user)))
    authority, slash, prefix = rest.partition("/")
    default_port = MQTTS_PORT if scheme == "mqtts" else MQTT_PORT
    if re.match(r"^(\[[^\]]*\]|[^:]*)$", authority):
        authority += ":%d" % default_port
    host, port = _host_port(authority, _shown(text), host_required=True)
    if port == 0:
        raise InputError("%s: port 0 cannot be connected to" % _shown(text))
    prefix = prefix.rstrip("/")
    if not slash or not prefix:
        raise InputError("%s: the topic prefix is missing (mqtt://HOST/PREFIX)" % _shown(text))
    levels = prefix.split("/")
    for i, level in enumerate(levels):
        if level == "#" and wildcards and i == len(levels) - 1:
            continue
        fault = topics.level_fault(level)
        if fault is not None:
            raise InputError("%s: the topic prefix has %s" % (_shown(text), fault))
    fault = topics.string_fault(prefix)
    if fault is not None:
        raise InputError("%s: the topic prefix is %s" % (_shown(text), fault))
    return Mqtt(scheme == "mqtts", user, host, port, prefix)


def redact(text):
    """text with everything from the first ':' of the user part to the last '@' starred:
    the password someone typed, whatever it holds ('/', '@' or ':' too)."""
    head, sep, rest = text.partition("://")
    if not sep:
        head, rest = "", text
    userinfo, at, after = rest.rpartition("@")
    user, colon, _ = userinfo.partition(":")
    if not at or not colon:
        return text
    return head + sep + user + ":***@" + after


def _shown(text):
    return topics.shown(redact(text))


def mqtt_url(mqtt):
    """The URL of a broker for logs: no password is ever part of it."""
    host = "[%s]" % mqtt.host if ":" in mqtt.host else mqtt.host
    return "%s://%s%s:%d/%s" % ("mqtts" if mqtt.tls else "mqtt",
                                mqtt.user + "@" if mqtt.user else "", host, mqtt.port,
                                mqtt.prefix)


def parse_gateway_target(text):
    """simulate --serve: listen://[HOST]:PORT or tcp://HOST:PORT, as a Source."""
    source = parse_source(text)
    if source.kind not in ("listen", "tcp"):
        raise InputError("%r: a simulated gateway serves listen://[HOST]:PORT or pushes to "
                         "tcp://HOST:PORT" % text)
    return source


def parse_speed(text):
    """--speed realtime|max|X: the factor on the gateway's clock, or None for as fast as
    the reader takes it."""
    if text == "realtime":
        return 1.0
    if text == "max":
        return None
    try:
        value = float(text)
    except ValueError:
        raise InputError("--speed %r: expected realtime, max or a positive factor" % text)
    if not value > 0 or value == float("inf"):
        raise InputError("--speed %r: the factor must be a positive number" % text)
    return value


def parse_shard(text):
    """--shard K/N with 1 <= K <= N: (K, N)."""
    match = re.match(r"^(\d+)/(\d+)$", text)
    if not match:
        raise InputError("--shard %r: expected K/N, such as 1/2" % text)
    k, n = int(match.group(1)), int(match.group(2))
    if not 1 <= k <= n:
        raise InputError("--shard %r: K must be between 1 and N" % text)
    return k, n


_SHARD_LEVELS = re.compile(r"(?:^|/)shard/(\d+)/(\d+)(?=/|$)")


def shard_topic(prefix, source, shard):
    """The topic of one source's packets for shard (K, N) of a relay publishing under
    prefix: PREFIX/shard/K/N/<source>."""
    return "%s/shard/%d/%d/%s" % (prefix, shard[0], shard[1], topic_name(source))


def topic_shard(topic):
    """The shard (K, N) whose packets a topic or subscription (.../shard/K/N/...) carries,
    or None for one of no shard (K out of 1..N is none)."""
    found = None
    for match in _SHARD_LEVELS.finditer(topic):
        found = match
    if found is None:
        return None
    k, n = int(found.group(1)), int(found.group(2))
    return (k, n) if 1 <= k <= n else None


def topic_name(text):
    """A source's name as one topic level: characters outside [A-Za-z0-9._-] become '_'."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", text)
