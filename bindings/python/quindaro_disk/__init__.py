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
import os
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


from ._errors import (  # noqa: E402
    LibraryNotFoundError,
    NoFreeSlotError,
    OutOfMemoryError,
    QuindaroDiskError,
    ScanCancelledError,
    ScanFailedError,
    ScanFreedError,
    ScanNotFinishedError,
)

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


from ._json import parse as _parse  # noqa: E402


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
