"""The library's second family of calls (qdisk_*, symbol version
QUINDARO_DISK_2) through ctypes: declarations, options, texts and errors,
and the entry-by-entry view."""

from __future__ import annotations

import ctypes
import os
from typing import TYPE_CHECKING, Any, Dict, FrozenSet, Iterable, Iterator, List, Optional, Union

from . import _errors
from ._reports import marks_of

if TYPE_CHECKING:  # pragma: no cover
    from . import Scan

# Option keys, measures, orders and kinds (QDISK_* in quindaro_disk.h).
OPT_READ_DEPTH = 1
OPT_FOLLOW_LINKS = 2
OPT_ONE_FILE_SYSTEM = 3
OPT_EXCLUDE = 4
OPT_EXCLUDE_FROM = 5
OPT_EXCLUDE_CACHES = 6
OPT_WORKERS = 7
OPT_ENTER_PSEUDO_FS = 8

MEASURES = {"disk": 0, "apparent": 1}
ORDERS = {"disk": 0, "apparent": 1, "name": 2, "none": 3}
KIND_DIR = 1
KIND_SYMLINK = 2  # a symbolic link that was not followed


class EntryInfo(ctypes.Structure):
    _fields_ = [
        ("struct_size", ctypes.c_size_t),
        ("name", ctypes.c_void_p),
        ("name_len", ctypes.c_size_t),
        ("size", ctypes.c_uint64),
        ("disk_usage", ctypes.c_uint64),
        ("files", ctypes.c_uint64),
        ("dirs", ctypes.c_uint64),
        ("kind", ctypes.c_int),
        ("marks", ctypes.c_uint),
        ("inode", ctypes.c_uint64),
        ("nlink", ctypes.c_uint64),
    ]


