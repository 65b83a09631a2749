#!/usr/bin/env bash
# The loader's signature check (scripts/verify-signature.sh) passes the
# loader as NuGet ships it and refuses a changed byte, another signer, other
# roots, and a file whose signature is sound but chains to a root of its own.
#   loader_signature_test.sh WEBVIEW2LOADER_DLL
set -uo pipefail
dll=$1
here=$(cd "$(dirname "$0")/../.." && pwd)
verify=$here/scripts/verify-signature.sh pins=$here/packaging/windows/webview2/loader-signature.txt
work=$(mktemp -d /tmp/pb-signature.XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0

# case NAME WANT_STATUS PATTERN FILE [PINS]
case_() {
  local name=$1 want=$2 pattern=$3 got
  shift 3
  bash "$verify" "$@" >"$work/out" 2>&1
  got=$?
  if [ "$got" = "$want" ] && grep -q -- "$pattern" "$work/out"; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name: exit $got, want $want with '$pattern':"; sed 's/^/    /' "$work/out"; failed=$((failed + 1))
  fi
}

case_ "the loader as shipped" 0 'signed by Microsoft Corporation' "$dll"

cp "$dll" "$work/changed.dll"
printf '\x90' | dd of="$work/changed.dll" bs=1 seek=4096 conv=notrunc status=none
case_ "one byte changed" 1 'does not verify' "$work/changed.dll"

sed 's/^signer-subject .*/signer-subject \/C=US\/O=Someone Else\/CN=Someone Else/' "$pins" >"$work/other-signer.txt"
case_ "another pinned signer" 1 'not the pinned' "$dll" "$work/other-signer.txt"

ts=$(sed -n 's/^timestamp-root-sha256 //p' "$pins")
sed "s/^code-signing-root-sha256 .*/code-signing-root-sha256 $ts/" "$pins" >"$work/other-root.txt"
case_ "another pinned root" 1 'does not verify' "$dll" "$work/other-root.txt"

# A sound signature by a key of our own, whose root is in the bundles given:
# it verifies as a chain, but not to the pinned roots.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Not The Signer" -addext "extendedKeyUsage=codeSigning" \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
osslsigncode remove-signature -in "$dll" -out "$work/unsigned.dll" >/dev/null 2>&1
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -h sha256 -in "$work/unsigned.dll" \
  -out "$work/resigned.dll" >/dev/null 2>&1
PB_TRUSTED_ROOTS="$work/cert.pem" case_ "a sound chain to a root not pinned" 1 'pinned code-signing root' \
  "$work/resigned.dll"
case_ "the same against the pinned roots" 1 'does not verify' "$work/resigned.dll"
case_ "an unsigned loader" 1 'does not verify' "$work/unsigned.dll"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
