"""The binding's second family (scan options, both measures, typed reports,
the entry view, import, export and comparison) on the real library, on
directories made by each test. Skipped with a library of the first release
only."""

import gc
import gzip
import os
import shutil
import subprocess
import sys
import tempfile
import tracemalloc
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import quindaro_disk  # noqa: E402
from quindaro_disk import DONE  # noqa: E402


GOLDEN_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests", "golden",
                              "make_fixture.sh")


def second_family():
    try:
        return quindaro_disk.library_version() >= 2
    except quindaro_disk.QuindaroDiskError:
        return False


def write(path, size=0, data=None, sparse=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        if sparse is not None:
            f.truncate(sparse)
            f.seek(sparse // 2)
            f.write(b"y" * 70000)
        else:
            f.write(data if data is not None else b"x" * size)


def make_home(root):
    """A home-like tree: a sparse image, a picture hard-linked from two other
    folders, a node_modules folder, a cache folder with its tag, links of
    every kind, empty files, a deep narrow branch."""
    write(f"{root}/Documents/report.odt", 123457)
    write(f"{root}/Documents/notes.txt", 10)
    write(f"{root}/Documents/empty.txt")
    write(f"{root}/VMs/disk.img", sparse=40 * 1024 * 1024)
    write(f"{root}/VMs/zero.img")
    write(f"{root}/Pictures/a.jpg", 300000)
    os.makedirs(f"{root}/Pictures/shared")
    os.link(f"{root}/Pictures/a.jpg", f"{root}/Pictures/shared/a-link.jpg")
    os.makedirs(f"{root}/Backup")
    os.link(f"{root}/Pictures/a.jpg", f"{root}/Backup/a.jpg")
    write(f"{root}/projects/app/node_modules/lib/index.js", 50000)
    write(f"{root}/projects/app/src/main.c", 4097)
    write(f"{root}/.cache/thumbs/CACHEDIR.TAG", data=b"Signature: 8a477f597d28d172789f06886806bc55\n")
    write(f"{root}/.cache/thumbs/t1.png", 20000)
    os.makedirs(f"{root}/links")
    os.symlink("../Documents/notes.txt", f"{root}/links/to-file")
    os.symlink("../Documents", f"{root}/links/to-dir")
    os.symlink("nowhere", f"{root}/links/dangling")
    deep = f"{root}/deep"
    for i in range(30):
        deep = f"{deep}/l{i}"
    write(f"{deep}/leaf.bin", 5)


def tool_env():
    """The environment for the system's tools: without the sanitizer runtime
    a sanitizer build preloads into this interpreter."""
    return {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def du(path, *options):
    out = subprocess.run(["du", "-s", "-B1", *options, path], check=True, capture_output=True, env=tool_env()).stdout
    return int(out.split(b"\t", 1)[0])


@unittest.skipUnless(second_family(), "the library has only the first family of calls")
class SecondFamilyTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory(prefix="qd-python2-")
        self.addCleanup(self._tmp.cleanup)
        self.addCleanup(gc.collect)
        self.root = os.path.join(self._tmp.name, "home")
        make_home(self.root)

    def scan(self, path=None, **options):
        s = quindaro_disk.scan(path or self.root, **options)
        self.addCleanup(s.close)
        self.assertEqual(s.wait(), DONE)
        return s

    def test_disk_usage_per_directory_is_dus(self):
        cases = [
            ({}, []),
            ({"one_file_system": True, "exclude": "node_modules"}, ["-x", "--exclude=node_modules"]),
            ({"exclude": ["*.jpg", "deep"]}, ["--exclude=*.jpg", "--exclude=deep"]),
            ({"read_depth": 0, "follow_links": False, "workers": 3, "enter_pseudo_fs": True}, []),
        ]
        # The project's golden fixture too, the one the C host is tried on.
        roots = [self.root]
        if os.path.exists(GOLDEN_FIXTURE):
            golden = os.path.join(self._tmp.name, "golden")
            subprocess.run(["bash", GOLDEN_FIXTURE, golden], check=True, env=tool_env())
            roots.append(golden)
        for (options, du_options), root in [(case, root) for root in roots for case in cases]:
            with self.subTest(options=options, root=os.path.basename(root)):
                s = self.scan(root, **options)
                directories = 0
                for path, entry in s.walk():
                    if entry.is_dir and "excluded" not in entry.marks:
                        directories += 1
                        self.assertEqual(entry.disk_usage, du(path, *du_options), path)
                self.assertGreater(directories, 5)
                # The tree report tells the same numbers as the entry view.
                report = s.report()
                self.assertEqual(report.disk_usage, du(root, *du_options))
                by_path = {path: node for path, node in report.tree.walk()}
                for path, entry in s.walk():
                    node = by_path[path]
                    self.assertEqual((node.size, node.disk_usage, node.files, node.is_dir),
                                     (entry.size, entry.disk_usage, entry.files, entry.is_dir), path)

    def test_the_measure_decides_what_is_largest(self):
        s = self.scan()
        self.assertEqual(s.measure, "disk")
        largest = s.largest(1)[0]
        self.assertTrue(largest.path.endswith("a.jpg"), largest)
        self.assertIn("hard_link", largest.marks)
        # The sparse image holds 40 MiB of apparent bytes but little disk.
        image = s.largest(1, measure="apparent")[0]
        self.assertEqual(image.path, os.path.join(self.root, "VMs", "disk.img"))
        self.assertEqual(image.size, 40 * 1024 * 1024)
        self.assertLess(image.disk_usage, 1024 * 1024)
        # A hard-linked inode counts once, by one path.
        paths = [f.path for f in s.largest(100)]
        self.assertEqual(sum(p.endswith(".jpg") for p in paths), 1)
        self.assertEqual({e.ext: e.count for e in s.by_extension()}[".jpg"], 1)
        self.assertEqual(s.by_extension(1, measure="apparent")[0].ext, ".img")
        # A scan's measure orders its entry view and its reports.
        apparent = self.scan(measure="apparent")
        self.assertEqual(next(apparent.root.children()).name, "VMs")
        self.assertEqual(next(s.root.children()).name, "Pictures")
        self.assertEqual(apparent.report(depth=1).measure, "apparent size")
        self.assertEqual(s.report(depth=1).measure, "disk usage")

    def test_summary_report_and_entries_agree(self):
        s = self.scan()
        summary = s.summary()
        report = s.report(depth=1)
        root = s.root
        self.assertEqual(summary.path, self.root)
        self.assertEqual(
            (summary.total_size, summary.disk_usage, summary.total_files, summary.total_dirs),
            (report.total_size, report.disk_usage, report.total_files, report.total_dirs),
        )
        self.assertEqual((root.size, root.disk_usage, root.files, root.dirs),
                         (summary.total_size, summary.disk_usage, summary.total_files, summary.total_dirs))
        self.assertEqual(s.progress, sum(1 for _ in s.walk()) - 1)
        # depth=1 cuts the document, not the sums.
        self.assertTrue(all(not child.children for child in report.tree.children))
        self.assertEqual({c.name: c.disk_usage for c in report.tree.children},
                         {e.name: e.disk_usage for e in root.children()})
        self.assertEqual(summary.read_errors, 0)
        self.assertEqual(s.read_errors(), [])
        self.assertIsNone(s.error)

    def test_entries_one_by_one(self):
        s = self.scan()
        pictures = next(e for e in s.root.children() if e.name == "Pictures")
        self.assertEqual(pictures.path, os.path.join(self.root, "Pictures"))
        self.assertEqual(pictures.parent, s.root)
        self.assertIsNone(s.root.parent)
        by_name = [e.name for e in pictures.children(order="name")]
        self.assertEqual(by_name, sorted(by_name))
        picture = next(e for e in pictures.children() if e.name == "a.jpg")
        self.assertFalse(picture.is_dir)
        self.assertEqual((picture.size, picture.files), (300000, 1))
        self.assertEqual(picture.inode, os.stat(os.path.join(self.root, "Pictures", "a.jpg")).st_ino)
        self.assertEqual(picture.nlink, 3)
        caches = self.scan(exclude_caches=True)
        cache = next(e for e in caches.root.children(order="name") if e.name == ".cache")
        self.assertIn("excluded", next(cache.children()).marks)
        # Each mark the documents give an entry, by the same name: a folder
        # left unread for the depth limit, a link.
        shallow = self.scan(read_depth=1)
        unread = next(e for e in shallow.root.children() if e.name == "Pictures")
        self.assertEqual(unread.marks, {"not_read"})
        node = next(n for n in shallow.report().tree.children if n.name == "Pictures")
        self.assertEqual(node.marks, unread.marks)
        links = next(e for e in s.root.children() if e.name == "links")
        self.assertEqual({e.name: e.marks for e in links.children()},
                         {name: {"symlink"} for name in ("to-file", "to-dir", "dangling")})
        # The paths of the walk are the entries' own.
        for path, entry in list(s.walk(order="name"))[:40]:
            self.assertEqual(entry.path, path)
        s.close()
        with self.assertRaises(quindaro_disk.ScanFreedError):
            list(picture.children())
        with self.assertRaises(quindaro_disk.ScanFreedError):
            s.root

    def test_names_keep_their_bytes(self):
        names = [b"caf\xe9.bin", b'q"uote\\back', b"tab\tnl\nx", "ünï.txt".encode()]
        odd = os.path.join(os.fsencode(self._tmp.name), b"odd")
        for i, name in enumerate(names):
            write(os.path.join(odd, name), 10 + i)
        s = self.scan(odd)
        self.assertEqual(sorted(e.name_bytes for e in s.root.children()), sorted(names))
        self.assertEqual(sorted(os.fsencode(n.name) for n in s.report().tree.children), sorted(names))
        self.assertEqual(sorted(os.path.basename(os.fsencode(f.path)) for f in s.largest(10)), sorted(names))

    def test_walk_holds_one_entry_at_a_time(self):
        big = os.path.join(self._tmp.name, "big")
        for d in range(100):
            os.makedirs(os.path.join(big, f"d{d}"))
            for f in range(200):
                open(os.path.join(big, f"d{d}", f"f{f}"), "wb").close()
        s = self.scan(big)
        tracemalloc.start()
        try:
            count = 0
            for _path, _entry in s.walk(order="none"):
                count += 1
            _current, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        self.assertEqual(count, 1 + 100 + 100 * 200)
        # A list of the entries, or a document of the tree, would take
        # megabytes; the walk keeps only what one level of the tree needs.
        self.assertLess(peak, 256 * 1024)

    @unittest.skipUnless(os.environ.get("QD_PYTHON_MILLION") == "1", "the million-entry walk runs with label slow")
    def test_a_million_entries_walk_in_bounded_memory(self):
        big = os.path.join(self._tmp.name, "million")
        for d in range(1000):
            directory = os.path.join(big, f"d{d:03}")
            os.makedirs(directory)
            for f in range(999):
                os.close(os.open(os.path.join(directory, f"f{f:03}"), os.O_WRONLY | os.O_CREAT, 0o644))
        s = self.scan(big)
        self.assertEqual(s.progress, 1000 * 1000 - 1000 + 1000)
        tracemalloc.start()
        try:
            count = sum(1 for _ in s.walk())
            _current, peak = tracemalloc.get_traced_memory()
        finally:
            tracemalloc.stop()
        self.assertEqual(count, 1 + 1000 * 1000)
        self.assertLess(peak, 256 * 1024)

    def test_errors_are_typed_with_the_librarys_text(self):
        missing = os.path.join(self.root, "no-such-dir")
        with self.assertRaises(quindaro_disk.RootError) as caught:
            quindaro_disk.scan(missing)
        self.assertIn(missing, str(caught.exception))
        self.assertIn(os.strerror(2), str(caught.exception))
        self.assertEqual(caught.exception.code, -8)
        self.assertIsInstance(caught.exception, OSError)
        for options in ({"read_depth": -1}, {"workers": 100000}):
            with self.subTest(options=options), self.assertRaises(quindaro_disk.OptionError) as caught:
                quindaro_disk.scan(self.root, **options)
            self.assertTrue(str(caught.exception))
        with self.assertRaises(ValueError):
            quindaro_disk.scan(self.root, measure="bytes")
        with self.assertRaises(ValueError):
            quindaro_disk.scan(self.root, exclude=["a\0b"])
        not_an_export = os.path.join(self.root, "Documents", "notes.txt")
        with self.assertRaises(quindaro_disk.FormatError) as caught:
            quindaro_disk.load(not_an_export)
        self.assertIn("line 1, column 1", str(caught.exception))
        with self.assertRaises(quindaro_disk.FileError):
            quindaro_disk.load(missing)
        with self.assertRaises(quindaro_disk.FileError):
            quindaro_disk.scan(self.root, exclude_from=missing)
        s = self.scan()
        with self.assertRaises(ValueError):
            s.largest(3, measure="size")
        with self.assertRaises(ValueError):
            next(s.root.children(order="random"))

    def test_cancelled_scan_raises_the_librarys_reason(self):
        many = os.path.join(self._tmp.name, "many")
        for d in range(20):
            for f in range(100):
                write(os.path.join(many, f"d{d}", f"f{f}"), 1)
        s = quindaro_disk.scan(many)
        self.addCleanup(s.close)
        s.cancel()
        self.assertEqual(s.wait(), quindaro_disk.CANCELLED)
        for report in (s.summary, s.report, s.largest, lambda: s.root):
            with self.assertRaises(quindaro_disk.ScanCancelledError):
                report()
        self.assertIsInstance(s.error, quindaro_disk.ScanCancelledError)

    def test_load_files_reads_several_exports_as_one_tree(self):
        if quindaro_disk.library_version() < 3:
            self.skipTest("needs a library of version 3")
        before = self.scan()
        first = os.path.join(self._tmp.name, "first.json")
        second = os.path.join(self._tmp.name, "second.json")
        before.export(first)
        before.export(second)
        with quindaro_disk.load_files([first]) as one, quindaro_disk.load_files([first, second]) as both:
            self.assertEqual(one.summary().disk_usage, before.summary().disk_usage)
            self.assertEqual(both.summary().path, "(2 files)")
            self.assertEqual(both.summary().disk_usage, 2 * one.summary().disk_usage)
        broken = os.path.join(self._tmp.name, "broken.json")
        with open(broken, "w") as f:
            f.write('[1,2,{},\n[{"name":"/r"},{"name":}]]')
        with self.assertRaises(quindaro_disk.FormatError) as caught:
            quindaro_disk.load_files([first, broken])
        self.assertTrue(str(caught.exception).startswith(broken + ": line 2, column "), str(caught.exception))
        with self.assertRaises(quindaro_disk.FileError) as caught:
            quindaro_disk.load_files([os.path.join(self._tmp.name, "missing.json")])
        self.assertIn("missing.json: ", str(caught.exception))
        with self.assertRaises(quindaro_disk.InvalidArgumentError):
            quindaro_disk.load_files([])

    def test_export_load_and_compare(self):
        before = self.scan()
        export = os.path.join(self._tmp.name, "before.json")
        before.export(export)
        # Exported to an open file as well, the same bytes.
        with open(os.path.join(self._tmp.name, "again.json"), "wb") as f:
            before.export(f)
        with open(export, "rb") as a, open(f.name, "rb") as b:
            self.assertEqual(a.read(), b.read())
        loaded = quindaro_disk.load(export)
        self.addCleanup(loaded.close)
        self.assertEqual(loaded.status, DONE)
        self.assertEqual(loaded.summary().disk_usage, before.summary().disk_usage)
        self.assertEqual([(p, e.disk_usage) for p, e in loaded.walk(order="name")],
                         [(p, e.disk_usage) for p, e in before.walk(order="name")])
        self.assertEqual(quindaro_disk.compare(loaded, before).changes, ())
        # A gzip-compressed export reads back to the same tree.
        with open(export, "rb") as plain, gzip.open(export + ".gz", "wb") as packed:
            packed.write(plain.read())
        with quindaro_disk.load(export + ".gz") as unpacked:
            self.assertEqual(quindaro_disk.compare(unpacked, loaded).changes, ())
            self.assertEqual(unpacked.summary().total_size, loaded.summary().total_size)

        write(os.path.join(self.root, "Documents", "new.bin"), 1 << 20)
        shutil.rmtree(os.path.join(self.root, "projects"))
        after = self.scan()
        changes = quindaro_disk.compare(before, after)
        self.assertEqual((changes.old, changes.new), (self.root, self.root))
        status = {c.path: c.status for c in changes.changes}
        self.assertEqual(status[os.path.join(self.root, "Documents", "new.bin")], "new")
        self.assertEqual(status[os.path.join(self.root, "projects")], "deleted")
        self.assertEqual(changes.total_delta, after.summary().disk_usage - before.summary().disk_usage)
        self.assertEqual(len(quindaro_disk.compare(before, after, n=1).changes), 1)
        back = quindaro_disk.compare(after, before)
        self.assertEqual(back.total_delta, -changes.total_delta)

    def test_the_first_familys_documents_stay(self):
        s = self.scan()
        tree = s.tree()
        self.assertEqual(list(tree), ["path", "total_size", "total_files", "total_dirs", "scan_time_ms", "children"])
        self.assertEqual(set(tree["children"][0]) - {"children"}, {"name", "size", "files", "is_dir"})
        self.assertEqual(set(s.top(1)[0]), {"path", "size"})
        self.assertEqual(set(s.extensions()[0]), {"ext", "total_size", "count"})

    @unittest.skipUnless(os.geteuid() == 0 and os.path.exists("/usr/bin/setpriv"), "needs root and setpriv")
    def test_read_errors_as_the_program_reports_them(self):
        # As nobody: an unreadable folder and one readable folder below it.
        top = tempfile.mkdtemp(prefix="qd-python2-nobody-")
        self.addCleanup(shutil.rmtree, top, True)
        root = os.path.join(top, "r")
        write(os.path.join(root, "ok", "f"), 2)
        os.makedirs(os.path.join(root, "locked", "inner"))
        write(os.path.join(root, "locked", "inner", "hidden"), 3)
        for d in (top, root):
            os.chmod(d, 0o755)
        os.chmod(os.path.join(root, "locked"), 0)
        self.addCleanup(os.chmod, os.path.join(root, "locked"), 0o755)
        package = os.path.join(top, "pkg")
        shutil.copytree(os.path.dirname(quindaro_disk.__file__), os.path.join(package, "quindaro_disk"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        subprocess.run(["chmod", "-R", "a+rX", package], check=True, env=tool_env())
        as_nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        library = os.path.abspath(quindaro_disk.load_library()._name)
        code = (
            "import json, sys, quindaro_disk as q\n"
            "s = q.scan(sys.argv[1]); s.wait()\n"
            "print(json.dumps([[e.path, e.errno, e.error] for e in s.read_errors()]))\n"
            "print(s.summary().read_errors)\n"
        )
        env = dict(os.environ, QUINDARO_DISK_LIBRARY=library, PYTHONPATH=package, PYTHONDONTWRITEBYTECODE="1")
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        ran = subprocess.run(as_nobody + [python, "-c", code, root], env=env, capture_output=True, text=True)
        self.assertEqual(ran.returncode, 0, ran.stderr)
        errors_line, count_line = ran.stdout.splitlines()
        locked = os.path.join(root, "locked")
        self.assertEqual(errors_line, f'[["{locked}", 13, "{os.strerror(13)}"]]')
        self.assertEqual(count_line, "1")
        program = os.path.join(os.path.dirname(library), "quindaro-disk")
        if os.access(program, os.X_OK):
            shown = subprocess.run(as_nobody + [program, "--summary", root], capture_output=True, text=True)
            self.assertIn('"read_errors":1', shown.stdout)
            self.assertIn(f"{locked}: {os.strerror(13)}", shown.stderr)


if __name__ == "__main__":
    unittest.main()
