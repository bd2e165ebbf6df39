#!/bin/sh
# Signs a program for a roll-out: writes PROGRAM.sig, a detached CMS
# signature of its bytes, which stations check against their trust store
# and their configured publisher (the signer certificate's common name).
#
#   tools/sign_program.sh PROGRAM KEY.pem CERT.pem [CHAIN.pem]
#       CERT must allow code signing (extendedKeyUsage=codeSigning); CHAIN
#       holds intermediate certificates, if any, to ship with the signature.
#
#   tools/sign_program.sh --make-test-cert DIR PUBLISHER
#       makes a throwaway root (DIR/ca.pem, DIR/ca.key) and a code-signing
#       certificate for PUBLISHER (DIR/signer.pem, DIR/signer.key), valid
#       for 2 days. For tests only.
set -e
if [ "$1" = "--make-test-cert" ]; then
  [ $# -eq 3 ] || { echo "usage: $0 --make-test-cert DIR PUBLISHER" >&2; exit 2; }
  dir="$2"; pub="$3"
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=KvStation Test Root" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=$pub" -keyout "$dir/signer.key" -out "$dir/signer.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    > "$dir/signer.ext"
  openssl x509 -req -in "$dir/signer.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
    -days 2 -extfile "$dir/signer.ext" -out "$dir/signer.pem" 2>/dev/null
  rm -f "$dir/signer.csr" "$dir/signer.ext"
  exit 0
fi
[ $# -ge 3 ] && [ $# -le 4 ] || { echo "usage: $0 PROGRAM KEY.pem CERT.pem [CHAIN.pem]" >&2; exit 2; }
prog="$1"; key="$2"; cert="$3"; chain="$4"
[ -f "$prog" ] || { echo "$0: no such program: $prog" >&2; exit 1; }
set -- -sign -binary -md sha256 -in "$prog" -signer "$cert" -inkey "$key" -outform DER -out "$prog.sig.tmp"
[ -n "$chain" ] && set -- "$@" -certfile "$chain"
openssl cms "$@"
mv "$prog.sig.tmp" "$prog.sig"
echo "signed: $prog.sig"
