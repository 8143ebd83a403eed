#pragma once
// PostgreSQL as Data::Database: the database builds its libpq connection string once and opens
// each connection over its own reconnecting CMSDB connection, which the connection's commands
// share (so a command keeps the server link after its connection is closed). Commands bind by
// index from 0 ("$1"), write their values into the text as literals and hand rows to record
// handlers; binding by name is not supported. The name of a database is its whole connection
// string, password included: callers never show it. A connection and its commands are used by
// one thread at a time; command sets are added before the first Connect.
#include "db/data_connection.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/query.h"
#include "dml/api/connection_parameters.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Data::PostgreSQL {

class Database : public Data::Database {
public:
    using Parameters = std::multimap<Common::String, Common::String>;

    // Pairs with an empty value are left out; the name becomes the "dbname" pair.
    Database(const Common::String& name, const Parameters& parameters);
    // A database of a store: its sessions connect with SessionConnectionString.
    Database(const Common::String& location, const Dml::ConnectionParameters& parameters);
    ~Database() override;

    // Throws what opening throws (0x007F0064 with libpq's message when the server refuses).
    std::unique_ptr<Connection> Connect() override;
    Common::String GetName() override;
    void AddCommandSet(const std::shared_ptr<CommandSet>& set) override;
    // The connections made from now on tell another session's lock that holds a statement of
    // theirs after that many milliseconds (PGConnection::TellLockWaitsAfter).
    void TellLockWaitsAfter(uint32_t milliseconds) { LockWaitMs = milliseconds; }

private:
    Common::String ConnectionString;
    uint32_t LockWaitMs = 0;
    std::vector<std::shared_ptr<CommandSet>> CommandSets;
};

// "<name>=<value> " for each pair with a value, in the map's order, then the "dbname" pair;
// values that need it are quoted as libpq reads them.
Common::String MakeConnectionString(const Common::String& name,
                                    const Database::Parameters& parameters);

// The parameters of a store's connection string that libpq takes (IsLibpqKeyword), each under
// its name, every value of one written more than once: what a Database of the store connects
// with, the same for every session the program opens to the store. "dbname" is left out (the
// store's location names the database), and so is every other name: the store's own parameters.
Database::Parameters LibpqParameters(const Dml::ConnectionParameters& parameters);
// Whether LibpqParameters passes a parameter of the name to libpq.
bool IsLibpqParameter(const Common::String& name);
// The libpq connection string of every session the program opens to a store (its links, its
// checks, the probe's source, the holds): the location as "dbname" and the store's
// LibpqParameters, so that each parameter means on every session what it means to libpq (a TLS
// demand holds before any password is sent, a service, a host address, a password file, options
// and a target session kind reach each one).
Common::String SessionConnectionString(const Common::String& location,
                                       const Dml::ConnectionParameters& parameters);

class Command final : public Data::Command {
public:
    Command(std::shared_ptr<CMSDB::PostgreSQL::PGConnection> connection, const std::string& sql);
    ~Command() override;

    void BindInt32(int index, int32_t value) override;
    void BindInt64(int index, int64_t value) override;
    // The server type bit: "1" or "0".
    void BindBool(int index, bool value) override;
    // The shortest text that reads back the same double.
    void BindDouble(int index, double value) override;
    // Not supported: throws 0x01290000 "Not implemented".
    void BindDateTime(int index, const Common::DateTime& value) override;
    // As varchar, in UTF-8.
    void BindString(int index, const Common::String& value) override;
    // As text, the bytes unchanged.
    void BindNarrowString(int index, const std::string& value) override;
    // As uuid.
    void BindGuid(int index, const Common::Guid& value) override;
    // As bytea.
    void BindRawData(int index, const std::vector<uint8_t>& data) override;
    void BindRawData(int index, const void* data, int size) override;
    void BindNarrowString(int index, const char* data, int length) override;
    // Not supported: each throws 0x01290000 "Not implemented".
    int GetParameterIndex(const char* name) override;
    const char* GetParameterName(int index) override;
    int GetParametersCount() override;
    void BindNull(int index) override;
    void ClearBindings() override;
    // The bound values stay bound after either Execute, also after a failure.
    Common::Error Execute() override;
    Common::Error Execute(RecordHandler& handler) override;
    void Reset() override;

