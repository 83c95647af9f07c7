#!/usr/bin/env bash
# The README's plain configure, as a user runs it: Release, no -Werror (a
# newer compiler's warning must not stop an install), tests off with
# BUILD_TESTING=OFF or without GTest, and nothing but what was asked.
#   configure_check.sh <source dir>
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
configure() {  # name, cmake args...
  local name=$1
  shift
  cmake -S "$source_dir" -B "$work/$name" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "$@" >"$work/$name.log" 2>&1 ||
    { cat "$work/$name.log" >&2; fail "cmake $*"; }
}
# The targets of a configuration, one a line (in a file: grep -q would cut
# the pipe, and pipefail would call that a failure).
targets() {
  ninja -C "$work/$1" -t targets all | cut -d: -f1 >"$work/$1.targets"
  cat "$work/$1.targets"
}
has() { grep -qx "$2" "$work/$1.targets"; }

configure plain
! grep -q -- -Werror "$work/plain/compile_commands.json" ||
  fail "a plain configure compiles with -Werror"
targets plain >/dev/null
has plain smppcli || fail "a plain configure has no smppcli"
has plain tests/smppcli/smppcli_test ||
  fail "a plain configure with GTest has no tests"

configure werror -DSMPP_WERROR=ON
grep -q -- -Werror "$work/werror/compile_commands.json" ||
  fail "SMPP_WERROR=ON does not add -Werror"

configure notests -DBUILD_TESTING=OFF -DSMPP_BUILD_BENCH=OFF
targets notests >/dev/null
! grep -q '^tests/' "$work/notests.targets" || fail "BUILD_TESTING=OFF still builds tests"
! grep -q '^bench/' "$work/notests.targets" || fail "SMPP_BUILD_BENCH=OFF still builds benchmarks"
has notests smppcli || fail "BUILD_TESTING=OFF lost smppcli"

configure nogtest -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
grep -q "GTest not found: the tests are not built" "$work/nogtest.log" ||
  fail "no word about the tests left out without GTest"
targets nogtest >/dev/null
! grep -q '^tests/' "$work/nogtest.targets" || fail "tests without GTest"
echo "ok: plain, -Werror on demand, tests and benchmarks optional"
