"""The tags of a site by name: address, name, kind, height and free properties.

    tags = Tags([TagInfo(0x1A2B, "Forklift 7", "forklift", height=1.1)])
    tags.get(0x1A2B).name           # "Forklift 7"; None for a tag not in the list

The name and the kind travel with every fix and zone event (vk_rtls.live.sinks owns
how); the height is the tag-height option of that one tag; the properties (a table
of the site file, JSON-ready) are handed to the interfaces that show a tag.
"""

import collections

from . import wire


class TagInfo(object):
    """One tag of the site.  Each is its own object (hashed by identity): the fix
    format keeps the JSON of its name and kind once per tag."""

    __slots__ = ("addr", "name", "kind", "height", "timeout_s", "properties")

    def __init__(self, addr, name=None, kind=None, height=None, timeout_s=None,
                 properties=None):
        self.addr = addr
        self.name = name
        self.kind = kind
        self.height = height
        self.timeout_s = timeout_s
        self.properties = dict(properties or {})

    def as_record(self):
        return collections.OrderedDict([
            ("tag", wire.format_addr(self.addr)), ("name", self.name), ("kind", self.kind),
            ("height_m", self.height), ("properties", self.properties)])


class Tags(object):
    """The site's tag list, by address."""

    def __init__(self, infos=()):
        self._by_addr = collections.OrderedDict((t.addr, t) for t in infos)

    def get(self, addr):
        return self._by_addr.get(addr)

    def __len__(self):
        return len(self._by_addr)

    def __iter__(self):
        return iter(self._by_addr.values())

    def timeout_of(self, addr):
        """The tag's own liveness timeout in seconds, None for the default."""
        info = self._by_addr.get(addr)
        return info.timeout_s if info is not None else None

    def heights(self):
        """{addr: height} of the tags that have one."""
        return dict((t.addr, t.height) for t in self if t.height is not None)

    def as_record(self):
        return [t.as_record() for t in self]


NO_TAGS = Tags()
