#!/usr/bin/env bash
# Checks the Authenticode signature of a file we ship but do not build (the
# WebView2 loader) against pinned roots and a pinned signer, not just any
# chain a signature carries:
#   verify-signature.sh FILE [PINS]
# PINS (default: packaging/windows/webview2/loader-signature.txt) gives the
# SHA-256 fingerprints of the code-signing and time-stamp roots and the
# signer's subject and issuer. The roots are taken, by fingerprint, from the
# .NET SDK's trusted-root bundles (PB_TRUSTED_ROOTS: other PEM bundles). The
# chain is checked at the signature's time stamp, as Windows does; revocation
# lists are not fetched (a build has no network).
set -euo pipefail
die() { echo "verify-signature: $*" >&2; exit 1; }
here=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || die "usage: verify-signature.sh FILE [PINS]"
file=$1 pins=${2:-$here/packaging/windows/webview2/loader-signature.txt}
[ -f "$file" ] || die "missing $file"
command -v osslsigncode >/dev/null 2>&1 || die "osslsigncode not found: install Debian's package osslsigncode"
command -v perl >/dev/null 2>&1 || die "perl not found: install Debian's package perl"
pin() { sed -n "s/^$1 //p" "$pins"; }
code_root=$(pin code-signing-root-sha256) ts_root=$(pin timestamp-root-sha256)
subject=$(pin signer-subject) issuer=$(pin signer-issuer)
[ -n "$code_root" ] && [ -n "$ts_root" ] && [ -n "$subject" ] && [ -n "$issuer" ] || die "$pins lacks a pin"

if [ -n "${PB_TRUSTED_ROOTS:-}" ]; then
  read -ra bundles <<<"$PB_TRUSTED_ROOTS"
else
  command -v dotnet >/dev/null 2>&1 || die "the .NET SDK (dotnet) holds the trusted roots; it is not installed"
  shopt -s nullglob
  bundles=("$(dirname "$(readlink -f "$(command -v dotnet)")")"/sdk/*/trustedroots/*.pem)
  shopt -u nullglob
fi
[ ${#bundles[@]} -gt 0 ] || die "no trusted-root bundle found"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pb-verify.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
# The two pinned roots, by fingerprint (the SHA-256 of the DER form), in one
# pass over the bundles (perl: a process per certificate would take seconds).
perl -MMIME::Base64 -MDigest::SHA=sha256_hex -e '
  my $dir = shift;
  my %want = (code => lc(shift) =~ s/://gr, ts => lc(shift) =~ s/://gr);
  local $/; my $all = join "", map { open my $f, "<", $_ or die "$_: $!"; <$f> } @ARGV;
  while ($all =~ /(-----BEGIN CERTIFICATE-----\n(.*?)-----END CERTIFICATE-----\n?)/sg) {
    my ($pem, $sum) = ($1, sha256_hex(decode_base64($2)));
    for my $role (grep { $want{$_} eq $sum } keys %want) {
      open my $out, ">", "$dir/$role-root.pem" or die; print $out $pem;
    }
  }' "$tmp" "$code_root" "$ts_root" "${bundles[@]}"
[ -f "$tmp/code-root.pem" ] || die "the pinned code-signing root ($code_root) is in none of ${bundles[*]}"
[ -f "$tmp/ts-root.pem" ] || die "the pinned time-stamp root ($ts_root) is in none of ${bundles[*]}"

out=$tmp/verify.txt
osslsigncode verify -in "$file" -CAfile "$tmp/code-root.pem" -TSA-CAfile "$tmp/ts-root.pem" -ignore-crl >"$out" 2>&1 &&
  grep -qx 'Signature verification: ok' "$out" && grep -qx 'Timestamp Server Signature verification: ok' "$out" ||
  { tail -n 15 "$out" >&2; die "$file: the signature or its time stamp does not verify against the pinned roots"; }
# The primary signature's signer: the first subject and issuer after its heading.
signer() { awk -v key="$1" '/^Signer.s certificate:/ { on = 1 } on && $1 == key { sub(/^[^\/]*/, ""); print; exit }' "$out"; }
got_subject=$(signer Subject:) got_issuer=$(signer Issuer)
[ "$got_subject" = "$subject" ] || die "$file is signed by '$got_subject', not the pinned '$subject'"
[ "$got_issuer" = "$issuer" ] || die "$file's signer was issued by '$got_issuer', not the pinned '$issuer'"
echo "verify-signature: $(basename "$file") signed by ${subject##*CN=}, checked against the pinned roots"
