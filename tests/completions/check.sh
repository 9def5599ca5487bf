#!/bin/bash
# The shell completion files against the program's option table: every long
# option the program takes is offered by each of them, and each file loads.
# Usage: check.sh SOURCE_DIR
set -u
src=$1
dir=$src/completions
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The long names in the table of cli/options.cpp, without the dashes.
mapfile -t names < <(sed -n 's/^ *{\x27[^}]*, "--\([a-z0-9-]*\)",.*/\1/p' "$src/cli/options.cpp")
[ "${#names[@]}" -ge 10 ] || fail "read only ${#names[@]} long options from cli/options.cpp"

for file in quindaro-disk.bash _quindaro-disk quindaro-disk.fish; do
    [ -f "$dir/$file" ] || fail "$file is missing"
done

for name in "${names[@]}"; do
    # bash: a word of the option list; zsh: an entry "--name[" or "--name=[";
    # fish: "-l name" followed by a space.
    grep -Eq -- "(^|[ \"])--$name([ \"]|$)" "$dir/quindaro-disk.bash" || fail "bash completion lacks --$name"
    grep -Eq -- "--$name=?[[}]" "$dir/_quindaro-disk" || fail "zsh completion lacks --$name"
    grep -Eq -- "-l $name( |$)" "$dir/quindaro-disk.fish" || fail "fish completion lacks --$name"
done

# bash registers the function for the program, and it offers an option.
registered=$(bash -c "source '$dir/quindaro-disk.bash' && complete -p quindaro-disk" 2>&1)
[[ $registered == *"-F _quindaro_disk quindaro-disk"* ]] || fail "bash: complete -p says: $registered"
offered=$(bash -c "source '$dir/quindaro-disk.bash'
    COMP_WORDS=(quindaro-disk --exclude-c); COMP_CWORD=1; _quindaro_disk
    printf '%s\n' \"\${COMPREPLY[@]}\"" 2>&1)
[ "$offered" = "--exclude-caches" ] || fail "bash: --exclude-c completes to: $offered"
offered=$(bash -c "source '$dir/quindaro-disk.bash'
    COMP_WORDS=(quindaro-disk --color a); COMP_CWORD=2; _quindaro_disk
    printf '%s\n' \"\${COMPREPLY[@]}\"" 2>&1)
[ "$offered" = "$(printf 'auto\nalways')" ] || fail "bash: --color a completes to: $offered"

# zsh and fish check their file's syntax where they are installed.
if command -v zsh >/dev/null; then
    zsh -n "$dir/_quindaro-disk" || fail "zsh -n rejects _quindaro-disk"
else
    echo "zsh not installed: syntax check skipped"
fi
if command -v fish >/dev/null; then
    fish -n "$dir/quindaro-disk.fish" || fail "fish -n rejects quindaro-disk.fish"
else
    echo "fish not installed: syntax check skipped"
fi

[ $failed = 0 ] && echo "completions: ${#names[@]} long options in every file"
exit $failed
