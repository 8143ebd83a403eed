#pragma once
// A PostgreSQL server of the test's own (scripts/postgres.sh's), for tests that stop, crash or
// reconfigure their server, which the shared test server must never be. Stopped and removed
// with the object. Its superuser logs in over TCP without a password.
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace TestSupport {

class OwnPostgres {
public:
    OwnPostgres();
    ~OwnPostgres();
    OwnPostgres(const OwnPostgres&) = delete;
    OwnPostgres& operator=(const OwnPostgres&) = delete;

    // Whether the server started and answers (false where no PostgreSQL server binaries are).
    bool Running() const;
    void Stop() const;
    void Start() const;

    // Runs the SQL with psql as the superuser on the database and answers what it printed,
    // errors included (unaligned, tuples only). Over TLS once the server serves only TLS.
    std::string Psql(const std::string& sql, const std::string& database = "postgres") const;

    // Gives the server a certificate of a test CA (Dir + "/ca.crt"; valid for "localhost" and
    // 127.0.0.1), makes its pg_hba.conf accept only TLS logins over TCP (a member of
    // "merrowick_password_login" with its password, every other role without) and refuse any
    // other, has it log every connection, and restarts it.
    void ServeTlsOnly();
    // Serves without TLS from now on and takes any login over TCP as it comes.
    void DropTls();

    // The log's size, a mark to read what follows it.
    size_t LogMark() const;
    std::string LogSince(size_t mark) const;

    // Stops the server's WAL writer: a commit acknowledged asynchronously from then on stays in
    // the server's memory until a synchronous commit (or a full log buffer) writes it out, so a
    // crash loses it. Without this the writer writes such commits within milliseconds.
    void HoldWalWriter();
    // Crashes the server as a power loss would: the held WAL writer is killed (the server then
    // drops its shared memory, with the log not yet written), the server is stopped at once and
    // started again.
    void Crash();

    // Commits a row asynchronously to a probe table made beforehand by MakeProbe: after a crash
    // with the WAL writer held, ProbeKept() is false when the crash lost what was acknowledged.
    void MakeProbe() const;
    void CommitProbe() const;
    bool ProbeKept() const;

    std::string Dir;          // the server's directory: its data below "data", its log "log"
    std::string Libpq;        // the superuser on the "postgres" database
    std::string StopCommand;  // stops it at once
    std::string StartCommand;
    std::string Port;
    std::string User;
    std::string Log;

private:
    std::string Tls;  // what the connection string of Psql adds while only TLS is served
    pid_t WalWriter = 0;
};

}  // namespace TestSupport
