#!/usr/bin/env bash
# tls-certs.sh DIR : a throwaway PKI for the TLS tests, made with the openssl
# command (EC P-256 keys, fast to make). Writes into DIR:
#   ca.pem / ca.key          the test CA the clients are told to trust
#   server.pem / server.key  signed by it, for localhost, pop3.brelvik.test
#                            and 127.0.0.1 (valid for 30 days)
#   expired.pem / expired.key signed by it for expired.brelvik.test, valid
#                            only in 2020 (openssl ca can backdate, x509 cannot)
#   other-ca.pem             a CA nobody signed anything with
#   other.pem / other.key    signed by other-ca for the same names as server.pem
# Idempotent: an existing complete set is kept.
set -euo pipefail
dir=${1:?usage: tls-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
[[ -s ca.pem && -s server.pem && -s expired.pem && -s other.pem ]] && exit 0

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
ca() { # NAME SUBJECT
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 30 -sha256 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out "$1.pem" 2>/dev/null
}
leaf() { # NAME CA SAN
  key "$1.key"
  openssl req -new -key "$1.key" -subj "/CN=${3%%,*}" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
names=DNS:localhost,DNS:pop3.brelvik.test,IP:127.0.0.1
ca ca "/CN=brelvik test CA"
ca other-ca "/CN=brelvik other CA"
leaf server ca localhost "$names"
leaf other other-ca localhost "$names"

# The expired one through `openssl ca`, which takes explicit dates.
key expired.key
openssl req -new -key expired.key -subj "/CN=expired.brelvik.test" -out expired.csr 2>/dev/null
mkdir -p ca-db
: >ca-db/index.txt
echo 01 >ca-db/serial
cat >ca-db/ca.cnf <<CNF
[ca]
default_ca = test
[test]
database = ca-db/index.txt
serial = ca-db/serial
new_certs_dir = ca-db
default_md = sha256
policy = any
copy_extensions = none
x509_extensions = leaf
[any]
commonName = supplied
[leaf]
subjectAltName = DNS:expired.brelvik.test
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
CNF
openssl ca -batch -config ca-db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr \
  -startdate 20200101000000Z -enddate 20200201000000Z -notext -out expired.pem 2>/dev/null
# Servers read the chain (leaf, then CA) from one file.
for n in server expired; do cat "$n.pem" ca.pem >"$n-chain.pem"; done
cat other.pem other-ca.pem >other-chain.pem
chmod 0644 ./*.pem
chmod 0600 ./*.key
