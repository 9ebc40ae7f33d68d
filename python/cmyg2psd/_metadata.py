"""metadata(): the provenance cmyg2psd records in a picture, read back."""

import inspect
import os
import struct
import xml.etree.ElementTree as ElementTree
import zlib

from ._core import _provenance_properties

_PREFIXES = {
    "http://ns.adobe.com/xap/1.0/": "xmp",
    "http://purl.org/dc/elements/1.1/": "dc",
    "urn:cmyg2psd:provenance:1.0/": "cmyg",
}
_RDF = "{http://www.w3.org/1999/02/22-rdf-syntax-ns#}"
_XMP_APP1 = b"http://ns.adobe.com/xap/1.0/\0"
_XMP_KEYWORD = b"XML:com.adobe.xmp"


def _properties():
    """name -> (keyword, kind, suffixes), from the library's own table."""
    return {name: (keyword, kind, suffixes) for name, keyword, kind, suffixes in _provenance_properties()}


def _typed(kind, text):
    if kind == "integer":
        return int(text)
    if kind == "real":
        return float(text)
    if kind == "flag":
        return text in ("True", "T", True)
    return text


class _Reader:
    """Bounded reads of a file, each checked for its length."""

    def __init__(self, f):
        self.f = f
        self.size = os.fstat(f.fileno()).st_size

    def at(self, offset, count):
        if offset < 0 or count < 0 or offset + count > self.size:
            raise ValueError("the picture ends early")
        self.f.seek(offset)
        data = self.f.read(count)
        if len(data) != count:
            raise ValueError("the picture ends early")
        return data


def _tiff_packet(r):
    order = "<" if r.at(0, 2) == b"II" else ">"
    (version,) = struct.unpack(order + "H", r.at(2, 2))
    if version == 43:
        (ifd,) = struct.unpack(order + "Q", r.at(8, 8))
        (count,) = struct.unpack(order + "Q", r.at(ifd, 8))
        entry, first, form = 20, ifd + 8, order + "HHQQ"
    else:
        (ifd,) = struct.unpack(order + "I", r.at(4, 4))
        (count,) = struct.unpack(order + "H", r.at(ifd, 2))
        entry, first, form = 12, ifd + 2, order + "HHII"
    for i in range(count):
        tag, _, length, offset = struct.unpack(form, r.at(first + i * entry, entry))
        if tag == 700:
            inline = 8 if version == 43 else 4
            if length <= inline:
                return r.at(first + i * entry + entry - inline, length)
            return r.at(offset, length)
    return None


def _png_packet(r):
    at = 8
    while at + 8 <= r.size:
        length, kind = struct.unpack(">I4s", r.at(at, 8))
        if kind == b"IEND":
            break
        if kind == b"iTXt":
            data = r.at(at + 8, length)
            keyword, _, rest = data.partition(b"\0")
            if keyword == _XMP_KEYWORD and len(rest) >= 2:
                compressed, text = rest[0], rest[2:]
                text = text.split(b"\0", 2)[2]  # past the language and the translated keyword
                return zlib.decompress(text) if compressed else text
        at += 12 + length
    return None


def _jpeg_packet(r):
    at = 2
    while at + 4 <= r.size:
        marker, length = struct.unpack(">2sH", r.at(at, 4))
        if marker[0] != 0xFF or marker[1] in (0xDA, 0xD9):
            break
        data = r.at(at + 4, length - 2)
        if marker[1] == 0xE1 and data.startswith(_XMP_APP1):
            return data[len(_XMP_APP1):]
        at += 2 + length
    return None


def _psd_packet(r):
    (mode_data,) = struct.unpack(">I", r.at(26, 4))
    at = 30 + mode_data
    (length,) = struct.unpack(">I", r.at(at, 4))
    at, end = at + 4, at + 4 + length
    while at + 12 <= end:
        signature, ident, name_length = struct.unpack(">4sHB", r.at(at, 7))
        if signature != b"8BIM":
            break
        at += 6 + ((name_length + 2) & ~1)
        (size,) = struct.unpack(">I", r.at(at, 4))
        if ident == 1060:
            return r.at(at + 4, size)
        at += 4 + size + (size & 1)
    return None


def _from_xmp(packet):
    table = _properties()
    found = {}
    root = ElementTree.fromstring(packet)

    def put(tag, value):
        if not tag.startswith("{"):
            return
        namespace, local = tag[1:].split("}", 1)
        prefix = _PREFIXES.get(namespace)
        if prefix is None:
            return
        name = prefix + ":" + local
        kind = table[name][1] if name in table else "text"
        found[name] = [_typed(kind, v) for v in value] if isinstance(value, list) else _typed(kind, value)

    for description in root.iter(_RDF + "Description"):
        for key, value in description.attrib.items():
            if not key.startswith(_RDF):
                put(key, value)
        for child in description:
            items = [li.text or "" for li in child.iter(_RDF + "li")]
            container = [c for c in child if c.tag in (_RDF + "Seq", _RDF + "Bag", _RDF + "Alt")]
            put(child.tag, items if container else (child.text or ""))
    return found


