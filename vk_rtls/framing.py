"""Cutting a gateway byte stream into device packets.

The gateway writes packets back to back, but a capture may start or stop in the
middle of one, and a serial line may drop or garble bytes.  The framer

- looks for the magic "@VK@" and reads the header behind it: the type must be
  "DW" or "HB", and packet_len (which counts the whole packet, header
  included) must lie between the length of an empty packet of that type and
  wire.MAX_DEVICE_PACKET_LENGTH, the longest packet a gateway sends;
- reads what a "DW" packet's fields say, before its check sequence: the frame
  control must give the MAC header the layout a gateway writes
  (wire.FRAME_CONTROL_LAYOUT), and a ranging message's report count must fill
  packet_len exactly;
- keeps a packet whose bytes have not all arrived until they do, so a packet
  cut across two reads comes out whole and once;
- accepts a "DW" packet only when its frame check sequence matches its MAC
  frame and no whole packet starts inside it.  Whole means passing the checks
  above on its own bytes.  A packet cut short and spliced to the next passes
  the 16-bit check now and then; the whole packet inside it is the one to
  keep, and the framer waits for its bytes to tell (but not for a magic that
  starts in the last three bytes of a packet that has arrived whole);
- gives up one byte only for a start that fails (garbage that happens to look
  like a header, or a packet cut short by a later one), and goes on looking
  for the magic from the next byte: the packets that the broken one seemed to
  cover are found all the same;
- counts every byte that is not part of an accepted packet (skipped_bytes) and
  every start that was given up (rejected), so nothing is dropped unnoticed.

"HB" packets carry no frame and so no check sequence (nor do "DW" packets when
the check is turned off; their fields are read all the same): such a packet is
accepted unless another magic starts inside it, which shows that it was cut
short.  A header that promises more bytes than arrive holds back the packets
behind it until its bytes are in or the stream ends, at most
wire.MAX_DEVICE_PACKET_LENGTH bytes, and only while no whole packet (for "HB",
no magic) starts inside it; at the end finish() gives it up and finds them.

The work per byte received is bounded, whatever the bytes: each byte is stored
and bit-reversed (for the check) once, a start that waits for bytes is looked
at again only for the new ones, each start's verdict is reached once, and each
byte runs through the CRC directly at most once.  A start whose frame overlaps
one checked already is checked on a running CRC of the stream kept every
_BLOCK bytes (the CRC is linear: the CRC of a slice is the running CRC at its
end minus the running CRC at its start advanced over the slice's length), so a
flood of plausible starts costs a few _BLOCKs of CRC each, not its packet_len.
"""

import binascii
import collections
import struct

from . import wire

_MAGIC = wire.MAGIC
_CRC = binascii.crc_hqx
_REVERSED_BITS = wire.REVERSED_BITS
_HEAD = struct.Struct("<4s2sH").unpack_from        # magic, type and packet_len
_HEADER = wire.HEADER_LENGTH
_MAC = wire.MAC_OFFSET
_LONGEST = wire.MAX_DEVICE_PACKET_LENGTH
# The least packet_len of each packet type.  "DW" packets end with a frame check sequence,
# the others with none.
_DW = wire.TYPE_DW
_DW_MINIMUM = wire.MIN_DW_LENGTH
_HB = wire.TYPE_HB
_HB_MINIMUM = wire.HEADER_LENGTH
_OTHER_MINIMUM = {_HB: _HB_MINIMUM}
# The fields of a "DW" packet that say what it is, and the bytes they need.
_LAYOUT = wire.FRAME_CONTROL_LAYOUT
_CONTROL = wire.FRAME_CONTROL & _LAYOUT
_TYPE_AT = wire.MESSAGE_TYPE_OFFSET
_COUNT_AT = wire.REPORT_COUNT_OFFSET
_FIELDS_END = _COUNT_AT + 1
_RANGING = wire.MESSAGE_TYPE_RANGING
_RANGING_EMPTY = wire.MIN_RANGING_LENGTH
_REPORT = wire.REPORT_LENGTH
_FRAME_CONTROL = struct.Struct("<H").unpack_from
# The header (but its spare byte), frame control, message type and report count at once.
_PACKET = struct.Struct("<4s2sH%dxH%dxB%dxB" % (
    _MAC - 8, _TYPE_AT - _MAC - 2, _COUNT_AT - _TYPE_AT - 1)).unpack_from

# A start's verdict on its own bytes.
_WAIT, _WHOLE, _BROKEN = range(3)

# The running CRC is kept every _BLOCK bytes; a check on it runs the CRC over less than
# _BLOCK bytes at each end of the frame.
_BLOCK = 64
_ZEROS = [bytes(n) for n in range(_BLOCK)]
_ADVANCE_TABLES = {}     # blocks -> the map "advance over blocks * _BLOCK zero bytes", by byte


