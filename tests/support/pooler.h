#pragma once
// A pgbouncer of the test's own in front of a PostgreSQL server, on a loopback port of its own,
// that lets the role in without a password. Its [databases] section is the lines given, each a
// name the pooler serves and the server it reaches with that pool's own settings
// ("one = host=127.0.0.1 port=5432 dbname=d pool_mode=transaction pool_size=1"; "*" serves
// every database); settings are further lines of its [pgbouncer] section (a pool_mode for every
// database, for one). It runs in the background as the server's user (it refuses to run as
// root) until the object goes. Port is empty when it did not start: it is up once the role gets
// an answer through it on the ready database.
#include <string>

namespace TestSupport {

class Pooler {
public:
    Pooler(const std::string& databases, const std::string& role,
           const std::string& readyDatabase, const std::string& settings = std::string());
    ~Pooler();
    Pooler(const Pooler&) = delete;
    Pooler& operator=(const Pooler&) = delete;

    std::string Home;  // its directory: its configuration, pid file and log
    std::string Port;  // empty when it did not start
};

// A pooler in front of the server on the port for every database, handing the server's backends
// to its clients in the pool mode given ("session": one backend for a client's whole session;
// "transaction": one transaction at a time; "statement": one statement at a time).
Pooler PoolerInMode(const std::string& serverPort, const std::string& role,
                    const std::string& mode);

}  // namespace TestSupport
