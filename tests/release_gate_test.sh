#!/usr/bin/env bash
# The release's gate (scripts/release-gate) over a release's worth of
# stand-in artifacts, made here in seconds: tiny programs linked on this
# machine (one with nothing newer than GLIBC_2.2.5 as the good one; one that
# needs GLIBC_ABI_DT_RELR, one GLIBC_2.34, one libstdc++), a PE32+ program
# with no imports, small Mach-O executables (tests/macho_standin.py) signed
# by packaging/macho.py, .debs made by dpkg-deb, npm tarballs and wheels (by
# packaging/wheel.py). The good set must pass; each row of the table spoils
# it in one way and the gate must fail, saying what it found.
# Usage: release_gate_test.sh [GATE]
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
gate=${1:-$repo/scripts/release-gate}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$repo/clients/python/pyproject.toml")
[ -n "$version" ] || fail "no version in clients/python/pyproject.toml"

# The programs. The good one starts with _start, not the C library's
# startup (which needs GLIBC_2.34 on this machine), and takes _exit at its
# oldest version; it holds a pointer to itself, a relative relocation that
# pack-relative-relocs packs.
p=$work/programs
mkdir -p "$p"
cat >"$p/old.c" <<'C'
__asm__(".symver _exit,_exit@GLIBC_2.2.5");
extern void _exit(int);
extern void _ITM_RU1(void) __attribute__((weak));
static void *self = &self;
void _start(void) { _exit(self == 0 || _ITM_RU1 != 0); }
C
gcc -O -nostartfiles -o "$p/x64" "$p/old.c"
gcc -O -nostartfiles -Wl,-z,pack-relative-relocs -o "$p/relr" "$p/old.c" 2>/dev/null ||
  echo "note: this linker has no -z pack-relative-relocs"
echo 'int main(void) { return 0; }' >"$p/new.c"
gcc -o "$p/glibc234" "$p/new.c"
echo '#include <iostream>
int main() { std::cout << "x"; }' >"$p/cxx.cpp"
g++ -o "$p/cxx" "$p/cxx.cpp"
# An arm64 stand-in: the good program with the ELF header's machine set to
# AArch64 (183); the gate reads headers, it does not run the program.
cp "$p/x64" "$p/arm64"
printf '\xb7' | dd of="$p/arm64" bs=1 seek=18 conv=notrunc status=none
printf '.globl start\nstart: ret\n' | as -o "$p/win.o" -
ld -m i386pep -e start -o "$p/win.exe" "$p/win.o"
# The macOS stand-ins: loading libSystem and libobjc, importing two symbols
# of packaging/macos-imports.txt, signed as scripts/macos signs the program;
# and others each unlike it in one way.
python3 - "$repo" "$p" <<'PY'
import plistlib, subprocess, sys
sys.dont_write_bytecode = True
repo, out = sys.argv[1:]
sys.path.insert(0, f"{repo}/tests")
from macho_standin import LIBOBJC, LIBSYSTEM, SCK, build
libs = ((LIBSYSTEM, False), (LIBOBJC, False))
imports = ["_write", "_objc_msgSend"]
entitlements = f"{repo}/packaging/monotap.entitlements"
fewer = f"{out}/two.entitlements"  # the program's without the camera
with open(entitlements, "rb") as file:
    two = plistlib.load(file)
del two["com.apple.security.device.camera"]
with open(fewer, "wb") as file:
    plistlib.dump(two, file)
for name, built, signed_with in (
        ("darwin-x64", {"arch": "x86_64"}, entitlements),
        ("darwin-arm64", {}, entitlements),
        ("darwin-min14", {"minos": (14, 0)}, entitlements),
        ("darwin-strong-framework", {"libs": libs + ((SCK, False),)}, entitlements),
        ("darwin-import", {"undefined": imports + ["_system"]}, entitlements),
        ("darwin-two-entitlements", {}, fewer),
        ("darwin-unsigned", {}, None)):
    path = f"{out}/{name}"
    with open(path, "wb") as file:
        file.write(build(**{"libs": libs, "undefined": imports, **built}))
    if signed_with is not None:
        subprocess.run([sys.executable, f"{repo}/packaging/macho.py", "sign", path, "--entitlements", signed_with,
                        "--identifier", "monotap"], check=True)
PY
for program in x64 arm64 glibc234 cxx win.exe darwin-x64 darwin-arm64; do [ -s "$p/$program" ] || fail "could not make the stand-in $program"; done

