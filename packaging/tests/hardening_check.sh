#!/usr/bin/env bash
# Checks that every program under a folder (an extracted package) is hardened as Debian builds its
# own: stack protector, full RELRO bound at start-up (BIND_NOW), position-independent, stripped of
# the .comment section; and that the relay, which faces the internet, calls libc's fortified
# functions.
#   hardening_check.sh <folder>
set -euo pipefail
root=$1
problems=0
programs=0
problem() { echo "FAIL: $1: $2" >&2; problems=$((problems + 1)); }

while IFS= read -r -d '' file; do
  [ "$(head -c 4 "$file" | od -An -tx1 | tr -d ' \n')" = 7f454c46 ] || continue
  programs=$((programs + 1))
  name=${file#"$root"}
  headers=$(readelf -W --file-header --program-headers --section-headers --dynamic "$file")
  symbols=$(readelf -W --dyn-syms "$file")
  grep -q ' __stack_chk_fail' <<<"$symbols" || problem "$name" "no stack protector"
  grep -q 'GNU_RELRO' <<<"$headers" || problem "$name" "no RELRO"
  grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$headers" || problem "$name" "no BIND_NOW"
  grep -Eq 'Type:[[:space:]]+DYN' <<<"$headers" || problem "$name" "not position-independent"
  ! grep -q '\] \.comment ' <<<"$headers" || problem "$name" "has a .comment section"
  if [ "$(basename "$file")" = cuevane-relay ]; then
    grep -Eq ' __[a-z_]+_chk(@|$)' <<<"$symbols" || problem "$name" "calls no fortified functions"
  fi
  echo "$name: fortified calls:$(grep -Eo ' __[a-z_]+_chk(@|$)' <<<"$symbols" | sort -u | tr -d '@\n')"
done < <(find "$root" -type f -print0)

[ "$programs" -gt 0 ] || problem "$root" "no programs"
[ "$problems" -eq 0 ] || exit 1
echo "$programs programs hardened"
