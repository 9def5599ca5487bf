"""Tests of the Python binding against the real library (QUINDARO_DISK_LIBRARY
or the lookup order) on directories made by each test, and of the Scan
object's own logic against a stand-in library where timing or failures must
be forced."""

import ctypes
import gc
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import quindaro_disk  # noqa: E402
import quindaro_disk._json  # noqa: E402
from quindaro_disk import CANCELLED, DONE, FAILED, PENDING, RUNNING, QuindaroDiskError  # noqa: E402

MAX_SCANS = 32


def write_file(path, size):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"\0" * size)


class TempTree(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qd-python-")
        self.root = self._tmp.name
        self.addCleanup(self._tmp.cleanup)
        # Slots must not stay claimed by scans a failed test dropped.
        self.addCleanup(gc.collect)

    def path(self, *parts):
        return os.path.join(self.root, *parts)


class ScanTest(TempTree):
    def setUp(self):
        super().setUp()
        # 3000 + 1000 + 500 bytes in 3 files; 2 directories below the root.
        write_file(self.path("big.bin"), 3000)
        write_file(self.path("docs", "a.txt"), 1000)
        write_file(self.path("docs", "b.txt"), 500)
        os.mkdir(self.path("empty"))

    def test_tree_top_and_extensions(self):
        with quindaro_disk.scan(self.root) as s:
            self.assertEqual(s.wait(), DONE)
            self.assertEqual(s.status, DONE)
            tree = s.tree()
            self.assertEqual(tree["path"], self.root)
            self.assertEqual((tree["total_size"], tree["total_files"], tree["total_dirs"]), (4500, 3, 2))
            self.assertIsInstance(tree["scan_time_ms"], float)
            self.assertEqual([c["name"] for c in tree["children"]], ["big.bin", "docs", "empty"])
            docs = tree["children"][1]
            self.assertEqual((docs["size"], docs["files"], docs["is_dir"]), (1500, 2, True))
            self.assertEqual([c["name"] for c in docs["children"]], ["a.txt", "b.txt"])
            self.assertEqual(
                s.top(2),
                [{"path": self.path("big.bin"), "size": 3000}, {"path": self.path("docs", "a.txt"), "size": 1000}],
            )
            self.assertEqual(s.top(0), [])
            self.assertEqual(
                s.extensions(),
                [{"ext": ".bin", "total_size": 3000, "count": 1}, {"ext": ".txt", "total_size": 1500, "count": 2}],
            )
            # The tree report is built once; asking again gives the same document.
            self.assertEqual(s.tree(), tree)

    def test_path_as_str_bytes_or_pathlike(self):
        for given in (self.root, os.fsencode(self.root), pathlib.Path(self.root)):
            with self.subTest(type=type(given).__name__), quindaro_disk.scan(given) as s:
                s.wait()
                tree = s.tree()
                self.assertEqual(tree["path"], self.root)
                self.assertEqual(tree["total_size"], 4500)

    def test_bad_paths(self):
        with self.assertRaises(ValueError):
            quindaro_disk.scan(self.root + "\0tail")
        with self.assertRaises(TypeError):
            quindaro_disk.scan(42)
        with self.assertRaises(ValueError):
            quindaro_disk.scan(self.root, max_depth=2**31)

    def test_missing_path(self):
        # The second family refuses a root it cannot open, with the reason;
        # the seven calls alone end such a scan DONE with an empty tree.
        missing = self.path("no-such-directory")
        if quindaro_disk.library_version() >= 2:
            with self.assertRaisesRegex(quindaro_disk.RootError, "no-such-directory"):
                quindaro_disk.scan(missing)
            return
        with quindaro_disk.scan(missing) as s:
            self.assertEqual(s.wait(), DONE)
            tree = s.tree()
            self.assertEqual((tree["total_size"], tree["total_files"], tree["total_dirs"]), (0, 0, 0))
            self.assertNotIn("children", tree)

    def test_max_depth(self):
        with quindaro_disk.scan(self.root, max_depth=1) as s:
            s.wait()
            tree = s.tree()
        # docs is listed but not read.
        self.assertEqual((tree["total_size"], tree["total_files"]), (3000, 1))
        docs = [c for c in tree["children"] if c["name"] == "docs"][0]
        self.assertNotIn("children", docs)

    def test_follow_symlinks(self):
        outside = tempfile.TemporaryDirectory(prefix="qd-python-outside-")
        self.addCleanup(outside.cleanup)
        write_file(os.path.join(outside.name, "far.bin"), 700)
        os.symlink(outside.name, self.path("link"))
        sizes = {}
        for follow in (False, True):
            with quindaro_disk.scan(self.root, follow_symlinks=follow) as s:
                s.wait()
                sizes[follow] = s.tree()["total_size"]
        self.assertEqual(sizes, {False: 4500, True: 5200})

    def test_context_manager_frees_the_slot(self):
        with quindaro_disk.scan(self.root) as s:
            s.wait()
        self.assertTrue(s.freed)
        for use in (lambda: s.status, s.wait, s.cancel, s.tree, lambda: s.top(1), s.extensions, lambda: s.id):
            with self.assertRaises(quindaro_disk.ScanFreedError):
                use()
        with self.assertRaises(QuindaroDiskError):
            with s:
                pass
        s.close()  # a second close does nothing
        self.assertIn("freed", repr(s))

    def test_context_manager_frees_on_exception(self):
        with self.assertRaises(KeyError):
            with quindaro_disk.scan(self.root) as s:
                raise KeyError("boom")
        self.assertTrue(s.freed)

    def test_all_slots_in_use_then_freed(self):
        gc.collect()
        scans = [quindaro_disk.scan(self.root) for _ in range(MAX_SCANS)]
        try:
            with self.assertRaises(quindaro_disk.NoFreeSlotError) as caught:
                quindaro_disk.scan(self.root)
            self.assertIn("32", str(caught.exception))
            # Closing one makes room for exactly one more.
            scans.pop().close()
            scans.append(quindaro_disk.scan(self.root))
            with self.assertRaises(QuindaroDiskError):
                quindaro_disk.scan(self.root)
        finally:
            for s in scans:
                s.close()

    def test_dropped_scan_frees_its_slot(self):
        gc.collect()
        for _ in range(MAX_SCANS + 8):
            quindaro_disk.scan(self.root)  # dropped at once: its finalizer frees the slot
        with quindaro_disk.scan(self.root) as s:
            self.assertEqual(s.wait(), DONE)

    def test_cancel_after_done_keeps_done(self):
        with quindaro_disk.scan(self.root) as s:
            self.assertEqual(s.wait(), DONE)
            s.cancel()
            self.assertEqual(s.status, DONE)
            self.assertEqual(s.tree()["total_files"], 3)

    def test_wait_with_timeout_on_a_finished_scan(self):
        with quindaro_disk.scan(self.root) as s:
            self.assertEqual(s.wait(), DONE)
            self.assertEqual(s.wait(timeout=0), DONE)


class CancelTest(TempTree):
    def test_cancel_right_after_start(self):
        # Enough entries that the walk cannot end before the cancel arrives,
        # which is the next call on this thread.
        for d in range(20):
            for f in range(100):
                write_file(self.path(f"d{d}", f"f{f}"), 1)
        with quindaro_disk.scan(self.root) as s:
            s.cancel()
            self.assertEqual(s.wait(), CANCELLED)
            self.assertEqual(s.status, CANCELLED)
            for report in (s.tree, lambda: s.top(3), s.extensions):
                with self.assertRaisesRegex(quindaro_disk.ScanCancelledError, "cancelled"):
                    report()


class NamesTest(TempTree):
    # Names the file system holds as bytes: Latin-1, lone continuation bytes,
    # a quotation mark, a backslash and control bytes that the JSON escapes.
    NAMES = [b"caf\xe9.bin", b"\xff\xfe", b'q"uote\\back', b"esc\x1b[2J", b"tab\tnl\nx.\xe9x", "ünï.txt".encode()]

    def test_names_round_trip_to_fsencode(self):
        root = os.fsencode(self.root)
        for i, name in enumerate(self.NAMES):
            write_file(os.path.join(root, name), 10 + i)
        os.mkdir(os.path.join(root, b"dir\x80"))
        write_file(os.path.join(root, b"dir\x80", b"in\xc3"), 100)
        with quindaro_disk.scan(root) as s:
            s.wait()
            tree = s.tree()
            top = s.top(100)
            exts = s.extensions()
        self.assertEqual({os.fsencode(c["name"]) for c in tree["children"]}, set(os.listdir(root)))
        inner = [c for c in tree["children"] if c["is_dir"]][0]
        self.assertEqual(os.fsencode(inner["children"][0]["name"]), b"in\xc3")
        expected_paths = {os.path.join(root, n) for n in self.NAMES} | {os.path.join(root, b"dir\x80", b"in\xc3")}
        self.assertEqual({os.fsencode(t["path"]) for t in top}, expected_paths)
        for t in top:
            self.assertEqual(os.path.getsize(os.fsencode(t["path"])), t["size"])
        self.assertIn(b".\xe9x", {os.fsencode(e["ext"]) for e in exts})


class DeepTreeTest(TempTree):
    LEVELS = 2000  # the whole path stays below 4096 bytes

    def test_tree_thousands_of_levels_deep(self):
        # rm, unlike shutil.rmtree, removes a chain this deep without recursing.
        self.addCleanup(subprocess.run, ["rm", "-rf", "--", self.path("d")], check=True)
        fd = os.open(self.root, os.O_RDONLY | os.O_DIRECTORY)
        try:
            for _ in range(self.LEVELS):
                os.mkdir("d", dir_fd=fd)
                sub = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                os.close(fd)
                fd = sub
            leaf = os.open("leaf.bin", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
            os.write(leaf, b"abc")
            os.close(leaf)
        finally:
            os.close(fd)
        with quindaro_disk.scan(self.root) as s:
            self.assertEqual(s.wait(), DONE)
            tree = s.tree()
            top = s.top(1)
        self.assertEqual((tree["total_size"], tree["total_files"], tree["total_dirs"]), (3, 1, self.LEVELS))
        node, depth = tree, 0
        while "children" in node:
            (node,) = node["children"]
            depth += 1
            if node["is_dir"]:
                self.assertEqual((node["name"], node["size"], node["files"]), ("d", 3, 1))
        self.assertEqual((depth, node["name"], node["size"], node["is_dir"]), (self.LEVELS + 1, "leaf.bin", 3, False))
        self.assertEqual(top, [{"path": self.root + "/d" * self.LEVELS + "/leaf.bin", "size": 3}])


class DeepParseTest(unittest.TestCase):
    DOCUMENTS = [
        '{"path":"/data/demo","total_size":1500,"total_files":2,"total_dirs":1,"scan_time_ms":3.0,'
        '"children":[{"name":"a.txt","size":1200,"files":1,"is_dir":false},'
        '{"name":"sub","size":300,"files":1,"is_dir":true,"children":[{"name":"b.log","size":300,"files":1,'
        '"is_dir":false}]}]}',
        '[{"path":"/a \\"q\\" \\\\ \\n\\t\\u0001\\u00e9","size":18446744073709551615}]',
        '[{"ext":".txt","total_size":0,"count":1}]',
        "[]",
        "{}",
        '[[],{},[[]],{"a":{}}]',
        ' [ 1 , 2.5 , -3 , 1e3 , true , false , null , "x" ] ',
        '{"b":1,"a":2,"b":3}',
        '"just a string"',
        "0",
    ]

    def test_same_values_as_json(self):
        for doc in self.DOCUMENTS:
            with self.subTest(doc=doc):
                got = quindaro_disk._json._loads_deep(doc)
                self.assertEqual(json.dumps(got), json.dumps(json.loads(doc)))

    def test_same_names_with_bytes_that_are_not_utf8(self):
        raw = b'{"path":"/r\xff","children":[{"name":"n\x80\xc3"}]}'
        text = raw.decode("utf-8", "surrogateescape")
        self.assertEqual(quindaro_disk._json._loads_deep(text), json.loads(text))
        self.assertEqual(os.fsencode(quindaro_disk._json._loads_deep(text)["children"][0]["name"]), b"n\x80\xc3")

    def test_malformed_documents_raise(self):
        for doc in ("", "[1,", "[1 2]", '{"a" 1}', '{"a":1,}', "[1]x", "{", '{"a":[}', "nul", "[01]", "-"):
            with self.subTest(doc=doc), self.assertRaises(ValueError):
                quindaro_disk._json._loads_deep(doc)

    def test_a_report_deeper_than_json_can_read(self):
        levels = 100000
        doc = (
            '{"path":"/r","total_size":1,"total_files":1,"total_dirs":%d,"scan_time_ms":0.0,"children":[' % levels
            + '{"name":"d","size":1,"files":1,"is_dir":true,"children":[' * levels
            + '{"name":"f","size":1,"files":1,"is_dir":false}'
            + "]}" * levels
            + "]}"
        ).encode()
        with self.assertRaises(RecursionError):
            json.loads(doc)
        with quindaro_disk.Scan(FakeLibrary([DONE], {"result": doc}), 0, "/r") as s:
            tree = s.tree()
        depth = 0
        while "children" in tree:
            (tree,) = tree["children"]
            depth += 1
        self.assertEqual((depth, tree["name"]), (levels + 1, "f"))


class LookupTest(unittest.TestCase):
    def library_path(self):
        lib = quindaro_disk.load_library()
        return lib._name

    def run_python(self, code, env, cwd):
        result = subprocess.run(
            [sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True, text=True, timeout=60
        )
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.strip()

    def test_explicit_library_comes_first(self):
        real = self.library_path()
        old = os.environ.get("QUINDARO_DISK_LIBRARY")
        os.environ["QUINDARO_DISK_LIBRARY"] = "/nonexistent/libquindaro_disk.so"
        try:
            with self.assertRaisesRegex(quindaro_disk.LibraryNotFoundError, "/nonexistent/"):
                quindaro_disk.scan("/", library=None)
            with quindaro_disk.scan(os.path.dirname(__file__), library=real) as s:
                self.assertEqual(s.wait(), DONE)
        finally:
            if old is None:
                del os.environ["QUINDARO_DISK_LIBRARY"]
            else:
                os.environ["QUINDARO_DISK_LIBRARY"] = old

    def test_library_next_to_the_package(self):
        real = self.library_path()
        with tempfile.TemporaryDirectory(prefix="qd-python-pkg-") as tmp:
            package = os.path.join(tmp, "quindaro_disk")
            shutil.copytree(os.path.dirname(quindaro_disk.__file__), package)
            shutil.copy(real, os.path.join(package, "libquindaro_disk.so"))
            env = {k: v for k, v in os.environ.items() if k != "QUINDARO_DISK_LIBRARY"}
            env["PYTHONPATH"] = tmp
            code = (
                "import quindaro_disk\n"
                "lib = quindaro_disk.load_library()\n"
                "with quindaro_disk.scan('.') as s: assert s.wait() == quindaro_disk.DONE\n"
                "print(lib._name)\n"
            )
            self.assertEqual(self.run_python(code, env, tmp), os.path.join(package, "libquindaro_disk.so"))

    def test_environment_variable_over_the_package(self):
        real = self.library_path()
        env = dict(os.environ, QUINDARO_DISK_LIBRARY=real)
        code = "import quindaro_disk\nprint(quindaro_disk.load_library()._name)\n"
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(quindaro_disk.__file__))
        self.assertEqual(self.run_python(code, env, "/"), real)

    def test_relative_library_path_as_in_the_readme(self):
        # QUINDARO_DISK_LIBRARY=build/libquindaro_disk.so from the directory
        # above build/: the name is taken against that directory, and keeps
        # naming the same file once the process is elsewhere.
        real = os.path.realpath(self.library_path())
        top = os.path.dirname(os.path.dirname(real))
        relative = os.path.relpath(real, top)
        self.assertIn("/", relative)
        env = dict(os.environ, QUINDARO_DISK_LIBRARY=relative)
        env["PYTHONPATH"] = os.path.dirname(os.path.dirname(quindaro_disk.__file__))
        code = (
            "import os, quindaro_disk\n"
            "first = quindaro_disk.load_library()._name\n"
            "os.chdir('/')\n"
            "with quindaro_disk.scan('/proc/self/fd') as s: assert s.wait() == quindaro_disk.DONE\n"
            "assert quindaro_disk.load_library()._name == first\n"
            "print(first)\n"
        )
        self.assertEqual(self.run_python(code, env, top), os.path.join(top, relative))
        for bare in ("libquindaro_disk.so.0", "/abs/libquindaro_disk.so"):
            self.assertEqual(quindaro_disk._as_path(bare), bare)

    def test_search_order_without_arguments(self):
        here = os.path.dirname(os.path.abspath(quindaro_disk.__file__))
        source_root = os.path.dirname(os.path.dirname(os.path.dirname(here)))
        self.assertEqual(
            list(quindaro_disk._candidates()),
            [
                os.path.join(here, "libquindaro_disk.so"),
                os.path.join(os.path.dirname(here), "libquindaro_disk.so"),
                os.path.join(source_root, "build", "libquindaro_disk.so"),
            ],
        )


class FakeLibrary:
    """Stands in for the shared object: states follow a script, texts live in
    buffers this object owns and overwrites as the library may."""

    def __init__(self, states, documents=None):
        self.states = list(states)
        self.documents = documents or {}
        self.freed = []
        self.cancelled = 0
        self._buffers = {}
        self.top_calls = 0

    def disk_scan_status(self, scan_id):
        return self.states.pop(0) if len(self.states) > 1 else self.states[0]

    def disk_scan_cancel(self, scan_id):
        self.cancelled += 1

    def disk_free(self, scan_id):
        self.freed.append(scan_id)

    def _text(self, key, text):
        if text is None:
            return None
        buffer = self._buffers.get(key)
        if buffer is None or len(buffer) <= len(text):
            buffer = self._buffers[key] = ctypes.create_string_buffer(len(text) + 64)
        ctypes.memset(buffer, 0, len(buffer))
        ctypes.memmove(buffer, text, len(text))
        return ctypes.addressof(buffer)

    def disk_scan_result(self, scan_id):
        return self._text("result", self.documents.get("result"))

    def disk_get_top(self, scan_id, n):
        # Every call rewrites the same buffer, as the library frees the
        # previous text for the id.
        self.top_calls += 1
        return self._text("top", b'[{"path":"/f%d","size":%d}]' % (self.top_calls, n))

    def disk_get_extensions(self, scan_id):
        return self._text("ext", self.documents.get("ext"))


class ScanLogicTest(unittest.TestCase):
    def test_wait_timeout_returns_the_running_state(self):
        fake = FakeLibrary([RUNNING])
        s = quindaro_disk.Scan(fake, 5, "/x")
        start = time.monotonic()
        self.assertEqual(s.wait(timeout=0.05), RUNNING)
        self.assertGreaterEqual(time.monotonic() - start, 0.05)
        self.assertEqual(s.wait(timeout=0), RUNNING)
        fake.states = [PENDING]
        self.assertEqual(s.wait(timeout=0.01), PENDING)
        s.close()
        self.assertEqual(fake.freed, [5])

    def test_wait_returns_when_the_scan_ends(self):
        fake = FakeLibrary([PENDING, RUNNING, RUNNING, RUNNING, DONE])
        with quindaro_disk.Scan(fake, 1, "/x") as s:
            self.assertEqual(s.wait(timeout=60), DONE)

    def test_reports_on_unfinished_failed_or_cancelled_scans_raise(self):
        for state, error, message in (
            (RUNNING, quindaro_disk.ScanNotFinishedError, "not finished"),
            (PENDING, quindaro_disk.ScanNotFinishedError, "not finished"),
            (FAILED, quindaro_disk.ScanFailedError, "failed"),
            (CANCELLED, quindaro_disk.ScanCancelledError, "cancelled"),
        ):
            with self.subTest(state=state), quindaro_disk.Scan(FakeLibrary([state]), 0, "/x") as s:
                for report in (s.tree, lambda: s.top(1), s.extensions):
                    with self.assertRaisesRegex(error, message):
                        report()

    def test_error_documents_and_null_texts_raise(self):
        fake = FakeLibrary([DONE], {"result": b'{"error":"out of memory"}', "ext": None})
        with quindaro_disk.Scan(fake, 0, "/x") as s:
            with self.assertRaisesRegex(quindaro_disk.OutOfMemoryError, "out of memory"):
                s.tree()
            with self.assertRaisesRegex(QuindaroDiskError, "no report"):
                s.extensions()

    def test_texts_are_copied_before_the_next_call(self):
        with quindaro_disk.Scan(FakeLibrary([DONE]), 0, "/x") as s:
            first = s.top(7)
            second = s.top(1234567)
            self.assertEqual(first, [{"path": "/f1", "size": 7}])
            self.assertEqual(second, [{"path": "/f2", "size": 1234567}])

    def test_cancel_reaches_the_library_until_freed(self):
        fake = FakeLibrary([RUNNING])
        s = quindaro_disk.Scan(fake, 3, "/x")
        s.cancel()
        self.assertEqual(fake.cancelled, 1)
        s.close()
        with self.assertRaises(QuindaroDiskError):
            s.cancel()
        self.assertEqual((fake.cancelled, fake.freed), (1, [3]))

    def test_garbage_collection_frees_once(self):
        fake = FakeLibrary([DONE])
        quindaro_disk.Scan(fake, 9, "/x")
        gc.collect()
        self.assertEqual(fake.freed, [9])
        s = quindaro_disk.Scan(fake, 4, "/x")
        s.close()
        del s
        gc.collect()
        self.assertEqual(fake.freed, [9, 4])


if __name__ == "__main__":
    unittest.main()
