#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# z2-serve and z2-recv over TLS, and z2-recv against a peer this project did not write
# (openssl s_server), with certificates made here by the openssl command:
#   tools_over_tls.sh TOOLS_DIR SOURCE_DIR
set -euo pipefail
tools=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
work=$(mktemp -d /tmp/z2-tools-tls-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
bash "$source/tests/tls/make_certificates.sh" "$work/certs" >/dev/null
certs=$work/certs
head -c 1048576 /dev/urandom >"$work/token"

fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "--- $f" >&2; tail -5 "$f" >&2; done; exit 1; }

# Starts z2-serve with the given options; sets $port.
serve() {
  local name=$1
  shift
  "$tools/z2-serve" "$@" >"$work/$name.ports" 2>"$work/$name.serve.err" &
  pids+=($!)
  for _ in $(seq 100); do [ -s "$work/$name.ports" ] && break; sleep 0.05; done
  port=$(head -1 "$work/$name.ports")
  [ -n "$port" ] || fail "$name: z2-serve did not start"
}

for mode in callback poll; do
  serve "$mode" --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" \
    --token-file "$work/token" --count 20000 --size 16-1000
  flag=()
  [ "$mode" = poll ] && flag=(--poll)
  timeout 60 "$tools/z2-recv" "${flag[@]}" --tls-ca "$certs/ca.pem" --token-file "$work/token" \
    --check --count 20000 --status-interval 0 "localhost:$port" >"$work/$mode.out" \
    2>"$work/$mode.err" || fail "$mode: z2-recv --check over TLS"
  grep -q "token accepted (1048576 bytes)" "$work/$mode.serve.err" || fail "$mode: token"
  grep -q "TLS handshake done (TLSv1.3)" "$work/$mode.serve.err" || fail "$mode: TLS 1.3"
  echo "ok: $mode mode, 20000 frames checked over TLS with a 1 MiB token"
done

# The same frames from openssl s_server: z2-recv records exactly what the peer sent.
serve plain --token-file "$work/token" --count 3000 --size 16-1000
timeout 60 "$tools/z2-recv" --token-file "$work/token" --count 3000 --record "$work/sent.frames" \
  --status-interval 0 --no-events "127.0.0.1:$port" >/dev/null 2>"$work/record.err" ||
  fail "recording the frames"
s_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# -quiet: standard input is sent as it is, and what the client sends (its token) is not shown.
# z2-recv retries its connect until s_server listens; s_server serves that one client.
openssl s_server -accept "127.0.0.1:$s_port" -cert "$certs/server.pem" -key "$certs/server.key" \
  -quiet -naccept 1 <"$work/sent.frames" >/dev/null 2>"$work/s_server.err" &
pids+=($!)
timeout 60 "$tools/z2-recv" --tls-ca "$certs/ca.pem" --token-file "$work/token" --count 3000 \
  --record "$work/received.frames" --status-interval 0 "localhost:$s_port" >/dev/null \
  2>"$work/s_client.err" || fail "z2-recv against openssl s_server"
cmp -s "$work/sent.frames" "$work/received.frames" || fail "s_server's frames differ"
echo "ok: openssl s_server's 3000 frames arrived as sent"

# Mutual TLS, and the pin.
serve mtls --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" \
  --tls-client-ca "$certs/ca.pem" --count 100
timeout 60 "$tools/z2-recv" --tls-ca "$certs/ca.pem" --tls-cert "$certs/client.pem" \
  --tls-key "$certs/client.key" --count 100 --status-interval 0 "127.0.0.1:$port" \
  >/dev/null 2>"$work/mtls.err" || fail "a client certificate"
"$tools/z2-recv" --tls-ca "$certs/ca.pem" --duration 1.5 --status-interval 0 \
  "127.0.0.1:$port" >"$work/nocert.out" 2>"$work/nocert.err" || true
grep -q "socket_error=-106: tlsv13 alert certificate required" "$work/nocert.err" ||
  fail "no client certificate: no TLS failure reported"
pin=$(openssl x509 -in "$certs/server.pem" -pubkey -noout | openssl pkey -pubin -outform der |
  openssl dgst -sha256 -r | cut -c1-64)
serve pinned --tls-cert "$certs/server.pem" --tls-key "$certs/server.key" --count 100
timeout 60 "$tools/z2-recv" --tls-ca "$certs/ca.pem" --tls-pin "$pin" --count 100 \
  --status-interval 0 "127.0.0.1:$port" >/dev/null 2>"$work/pin.err" || fail "the right pin"
wrong=$(printf '%064d' 0)
"$tools/z2-recv" --tls-ca "$certs/ca.pem" --tls-pin "$wrong" --duration 1 --status-interval 0 \
  "127.0.0.1:$port" >/dev/null 2>"$work/wrongpin.err" || true
grep -q "certificate pin mismatch" "$work/wrongpin.err" || fail "a wrong pin was not refused"
echo "ok: client certificates and pins"
