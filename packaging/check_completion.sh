#!/usr/bin/env bash
# Runs rdrctl's bash completion against the built rdrctl and checks what it
# offers for a few command lines.
set -euo pipefail
rdrctl=$1
completion=$2
source "$completion"

complete_line() {
    # The words of a command line; the last one is completed.
    COMP_WORDS=("$rdrctl" "$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _rdrctl
    printf '%s\n' "${COMPREPLY[@]}"
}

expect() {
    # expect WORD -- LINE...: WORD is among the candidates for LINE.
    local want=$1; shift; shift
    # The candidates are taken whole first: grep -q leaving a pipe early
    # would fail the pipeline under pipefail.
    local offered
    offered=$(complete_line "$@")
    if ! grep -qx -- "$want" <<<"$offered"; then
        echo "completion of '$*' does not offer '$want':" >&2
        complete_line "$@" >&2
        exit 1
    fi
}

refuse() {
    local unwanted=$1; shift; shift
    local offered
    offered=$(complete_line "$@")
    if grep -qx -- "$unwanted" <<<"$offered"; then
        echo "completion of '$*' offers '$unwanted'" >&2
        exit 1
    fi
}

expect status -- ""
expect datalog -- da
expect --serial -- --se
expect --capture -- --ca
expect --version -- --
expect put -- users ""
expect follow -- --sim datalog ""
expect --interval -- datalog follow --
expect oriole -- --family ""
refuse status -- users ""
# Every option that takes one of a set of words offers each of them.
words=$("$rdrctl" --completion-words)
grep -q '^--family .*merlin' <<<"$words"
while read -r option choices; do
    for choice in $choices; do expect "$choice" -- "$option" ""; done
done <<<"$words"
echo "completion offers the commands and options"
