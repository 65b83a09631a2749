#!/usr/bin/env bash
# The Windows build's third-party parts, into DIR (default: build-win/deps):
# - OpenSSL 3 and libsodium as static libraries for x86_64-w64-mingw32, built
#   from Debian's source packages into DIR/sysroot (Debian ships neither for
#   mingw);
# - the WebView2 SDK from NuGet, restored by the .NET SDK into DIR/webview2,
#   with DIR/webview2/native pointing at its header and loader.
# Does nothing for a part that is complete. PB_WEBVIEW2=0 leaves the SDK out
# (a build without the desktop program).
#   scripts/build-windows-deps.sh [DIR]
# PB_JOBS sets make jobs. Needs the "windows" package group of install-deps.sh
# and `dotnet` on PATH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(realpath -m "${1:-$root/build-win/deps}")
sysroot=$dir/sysroot
stamp=$sysroot/.complete
jobs=${PB_JOBS:-$(nproc)}
host=x86_64-w64-mingw32

# The WebView2 SDK: a locked restore of our pinned project file (the package
# must match the committed lock file's content hash), in the build folder so
# that nothing lands in the source tree; then the loader's signature is
# checked against the pinned roots and signer.
webview2() {
  local out=$dir/webview2 project=$root/packaging/windows/webview2/webview2-sdk.csproj
  local lock=$root/packaging/windows/webview2/packages.lock.json
  [ -f "$out/native/include/WebView2.h" ] && [ -f "$out/native/x64/WebView2Loader.dll" ] &&
    cmp -s "$project" "$out/webview2-sdk.csproj" && cmp -s "$lock" "$out/packages.lock.json" && return 0
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "build-windows-deps: the .NET SDK (dotnet) is needed to fetch the WebView2 SDK from NuGet;" \
      "install it (https://dotnet.microsoft.com/download) and run again" >&2
    return 1
  fi
  rm -rf "$out"
  mkdir -p "$out"
  cp "$project" "$lock" "$out/"
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$out/webview2-sdk.csproj" --locked-mode --packages "$out/packages" >"$out/restore.log" 2>&1 ||
    { tail -n 20 "$out/restore.log" >&2; echo "build-windows-deps: dotnet restore of the WebView2 SDK failed" >&2; return 1; }
  local version
  version=$(sed -n 's/.*"Microsoft.Web.WebView2" Version="\[\([^]"]*\)\]".*/\1/p' "$project")
  ln -s "packages/microsoft.web.webview2/$version/build/native" "$out/native"
  [ -f "$out/native/include/WebView2.h" ] && [ -f "$out/native/x64/WebView2Loader.dll" ] ||
    { echo "build-windows-deps: the WebView2 package $version has no x64 loader or header" >&2; return 1; }
  bash "$root/scripts/verify-signature.sh" "$out/native/x64/WebView2Loader.dll" ||
    { rm -rf "$out"; echo "build-windows-deps: the WebView2 loader's signature was refused" >&2; return 1; }
  echo "build-windows-deps: WebView2 SDK $version restored"
}
[ "${PB_WEBVIEW2:-1}" = 0 ] || webview2

if [ -f "$stamp" ] && [ -f "$sysroot/lib/libssl.a" ] && [ -f "$sysroot/lib/libsodium.a" ] &&
  [ -f "$sysroot/lib/libqrcodegencpp.a" ]; then
  exit 0
fi
start=$SECONDS
rm -rf "$sysroot" "$dir/src"
mkdir -p "$sysroot" "$dir/src" "$dir/apt/lists/partial" "$dir/apt/cache/archives/partial"

