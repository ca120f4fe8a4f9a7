#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Programs across the 1.0 / 1.1 line, with the library of BUILD (1.1):
#  - the C program of 1.0.0, built against 1.0.0's header and library (the tree at 07b2555),
#    runs unchanged with this library in place of 1.0.0's, and binds to ZEVA2_ROZ_OVUDID_1 only;
#  - a program that calls z2_ezovev_create_tls, built against this tree, refuses to load on the
#    1.0.0 library ("version ZEVA2_ROZ_OVUDID_1.1 not found") instead of connecting in the clear.
#   old_and_new_programs.sh BUILD SOURCE
# Exit 77 (skipped) when the source has no git history to take 1.0.0 from.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
readonly released=07b2555
if ! git -C "$source" cat-file -e "$released^{commit}" 2>/dev/null; then
  echo "skipped: $released is not in the history of $source" >&2
  exit 77
fi
work=$(mktemp -d /tmp/z2-old-programs-XXXXXX)
trap 'rm -rf "$work"' EXIT

echo "== building 1.0.0's library from $released"
mkdir -p "$work/src"
git -C "$source" archive "$released" | tar -x -C "$work/src"
cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZ2_BUILD_TESTS=OFF -DZ2_BUILD_TOOLS=OFF -DZ2_BUILD_PYTHON=OFF >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
ninja -C "$work/build" -j4 zeva2_roz_ovudid >"$work/ninja.log" 2>&1 || { cat "$work/ninja.log"; exit 1; }
mkdir -p "$work/old" "$work/new"
cp -P "$work/build"/zeva2_roz_ovudid.so* "$work/old/"
cp -P "$build"/zeva2_roz_ovudid.so* "$work/new/"

echo "== the 1.0.0 program"
cc -std=c99 -o "$work/e2e_client" -I"$work/src/include" "$work/src/tests/c/e2e_client.c" \
  "$work/old/zeva2_roz_ovudid.so.1"
symbols=$(objdump -T "$work/e2e_client")
if grep z2_ezovev_ <<<"$symbols" | grep -v '(ZEVA2_ROZ_OVUDID_1) '; then
  echo "FAIL: the 1.0.0 program asks for another version node" >&2
  exit 1
fi
# A server of the plain protocol: takes the token, sends "message <i>" frames, waits for the close.
port_file="$work/port"
python3 - "$port_file" 20 <<'PY' &
import socket, struct, sys
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
open(sys.argv[1], "w").write(str(listener.getsockname()[1]))
listener.settimeout(60)
peer, _ = listener.accept()
peer.settimeout(60)
token = b"c-program-token"
got = b""
while len(got) < len(token):
    chunk = peer.recv(len(token) - len(got))
    if not chunk:
        sys.exit(1)
    got += chunk
if got != token:
    sys.exit(1)
for i in range(int(sys.argv[2])):
    payload = b"message %d" % i
    peer.sendall(struct.pack("<I", len(payload)) + payload)
peer.recv(1)
PY
server=$!
for _ in $(seq 100); do [ -s "$port_file" ] && break; sleep 0.1; done
[ -s "$port_file" ] || { echo "FAIL: the server did not start" >&2; exit 1; }
# Read whole before matching: grep -q would stop reading and fail the pipeline with SIGPIPE.
loaded=$(LD_LIBRARY_PATH="$work/new" ldd "$work/e2e_client")
grep -q "$work/new/zeva2_roz_ovudid.so.1" <<<"$loaded" ||
  { echo "FAIL: the program would not load the 1.1 library: $loaded" >&2; exit 1; }
LD_LIBRARY_PATH="$work/new" timeout 60 "$work/e2e_client" "$(cat "$port_file")" 20 >"$work/run.log" ||
  { echo "FAIL: the 1.0.0 program failed with the 1.1 library" >&2; cat "$work/run.log"; exit 1; }
wait "$server" || { echo "FAIL: the server saw a wrong token or no client" >&2; exit 1; }
echo "ok: the 1.0.0 program received every message through the 1.1 library"

echo "== a 1.1 program on the 1.0.0 library"
cat >"$work/tls_program.c" <<'C'
#include <stdio.h>
#include "zeva2_roz_ovudid.h"
int main(void) {
  z2_ezovev_tls_config tls;
  z2_ezovev_tls_config_init(&tls);
  printf("%u\n", tls.struct_size);
  return 0;
}
C
cc -std=c99 -o "$work/tls_program" -I"$source/include" "$work/tls_program.c" \
  "$work/new/zeva2_roz_ovudid.so.1"
LD_LIBRARY_PATH="$work/new" "$work/tls_program" >/dev/null
if LD_LIBRARY_PATH="$work/old" "$work/tls_program" >"$work/old.log" 2>&1; then
  echo "FAIL: a program that needs 1.1 ran on the 1.0.0 library" >&2
  exit 1
fi
grep -q "version \`ZEVA2_ROZ_OVUDID_1.1' not found" "$work/old.log" ||
  { echo "FAIL: unexpected loader message:" >&2; cat "$work/old.log" >&2; exit 1; }
echo "ok: $(head -1 "$work/old.log")"
