#!/usr/bin/env bash
# scripts/release-servers-inside, the judge of the core end-to-end tests in
# the Debian 11 and 13 roots, against test programs that pass, fail, fail
# once, crash before or after their verdicts, or run nothing: it passes
# exactly where every test passed, at the latest on its second run.
# Usage: core_runner_test.sh
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/tests"
fake=$work/build/tests/end_to_end_tests
# A stand-in for the test program: two core tests and one that is not;
# BEHAVIOUR says how a run ends, RUNS counts the runs.
cat >"$fake" <<'EOF'
#!/usr/bin/env bash
if [ "$1" = --gtest_list_tests ]; then
  printf 'NoServer.\n  OneErrorAndNoServerIsStarted\nServers/Capture.\n  PlayedFramesComeOutAsTheirExactMonoMix/PulseAudio_plain  # GetParam() = x\nOther.\n  NotACoreTest\n'
  exit 0
fi
runs=$(( $(cat "$RUNS" 2>/dev/null || echo 0) + 1 ))
echo $runs >"$RUNS"
tests=$(echo "${1#--gtest_filter=}" | tr ':' '\n')
verdict() { for t in $tests; do echo "[ RUN      ] $t"; echo "[  $1  ] $t, where GetParam() = x (5 ms)"; done; }
case "$BEHAVIOUR" in
  pass) verdict "     OK"; echo "[==========] 2 tests ran."; exit 0 ;;
  fail-once) if [ $runs -eq 1 ]; then verdict FAILED; echo "[==========] ran."; exit 1; fi
             verdict "     OK"; echo "[==========] ran."; exit 0 ;;
  fail) verdict FAILED; echo "[==========] ran."; exit 1 ;;
  crash-early) echo "[ RUN      ] NoServer.OneErrorAndNoServerIsStarted"; kill -SEGV $$ ;;
  crash-after) verdict "     OK"; echo "[==========] 2 tests ran."; kill -SEGV $$ ;;
  run-nothing) echo "[==========] 0 tests ran."; exit 0 ;;
esac
EOF
chmod +x "$fake"

status=0
for row in "pass 0" "fail-once 0" "fail 1" "crash-early 1" "crash-after 1" "run-nothing 1"; do
  read -r behaviour expected <<<"$row"
  rm -f "$work/runs"
  got=0
  BEHAVIOUR=$behaviour RUNS=$work/runs "$here/scripts/release-servers-inside" "$work" fake >"$work/log" 2>&1 || got=$?
  [ "$got" -ne 0 ] && got=1
  if [ "$got" != "$expected" ]; then
    echo "FAIL: a test program that does '$behaviour' gave status $got, not $expected:"
    sed 's/^/  | /' "$work/log"
    status=1
  elif grep -q NotACoreTest "$work/log"; then
    echo "FAIL: '$behaviour': a test outside the core set was run"
    status=1
  else
    echo "ok: $behaviour: status $got"
  fi
done
exit $status
