#include "migration/copy/judgement/postgres_rights.h"

#include "common/format.h"
#include "db/data_connection.h"
#include "db/postgresql/connect_attempt.h"
#include "db/postgresql/pg_database.h"
#include "db/service_table.h"
#include "dml/api/connection_parameters.h"
#include "migration/copy/store_files.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace Dml::Migration {

namespace {

// What the server says of the session: whether the role may lock pg_proc in the mode opening
// takes (UPDATE, DELETE or TRUNCATE on it allows any mode) and create in its current schema, 1
// or 0 each, and the names the line gives (with the search_path, where no schema exists).
constexpr const char* RightsQuery =
    "SELECT CASE WHEN has_table_privilege('pg_catalog.pg_proc', 'UPDATE, DELETE, TRUNCATE') "
    "THEN 1 ELSE 0 END, "
    "CASE WHEN current_schema() IS NOT NULL AND has_schema_privilege(current_schema(), 'CREATE') "
    "THEN 1 ELSE 0 END, "
    "current_user, current_database(), coalesce(current_schema(), ''), "
    "coalesce(host(inet_server_addr()), 'local socket'), "
    "coalesce(inet_server_port(), current_setting('port')::int)::text, "
    "current_setting('search_path')";

class RightsRecord final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        MayLockCatalog = record.GetInt32(0) == 1;
        MayCreate = record.GetInt32(1) == 1;
        Role = record.GetString(2);
        Database = record.GetString(3);
        Schema = record.GetString(4);
        Host = record.GetString(5);
        Port = record.GetString(6);
        SearchPath = record.GetString(7);
        Read = true;
    }
    bool Read = false;
    bool MayLockCatalog = false;
    bool MayCreate = false;
    Common::String Role;
    Common::String Database;
    Common::String Schema;
    Common::String Host;
    Common::String Port;
    Common::String SearchPath;
};

// The database's name in an identity: "<system identifier>/<name>", or the client's view
// "client:<address>|<port>|<name>" of a server that does not tell its identifier.
Common::String DatabaseNameOf(const std::string& identity) {
    const size_t at = identity.rfind("client:", 0) == 0 ? identity.rfind('|') : identity.find('/');
    return Common::FromUtf8(at == std::string::npos ? identity : identity.substr(at + 1));
}

// The identities of the stores, asked once per distinct connection string.
class IdentityCache {
public:
    const std::string& Of(const ConnectionStringValue& store) {
        auto found = Known.find(store.GetText());
        if (found == Known.end())
            found = Known.emplace(store.GetText(), AskDatabaseIdentity(store)).first;
        return found->second;
    }

private:
    std::map<Common::String, std::string> Known;
};

Common::String CheckStoreRights(const ConnectionStringValue& store) {
    Data::PostgreSQL::Database database(store.GetLocation(), store.GetParameters());
    const std::unique_ptr<Data::Connection> connection = database.Connect();
    RightsRecord rights;
    const Common::Error result = connection->CreateCommand(RightsQuery)->Execute(rights);
    connection->Close();
    // A server that cannot answer the question leaves the answer to the opening.
    if (!result.IsSuccess() || !rights.Read || (rights.MayLockCatalog && rights.MayCreate))
        return Common::String();
    // A session without a schema is not short of rights: no schema it names exists.
    if (rights.MayLockCatalog && rights.Schema.empty())
        return Common::FormatPlaceholders(
            u"PostgreSQL server {0}:{1}, database '{2}': no schema on the search_path of role "
            u"'{3}' exists (search_path is '{4}'), so opening the store has nowhere to create "
            u"its functions and tables: create the schema or name one that exists in the "
            u"search_path.",
            std::vector<Common::String>{rights.Host, rights.Port, rights.Database, rights.Role,
                                        rights.SearchPath});
    const Common::String missing =
        !rights.MayLockCatalog
            ? Common::String(u"lock the table pg_proc, which opening the store does to create "
                             u"its functions")
            : Common::FormatPlaceholders(
                  u"create the store's functions and tables in schema '{0}'", rights.Schema);
    return Common::FormatPlaceholders(
        u"PostgreSQL server {0}:{1}, database '{2}': role '{3}' cannot {4}; the tool needs a "
        u"superuser.",
        std::vector<Common::String>{rights.Host, rights.Port, rights.Database, rights.Role,
                                    missing});
}

