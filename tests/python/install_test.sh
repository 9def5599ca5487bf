#!/usr/bin/env bash
# The binding installs with pip from the system's setuptools, without a
# package index, into a virtual environment, and the installed package scans
# with the library of this build.
#   install_test.sh SOURCE_DIR LIBRARY WORK_DIR
set -euo pipefail
source_dir=$1
library=$2
work=$3
# Debian's interpreter: its pip, setuptools and wheel come from the system.
python=${QD_SYSTEM_PYTHON:-/usr/bin/python3}

rm -rf "$work"
mkdir -p "$work/tree/docs"
# pip builds in the directory it is given; a copy keeps the source tree clean.
cp -r "$source_dir/bindings/python" "$work/src"
rm -rf "$work/src/tests" "$work/src/build" "$work/src"/*.egg-info
find "$work/src" -name __pycache__ -prune -exec rm -rf {} +

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install --no-build-isolation --no-index --no-cache-dir \
  --disable-pip-version-check -q "$work/src"

head -c 2000 /dev/zero >"$work/tree/docs/a.txt"
head -c 500 /dev/zero >"$work/tree/b.log"
project_version=$(sed -n 's/^project(quindaro_disk VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")

cd "$work"
QUINDARO_DISK_LIBRARY=$library "$work/venv/bin/python" - "$work" "$project_version" <<'PY'
import importlib.metadata
import os
import sys

work, project_version = sys.argv[1], sys.argv[2]
import quindaro_disk

package_dir = os.path.dirname(quindaro_disk.__file__)
assert package_dir.startswith(os.path.join(work, "venv")), package_dir
assert os.path.exists(os.path.join(package_dir, "py.typed")), "py.typed is not installed"
version = importlib.metadata.version("quindaro-disk")
assert version == project_version, (version, project_version)

with quindaro_disk.scan(os.path.join(work, "tree")) as s:
    assert s.wait() == quindaro_disk.DONE
    tree = s.tree()
    assert (tree["total_size"], tree["total_files"], tree["total_dirs"]) == (2500, 2, 1), tree
    assert [f["size"] for f in s.top(5)] == [2000, 500]
print("installed binding", version, "scans with", os.environ["QUINDARO_DISK_LIBRARY"])
PY
