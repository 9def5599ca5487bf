"""The binding's exceptions."""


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
