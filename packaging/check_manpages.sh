#!/usr/bin/env bash
# The generated man pages format without warnings and name what the tools
# offer.
set -euo pipefail
dir=$1
for page in rdrctl rdraccess-sim; do
    file=$dir/$page.1
    [[ -s $file ]] || { echo "$file is missing" >&2; exit 1; }
    warnings=$(groff -man -Tutf8 -ww -z "$file" 2>&1 || true)
    [[ -z $warnings ]] || { echo "$file: $warnings" >&2; exit 1; }
    text=$(groff -man -Tascii -P-cbu "$file" 2>/dev/null)
    for word in NAME DESCRIPTION --version "$page"; do
        grep -q -- "$word" <<<"$text" || { echo "$file does not mention $word" >&2; exit 1; }
    done
done
# Each text is taken whole before it is searched: grep -q leaving a pipe
# early would fail the pipeline under pipefail.
rdrctl_text=$(groff -man -Tascii -P-cbu "$dir/rdrctl.1" 2>/dev/null)
for word in status datalog users --serial --tcp --capture; do
    grep -q -- "$word" <<<"$rdrctl_text" || { echo "rdrctl.1 does not mention $word" >&2; exit 1; }
done
# rdrctl's page: both reader kinds in NAME, the sections a site looks for,
# and a section for every command group its --help lists (the help's
# "Subcommands:" list is part of the page).
page=$dir/rdrctl.1
name=$(sed -n '/^\.SH NAME/{n;p;}' "$page")
for word in hand finger; do
    grep -q -- "$word" <<<"$name" || { echo "rdrctl.1: NAME does not name $word readers: $name" >&2; exit 1; }
done
for section in '"COMMAND GROUPS"' '"EXIT STATUS"' ENVIRONMENT FILES EXAMPLES; do
    grep -q "^\.SH $section\$" "$page" || { echo "rdrctl.1 has no section $section" >&2; exit 1; }
done
grep -q RDRACCESS_MODEMS "$page" || { echo "rdrctl.1 does not name RDRACCESS_MODEMS" >&2; exit 1; }
groups=$(sed -n '/^\.SS "Subcommands:"/,/^\.S[SH]/{/^\.TP/{n;p;}}' "$page" | sed 's/\\-/-/g')
[[ -n $groups ]] || { echo "rdrctl.1 lists no command groups" >&2; exit 1; }
group_sections=$(sed -n '/^\.SH "COMMAND GROUPS"/,/^\.SH /p' "$page")
for group in $groups; do
    grep -q "^\.SS \"$group\"\$" <<<"$group_sections" ||
        { echo "rdrctl.1 has no section for the command group $group" >&2; exit 1; }
done
echo "man pages format cleanly"
