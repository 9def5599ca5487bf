"""The second family's documents as Python objects.

Every size comes in both measures: `size` is the apparent bytes and
`disk_usage` the allocated ones, each inode counted once. Marks are the
library's names: "read_error", "other_fs", "pseudo_fs", "excluded",
"hard_link", "mount", "not_read" and "symlink". Names and paths are str, decoded with 'surrogateescape', so
os.fsencode() gives back the bytes the file system holds.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any, Dict, FrozenSet, Iterator, List, Tuple

# The QDISK_MARK_* bits, by the names the documents use.
MARKS = {
    "read_error": 1,
    "other_fs": 2,
    "pseudo_fs": 4,
    "excluded": 8,
    "hard_link": 16,
    "mount": 64,
    "not_read": 128,
}


def marks_of(bits: int) -> FrozenSet[str]:
    return frozenset(name for name, bit in MARKS.items() if bits & bit)


@dataclass(frozen=True)
class ReadError:
    """A directory the scan could not read: its contents are missing."""

    path: str
    errno: int
    error: str


@dataclass(frozen=True)
class Node:
    """One entry of a tree report, with its children in the report's order."""

    name: str
    size: int
    disk_usage: int
    files: int
    dirs: int
    is_dir: bool
    marks: FrozenSet[str]
    children: Tuple["Node", ...]

    def walk(self) -> Iterator[Tuple[str, "Node"]]:
        """(path, node) for this node and every one below it, in pre-order;
        the path starts with this node's name. No recursion."""
        stack: List[Tuple[str, Node]] = [(self.name, self)]
        while stack:
            path, node = stack.pop()
            yield path, node
            for child in reversed(node.children):
                stack.append((_join(path, child.name), child))


def _join(path: str, name: str) -> str:
    return path + name if not path or path.endswith("/") else path + "/" + name


@dataclass(frozen=True)
class Report:
    """The tree report: the totals, the read errors and the tree."""

    path: str
    measure: str
    total_size: int
    total_files: int
    total_dirs: int
    scan_time_ms: float
    disk_usage: int
    read_errors: int
    errors: Tuple[ReadError, ...]
    tree: Node


@dataclass(frozen=True)
class Summary:
    path: str
    total_size: int
    total_files: int
    total_dirs: int
    scan_time_ms: float
    disk_usage: int
    read_errors: int


@dataclass(frozen=True)
class File:
    """One of the largest files, by its first path."""

    path: str
    size: int
    disk_usage: int
    marks: FrozenSet[str]


@dataclass(frozen=True)
class Extension:
    ext: str
    size: int
    disk_usage: int
    count: int


@dataclass(frozen=True)
class Change:
    """One entry's change: status "grown", "shrunk", "new" or "deleted"."""

    path: str
    old: int
    new: int
    delta: int
    status: str


@dataclass(frozen=True)
class Changes:
    """What changed from the scan `old` to `new` (their roots' paths)."""

    old: str
    new: str
    total_delta: int
    changes: Tuple[Change, ...]


def _node(document: Dict[str, Any]) -> Node:
    """The tree's dicts as Nodes, children first, with an explicit stack so a
    tree of any depth converts."""
    built: Dict[int, Node] = {}
    stack: List[Tuple[Dict[str, Any], bool]] = [(document, False)]
    while stack:
        item, expanded = stack.pop()
        kids = item.get("children", ())
        if kids and not expanded:
            stack.append((item, True))
            stack.extend((kid, False) for kid in kids)
            continue
        built[id(item)] = Node(
            name=item.get("name", ""),
            size=item.get("size", 0),
            disk_usage=item.get("disk_usage", 0),
            files=item.get("files", 0),
            dirs=item.get("dirs", 0),
            is_dir=bool(item.get("is_dir", False)),
            marks=frozenset(item.get("marks", ())),
            children=tuple(built.pop(id(kid)) for kid in kids),
        )
    return built[id(document)]


def report(document: Dict[str, Any]) -> Report:
    return Report(
        path=document["path"],
        measure=document.get("measure", ""),
        total_size=document["total_size"],
        total_files=document["total_files"],
        total_dirs=document["total_dirs"],
        scan_time_ms=float(document["scan_time_ms"]),
        disk_usage=document["disk_usage"],
        read_errors=document.get("read_errors", 0),
        errors=tuple(ReadError(e["path"], e.get("errno", 0), e.get("error", "")) for e in document.get("errors", ())),
        tree=_node(document["tree"]),
    )


def summary(document: Dict[str, Any]) -> Summary:
    return Summary(
        path=document["path"],
        total_size=document["total_size"],
        total_files=document["total_files"],
        total_dirs=document["total_dirs"],
        scan_time_ms=float(document["scan_time_ms"]),
        disk_usage=document["disk_usage"],
        read_errors=document.get("read_errors", 0),
    )


def files(document: List[Dict[str, Any]]) -> List[File]:
    return [File(f["path"], f["size"], f["disk_usage"], frozenset(f.get("marks", ()))) for f in document]


def extensions(document: List[Dict[str, Any]]) -> List[Extension]:
    return [Extension(e["ext"], e["size"], e["disk_usage"], e["count"]) for e in document]


def changes(document: Dict[str, Any]) -> Changes:
    return Changes(
        old=document["old"],
        new=document["new"],
        total_delta=document["total_delta"],
        changes=tuple(
            Change(c["path"], c["old"], c["new"], c["delta"], c["status"]) for c in document.get("changes", ())
        ),
    )
