"""Python binding of libquindaro_disk, the disk-usage scanner for Linux.

Pure standard library: the shared object is loaded with ctypes and its JSON
documents are parsed with json.

    import quindaro_disk

    with quindaro_disk.scan("/var/log") as s:
        s.wait()
        tree = s.tree()
        print(tree["total_size"], [f["path"] for f in s.top(5)])

File names are byte strings on Linux and need not be valid UTF-8. Every name
and path in the reports is decoded as UTF-8 with the 'surrogateescape' error
handler, so os.fsencode() gives back the exact bytes the file system holds.

The library is looked up in this order: the `library` argument of scan(), the
QUINDARO_DISK_LIBRARY environment variable, next to this package, the source
tree's build/ directory, then the system's loader (libquindaro_disk.so.0). A
name holding a slash is a path, a relative one taken against the current
directory, as in QUINDARO_DISK_LIBRARY=build/libquindaro_disk.so.

Trees of any depth can be read: documents nested deeper than json's
recursion allows are parsed again without recursion.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import re
import threading
import time
import weakref
from typing import Any, Dict, List, Optional, Union

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = [
    "scan",
    "load_library",
    "Scan",
    "QuindaroDiskError",
    "LibraryNotFoundError",
    "NoFreeSlotError",
    "ScanFreedError",
    "ScanNotFinishedError",
    "ScanCancelledError",
    "ScanFailedError",
    "OutOfMemoryError",
    "PENDING",
    "RUNNING",
    "DONE",
    "FAILED",
    "CANCELLED",
]

# Scan states, as disk_scan_status reads them.
PENDING = 0
RUNNING = 1
DONE = 2
FAILED = -1
CANCELLED = -2

_STATE_NAMES = {PENDING: "pending", RUNNING: "running", DONE: "done", FAILED: "failed", CANCELLED: "cancelled"}

_LIBRARY_FILE = "libquindaro_disk.so"
_SONAME = "libquindaro_disk.so.0"
_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1
# Polling interval bounds of Scan.wait, in seconds.
_POLL_FIRST = 0.001
_POLL_MAX = 0.05


class QuindaroDiskError(Exception):
    """Every error of the binding: a scan could not be started, was used
    after it was freed, or cannot give a report (not finished, cancelled,
    failed, or the library ran out of memory building it). The subclasses
    below say which; catching this class catches them all."""


class LibraryNotFoundError(QuindaroDiskError):
    """The shared object cannot be loaded, or lacks a call the binding needs."""


class NoFreeSlotError(QuindaroDiskError):
    """No scan could start: all 32 scan slots are in use, or no thread."""


class ScanFreedError(QuindaroDiskError):
    """The scan was used after close()."""


class ScanNotFinishedError(QuindaroDiskError):
    """A report was asked for before the scan ended; wait() first."""


class ScanCancelledError(QuindaroDiskError):
    """The scan was cancelled: it has no reports."""


class ScanFailedError(QuindaroDiskError):
    """The scan failed (out of memory, or a root that cannot be scanned)."""


class OutOfMemoryError(QuindaroDiskError, MemoryError):
    """The library ran out of memory building a report."""


_libraries: Dict[str, ctypes.CDLL] = {}
_libraries_lock = threading.Lock()


def _candidates() -> Any:
    """The places to look for the library, after the explicit ones."""
    here = os.path.dirname(os.path.abspath(__file__))
    yield os.path.join(here, _LIBRARY_FILE)
    yield os.path.join(os.path.dirname(here), _LIBRARY_FILE)
    # bindings/python/quindaro_disk -> the source tree's root; an installed
    # package has no source tree around it.
    source_root = os.path.dirname(os.path.dirname(os.path.dirname(here)))
    if os.path.exists(os.path.join(source_root, "include", "quindaro_disk.h")):
        yield os.path.join(source_root, "build", _LIBRARY_FILE)


_resolved: Dict[str, str] = {}  # relative library path -> the absolute path it first named


def _as_path(name: str) -> str:
    """A name holding a slash is a path: a relative one is taken against the
    current directory when it is first seen, and keeps naming that file
    after the process changes directory. A bare name is left to the system's
    loader."""
    if "/" not in name or os.path.isabs(name):
        return name
    with _libraries_lock:
        return _resolved.setdefault(name, os.path.abspath(name))


def _find_library(library: Optional[PathArg]) -> str:
    """The name to hand to ctypes.CDLL, by the documented lookup order."""
    if library is not None:
        return _as_path(os.fsdecode(library))
    from_env = os.environ.get("QUINDARO_DISK_LIBRARY")
    if from_env:
        return _as_path(from_env)
    for path in _candidates():
        if os.path.exists(path):
            return path
    return ctypes.util.find_library("quindaro_disk") or _SONAME


def _declare(lib: ctypes.CDLL) -> None:
    lib.disk_scan.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int]
    lib.disk_scan.restype = ctypes.c_int
    lib.disk_scan_status.argtypes = [ctypes.c_int]
    lib.disk_scan_status.restype = ctypes.c_int
    lib.disk_scan_cancel.argtypes = [ctypes.c_int]
    lib.disk_scan_cancel.restype = None
    lib.disk_free.argtypes = [ctypes.c_int]
    lib.disk_free.restype = None
    # Texts come back as plain addresses and are copied out with string_at at
    # once: a c_char_p result would be copied too, but an address keeps the
    # null case explicit and the bytes undecoded.
    lib.disk_scan_result.argtypes = [ctypes.c_int]
    lib.disk_scan_result.restype = ctypes.c_void_p
    lib.disk_get_top.argtypes = [ctypes.c_int, ctypes.c_int]
    lib.disk_get_top.restype = ctypes.c_void_p
    lib.disk_get_extensions.argtypes = [ctypes.c_int]
    lib.disk_get_extensions.restype = ctypes.c_void_p


def load_library(library: Optional[PathArg] = None) -> ctypes.CDLL:
    """Loads (once per file) and returns the library as a ctypes.CDLL.

    `library` is a path or a name for the system's loader; None follows the
    lookup order in the module's documentation. Raises QuindaroDiskError when
    the library cannot be loaded.
    """
    name = _find_library(library)
    with _libraries_lock:
        lib = _libraries.get(name)
        if lib is None:
            try:
                lib = ctypes.CDLL(name)
                _declare(lib)
            except (OSError, AttributeError) as e:
                raise LibraryNotFoundError(f"cannot load the quindaro-disk library {name!r}: {e}") from e
            _libraries[name] = lib
    return lib


def _parse(text: bytes) -> Any:
    """A report's bytes as Python values; names keep non-UTF-8 bytes as
    surrogate escapes."""
    decoded = text.decode("utf-8", "surrogateescape")
    try:
        return json.loads(decoded)
    except RecursionError:
        # json recurses once per nesting level (twice per directory level of
        # a tree) and gives up near the interpreter's recursion limit; deeper
        # documents are read again without recursion.
        return _loads_deep(decoded)


_NUMBER = re.compile(r"-?(?:0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?")
_WHITESPACE = re.compile(r"[ \t\n\r]*")
_IN_ARRAY = object()  # the key of a container on the stack that is an array


def _loads_deep(s: str) -> Any:
    """json.loads for documents of any depth: the containers being filled are
    kept on an explicit stack, so nesting costs no Python recursion. Values
    come out as json.loads gives them (dicts keep the document's key order)."""
    n = len(s)
    stack = []  # [container, key or _IN_ARRAY] for each open container

    def fail(what, at):
        raise json.JSONDecodeError(what, s, at)

    def skip(i):
        return _WHITESPACE.match(s, i).end()

    def read_key(i):
        i = skip(i)
        if s[i : i + 1] != '"':
            fail("Expecting property name enclosed in double quotes", i)
        key, i = json.decoder.scanstring(s, i + 1, True)
        i = skip(i)
        if s[i : i + 1] != ":":
            fail("Expecting ':' delimiter", i)
        return key, i + 1

    i = 0
    while True:
        i = skip(i)
        c = s[i : i + 1]
        if c == "{" or c == "[":
            container = {} if c == "{" else []
            i = skip(i + 1)
            if s[i : i + 1] == ("}" if c == "{" else "]"):
                value = container
                i += 1
            elif c == "{":
                key, i = read_key(i)
                stack.append([container, key])
                continue
            else:
                stack.append([container, _IN_ARRAY])
                continue
        elif c == '"':
            value, i = json.decoder.scanstring(s, i + 1, True)
        elif s.startswith("true", i):
            value, i = True, i + 4
        elif s.startswith("false", i):
            value, i = False, i + 5
        elif s.startswith("null", i):
            value, i = None, i + 4
        else:
            m = _NUMBER.match(s, i)
            if not m or m.end() == i:
                fail("Expecting value", i)
            value = float(m.group()) if m.group(1) or m.group(2) else int(m.group())
            i = m.end()
        # A value is complete: hand it to its container, closing every
        # container that ends here, until one goes on with another value.
        while True:
            if not stack:
                i = skip(i)
                if i != n:
                    fail("Extra data", i)
                return value
            top = stack[-1]
            container, key = top
            if key is _IN_ARRAY:
                container.append(value)
            else:
                container[key] = value
            i = skip(i)
            c = s[i : i + 1]
            if c == ",":
                if key is not _IN_ARRAY:
                    top[1], i = read_key(i + 1)
                else:
                    i += 1
                break
            if c != ("]" if key is _IN_ARRAY else "}"):
                fail("Expecting ',' delimiter", i)
            i += 1
            stack.pop()
            value = container


def _c_int(value: int, what: str) -> int:
    value = int(value)
    if not _INT_MIN <= value <= _INT_MAX:
        raise ValueError(f"{what} {value} does not fit a C int")
    return value


def _release(lib: ctypes.CDLL, scan_id: int) -> None:
    lib.disk_free(scan_id)


class Scan:
    """A background scan in one of the library's 32 slots.

    Use it as a context manager, or call close(), to free the slot; a Scan
    that is garbage-collected frees its slot too. Every method raises
    QuindaroDiskError once the scan is freed. The methods may be called from
    several threads: report calls and freeing take the scan's lock, so the
    library sees them one at a time.
    """

    def __init__(self, lib: ctypes.CDLL, scan_id: int, path: str) -> None:
        self._lib = lib
        self._id = scan_id
        self.path = path
        self._lock = threading.Lock()
        self._freed = False
        self._finalizer = weakref.finalize(self, _release, lib, scan_id)

    def __repr__(self) -> str:
        if self._freed:
            return f"<quindaro_disk.Scan {self.path!r} freed>"
        state = _STATE_NAMES.get(self.status, "?")
        return f"<quindaro_disk.Scan {self.path!r} id={self._id} {state}>"

    def __enter__(self) -> "Scan":
        self._check()
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> bool:
        self.close()
        return False

    def _check(self) -> None:
        if self._freed:
            raise ScanFreedError("the scan has been freed")

    @property
    def id(self) -> int:
        """The library's scan id (0 to 31)."""
        self._check()
        return self._id

    @property
    def freed(self) -> bool:
        return self._freed

    @property
    def status(self) -> int:
        """PENDING, RUNNING, DONE, FAILED or CANCELLED. Never blocks."""
        # Under the lock: once freed, the id may belong to another scan.
        with self._lock:
            self._check()
            return self._lib.disk_scan_status(self._id)

    def wait(self, timeout: Optional[float] = None) -> int:
        """Waits until the scan has ended or `timeout` seconds have passed
        (None: no limit) and returns the state then: DONE, FAILED or
        CANCELLED when it ended, PENDING or RUNNING when the time ran out."""
        deadline = None if timeout is None else time.monotonic() + timeout
        pause = _POLL_FIRST
        while True:
            state = self.status
            if state not in (PENDING, RUNNING):
                return state
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return state
                pause = min(pause, left)
            time.sleep(pause)
            pause = min(pause * 2, _POLL_MAX)

    def cancel(self) -> None:
        """Asks the scan to stop; it then ends CANCELLED. A finished scan
        keeps its state. Does not wait."""
        with self._lock:
            self._check()
            self._lib.disk_scan_cancel(self._id)

    def close(self) -> None:
        """Cancels the scan if it still runs, waits for its thread and frees
        the slot. Closing a freed scan does nothing."""
        with self._lock:
            if self._freed:
                return
            self._freed = True
            self._finalizer.detach()
            self._lib.disk_free(self._id)

    free = close

    def _report(self, call: Any, *args: int) -> Any:
        """Runs one report call and copies its text out before anything else
        can reach the library for this scan."""
        with self._lock:
            self._check()
            state = self._lib.disk_scan_status(self._id)
            if state != DONE:
                if state in (PENDING, RUNNING):
                    raise ScanNotFinishedError("the scan has not finished: call wait() first")
                error = ScanCancelledError if state == CANCELLED else ScanFailedError
                raise error(f"the scan {_STATE_NAMES.get(state, state)}: it has no reports")
            address = call(self._id, *args)
            if not address:
                raise QuindaroDiskError("the library gave no report")
            text = ctypes.string_at(address)
        document = _parse(text)
        if isinstance(document, dict) and set(document) == {"error"}:
            error = OutOfMemoryError if document["error"] == "out of memory" else QuindaroDiskError
            raise error(f"the library could not build the report: {document['error']}")
        return document

    def tree(self) -> Dict[str, Any]:
        """The whole tree as a dict, children largest first:
        {"path", "total_size", "total_files", "total_dirs", "scan_time_ms",
        "children": [{"name", "size", "files", "is_dir", "children"?}, ...]}.
        A directory without children has no "children" key."""
        return self._report(self._lib.disk_scan_result)

    def top(self, n: int = 20) -> List[Dict[str, Any]]:
        """The n largest files, largest first: [{"path", "size"}, ...]."""
        return self._report(self._lib.disk_get_top, _c_int(n, "n"))

    def extensions(self) -> List[Dict[str, Any]]:
        """Space per file-name extension, largest total first:
        [{"ext", "total_size", "count"}, ...]."""
        return self._report(self._lib.disk_get_extensions)


def scan(
    path: PathArg, max_depth: int = 0, follow_symlinks: bool = False, library: Optional[PathArg] = None
) -> Scan:
    """Starts a background scan of `path` (str, bytes or os.PathLike) and
    returns its Scan.

    `max_depth` limits how many levels below `path` are read (0: no limit);
    `follow_symlinks` follows symbolic links. Like the library, a path that
    cannot be opened gives a scan that ends DONE with an empty tree. Raises
    QuindaroDiskError when the scan cannot start (all 32 slots in use, or no
    thread), ValueError for a path holding a NUL byte.
    """
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("path holds a NUL byte")
    depth = _c_int(max_depth, "max_depth")
    lib = load_library(library)
    scan_id = lib.disk_scan(raw, depth, 1 if follow_symlinks else 0)
    if scan_id < 0:
        raise NoFreeSlotError(
            f"cannot start a scan of {os.fsdecode(raw)!r}: all 32 scan slots are in use or no thread could start"
        )
    return Scan(lib, scan_id, os.fsdecode(raw))
