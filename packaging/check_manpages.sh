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
for word in status datalog users --serial --tcp --capture; do
    groff -man -Tascii -P-cbu "$dir/rdrctl.1" 2>/dev/null | grep -q -- "$word" ||
        { echo "rdrctl.1 does not mention $word" >&2; exit 1; }
done
echo "man pages format cleanly"