// What the server says of whether the session can write, and of the settings of its sessions
// that a store's opening cannot work under, in one question: 1 when the server is a standby in
// recovery, 2 when the session's transactions are read-only, 0 when it can; where the default
// of read-only transactions was set (pg_settings' source); the names the line gives; the
// session's session_replication_role and where it was set; whether the server counts row
// changes (track_counts) and where that was set.
constexpr const char* WritableQuery =
    "SELECT CASE WHEN pg_is_in_recovery() THEN 1 "
    "WHEN current_setting('transaction_read_only') = 'on' THEN 2 ELSE 0 END, "
    "CASE WHEN current_setting('default_transaction_read_only') = 'on' THEN "
    "(SELECT source FROM pg_settings WHERE name = 'default_transaction_read_only') "
    "ELSE '' END, "
    "current_user, current_database(), "
    "coalesce(host(inet_server_addr()), 'local socket'), "
    "coalesce(inet_server_port(), current_setting('port')::int)::text, "
    "current_setting('session_replication_role'), "
    "(SELECT source FROM pg_settings WHERE name = 'session_replication_role'), "
    "current_setting('track_counts'), "
    "(SELECT source FROM pg_settings WHERE name = 'track_counts')";

class WritableRecord final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        State = record.GetInt32(0);
        Source = record.GetString(1);
        Role = record.GetString(2);
        Database = record.GetString(3);
        Host = record.GetString(4);
        Port = record.GetString(5);
        ReplicationRole = record.GetString(6);
        ReplicationRoleSource = record.GetString(7);
        TrackCounts = record.GetString(8);
        TrackCountsSource = record.GetString(9);
    }
    int32_t State = 0;
    Common::String Source;
    Common::String Role;
    Common::String Database;
    Common::String Host;
    Common::String Port;
    Common::String ReplicationRole;
    Common::String ReplicationRoleSource;
    Common::String TrackCounts;
    Common::String TrackCountsSource;
};

// Where a setting of the session was set, from pg_settings' source, and how to set it back
// there, for a line: "for the database (ALTER DATABASE d RESET <setting>)".
Common::String SettingPlace(const WritableRecord& session, const Common::String& source,
                            const Common::String& setting) {
    const Common::String database = Common::FromUtf8(
        QuoteSqlIdentifier(Common::ToUtf8(session.Database)));
    const Common::String role = Common::FromUtf8(QuoteSqlIdentifier(Common::ToUtf8(session.Role)));
    if (source == u"database")
        return u"for the database (ALTER DATABASE " + database + u" RESET " + setting + u")";
    if (source == u"user")
        return u"for the role (ALTER ROLE " + role + u" RESET " + setting + u")";
    if (source == u"database user")
        return u"for the role in the database (ALTER ROLE " + role + u" IN DATABASE " + database +
               u" RESET " + setting + u")";
    if (source == u"client")
        return u"in the connection's options or PGOPTIONS (remove it there)";
    if (source == u"configuration file")
        return u"in the server's configuration (set it there and reload the server)";
    return u"where the server's " + source + u" sets it (set it there)";
}

// The line for a store whose sessions run with a setting that its opening cannot work under:
// session_replication_role other than "origin" (the triggers and rules of the store's set-up do
// not fire, so it fails half-way), and, for a relational core (which checks each write against
// the server's counts of changed rows), track_counts off. Empty when none is set.
Common::String CheckStoreSettings(const WritableRecord& session, bool relational) {
    const std::vector<Common::String> names{session.Host, session.Port, session.Database,
                                            session.Role};
    const Common::String server = Common::FormatPlaceholders(
        u"PostgreSQL server {0}:{1}, database '{2}': role '{3}'", names);
    if (!session.ReplicationRole.empty() && session.ReplicationRole != u"origin")
        return Common::FormatPlaceholders(
            u"{0} has session_replication_role '{1}', set {2}: a store's triggers and rules do not "
            u"fire then, and opening it would fail half-way; the tool needs 'origin'. Nothing "
            u"was written.",
            server, session.ReplicationRole,
            SettingPlace(session, session.ReplicationRoleSource, u"session_replication_role"));
    if (relational && session.TrackCounts == u"off")
        return Common::FormatPlaceholders(
            u"{0} has track_counts off, set {1}: a relational core checks each write against the "
            u"server's counts of the rows it changed, and the server counts none. Nothing was "
            u"written.",
            server, SettingPlace(session, session.TrackCountsSource, u"track_counts"));
    return Common::String();
}