deb() {  # out, architecture, program, Depends
  local root="$work/deb-root"
  rm -rf "$root"
  mkdir -p "$root/DEBIAN" "$root/usr/bin"
  install -m 755 "$3" "$root/usr/bin/monotap"
  printf 'Package: monotap\nVersion: %s\nArchitecture: %s\nMaintainer: t <t@localhost>\nDepends: %s\nRecommends: libpulse0 | libpipewire-0.3-0\nDescription: t\n' \
    "$version" "$2" "$4" >"$root/DEBIAN/control"
  dpkg-deb --root-owner-group -Zgzip --build "$root" "$1" >/dev/null
}
npm_tarball() {  # out, package.json, program (or nothing), its name in bin/
  local root="$work/npm-root"
  rm -rf "$root"
  mkdir -p "$root/package/bin"
  echo "$2" >"$root/package/package.json"
  [ -z "${3:-}" ] || install -m 755 "$3" "$root/package/bin/$4"
  (cd "$root" && find package -type f | sort | tar -czf "$1" -T -)  # files only, as npm packs them
}
platform_json() {  # name, os, cpu, libc (or nothing)
  printf '{"name": "%s", "version": "%s", "os": ["%s"], "cpu": ["%s"]%s}' "$1" "$version" "$2" "$3" "${4:+, \"libc\": [\"$4\"]}"
}

