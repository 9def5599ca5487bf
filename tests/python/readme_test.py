"""The README's examples, and the C examples of the library's manual page,
run as written: every fenced block that follows a
`<!-- tested: c -->` or `<!-- tested: python -->` line is taken out of
README.md, built or run on a directory made here, and must end with status 0
and print what the directory holds. A block marked `<!-- tested: c du -->`
or `<!-- tested: python du -->` is run with the directory and the pattern
node_modules, and every "BYTES<TAB>PATH" line it prints must be what
`du -s -B1 --exclude=node_modules PATH` says.

    readme_test.py SOURCE_DIR LIBRARY C_COMPILER WORK_DIR
"""

import os
import re
import shutil
import subprocess
import sys

_MARKED = re.compile(r"^<!-- tested: (\w+)( du)? -->\n```(\w+)\n(.*?)^```$", re.S | re.M)


def examples(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    found = []
    for kind, du, fence, code in _MARKED.findall(text):
        if kind != fence:
            raise SystemExit(f"README.md: a block marked {kind} is fenced as {fence}")
        found.append(("README.md", kind, bool(du), code))
    return found


_MAN_EXAMPLE = re.compile(r"^\.EX\n(.*?)^\.EE$", re.S | re.M)


def man_examples(page):
    """The C programs among the manual page's examples, unescaped; one of
    the second family is checked against du like a 'du' block."""
    with open(page, encoding="utf-8") as f:
        text = f.read()
    found = []
    for block in _MAN_EXAMPLE.findall(text):
        if "int main" not in block:
            continue
        code = block.replace("\\&", "").replace("\\-", "-").replace("\\e", "\\")
        found.append(("docs/quindaro_disk.3", "c", "qdisk_" in code, code))
    return found


def make_fixture(root):
    """Files of distinct sizes, so every example has something to list; a
    hard link across folders, a sparse file and a node_modules folder for the
    disk-usage examples."""
    os.makedirs(os.path.join(root, "docs", "old"))
    os.makedirs(os.path.join(root, "app", "node_modules", "lib"))
    for name, size in (("big.iso", 30000), ("docs/a.txt", 2000), ("docs/old/b.log", 700),
                       ("app/main.c", 5000), ("app/node_modules/lib/x.js", 9000)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x" * size)
    os.link(os.path.join(root, "docs", "a.txt"), os.path.join(root, "app", "a-link.txt"))
    with open(os.path.join(root, "docs", "sparse.img"), "wb") as f:
        f.truncate(1 << 24)


def check_du(out, what):
    """Every BYTES<TAB>PATH line against du; at least the fixture's folders."""
    lines = [line.split("\t", 1) for line in out.splitlines() if "\t" in line]
    for size, path in lines:
        du = subprocess.run(["du", "-s", "-B1", "--exclude=node_modules", path], capture_output=True, check=True)
        want = du.stdout.decode().split("\t", 1)[0]
        if size != want:
            raise SystemExit(f"{what}: {path} has {size} bytes, du -s -B1 says {want}")
    paths = {os.path.basename(path) for _size, path in lines}
    if not {"docs", "old", "app"} <= paths or "node_modules" in paths:
        sys.stderr.write(out)
        raise SystemExit(f"{what} does not list the fixture's folders without node_modules")


def run(command, env, what):
    done = subprocess.run(command, env=env, capture_output=True, timeout=120)
    if done.returncode != 0:
        sys.stderr.write(done.stdout.decode(errors="replace") + done.stderr.decode(errors="replace"))
        raise SystemExit(f"{what} ended with status {done.returncode}")
    return done.stdout.decode("utf-8", "surrogateescape")


def main():
    source_dir, library, compiler, work = sys.argv[1:5]
    library = os.path.abspath(library)
    shutil.rmtree(work, ignore_errors=True)
    fixture = os.path.join(work, "fixture")
    make_fixture(fixture)
    env = dict(os.environ, QUINDARO_DISK_LIBRARY=library, PYTHONPATH=os.path.join(source_dir, "bindings", "python"),
               PYTHONDONTWRITEBYTECODE="1")
    blocks = examples(os.path.join(source_dir, "README.md"))
    kinds = {kind for _source, kind, _du, _code in blocks}
    if not {"c", "python"} <= kinds:
        raise SystemExit(f"README.md: expected tested C and Python examples, found {sorted(kinds)}")
    page = man_examples(os.path.join(source_dir, "docs", "quindaro_disk.3"))
    if len(page) < 2:
        raise SystemExit("docs/quindaro_disk.3: expected a C example of each family")
    blocks += page
    for number, (source, kind, du, code) in enumerate(blocks):
        what = f"example {number + 1} of {source} ({kind}{' du' if du else ''})"
        arguments = [fixture, "node_modules"] if du else [fixture]
        if kind == "c":
            source = os.path.join(work, f"example{number}.c")
            program = os.path.join(work, f"example{number}")
            with open(source, "w", encoding="utf-8") as f:
                f.write(code)
            libdir = os.path.dirname(library)
            run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", "-o", program, source,
                 "-I" + os.path.join(source_dir, "include"), "-L" + libdir, "-lquindaro_disk",
                 "-Wl,-rpath," + libdir], env, what + " (compiling)")
            out = run([program, *arguments], env, what)
        elif kind == "python":
            script = os.path.join(work, f"example{number}.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write(code)
            out = run([sys.executable, script, *arguments], env, what)
        else:
            raise SystemExit(f"README.md: no way to run a {kind} example")
        if du:
            check_du(out, what)
        elif "big.iso" not in out or "30000" not in out:
            sys.stderr.write(out)
            raise SystemExit(f"{what} does not show the fixture's largest file")
        print(f"{what}: ran on {fixture}")


if __name__ == "__main__":
    main()
