#!/usr/bin/env bash
# Checks the Debian packages against what their binaries load: every library
# an ELF file names (NEEDED) must come from a package the .deb depends on,
# and every dependency must be satisfied by what this Debian system has
# installed (or by a package built alongside); then what the build expects
# of them (files, dependencies, copyright and man pages).
#   deb_check.sh <build dir | dir of .deb files> [@<file of expectations>]
#                [has:<package>:<path glob>]...
#                [depends:<package>:<package it must name>]...
#                [recommends:<package>:<package it must recommend>]...
#                [lacks:<package>:<package it must not depend on>]...
# A build dir is packaged with CPack first.
set -euo pipefail
. "$(dirname "$0")/smscsim.sh"
source=$1
shift
work=$(mktemp -d)
sim=""
trap '[ -n "$sim" ] && kill "$sim" 2>/dev/null; rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

if [ -f "$source/CPackConfig.cmake" ]; then
  cpack --config "$source/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }
else
  mkdir -p "$work/out"
  cp "$source"/*.deb "$work/out/"
fi

expectations=()
for arg in "$@"; do
  if [[ $arg == @* ]]; then
    mapfile -t -O "${#expectations[@]}" expectations < <(grep -v '^$' "${arg#@}")
  else
    expectations+=("$arg")
  fi
done

declare -A depends recommends root
for deb in "$work"/out/*.deb; do
  name=$(dpkg-deb -f "$deb" Package)
  depends[$name]=$(dpkg-deb -f "$deb" Depends)
  recommends[$name]=$(dpkg-deb -f "$deb" Recommends)
  root[$name]=$work/root/$name
  mkdir -p "${root[$name]}"
  dpkg-deb -x "$deb" "${root[$name]}"
  echo "$name: ${depends[$name]}"
done

# declares NAME DEPENDS: NAME is one of the alternatives of a clause.
declares() {
  tr ',|' '\n\n' <<<"$2" | sed 's/(.*//; s/ //g' | grep -qx "$1"
}

# What the caller expects: packages, their files, the dependencies that no
# binary names (plugins, -dev tools).
for want in "${expectations[@]}"; do
  IFS=: read -r kind name what <<<"$want"
  [ -n "${root[$name]:-}" ] || { fail "no package $name"; continue; }
  case $kind in
    has) compgen -G "${root[$name]}/$what" >/dev/null || fail "$name lacks $what" ;;
    depends) declares "$what" "${depends[$name]}" || fail "$name does not depend on $what" ;;
    recommends) declares "$what" "${recommends[$name]}" || fail "$name does not recommend $what" ;;
    lacks) ! declares "$what" "${depends[$name]}" || fail "$name depends on $what" ;;
    *) fail "unknown expectation $want" ;;
  esac
done

# Our own shared library, if any, is found in the runtime package's tree.
libpath=""
for r in "${root[@]}"; do
  for d in "$r"/usr/lib "$r"/usr/lib/*-linux-gnu; do
    compgen -G "$d/libsmppclient.so.*" >/dev/null && libpath=$d
  done
done

# owner FILE: the Debian package that installed FILE, whichever of /lib and
# /usr/lib dpkg recorded it under.
owner() {
  local f=$1 real
  real=$(readlink -f "$f")
  for p in "$f" "$real" "/usr${f#/usr}" "${f#/usr}" "/usr${real#/usr}" "${real#/usr}"; do
    dpkg-query -S "$p" 2>/dev/null | head -n 1 | cut -d: -f1 && return 0
  done
  return 1
}

for name in "${!root[@]}"; do
  r=${root[$name]}
  while IFS= read -r -d '' f; do
    file -b "$f" | grep -q '^ELF' || continue
    ldd_out=$(LD_LIBRARY_PATH=$libpath ldd "$f" 2>&1) || true
    for needed in $(readelf -d "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      # The dynamic loader (needed once thread_local is used) is listed by
      # its path alone, without "=>".
      resolved=$(awk -v l="$needed" '$1 == l && $2 == "=>" { print $3 }
        $2 != "=>" && $1 ~ ("/" l "$") { print $1 }' <<<"$ldd_out")
      if [ -z "$resolved" ] || [ "$resolved" = not ]; then
        fail "$name: ${f#"$r"} needs $needed, which nothing provides"
        continue
      fi
      pkg=""
      for other in "${!root[@]}"; do
        [[ $resolved == "${root[$other]}"/* ]] && pkg=$other
      done
      [ -n "$pkg" ] || pkg=$(owner "$resolved") || {
        fail "$name: $needed ($resolved) belongs to no package"
        continue
      }
      declares "$pkg" "${depends[$name]}" ||
        fail "$name: ${f#"$r"} needs $needed from $pkg, not in Depends"
    done
  done < <(find "$r" -type f -print0)
done

# Each clause of Depends holds on this system or among the built packages.
satisfied() {  # one alternative: name [(op version)]
  local alt=$1 pkg op ver have
  pkg=$(sed 's/ *(.*//; s/ //g' <<<"$alt")
  [ -n "${root[$pkg]:-}" ] && return 0
  have=$(dpkg-query -W -f='${Version}' "$pkg" 2>/dev/null) || return 1
  [ -n "$have" ] || return 1
  [[ $alt =~ \(([<>=]+)\ *([^\)]+)\) ]] || return 0
  op=${BASH_REMATCH[1]} ver=${BASH_REMATCH[2]}
  case $op in
    '>=') op=ge ;; '<=') op=le ;; '=') op=eq ;; '>>') op=gt ;; '<<') op=lt ;;
  esac
  dpkg --compare-versions "$have" "$op" "$ver"
}
for name in "${!root[@]}"; do
  IFS=',' read -ra clauses <<<"${depends[$name]}"
  for clause in "${clauses[@]}"; do
    ok=1
    IFS='|' read -ra alts <<<"$clause"
    for alt in "${alts[@]}"; do satisfied "$alt" && ok=0 && break; done
    [ $ok -eq 0 ] || fail "$name: dependency '$clause' cannot be met here"
  done
done

# The packaged simulator, stripped, still starts, and the packaged smppcli
# sends a message through it.
sim_exe=${root[smscsim]:-}/usr/bin/smscsim
cli_exe=${root[smppcli]:-}/usr/bin/smppcli
if [ -x "$sim_exe" ]; then
  if start_smscsim "$work/sim.log" "$sim_exe"; then
    if [ -x "$cli_exe" ]; then
      LD_LIBRARY_PATH=$libpath SMPP_PASSWORD=pw timeout 60 "$cli_exe" send \
        --host 127.0.0.1 --port "$port" --system-id deb --from 1234 \
        --to 620000001111 --text "from the package" --timeout 10 \
        >"$work/cli.log" 2>&1 ||
        { cat "$work/cli.log" >&2; fail "the packaged smppcli could not send"; }
    fi
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
    sim=""  # the EXIT trap would fail on a pid that is gone
  else
    fail "the packaged smscsim does not start"
  fi
fi

[ $failures -eq 0 ] || exit 1
echo "packages: ${!root[*]}"