def _advance(crc, count):
    """The CRC register `crc` run on over `count` zero bytes.

    The register's update is linear, so the map is fixed by the images of the 16 bits;
    it is kept as two 256-entry tables (low and high byte) per whole number of _BLOCKs,
    at most wire.MAX_DEVICE_PACKET_LENGTH / _BLOCK of them."""
    blocks, rest = divmod(count, _BLOCK)
    if blocks:
        tables = _ADVANCE_TABLES.get(blocks)
        if tables is None:
            tables = _ADVANCE_TABLES[blocks] = _advance_table(blocks * _BLOCK)
        low, high = tables
        crc = low[crc & 0xFF] ^ high[crc >> 8]
    return _CRC(_ZEROS[rest], crc)


def _advance_table(count):
    zeros = bytes(count)
    images = [_CRC(zeros, 1 << bit) for bit in range(16)]
    low = [0] * 256
    high = [0] * 256
    for value in range(1, 256):
        lowest = value & -value
        bit = lowest.bit_length() - 1
        low[value] = low[value ^ lowest] ^ images[bit]
        high[value] = high[value ^ lowest] ^ images[bit + 8]
    return low, high


def _fields_agree(buf, pos, length):
    """Whether a "DW" packet's frame control has the layout a gateway writes and, for a
    ranging message, its report count fills packet_len (the bytes up to _FIELDS_END or
    the packet's end are there)."""
    if _FRAME_CONTROL(buf, pos + _MAC)[0] & _LAYOUT != _CONTROL:
        return False
    if buf[pos + _TYPE_AT] != _RANGING:
        return True
    # (A packet too short for the count byte has no room for a ranging message.)
    return length >= _RANGING_EMPTY and length == _RANGING_EMPTY + _REPORT * buf[pos + _COUNT_AT]


