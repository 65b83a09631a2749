#!/usr/bin/env bash
# The Windows installer (scripts/windows-package.sh) under wine's msiexec, in
# a throw-away prefix: install, upgrade from an older build, refusal of a
# downgrade, a rebuild of the same version replacing the installed one, a
# clean uninstall; then signing with a throw-away certificate.
#   msi_wine_test.sh FILES_DIR [SDK_LOADER]
# FILES_DIR holds pellowbank.exe, pellowbank-cli.exe, pellowbank-service.exe and WebView2Loader.dll;
# SDK_LOADER, when given, is the SDK's loader, which the packaged one must be
# (the tests' stand-in engine has the same name and must never ship).
# Needs wixl, msitools, osslsigncode, openssl and wine64.
set -uo pipefail
files=$(cd "$1" && pwd) || exit 1
sdk_loader=${2:-}
here=$(cd "$(dirname "$0")/../.." && pwd)
package=$here/scripts/windows-package.sh
wine=${PB_WINE64:-/usr/lib/wine/wine64}
wineserver=$(dirname "$wine")/wineserver
work=$(mktemp -d /tmp/pb-wine-msi.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all
# Shortcuts would otherwise become menu entries and icons in the real $HOME,
# and a fresh prefix sometimes makes menu folders there even so.
export WINEDLLOVERRIDES=winemenubuilder.exe=d HOME=$work/home
mkdir -p "$HOME"
cleanup() {
  [ -d "$WINEPREFIX" ] && "$wineserver" -k 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

passed=0 failed=0
check() {  # check NAME COMMAND...: PASS when the command succeeds
  local name=$1; shift
  if "$@"; then echo "PASS $name"; passed=$((passed + 1)); else echo "FAIL $name"; failed=$((failed + 1)); fi
}
say() { echo "    $*"; return 1; }  # a failing check's reason

# --- the package script's refusals (no wine needed)
mkdir -p "$work/nowixl" "$work/partial"
ln -s "$(command -v dirname)" "$work/nowixl/dirname"
cp "$files/pellowbank.exe" "$files/pellowbank-cli.exe" "$files/pellowbank-service.exe" "$work/partial/"
refused() {  # refused PATTERN [VAR=VALUE...] -- ARGS...: non-zero exit and PATTERN on stderr
  local pattern=$1 env=(); shift
  while [ "$1" != -- ]; do env+=("$1"); shift; done; shift
  env "${env[@]}" /bin/bash "$package" "$@" >"$work/refusal.out" 2>&1 && { say "exit 0"; return 1; }
  grep -qF "$pattern" "$work/refusal.out" || { say "no '$pattern' in:"; sed 's/^/      /' "$work/refusal.out"; return 1; }
}
while IFS='|' read -r name pattern env args; do
  # shellcheck disable=SC2086  # the table's words split on purpose
  check "package refuses $name" refused "$pattern" $env -- $args
done <<EOF
without wixl|wixl not found: install Debian's package wixl|PATH=$work/nowixl|$files $work/x 1.0.0
a missing input|missing $work/partial/WebView2Loader.dll||$work/partial $work/x 1.0.0
a version without three numbers|does not start with major.minor.patch||$files $work/x 1.0-beta
a version MSI cannot hold|does not start with major.minor.patch||$files $work/x 1.256.0
a certificate without a key|PB_SIGN_CERT and PB_SIGN_KEY go together|PB_SIGN_CERT=$work/cert.pem|$files $work/x 1.0.0
EOF

# --- three builds: an older one, a newer one, the newer version's final build
build() {  # build NAME VERSION_TEXT: $work/NAME.msi
  bash "$package" "$files" "$work/$1" "$2" >"$work/$1.out" 2>&1 || { sed 's/^/    /' "$work/$1.out"; return 1; }
  mv "$work/$1/pellowbank.msi" "$work/$1.msi"
}
check "build A (1.0.0-beta)" build a 1.0.0-beta
check "build B (1.0.1-rc.1)" build b 1.0.1-rc.1
check "build C (1.0.1)" build c 1.0.1
[ -f "$work/a.msi" ] && [ -f "$work/b.msi" ] && [ -f "$work/c.msi" ] || { echo "FAIL no MSI to test"; exit 1; }
sed -n '$p' "$work/a.out"
property() { msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v p="$2" '$1 == p { print $2 }'; }
code_a=$(property "$work/a.msi" ProductCode) code_b=$(property "$work/b.msi" ProductCode)
code_c=$(property "$work/c.msi" ProductCode)
distinct() { [ -n "$code_a" ] && [ "$code_a" != "$code_b" ] && [ "$code_b" != "$code_c" ] && [ "$code_a" != "$code_c" ]; }
check "every build has its own ProductCode" distinct
same_upgrade() { [ "$(property "$work/a.msi" UpgradeCode)" = "$(property "$work/c.msi" UpgradeCode)" ]; }
check "every build has the same UpgradeCode" same_upgrade
# Wine's msiexec puts per-machine shortcuts under the user's Programs too, so
# per-machine and 64-bit are read from the package itself.
[ "$(property "$work/a.msi" ALLUSERS)" = 1 ]; check "per-machine (ALLUSERS=1)" test $? -eq 0
[[ $(msiinfo suminfo "$work/a.msi") == *$'\nTemplate: x64;'* ]]; check "a 64-bit package (Template x64)" test $? -eq 0

# --- wine
mkdir -p "$WINEPREFIX"
# One server for the whole run rather than one per burst of wine commands,
# each shutting down 3 s after the last; cleanup ends it.
"$wineserver" -p
"$wine" wineboot -i >/dev/null 2>&1
program_files=$WINEPREFIX/drive_c/Program\ Files
dir=$program_files/Pellowbank
uninstall='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
winpath() { local p=${1//\//\\}; echo "Z:$p"; }
msiexec() {  # msiexec NAME ARGS...: wine's msiexec, quiet, with a full log in NAME.log
  local log=$work/$1.log; shift
  "$wine" msiexec "$@" /qn '/l*v' "$(winpath "$log")" >"${log%.log}.console" 2>&1
}
installs() {  # installs MSI NAME: exit 0
  msiexec "$2" /i "$(winpath "$1")" && return
  say "msiexec exit $?:"
  cat "$work/$2.console" "$work/$2.log" 2>/dev/null | tr -d '\r' | tail -n 15 | sed 's/^/      /'
  return 1
}
entry() { "$wine" reg query "$uninstall\\$1" 2>/dev/null | tr -d '\r'; }
value() { entry "$1" | awk -v n="$2" '$1 == n { sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]*/, ""); print }'; }
entry_is() {  # entry_is CODE VERSION COMMENT: the installed-programs entry
  local got
  for v in "DisplayName=Pellowbank" "Publisher=Pellowbank" "DisplayVersion=$2" "Comments=$3"; do
    got=$(value "$1" "${v%%=*}")
    [ "$got" = "${v#*=}" ] || { say "${v%%=*} is '$got', want '${v#*=}'"; return 1; }
  done
}
no_entry() { ! "$wine" reg query "$uninstall\\$1" >/dev/null 2>&1 || say "entry $1 still there"; }
entries() { "$wine" reg query "$uninstall" /s 2>/dev/null | tr -d '\r' | grep -cE '^ +DisplayName +REG_SZ +Pellowbank$'; }
one_entry() { local n; n=$(entries); [ "$n" = 1 ] || say "$n entries named Pellowbank"; }
files_in_place() {  # the installed files are the built ones
  local f
  for f in pellowbank.exe pellowbank-cli.exe pellowbank-service.exe WebView2Loader.dll; do
    cmp -s "$files/$f" "$dir/$f" || { say "$dir/$f differs or is missing"; return 1; }
  done
}
# Wine's own Programs folders: the all-users one and the user's.
shortcuts() { find "$WINEPREFIX/drive_c/ProgramData" "$WINEPREFIX/drive_c/users" -path '*/Start Menu/Programs/*' -iname '*pellowbank*' 2>/dev/null; }
shortcut_ok() {  # one shortcut, to the installed program, with the product's icon
  local lnk n
  n=$(shortcuts | wc -l)
  [ "$n" = 1 ] || { say "$n shortcuts: $(shortcuts)"; return 1; }
  lnk=$(shortcuts)
  [ "$(basename "$lnk")" = Pellowbank.lnk ] || { say "shortcut named $(basename "$lnk")"; return 1; }
  echo "    the shortcut is at ${lnk#"$WINEPREFIX/"}"
  # Paths in a .lnk are stored both as ANSI and as UTF-16 text.
  { strings -a "$lnk"; strings -a -el "$lnk"; } >"$work/lnk.txt"
  grep -qxF 'C:\Program Files\Pellowbank\pellowbank.exe' "$work/lnk.txt" || { say "the shortcut does not start pellowbank.exe"; return 1; }
  grep -qE '\\Installer\\\{[0-9A-F-]+\}\\pellowbank\.ico$' "$work/lnk.txt" || say "the shortcut has no pellowbank.ico"
}
product_icon() {  # the installed-programs icon (ARPPRODUCTICON) is published and on disk
  local path
  path=$("$wine" reg query 'HKLM\Software\Classes\Installer\Products' /s 2>/dev/null | tr -d '\r' |
    grep -E '^ +ProductIcon +REG_SZ ' | grep -F "\\$1\\pellowbank.ico" | sed 's/.*REG_SZ *//')
  [ -n "$path" ] || { say "no ProductIcon for $1"; return 1; }
  path=${path#C:\\}
  [ -s "$WINEPREFIX/drive_c/${path//\\//}" ] || say "$path is missing"
}
expected_version=$("$wine" "$files/pellowbank-cli.exe" --version 2>&1 | tr -d '\r')
[[ $expected_version == "pellowbank-cli "* ]]; check "the built pellowbank-cli.exe prints its version" test $? -eq 0
cli_runs() {  # the installed pellowbank-cli.exe prints what the built one does
  local status got
  "$wine" 'C:\Program Files\Pellowbank\pellowbank-cli.exe' --version >"$work/cli.out" 2>&1
  status=$?
  got=$(tr -d '\r' <"$work/cli.out")
  [ $status -eq 0 ] && [ "$got" = "$expected_version" ] || say "exit $status, got '$got', want '$expected_version'"
}

check "install A" installs "$work/a.msi" install-a
check "A: the three files in Program Files\\Pellowbank" files_in_place
check "A: the Start-menu shortcut" shortcut_ok
check "A: the installed-programs entry" entry_is "$code_a" 1.0.0 "Pellowbank 1.0.0-beta"
check "A: the installed-programs icon" product_icon "$code_a"
check "A: pellowbank-cli.exe --version ($expected_version)" cli_runs

check "install B over A" installs "$work/b.msi" install-b
check "B: its entry" entry_is "$code_b" 1.0.1 "Pellowbank 1.0.1-rc.1"
check "B: A's entry is gone" no_entry "$code_a"
check "B: one entry" one_entry
check "B: the files in place" files_in_place
check "B: one shortcut" shortcut_ok
check "B: pellowbank-cli.exe runs" cli_runs

# Wine's log leaves out the launch condition's message; it does show what
# tripped it. 1603 (failed) reaches the shell as 67, its low byte.
refuses_downgrade() {
  msiexec downgrade /i "$(winpath "$work/a.msi")" && { say "msiexec exit 0"; return 1; }
  tr -d '\r' <"$work/downgrade.log" >"$work/downgrade.txt"
  grep -qxF "Property(S): WIX_DOWNGRADE_DETECTED = $code_b" "$work/downgrade.txt" ||
    { say "B not detected as newer:"; grep -aE 'DETECTED|LaunchConditions|Return value' "$work/downgrade.log" | sed 's/^/      /'; return 1; }
}
check "A over B is refused" refuses_downgrade
check "refused: B's entry stays" entry_is "$code_b" 1.0.1 "Pellowbank 1.0.1-rc.1"
check "refused: one entry" one_entry
check "refused: the files stay" files_in_place

check "install C (1.0.1, as B) over B" installs "$work/c.msi" install-c
check "C: its entry" entry_is "$code_c" 1.0.1 "Pellowbank 1.0.1"
check "C: B's entry is gone" no_entry "$code_b"
check "C: one entry" one_entry

msiexec uninstall /x "$(winpath "$work/c.msi")"; check "uninstall C" test $? -eq 0
[ ! -e "$dir" ]; check "uninstalled: Program Files\\Pellowbank is gone" test $? -eq 0
[ -z "$(shortcuts)" ]; check "uninstalled: no shortcut" test $? -eq 0
check "uninstalled: no entry" no_entry "$code_c"
[ "$(entries)" = 0 ]; check "uninstalled: nothing named Pellowbank in the list" test $? -eq 0
"$wine" reg query 'HKLM\Software\Classes\Installer\Products' /s >"$work/products.txt" 2>/dev/null
! grep -q Pellowbank "$work/products.txt"; check "uninstalled: the product is unregistered" test $? -eq 0

# --- signing with a throw-away self-signed code-signing certificate
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Pellowbank test signing" \
  -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
  -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
check "a throw-away certificate" test -s "$work/cert.pem"
PB_SIGN_CERT=$work/cert.pem PB_SIGN_KEY=$work/key.pem check "build a signed MSI" build signed 1.0.1
mkdir -p "$work/extracted"
msiextract -C "$work/extracted" "$work/signed.msi" >/dev/null
inside=$work/extracted/Pellowbank
# osslsigncode 2.5 (Debian 12) and 2.9 take the same verify flags.
signed_ok() {  # signed_ok FILE: verifies against the throw-away certificate, with our description
  osslsigncode verify -in "$1" -CAfile "$work/cert.pem" >"$work/verify.out" 2>&1 &&
    grep -q 'Text description: Pellowbank$' "$work/verify.out" ||
    { say "osslsigncode verify:"; grep -E 'Failed|failed|error|Text description' "$work/verify.out" | sed 's/^/      /'; return 1; }
}
check "signed: the MSI" signed_ok "$work/signed.msi"
check "signed: pellowbank.exe inside the MSI" signed_ok "$inside/pellowbank.exe"
check "signed: pellowbank-cli.exe inside the MSI" signed_ok "$inside/pellowbank-cli.exe"
check "signed: pellowbank-service.exe inside the MSI" signed_ok "$inside/pellowbank-service.exe"
cmp -s "$files/WebView2Loader.dll" "$inside/WebView2Loader.dll"
check "WebView2Loader.dll is packaged as it came (its own signature)" test $? -eq 0
if [ -n "$sdk_loader" ]; then
  cmp -s "$sdk_loader" "$inside/WebView2Loader.dll"
  check "the packaged WebView2Loader.dll is the SDK's, not a test stand-in" test $? -eq 0
fi
! osslsigncode verify -in "$work/signed.msi" -CAfile /etc/ssl/certs/ca-certificates.crt >/dev/null 2>&1
check "signed: a chain to other roots does not verify" test $? -eq 0
got=$("$wine" "$inside/pellowbank-cli.exe" --version 2>&1 | tr -d '\r')
[ "$got" = "$expected_version" ]; check "signed pellowbank-cli.exe still runs ($got)" test $? -eq 0

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
