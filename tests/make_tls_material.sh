#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Writes the keys and certificates of the TLS tests into DIR: a CA and a second CA that nobody trusts; a
# server certificate for localhost, 127.0.0.1 and ::1, one for another name and an expired one; a client
# certificate of each CA; and two pre-shared keys. Elliptic-curve keys, since they are made in no time.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
ca() {
    key "$1"
    openssl req -x509 -new -key "$1.key" -out "$1.crt" -days 30 -subj "/CN=$2" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
}
# leaf NAME CA DAYS SUBJECT-ALT-NAMES USAGE
leaf() {
    key "$1"
    openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$4" "$5" >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.crt" -CAkey "$2.key" -CAcreateserial -out "$1.crt" -days "$3" \
        -extfile "$1.ext" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}
ca ca "Test CA"
ca other-ca "Other CA"
leaf server ca 30 "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth
leaf wrong-name ca 30 "DNS:other.example" serverAuth
leaf expired ca -1 "DNS:localhost,IP:127.0.0.1" serverAuth
leaf client ca 30 "DNS:client.example" clientAuth
leaf stranger other-ca 30 "DNS:client.example" clientAuth
openssl rand -hex 32 >psk.hex
openssl rand -hex 32 >other-psk.hex
chmod 600 ./*.key psk.hex other-psk.hex
