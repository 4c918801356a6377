#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The shell completions offer each option as the programs take it, the
# backup suffix only attached to -i and to --in-place= (never as a word of
# its own, and with its * kept from the shell), and file names for every
# other word; after --, file names only. Both programs get the same
# completion. Each shell is started with no start-up files of its own.
#   tests/completion_test.sh bash|zsh COMPLETION_FOLDER
# Exits 77 (skipped) where the shell is not installed.
set -euo pipefail
shell=$1
completion=$(cd "$2" && pwd)
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The folder every case completes in: a file of each kind a FILE word can
# be, a name that starts with a dash among them, and a folder.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/folder"
cd "$scratch/folder"
touch notes.txt news.koi8r ./-dash.txt
mkdir archive

# Each bash case: the line as typed up to the cursor | the replies, sorted,
# space separated | the completion options asked for (filenames: bash
# quotes the replies as file names and marks folders; nospace: no space
# after the word).
bash_cases=$(
    cat <<'EOF'
cp866-to-koi8r --g|--guard|
cp866-to-koi8r --de|--detect|
koi8r-to-cp866 --de|--detect|
koi8r-to-cp866 --vers|--version|
cp866-to-koi8r --in|--in-place --in-place=|nospace
cp866-to-koi8r -|-- --detect --dry-run --files0-from= --guard --help --in-place --in-place= --keep-date --null --one-file-system --progress --recursive --verbose --version -i -k -n -r -v -x -z|nospace
cp866-to-koi8r --k|--keep-date|
cp866-to-koi8r --dr|--dry-run|
cp866-to-koi8r --pr|--progress|
cp866-to-koi8r --rec|--recursive|
cp866-to-koi8r --fi|--files0-from=|nospace
cp866-to-koi8r -i|-i -i.bak -i.orig -ibak/\*|
cp866-to-koi8r -i.o|-i.orig|
cp866-to-koi8r -ib|-ibak/\*|
cp866-to-koi8r --in-place=|.bak .orig bak/\*|
cp866-to-koi8r --in-place=b|bak/\*|
cp866-to-koi8r --in-p=.o|.orig|
cp866-to-koi8r --guard --in-place=.b|.bak|
cp866-to-koi8r n|news.koi8r notes.txt|filenames
cp866-to-koi8r |-dash.txt archive news.koi8r notes.txt|filenames
cp866-to-koi8r -v -i a|archive|filenames
cp866-to-koi8r --in-place |-dash.txt archive news.koi8r notes.txt|filenames
cp866-to-koi8r -- -|-dash.txt|filenames
cp866-to-koi8r -- |-dash.txt archive news.koi8r notes.txt|filenames
cp866-to-koi8r --guard -- --g||filenames
cp866-to-koi8r -- -i||filenames
cp866-to-koi8r -- --in-place=||filenames
EOF
)