_CALLS = {
    # name: (restype, argtypes)
    "qdisk_version": (ctypes.c_int, []),
    "qdisk_option_type": (ctypes.c_int, [ctypes.c_int]),
    "qdisk_last_error": (ctypes.c_char_p, []),
    "qdisk_text_free": (None, [ctypes.c_void_p]),
    "qdisk_options_new": (ctypes.c_void_p, []),
    "qdisk_options_free": (None, [ctypes.c_void_p]),
    "qdisk_options_set_int": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int64]),
    "qdisk_options_set_text": (ctypes.c_int, [ctypes.c_void_p, ctypes.c_int, ctypes.c_char_p]),
    "qdisk_scan": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_void_p]),
    "qdisk_progress": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(ctypes.c_uint64)]),
    "qdisk_error": (ctypes.c_int, [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]),
    # Texts the host frees come back as addresses, copied out, then freed.
    "qdisk_report_tree": (ctypes.c_void_p, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "qdisk_report_top": (ctypes.c_void_p, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "qdisk_report_extensions": (ctypes.c_void_p, [ctypes.c_int, ctypes.c_int, ctypes.c_int]),
    "qdisk_report_summary": (ctypes.c_void_p, [ctypes.c_int]),
    "qdisk_entry_root": (ctypes.c_uint64, [ctypes.c_int]),
    "qdisk_entry_first_child": (ctypes.c_uint64, [ctypes.c_int, ctypes.c_uint64, ctypes.c_int]),
    "qdisk_entry_next": (ctypes.c_uint64, [ctypes.c_int, ctypes.c_uint64]),
    "qdisk_entry_parent": (ctypes.c_uint64, [ctypes.c_int, ctypes.c_uint64]),
    "qdisk_entry_get": (ctypes.c_int, [ctypes.c_int, ctypes.c_uint64, ctypes.POINTER(EntryInfo)]),
    "qdisk_import": (ctypes.c_int, [ctypes.c_char_p]),
    "qdisk_export": (ctypes.c_int, [ctypes.c_int, ctypes.c_int]),
    "qdisk_compare": (ctypes.c_void_p, [ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]),
}


# Calls of version 3, declared when the library has them.
_CALLS_3 = {
    "qdisk_import_files": (ctypes.c_int, [ctypes.POINTER(ctypes.c_char_p), ctypes.c_int, ctypes.POINTER(ctypes.c_int)]),
}


def declare(lib: ctypes.CDLL) -> bool:
    """Declares the second family on `lib`; False when the library has none
    (a first release), which leaves it usable through the seven calls."""
    try:
        getattr(lib, "qdisk_version")
    except AttributeError:
        return False
    for name, (restype, argtypes) in _CALLS.items():
        call = getattr(lib, name)
        call.restype = restype
        call.argtypes = argtypes
    for name, (restype, argtypes) in _CALLS_3.items():
        call = getattr(lib, name, None)
        if call is not None:
            call.restype = restype
            call.argtypes = argtypes
    return True


def has_second(lib: Any) -> bool:
    return bool(getattr(lib, "_qd_second", False))


def require(lib: Any, what: str) -> None:
    if not has_second(lib):
        raise _errors.LibraryNotFoundError(
            f"{what} needs the library's second family of calls (QUINDARO_DISK_2); this library has only the first"
        )


def decode(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", "surrogateescape")


def last_error(lib: Any, code: int) -> _errors.QuindaroDiskError:
    """The exception for a failed call that returned no id, with the
    calling thread's last error text."""
    return _errors.from_code(code, decode(lib.qdisk_last_error()))


def take_text(lib: Any, address: Optional[int], what: str) -> bytes:
    """Copies out and frees a text the library handed over; a null raises
    with the reason the library left."""
    if not address:
        text = decode(lib.qdisk_last_error())
        raise _errors.from_code(_code_of(text), text or f"the library gave no {what}")
    try:
        return ctypes.string_at(address)
    finally:
        lib.qdisk_text_free(address)


def _code_of(text: str) -> int:
    # A null report leaves only a text; out of memory is the one reason the
    # host cannot avoid, so it is told apart, the rest is a generic failure.
    return _errors.E_NO_MEMORY if "memory" in text else 0


def measure_code(measure: str) -> int:
    try:
        return MEASURES[measure]
    except KeyError:
        raise ValueError(f"measure must be 'disk' or 'apparent', not {measure!r}") from None


def order_code(order: str) -> int:
    try:
        return ORDERS[order]
    except KeyError:
        raise ValueError(f"order must be one of {', '.join(ORDERS)}, not {order!r}") from None


def _patterns(value: Union[str, bytes, "os.PathLike[Any]", Iterable[Any]]) -> Iterable[bytes]:
    # One pattern given alone is one pattern, not its characters.
    items: List[Any] = [value] if isinstance(value, (str, bytes, os.PathLike)) else list(value)
    for item in items:
        raw = os.fsencode(item)
        if b"\0" in raw:
            raise ValueError("a pattern holds a NUL byte")
        yield raw


def make_options(lib: Any, ints: Dict[int, int], texts: Dict[int, Any]) -> int:
    """A new qdisk_options holding `ints` ({key: int}) and `texts` ({key:
    patterns}); the caller frees it with qdisk_options_free."""
    options = lib.qdisk_options_new()
    if not options:
        raise _errors.OutOfMemoryError("cannot make the scan's options: out of memory")
    try:
        for key, value in ints.items():
            code = lib.qdisk_options_set_int(options, key, int(value))
            if code != 0:
                raise last_error(lib, code)
        for key, patterns in texts.items():
            for raw in _patterns(patterns):
                code = lib.qdisk_options_set_text(options, key, raw)
                if code != 0:
                    raise last_error(lib, code)
    except BaseException:
        lib.qdisk_options_free(options)
        raise
    return int(options)


class Entry:
    """One entry of a finished tree, read from the library when asked for:
    no document of the whole tree is ever built. An Entry keeps its Scan
    alive and is valid until the scan is closed; afterwards every use raises
    ScanFreedError.

    `children()` asks the library to order that directory's children, so two
    iterations over the same directory must not interleave with different
    orders."""

    __slots__ = ("_scan", "handle", "name_bytes", "size", "disk_usage", "files", "dirs", "kind", "mark_bits",
                 "inode", "nlink")

    def __init__(self, scan: "Scan", handle: int, info: EntryInfo) -> None:
        self._scan = scan
        self.handle = handle
        self.name_bytes = ctypes.string_at(info.name, info.name_len) if info.name_len else b""
        self.size: int = info.size
        self.disk_usage: int = info.disk_usage
        self.files: int = info.files
        self.dirs: int = info.dirs
        self.kind: int = info.kind
        self.mark_bits: int = info.marks
        self.inode: int = info.inode
        self.nlink: int = info.nlink

    @property
    def name(self) -> str:
        return os.fsdecode(self.name_bytes)

    @property
    def is_dir(self) -> bool:
        return self.kind == KIND_DIR

    @property
    def is_symlink(self) -> bool:
        return self.kind == KIND_SYMLINK

    @property
    def marks(self) -> FrozenSet[str]:
        # As the documents name them: a kept link is marked "symlink" too.
        marks = marks_of(self.mark_bits)
        return marks | {"symlink"} if self.is_symlink else marks

    def __repr__(self) -> str:
        kind = "dir" if self.is_dir else "file"
        return f"<quindaro_disk.Entry {self.name!r} {kind} size={self.size} disk_usage={self.disk_usage}>"

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Entry) and other._scan is self._scan and other.handle == self.handle

    def __hash__(self) -> int:
        return hash((id(self._scan), self.handle))

    def children(self, order: Optional[str] = None) -> Iterator["Entry"]:
        """The children, one at a time: by the scan's measure, largest first
        (order None), or "disk", "apparent", "name" or "none" (as stored)."""
        code = order_code(order if order is not None else self._scan.measure)
        return self._scan._children(self.handle, code)

    @property
    def parent(self) -> Optional["Entry"]:
        return self._scan._parent(self.handle)

    @property
    def path(self) -> str:
        """The path from the scan's root (named as the scan was given it)."""
        return os.fsdecode(self._scan._path_of(self.handle))