# A private apt configuration with deb-src lines for the Debian suites this
# machine installs from; the system's own sources and lists stay untouched.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
suite_re="^${codename}(-updates|-security)?\$"
files() { for f in "$@"; do [ -f "$f" ] && cat "$f"; done; true; }
{
  # One-line format: deb [options] URI SUITE COMPONENTS...
  files /etc/apt/sources.list /etc/apt/sources.list.d/*.list |
    awk -v re="$suite_re" '$1 == "deb" {
      opts = ""; i = 2
      if ($2 ~ /^\[/) { while (i <= NF) { opts = opts " " $i; if ($i ~ /\]$/) { i++; break } i++ } }
      uri = $i; suite = $(i + 1); comps = ""
      for (j = i + 2; j <= NF; j++) comps = comps " " $j
      if (suite ~ re) print "deb-src" opts " " uri " " suite comps
    }'
  # deb822 format, one stanza per paragraph.
  files /etc/apt/sources.list.d/*.sources |
    awk -v re="$suite_re" 'BEGIN { RS = ""; FS = "\n" } {
      types = uris = suites = comps = key = ""
      for (i = 1; i <= NF; i++) {
        split($i, kv, ":[ \t]*"); name = kv[1]; val = substr($i, length(name) + 2); sub(/^[ \t]+/, "", val)
        if (name == "Types") types = val; else if (name == "URIs") uris = val
        else if (name == "Suites") suites = val; else if (name == "Components") comps = val
        else if (name == "Signed-By") key = val
      }
      if (types !~ /(^| )deb( |$)/) next
      opts = (key ~ /^\//) ? " [signed-by=" key "]" : ""
      nu = split(uris, u, " "); ns = split(suites, s, " ")
      for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++)
        if (s[b] ~ re) print "deb-src" opts " " u[a] " " s[b] " " comps
    }'
} | sort -u >"$dir/apt/sources.list"
if [ ! -s "$dir/apt/sources.list" ]; then
  echo "build-windows-deps: no Debian suites found in /etc/apt/sources.list*" >&2
  exit 1
fi
apt_opts=(-o "Dir::Etc::SourceList=$dir/apt/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$dir/apt/lists" -o "Dir::Cache=$dir/apt/cache"
          -o APT::Sandbox::User=root -o Debug::NoLocking=1 -qq)
apt-get "${apt_opts[@]}" update

fetch() {  # PACKAGE: the newest source; a security version that cannot be fetched falls back to the release's
  (cd "$dir/src" && apt-get "${apt_opts[@]}" source "$1" >/dev/null 2>&1) ||
    (cd "$dir/src" && rm -rf ./"$1"[-_]* && apt-get "${apt_opts[@]}" source "$1/$codename" >/dev/null)
}
# The upstream tarball of a source package alone, checked against the digest
# in Debian's signed index: for a package whose Debian part a mirror lacks
# (qrcodegen needs none of it: one C++ file is built here).
fetch_orig() {  # PACKAGE
  local uris line url file sum
  uris=$(apt-get "${apt_opts[@]}" --print-uris source "$1") || return 1
  line=$(grep -m1 '\.orig\.tar\.' <<<"$uris") || return 1
  read -r url file _ sum <<<"$line"
  url=${url//\'/} sum=${sum#SHA256:}
  rm -rf "$dir/src/$file"
  curl -fsSL -o "$dir/src/$file" "$url" || return 1
  echo "$sum  $dir/src/$file" | sha256sum -c --quiet - || return 1
  tar -xf "$dir/src/$file" -C "$dir/src"
}
fetch openssl
fetch libsodium
fetch qr-code-generator 2>/dev/null || fetch_orig qr-code-generator
ssl_src=$(find "$dir/src" -maxdepth 1 -type d -name 'openssl-*' | head -n1)
sodium_src=$(find "$dir/src" -maxdepth 1 -type d -name 'libsodium-*' | head -n1)
qr_src=$(find "$dir/src" -maxdepth 1 -type d -iname 'qr-code-generator-*' | head -n1)
echo "build-windows-deps: sources fetched ($((SECONDS - start))s): $(basename "$ssl_src") $(basename "$sodium_src")" \
  "$(basename "$qr_src")"

# OpenSSL: libraries only, without the algorithms and protocols nobody here
# speaks (a shorter build). OPENSSLDIR is where the library would look for its
# configuration file; it must be a folder that only administrators can write.
(
  cd "$ssl_src"
  ./Configure mingw64 --cross-compile-prefix=$host- no-shared no-tests no-module no-engine no-legacy \
    no-aria no-bf no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4 no-rc5 no-seed no-sm2 no-sm3 no-sm4 \
    no-whirlpool no-srp no-ts no-ct no-ocsp no-comp no-dtls no-ui-console \
    --prefix="$sysroot" --libdir=lib "--openssldir=C:/Program Files/Common Files/SSL" >/dev/null
  make -j"$jobs" build_libs >"$dir/openssl-build.log" 2>&1 || { tail -n 30 "$dir/openssl-build.log"; exit 1; }
  make install_dev >/dev/null
)
echo "build-windows-deps: OpenSSL done ($((SECONDS - start))s)"

# libsodium: Debian's source has no generated configure script.
(
  cd "$sodium_src"
  ./autogen.sh -s >/dev/null 2>&1
  ./configure --host=$host --disable-shared --enable-static --disable-dependency-tracking \
    --prefix="$sysroot" >/dev/null
  make -j"$jobs" >"$dir/libsodium-build.log" 2>&1 || { tail -n 30 "$dir/libsodium-build.log"; exit 1; }
  make install >/dev/null
)
echo "build-windows-deps: libsodium done ($((SECONDS - start))s)"

# qrcodegen: one C++ file; its Makefile builds a shared library we do not want.
(
  cd "$qr_src/cpp"
  $host-g++ -std=c++17 -O2 -c qrcodegen.cpp -o qrcodegen.o
  $host-ar rcs "$sysroot/lib/libqrcodegencpp.a" qrcodegen.o
  mkdir -p "$sysroot/include/qrcodegen"
  cp qrcodegen.hpp "$sysroot/include/qrcodegen/"
)
echo "build-windows-deps: qrcodegen done ($((SECONDS - start))s)"

printf '%s\n' "$(basename "$ssl_src")" "$(basename "$sodium_src")" "$(basename "$qr_src")" >"$stamp"