# Bash: the function that `complete` names for each program is run as bash
# runs it on Tab, with the line split into words as bash splits it (at
# blanks, and around each =, which COMP_WORDBREAKS holds); compopt is
# stood in for, to see what the completion asks of it.
check_bash() {
    local registered function="" line replies options got got_options asked
    # shellcheck disable=SC1091
    source "$completion/bash/cp866-to-koi8r"
    compopt() {
        asked+=("${@:2}")
    }
    for program in cp866-to-koi8r koi8r-to-cp866; do
        registered=$(complete -p "$program" 2>/dev/null) || true
        if [[ $registered =~ -F\ ([^ ]+)\ $program$ ]]; then
            function=${BASH_REMATCH[1]}
        else
            fail "$program is not completed by a function: '$registered'"
        fi
    done
    [[ -n $function ]] || return 0
    while IFS='|' read -r line replies options; do
        read -ra COMP_WORDS <<<"${line//=/ = }"
        [[ $line != *' ' ]] || COMP_WORDS+=("")
        COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
        COMP_LINE=$line
        COMP_POINT=${#line}
        COMPREPLY=()
        asked=()
        "$function" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" \
            "${COMP_WORDS[COMP_CWORD - 1]}"
        got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
        got_options=$(printf '%s\n' "${asked[@]}" | LC_ALL=C sort -u | paste -sd ' ')
        [[ $got == "$replies" ]] || fail "bash: '$line' offers '$got', not '$replies'"
        [[ $got_options == "$options" ]] ||
            fail "bash: '$line' asks for '$got_options', not '$options'"
    done <<<"$bash_cases"
    # Where = is not a word break, the option and its suffix are one word.
    COMP_WORDS=(cp866-to-koi8r --in-place=.o)
    COMP_CWORD=1
    COMPREPLY=()
    "$function" cp866-to-koi8r --in-place=.o cp866-to-koi8r
    [[ ${COMPREPLY[*]} == --in-place=.orig ]] ||
        fail "bash: '--in-place=.o' as one word offers '${COMPREPLY[*]}'"
}

# Each zsh case: the line as typed | the line after one Tab, where the
# completion is unique, or else the matches offered, sorted, space
# separated, each as zsh would insert it |.
zsh_cases=$(
    cat <<'EOF'
cp866-to-koi8r --g|line cp866-to-koi8r --guard |
cp866-to-koi8r --de|line cp866-to-koi8r --detect |
koi8r-to-cp866 --de|line koi8r-to-cp866 --detect |
cp866-to-koi8r --in|line cp866-to-koi8r --in-place=|
cp866-to-koi8r --vers|line cp866-to-koi8r --version |
cp866-to-koi8r -|matches --detect --dry-run --files0-from --guard --help --in-place --keep-date --null --one-file-system --progress --recursive --verbose --version -dash.txt -i -k -n -r -v -x -z|
cp866-to-koi8r --k|line cp866-to-koi8r --keep-date |
cp866-to-koi8r --pr|line cp866-to-koi8r --progress |
cp866-to-koi8r --rec|line cp866-to-koi8r --recursive |
cp866-to-koi8r -i.o|line cp866-to-koi8r -i.orig |
cp866-to-koi8r -ib|line cp866-to-koi8r -ibak/\* |
cp866-to-koi8r --in-place=|matches .bak .orig bak/\*|
cp866-to-koi8r --in-place=b|line cp866-to-koi8r --in-place=bak/\* |
cp866-to-koi8r -i.bak n|matches news.koi8r notes.txt|
cp866-to-koi8r -v -i a|line cp866-to-koi8r -v -i archive/|
cp866-to-koi8r --in-place |matches -dash.txt archive news.koi8r notes.txt|
cp866-to-koi8r -- -|line cp866-to-koi8r -- -dash.txt |
cp866-to-koi8r -- |matches -dash.txt archive news.koi8r notes.txt|
cp866-to-koi8r --guard -- --g|line cp866-to-koi8r --guard -- --g|
cp866-to-koi8r --detect -|matches --files0-from --help --null --one-file-system --progress --recursive --verbose --version -dash.txt -r -v -x -z|
EOF
)

# zsh: an interactive zsh -f on a terminal of its own (zpty), with the
# completion system started as a user's .zshrc would start it and the folder
# first in fpath; each case is typed and Tab pressed, and the matches and the
# line are then read from the completion itself.
check_zsh() {
    local setup=$scratch/setup.zsh driver=$scratch/driver.zsh
    export COMPLETION_LOG=$scratch/log COMPLETION_FOLDER=$completion/zsh
    cat >"$setup" <<'EOF'
PS1='> '
LISTMAX=1000  # every list shown, none asked about first
fpath=($COMPLETION_FOLDER $fpath)
autoload -Uz compinit && compinit -u -D
# Every match that compadd is given to add is written down, as it would be
# inserted; a call that only asks which would match is left alone.
compadd() {
    if [[ ${(j: :)@[1,(i)(-|--)]} == *-[[:alpha:]]#[OAD][[:alpha:]]#\ * ]]; then
        builtin compadd "$@"
        return
    fi
    local -a added
    builtin compadd -A added "$@"
    print -rl -- ${added/#/match:} >>$COMPLETION_LOG
    builtin compadd "$@"
}
line_now() { print -r -- "line:$BUFFER" >>$COMPLETION_LOG }
zle -N line_now
bindkey '^T' line_now
print -r -- ready >>$COMPLETION_LOG
EOF
    cat >"$driver" <<'EOF'
zmodload zsh/zpty || { print "zsh has no zpty module; its completion is not tried"; exit 77 }
setup=$1 cases=$2 failures=0
zpty -b shell zsh -f -i
# Keys, then the line as it stands, waited for (the line editor takes keys
# typed ahead of it only once it has started).
type_and_wait() {  # keys
    : >$COMPLETION_LOG
    zpty -w -n shell "$1"$'\C-t'
    for ((tries = 0; tries < 300; tries++)); do
        grep -q '^line:' $COMPLETION_LOG && return
        while zpty -r -t shell; do :; done >/dev/null
        sleep 0.1
    done
    print -r -- "FAIL: zsh does not answer"
    exit 1
}
zpty -w shell "source ${(q)setup}"
for ((tries = 0; tries < 300; tries++)); do
    [[ -s $COMPLETION_LOG ]] && break
    sleep 0.1
done
type_and_wait ''
while IFS='|' read -r typed expected _; do
    # Tab, and the line emptied after it.
    type_and_wait "$typed"$'\t'
    zpty -w -n shell $'\C-u'
    if [[ $expected == line\ * ]]; then
        got="line $(sed -n 's/^line://p' $COMPLETION_LOG)"
    else
        got="matches $(sed -n 's/^match://p' $COMPLETION_LOG | LC_ALL=C sort -u | paste -sd ' ')"
    fi
    if [[ $got != "$expected" ]]; then
        print -r -- "FAIL: zsh: '$typed' gives '$got', not '$expected'"
        ((failures++))
    fi
done <<<$cases
zpty -d shell
((failures == 0))
EOF
    local status=0
    zsh -f "$driver" "$setup" "$zsh_cases" || status=$?
    [[ $status -ne 77 ]] || exit 77
    [[ $status -eq 0 ]] || fail "zsh: the cases above"
}

case $shell in
    bash)
        check_bash
        ;;
    zsh)
        if ! command -v zsh >/dev/null; then
            echo "zsh is not installed; its completion is not tried"
            exit 77
        fi
        check_zsh
        ;;
    *)
        echo "usage: $0 bash|zsh COMPLETION_FOLDER" >&2
        exit 2
        ;;
esac
if ((failures > 0)); then
    exit 1
fi
echo "$shell: every case completes as expected"
