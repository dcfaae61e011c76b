"""What an MQTT broker takes as a string (a topic, a topic level, a user name), in one place.

A broker closes the connection over a PUBLISH or CONNECT whose string it refuses, and a
message that paho keeps for QoS 1 would be sent again on every reconnect: so every text
that becomes a topic (the --mqtt prefix, zone names, the source names of raw topics) or
the user name is checked here, at start, before anything is sent.  The rules:

- the text is well-formed UTF-8: no lone surrogate (U+D800..U+DFFF), which is what a
  Python text holds for bytes that were not UTF-8;
- no U+0000, no control character (U+0001..U+001F, U+007F..U+009F);
- no noncharacter (U+FDD0..U+FDEF, and U+nFFFE, U+nFFFF in each of the 17 planes);
- at most MAX_BYTES bytes once encoded.

A topic level is one such text without '/', and a level of a topic that is published
has no wildcard ('+' or '#') either.
"""

import re

from .errors import InputError

MAX_BYTES = 65535               # an MQTT string's two-byte length
SHOWN_CHARACTERS = 40           # of a text quoted in an error message

_REFUSED = re.compile("[\x00-\x1f\x7f-\x9f\ud800-\udfff\ufdd0-\ufdef%s]" % "".join(
    chr(plane << 16 | 0xFFFE) + chr(plane << 16 | 0xFFFF) for plane in range(17)))


def string_fault(text):
    """Why a broker would refuse text as an MQTT string, or None when it would not."""
    match = _REFUSED.search(text)
    if match:
        code = ord(match.group())
        if code == 0:
            return "U+0000"
        if code <= 0x9F:
            return "the control character U+%04X" % code
        if 0xD800 <= code <= 0xDFFF:
            return "U+%04X, which is not UTF-8 (a lone surrogate)" % code
        return "the noncharacter U+%04X" % code
    size = len(text.encode("utf-8"))
    if size > MAX_BYTES:
        return "%d bytes in UTF-8, more than %d" % (size, MAX_BYTES)
    return None


def level_fault(level, wildcards=False):
    """Why level cannot be one level of a topic (published on, unless wildcards), or None."""
    if not level:
        return "an empty level"
    if "/" in level:
        return "a '/'"
    if not wildcards and ("+" in level or "#" in level):
        return "a wildcard ('+' or '#')"
    return string_fault(level)


def shown(text):
    """text quoted for an error message: escaped, and cut short when it is long."""
    if len(text) > SHOWN_CHARACTERS:
        return "%r..." % text[:SHOWN_CHARACTERS]
    return repr(text)


def check_topic(topic, what):
    """topic itself, or an InputError that names what it is and why a broker refuses it."""
    fault = string_fault(topic)
    if fault is not None:
        raise InputError("%s %s cannot be an MQTT topic (%s)" % (what, shown(topic), fault))
    return topic
