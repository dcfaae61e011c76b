"""Cutting a gateway byte stream into device packets.

The gateway writes packets back to back, but a capture may start or stop in the
middle of one, and a serial line may drop or garble bytes.  The framer

- looks for the magic "@VK@" and reads the header behind it: the type must be
  "DW" or "HB", and packet_len (which counts the whole packet, header
  included) must be at least the length of an empty packet of that type;
- keeps a packet whose bytes have not all arrived until they do, so a packet
  cut across two reads comes out whole and once;
- accepts a "DW" packet only when its frame check sequence matches its MAC
  frame.  A start that fails a check (garbage that happens to look like a
  header, or a packet cut short by a later one) gives up one byte only, and the
  search for the magic goes on from the next byte: the packets that the broken
  one seemed to cover are found all the same;
- counts every byte that is not part of an accepted packet (skipped_bytes) and
  every start that was given up (rejected), so nothing is dropped unnoticed.

"HB" packets carry no frame and so no check sequence (nor do "DW" packets when
the check is turned off): such a packet is accepted unless another magic starts
inside it, which shows that it was cut short.  A header that promises more bytes than ever
arrive holds back the packets behind it until the stream ends (at most
packet_len, 64 KiB); at the end finish() gives it up and finds them.
"""

import binascii
import struct

from . import wire

_MAGIC = wire.MAGIC
_CRC = binascii.crc_hqx
_REVERSED_BITS = wire.REVERSED_BITS
_HEAD = struct.Struct("<4s2sH").unpack_from        # magic, type and packet_len
# The least packet_len of each packet type.  "DW" packets end with a frame check sequence,
# the others with none.
_DW = wire.TYPE_DW
_DW_MINIMUM = wire.MIN_DW_LENGTH
_OTHER_TYPES = {wire.TYPE_HB: (wire.HEADER_LENGTH, False)}
_UNKNOWN_TYPE = (wire.MAX_PACKET_LENGTH + 1, False)     # never long enough
_MAC = wire.MAC_OFFSET
_HEADER = wire.HEADER_LENGTH


class Framer(object):
    """Incremental framer: feed() it bytes as they arrive, call finish() at the end."""

    def __init__(self, check_fcs=True):
        self.check_fcs = check_fcs
        self.packets = 0          # packets accepted
        self.skipped_bytes = 0    # bytes outside accepted packets
        self.rejected = 0         # packet starts given up (bad header, check or truncated)
        self._rest = b""

    def feed(self, data):
        """Frame what has arrived; return the list of whole packets, in stream order."""
        buf = self._rest + data if self._rest else bytes(data)
        packets, self._rest = self._frame(buf, final=False)
        return packets

    def finish(self):
        """End of stream: give up the packet still waiting for bytes, frame what is left."""
        packets, rest = self._frame(self._rest, final=True)
        self._rest = b""
        self.skipped_bytes += len(rest)
        return packets

    @property
    def pending_bytes(self):
        return len(self._rest)

    def _frame(self, buf, final):
        packets = []
        append = packets.append
        find = buf.find
        head = _HEAD
        end = len(buf)
        # The check sequence is verified on the bit-reversed bytes, translated once for the
        # whole buffer: there the stored sequence is the plain CRC written big-endian, so
        # the plain CRC of a frame followed by its sequence is 0 (see wire.fcs).
        check_fcs = self.check_fcs
        reversed_view = memoryview(buf.translate(_REVERSED_BITS)) if check_fcs else None
        pos = 0
        skipped = 0
        rejected = 0
        while True:
            if end - pos >= _HEADER:
                magic, kind, length = head(buf, pos)
                at_magic = magic == _MAGIC          # the usual case: packets back to back
            else:
                at_magic = False
            if not at_magic:
                start = find(_MAGIC, pos)
                if start < 0:
                    # The last three bytes may be the beginning of a magic.
                    keep = pos if final else max(pos, end - 3)
                    skipped += keep - pos
                    pos = keep
                    break
                skipped += start - pos
                pos = start
                if end - pos >= _HEADER:
                    continue
                if final:
                    rejected += 1
                break
            if kind == _DW:
                minimum, has_fcs = _DW_MINIMUM, check_fcs
            else:
                minimum, has_fcs = _OTHER_TYPES.get(kind, _UNKNOWN_TYPE)
            if length < minimum:
                rejected += 1
                skipped += 1
                pos += 1
                continue
            stop = pos + length
            if stop > end:
                if not final:
                    break                       # wait for the rest of the packet
                rejected += 1
                skipped += 1
                pos += 1
                continue
            if has_fcs:
                if _CRC(reversed_view[pos + _MAC:stop], 0):
                    rejected += 1
                    skipped += 1
                    pos += 1
                    continue
            else:
                # Without a check sequence: a packet inside which another magic starts was
                # cut short by the packet of that magic.
                if stop + 3 > end and not final:
                    break                       # wait to see the bytes a magic would need
                if find(_MAGIC, pos + 1, stop + 3) >= 0:
                    rejected += 1
                    skipped += 1
                    pos += 1
                    continue
            append(buf[pos:stop])
            pos = stop
        self.packets += len(packets)
        self.skipped_bytes += skipped
        self.rejected += rejected
        return packets, buf[pos:]


def batches(stream, framer=None, chunk_size=1 << 20, progress=None):
    """Yield the packets of a binary stream (a file opened with "rb") as lists, one per
    chunk read, and the last ones once the stream ends.

    progress, when given, is called with the number of bytes read so far after
    every chunk.
    """
    if framer is None:
        framer = Framer()
    done = 0
    while True:
        chunk = stream.read(chunk_size)
        if not chunk:
            break
        done += len(chunk)
        yield framer.feed(chunk)
        if progress is not None:
            progress(done)
    yield framer.finish()


def split(data, check_fcs=True):
    """All packets of a complete byte string, and the framer with its counts."""
    framer = Framer(check_fcs)
    packets = framer.feed(data)
    packets.extend(framer.finish())
    return packets, framer
