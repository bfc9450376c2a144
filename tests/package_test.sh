#!/usr/bin/env bash
# What an installation and the Debian package hold: the program, its manual
# page (which renders without warnings), and the package's dependency on the
# PulseAudio client library.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
[ -x "$work/root/usr/bin/monotap" ] || fail "cmake --install put no bin/monotap"
[ -f "$work/root/usr/share/man/man1/monotap.1" ] || fail "cmake --install put no man1/monotap.1"
warnings=$(man --warnings -l "$work/root/usr/share/man/man1/monotap.1" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
MANWIDTH=80 man -l "$work/root/usr/share/man/man1/monotap.1" 2>/dev/null | grep -q 'error: stream stopped:' ||
  fail "the manual page lacks the status line catalogue"

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/monotap_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/monotap ./usr/share/man/man1/monotap.1; do
  grep -qx "$path" <<<"$files" || fail "the package lacks $path"
done
depends=$(dpkg-deb -f "$deb" Depends)
grep -q 'libpulse0' <<<"$depends" || fail "the package does not depend on libpulse0: $depends"
echo "ok: $(basename "$deb"), Depends: $depends"
