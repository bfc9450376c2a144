#!/usr/bin/env bash
# What an installation and the Debian package hold: the program, its manual
# page (which renders without warnings), its licence, the examples with the
# Python client they import (the installed Python example runs), and the
# package's dependencies (the C library, never the sound servers' client
# libraries, which are opened at run time, so they are recommended); and that
# lintian finds no error and no warning in the package.
# Usage: package_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
[ -x "$work/root/usr/bin/monotap" ] || fail "cmake --install put no bin/monotap"
# The installed Python example finds the client installed beside it.
meter=$(python3 "$work/root/usr/share/doc/monotap/examples/level_meter.py" --monotap "$work/none" 2>&1 || true)
grep -q '^monotap failed: monotap was not found at ' <<<"$meter" || fail "the installed level_meter.py does not run: $meter"
manual="$work/root/usr/share/man/man1/monotap.1.gz"
[ -f "$manual" ] || fail "cmake --install put no man1/monotap.1.gz"
warnings=$(man --warnings -l "$manual" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
MANWIDTH=80 man -l "$manual" 2>/dev/null | grep -q 'error: stream stopped:' ||
  fail "the manual page lacks the status line catalogue"

(cd "$build" && cpack -G DEB -B "$work/package" >/dev/null)
deb=$(ls "$work"/package/monotap_*.deb)
files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/monotap ./usr/share/man/man1/monotap.1.gz ./usr/share/doc/monotap/README.md \
  ./usr/share/doc/monotap/examples/level_meter.py ./usr/share/doc/monotap/examples/level_meter.js \
  ./usr/share/doc/monotap/clients/python/monotap/__init__.py ./usr/share/doc/monotap/clients/node/index.js; do
  grep -qx "$path" <<<"$files" || fail "the package lacks $path"
done
# The licence goes with the program: MIT, as Debian's copyright file names it.
copyright=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/monotap/copyright)
grep -qx 'License: Expat' <<<"$copyright" || fail "the package's copyright file does not grant the MIT (Expat) licence"
depends=$(dpkg-deb -f "$deb" Depends)
# The C library, and never a sound server's client library (opened at run
# time). (A sanitizer build links the C++ runtime too; the release's gate
# holds the shipped executables to the C library alone.)
grep -q '^libc6 ' <<<"$depends" || fail "the package does not depend on the C library: $depends"
grep -Eq 'libpulse|libpipewire' <<<"$depends" && fail "the package depends on a client library: $depends"
recommends=$(dpkg-deb -f "$deb" Recommends)
[ "$recommends" = "libpulse0 | libpipewire-0.3-0" ] ||
  fail "the package does not recommend a client library of either server: $recommends"
# Errors and warnings fail; lintian's informational tags do not.
command -v lintian >/dev/null || fail "lintian is not installed"
tags=$(lintian --fail-on none "$deb" 2>/dev/null)
grep -E '^[EW]: ' <<<"$tags" && fail "lintian reports errors or warnings"
echo "ok: $(basename "$deb"), Depends: $depends, Recommends: $recommends; lintian: ${tags:-no tags}"