// The line for a store whose sessions cannot write (a standby server, or read-only transactions
// by a setting of the server, database, role or connection); empty when they can, or when the
// server cannot answer the question (the opening then reports what it finds).
Common::String CheckStoreWritable(const ConnectionStringValue& store) {
    Data::PostgreSQL::Database database(store.GetLocation(), store.GetParameters());
    const std::unique_ptr<Data::Connection> connection = database.Connect();
    WritableRecord session;
    const Common::Error result = connection->CreateCommand(WritableQuery)->Execute(session);
    connection->Close();
    if (!result.IsSuccess())
        return Common::String();
    if (session.State == 0)
        return CheckStoreSettings(session, IsRelPostgresConnectionString(store.GetProtocol()));
    const std::vector<Common::String> names{session.Host, session.Port, session.Database,
                                            session.Role,
                                            Common::FromUtf8(
                                                CMSDB::PostgreSQL::Detail::ReadOnlySettingText(
                                                    Common::ToUtf8(session.Source)))};
    if (session.State == 1)
        return Common::FormatPlaceholders(
            u"PostgreSQL server {0}:{1}, database '{2}': the server is a standby in recovery and "
            u"takes no writes; opening a store writes to it.",
            names);
    return Common::FormatPlaceholders(
        u"PostgreSQL server {0}:{1}, database '{2}': role '{3}' cannot write: its sessions are "
        u"read-only{4}; opening a store writes to it.",
        names);
}

// The first publication of the database that publishes updates or deletes of the tables of the
// session's first schema: one of every table (FOR ALL TABLES, also those made later), or one
// that names a table there. The server refuses an update or delete of a published table without
// a replica identity, which the store's tables do not have. With the names the line gives.
constexpr const char* PublicationQuery =
    "SELECT p.pubname, p.puballtables::text, coalesce(host(inet_server_addr()), 'local socket'), "
    "coalesce(inet_server_port(), current_setting('port')::int)::text, current_database() "
    "FROM pg_publication p WHERE (p.pubupdate OR p.pubdelete) AND (p.puballtables OR EXISTS "
    "(SELECT 1 FROM pg_publication_tables t WHERE t.pubname = p.pubname AND t.schemaname = "
    "current_schema())) ORDER BY p.pubname LIMIT 1";

// The line for a tuple store whose tables a publication publishes the updates and deletes of
// (PublicationQuery): every rerun's update of an object there would fail. Empty when none does,
// or when the server cannot answer the question.
Common::String CheckStorePublications(const ConnectionStringValue& store) {
    Data::PostgreSQL::Database database(store.GetLocation(), store.GetParameters());
    const std::unique_ptr<Data::Connection> connection = database.Connect();
    class Publication final : public Data::RecordHandler {
    public:
        void HandleRecord(const Data::Record& record) override {
            for (int column = 0; column < 5; ++column)
                Names.push_back(record.GetString(column));
        }
        std::vector<Common::String> Names;
    } found;
    const Common::Error result = connection->CreateCommand(PublicationQuery)->Execute(found);
    connection->Close();
    if (!result.IsSuccess() || found.Names.size() != 5)
        return Common::String();
    const Common::String name = Common::FromUtf8(QuoteSqlIdentifier(Common::ToUtf8(found.Names[0])));
    return Common::FormatPlaceholders(
        u"PostgreSQL server {2}:{3}, database '{4}': publication '{0}' publishes the updates "
        u"and deletes of {5}, and the server refuses them on a table without a replica "
        u"identity, as the store's tables are: every object a later run changes would fail. "
        u"Publish only inserts (ALTER PUBLICATION {1} SET (publish = 'insert')), or drop the "
        u"publication. Nothing was written.",
        std::vector<Common::String>{found.Names[0], name, found.Names[2], found.Names[3],
                                    found.Names[4],
                                    found.Names[1] == u"true"
                                        ? Common::String(u"every table (FOR ALL TABLES)")
                                        : Common::String(u"tables of the store's schema")});
}

}  // namespace

Common::String CheckPostgresRights(const ConnectionStringValue& connection) {
    std::set<Common::String> asked;
    for (const ConnectionStringValue& store : StoreConnections(connection)) {
        if (!IsPostgresStoreProtocol(store.GetProtocol()) ||
            !asked.insert(store.GetText()).second)
            continue;
        // Opening any PostgreSQL store writes; only the tuple store's needs the rights asked.
        Common::String line = CheckStoreWritable(store);
        if (line.empty() && IsPostgreSqlConnectionString(store.GetProtocol()))
            line = CheckStoreRights(store);
        if (line.empty() && IsPostgreSqlConnectionString(store.GetProtocol()))
            line = CheckStorePublications(store);
        if (!line.empty())
            return line;
    }
    return Common::String();
}

