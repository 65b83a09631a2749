#!/usr/bin/env bash
# Builds the Windows installer from the cross-built files:
#   windows-package.sh FILES_DIR OUT_DIR VERSION_TEXT
# FILES_DIR holds pellowbank.exe, pellowbank-cli.exe, pellowbank-service.exe and WebView2Loader.dll;
# OUT_DIR gets pellowbank.msi. VERSION_TEXT is the build's version ("1.0.0-beta");
# its numeric part before any '-' or '+' is the MSI version.
# With PB_SIGN_CERT and PB_SIGN_KEY (PEM certificate and unencrypted key) both
# programs are signed before packaging and the MSI after it.
# Needs wixl, msiinfo and msibuild (Debian packages wixl, msitools), and
# osslsigncode, perl and the .NET SDK's trusted roots to check the loader's
# signature (scripts/verify-signature.sh).
set -euo pipefail

die() { echo "windows-package: $*" >&2; exit 1; }

[ $# -eq 3 ] || die "usage: windows-package.sh FILES_DIR OUT_DIR VERSION_TEXT"
files=$1 out=$2 text=$3
here=$(cd "$(dirname "$0")/.." && pwd)
wxs=$here/packaging/windows/pellowbank.wxs
icon=$here/packaging/windows/pellowbank.ico
cert=${PB_SIGN_CERT:-} key=${PB_SIGN_KEY:-}

command -v wixl >/dev/null 2>&1 || die "wixl not found: install Debian's package wixl"
for tool in msiinfo msibuild; do
  command -v $tool >/dev/null 2>&1 || die "$tool not found: install Debian's package msitools"
done

# MSI versions are three numbers, the first two below 256 and the third below 65536.
version=${text%%[-+]*}
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" -lt 256 ] &&
  [ "${BASH_REMATCH[2]}" -lt 256 ] && [ "${BASH_REMATCH[3]}" -lt 65536 ] ||
  die "version '$text' does not start with major.minor.patch (below 256.256.65536)"

names=(pellowbank.exe pellowbank-cli.exe pellowbank-service.exe WebView2Loader.dll)
for f in "${names[@]}"; do
  [ -f "$files/$f" ] || die "missing $files/$f"
done
[ -f "$icon" ] || die "missing $icon"
# The loader is the one file we ship but do not build: only the pinned signer's.
bash "$here/scripts/verify-signature.sh" "$files/WebView2Loader.dll" >/dev/null ||
  die "WebView2Loader.dll's signature was refused"

signing=0
if [ -n "$cert" ] || [ -n "$key" ]; then
  [ -n "$cert" ] && [ -n "$key" ] || die "PB_SIGN_CERT and PB_SIGN_KEY go together: set both or neither"
  [ -f "$cert" ] || die "missing certificate $cert"
  [ -f "$key" ] || die "missing key $key"
  command -v osslsigncode >/dev/null 2>&1 || die "osslsigncode not found: install Debian's package osslsigncode"
  signing=1
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "${TMPDIR:-/tmp}/pb-msi.XXXXXX")
trap 'rm -rf "$stage"' EXIT

sign() {  # sign FILE: in place, SHA-256, no time stamp (this runs offline)
  osslsigncode sign -certs "$cert" -key "$key" -h sha256 -n Pellowbank \
    -in "$1" -out "$1.signed" >"$stage/sign.log" 2>&1 ||
    { cat "$stage/sign.log" >&2; die "signing $(basename "$1") failed"; }
  mv "$1.signed" "$1"
}

for f in "${names[@]}"; do cp "$files/$f" "$stage/"; done
cp "$icon" "$stage/"
if [ $signing -eq 1 ]; then
  sign "$stage/pellowbank.exe"
  sign "$stage/pellowbank-cli.exe"
  sign "$stage/pellowbank-service.exe"
fi

msi=$out/pellowbank.msi
rm -f "$msi"
# wixl looks up sources relative to the .wxs file's folder.
rel=$(realpath --relative-to="$(dirname "$wxs")" "$stage")
wixl -a x64 -D "Version=$version" -D "VersionText=$text" -D "SourceDir=$rel" -o "$stage/pellowbank.msi" "$wxs" ||
  die "wixl failed"
# wixl's MajorUpgrade leaves the same version out; make its maximum inclusive
# (+512) so a rebuild, or 1.0.0 after 1.0.0-rc, replaces the installed one
# instead of landing beside it. Attributes is part of the Upgrade table's key,
# which SQL UPDATE cannot change, so the table goes out and back in.
mkdir "$stage/tables"
msiinfo export "$stage/pellowbank.msi" Upgrade |
  awk 'BEGIN { FS = OFS = "\t" }
       NR > 3 && $7 ~ /^WIX_UPGRADE_DETECTED\r?$/ { if (int($5 / 512) % 2 == 0) $5 += 512; n++ }
       { print } END { exit n != 1 }' >"$stage/tables/Upgrade.idt" &&
  msibuild "$stage/pellowbank.msi" -i "$stage/tables/Upgrade.idt" ||
  die "could not make the upgrade take in the same version"
if [ $signing -eq 1 ]; then sign "$stage/pellowbank.msi"; fi
mv "$stage/pellowbank.msi" "$msi"

echo "$msi $(stat -c %s "$msi") bytes"
