#include "db/postgresql/connection.h"

#include "common/error_text.h"
#include "common/peer_text.h"

#include "db/postgresql/connect_attempt.h"
#include "db/postgresql/connection_string.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_database.h"
#include "db/data_errors.h"
#include "db/postgresql/pg_test_helpers.h"
#include "support/silent_listener.h"

#include <libpq-fe.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

using CMSDB::Recordset;
using CMSDB::PostgreSQL::PGConnection;
using CMSDB::PostgreSQL::TypeMap;
namespace Detail = CMSDB::PostgreSQL::Detail;
namespace ErrorCode = CMSDB::PostgreSQL::ErrorCode;
using PgTest::Message;
using PgTest::Thrown;

const char TypeMapQuery[] =
    "SELECT 'bigint'::regtype::oid, 'bit'::regtype::oid, 'bytea'::regtype::oid, "
    "'float'::regtype::oid, 'int'::regtype::oid, 'interval'::regtype::oid, "
    "'text'::regtype::oid, 'timestamp'::regtype::oid, 'uuid'::regtype::oid, "
    "'varchar'::regtype::oid";

std::vector<std::string> SplitFields(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    std::string field;
    while (std::getline(in, field, separator))
        fields.push_back(field);
    return fields;
}

// A loopback port on which nothing listens (bound a moment ago, then released).
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        ADD_FAILURE() << "no free port";
    close(fd);
    return ntohs(address.sin_port);
}

std::string QueryText(PGConnection& connection, const std::string& sql) {
    std::unique_ptr<Recordset> recordset;
    connection.Execute(sql, &recordset);
    return recordset->GetNarrowString(0);
}

class PgConnection : public PgTest::ClientTest {
protected:
    // What a store's sessions connect with (Data::PostgreSQL::SessionConnectionString) to the
    // database of the test server, as the user with the password; an empty one is left out.
    Common::String StoreSessionString(const std::string& database, const std::string& user,
                                      const std::string& password) const {
        return Data::PostgreSQL::SessionConnectionString(
            Common::FromUtf8(database),
            {u"host=" + Common::FromUtf8(Host()), u"port=" + Common::FromUtf8(Port()),
             u"user=" + Common::FromUtf8(user), u"password=" + Common::FromUtf8(password)});
    }
};

// Sets the process's connect-retry observer for the lifetime of the object.
class RetryObserverScope {
public:
    explicit RetryObserverScope(CMSDB::PostgreSQL::ConnectRetryObserver observer) {
        CMSDB::PostgreSQL::SetConnectRetryObserver(std::move(observer));
    }
    ~RetryObserverScope() { CMSDB::PostgreSQL::SetConnectRetryObserver({}); }
    RetryObserverScope(const RetryObserverScope&) = delete;
    RetryObserverScope& operator=(const RetryObserverScope&) = delete;
};

using TestSupport::SilentListener;

