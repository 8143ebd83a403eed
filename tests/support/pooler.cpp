/*
 * Starting a pooler means filling a fresh temporary directory with a user list and a
 * configuration, launching pgbouncer as a daemon and polling it with psql. The port is published
 * only after a query has come back through it, so an empty port tells callers that nothing is
 * usable. The directory path, set first, is what the destructor goes by to stop the daemon and
 * clean up.
 */
#include "support/pooler.h"

#include "support/run_command.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace TestSupport {

namespace {

// A loopback port no socket was bound to a moment ago; 0 when none could be bound.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, which asks the kernel to pick one; getsockname then
    // reads the choice.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    // Closed before returning, since pgbouncer has to bind the port itself.
    if (fd >= 0)
        ::close(fd);
    return port;
}

}  // namespace

Pooler::Pooler(const std::string& databases, const std::string& role,
               const std::string& readyDatabase, const std::string& settings) {
    char pattern[] = "/tmp/merrowick-pooler-XXXXXX";
    if (!::mkdtemp(pattern))
        return;
    Home = pattern;
    std::ofstream(Home + "/users.txt") << "\"" << role << "\" \"\"\n";
    const std::string as = ::geteuid() == 0 ? "runuser -u postgres -- " : "";
    // mkdtemp makes the directory with mode 0700, so without the chown the postgres user could not
    // enter it.
    if (::geteuid() == 0)
        RunCommand("chown -R postgres " + Home);
    // A port found free; another program may take it first: a few tries.
    for (int attempt = 0; attempt < 5 && Port.empty(); ++attempt) {
        const std::string port = std::to_string(FreePort());
        std::ofstream(Home + "/pgbouncer.ini")
            << "[databases]\n"
            << databases << "\n[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port
            << "\nunix_socket_dir =\nauth_type = trust\nauth_file = " << Home
            << "/users.txt\npidfile = " << Home << "/pgbouncer.pid\nlogfile = " << Home
            << "/pgbouncer.log\nmax_client_conn = 200\n"
            << settings;
        // With -d the command returns once the daemon is launched; a non-zero status moves on to
        // another port.
        if (std::system((as + "pgbouncer -q -d " + Home + "/pgbouncer.ini").c_str()) != 0)
            continue;
        // Up when it answers; a bound generous enough for any load.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < end && Port.empty()) {
            if (RunCommand("psql -X -At 'host=127.0.0.1 port=" + port + " user=" + role +
                           " dbname=" + readyDatabase + "' -c 'SELECT 1' 2>&1") == "1\n")
                Port = port;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

Pooler::~Pooler() {
    // The kill comes first because the pid file lies in the directory being removed.
    if (!Home.empty())
        RunCommand("kill $(cat " + Home + "/pgbouncer.pid) 2>/dev/null; rm -rf " + Home);
}

Pooler PoolerInMode(const std::string& serverPort, const std::string& role,
                    const std::string& mode) {
    return Pooler("* = host=127.0.0.1 port=" + serverPort, role, "postgres",
                  "pool_mode = " + mode + "\ndefault_pool_size = 20\n");
}

}  // namespace TestSupport
