#!/usr/bin/env bash
# What a release is made from (scripts/release-source), in clones of this
# repository's HEAD with the script under test committed in them: a clean
# tree is cloned as its commit; uncommitted work of each kind, and versions
# that disagree, are refused, saying where; with --uncommitted the clone
# holds the work tree as it stands and says it is a local trial, and the
# next clean run into the same clone holds the commit again, none of the
# trial left in it.
# Usage: release_source_test.sh
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
commit_all() { git -C "$1" -c user.name=t -c user.email=t@localhost commit -q -a -m "$2"; }

base=$work/base
git clone -q --no-hardlinks "$repo" "$base"
cp "$repo/scripts/release-source" "$base/scripts/release-source"
commit_all "$base" "the script under test" >/dev/null || true  # nothing to commit where HEAD has it
version=$(sed -n 's/^version = "\(.*\)"$/\1/p' "$base/clients/python/pyproject.toml")
head=$(git -C "$base" rev-parse HEAD)

# case | what is done to the tree (shell, in it) | what the refusal must say
v=${version//./\\.}
cases=(
  "a changed file|echo >>README.md|M README.md"
  "a staged change|echo >>LICENSE && git add LICENSE|M  LICENSE"
  "a new file git does not ignore|touch clients/python/monotap/extra.py|?? clients/python/monotap/extra.py"
  "a removed file|rm man/monotap.1| D man/monotap.1"
  "another CMake version|sed -i 's/^project(monotap VERSION $v /project(monotap VERSION 9.9.9 /' CMakeLists.txt && commit|9.9.9  CMakeLists.txt (project)"
  "another man page version|sed -i 's/\"monotap $v\"/\"monotap 9.9.9\"/' man/monotap.1 && commit|9.9.9  man/monotap.1"
  "another Node.js version|sed -i 's/^  \"version\": \"$v\"/  \"version\": \"9.9.9\"/' clients/node/package.json && commit|9.9.9  clients/node/package.json"
  "another optional dependency's version|sed -i 's/\"monotap-darwin-arm64\": \"$v\"/\"monotap-darwin-arm64\": \"9.9.9\"/' clients/node/package.json && commit|9.9.9  clients/node/package.json (optionalDependencies monotap-darwin-arm64)"
  "an install command of another version in the README|sed -i 's/monotap-$v.tgz/monotap-9.9.9.tgz/' README.md && commit|9.9.9  README.md (Get it: 9.9.9)"
  "another Python version|sed -i 's/^version = \"$v\"/version = \"9.9.9\"/' clients/python/pyproject.toml && commit|9.9.9  clients/python/pyproject.toml"
)
failures=0
for row in "${cases[@]}"; do
  IFS='|' read -r name change expected <<<"$row"
  t=$work/case
  rm -rf "$t" "$work/src"
  cp -a "$base" "$t"
  (cd "$t" && commit() { commit_all . "a change"; } && eval "$change")
  [ "$(git -C "$t" status --porcelain)" != "" ] || [[ "$change" == *commit ]] || fail "$name: the case changed nothing"
  if out=$("$t/scripts/release-source" "$work/src" 2>&1); then
    echo "FAIL: $name: the release took it: $out"; failures=$((failures + 1))
  elif ! grep -qF -- "$expected" <<<"$out"; then
    echo "FAIL: $name: refused without saying \"$expected\":"; sed 's/^/    /' <<<"$out"; failures=$((failures + 1))
  else
    echo "ok: $name: refused, saying \"$expected\""
  fi
done
[ $failures -eq 0 ] || fail "$failures of ${#cases[@]} trees that must be refused were not, or not saying why"

# A clean tree: its commit, and nothing else.
src=$work/src
rm -rf "$src"
out=$("$base/scripts/release-source" "$src") || fail "a clean tree is refused: $out"
[ "$out" = "$version
commit $head" ] || fail "a clean tree's release is not '$version' of commit $head: $out"
[ "$(git -C "$src" rev-parse HEAD)" = "$head" ] && [ -z "$(git -C "$src" status --porcelain --ignored)" ] ||
  fail "the clone is not commit $head alone: $(git -C "$src" log --oneline -1); $(git -C "$src" status --porcelain --ignored)"
echo "ok: a clean tree is cloned as its commit"

# A local trial, then a clean run into the same clone.
echo "trial" >>"$base/README.md"
mkdir -p "$base/clients/python/monotap/new"
echo "x = 1" >"$base/clients/python/monotap/new/extra.py"
rm "$base/LICENSE"
out=$("$base/scripts/release-source" --uncommitted "$src") || fail "--uncommitted refused the trial: $out"
grep -q "^LOCAL TRIAL, NOT A RELEASE: commit $head with uncommitted changes to 3 paths: " <<<"$out" ||
  fail "the trial is not marked as one: $out"
cmp -s "$base/README.md" "$src/README.md" || fail "the trial's clone lacks the changed README.md"
cmp -s "$base/clients/python/monotap/new/extra.py" "$src/clients/python/monotap/new/extra.py" ||
  fail "the trial's clone lacks the new file"
[ ! -e "$src/LICENSE" ] || fail "the trial's clone still has the removed LICENSE"
[ "$(git -C "$src" rev-parse HEAD^)" = "$head" ] && [ -z "$(git -C "$src" status --porcelain)" ] ||
  fail "the trial is not committed over $head in the clone: $(git -C "$src" log --oneline -2)"
echo "ok: --uncommitted: the work tree as it stands, marked a local trial"
git -C "$base" checkout -q -- README.md LICENSE
rm -r "$base/clients/python/monotap/new"
out=$("$base/scripts/release-source" "$src") || fail "the clean tree after a trial is refused: $out"
[ "$(git -C "$src" rev-parse HEAD)" = "$head" ] && [ -z "$(git -C "$src" status --porcelain --ignored)" ] &&
  [ -f "$src/LICENSE" ] && [ ! -e "$src/clients/python/monotap/new" ] && cmp -s "$base/README.md" "$src/README.md" ||
  fail "after a trial, the clone is not commit $head alone: $(git -C "$src" status --porcelain --ignored)"
echo "ok: the next clean run holds the commit again, none of the trial left"
