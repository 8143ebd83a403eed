// Every session a copy opens to a PostgreSQL store (its links, its checks, the probe, the holds)
// is made from the store's whole connection string: each parameter means on each session what it
// means to libpq. Proved through the built tool against a server that takes logins over TLS only
// and logs every connection.
#include "migration/copy/copy_tool_runner.h"
#include "support/own_postgres.h"
#include "support/postgres.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using MigrationTest::ToolRun;

// Polls the condition until it holds; false when it has not after a bound generous enough for
// any load.
bool WaitForState(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The lines of the text that carry the word.
std::vector<std::string> TextLinesWith(const std::string& text, const std::string& word) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        if (line.find(word) != std::string::npos)
            lines.push_back(line);
    return lines;
}

class PostgresSessionsTest : public TestSupport::PostgresTest,
                             protected MigrationTest::CopyToolRunner {
protected:
    // A PostgreSQL server of the test's own that takes logins over TCP with TLS only and logs
    // every connection. One server for all of the suite's rows.
    static void SetUpTestSuite() {
        Server = new TestSupport::OwnPostgres();
        if (!Server->Port.empty())
            Server->ServeTlsOnly();
    }
    static void TearDownTestSuite() {
        delete Server;
        Server = nullptr;
    }

    // The tool's copy with a service file of the test in its environment.
    ToolRun CopyWith(const std::string& from, const std::string& to) {
        TestSupport::EnvChanges env = ToolEnvironment();
        env.emplace_back("PGSERVICEFILE", Dir.File("services"));
        ToolRun run;
        run.Child = TestSupport::ExecInChild(MERROWICK_TOOL_PATH, {"./merrowick", "copy", from, to},
                                             Dir.Path(), env);
        return run;
    }

    static TestSupport::OwnPostgres* Server;
};

TestSupport::OwnPostgres* PostgresSessionsTest::Server = nullptr;

