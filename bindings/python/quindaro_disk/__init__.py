"""Python binding of libquindaro_disk, the disk-usage scanner for Linux.

Pure standard library: the shared object is loaded with ctypes and its JSON
documents are parsed with json.

    import quindaro_disk

    with quindaro_disk.scan("/home", exclude=["node_modules"], one_file_system=True) as s:
        s.wait()
        print(s.summary().disk_usage, [f.path for f in s.largest(5)])
        for path, entry in s.walk():          # one entry at a time, no document
            if entry.is_dir:
                print(entry.disk_usage, path)

With a library of the second family (qdisk_*, library_version() 2) scan()
takes the program's options, the reports come as objects (Report, Summary,
File, Extension), the tree can be read entry by entry (Entry, Scan.walk),
and load(), Scan.export() and compare() handle ncdu-format exports; errors
raise subclasses of QuindaroDiskError with the library's text. The first
family's dict documents (Scan.tree, top, extensions) stay as they were.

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

import contextlib
import ctypes
import ctypes.util
import os
import threading
import time
import weakref
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]

__all__ = [
    "scan",
    "load",
    "load_files",
    "compare",
    "load_library",
    "library_version",
    "Scan",
    "Entry",
    "Report",
    "Node",
    "Summary",
    "File",
    "Extension",
    "ReadError",
    "Change",
    "Changes",
    "InvalidArgumentError",
    "OptionError",
    "RootError",
    "FileError",
    "FormatError",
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


def _candidates() -> Iterator[str]:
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
                lib._qd_second = _second.declare(lib)  # type: ignore[attr-defined]
            except (OSError, AttributeError) as e:
                raise LibraryNotFoundError(f"cannot load the quindaro-disk library {name!r}: {e}") from e
            _libraries[name] = lib
    return lib


from ._json import parse as _parse  # noqa: E402
from . import _errors, _reports, _second  # noqa: E402
from ._errors import (  # noqa: E402
    FileError,
    FormatError,
    InvalidArgumentError,
    OptionError,
    RootError,
)
from ._reports import (  # noqa: E402
    Change,
    Changes,
    Extension,
    File,
    Node,
    ReadError,
    Report,
    Summary,
)
from ._second import Entry  # noqa: E402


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

    def __init__(self, lib: ctypes.CDLL, scan_id: int, path: str, measure: str = "disk") -> None:
        self._lib = lib
        self._id = scan_id
        self.path = path
        # The measure the typed reports and the entry view order by.
        self.measure = measure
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

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        self.close()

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
            return int(self._lib.disk_scan_status(self._id))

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

    # ---- the second family: typed reports, errors, the entry view ----

    def _call(self, call: Any, *args: Any) -> Any:
        """One call of the second family for this scan, under its lock."""
        with self._lock:
            self._check()
            return call(self._id, *args)

    def _done(self) -> None:
        """Raises unless the scan is done: the library's own reason for a
        scan that failed or was cancelled."""
        state = self._lib.disk_scan_status(self._id)
        if state == DONE:
            return
        if state in (PENDING, RUNNING):
            raise ScanNotFinishedError("the scan has not finished: call wait() first")
        text = ctypes.c_char_p()
        code = self._lib.qdisk_error(self._id, ctypes.byref(text))
        if code == 0:
            code = _errors.E_CANCELLED if state == CANCELLED else _errors.E_FAILED
        raise _errors.from_code(code, _second.decode(text.value) or f"the scan {_STATE_NAMES.get(state, state)}")

    def _document(self, call: Any, *args: int) -> Any:
        _second.require(self._lib, "this report")
        with self._lock:
            self._check()
            self._done()
            text = _second.take_text(self._lib, call(self._id, *args), "report")
        return _parse(text)

    def _measure(self, measure: Optional[str]) -> int:
        return _second.measure_code(self.measure if measure is None else measure)

    @property
    def progress(self) -> int:
        """Entries found so far (the root not counted). Never blocks."""
        _second.require(self._lib, "progress")
        entries = ctypes.c_uint64()
        code = self._call(self._lib.qdisk_progress, ctypes.byref(entries))
        if code != 0:
            raise _errors.from_code(code, "the scan has no progress to read")
        return entries.value

    @property
    def error(self) -> Optional[QuindaroDiskError]:
        """Why the scan failed or is incomplete, as the exception it would
        raise (not raised), with the library's text; None while it runs or
        when it is done without fault. A done scan whose root could not be
        read gives a RootError."""
        _second.require(self._lib, "error")
        text = ctypes.c_char_p()
        code = self._call(self._lib.qdisk_error, ctypes.byref(text))
        return None if code == 0 else _errors.from_code(code, _second.decode(text.value))

    def report(self, depth: int = 0, measure: Optional[str] = None) -> Report:
        """The tree report: totals in both measures, the read errors, and the
        tree down to `depth` levels below the root (0: all), children largest
        first in the measure (the scan's, unless given). Sizes below the cut
        are still whole."""
        return _reports.report(
            self._document(self._lib.qdisk_report_tree, self._measure(measure), _c_int(depth, "depth"))
        )

    def summary(self) -> Summary:
        """The root's path and totals, and the number of read errors."""
        return _reports.summary(self._document(self._lib.qdisk_report_summary))

    def largest(self, n: int = 20, measure: Optional[str] = None) -> List[File]:
        """The n largest files in the measure, each inode once."""
        return _reports.files(self._document(self._lib.qdisk_report_top, self._measure(measure), _c_int(n, "n")))

    def by_extension(self, n: int = 0, measure: Optional[str] = None) -> List[Extension]:
        """Space per file-name extension, largest first in the measure; the
        n first rows (0: all)."""
        return _reports.extensions(
            self._document(self._lib.qdisk_report_extensions, self._measure(measure), _c_int(n, "n"))
        )

    def read_errors(self) -> List[ReadError]:
        """The directories that could not be read, with the reason."""
        return list(self.report(depth=1).errors)

    def _info(self, handle: int) -> Entry:
        info = _second.EntryInfo()
        info.struct_size = ctypes.sizeof(info)
        code = self._lib.qdisk_entry_get(self._id, handle, ctypes.byref(info))
        if code != 0:
            raise _errors.from_code(code, "the library cannot read this entry")
        return Entry(self, handle, info)

    @property
    def root(self) -> Entry:
        """The root of the finished tree, for reading it entry by entry."""
        _second.require(self._lib, "the entry view")
        with self._lock:
            self._check()
            self._done()
            handle = self._lib.qdisk_entry_root(self._id)
            if not handle:
                raise QuindaroDiskError("the library gave no root entry")
            return self._info(handle)

    def _children(self, handle: int, order: int) -> Iterator[Entry]:
        with self._lock:
            self._check()
            child = self._lib.qdisk_entry_first_child(self._id, handle, order)
        while child:
            with self._lock:
                self._check()
                entry = self._info(child)
                child = self._lib.qdisk_entry_next(self._id, child)
            yield entry

    def _parent(self, handle: int) -> Optional[Entry]:
        with self._lock:
            self._check()
            parent = self._lib.qdisk_entry_parent(self._id, handle)
            return self._info(parent) if parent else None

    def _path_of(self, handle: int) -> bytes:
        names = []
        with self._lock:
            self._check()
            while handle:
                names.append(self._info(handle).name_bytes)
                handle = self._lib.qdisk_entry_parent(self._id, handle)
        path = b""
        for name in reversed(names):
            path = name if not path else path + name if path.endswith(b"/") else path + b"/" + name
        return path

    def walk(self, order: Optional[str] = None) -> Iterator[Tuple[str, Entry]]:
        """(path, entry) for the root and every entry below it, in pre-order,
        children by `order` (the scan's measure, largest first, unless
        "disk", "apparent", "name" or "none" is given). Entries are read one
        at a time: memory stays bounded by the tree's depth, whatever its
        size. Paths start with the root's name, the scan's path."""
        code = _second.order_code(order if order is not None else self.measure)
        root = self.root
        yield root.name, root
        # One pending sibling chain per level: (parent's path, next handle).
        stack: List[Tuple[bytes, int]] = []
        with self._lock:
            self._check()
            first = self._lib.qdisk_entry_first_child(self._id, root.handle, code) if root.is_dir else 0
        if first:
            stack.append((root.name_bytes, first))
        while stack:
            parent_path, handle = stack.pop()
            with self._lock:
                self._check()
                entry = self._info(handle)
                following = self._lib.qdisk_entry_next(self._id, handle)
                first = self._lib.qdisk_entry_first_child(self._id, handle, code) if entry.is_dir else 0
            if following:
                stack.append((parent_path, following))
            path = _join(parent_path, entry.name_bytes)
            if first:
                stack.append((path, first))
            yield os.fsdecode(path), entry

    def export(self, file: Union[PathArg, Any]) -> None:
        """Writes the finished tree in the ncdu export format to `file`: a
        path, or an open binary file (written at its descriptor, not closed)."""
        _second.require(self._lib, "export")
        if hasattr(file, "fileno"):
            if hasattr(file, "flush"):
                file.flush()
            self._export_fd(file.fileno())
            return
        fd = os.open(os.fsencode(file), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o644)
        try:
            self._export_fd(fd)
        finally:
            os.close(fd)

    def _export_fd(self, fd: int) -> None:
        with self._lock:
            self._check()
            self._done()
            code = self._lib.qdisk_export(self._id, fd)
            if code != 0:
                raise _second.last_error(self._lib, code)

    # ---- the first family's documents ----

    def tree(self) -> Dict[str, Any]:
        """The whole tree as a dict, children largest first:
        {"path", "total_size", "total_files", "total_dirs", "scan_time_ms",
        "children": [{"name", "size", "files", "is_dir", "children"?}, ...]}.
        A directory without children has no "children" key."""
        tree: Dict[str, Any] = self._report(self._lib.disk_scan_result)
        return tree

    def top(self, n: int = 20) -> List[Dict[str, Any]]:
        """The n largest files, largest first: [{"path", "size"}, ...]."""
        files: List[Dict[str, Any]] = self._report(self._lib.disk_get_top, _c_int(n, "n"))
        return files

    def extensions(self) -> List[Dict[str, Any]]:
        """Space per file-name extension, largest total first:
        [{"ext", "total_size", "count"}, ...]."""
        rows: List[Dict[str, Any]] = self._report(self._lib.disk_get_extensions)
        return rows


def _join(path: bytes, name: bytes) -> bytes:
    return path + name if not path or path.endswith(b"/") else path + b"/" + name


def _path_bytes(path: PathArg, what: str = "path") -> bytes:
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError(f"{what} holds a NUL byte")
    return raw


def scan(
    path: PathArg,
    max_depth: int = 0,
    follow_symlinks: bool = False,
    library: Optional[PathArg] = None,
    *,
    one_file_system: bool = False,
    exclude: Union[PathArg, Iterable[PathArg]] = (),
    exclude_from: Union[PathArg, Iterable[PathArg]] = (),
    exclude_caches: bool = False,
    read_depth: int = 0,
    follow_links: bool = False,
    measure: str = "disk",
    workers: int = 0,
    enter_pseudo_fs: bool = False,
) -> Scan:
    """Starts a background scan of `path` (str, bytes or os.PathLike) and
    returns its Scan; wait() for it, then ask for its reports.

    `read_depth` (or `max_depth`) limits how many levels below `path` are
    read (0: no limit); `follow_links` (or `follow_symlinks`) follows
    symbolic links; `one_file_system` does not enter other devices (du -x);
    `exclude` holds shell patterns (one, or an iterable) as the program's
    --exclude, `exclude_from` files of them; `exclude_caches` skips
    directories holding a valid CACHEDIR.TAG; `workers` sets the walking
    threads (0: one per processor); `enter_pseudo_fs` enters pseudo file
    systems (/proc, tmpfs mounts, ...), which are otherwise listed only. `measure`, "disk" (allocated bytes, as
    du) or "apparent" (bytes in the files), orders the typed reports and the
    entry view; both sizes are always given.

    Raises RootError (with the library's text) when the path cannot be
    examined or opened, OptionError for a value out of range,
    NoFreeSlotError when all 32 slots are in use, ValueError for a path
    holding a NUL byte. With a library of the first release only, just
    `max_depth` and `follow_symlinks` are available, and a path that cannot
    be opened gives a scan that ends DONE with an empty tree.
    """
    raw = _path_bytes(path)
    _second.measure_code(measure)
    max_depth = _c_int(max_depth, "max_depth")
    read_depth = _c_int(read_depth, "read_depth")
    if max_depth and read_depth and max_depth != read_depth:
        raise ValueError("give read_depth or max_depth, not both")
    lib = load_library(library)
    if not _second.has_second(lib):
        if one_file_system or exclude or exclude_from or exclude_caches or workers or enter_pseudo_fs:
            _second.require(lib, "one_file_system, exclude, exclude_from, exclude_caches, workers and enter_pseudo_fs")
        scan_id = lib.disk_scan(raw, read_depth or max_depth, 1 if follow_symlinks or follow_links else 0)
        if scan_id < 0:
            raise NoFreeSlotError(
                f"cannot start a scan of {os.fsdecode(raw)!r}: all 32 scan slots are in use or no thread could start"
            )
        return Scan(lib, scan_id, os.fsdecode(raw), measure)

    ints = {
        # A negative max_depth meant no limit to the seven calls; a
        # negative read_depth is out of range, as the library says.
        _second.OPT_READ_DEPTH: read_depth if read_depth else max(max_depth, 0),
        _second.OPT_FOLLOW_LINKS: 1 if follow_links or follow_symlinks else 0,
        _second.OPT_ONE_FILE_SYSTEM: 1 if one_file_system else 0,
        _second.OPT_EXCLUDE_CACHES: 1 if exclude_caches else 0,
        _second.OPT_WORKERS: workers,
        _second.OPT_ENTER_PSEUDO_FS: 1 if enter_pseudo_fs else 0,
    }
    options = _second.make_options(lib, ints, {_second.OPT_EXCLUDE: exclude, _second.OPT_EXCLUDE_FROM: exclude_from})
    try:
        scan_id = lib.qdisk_scan(raw, options)
    finally:
        lib.qdisk_options_free(options)
    if scan_id < 0:
        raise _second.last_error(lib, scan_id)
    return Scan(lib, scan_id, os.fsdecode(raw), measure)


def load(file: PathArg, *, measure: str = "disk", library: Optional[PathArg] = None) -> Scan:
    """Reads an ncdu-format export (plain, gzip or zstd; "-": standard input)
    into a finished Scan, with every report and the entry view. Raises
    FileError when the file cannot be read and FormatError (the library's
    text says where) when it is not an export."""
    raw = _path_bytes(file, "file")
    _second.measure_code(measure)
    lib = load_library(library)
    _second.require(lib, "load")
    scan_id = lib.qdisk_import(raw)
    if scan_id < 0:
        raise _second.last_error(lib, scan_id)
    return Scan(lib, scan_id, os.fsdecode(raw), measure)


def load_files(files: Sequence[PathArg], *, measure: str = "disk", library: Optional[PathArg] = None) -> Scan:
    """Reads several ncdu-format exports (1 to 256) into one finished Scan,
    as the program's -f given several times: one file's root is the root;
    several hang under a root named "(N files)", each named by its file as
    well. Raises as load() does, the message naming the file at fault.
    Needs a library of version 3."""
    raws = [_path_bytes(f, "file") for f in files]
    _second.measure_code(measure)
    lib = load_library(library)
    _second.require(lib, "load_files")
    if not hasattr(lib, "qdisk_import_files") or int(lib.qdisk_version()) < 3:
        raise LibraryNotFoundError("load_files needs a library of version 3 or later")
    array = (ctypes.c_char_p * max(len(raws), 1))(*raws)
    failed = ctypes.c_int(-1)
    scan_id = lib.qdisk_import_files(array, len(raws), ctypes.byref(failed))
    if scan_id < 0:
        error = _second.last_error(lib, scan_id)
        if 0 <= failed.value < len(raws):
            error.args = (f"{os.fsdecode(raws[failed.value])}: {error.args[0]}",)
        raise error
    name = os.fsdecode(raws[0]) if len(raws) == 1 else f"({len(raws)} files)"
    return Scan(lib, scan_id, name, measure)


def compare(old: Scan, new: Scan, *, measure: Optional[str] = None, n: int = 0) -> Changes:
    """What changed from the finished scan (or load) `old` to `new` of the
    same place: the n largest changes by absolute size in the measure (new's,
    unless given; n 0: all)."""
    if old._lib is not new._lib:
        raise ValueError("both scans must come from the same library")
    _second.require(new._lib, "compare")
    code = new._measure(measure)
    count = _c_int(n, "n")
    # Both scans' locks, always taken in the order of their ids, so two
    # comparisons of the same pair in opposite directions cannot deadlock.
    first, second = sorted({id(old): old, id(new): new}.values(), key=lambda s: s._id)
    second_lock: Any = second._lock if second is not first else contextlib.nullcontext()
    with first._lock, second_lock:
        for s in (old, new):
            s._check()
            s._done()
        text = _second.take_text(new._lib, new._lib.qdisk_compare(old._id, new._id, code, count), "comparison")
    return _reports.changes(_parse(text))


def library_version(library: Optional[PathArg] = None) -> int:
    """The version of the second family the library implements; 1 for a
    library with the seven first calls only."""
    lib = load_library(library)
    return int(lib.qdisk_version()) if _second.has_second(lib) else 1
