#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Makes the certificates the TLS tests use, in DIR, with the openssl command:
#   ca.pem            the test CA (ca.key)
#   server.pem        for localhost and 127.0.0.1, signed by the CA (server.key)
#   other.pem         for other.test only, signed by the CA (other.key)
#   expired.pem       for localhost and 127.0.0.1, valid in January 2020 only (server.key)
#   selfsigned.pem    for localhost and 127.0.0.1, signed by itself (selfsigned.key)
#   client.pem        a client certificate signed by the CA (client.key)
#   rogue-ca.pem      a second CA that signed nothing the servers use
# openssl 3 refuses negative days, so the expired one goes through "openssl ca" with fixed dates.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "make_certificates: failed: $*" >&2; "$@"; exit 1; }; }
key() { quiet openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1"; }

key ca.key
quiet openssl req -x509 -new -key ca.key -out ca.pem -days 30 -subj "/CN=z2 test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
key rogue-ca.key
quiet openssl req -x509 -new -key rogue-ca.key -out rogue-ca.pem -days 30 -subj "/CN=z2 rogue CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign

signed() {  # NAME SUBJECT EXTENSIONS [KEY]
  local name=$1 subject=$2 extensions=$3 keyfile=${4:-$1.key}
  [ -f "$keyfile" ] || key "$keyfile"
  printf '%s\n' "$extensions" >"$name.ext"
  quiet openssl req -new -key "$keyfile" -out "$name.csr" -subj "$subject"
  quiet openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out "$name.pem" -days 30 -extfile "$name.ext"
}
server_ext='subjectAltName=DNS:localhost,IP:127.0.0.1
extendedKeyUsage=serverAuth'
signed server "/CN=localhost" "$server_ext"
signed other "/CN=other.test" 'subjectAltName=DNS:other.test
extendedKeyUsage=serverAuth'
signed client "/CN=z2 test client" 'extendedKeyUsage=clientAuth'

# The expired one: the CA's database, and dates in the past.
mkdir -p ca-db
: >ca-db/index.txt
echo 1000 >ca-db/serial
cat >ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
dir = $PWD/ca-db
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $PWD/ca.pem
private_key = $PWD/ca.key
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
CNF
printf '%s\n' "$server_ext" >expired.ext
quiet openssl req -new -key server.key -out expired.csr -subj "/CN=localhost"
quiet openssl ca -batch -config ca-db/ca.cnf -in expired.csr -out expired.pem -notext \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile expired.ext

key selfsigned.key
quiet openssl req -x509 -new -key selfsigned.key -out selfsigned.pem -days 30 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1"
