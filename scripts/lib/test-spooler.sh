# Sourced by the test runners: starts cupsd for the printing tests and removes
# throwaway queues (VELMTEST_<pid>_<n>) whose test process is gone, now and when
# the runner exits, leaving other runs' queues alone.
remove_stale_test_queues() {
  # lpstat fails when no queue exists at all, as on a fresh machine.
  local devices
  devices=$(LC_ALL=C lpstat -v 2>/dev/null) || true
  sed -n 's/^device for \(VELMTEST_\([0-9]*\)_[^:]*\):.*/\1 \2/p' <<<"$devices" |
    while read -r queue pid; do
      kill -0 "$pid" 2>/dev/null || lpadmin -x "$queue" 2>/dev/null || true
    done
}
scripts/start-cupsd
remove_stale_test_queues
trap remove_stale_test_queues EXIT
export VELM_TEST_CUPS=1
