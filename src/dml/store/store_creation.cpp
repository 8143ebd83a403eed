/*
 * Chooses a store by comparing the connection string's protocol word with a chain of cases. Most
 * branches make a configuration, open a database with it and move both into the factory of the
 * store type. An SQLite location is resolved to its path before the chain starts, so each step of
 * a branch works on the same file name. The word tests near the top and the chain in
 * CreateObjectStoreType hold the same words separately, so a new protocol has to be added to both.
 * Nothing is kept between calls.
 */
#include "dml/store/store_creation.h"

#include "db/data_connection.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_file_name.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/connection_string_parser.h"
#include "dml/api/object_store.h"
#include "dml/relational/postgres_configuration.h"
#include "dml/relational/relational_store.h"
#include "dml/relational/sqlite_configuration.h"
#include "dml/relational/table_schemas.h"
#include "dml/store/db_object_store.h"
#include "dml/store/memory_object_store.h"
#include "dml/store/pass_through_object_store.h"
#include "dml/tuple_store/pg_configuration.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/store/sqlite_v1_object_store.h"

namespace Dml {
namespace {

// Searching backwards from position 0 can match only at the very start, so the rest of the text is
// not scanned. "postgresql-x" begins with "postgresql", while "rel-postgres" does not, so the
// order of the two PostgreSQL branches does not matter.
bool BeginsWith(const Common::String& text, const char16_t* word) {
    return text.rfind(word, 0) == 0;
}

// SQLite's synchronous NORMAL for the v2 formats.
constexpr SyncMode NormalSync = 1;

// The protocol words of the SQLite v1 row: its own, and those whose stores this system does not
// build but whose files are v1 stores.
bool IsV1Protocol(const Common::String& protocol) {
    // The empty word counts as v1 here, so a caller that needs an explicit word must test for
    // empty first, as SqliteStoreProtocolOf does.
    return protocol.empty() || protocol == u"sqlite-v1" || protocol == u"external-sql" ||
           protocol == u"rel-mssql";
}

// The connection with an SQLite file's location as the path its open resolves it to (a "file:"
// name as its path, a relative one made absolute): the directories made for the file and the
// scripts read beside it are those of the file opened.
ParsedConnectionString WithSqliteFilePath(const ParsedConnectionString& connection) {
    // Locations of other protocols are not file names and must not go through the SQLite name
    // rules.
    if (!IsSqliteFileProtocol(connection.Protocol))
        return connection;
    const Data::Sqlite::FileName name =
        Data::Sqlite::ResolveFileName(Common::ToUtf8(connection.DatabaseLocation));
    // Only a name that resolves to a file is replaced; any other kind reaches the open as it was
    // given.
    if (name.Kind != Data::Sqlite::FileNameKind::File)
        return connection;
    // Works on a copy, so the caller's connection string stays as given and the other parameters
    // travel with the new path.
    ParsedConnectionString resolved = connection;
    resolved.DatabaseLocation = Common::FromUtf8(name.Path);
    return resolved;
}

}  // namespace

// CreateStoreDatabase returns null for a word missing from this list, even if
// CreateObjectStoreType has a branch for it. The two PostgreSQL words match as prefixes and the
// rest exactly, so "sqlite-v2x" is unknown.
bool IsKnownStoreProtocol(const Common::String& protocol) {
    return BeginsWith(protocol, u"postgresql") || BeginsWith(protocol, u"rel-postgres") ||
           protocol == u"large-sqlite-v2" || protocol == u"sqlite-v2" || protocol == u"in-memory" ||
           protocol == u"message-queue" || protocol == u"filteredv1" || protocol == u"rel-sqlite" ||
           IsV1Protocol(protocol);
}

bool IsSqliteFileProtocol(const Common::String& protocol) {
    // The empty word needs its own test: SqliteStoreProtocolOf answers it with an empty string,
    // just as it does a protocol without such a file.
    return protocol.empty() || !SqliteStoreProtocolOf(protocol).empty() ||
           IsRelSqliteConnectionString(protocol);
}

std::string SqliteStoreProtocolOf(const Common::String& protocol) {
    if (protocol == u"sqlite-v2" || protocol == u"large-sqlite-v2" || protocol == u"filteredv1")
        return Common::ToUtf8(protocol);
    // Without the test for empty, a bare path would be reported as "sqlite-v1", because
    // IsV1Protocol accepts the empty word. "rel-mssql" does come out as "sqlite-v1".
    if (!protocol.empty() && IsV1Protocol(protocol))
        return "sqlite-v1";
    return std::string();
}

namespace {

class StaticProtocolsRepository final : public ProtocolsRepository {
public:
    std::unique_ptr<ObjectStoreType> CreateObjectStoreType(
        const Common::String& connectionString, const Common::String& homeDirectory) override {
        // No other cores are known from the text alone, so a relational core created this way gets
        // an empty list of them.
        return CreateObjectStoreType(ConnectionStringParser::Parse(connectionString),
                                     homeDirectory, {});
    }

    std::unique_ptr<ObjectStoreType> CreateObjectStoreType(
        const ParsedConnectionString& connection, const Common::String& homeDirectory,
        const std::vector<ParsedConnectionString>& others) override;

