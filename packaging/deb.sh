#!/usr/bin/env bash
# make deb: builds the Debian package with Debian's own tools (dpkg-buildpackage,
# debhelper) in a scratch copy of the source below build-deb/, leaves
# build-deb/tolvane_<version>-<revision>_<arch>.deb and runs lintian on it
# (any error fails). The everyday build/ tree is not touched.
#
# The version is the one of CMakeLists.txt's project(): debian/changelog is
# written here from it, with the Debian revision below.
#
#   packaging/deb.sh --name    prints the package's version and file, builds nothing
set -euo pipefail
cd "$(dirname "$0")/.."

out=${DEB_OUT:-build-deb}
revision=1
jobs=${JOBS:-2}

version=$(sed -n 's/^project(tolvane VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "deb.sh: no version in CMakeLists.txt's project()" >&2
  exit 1
fi
package_version="$version-$revision"
arch=$(dpkg-architecture -qDEB_HOST_ARCH)
deb="tolvane_${package_version}_${arch}.deb"
if [ "${1:-}" = --name ]; then
  echo "$package_version $out/$deb"
  exit 0
fi

# The scratch source tree: everything but version control and build trees.
src="$out/tolvane-$version"
rm -rf "$src" "$out"/tolvane_"$package_version"_* "$out"/tolvane-dbgsym_"$package_version"_*
mkdir -p "$src"
tar -cf - --exclude=./.git --exclude='./build*' --exclude=__pycache__ . | tar -xf - -C "$src"
cp -R packaging/debian "$src/debian"

# The changelog's date: the last commit's, so that the same source gives the
# same package; the current time outside a git checkout.
date=$(git log -1 --format=%aD 2>/dev/null || true)
[ -n "$date" ] || date=$(date -R)
maintainer=$(sed -n 's/^Maintainer: //p' packaging/debian/control)
cat > "$src/debian/changelog" <<CHANGELOG
tolvane ($package_version) unstable; urgency=medium

  * Tolvane $version, run as a systemd service.

 -- $maintainer  $date
CHANGELOG

(cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc)

echo "lintian $out/$deb"
lintian --fail-on error --info "$out/$deb"
echo "Built $out/$deb"
