#!/usr/bin/env bash
# Installs the component into a temporary prefix, builds the example host
# program outside the tree twice, with find_package(SmppClient) and with
# pkg-config, and runs both against the SMSC simulator on loopback.
# CXXFLAGS / LDFLAGS from the environment reach both builds (the sanitizer
# build passes its flags that way).
set -euo pipefail
. "$(dirname "$0")/smscsim.sh"
build=$1 source_dir=$2 smscsim=$3 cxx=$4 version=$5
example=$source_dir/tests/install/example
work=$(mktemp -d)
sim=""
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# run LOG COMMAND...: quiet unless it fails.
run() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; fail "$*"; }
}

# docs/EMBEDDING.md shows the example whole, as its first C++ block; it
# must be this very program.
awk '/^```cpp$/ { n++; next } n == 1 && /^```$/ { exit } n == 1' \
  "$source_dir/docs/EMBEDDING.md" |
  diff -q - "$example/send_one.cpp" >/dev/null ||
  fail "the program in docs/EMBEDDING.md differs from $example/send_one.cpp"

prefix=$work/prefix
for component in dev runtime; do
  run "$work/install.log" cmake --install "$build" --prefix "$prefix" --component "$component"
done
cp -r "$example" "$work/src"  # so that nothing is found beside the source

# The CMake package.
run "$work/cmake.log" cmake -S "$work/src" -B "$work/cmake" -G Ninja \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
run "$work/cmake.log" cmake --build "$work/cmake"
if grep -q -- "$source_dir/src" "$work/cmake/compile_commands.json"; then
  fail "the installed package points into the source tree"
fi

# The pkg-config file.
pc=$(find "$prefix" -name smppclient.pc)
[ -n "$pc" ] || fail "no smppclient.pc installed"
export PKG_CONFIG_PATH=${pc%/*}
pc_version=$(pkg-config --modversion smppclient)
[ "$pc_version" = "$version" ] || fail "smppclient.pc says $pc_version, not $version"
# -fPIC as Qt6::Core asks for it: Qt is built with reduced relocations.
# shellcheck disable=SC2046,SC2086
run "$work/pc.log" "$cxx" -std=c++20 -fPIC ${CXXFLAGS:-} "$work/src/send_one.cpp" \
  -o "$work/send_one_pc" $(pkg-config --cflags --libs smppclient Qt6Core) ${LDFLAGS:-}
# A shared library is found beside the .pc file's libdir.
export LD_LIBRARY_PATH=$(pkg-config --variable=libdir smppclient)

# Against the simulator, which accepts one account only.
start_smscsim "$work/sim.log" "$smscsim" --system-id example --password secret ||
  fail "the simulator did not start"

# program password expected-exit expected-line
cases=(
  "$work/cmake/send_one secret 0 submit accepted, message id"
  "$work/send_one_pc    secret 0 submit accepted, message id"
  "$work/cmake/send_one wrong  4 Closed: bind refused"
)
for c in "${cases[@]}"; do
  read -r exe password want line <<<"$c"
  got=0
  SMPP_PASSWORD=$password timeout 60 "$exe" 127.0.0.1 "$port" >"$work/run.log" 2>&1 || got=$?
  if [ "$got" != "$want" ] || ! grep -qF -- "$line" "$work/run.log" ||
    ! grep -qx "smppclient $version" "$work/run.log"; then
    cat "$work/run.log" >&2
    fail "$exe with password '$password': exit $got, wanted $want and '$line'"
  fi
  echo "ok: ${exe#"$work"/} ($password) exit $got"
done
