# Sourced by the test script: starts a throwaway PostgreSQL server on loopback for the tests
# that need one, and stops it when the script exits. Exports
#   MERROWICK_TEST_PG      a libpq connection string for a superuser of that server (trust login)
#   MERROWICK_TEST_PG_LOG  the server's log: every statement, each line prefixed "db=<database>: "
# Roles that are members of "merrowick_password_login" (the tests' fixture makes them) must log in
# over TCP with their password (scram-sha-256); every other role keeps the trust login.
start_test_postgres() {
  local bindir
  bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$bindir" ]; then
    echo "PostgreSQL server binaries not found; database tests that need it will be skipped."
    return 0
  fi
  local dir port user=postgres
  dir=$(mktemp -d /tmp/merrowick-pg-XXXXXX)
  local run=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres "$dir"
    run=(runuser -u postgres --)
  else
    user=$(id -un)
  fi
  "${run[@]}" "$bindir/initdb" -D "$dir/data" -U "$user" -A trust -E UTF8 --locale=C.UTF-8 \
    >/dev/null
  # The password line must come before initdb's trust lines: the first matching line decides.
  "${run[@]}" sh -c "{ echo 'host all +merrowick_password_login 127.0.0.1/32 scram-sha-256';
    cat '$dir/data/pg_hba.conf'; } > '$dir/data/pg_hba.new' &&
    mv '$dir/data/pg_hba.new' '$dir/data/pg_hba.conf'"
  "${run[@]}" sh -c "cat >> '$dir/data/postgresql.conf'" <<EOF
listen_addresses = '127.0.0.1'
unix_socket_directories = '$dir'
fsync = off
password_encryption = 'scram-sha-256'
log_statement = 'all'
log_line_prefix = 'db=%d: '
log_min_messages = warning
max_prepared_transactions = 10
EOF
  # A port another program holds makes the server fail to bind; try a few others. The port is
  # taken below the kernel's range for ports it hands out itself (outgoing connections, listeners
  # bound to port 0, as the tests' peers are): a test that stops and starts its server again
  # would otherwise find the port taken by one of them, or another program answering at it.
  local attempt started=0 first_own=20000 own_ports=12000
  local ephemeral
  ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  if [ "$ephemeral" -gt $(( first_own + 1000 )) ]; then
    own_ports=$(( ephemeral - first_own ))
  fi
  for attempt in 1 2 3 4 5 6 7 8 9 10; do
    port=$(( first_own + RANDOM % own_ports ))
    if "${run[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/log" -w -o "-c port=$port" \
      start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  if [ "$started" -ne 1 ]; then
    echo "Test PostgreSQL did not start; see $dir/log."
    return 1
  fi
  MERROWICK_PG_STOP="${run[*]} $bindir/pg_ctl -D $dir/data -m immediate stop"
  MERROWICK_PG_DIR=$dir
  trap 'stop_test_postgres' EXIT
  export MERROWICK_TEST_PG="host=127.0.0.1 port=$port user=$user dbname=postgres"
  export MERROWICK_TEST_PG_LOG="$dir/log"
  psql -X -q -v ON_ERROR_STOP=1 -d "$MERROWICK_TEST_PG" \
    -c "CREATE ROLE merrowick_password_login NOLOGIN" >/dev/null
  echo "Test PostgreSQL running: $MERROWICK_TEST_PG"
}

stop_test_postgres() {
  if [ -n "${MERROWICK_PG_STOP:-}" ]; then
    $MERROWICK_PG_STOP >/dev/null 2>&1 || true
    rm -rf "$MERROWICK_PG_DIR"
    MERROWICK_PG_STOP=""
  fi
}
