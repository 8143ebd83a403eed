#include "support/own_postgres.h"

#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

namespace TestSupport {

namespace {

// The value of the keyword in the plain keyword=value string, empty without it.
std::string Value(const std::string& libpq, const std::string& key) {
    const size_t at = libpq.find(key + "=");
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + key.size() + 1;
    return libpq.substr(start, libpq.find(' ', start) - start);
}

// Runs the command with sh; a failure fails the test.
void Run(const std::string& command) {
    const std::string out =
        RunCommand("sh -c " + ShellQuote(command) + " >/dev/null 2>&1 && echo done");
    EXPECT_EQ(out, "done\n") << command;
}

}  // namespace

OwnPostgres::OwnPostgres() {
    const std::string out = RunCommand("bash -c 'source " MERROWICK_POSTGRES_SCRIPT
                                       " && start_test_postgres >/dev/null && trap - EXIT && "
                                       "echo \"$MERROWICK_PG_DIR\" && echo \"$MERROWICK_TEST_PG\" "
                                       "&& echo \"$MERROWICK_PG_STOP\"' 2>/dev/null");
    std::istringstream lines(out);
    std::getline(lines, Dir);
    std::getline(lines, Libpq);
    std::getline(lines, StopCommand);
    if (Dir.empty() || StopCommand.empty())
        return;
    Port = Value(Libpq, "port");
    User = Value(Libpq, "user");
    Log = Dir + "/log";
    StartCommand = StopCommand.substr(0, StopCommand.find(" -m immediate stop")) + " -l " + Log +
                   " -w -o \"-c port=" + Port + "\" start";
}

OwnPostgres::~OwnPostgres() {
    if (WalWriter > 0)
        ::kill(WalWriter, SIGKILL);
    if (!StopCommand.empty())
        Stop();
    if (!Dir.empty())
        RunCommand("rm -rf '" + Dir + "'");
}

bool OwnPostgres::Running() const { return !Port.empty() && Psql("SELECT 1") == "1\n"; }

void OwnPostgres::Stop() const { RunCommand(StopCommand + " >/dev/null 2>&1"); }

// A server that did not start (its port taken meanwhile) fails the test here, not as a copy
// that waits on whatever answers at the port.
void OwnPostgres::Start() const { Run(StartCommand); }

std::string OwnPostgres::Psql(const std::string& sql, const std::string& database) const {
    return RunCommand("psql -X -At '" + Libpq + Tls + " dbname=" + database + "' -c " +
                      ShellQuote(sql) + " 2>&1");
}

void OwnPostgres::ServeTlsOnly() {
    // The server runs as the owner of its directory, which must own its key.
    const std::string owner = "$(stat -c %U " + Dir + ")";
    const std::string data = Dir + "/data";
    Run("cd " + Dir +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.crt -days 2 -subj /CN=merrowick-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout server.key -out server.csr -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
        "-out server.crt -days 2 -extfile san.ext"
        " && chown " + owner + " server.key server.crt && chmod 600 server.key"
        " && printf '%s\\n' 'local all all trust' "
        "'hostnossl all all 0.0.0.0/0 reject' "
        "'hostssl all +merrowick_password_login 127.0.0.1/32 scram-sha-256' "
        "'hostssl all all 127.0.0.1/32 trust' > " + data + "/pg_hba.conf"
        " && printf '%s\\n' 'ssl = on' \"ssl_cert_file = '" + Dir + "/server.crt'\" "
        "\"ssl_key_file = '" + Dir + "/server.key'\" 'log_connections = on' >> " + data +
        "/postgresql.conf");
    Stop();
    Start();
    Tls = " sslmode=require";
}

void OwnPostgres::DropTls() {
    Run("printf '%s\\n' 'local all all trust' 'host all all 127.0.0.1/32 trust' > " + Dir +
        "/data/pg_hba.conf");
    Psql("ALTER SYSTEM SET ssl = off");
    Psql("SELECT pg_reload_conf()");
    Tls.clear();
}

size_t OwnPostgres::LogMark() const {
    std::ifstream in(Log, std::ios::binary | std::ios::ate);
    return in ? size_t(in.tellg()) : 0;
}

std::string OwnPostgres::LogSince(size_t mark) const {
    std::ifstream in(Log, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return mark < all.size() ? all.substr(mark) : std::string();
}

void OwnPostgres::HoldWalWriter() {
    const std::string pid =
        Psql("SELECT pid FROM pg_stat_activity WHERE backend_type = 'walwriter'");
    WalWriter = pid_t(std::atol(pid.c_str()));
    ASSERT_GT(WalWriter, 0) << pid;
    // Stopped inside a write, the writer would keep the WAL's write lock, and every commit that
    // flushes the log would wait for it for good. It is held where it waits for work in its main
    // loop, holding no lock: its own report of what it waits for, which it no longer changes once
    // stopped, tells where it stopped.
    const std::string waits =
        "SELECT wait_event FROM pg_stat_activity WHERE pid = " + std::to_string(WalWriter);
    for (;;) {
        ASSERT_EQ(::kill(WalWriter, SIGSTOP), 0);
        if (Psql(waits) == "WalWriterMain\n")
            return;
        ASSERT_EQ(::kill(WalWriter, SIGCONT), 0);
        sched_yield();
    }
}

void OwnPostgres::Crash() {
    if (WalWriter > 0)
        ::kill(std::exchange(WalWriter, 0), SIGKILL);
    Stop();
    Start();
}

void OwnPostgres::MakeProbe() const { Psql("CREATE TABLE crash_probe (kept int)"); }

void OwnPostgres::CommitProbe() const {
    Psql("SET synchronous_commit = off; INSERT INTO crash_probe VALUES (1)");
}

bool OwnPostgres::ProbeKept() const { return Psql("SELECT count(*) FROM crash_probe") != "0\n"; }

}  // namespace TestSupport
