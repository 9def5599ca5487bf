"""The binding's exceptions."""

from typing import Optional


class QuindaroDiskError(Exception):
    """Every error of the binding: a scan could not be started, was used
    after it was freed, or cannot give a report (not finished, cancelled,
    failed, or the library ran out of memory building it). The subclasses
    below say which; catching this class catches them all. `code` is the
    library's error code (QDISK_E_*) where the library gave one."""

    code: Optional[int] = None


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


class InvalidArgumentError(QuindaroDiskError, ValueError):
    """The library refused an argument (a null or otherwise invalid one)."""


class OptionError(QuindaroDiskError, ValueError):
    """A scan option the library does not know, or a value out of its range."""


class RootError(QuindaroDiskError, OSError):
    """The root of a scan cannot be examined or opened."""


class FileError(QuindaroDiskError, OSError):
    """Reading or writing a file (an import, an export, a pattern file) failed."""


class FormatError(QuindaroDiskError, ValueError):
    """A file to import is not a valid ncdu-format export."""


# The second family's error codes (QDISK_E_* in quindaro_disk.h).
E_INVALID = -1
E_UNKNOWN_KEY = -2
E_BAD_VALUE = -3
E_NO_MEMORY = -4
E_NO_SLOT = -5
E_BAD_ID = -6
E_NOT_DONE = -7
E_ROOT = -8
E_IO = -9
E_FORMAT = -10
E_FAILED = -11
E_CANCELLED = -12

_BY_CODE = {
    E_INVALID: InvalidArgumentError,
    E_UNKNOWN_KEY: OptionError,
    E_BAD_VALUE: OptionError,
    E_NO_MEMORY: OutOfMemoryError,
    E_NO_SLOT: NoFreeSlotError,
    E_BAD_ID: ScanFreedError,
    E_NOT_DONE: ScanNotFinishedError,
    E_ROOT: RootError,
    E_IO: FileError,
    E_FORMAT: FormatError,
    E_FAILED: ScanFailedError,
    E_CANCELLED: ScanCancelledError,
}


def from_code(code: int, text: str) -> QuindaroDiskError:
    """The exception for a library error code, carrying the library's text
    (and the code as `code`)."""
    error = _BY_CODE.get(code, QuindaroDiskError)(text or f"the library failed with code {code}")
    error.code = code
    return error
