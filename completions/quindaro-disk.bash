# bash completion for quindaro-disk
# Every long option of the program's option table is listed here; the test
# suite checks that none is missing.

_quindaro_disk() {
    local cur prev
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    local options="--help --version --max-depth --read-depth --follow-symlinks
        --one-file-system --exclude --exclude-from --exclude-caches --apparent-size
        --json --top --extensions --summary --export-ncdu --html --compare --changes
        --read-only --color --si -h -d -L -x -f"

    case $prev in
        --color)
            COMPREPLY=($(compgen -W "auto always never" -- "$cur"))
            return ;;
        -f|--exclude-from|--export-ncdu|--html|--compare)
            COMPREPLY=($(compgen -f -- "$cur"))
            return ;;
        -d|--max-depth|--read-depth|--top|--changes|--exclude)
            return ;;
    esac

    if [[ $cur == --*=* ]]; then
        local name=${cur%%=*} value=${cur#*=}
        case $name in
            --color) COMPREPLY=($(compgen -W "auto always never" -- "$value")) ;;
            --exclude-from|--export-ncdu|--html|--compare) COMPREPLY=($(compgen -f -- "$value")) ;;
        esac
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    COMPREPLY=($(compgen -d -- "$cur"))
}

complete -o filenames -F _quindaro_disk quindaro-disk