    std::unique_ptr<Data::Database> CreateStoreDatabase(const ParsedConnectionString& connection,
                                                        const Common::String&) override;
};

std::unique_ptr<ObjectStoreType> OpenSqliteV2(const ParsedConnectionString& connection,
                                              std::shared_ptr<DbConfiguration> configuration) {
    // Opened in a statement of its own because the open still needs the configuration that the
    // next call moves away; C++ does not fix the order in which arguments of one call are
    // evaluated.
    std::unique_ptr<Data::Database> database =
        OpenConfiguredSqliteDatabase(connection.DatabaseLocation, configuration);
    return CreateSqliteV2ObjectStoreType(std::move(database), std::move(configuration));
}

std::unique_ptr<ObjectStoreType> StaticProtocolsRepository::CreateObjectStoreType(
    const ParsedConnectionString& given, const Common::String& homeDirectory,
    const std::vector<ParsedConnectionString>& others) {
    const ParsedConnectionString connection = WithSqliteFilePath(given);
    // Refers into the local resolved copy, not into the caller's argument.
    const Common::String& protocol = connection.Protocol;
    if (BeginsWith(protocol, u"postgresql")) {
        auto configuration = std::make_shared<PostgreSQL::Configuration>();
        std::unique_ptr<Data::Database> database =
            PostgreSQL::OpenConfiguredDatabase(connection, configuration);
        // Read back at the end on a new session of the connection string, as a relational
        // core's, whose statements held by another session's lock say so at once.
        return PostgreSQL::CreateObjectStoreType(
            std::move(database), std::move(configuration),
            [connection] { return Relational::PostgreSQL::OpenDatabaseAnew(connection); });
    }
    if (BeginsWith(protocol, u"rel-postgres")) {
        // The table schema comes from the parameters alone: a missing one fails before anything
        // is opened.
        const Relational::ObjectTableSchemaMap schemas =
            Relational::CreateObjectTableSchema(u"rel-postgres", connection);
        // The names of the mapped tables come from the schemas, so these must be built first. This
        // is the one branch that uses the home directory and the other cores.
        std::shared_ptr<DbConfiguration> configuration =
            Relational::PostgreSQL::CreateConfiguration(connection, homeDirectory,
                                                        Relational::MappedTableNames(schemas),
                                                        others);
        std::unique_ptr<Data::Database> database =
            Relational::PostgreSQL::OpenConfiguredDatabase(connection, configuration);
        return Relational::CreateRelationalObjectStoreType(
            std::move(database), schemas, std::move(configuration),
            [connection] { return Relational::PostgreSQL::OpenDatabaseAnew(connection); });
    }
    // The two v2 words differ only in the configuration class; opening and store type are shared.
    if (protocol == u"large-sqlite-v2")
        return OpenSqliteV2(connection, std::make_shared<LargeSqliteDbConfiguration>(NormalSync));
    if (protocol == u"sqlite-v2")
        return OpenSqliteV2(connection, std::make_shared<SqliteConfiguration>(NormalSync));
    // This branch and the next open no database, so the location in the connection string has no
    // effect.
    if (protocol == u"in-memory")
        return CreateInMemoryObjectStoreType();
    if (protocol == u"message-queue")
        return CreatePassThroughObjectStoreType();
    if (protocol == u"filteredv1") {
        auto configuration = std::make_shared<FilteredSqliteV1Configuration>();
        std::unique_ptr<Data::Database> database =
            OpenConfiguredSqliteDatabase(connection.DatabaseLocation, configuration);
        // Read from the opened database while this method still owns it; the next statement moves
        // it into the store type. If the set is empty, the store keeps every row.
        std::shared_ptr<const KnownPredicates> known = LoadIndexedPredicates(*database);
        return CreateSqlObjectStoreType(std::move(database), std::move(configuration),
                                        std::move(known));
    }
    if (protocol == u"rel-sqlite") {
        // Built before the open, so a mapping that fails leaves the file unopened.
        const Relational::ObjectTableSchemaMap schemas =
            Relational::CreateObjectTableSchema(u"rel-sqlite", connection);
        std::shared_ptr<DbConfiguration> configuration =
            Relational::Sqlite::CreateConfiguration(connection,
                                                    Relational::MappedTableNames(schemas));
        std::unique_ptr<Data::Database> database =
            Relational::Sqlite::OpenConfiguredDatabase(connection.DatabaseLocation, configuration);
        return Relational::CreateRelationalObjectStoreType(
            std::move(database), schemas, std::move(configuration),
            [path = connection.DatabaseLocation] {
                return Relational::Sqlite::OpenDatabaseAnew(path);
            });
    }
    // A bare path ends here as well, since its empty word passes IsV1Protocol; the chain itself
    // does not look into the file to choose a format.
    if (IsV1Protocol(protocol)) {
        auto configuration = std::make_shared<SqliteV1Configuration>();
        std::unique_ptr<Data::Database> database =
            OpenConfiguredSqliteDatabase(connection.DatabaseLocation, configuration);
        return CreateSqliteV1ObjectStoreType(std::move(database), std::move(configuration));
    }
    // An unknown word is no SQLite v1 file: nothing is created for it.
    return nullptr;
}

std::unique_ptr<Data::Database> StaticProtocolsRepository::CreateStoreDatabase(
    const ParsedConnectionString& connection, const Common::String&) {
    const Common::String& protocol = connection.Protocol;
    if (BeginsWith(protocol, u"postgresql"))
        return PostgreSQL::OpenDatabase(connection);
    // Has to come before the test for known words: "in-memory" is one of them and would otherwise
    // go on to the SQLite open below.
    if (protocol == u"in-memory")
        Common::ThrowError(
            Common::Error(0x00FC0001, u"Trying to call CreateStoreDatabase for InMemoryProtocol.",
                          COMMON_LINE_TAG));
    if (!IsKnownStoreProtocol(protocol))
        return nullptr;
    // Resolves the location as CreateObjectStoreType does, so both methods reach the same file for
    // the same connection string.
    return OpenSqliteDatabase(WithSqliteFilePath(connection).DatabaseLocation);
}

}  // namespace

std::unique_ptr<ProtocolsRepository> CreateStaticProtocolsRepository() {
    return std::make_unique<StaticProtocolsRepository>();
}

}  // namespace Dml