// Each row copies into a database of the TLS server and back out of it: both runs end 0, what
// comes back equals the source, and every connection of the runs logged in with TLS. Then, with
// the server's TLS gone, a string that demands TLS ends non-zero with no login at all.
TEST_F(PostgresSessionsTest, EverySessionIsMadeFromTheWholeConnectionString) {
    if (!Server->Running())
        GTEST_SKIP() << "no PostgreSQL server binaries";
    const std::string& port = Server->Port;
    const std::string& user = Server->User;
    const std::string ca = Server->Dir + "/ca.crt";
    const std::string source = Sqlite("src.db3");
    Kit({"generate", source, "12", "61"});

    // A role that logs in with its password only, found in a password file of the test.
    const std::string secret = "pw-k14";
    const std::string passwordRole = "mw_pass_" + port;
    Server->Psql("CREATE ROLE " + passwordRole + " SUPERUSER LOGIN PASSWORD '" + secret +
                 "' IN ROLE merrowick_password_login");
    const std::string passfile = Dir.File("pgpass");
    std::ofstream(passfile) << "127.0.0.1:" << port << ":*:" << passwordRole << ":" << secret
                            << "\n";
    ::chmod(passfile.c_str(), 0600);
    // A role whose sessions are read-only unless its connection says otherwise.
    const std::string readOnlyRole = "mw_read_only_" + port;
    Server->Psql("CREATE ROLE " + readOnlyRole + " SUPERUSER LOGIN");
    Server->Psql("ALTER ROLE " + readOnlyRole + " SET default_transaction_read_only = on");
    std::ofstream(Dir.File("services")) << "[merrowick_tls]\nhost=localhost\nport=" << port
                                        << "\nuser=" << user
                                        << "\nsslmode=verify-full\nsslrootcert=" << ca << "\n";
    // The test's database on the shared server (without TLS) takes no writes by default; a
    // database of the same name on the TLS server does: "read-write" picks the second host.
    Psql("ALTER DATABASE " + Database() + " SET default_transaction_read_only = on");

    // A configuration whose default core and relational core reach one database over verified
    // TLS.
    const auto core = [&](const std::string& protocol, const std::string& extra) {
        std::string text = "<core protocol=\"" + protocol +
                           "\" db_path=\"\" db_name=\"mw_config\"" + extra + ">";
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"host", "localhost"},
                                                              {"port", port},
                                                              {"user", user},
                                                              {"sslmode", "verify-full"},
                                                              {"sslrootcert", ca}})
            text += "<parameter name=\"" + name + "\">" + value + "</parameter>";
        return text;
    };
    Dir.Write("hosts.sql", "CREATE TABLE IF NOT EXISTS hosts(_oid_ uuid, _raw_data_ bytea, "
                           "_stamp_ bigint, _source_ text, id uuid, name text);\n");
    Dir.Write("dml_helpers.sql", "SELECT 1;\n");
    Dir.Write("tls.config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<dml>" +
                                core("postgresql", " role=\"default\"") + "</core>" +
                                core("rel-postgres", "") +
                                MigrationTest::HostsCoreMapping("hosts.sql") + "</dml>\n");

    const std::string tcp = "#host=127.0.0.1#port=" + port;
    const struct {
        const char* Name;
        std::string Database;
        std::string Parameters;  // after "postgresql://<database>", or the whole store
    } rows[] = {
        {"verify-full with the test's CA", "mw_verify",
         "#host=localhost#port=" + port + "#user=" + user + "#sslmode=verify-full#sslrootcert=" +
             ca},
        {"a service", "mw_service", "#service=merrowick_tls"},
        {"a host address alone", "mw_hostaddr",
         "#hostaddr=127.0.0.1#port=" + port + "#user=" + user + "#sslmode=require"},
        {"a host address beside a host no resolver knows", "mw_unresolved",
         "#host=no-such-host.invalid#hostaddr=127.0.0.1#port=" + port + "#user=" + user +
             "#sslmode=require"},
        {"a password file", "mw_passfile",
         tcp + "#user=" + passwordRole + "#passfile=" + passfile + "#sslmode=require"},
        {"options", "mw_options",
         tcp + "#user=" + readOnlyRole + "#options=-c default_transaction_read_only=off"},
        {"target_session_attrs over a read-only and a writable server", Database(),
         "#host=127.0.0.1,127.0.0.1#port=" + Port() + "," + port + "#user=" + user +
             "#target_session_attrs=read-write"},
        {"a configuration's PostgreSQL and relational cores", "mw_config",
         "config://" + Dir.File("tls.config")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        Server->Psql("CREATE DATABASE " + row.Database);
        const std::string store = row.Parameters.rfind("config://", 0) == 0
                                      ? row.Parameters
                                      : "postgresql://" + row.Database + row.Parameters;
        const std::string back = Sqlite(row.Database + ".db3");
        const size_t mark = Server->LogMark();
        const ToolRun into = CopyWith(source, store);
        EXPECT_EQ(into.Child.ExitCode, 0) << into.Child.Out << into.Child.Err;
        const ToolRun outOf = CopyWith(store, back);
        EXPECT_EQ(outOf.Child.ExitCode, 0) << outOf.Child.Out << outOf.Child.Err;
        // Opening the source gave it the service objects; what came back has them too.
        EXPECT_TRUE(MigrationTest::SameDump(Kit({"dump", back}), Kit({"dump", source})));
        const std::string log = Server->LogSince(mark);
        const std::vector<std::string> logins = TextLinesWith(log, "connection authorized");
        EXPECT_GE(logins.size(), 2u) << log;
        for (const std::string& line : logins)
            EXPECT_NE(line.find("SSL enabled"), std::string::npos) << line;
        EXPECT_EQ(TextLinesWith(log, "no encryption").size(), 0u) << log;
    }
    Psql("ALTER DATABASE " + Database() + " RESET default_transaction_read_only");

    // TLS demanded of a server that has none: no session of the run logs in.
    Server->Psql("CREATE DATABASE mw_plain");
    Server->DropTls();
    ASSERT_TRUE(WaitForState([&] {
        return TestSupport::RunCommand("psql -X -At 'host=127.0.0.1 sslmode=disable port=" +
                                       port + " user=" + user +
                                       " dbname=postgres' -c 'SHOW ssl' 2>&1") == "off\n";
    }));
    const size_t mark = Server->LogMark();
    const ToolRun refused =
        CopyWith(source, "postgresql://mw_plain" + tcp + "#user=" + user + "#sslmode=require");
    EXPECT_NE(refused.Child.ExitCode, 0) << refused.Child.Out;
    EXPECT_EQ(TextLinesWith(Server->LogSince(mark), "connection authorized").size(), 0u)
        << Server->LogSince(mark);
}

}  // namespace
