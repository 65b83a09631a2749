#!/usr/bin/env bash
# Builds pellowbank_<version>_<arch>.deb from a Linux build:
#   linux-package.sh BUILD_DIR OUT_DIR VERSION_TEXT MAINTAINER HOMEPAGE
# The build's install rules fill a staging root under /usr (stripped); the
# template unit is written again for /usr/bin/pellowbank-cli; dependencies
# come from the binaries (dpkg-shlibdeps); the shells' completions come
# from the client itself. VERSION_TEXT "1.0.0-beta" becomes
# the package version 1.0.0~beta, which sorts before 1.0.0. Runs lintian when
# it is installed.
set -euo pipefail

die() { echo "linux-package: $*" >&2; exit 1; }
[ $# -eq 5 ] || die "usage: linux-package.sh BUILD_DIR OUT_DIR VERSION_TEXT MAINTAINER HOMEPAGE"
build=$(cd "$1" && pwd) out=$2 text=$3 maintainer=$4 homepage=$5
here=$(cd "$(dirname "$0")/.." && pwd)
for tool in dpkg-deb dpkg-shlibdeps; do
  command -v $tool >/dev/null 2>&1 || die "$tool not found: install Debian's package dpkg-dev"
done

version=${text//-/\~}
[[ $version =~ ^[0-9][A-Za-z0-9.+~]*$ ]] || die "'$text' does not make a package version"
arch=$(dpkg --print-architecture)
deb=$out/pellowbank_${version}_${arch}.deb
stage=$(mktemp -d /tmp/pb-deb.XXXXXX)
trap 'rm -rf "$stage"' EXIT
root=$stage/root

DESTDIR=$root cmake --install "$build" --prefix /usr --strip >/dev/null
# The binaries are built for the install prefix /usr/local unless set; the
# unit must name the client where the package puts it.
"$build/src/service/pellowbank-unit-template" /usr/bin/pellowbank-cli \
  >"$root/usr/lib/systemd/user/pellowbank-tunnel@.service"
# The shells' completions, where each shell looks for them.
cli=$build/src/cli/pellowbank-cli
install -d "$root/usr/share/bash-completion/completions" "$root/usr/share/zsh/vendor-completions" \
  "$root/usr/share/fish/vendor_completions.d"
"$cli" completion bash >"$root/usr/share/bash-completion/completions/pellowbank-cli"
"$cli" completion zsh >"$root/usr/share/zsh/vendor-completions/_pellowbank-cli"
"$cli" completion fish >"$root/usr/share/fish/vendor_completions.d/pellowbank-cli.fish"
install -d "$root/usr/share/man/man1"
for page in pellowbank pellowbank-cli; do
  gzip -9n <"$here/packaging/linux/$page.1" >"$root/usr/share/man/man1/$page.1.gz"
done
doc=$root/usr/share/doc/pellowbank
install -d "$doc"
install -m 644 "$here/packaging/linux/copyright" "$doc/copyright"
{
  echo "pellowbank ($version) stable; urgency=medium"
  echo
  echo "  * Release $text."
  echo
  echo " -- $maintainer  $(date -R -d @"${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || date +%s)}")"
} | gzip -9n >"$doc/changelog.gz"
find "$root" -type d -exec chmod 755 {} +
find "$root/usr/share" -type f -exec chmod 644 {} +

# dpkg-shlibdeps reads debian/control of the folder it runs in.
mkdir -p "$stage/debian"
printf 'Source: pellowbank\n\nPackage: pellowbank\nArchitecture: any\n' >"$stage/debian/control"
depends=$(cd "$stage" && dpkg-shlibdeps -O "$root/usr/bin/pellowbank" "$root/usr/bin/pellowbank-cli" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || die "dpkg-shlibdeps found no dependencies"

mkdir -p "$root/DEBIAN"
cat >"$root/DEBIAN/control" <<CONTROL
Package: pellowbank
Version: $version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Recommends: xdg-utils
Suggests: systemd
Section: net
Priority: optional
Homepage: $homepage
Description: publish a site running on this computer under a public name
 Pellowbank gives a web site that runs on this computer (localhost and a
 port) a public address: sign in, choose the port and a name, and share the
 address. The desktop program shows the tunnel with a live request log and
 the account; pellowbank-cli does the same without a window and can keep a
 tunnel running as a systemd user service.
CONTROL
(cd "$root" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"

mkdir -p "$out"
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
if command -v lintian >/dev/null 2>&1; then
  lintian --allow-root --fail-on error,warning --info "$deb"
fi