Common::String CheckPostgresParameters(const ConnectionStringValue& store) {
    static const char16_t* const RelationalOwn[] = {u"path_to_script", u"schema", u"primary_key"};
    const bool relational = IsRelPostgresConnectionString(store.GetProtocol());
    for (const Common::String& entry : store.GetParameters()) {
        const Common::String name = entry.substr(0, entry.find(u'='));
        if (name == u"dbname")
            return Common::FormatPlaceholders(
                u"Database '{0}': parameter 'dbname' is not used, the location names the "
                u"database ('{1}://<database>#...'): remove it.",
                store.GetHiddenText(), store.GetProtocol());
        bool relationalOwn = name.rfind(u"blob_pattern|", 0) == 0;
        for (const char16_t* own : RelationalOwn)
            relationalOwn = relationalOwn || name == own;
        // The tuple store reads none of a relational core's parameters; it writes the first
        // schema of its session's search path, so a "schema" taken for a PostgreSQL schema would
        // leave the store written into another one than the user named.
        if (relationalOwn && !relational)
            return Common::FormatPlaceholders(
                name == u"schema"
                    ? u"Database '{0}': parameter 'schema' is a relational core's table mapping, "
                      u"which a '{2}' store does not take: it writes the first schema of its "
                      u"session's search path, which '#options=-csearch_path=<schema>' names. "
                      u"Correct or remove it."
                    : u"Database '{0}': parameter '{1}' is a relational core's, which a '{2}' "
                      u"store does not take: remove it.",
                std::vector<Common::String>{store.GetHiddenText(), name, store.GetProtocol()});
        const bool known = relationalOwn || name == u"home" ||
                           Data::PostgreSQL::IsLibpqParameter(name);
        if (!known)
            return Common::FormatPlaceholders(
                u"Database '{0}': parameter '{1}' is neither one libpq takes nor one of the "
                u"store's own: correct or remove it.",
                store.GetHiddenText(), name);
    }
    return Common::String();
}

std::string AskDatabaseIdentity(const ConnectionStringValue& store) {
    Data::PostgreSQL::Database database(store.GetLocation(), store.GetParameters());
    const std::unique_ptr<Data::Connection> connection = database.Connect();
    std::string identity = Data::PostgreSQL::RunningDatabaseIdentity(*connection);
    connection->Close();
    return identity;
}

Common::String CheckSameDatabase(const ConnectionStringValue& source,
                                 const ConnectionStringValue& target) {
    const auto databases = [](const ConnectionStringValue& connection) {
        std::vector<ConnectionStringValue> stores;
        for (ConnectionStringValue& store : StoreConnections(connection))
            if (IsPostgresStoreProtocol(store.GetProtocol()))
                stores.push_back(std::move(store));
        return stores;
    };
    const std::vector<ConnectionStringValue> targets = databases(target);
    if (targets.empty())
        return Common::String();
    IdentityCache identities;
    for (const ConnectionStringValue& from : databases(source)) {
        const std::string& identity = identities.Of(from);
        if (identity.empty())
            continue;
        for (const ConnectionStringValue& to : targets)
            if (identities.Of(to) == identity)
                return Common::FormatPlaceholders(
                    u"Source '{0}' and target '{1}' are the same database ('{2}' on one server): "
                    u"a copy into its own source would rewrite it.",
                    from.GetHiddenText(), to.GetHiddenText(), DatabaseNameOf(identity));
    }
    return Common::String();
}

std::optional<std::pair<size_t, size_t>> FindSharedTupleDatabase(
    const std::vector<std::pair<size_t, ConnectionStringValue>>& cores) {
    if (cores.size() < 2)
        return std::nullopt;
    IdentityCache identities;
    std::map<std::string, size_t> owners;
    for (const auto& [number, core] : cores) {
        const std::string& identity = identities.Of(core);
        if (identity.empty())
            continue;
        const auto [found, inserted] = owners.emplace(identity, number);
        if (!inserted)
            return std::make_pair(number, found->second);
    }
    return std::nullopt;
}

}  // namespace Dml::Migration
