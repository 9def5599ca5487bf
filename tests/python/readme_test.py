"""The README's examples run as written: every fenced block that follows a
`<!-- tested: c -->` or `<!-- tested: python -->` line is taken out of
README.md, built or run on a directory made here, and must end with status 0
and print what the directory holds.

    readme_test.py SOURCE_DIR LIBRARY C_COMPILER WORK_DIR
"""

import os
import re
import shutil
import subprocess
import sys

_MARKED = re.compile(r"^<!-- tested: (\w+) -->\n```(\w+)\n(.*?)^```$", re.S | re.M)


def examples(readme):
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    found = []
    for kind, fence, code in _MARKED.findall(text):
        if kind != fence:
            raise SystemExit(f"README.md: a block marked {kind} is fenced as {fence}")
        found.append((kind, code))
    return found


def make_fixture(root):
    """Files of distinct sizes, so every example has something to list."""
    os.makedirs(os.path.join(root, "docs", "old"))
    for name, size in (("big.iso", 30000), ("docs/a.txt", 2000), ("docs/old/b.log", 700)):
        with open(os.path.join(root, name), "wb") as f:
            f.write(b"x" * size)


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
    kinds = {kind for kind, _ in blocks}
    if not {"c", "python"} <= kinds:
        raise SystemExit(f"README.md: expected tested C and Python examples, found {sorted(kinds)}")
    for number, (kind, code) in enumerate(blocks):
        what = f"README example {number + 1} ({kind})"
        if kind == "c":
            source = os.path.join(work, f"example{number}.c")
            program = os.path.join(work, f"example{number}")
            with open(source, "w", encoding="utf-8") as f:
                f.write(code)
            libdir = os.path.dirname(library)
            run([compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", "-o", program, source,
                 "-I" + os.path.join(source_dir, "include"), "-L" + libdir, "-lquindaro_disk",
                 "-Wl,-rpath," + libdir], env, what + " (compiling)")
            out = run([program, fixture], env, what)
        elif kind == "python":
            script = os.path.join(work, f"example{number}.py")
            with open(script, "w", encoding="utf-8") as f:
                f.write(code)
            out = run([sys.executable, script, fixture], env, what)
        else:
            raise SystemExit(f"README.md: no way to run a {kind} example")
        if "big.iso" not in out or "30000" not in out:
            sys.stderr.write(out)
            raise SystemExit(f"{what} does not show the fixture's largest file")
        print(f"{what}: ran on {fixture}")


if __name__ == "__main__":
    main()
