#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need. Idempotent:
# when everything is there it only asks dpkg and returns.
#   scripts/install-deps.sh [build] [app] [test] [windows]   (default: all four)
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -eq 0 ] && groups=(build app test windows)

# The Linux package needs dpkg-dev (its dependencies from the binaries),
# lintian and desktop-file-utils (checks of the package and its entry).
build=(ca-certificates g++ clang-14 libclang-rt-14-dev cmake ninja-build pkg-config git
       libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
       libssl-dev libsodium-dev libqrcodegencpp-dev libgtest-dev libgmock-dev libbrotli-dev
       dpkg-dev lintian desktop-file-utils)
app=(libwebkit2gtk-4.1-dev)
# Reference peers for interop tests, a browser for the page tests, a display
# for the window with its driver, keys for its native dialog and a session bus
# (end-to-end tests), a user manager for the tunnel service's test, network
# interfaces for the network-change test (iproute2), a QR
# reader (zbarimg) that checks the codes we draw, and the tools the scripts call.
test=(curl procps iproute2 systemd golang-go golang-github-hashicorp-yamux-dev golang-github-gorilla-websocket-dev
      chromium xvfb xauth dbus-x11 dbus-daemon webkit2gtk-driver xdotool zbar-tools)

# The Windows build: the mingw-w64 cross compiler (POSIX threads variant, for
# std::thread), wine64 to run the tests, the tools that build OpenSSL and
# libsodium from Debian's source packages (dpkg-dev unpacks them, autotools
# generate libsodium's configure script), GoogleTest's sources, the MSI
# builder and the signing tool, and for the wine tests of the window's offer a
# display, its driver, a screenshot (xwd, netpbm) and a TLS server (openssl).
# The WebView2 SDK comes from NuGet through the .NET SDK (`dotnet`), which is
# not a Debian package: scripts/build-windows-deps.sh says when it is missing.
windows=(g++-mingw-w64-x86-64-posix wine64 dpkg-dev curl autoconf automake libtool make perl googletest
         wixl msitools osslsigncode openssl xvfb xdotool x11-apps netpbm)

want=()
for g in "${groups[@]}"; do
  case "$g" in
    build) want+=("${build[@]}") ;;
    app) want+=("${app[@]}") ;;
    test) want+=("${test[@]}") ;;
    windows) want+=("${windows[@]}") ;;
    *) echo "unknown group: $g" >&2; exit 2 ;;
  esac
done
# Node.js and npm run the page tests; a machine that already has them keeps its own.
if [[ " ${groups[*]} " == *" test "* ]] && ! command -v npm >/dev/null 2>&1; then
  want+=(nodejs npm)
fi

missing=()
for p in "${want[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get -o DPkg::Lock::Timeout=900 update -qq
$sudo apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends "${missing[@]}"