// A failed statement's error holds no secret of it: not in the tool's line that names the
// statement, not in the server's words (a value it echoes, a statement its context names), and
// not in libpq's excerpt of the statement, which is cut around the error's position and is left
// out.
TEST_F(PgConnection, AFailedStatementsErrorShowsNoSecretOfIt) {
    auto connection = OpenConnection();
    const std::string repeated = "Sekr1t-Sekr1t-Sekr1t-Sekr1t-Sekr1t-Sekr1t-Sekr1t-Sekr1t";
    const std::string statements[] = {
        // The server echoes the value it cannot read.
        "SELECT $t$host=h password='Sekr1t a'$t$::int",
        // The context names the statement a dollar-quoted body ran.
        "DO $$BEGIN EXECUTE 'SELECT ''password=Sekr1t'' FROM merrowick_no_such_table'; END$$",
        // The excerpt starts inside the value, its keyword cut off.
        "SELECT 'password=''" + repeated + "''' || x FROM merrowick_no_such_table",
        // The server quotes the word it cannot read.
        "CREATE ROLE merrowick_no_such_role PASSWORD Sekr1tWord;",
        // SQL's form inside a literal, quotes doubled.
        "DO $$ BEGIN PERFORM 'CREATE ROLE x PASSWORD ''Sekr1t''' FROM merrowick_no_such_table; "
        "END $$",
    };
    for (const std::string& sql : statements) {
        std::string text;
        try {
            connection->Execute(sql, nullptr);
            ADD_FAILURE() << sql;
        } catch (const Common::Error& error) {
            text = Common::ToUtf8(Common::ErrorToText16(error));
        }
        EXPECT_EQ(text.find("Sekr1"), std::string::npos) << text;
        EXPECT_EQ(text.find("LINE 1:"), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
}

// A server lost to the run is found among the tool's own records only, with the record that
// says what the link found; the same codes in a peer's chain are data.
TEST(PgErrors, AServerLostIsFoundAmongTheToolsOwnRecordsOnly) {
    using namespace CMSDB::PostgreSQL;
    const auto wrapped = [](const Common::Error& cause) {
        Common::Error outer =
            MakePgError(ErrorCode::QueryFailed, u"Query failed.", COMMON_LINE_TAG);
        outer.SetSubError(cause);
        return outer;
    };
    const Common::Error broken =
        MakePgError(ErrorCode::ConnectionBroken, u"The link broke.", COMMON_LINE_TAG);
    const Common::Error unreached =
        MakePgError(ErrorCode::OpenFailed, u"The server was not reached.", COMMON_LINE_TAG);
    const struct {
        const char* Name;
        Common::Error Chain;
        const char16_t* Found;  // the message of the record found, or null
    } rows[] = {
        {"a broken link", wrapped(broken), u"The link broke."},
        {"a server not reached again", wrapped(unreached), u"The server was not reached."},
        {"a peer's chain holding the code", wrapped(Common::ShowPeerError(broken)), nullptr},
        {"a statement that failed", wrapped(Common::Error()), nullptr},
    };
    for (const auto& row : rows) {
        const Common::Error found = FindServerLost(row.Chain);
        EXPECT_EQ(IsServerLost(row.Chain), row.Found != nullptr) << row.Name;
        EXPECT_EQ(found.GetMessage(), row.Found ? Common::String(row.Found) : Common::String())
            << row.Name;
    }
}

TEST_F(PgConnection, TypeMapHoldsTheServersOids) {
    auto connection = OpenConnection();
    const std::shared_ptr<TypeMap> types = connection->GetTypeMap();
    ASSERT_TRUE(types);
    int status = -1;
    const std::string line = Psql(std::string(TypeMapQuery) + ";", &status);
    ASSERT_EQ(status, 0);
    const std::vector<std::string> oids = SplitFields(line.substr(0, line.find('\n')), '|');
    ASSERT_EQ(oids.size(), 10u) << line;
    for (uint32_t i = 0; i < 10; ++i) {
        const auto index = static_cast<TypeMap::TypeIndex>(i);
        EXPECT_EQ(std::to_string(types->GetOid(index)), oids[i]) << i;
        EXPECT_EQ(types->GetTypeIndex(types->GetOid(index)), index);
    }
    const uint32_t boolOid = 16;
    EXPECT_EQ(types->GetTypeIndex(boolOid), TypeMap::None);
    // A type the server did not name stays unknown, and OID 0 ("no type") is never one of them.
    const TypeMap partial({20, 0, 17});
    EXPECT_EQ(partial.GetOid(TypeMap::Varchar), 0u);
    EXPECT_EQ(partial.GetTypeIndex(0), TypeMap::None);
    EXPECT_EQ(partial.GetTypeIndex(17), TypeMap::Bytea);
}

TEST_F(PgConnection, OpenSendsTheSessionSettings) {
    auto connection = OpenConnection();
    EXPECT_TRUE(connection->IsOpen());
    EXPECT_EQ(QueryText(*connection, "SHOW bytea_output"), "escape");
    EXPECT_EQ(QueryText(*connection, "SHOW datestyle"), "ISO, DMY");
    EXPECT_EQ(QueryText(*connection, "SHOW synchronous_commit"), "off");
    EXPECT_EQ(QueryText(*connection, "SHOW standard_conforming_strings"), "on");
    std::vector<std::string> sent{"SHOW server_version_num"};
    for (const std::string& statement : Detail::SettingsStatements(150000))
        sent.push_back(statement);
    for (const char* shown : {"SHOW bytea_output", "SHOW datestyle", "SHOW synchronous_commit",
                              "SHOW standard_conforming_strings"})
        sent.push_back(shown);
    EXPECT_EQ(StatementsAfter(TypeMapQuery), sent);
}

// Servers of older versions get their own statements; the server is told it runs that version.
TEST_F(PgConnection, OlderServerVersionsGetTheirSettings) {
    const std::string bytea = "SET bytea_output = 'escape'";
    const std::string datestyle = "SET DateStyle = 'ISO, DMY'";
    const std::string intervals = "SET IntervalStyle = 'postgres'";
    const std::string digits = "SET extra_float_digits = '3'";
    const std::string zone = "SET TimeZone = 'UTC'";
    const std::string encoding = "SET client_encoding = 'UTF8'";
    const std::string strings = "SET standard_conforming_strings = 'on'";
    const std::string isolation = "SET default_transaction_isolation = 'read committed'";
    const std::string quoted = "SET quote_all_identifiers = 'off'";
    const std::string exits = "SET exit_on_error = 'off'";
    const std::string commit = "SET synchronous_commit = off";
    const struct {
        int32_t Version;
        std::vector<std::string> Statements;
    } cases[] = {
        {140000, {bytea, datestyle, intervals, digits, zone, encoding, strings, isolation, quoted,
                  exits, commit, "SET idle_in_transaction_session_timeout = 0",
                  "SET idle_session_timeout = 0"}},
        {130000, {bytea, datestyle, intervals, digits, zone, encoding, strings, isolation, quoted,
                  exits, commit, "SET idle_in_transaction_session_timeout = 0"}},
        {90100, {bytea, datestyle, intervals, digits, zone, encoding, strings, isolation, quoted,
                 exits, commit}},
        {90000, {bytea, datestyle, intervals, digits, zone, encoding, strings, isolation, quoted,
                 commit}},
        {89999, {datestyle, intervals, zone, encoding, strings, isolation, commit}},
        {80400, {datestyle, intervals, zone, encoding, strings, isolation, commit}},
        {80300, {datestyle, zone, encoding, strings, isolation, commit}},
    };
    for (const auto& c : cases) {
        PgTest::OpenSettingsScope scope({30, 3000, c.Version});
        auto connection = OpenConnection();
        EXPECT_EQ(Detail::SettingsStatements(c.Version), c.Statements);
        EXPECT_EQ(StatementsAfter(TypeMapQuery), c.Statements) << c.Version;
        connection.reset();
    }
}

// Through a pooler, what the server connections start with is judged by what it means to the
// statements: any extra_float_digits of 1 or more reads doubles exactly from version 12 on, 3
// before; read uncommitted runs as read committed. Any other value is refused by name.
TEST(PgPooledDefaults, OnlyADefaultThatChangesWhatIsReadIsRefused) {
    const struct {
        std::string Name;
        std::string Value;
        int32_t Version;
        bool Refused;
    } cases[] = {
        {"extra_float_digits", "1", 150000, false}, {"extra_float_digits", "0", 150000, true},
        {"extra_float_digits", "-15", 120000, true}, {"extra_float_digits", "2", 110000, true},
        {"extra_float_digits", "3", 110000, false},
        {"default_transaction_isolation", "read committed", 150000, false},
        {"default_transaction_isolation", "read uncommitted", 150000, false},
        {"default_transaction_isolation", "repeatable read", 150000, true},
        {"default_transaction_isolation", "serializable", 150000, true},
        {"quote_all_identifiers", "off", 150000, false},
        {"quote_all_identifiers", "on", 150000, true},
        {"exit_on_error", "off", 150000, false},
        {"exit_on_error", "on", 150000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name + " " + c.Value);
        const std::string reason = Detail::UnkeptSettingReason({{c.Name, c.Value}}, c.Version);
        EXPECT_EQ(reason.empty(), !c.Refused) << reason;
        if (c.Refused) {
            EXPECT_NE(reason.find(c.Name + " "), std::string::npos) << reason;
        }
    }
}

TEST_F(PgConnection, ReopeningLeavesEarlierRecordsetsTheirTypeMap) {
    auto connection = OpenConnection();
    std::unique_ptr<Recordset> before;
    connection->Execute(std::string("SELECT 1::int"), &before);
    const std::weak_ptr<TypeMap> first = connection->GetTypeMap();
    connection->Open(Common::FromUtf8(ConnectionString()));
    EXPECT_NE(connection->GetTypeMap(), first.lock());
    EXPECT_FALSE(first.expired());
    EXPECT_EQ(before->GetColumnType(0), Data::ColumnType::Int32);
    std::unique_ptr<Recordset> after;
    connection->Execute(std::string("SELECT 1::int"), &after);
    EXPECT_EQ(after->GetColumnType(0), Data::ColumnType::Int32);
    before.reset();
    EXPECT_TRUE(first.expired());
}

TEST_F(PgConnection, NothingListeningFailsAfterThirtyAttempts) {
    PgTest::OpenSettingsScope scope({30, 1, 0});
    const std::string target = "host=127.0.0.1 port=" + std::to_string(FreePort()) + " dbname=x";
    PGconn* reference = PQconnectdb(target.c_str());
    const std::string libpqMessage = PQerrorMessage(reference);
    PQfinish(reference);

    // Every failed attempt that another follows is told to the program's observer.
    std::vector<CMSDB::PostgreSQL::ConnectFailure> retries;
    const RetryObserverScope observer(
        [&](const CMSDB::PostgreSQL::ConnectFailure& failure) { retries.push_back(failure); });
    auto connection = CMSDB::PostgreSQL::CreateConnection();
    const Common::Error error = Thrown([&] { connection->Open(Common::FromUtf8(target)); });
    EXPECT_EQ(error.GetCode(), ErrorCode::OpenFailed);
    EXPECT_EQ(Message(error), "Can not open PostgreSQL connection 30 times");
    EXPECT_EQ(error.GetSubError().GetCode(), ErrorCode::OpenFailed);
    EXPECT_EQ(Message(error.GetSubError()), libpqMessage);
    EXPECT_NE(libpqMessage.find("refused"), std::string::npos) << libpqMessage;
    EXPECT_FALSE(connection->IsOpen());

    ASSERT_EQ(retries.size(), 29u);
    for (uint32_t i = 0; i < retries.size(); ++i) {
        EXPECT_EQ(retries[i].Attempt, i + 1);
        EXPECT_EQ(retries[i].Attempts, 30u);
    }
    CMSDB::PostgreSQL::ConnectFailure last;
    ASSERT_TRUE(CMSDB::PostgreSQL::FindConnectFailure(error, last));
    for (const CMSDB::PostgreSQL::ConnectFailure& failure : {retries[0], last}) {
        EXPECT_EQ(Common::ToUtf8(failure.Host), "127.0.0.1");
        EXPECT_EQ(Common::ToUtf8(failure.Port), target.substr(target.find("port=") + 5,
                                                                target.find(" dbname") -
                                                                    target.find("port=") - 5));
        EXPECT_EQ(Common::ToUtf8(failure.Database), "x");
        EXPECT_FALSE(failure.User.empty()) << "libpq's default user";
        EXPECT_EQ(Common::ToUtf8(failure.Reason), "Connection refused");
        EXPECT_FALSE(failure.Refused);
    }
    EXPECT_EQ(last.Attempt, 30u);
    EXPECT_EQ(last.Attempts, 30u);
}

// An attempt fails for good only when every address of the string refused for good: a server
// out of reach beside one of the wrong kind may be the one asked for once it is back.
TEST_F(PgConnection, AnAddressOutOfReachIsAskedAgainBesideARefusal) {
    PgTest::OpenSettingsScope scope({2, 1, 0});
    const std::string user = CreatePasswordRole("k4_login", "right");
    const struct {
        const char* Name;
        std::string Ports;  // the out-of-reach port first, last or alone
    } cases[] = {
        {"out of reach first", std::to_string(FreePort()) + "," + Port()},
        {"out of reach last", Port() + "," + std::to_string(FreePort())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string target = "host=127.0.0.1,127.0.0.1 port=" + c.Ports + " dbname=" +
                                   Database() + " user=" + user +
                                   " password=right target_session_attrs=standby";
        std::vector<CMSDB::PostgreSQL::ConnectFailure> retries;
        const RetryObserverScope observer(
            [&](const CMSDB::PostgreSQL::ConnectFailure& failure) { retries.push_back(failure); });
        auto connection = CMSDB::PostgreSQL::CreateConnection();
        const Common::Error error = Thrown([&] { connection->Open(Common::FromUtf8(target)); });
        EXPECT_EQ(Message(error), "Can not open PostgreSQL connection 2 times");
        ASSERT_EQ(retries.size(), 1u);
        EXPECT_FALSE(retries[0].Refused);
    }
}

// A server that accepts the connection and never answers holds an attempt for its connect
// timeout only (the string's, here, so the test is short); the attempt then fails as the
// server being out of reach, and the connection is not open.
TEST(PgConnectTimeout, ASilentServerFailsTheAttemptAfterItsTimeout) {
    SilentListener listener;
    ASSERT_NE(listener.Port, 0);
    PgTest::OpenSettingsScope scope({1, 1, 0});
    const std::string target = "host=127.0.0.1 port=" + std::to_string(listener.Port) +
                               " dbname=x user=y connect_timeout=2";
    auto connection = CMSDB::PostgreSQL::CreateConnection();
    const Common::Error error = Thrown([&] { connection->Open(Common::FromUtf8(target)); });
    EXPECT_EQ(error.GetCode(), ErrorCode::OpenFailed);
    EXPECT_EQ(Message(error), "Can not open PostgreSQL connection 1 times");
    EXPECT_EQ(Message(error.GetSubError()),
              "connection to server at \"127.0.0.1\", port " + std::to_string(listener.Port) +
                  " failed: no answer within 2 s\n");
    CMSDB::PostgreSQL::ConnectFailure failure;
    ASSERT_TRUE(CMSDB::PostgreSQL::FindConnectFailure(error, failure));
    EXPECT_EQ(Common::ToUtf8(failure.Reason), "no answer within 2 s");
    EXPECT_EQ(Common::ToUtf8(failure.User), "y");
    EXPECT_FALSE(failure.Refused);
    EXPECT_FALSE(connection->IsOpen());
    EXPECT_EQ(listener.Accepted(), 1) << "the attempt reached the listener once";
}

// Each address an attempt tries has a connect timeout: the string's, else PGCONNECT_TIMEOUT's,
// else ten seconds; as libpq reads it, 0 or less waits without a bound and 1 is 2. A wait that
// belongs to a connect and must end (a second session's check) lasts that long, ten seconds
// where no bound is set, at most as long as a 32-bit count of milliseconds holds.
TEST(PgConnectTimeout, TheStringOrTheEnvironmentSetsTheTimeout) {
    const char* saved = std::getenv("PGCONNECT_TIMEOUT");
    const std::string savedValue = saved ? saved : "";
    const struct {
        const char* String;
        const char* Environment;  // null: unset
        int Seconds;
        uint32_t BoundMs;
    } cases[] = {
        {"host=h dbname=d", nullptr, 10, 10000},
        {"host=h dbname=d connect_timeout=4", nullptr, 4, 4000},
        {"host=h dbname=d", "7", 7, 7000},
        {"host=h connect_timeout=3 dbname=d", "7", 3, 3000},
        {"host=h dbname=d connect_timeout=0", nullptr, 0, 10000},
        {"host=h dbname=d connect_timeout=-5", nullptr, 0, 10000},
        {"host=h dbname=d connect_timeout=1", nullptr, 2, 2000},
        {"host=h dbname=d", "0", 0, 10000},
        {"postgresql://h/d?connect_timeout=6", nullptr, 6, 6000},
        {"host=h dbname=d connect_timeout=9999999", nullptr, 9999999, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.String);
        if (c.Environment)
            setenv("PGCONNECT_TIMEOUT", c.Environment, 1);
        else
            unsetenv("PGCONNECT_TIMEOUT");
        EXPECT_EQ(Detail::ConnectTimeoutSeconds(c.String), c.Seconds);
        EXPECT_EQ(Detail::ConnectBoundMs(c.String), c.BoundMs);
    }
    if (saved)
        setenv("PGCONNECT_TIMEOUT", savedValue.c_str(), 1);
    else
        unsetenv("PGCONNECT_TIMEOUT");
}

// Inner levels are savepoints, never released; the server keeps what the levels that were
// committed wrote.
TEST_F(PgConnection, NestedTransactionsUseSavepoints) {
    auto connection = OpenConnection();
    connection->Execute(std::string("CREATE TABLE t(v int)"), nullptr);
    connection->BeginTransaction();
    connection->Execute(std::string("INSERT INTO t VALUES (1)"), nullptr);
    connection->BeginTransaction();
    connection->Execute(std::string("INSERT INTO t VALUES (2)"), nullptr);
    connection->BeginTransaction();
    connection->Execute(std::string("INSERT INTO t VALUES (3)"), nullptr);
    connection->Rollback();
    connection->Commit();
    connection->Commit();
    EXPECT_TRUE(Thrown([&] { connection->Commit(); }).IsSuccess());
    EXPECT_TRUE(Thrown([&] { connection->Rollback(); }).IsSuccess());
    EXPECT_EQ(StatementsAfter("CREATE TABLE t(v int)"),
              (std::vector<std::string>{"BEGIN", "INSERT INTO t VALUES (1)", "SAVEPOINT T1",
                                        "INSERT INTO t VALUES (2)", "SAVEPOINT T2",
                                        "INSERT INTO t VALUES (3)", "ROLLBACK TO T2",
                                        "COMMIT"}));
    EXPECT_EQ(Psql("SELECT string_agg(v::text, ',' ORDER BY v) FROM t;"), "1,2\n");
}

TEST_F(PgConnection, FailedStatementNamesItselfAndTheConnectionGoesOn) {
    auto connection = OpenConnection();
    std::unique_ptr<Recordset> kept;
    connection->Execute(std::string("SELECT 'kept'"), &kept);
    const Recordset* held = kept.get();

    const Common::Error error = Thrown([&] { connection->Execute(u"SELEC 1", &kept); });
    EXPECT_EQ(error.GetCode(), ErrorCode::QueryFailed);
    EXPECT_EQ(Message(error), "Query 'SELEC 1' failed to execute.");
    EXPECT_EQ(error.GetSubError().GetCode(), ErrorCode::QueryFailed);
    EXPECT_NE(Message(error.GetSubError()).find("syntax error at or near \"SELEC\""),
              std::string::npos)
        << Message(error.GetSubError());
    EXPECT_EQ(kept.get(), held);

    EXPECT_EQ(QueryText(*connection, "SELECT 2"), "2");
    EXPECT_TRUE(connection->IsOpen());
}

// A statement the server refuses for insufficient resources names the subclass; only a full
// disk is a lack of room.
TEST_F(PgConnection, InsufficientResourcesAreWordedBySubclass) {
    auto connection = OpenConnection();
    const struct {
        const char* State;
        bool NoRoom;
        const char* Cause;
    } cases[] = {
        {"53100", true, "The database server has no room left on its disk (SQLSTATE 53100)."},
        {"53200", false, "The database server is out of memory (SQLSTATE 53200)."},
        {"53300", false, "The database server has too many connections (SQLSTATE 53300)."},
        {"53400", false, "The database server has reached a configured limit (SQLSTATE 53400)."},
        {"53000", false, "The database server lacks resources (SQLSTATE 53000)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.State);
        const std::string raise =
            std::string("DO $$ BEGIN RAISE EXCEPTION 'refused' USING ERRCODE = '") + c.State +
            "'; END $$";
        const Common::Error error = Thrown([&] { connection->Execute(raise, nullptr); });
        EXPECT_EQ(Data::IsNoRoomError(error), c.NoRoom);
        std::vector<std::string> messages;
        for (Common::Error link = error; !link.IsSuccess(); link = link.GetSubError())
            messages.push_back(Message(link));
        EXPECT_NE(std::find(messages.begin(), messages.end(), c.Cause), messages.end())
            << ::testing::PrintToString(messages);
    }
    EXPECT_EQ(QueryText(*connection, "SELECT 2"), "2");
}

TEST_F(PgConnection, ClosedConnectionRefusesStatements) {
    auto connection = OpenConnection();
    connection->Close();
    EXPECT_FALSE(connection->IsOpen());
    const Common::Error error = Thrown([&] { connection->Execute(std::string("SELECT 1"), nullptr); });
    EXPECT_EQ(Message(error), "Query 'SELECT 1' failed to execute.");
    // Without a handle there is no transaction to keep.
    EXPECT_TRUE(Thrown([&] { connection->BeginTransaction(); }).IsSuccess());
    EXPECT_TRUE(Thrown([&] { connection->Commit(); }).IsSuccess());
}

// A role whose name goes beyond ASCII and whose password holds a blank, a quote, a backslash and
// a keyword logs in with the string the writer makes; a wrong password does not.
TEST_F(PgConnection, PasswordRolesLogInWithTheWrittenString) {
    const std::string password = "p w'\\d x host=other";
    const std::string user = CreatePasswordRole("jürgen", password);
    auto login = [&](const std::string& secret) {
        auto connection = CMSDB::PostgreSQL::CreateConnection();
        connection->Open(StoreSessionString(Database(), user, secret));
        return connection;
    };
    auto connection = login(password);
    EXPECT_EQ(QueryText(*connection, "SELECT current_user"), user);
    EXPECT_EQ(QueryText(*connection, "SELECT inet_server_addr()::text"), "127.0.0.1/32");

    // The clone reaches the same server, port and database as the same user.
    std::unique_ptr<PGConnection> clone = connection->Clone();
    EXPECT_EQ(QueryText(*clone, "SELECT current_user || ' ' || current_database() || ' ' || "
                                "inet_server_port()"),
              user + " " + Database() + " " + Port());
    // ... opened from the whole string, not rebuilt from a few of its parameters.
    {
        auto named = CMSDB::PostgreSQL::CreateConnection();
        named->Open(StoreSessionString(Database(), user, password) +
                    u"application_name='clone check' options='-c search_path=pg_catalog'");
        std::unique_ptr<PGConnection> namedClone = named->Clone();
        EXPECT_EQ(QueryText(*namedClone, "SELECT current_setting('application_name') || ' ' || "
                                         "current_setting('search_path')"),
                  "clone check pg_catalog");
    }

    PgTest::OpenSettingsScope scope({2, 1, 0});
    const Common::Error refused = Thrown([&] { login("p w'\\d"); });
    EXPECT_EQ(refused.GetCode(), ErrorCode::OpenFailed);
    EXPECT_NE(Message(refused.GetSubError()).find("password authentication failed"),
              std::string::npos)
        << Message(refused.GetSubError());
}

// Every session reads and writes its text as UTF-8, whatever client encoding the database's or
// the role's defaults, the environment or the string's own settings would give it: a text
// stored beforehand reads back whole, and a text written arrives as the same characters. The
// string's other settings still hold.
TEST_F(PgConnection, SessionsTalkUtf8WhateverTheDefaultEncoding) {
    const std::string text = "caf\xc3\xa9 \xe4\xb8\xad";  // "café 中"
    const std::string hex = "636166c3a920e4b8ad";
    // LATIN1 could carry the first text; read through it, it would come back as other bytes.
    Psql("CREATE TABLE texts(k text, t text); INSERT INTO texts VALUES ('latin', "
         "convert_from('\\x636166c3a9', 'UTF8')), ('stored', convert_from('\\x" + hex +
         "', 'UTF8'))");
    const std::string user = CreatePasswordRole("k18d_enc", "secret");
    Psql("GRANT ALL ON texts TO " + user);
    const char* saved = std::getenv("PGCLIENTENCODING");
    const std::string savedValue = saved ? saved : "";
    const struct {
        const char* Name;
        std::string Before;       // run with psql before the open
        std::string After;        // run with psql after the row
        const char* Environment;  // PGCLIENTENCODING, when not null
        std::string Extra;        // appended to the connection string
        std::string SearchPath;   // the session's search_path
    } cases[] = {
        {"the database's default", "ALTER DATABASE " + Database() + " SET client_encoding = LATIN1",
         "ALTER DATABASE " + Database() + " RESET client_encoding", nullptr, "",
         "\"$user\", public"},
        {"the role's default", "ALTER ROLE " + user + " SET client_encoding = LATIN1",
         "ALTER ROLE " + user + " RESET client_encoding", nullptr, "", "\"$user\", public"},
        {"the role's default in the database",
         "ALTER ROLE " + user + " IN DATABASE " + Database() + " SET client_encoding = LATIN1",
         "ALTER ROLE " + user + " IN DATABASE " + Database() + " RESET client_encoding", nullptr,
         "", "\"$user\", public"},
        {"the environment", "", "", "LATIN1", "", "\"$user\", public"},
        {"the string's client_encoding", "", "", nullptr, "client_encoding=LATIN1",
         "\"$user\", public"},
        {"the string's options", "", "", nullptr,
         "options='-c client_encoding=LATIN1 -c search_path=pg_catalog,public'",
         "pg_catalog,public"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        if (!c.Before.empty())
            Psql(c.Before);
        if (c.Environment)
            setenv("PGCLIENTENCODING", c.Environment, 1);
        const Common::Error failed = Thrown([&] {
            auto connection = CMSDB::PostgreSQL::CreateConnection();
            connection->Open(StoreSessionString(Database(), user, "secret") +
                             Common::FromUtf8(c.Extra));
            EXPECT_EQ(QueryText(*connection, "SHOW client_encoding"), "UTF8");
            EXPECT_EQ(QueryText(*connection, "SHOW search_path"), c.SearchPath);
            EXPECT_EQ(QueryText(*connection, "SELECT t FROM texts WHERE k = 'latin'"),
                      "caf\xc3\xa9");
            EXPECT_EQ(QueryText(*connection, "SELECT t FROM texts WHERE k = 'stored'"), text);
            connection->Execute("INSERT INTO texts VALUES ('written', '" + text + "')", nullptr);
            EXPECT_EQ(QueryText(*connection, "SELECT t FROM texts WHERE k = 'written'"), text);
        });
        if (saved)
            setenv("PGCLIENTENCODING", savedValue.c_str(), 1);
        else
            unsetenv("PGCLIENTENCODING");
        if (!c.After.empty())
            Psql(c.After);
        EXPECT_TRUE(failed.IsSuccess()) << Message(failed) << ": "
                                        << Message(failed.GetSubError());
        EXPECT_EQ(Psql("SELECT encode(convert_to(t, 'UTF8'), 'hex') FROM texts WHERE k = "
                       "'written'; DELETE FROM texts WHERE k = 'written'"),
                  hex + "\n");
    }
}

// The server refuses a wrong password and a missing database for good, and libpq a login it
// cannot make as the string asks (no password where one is needed, GSSAPI encryption it cannot
// have, a server socket's owner other than the one required): one attempt, then the reason,
// where a server out of reach is asked thirty times three seconds apart.
TEST_F(PgConnection, RefusedLoginsAreNotAskedAgain) {
    PgTest::OpenSettingsScope scope({30, 3000, 0});
    const std::string user = CreatePasswordRole("k4_login", "right");
    std::string sockets = Psql("SHOW unix_socket_directories");
    sockets = sockets.substr(0, sockets.find_first_of(",\n"));
    const struct {
        const char* Name;
        std::string Database;
        std::string User;
        std::string Password;
        std::string Extra;  // appended to the connection string
        std::string Reason;  // the whole reason line, when not empty
        std::string Part;    // what libpq's text holds, when not the reason
    } cases[] = {
        {"wrong password", Database(), user, "wrong", "",
         "password authentication failed for user \"" + user + "\"", ""},
        {"missing database", Database() + "_missing", user, "right", "",
         "database \"" + Database() + "_missing\" does not exist", ""},
        {"missing role", Database(), "k4_nobody", "", "",
         "role \"k4_nobody\" does not exist", ""},
        // A timeout of the string's own does not make a refusal worth asking again.
        {"wrong password, a connect timeout set", Database(), user, "wrong", "connect_timeout=30",
         "", "password authentication failed"},
        {"no password where one is needed", Database(), user, "", "passfile=/nonexistent", "",
         "no password supplied"},
        {"GSSAPI encryption required", Database(), user, "right", "gssencmode=require", "",
         "GSSAPI encryption required"},
        {"another owner of the server's socket required", Database(), user, "right",
         "requirepeer=merrowick_nobody host=" + sockets, "", "requirepeer specifies"},
        // The server's fatal answer to the startup packet's settings is the same every time.
        {"a setting the server does not know", Database(), user, "right",
         "options='-c nosuchguc=1'", "unrecognized configuration parameter \"nosuchguc\"", ""},
        {"a setting's value the server rejects", Database(), user, "right",
         "options='-c statement_timeout=banana'", "", "invalid value for parameter"},
        // A server that is not of the kind target_session_attrs asks for stays so.
        {"a standby asked of a primary", Database(), user, "right",
         "target_session_attrs=standby", "server is not in hot standby mode", ""},
        {"read-only sessions asked of a writable one", Database(), user, "right",
         "target_session_attrs=read-only", "session is not read-only", ""},
        {"a writable session asked of a read-only one", Database(), user, "right",
         "options='-c default_transaction_read_only=on' target_session_attrs=read-write",
         "target_session_attrs asks for a writable session, and its sessions are read-only "
         "(default_transaction_read_only is on in the connection's options)",
         "session is read-only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<CMSDB::PostgreSQL::ConnectFailure> retries;
        const RetryObserverScope observer(
            [&](const CMSDB::PostgreSQL::ConnectFailure& failure) { retries.push_back(failure); });
        auto connection = CMSDB::PostgreSQL::CreateConnection();
        const auto started = std::chrono::steady_clock::now();
        const Common::Error error = Thrown(
            [&] { connection->Open(StoreSessionString(c.Database, c.User, c.Password) +
                                   Common::FromUtf8(c.Extra)); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(error.GetCode(), ErrorCode::OpenFailed);
        EXPECT_EQ(Message(error), "Can not open PostgreSQL connection 1 times");
        const std::string reason = Message(error.GetSubError());
        EXPECT_NE(reason.find(c.Part.empty() ? c.Reason : c.Part), std::string::npos)
            << reason;
        EXPECT_EQ(reason.find("LOCATION:"), std::string::npos) << reason;
        EXPECT_FALSE(connection->IsOpen());
        EXPECT_TRUE(retries.empty());

        CMSDB::PostgreSQL::ConnectFailure failure;
        ASSERT_TRUE(CMSDB::PostgreSQL::FindConnectFailure(error, failure));
        EXPECT_TRUE(failure.Refused);
        if (c.Extra.find("host=") == std::string::npos) {
            EXPECT_EQ(Common::ToUtf8(failure.Host), Host());
        }
        EXPECT_EQ(Common::ToUtf8(failure.Port), Port());
        EXPECT_EQ(Common::ToUtf8(failure.Database), c.Database);
        EXPECT_EQ(Common::ToUtf8(failure.User), c.User);
        if (!c.Reason.empty()) {
            EXPECT_EQ(Common::ToUtf8(failure.Reason), c.Reason);
        }
        EXPECT_EQ(failure.Attempt, 1u);
        EXPECT_EQ(failure.Attempts, 30u);
    }
}

}  // namespace
