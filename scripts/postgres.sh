# Sourced by the test script: starts a throwaway PostgreSQL server on loopback for the tests
# that need one, and stops it when the script exits. Exports MERROWICK_TEST_PG, a libpq
# connection string for a superuser of that server.
start_test_postgres() {
  local bindir
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bindir" ]; then
    echo "PostgreSQL server binaries not found; database tests that need it will be skipped."
    return 0
  fi
  local dir port user=postgres
  dir=$(mktemp -d /tmp/merrowick-pg-XXXXXX)
  port=$(( 20000 + RANDOM % 20000 ))
  local run=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$dir"
    run=(runuser -u postgres --)
  else
    user=$(id -un)
  fi
  "${run[@]}" "$bindir/initdb" -D "$dir/data" -U "$user" -A trust >/dev/null
  "${run[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/log" -w \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$dir -c fsync=off" \
    start >/dev/null
  MERROWICK_PG_STOP="${run[*]} $bindir/pg_ctl -D $dir/data -m immediate stop"
  MERROWICK_PG_DIR=$dir
  trap 'stop_test_postgres' EXIT
  export MERROWICK_TEST_PG="host=127.0.0.1 port=$port user=$user dbname=postgres"
  echo "Test PostgreSQL running: $MERROWICK_TEST_PG"
}

stop_test_postgres() {
  if [ -n "${MERROWICK_PG_STOP:-}" ]; then
    $MERROWICK_PG_STOP >/dev/null 2>&1 || true
    rm -rf "$MERROWICK_PG_DIR"
    MERROWICK_PG_STOP=""
  fi
}