class Framer(object):
    """Incremental framer: feed() it bytes as they arrive, call finish() at the end."""

    def __init__(self, check_fcs=True):
        self.check_fcs = check_fcs
        self.packets = 0          # packets accepted
        self.skipped_bytes = 0    # bytes outside accepted packets
        self.rejected = 0         # packet starts given up (bad header, fields, check or truncated)
        # The bytes not framed yet, and (for the check) the same bit-reversed: there the
        # stored sequence is the plain CRC written big-endian, so the plain CRC of a frame
        # followed by its sequence is 0 (see wire.fcs).  Positions below are counted from
        # the start of the stream; _base is that of _buf[0].
        self._buf = bytearray()
        self._reversed = bytearray() if check_fcs else None
        self._view = None         # memoryview of _reversed while framing
        self._base = 0
        self._head = 0            # the next byte to frame
        # Starts inside the head's packet: every magic in (head, _look) has its verdict in
        # _judged (oldest first); _whole is the first whole one of them, if any.
        self._look = 0
        self._whole = None
        self._judged = collections.deque()
        self._quiet = None        # (head, position): no magic starts between them
        self._checked_until = 0   # bytes below this went through the CRC directly
        self._running_at = None   # position of _running[0]
        self._running = []        # running CRC of the reversed bytes, every _BLOCK bytes

    def feed(self, data):
        """Frame what has arrived; return the list of whole packets, in stream order."""
        if not isinstance(data, (bytes, bytearray)):
            data = bytes(data)
        self._buf += data
        if self._reversed is not None:
            self._reversed += data.translate(_REVERSED_BITS)
        return self._frame(False, len(data))

    def finish(self):
        """End of stream: give up the packet still waiting for bytes, frame what is left."""
        packets = self._frame(True)
        self.skipped_bytes += self.pending_bytes
        self._base += len(self._buf)
        del self._buf[:]
        if self._reversed is not None:
            del self._reversed[:]
        self._head = self._look = self._base
        self._whole = self._quiet = self._running_at = None
        self._judged.clear()
        return packets

    @property
    def pending_bytes(self):
        return len(self._buf) - (self._head - self._base)

    def _frame(self, final, fresh=0):
        """Frame the buffer from the head on; fresh bytes at its end have just arrived."""
        buf = self._buf
        end = len(buf)
        if end <= 2 * fresh:
            # Slices of bytes are the packets as they are; the copy costs no more than
            # the bytes that arrived.
            buf = bytes(buf)
        find = buf.find
        base = self._base
        pos = self._head - base
        judged = self._judged
        check_fcs = self.check_fcs
        checked = self._checked_until - base
        look = self._look - base
        packets = []
        append = packets.append
        skipped = 0
        rejected = 0
        # The names of the usual case, bound here, where they are quicker to read.
        unpack, crc, magic_, dw, hb, mac = _PACKET, _CRC, _MAGIC, _DW, _HB, _MAC
        fields_end, longest = _FIELDS_END, _LONGEST
        dw_minimum, hb_minimum = _DW_MINIMUM, _HB_MINIMUM
        layout, control, ranging, ranging_empty, report = (
            _LAYOUT, _CONTROL, _RANGING, _RANGING_EMPTY, _REPORT)
        if check_fcs:
            view = self._view = memoryview(self._reversed)
        try:
            while True:
                if end - pos >= fields_end and not judged:
                    # The usual case, packets back to back, without a call: a whole packet
                    # inside which no magic starts, its frame not checked before.
                    magic, kind, length, frame_control, message_type, count = unpack(buf, pos)
                    stop = pos + length
                    if magic != magic_:
                        start = find(magic_, pos + 1)
                        if start >= 0:
                            skipped += start - pos
                            pos = start
                            continue
                    elif kind == dw:
                        if not (dw_minimum <= length <= longest and
                                frame_control & layout == control and (
                                    message_type != ranging or
                                    length == ranging_empty + report * count)):
                            rejected += 1
                            skipped += 1
                            pos += 1
                            continue
                        if stop <= end:
                            # (A search without an end is the quicker, and stops at the
                            # next packet's magic; no magic starts between the head and
                            # look.)
                            if (check_fcs and pos + mac >= checked and
                                    not 0 <= find(magic_, look if look > pos else pos + 1) < stop):
                                if not crc(view[pos + mac:stop], 0):
                                    append(buf[pos:stop])
                                    pos = stop          # no later start reaches back here
                                    continue
                                checked = stop
                                rejected += 1
                                skipped += 1
                                pos += 1
                                continue
                            if (not check_fcs and stop + 3 <= end and
                                    not 0 <= find(magic_, pos + 1) < stop):
                                append(buf[pos:stop])
                                pos = stop
                                continue
                        elif not final:
                            # The beginning of a packet, and no magic behind it to look at.
                            if look <= pos:
                                look = pos + 1
                            if find(magic_, look) < 0:
                                look = max(look, end - 3)
                                break
                    elif kind == hb and hb_minimum <= length <= longest and stop + 3 <= end:
                        if 0 <= find(magic_, pos + 1) < stop:
                            rejected += 1
                            skipped += 1
                            pos += 1
                            continue
                        append(buf[pos:stop])
                        pos = stop
                        continue
                    else:
                        rejected += 1                   # no packet type or length of ours
                        skipped += 1
                        pos += 1
                        continue
                if not buf.startswith(_MAGIC, pos):
                    start = find(_MAGIC, pos)
                    if start < 0:
                        # The last three bytes may be the beginning of a magic.
                        keep = pos if final else max(pos, end - 3)
                        skipped += keep - pos
                        pos = keep
                        break
                    skipped += start - pos
                    pos = start
                    continue
                if end - pos < _HEADER:
                    if final:
                        rejected += 1
                    break
                if not final and not judged:
                    # The beginning of a packet, the rest of it and no magic behind it yet.
                    _, kind, length = _HEAD(buf, pos)
                    minimum = _DW_MINIMUM if kind == _DW else _OTHER_MINIMUM.get(kind)
                    if minimum is not None and minimum <= length <= _LONGEST and pos + length > end:
                        if look <= pos:
                            look = pos + 1
                        if find(_MAGIC, look) < 0:
                            look = max(look, end - 3)
                            break
                # Any other start: its verdict and what starts inside it.
                self._checked_until = base + checked
                self._look = base + look
                verdict, stop = self._verdict(buf, pos, end, final)
                if verdict != _BROKEN:
                    if check_fcs and buf[pos + 4:pos + 6] == _DW:
                        inside = self._whole_inside(buf, pos, stop, end, final)
                    else:
                        inside = self._magic_inside(buf, pos, stop, end, final)
                checked = self._checked_until - base
                look = self._look - base
                if verdict != _BROKEN and not inside:
                    if inside is None or verdict == _WAIT:
                        break                       # wait for the bytes that tell
                    append(buf[pos:stop])
                    pos = stop
                    continue
                rejected += 1
                skipped += 1
                pos += 1
        finally:
            self._checked_until = base + checked
            self._look = base + look
            if check_fcs:
                view.release()
                self._view = None
        if not isinstance(buf, bytes):
            packets = [bytes(packet) for packet in packets]
        self._head = base + pos
        self._drop_framed()
        self.packets += len(packets)
        self.skipped_bytes += skipped
        self.rejected += rejected
        return packets

    def _verdict(self, buf, pos, end, final):
        """The verdict on the start at pos (a magic, its header there), judged already or
        now."""
        judged = self._judged
        here = self._base + pos
        while judged and judged[0][0] < here:
            judged.popleft()
        if judged and judged[0][0] == here:
            return judged.popleft()[1:]
        return self._judge(buf, pos, end, final, pos)

    def _judge(self, buf, pos, end, final, head):
        """(verdict, stop) of the start at pos on its own bytes: _WHOLE, _BROKEN, or _WAIT
        for more bytes (given up when final).  head is the start being framed."""
        late = _BROKEN if final else _WAIT
        if end - pos < _HEADER:
            return late, pos
        _, kind, length = _HEAD(buf, pos)
        stop = pos + length
        if kind == _DW:
            if not _DW_MINIMUM <= length <= _LONGEST:
                return _BROKEN, stop
            if end - pos < min(length, _FIELDS_END):
                return late, stop
            if not _fields_agree(buf, pos, length):
                return _BROKEN, stop
            if end < stop:
                return late, stop
            if self.check_fcs and not self._checks(pos + _MAC, stop, head):
                return _BROKEN, stop
            return _WHOLE, stop
        minimum = _OTHER_MINIMUM.get(kind)
        if minimum is None or not minimum <= length <= _LONGEST:
            return _BROKEN, stop
        return (late if end < stop else _WHOLE), stop

    def _whole_inside(self, buf, pos, stop, end, final):
        """Whether a whole packet starts inside the one at pos: True, False, or None until
        the bytes tell.  Each magic gets its verdict once, in stream order."""
        base = self._base
        look = max(self._look - base, pos + 1)
        whole = self._whole
        if whole is not None and whole - base <= pos:
            whole = None
        inside = False
        while whole is None and look < stop:
            start = buf.find(_MAGIC, look, min(end, stop + 3))
            if start < 0:
                look = max(look, min(end - 3, stop))
                break
            verdict, start_stop = self._judge(buf, start, end, final, pos)
            if verdict == _WAIT:
                look = start
                inside = None
                break
            self._judged.append((base + start, verdict, start_stop))
            look = start + 1
            if verdict == _WHOLE:
                whole = base + start
        self._look = base + look
        self._whole = whole
        return inside if whole is None else whole - base < stop

    def _magic_inside(self, buf, pos, stop, end, final):
        """Whether another magic starts inside the packet at pos: True, False, or None until
        the bytes that such a magic would need have arrived."""
        base = self._base
        quiet = self._quiet
        look = quiet[1] - base if quiet is not None and quiet[0] == base + pos else pos + 1
        limit = min(end, stop + 3)
        if buf.find(_MAGIC, look, limit) >= 0:
            return True
        if limit < stop + 3 and not final:
            self._quiet = (base + pos, base + max(look, limit - 3))
            return None
        return False

    def _checks(self, start, stop, head):
        """Whether the MAC frame in [start, stop) matches its frame check sequence."""
        view = self._view
        base = self._base
        if base + start >= self._checked_until:
            self._checked_until = base + stop
            return not _CRC(view[start:stop], 0)
        if self._running_at is None:
            # Every start looked at from now on lies at or after the head's.
            self._running_at = base + head + _MAC
            self._running = [0]
        return self._running_crc(stop) == _advance(self._running_crc(start), stop - start)

    def _running_crc(self, at):
        """The running CRC of the reversed bytes from _running_at up to at."""
        view = self._view
        running = self._running
        origin = self._running_at - self._base
        block = (at - origin) // _BLOCK
        while len(running) <= block:
            begin = origin + (len(running) - 1) * _BLOCK
            running.append(_CRC(view[begin:begin + _BLOCK], running[-1]))
        begin = origin + block * _BLOCK
        return _CRC(view[begin:at], running[block])

    def _drop_framed(self):
        """Let go of the bytes before the head, but those the running CRC still needs."""
        head = self._head
        keep = head
        if self._running_at is not None:
            running = self._running
            last = self._running_at + (len(running) - 1) * _BLOCK
            if last < head:
                self._running_at = None         # behind the head: of no more use
            else:
                # Keep the last point at or before the head's frame, where a check may start.
                drop = max(0, min(len(running) - 1, (head + _MAC - self._running_at) // _BLOCK))
                del running[:drop]
                self._running_at += drop * _BLOCK
                keep = min(head, self._running_at)
        cut = keep - self._base
        if cut > 0:
            del self._buf[:cut]
            if self._reversed is not None:
                del self._reversed[:cut]
            self._base = keep


def nothing_found(rejected):
    """Why a stream gave no device packet, in one line: `rejected` packet starts failed
    their checks (the Framer's count)."""
    if rejected:
        return ("no device packets found: %d packet starts failed their checks (if the "
                "gateway's frame check sequence differs, try --no-fcs-check)" % rejected)
    return "no device packets found (is it a gateway capture?)"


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