    // See ExecuteTogether below.
    static Common::Error ExecuteTogether(const std::vector<Data::Command*>& commands,
                                         const std::vector<RecordHandler*>& handlers,
                                         size_t& failedAt);
    // See SetQueued below.
    void SetQueued(bool queued) { Queued = queued; }
    void SetQueuedRows(bool rows) { QueuedRows = rows; }
    Common::Error FlushQueued();

private:
    uint32_t Oid(CMSDB::PostgreSQL::TypeMap::TypeIndex type);
    void BindText(int index, std::string text, CMSDB::PostgreSQL::TypeMap::TypeIndex type);

    // Destroyed in reverse: the query, the text, then the hold on the server link.
    std::shared_ptr<CMSDB::PostgreSQL::PGConnection> Link;
    std::string Sql;
    std::shared_ptr<CMSDB::PostgreSQL::ParameterizedQuery> Query;
    // The link's types, taken at the first bind after the link opened. They are the server's
    // built-in ones, the same on any link that replaces this one.
    std::shared_ptr<CMSDB::PostgreSQL::TypeMap> Types;
    bool Queued = false;
    bool QueuedRows = false;
};

// Queued execution for a writer's own commands: Execute without a row handler then only queues
// the statement on the connection's link and succeeds; what is queued is sent together (libpq's
// pipeline mode) by the next call on the link that needs an answer, or by FlushQueued, which
// answers the first failure. Commands of other databases ignore both.
void SetQueued(Data::Command& command, bool queued);
// For a queued command whose statement inserts one VALUES row: inside a transaction its rows may
// travel joined with the neighbouring ones of the same statement (PGConnection::QueueRow).
void SetQueuedRows(Data::Command& command, bool rows);
Common::Error FlushQueued(Data::Command& command);
// Runs the commands, all made on one connection, in order inside its open transaction, sent
// together without waiting for each answer (libpq's pipeline mode), and hands each command's
// rows to its handler (handlers[i] for commands[i]) once the answers came. The first failure
// (the command's own, or what its handler threw) is returned with its command's index in
// failedAt (the count of commands otherwise); the commands after a failed one are not run, and
// the rows of those before it have been handed on. Commands of other databases run one after
// the other.
Common::Error ExecuteTogether(const std::vector<Data::Command*>& commands,
                              const std::vector<RecordHandler*>& handlers, size_t& failedAt);

// The database a connection of this kind reached, as its server told it when the connection
// opened (CMSDB::PostgreSQL::DatabaseIdentity): the same for every spelling of the server and
// every role. Empty for a connection of another kind. A closed connection throws 0x0129000C.
std::string DatabaseIdentity(Data::Connection& connection);

// The running server and database a connection reached: its DatabaseIdentity with the server's
// start (pg_postmaster_start_time(), in seconds since 1970 with its microseconds) beside the
// system identifier, "<system identifier>@<start>/<database name>". One value for every
// spelling of one running server, as DatabaseIdentity; two servers made from one data directory
// (a restored base backup, a promoted standby) share the identifier and the database's name but
// never the start of a running server, so they tell apart. Asks the server one statement; a
// server that cannot answer it is known by DatabaseIdentity alone. Empty as DatabaseIdentity.
std::string RunningDatabaseIdentity(Data::Connection& connection);
std::string RunningDatabaseIdentity(CMSDB::PostgreSQL::PGConnection& connection);

// The current row of a result; lent to a handler for one call.
class Record final : public Data::Record {
public:
    explicit Record(CMSDB::Recordset& recordset) : Rows(&recordset) {}

    int32_t GetInt32(int column) const override;
    int64_t GetInt64(int column) const override;
    bool GetBool(int column) const override;
    double GetDouble(int column) const override;
    // UTC, whole seconds.
    Common::DateTime GetDateTime(int column) const override;
    Common::String GetString(int column) const override;
    std::string GetNarrowString(int column) const override;
    Common::Guid GetGuid(int column) const override;
    std::vector<uint8_t> GetRawData(int column) const override;
    RawDataView GetRawDataView(int column) const override;
    bool IsNull(int column) const override;
    int GetColumnCount() const override;
    std::string GetColumnName(int column) const override;
    ColumnType GetColumnType(int column) const override;
    // -1 when no column has the name (a null name is the empty one); throws nothing for that.
    int GetColumnOrdinal(const char* name) const override;

private:
    CMSDB::Recordset* Rows;
};

}  // namespace Data::PostgreSQL
