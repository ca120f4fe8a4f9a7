#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs everything into temporary prefixes, once with the plain lib directory and once with
# Debian's multiarch one, and builds the examples against each install through pkg-config and
# through find_package. Every program runs without LD_LIBRARY_PATH against the installed
# z2-serve, so each must carry its own way to the library.
#   tests/consumers.sh BUILD_DIR SOURCE_DIR [-Werror]
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
werror=${3:-} # the build's own choice (Z2_WERROR)
work=$(mktemp -d)
server_pid=0
cleanup() {
  [ "$server_pid" -eq 0 ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# A step that fails under set -e says which one: most steps keep their output to themselves.
trap 'echo "consumers: line $LINENO failed: $BASH_COMMAND" >&2' ERR
unset LD_LIBRARY_PATH
fail() {
  echo "consumers: $*" >&2
  exit 1
}
# Every step is bounded: a hung program fails the test instead of stalling it, and says so. A
# compile on two busy cores takes minutes, a run of an example a second.
bounded_for() {
  local seconds=$1 status=0
  shift
  timeout "$seconds" "$@" || status=$?
  [ "$status" -ne 124 ] || echo "consumers: over $seconds s, stopped: $*" >&2
  return "$status"
}
bounded() { bounded_for 120 "$@"; }
bounded_build() { bounded_for 600 "$@"; }

multiarch=$(cc -print-multiarch)
printf '%s' 's3cret' >"$work/token.bin"

# libdir_of BUILD: the CMAKE_INSTALL_LIBDIR a build tree was configured with.
libdir_of() { sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$1/CMakeCache.txt"; }

# start_server PREFIX: the installed z2-serve on a free port, five frames per connection.
start_server() {
  : >"$work/port"
  "$1/bin/z2-serve" --port 0 --token-file "$work/token.bin" --count 5 >"$work/port" 2>"$work/serve.log" &
  server_pid=$!
  for _ in $(seq 200); do
    [ -s "$work/port" ] && break
    sleep 0.05
  done
  read -r port <"$work/port" || fail "z2-serve did not start: $(cat "$work/serve.log")"
}
stop_server() {
  kill "$server_pid" && wait "$server_pid" || true
  server_pid=0
}

check_layout() {
  local tree=$1 libdir=$2
  local prefix="$work/prefix-${libdir//\//-}"
  local full_libdir="$prefix/$libdir"
  echo "== libdir $libdir"
  bounded_build cmake --install "$tree" --prefix "$prefix" >/dev/null
  [ -f "$full_libdir/zeva2_roz_ovudid.so.1" ] || fail "no library in $full_libdir"
  "$prefix/bin/z2-recv" --version >/dev/null || fail "the installed z2-recv does not run"

  # pkg-config: absolute, normalised paths and the run-time path.
  export PKG_CONFIG_PATH="$full_libdir/pkgconfig"
  local cflags libs
  cflags=$(echo $(pkg-config --cflags zeva2_roz_ovudid))
  libs=$(echo $(pkg-config --libs zeva2_roz_ovudid))
  [ "$cflags" = "-I$prefix/include" ] || fail "pkg-config --cflags gives '$cflags'"
  [ "$libs" = "-L$full_libdir -Wl,-rpath,$full_libdir -l:zeva2_roz_ovudid.so" ] ||
    fail "pkg-config --libs gives '$libs'"

  start_server "$prefix"
  local out="$work/out-${libdir//\//-}"
  mkdir -p "$out"
  cc -std=c99 -Wall -Wextra -pedantic ${werror:+"$werror"} "$source/examples/receive.c" \
    $(pkg-config --cflags --libs zeva2_roz_ovudid) -o "$out/receive_pc"
  c++ -std=c++17 -Wall -Wextra -pedantic ${werror:+"$werror"} "$source/examples/receive.cpp" \
    $(pkg-config --cflags --libs zeva2_roz_ovudid) -pthread -o "$out/receive_cpp_pc"
  bounded "$out/receive_pc" 5 "$port" >/dev/null || fail "receive (pkg-config) failed"
  bounded "$out/receive_cpp_pc" 5 "$port" >/dev/null || fail "receive_cpp (pkg-config) failed"

  # find_package, without CMake's own build-tree run-time path: the package's must do.
  bounded_build cmake -S "$source/examples" -B "$out/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_SKIP_BUILD_RPATH=ON >/dev/null
  bounded_build cmake --build "$out/cmake" >/dev/null
  bounded "$out/cmake/receive" 5 "$port" >/dev/null || fail "receive (find_package) failed"
  bounded "$out/cmake/receive_cpp" 5 "$port" >/dev/null || fail "receive_cpp (find_package) failed"
  stop_server
}

# The build tree as it is, and a second small build with the other layout.
tree_libdir=$(libdir_of "$build")
if [ "$tree_libdir" = "lib/$multiarch" ]; then other_libdir=lib; else other_libdir="lib/$multiarch"; fi
bounded_build cmake -S "$source" -B "$work/build-other" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DZ2_BUILD_TESTS=OFF -DCMAKE_INSTALL_LIBDIR="$other_libdir" >/dev/null
bounded_build cmake --build "$work/build-other" -j 4 --target zeva2_roz_ovudid z2-serve z2-recv z2_python_native >/dev/null
check_layout "$build" "$tree_libdir"
check_layout "$work/build-other" "$other_libdir"

# Installed into a directory the loader searches, the pkg-config file adds no run-time path.
DESTDIR="$work/stage" bounded cmake --install "$build" --prefix /usr --component Development >/dev/null
pc="$work/stage/usr/$tree_libdir/pkgconfig/zeva2_roz_ovudid.pc"
grep -qx "libdir=/usr/$tree_libdir" "$pc" || fail "staged .pc: $(cat "$pc")"
! grep -q rpath "$pc" || fail "a run-time path into /usr/$tree_libdir: $(cat "$pc")"
echo "consumers built and ran against lib and lib/$multiarch installs"