# A release in DIR, made of the programs X64, ARM64, WIN, DARWIN_X64 and
# DARWIN_ARM64, with the .debs' Depends DEPENDS (all overridable by the
# caller's environment).
make_release() {
  local dist=$1 x64=${X64:-$p/x64} arm64=${ARM64:-$p/arm64} win=${WIN:-$p/win.exe}
  local mac_x64=${DARWIN_X64:-$p/darwin-x64} mac_arm64=${DARWIN_ARM64:-$p/darwin-arm64}
  local depends=${DEPENDS:-libc6 (>= 2.17)} v=$version
  mkdir -p "$dist"
  install -m 755 "$x64" "$dist/monotap-linux-x64"
  install -m 755 "$arm64" "$dist/monotap-linux-arm64"
  install -m 755 "$win" "$dist/monotap-win32-x64.exe"
  install -m 755 "$mac_x64" "$dist/monotap-darwin-x64"
  install -m 755 "$mac_arm64" "$dist/monotap-darwin-arm64"
  install -m 644 "$repo/packaging/monotap.entitlements" "$dist/monotap.entitlements"
  deb "$dist/monotap_${v}_amd64.deb" amd64 "${DEB_X64:-$x64}" "$depends"
  deb "$dist/monotap_${v}_arm64.deb" arm64 "$arm64" "$depends"
  npm_tarball "$dist/monotap-$v.tgz" "{\"name\": \"monotap\", \"version\": \"$v\", \"optionalDependencies\":
    {\"monotap-linux-x64\": \"$v\", \"monotap-linux-arm64\": \"$v\", \"monotap-win32-x64\": \"${WIN_DEPENDENCY:-$v}\",
     \"monotap-darwin-x64\": \"$v\", \"monotap-darwin-arm64\": \"$v\"}}"
  npm_tarball "$dist/monotap-linux-x64-$v.tgz" "$(platform_json monotap-linux-x64 linux x64 glibc)" "$x64" monotap
  npm_tarball "$dist/monotap-linux-arm64-$v.tgz" "$(platform_json monotap-linux-arm64 linux arm64 glibc)" "$arm64" monotap
  npm_tarball "$dist/monotap-win32-x64-$v.tgz" "$(platform_json monotap-win32-x64 win32 x64)" "$win" monotap.exe
  npm_tarball "$dist/monotap-darwin-x64-$v.tgz" "$(platform_json monotap-darwin-x64 darwin x64)" "$mac_x64" monotap
  npm_tarball "$dist/monotap-darwin-arm64-$v.tgz" "$(platform_json monotap-darwin-arm64 darwin arm64)" "$mac_arm64" monotap
  python3 "$repo/packaging/wheel.py" "${WHEEL_X64:-$x64}" manylinux_2_18_x86_64 "$dist" >/dev/null
  python3 "$repo/packaging/wheel.py" "$arm64" manylinux_2_18_aarch64 "$dist" >/dev/null
  python3 "$repo/packaging/wheel.py" "$win" win_amd64 "$dist" >/dev/null
  python3 "$repo/packaging/wheel.py" "$mac_x64" macosx_13_0_x86_64 "$dist" >/dev/null
  python3 "$repo/packaging/wheel.py" "${WHEEL_DARWIN_ARM64:-$mac_arm64}" macosx_13_0_arm64 "$dist" >/dev/null
}

good=$work/good
make_release "$good"
out=$("$gate" "$good" "$version" 2>&1) || fail "the gate refuses a good release: $out"

v=$version
# case | how the release is spoilt (shell, in the release's directory $d) | what the gate must say
cases=(
  "no amd64 .deb|rm \$d/monotap_${v}_amd64.deb|monotap_${v}_amd64.deb is missing"
  "no .deb at all|rm \$d/*.deb|monotap_${v}_arm64.deb is missing"
  "no arm64 wheel|rm \$d/*aarch64.whl|manylinux_2_18_aarch64.whl is missing"
  "no Windows npm package|rm \$d/monotap-win32-x64-$v.tgz|monotap-win32-x64-$v.tgz is missing"
  "x86-64 program that needs GLIBC_ABI_DT_RELR|X64=$p/relr make_release \$d|monotap-linux-x64 needs GLIBC_ABI_DT_RELR"
  "x86-64 program with a GLIBC_2.34 symbol|X64=$p/glibc234 make_release \$d|monotap-linux-x64 needs GLIBC_2.34"
  "x86-64 program that needs libstdc++|X64=$p/cxx make_release \$d|monotap-linux-x64 needs libraries beside the C library: libstdc++.so.6"
  "arm64 program built for x86-64|ARM64=$p/x64 make_release \$d|monotap-linux-arm64 is not an ELF program for ARM aarch64"
  "Windows program that is an ELF one|WIN=$p/x64 make_release \$d|monotap-win32-x64.exe is not a Windows x86-64 program"
  ".deb that depends on a newer C library|DEPENDS='libc6 (>= 2.34)' make_release \$d|Depends 'libc6 (>= 2.34)' refuses"
  ".deb that depends on a client library|DEPENDS='libc6 (>= 2.17), libpulse0' make_release \$d|Depends is 'libc6 (>= 2.17), libpulse0', not the C library alone"
  ".deb for another architecture|deb \$d/monotap_${v}_arm64.deb amd64 $p/arm64 'libc6 (>= 2.17)'|Architecture is 'amd64', not 'arm64'"
  ".deb whose program needs GLIBC_2.34|DEB_X64=$p/glibc234 make_release \$d|/usr/bin/monotap needs GLIBC_2.34"
  "wheel holding another build of the program|WHEEL_X64=$p/glibc234 make_release \$d|monotap/_bin/monotap is not monotap-linux-x64"
  "npm client asking for another version's package|WIN_DEPENDENCY=0.0.1 make_release \$d|with the platform packages of $v"
  "no arm64 macOS program|rm \$d/monotap-darwin-arm64|monotap-darwin-arm64 is missing"
  "no entitlements file|rm \$d/monotap.entitlements|monotap.entitlements is missing"
  "no Intel macOS wheel|rm \$d/*macosx_13_0_x86_64.whl|macosx_13_0_x86_64.whl is missing"
  "Intel macOS program built for arm64|DARWIN_X64=$p/darwin-arm64 make_release \$d|monotap-darwin-x64: CPU type is arm64, x86_64 expected"
  "macOS program for macOS 14|DARWIN_ARM64=$p/darwin-min14 make_release \$d|monotap-darwin-arm64: minimum macOS is 14.0 (LC_BUILD_VERSION minos), 13.0 expected"
  "macOS program linking a framework strongly|DARWIN_ARM64=$p/darwin-strong-framework make_release \$d|frameworks must be weak"
  "macOS program importing a symbol not in macos-imports.txt|DARWIN_ARM64=$p/darwin-import make_release \$d|monotap-darwin-arm64: undefined symbol _system"
  "macOS program signed without an entitlement|DARWIN_ARM64=$p/darwin-two-entitlements make_release \$d|monotap-darwin-arm64: XML entitlements lack com.apple.security.device.camera"
  "unsigned macOS program|DARWIN_X64=$p/darwin-unsigned make_release \$d|monotap-darwin-x64: not signed"
  "entitlements file unlike the one the programs are signed with|sed -i 's/<true\/>/<false\/>/' \$d/monotap.entitlements|monotap.entitlements is not packaging/monotap.entitlements"
  "macOS npm package for the other CPU|npm_tarball \$d/monotap-darwin-arm64-$v.tgz '$(platform_json monotap-darwin-arm64 darwin x64)' $p/darwin-arm64 monotap|is not monotap-darwin-arm64 $v for os darwin, cpu arm64"
  "macOS npm package that asks for glibc, which npm on a Mac skips|npm_tarball \$d/monotap-darwin-x64-$v.tgz '$(platform_json monotap-darwin-x64 darwin x64 glibc)' $p/darwin-x64 monotap|is not monotap-darwin-x64 $v for os darwin, cpu x64, no libc"
  "arm64 macOS wheel holding the Intel program|WHEEL_DARWIN_ARM64=$p/darwin-x64 make_release \$d|monotap/_bin/monotap is not monotap-darwin-arm64"
  "file the gate does not check|touch \$d/monotap-0.0.1.tgz|monotap-0.0.1.tgz is in"
)
failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r name spoil expected <<<"$row"
  if [[ "$spoil" == *"$p/relr"* ]] && [ ! -f "$p/relr" ]; then echo "skipped: $name: this linker cannot make one"; continue; fi
  d="$work/case"
  rm -rf "$d"
  cp -a "$good" "$d"
  eval "$spoil"
  if out=$("$gate" "$d" "$version" 2>&1); then
    echo "FAIL: $name: the gate passed it:"; sed 's/^/    /' <<<"$out"; failures=$((failures + 1))
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL: $name: the gate failed without saying \"$expected\":"; sed 's/^/    /' <<<"$out"; failures=$((failures + 1))
  else
    echo "ok: $name: $(grep -F -- "$expected" <<<"$out" | head -n 1)"
  fi
done
[ $failures -eq 0 ] || fail "the gate let $failures of ${#cases[@]} bad releases through, or did not say why"
