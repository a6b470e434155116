# Sourced by the test runners after test-spooler.sh: one throwaway PostgreSQL
# cluster for the whole run. The first test that needs it makes it in this
# folder (tests/support/PgCluster); the runner stops and removes it at exit.
VELM_TEST_PG_DIR=$(mktemp -d)
export VELM_TEST_PG_DIR
stop_test_postgres() {
  local pid_file=$VELM_TEST_PG_DIR/data/postmaster.pid pid
  if [[ -f $pid_file ]]; then
    pid=$(head -n1 "$pid_file")
    # SIGQUIT: immediate shutdown; nothing in it is kept.
    kill -QUIT "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
  fi
  rm -rf "$VELM_TEST_PG_DIR"
}
trap 'stop_test_postgres; remove_stale_test_queues' EXIT
