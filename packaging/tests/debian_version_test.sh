#!/usr/bin/env bash
# The packages' version (cpack/debian_version.cmake) from trees in every state a build meets: a
# release's tag checked out clean gives the plain version; anything else a snapshot version that
# sorts before the release and grows with the build's time, so that each rebuild installs over the
# last.
#   debian_version_test.sh <source folder>
set -euo pipefail
script=$1/packaging/cpack/debian_version.cmake
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

version_of() {  # <tree> <epoch>
  SOURCE_DATE_EPOCH=$2 cmake -DSOURCE_DIR="$1" -DUPSTREAM_VERSION=0.1.0 -P "$script"
}
git_in() { git -C "$1" -c user.name=t -c user.email=t@t.invalid -c commit.gpgsign=false "${@:2}"; }
new_repo() {
  mkdir -p "$1" && git init -q "$1" && echo a >"$1/file" && git_in "$1" add file && git_in "$1" commit -q -m one
}

# Each tree, made as a case describes, and the version it must have at 2026-12-16 11:35:02 UTC.
epoch=1797420902
stamp=20261216113502
new_repo "$work/untagged"
new_repo "$work/tagged"; git_in "$work/tagged" tag v0.1.0
new_repo "$work/tagged-changed"; git_in "$work/tagged-changed" tag v0.1.0; echo b >"$work/tagged-changed/file"
new_repo "$work/tagged-untracked"; git_in "$work/tagged-untracked" tag v0.1.0; echo b >"$work/tagged-untracked/new"
new_repo "$work/other-tag"; git_in "$work/other-tag" tag v0.0.9
new_repo "$work/past-tag"; git_in "$work/past-tag" tag v0.1.0; echo c >"$work/past-tag/file"
git_in "$work/past-tag" commit -q -am two
mkdir -p "$work/archive"
new_repo "$work/outer"; mkdir -p "$work/outer/unpacked"
commit() { if [ -d "$work/$1/.git" ]; then git -C "$work/$1" rev-parse --short=7 HEAD; fi; }

while read -r tree expected; do
  expected=${expected//@stamp@/$stamp}
  expected=${expected//@commit@/$(commit "$tree")}
  actual=$(version_of "$work/$tree" "$epoch")
  if [ "$actual" != "$expected" ]; then
    echo "FAIL: $tree: version $actual, expected $expected" >&2
    failures=$((failures + 1))
  fi
done <<'CASES'
untagged          0.1.0~git@stamp@.@commit@
tagged            0.1.0
tagged-changed    0.1.0~git@stamp@.@commit@
tagged-untracked  0.1.0
other-tag         0.1.0~git@stamp@.@commit@
past-tag          0.1.0~git@stamp@.@commit@
archive           0.1.0~build@stamp@
outer/unpacked    0.1.0~build@stamp@
CASES

# Order: a later build of the same tree installs over an earlier one, a newer commit built later
# over an older, and the release over all of its snapshots.
earlier=$(version_of "$work/untagged" "$epoch")
later=$(version_of "$work/untagged" $((epoch + 1)))
newer_commit=$(version_of "$work/past-tag" $((epoch + 60)))
release=$(version_of "$work/tagged" "$epoch")
for pair in "$earlier $later" "$later $newer_commit" "$newer_commit $release"; do
  read -r low high <<<"$pair"
  if ! dpkg --compare-versions "$low-1" lt "$high-1"; then
    echo "FAIL: $low does not sort before $high" >&2
    failures=$((failures + 1))
  fi
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "package versions as expected"
