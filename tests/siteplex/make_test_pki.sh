#!/bin/sh
# Writes the certificates the client tests need into $1: a test authority (built into the test
# variant of the client), a server certificate for "kvositeplex" from it, one for another host
# name from it, and one for "kvositeplex" from an authority the client does not trust.
# All keys are ECDSA P-256, signatures SHA-256.
set -eu
out=$1
mkdir -p "$out"
cd "$out"

key() { openssl ecparam -name prime256v1 -genkey -noout -out "$1"; }

authority() {  # name, common name
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 3650 -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -out "$1.pem"
}

server() {  # name, host name, authority
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  printf 'subjectAltName=DNS:%s\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -sha256 -days 3650 \
    -extfile "$1.ext" -out "$1.pem"
  rm -f "$1.csr" "$1.ext"
}

authority test-ca "Tervano Test Authority"
authority other-ca "Untrusted Test Authority"
server server-kvositeplex kvositeplex test-ca
server server-otherhost otherhost test-ca
server server-wrongca kvositeplex other-ca
