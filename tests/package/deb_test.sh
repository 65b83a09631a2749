#!/usr/bin/env bash
# The Linux package: what it holds and says, and (with a fresh-root tool) an
# install with apt resolving the dependencies in a fresh Debian root, the
# programs run there, and a removal that leaves only the user's files.
#   deb_test.sh DEB [FRESH_MACHINE_TOOL]
set -uo pipefail
deb=$(readlink -f "$1") tool=${2:-}
work=$(mktemp -d /tmp/pb-deb-test.XXXXXX)
root=""
cleanup() {
  [ -n "$root" ] && "$tool" --remove "$root" >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source=../support/cli_checks.sh
source "$(dirname "$0")/../support/cli_checks.sh"

dpkg-deb -f "$deb" >"$work/control"; check "control fields" 0 $? '^Package: pellowbank$' "$work/control"
grep -qE '^Depends: .*libwebkit2gtk-4\.1-0.*libsodium23|^Depends: .*libsodium23.*libwebkit2gtk-4\.1-0' "$work/control"
check "dependencies computed from the binaries" 0 $?
dpkg-deb -c "$deb" | awk '{print $6}' >"$work/files"
for f in usr/bin/pellowbank usr/bin/pellowbank-cli usr/share/applications/pellowbank.desktop \
         usr/share/icons/hicolor/256x256/apps/pellowbank.png 'usr/lib/systemd/user/pellowbank-tunnel@.service' \
         usr/share/man/man1/pellowbank-cli.1.gz usr/share/doc/pellowbank/copyright \
         usr/share/bash-completion/completions/pellowbank-cli usr/share/zsh/vendor-completions/_pellowbank-cli \
         usr/share/fish/vendor_completions.d/pellowbank-cli.fish; do
  grep -qxF "./$f" "$work/files"; check "holds $f" 0 $?
done
grep -q 'devserver\|sample-site\|unit-template' "$work/files"; check "no development tools" 1 $?
dpkg-deb -x "$deb" "$work/x"
desktop-file-validate "$work/x/usr/share/applications/pellowbank.desktop" >"$work/dfv" 2>&1
check "the desktop entry validates" 0 $?
grep -qxF 'ExecStart=/usr/bin/pellowbank-cli tunnel --name %i --port ${PELLOWBANK_PORT}' \
  "$work/x/usr/lib/systemd/user/pellowbank-tunnel@.service"
check "the unit runs the packaged client" 0 $?
# What bash does on Tab: the registered function, then its offer.
completes() {  # completes SCRIPT: "tunnel --p" completed
  bash -c 'source "$1"; complete -p pellowbank-cli; COMP_WORDS=(pellowbank-cli tunnel --p); COMP_CWORD=2
           _pellowbank_cli; echo "completes: ${COMPREPLY[*]}"' _ "$1"
}
completes "$work/x/usr/share/bash-completion/completions/pellowbank-cli" >"$work/complete" 2>&1
grep -qx 'complete -F _pellowbank_cli pellowbank-cli' "$work/complete"
check "bash completes 'tunnel --p' to --port" 0 $? '^completes: --port$' "$work/complete"

if [ -z "$tool" ] || [ ! -x "$tool" ]; then
  echo "the install in a fresh root is left out: no fresh-root tool given"
else
  "$tool" --shell --archive "$(dirname "$0")/../.." >"$work/shell.log" 2>&1
  root=$(sed -n 's/.*root kept at \(.*\)\/root .*/\1/p' "$work/shell.log" | head -1)
  [ -n "$root" ]; check "a fresh Debian root" 0 $? 'root kept at' "$work/shell.log"
  if [ -n "$root" ]; then
    cp "$deb" "$root/root/root/pellowbank.deb"
    "$tool" --enter "$root" '
      set -e
      apt-get update -q >/dev/null
      apt-get install -y -q --no-install-recommends /root/pellowbank.deb >/tmp/apt.log 2>&1 || { tail -20 /tmp/apt.log; exit 1; }
      echo "installed: $(dpkg-query -W -f "\${Status}" pellowbank)"
      pellowbank-cli --version
      bash -c "source /usr/share/bash-completion/completions/pellowbank-cli && complete -p pellowbank-cli &&
        COMP_WORDS=(pellowbank-cli tunnel --p) COMP_CWORD=2 && _pellowbank_cli && echo installed completes: \${COMPREPLY[*]}"
      for p in /usr/bin/pellowbank /usr/bin/pellowbank-cli; do
        ldd "$p" | grep "not found" | sed "s|^|unresolved in $p: |"
      done
      dpkg -L pellowbank >/tmp/files
      mkdir -p /root/.config/pellowbank && echo "{}" >/root/.config/pellowbank/identity.json
      apt-get remove -y -q pellowbank >/dev/null 2>&1
      echo "after removal: $(dpkg-query -W -f "\${Status}" pellowbank 2>&1)"
      while read -r f; do [ -d "$f" ] || [ ! -e "$f" ] || echo "left behind: $f"; done </tmp/files
      [ -f /root/.config/pellowbank/identity.json ] && echo "user file kept"
      [ -e /usr/bin/pellowbank-cli ] || [ -e /usr/bin/pellowbank ] || echo "no programs left"
    ' >"$work/root.log" 2>&1
    check "apt installs it with its dependencies" 0 $? '^installed: install ok installed' "$work/root.log"
    grep -qx 'pellowbank-cli [0-9].*' "$work/root.log"; check "the installed client runs" 0 $?
    grep -qx 'installed completes: --port' "$work/root.log"; check "the installed bash completion" 0 $?
    grep -q '^unresolved in' "$work/root.log"; check "every library of both programs is found" 1 $?
    grep -q '^after removal: deinstall ok config-files\|^after removal: unknown ok not-installed\|no packages found' \
      "$work/root.log"; check "apt-get remove removes it" 0 $?
    grep -q '^left behind: ' "$work/root.log"; check "no package file is left" 1 $?
    grep -qx 'user file kept' "$work/root.log" && grep -qx 'no programs left' "$work/root.log"
    check "the user's files stay, the programs go" 0 $?
    [ $failed = 0 ] || sed 's/^/    /' "$work/root.log"
  fi
fi
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