def _fits_cards(r, at):
    """The cards of the header at offset at, and where its data begins."""
    cards = []
    while True:
        block = r.at(at, 2880)
        at += 2880
        for k in range(0, 2880, 80):
            card = block[k:k + 80].decode("ascii", "replace")
            if card[:8].rstrip() == "END":
                return cards, at
            cards.append(card)


def _fits_value(text):
    """A card's value: a string (with its quotes doubled inside), T or F, or a number."""
    text = text.strip()
    if text.startswith("'"):
        out, i = [], 1
        while i < len(text):
            if text[i] == "'":
                if text[i + 1:i + 2] == "'":
                    out.append("'")
                    i += 2
                    continue
                break
            out.append(text[i])
            i += 1
        return "".join(out).rstrip(), True
    value = text.split("/", 1)[0].strip()
    if value in ("T", "F"):
        return value == "T", False
    try:
        return int(value), False
    except ValueError:
        return float(value), False


def _fits_keywords(cards):
    keywords = {}
    last = None
    for card in cards:
        key = card[:8].rstrip()
        if key == "CONTINUE" and last is not None:
            more, _ = _fits_value(card[8:])
            keywords[last] = keywords[last][:-1] + more
        elif card[8:10] == "= ":
            value, is_text = _fits_value(card[10:])
            keywords[key] = value
            last = key if is_text and value.endswith("&") else None
        else:
            last = None
    return keywords


def _from_fits(r):
    cards, at = _fits_cards(r, 0)
    keywords = _fits_keywords(cards)
    if keywords.get("NAXIS") == 0 and at < r.size:
        # A compressed picture: its keywords are the table's, the image's
        # size and depth under ZNAXISn and ZBITPIX.
        table = _fits_keywords(_fits_cards(r, at)[0])
        if table.get("ZIMAGE") is True:
            keywords = dict(table)
            for key in ("NAXIS1", "NAXIS2", "BITPIX"):
                keywords.pop(key, None)
                if "Z" + key in table:
                    keywords[key] = table["Z" + key]
    found = {}
    known = set()
    for name, (keyword, kind, suffixes) in _properties().items():
        known.update(keyword + s for s in suffixes or [""])
        if not keyword:
            continue
        if suffixes:
            if all(keyword + s in keywords for s in suffixes):
                found[name] = [_typed(kind, keywords[keyword + s]) for s in suffixes]
        elif keyword in keywords:
            value = keywords[keyword]
            if name == "cmyg:InputModifyDate":
                value += "Z"
            elif name == "cmyg:Depth":
                value = abs(value)
            found[name] = value
    # Settings beyond the library's table come under their own keyword.
    for key, value in keywords.items():
        if key.startswith("CMYG") and key not in known:
            found[key] = value
    return found


def metadata(path):
    """metadata(path) -> dict

    The provenance a picture that cmyg2psd wrote carries: where it came
    from and how it was made.

    Arguments:
        path: the picture file (str, bytes or os.PathLike): a TIFF, PNG,
            JPEG, FITS, or a PSD written with metadata=True (--metadata).

    Returns:
        A dict keyed by the XMP property names (xmp:CreatorTool,
        dc:source, cmyg:InputSHA256, ...; the man page lists them with
        their FITS keywords): from a TIFF, PNG, JPEG or PSD what its XMP
        packet holds, from a FITS what its keywords hold (a compressed
        one's: its table's). Numbers come as int or float, a flag as a
        bool, a list as a list, a setting the library does not know as
        text (from a FITS under its own keyword). A picture without the
        record gives an empty dict; a FITS at least what its structure
        tells (size, depth, rendering, program).

    Raises:
        OSError: path cannot be read.
        ValueError: path is no PSD, TIFF, PNG, JPEG or FITS, or ends early.
    """
    with open(path, "rb") as f:
        r = _Reader(f)
        head = r.at(0, min(r.size, 16))
        try:
            if head.startswith((b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")):
                packet = _tiff_packet(r)
            elif head.startswith(b"\x89PNG\r\n\x1a\n"):
                packet = _png_packet(r)
            elif head.startswith(b"\xff\xd8\xff"):
                packet = _jpeg_packet(r)
            elif head.startswith(b"8BPS"):
                packet = _psd_packet(r)
            elif head.startswith(b"SIMPLE  ="):
                return _from_fits(r)
            else:
                raise ValueError(f"{os.fsdecode(path)!r} is no picture that cmyg2psd writes")
        except struct.error as error:
            raise ValueError("the picture ends early") from error
        return _from_xmp(packet) if packet else {}


# help() and the tests read the text as the extension's own functions give it.
metadata.__doc__ = inspect.cleandoc(metadata.__doc__)
