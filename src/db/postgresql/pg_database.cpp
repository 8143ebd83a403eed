/*
 * Turns a database name and parameters into a connection string, opens a server link from it and
 * runs commands over that link. The link is shared: the connection holds one share and each
 * command made from it another, so closing the connection doesn't take the link from commands
 * already made. A command gathers its bound values in a query object, mostly as text with a type
 * number, and hands that object to the link either to run or to queue. Rows reach the caller
 * through a handler, by way of a record that reads the recordset's current row. Transaction calls
 * and the execute methods catch Common::Error and return it, while making a command or asking for
 * the native handle on a closed connection throws.
 */
#include "db/postgresql/pg_database.h"

#include "db/command_registry.h"
#include "db/data_errors.h"
#include "db/postgresql/connection_string.h"
#include "db/postgresql/recordset.h"
#include "db/postgresql/stable_connection.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

namespace Data::PostgreSQL {

using CMSDB::PostgreSQL::BinaryParameter;
using CMSDB::PostgreSQL::ParameterizedQuery;
using CMSDB::PostgreSQL::PGConnection;
using CMSDB::PostgreSQL::StringParameter;
using CMSDB::PostgreSQL::TypeMap;

namespace Impl {

// One server link (a reconnecting CMSDB connection shared with the commands made here) and the
// connection's command registry. After Close every operation fails with 0x0129000C; the
// commands made before keep the link and keep working.
class Connection final : public Data::Connection {
public:
    // The registry gets a reference to this object before Link is constructed, so creating it must
    // not reach for the link. The lock wait time is set before Open, so it is already in place
    // while the link opens. An error thrown by Open leaves the constructor, and no half-open
    // Connection exists.
    Connection(const Common::String& connectionString, uint32_t lockWaitMs)
        : ConnectionString(connectionString), Registry(CreateCommandRegistry(*this)),
          Link(CMSDB::PostgreSQL::CreateStableConnection()) {
        Link->TellLockWaitsAfter(lockWaitMs);
        Link->Open(ConnectionString);
    }

    // The link goes first, then the registry with its commands (which may hold the link's last
    // share), then the string.
    ~Connection() override {
        Link.reset();
        Registry.reset();
    }

    Common::Error BeginTransaction() override {
        return Returned([](PGConnection& link) { link.BeginTransaction(); });
    }
    Common::Error Commit() override {
        return Returned([](PGConnection& link) { link.Commit(); });
    }
    Common::Error Rollback() override {
        return Returned([](PGConnection& link) { link.Rollback(); });
    }
    // The link's nested levels: a savepoint that nothing was sent in costs no statement.
    Common::Error BeginSavepoint() override { return BeginTransaction(); }
    // The link sees the same call for a savepoint as for a transaction, so calls must pair up.
    // After BeginTransaction and BeginSavepoint, the first ReleaseSavepoint or Commit ends the
    // inner level and the second ends the transaction.
    Common::Error ReleaseSavepoint() override { return Commit(); }
    Common::Error RollbackToSavepoint() override { return Rollback(); }

    // Gives up this object's share only. A second Close finds the pointer empty and does nothing.
    void Close() override { Link.reset(); }

    // Throws on a closed connection, unlike the transaction calls, which return the error. The
    // command receives its own share of the link.
    std::unique_ptr<Data::Command> CreateCommand(const std::string& sql) override {
        return std::make_unique<Command>(OpenLink(), sql);
    }

    // The pointer is a PGConnection* passed as void*, and the identity functions below cast it
    // back to exactly that type. The caller doesn't own it; it lasts as long as some share of the
    // link does.
    void* GetNativeHandle() override { return OpenLink().get(); }

    CommandRegistry& GetCommandRegistry() override { return *Registry; }

    // The script goes to the server as one text: the server runs its statements in order and
    // stops at the first failure.
    void ExecuteScript(const std::string& script) override {
        // A fresh command is not queued, so the script runs at once. Its returned error is turned
        // back into an exception, because this method has no return value to carry it.
        std::unique_ptr<Data::Command> command = CreateCommand(script);
        const Common::Error error = command->Execute();
        if (!error.IsSuccess())
            Common::ThrowError(error);
    }

private:
    // The one gate to the link for this class: going around it after Close would dereference an
    // empty pointer.
    const std::shared_ptr<PGConnection>& OpenLink() {
        if (!Link)
            ThrowError(ErrorConnectionClosed, u"Connection is already closed.", TraceFailure,
                       COMMON_LINE_TAG);
        return Link;
    }

    // Runs the operation and turns a thrown Common::Error into a return value. OpenLink is called
    // inside the try, so a closed connection is reported the same way. Exceptions of other types
    // pass through.
    template <typename Operation>
    Common::Error Returned(const Operation& operation) {
        try {
            operation(*OpenLink());
        } catch (const Common::Error& error) {
            return error;
        }
        return Common::Error();
    }

    // Members are built in this order and destroyed in reverse, so Link must stay last for the
    // link to go before the registry when the constructor fails part way.
    Common::String ConnectionString;
    std::unique_ptr<CommandRegistry> Registry;
    std::shared_ptr<PGConnection> Link;  // empty after Close
};

}  // namespace Impl

// Writes key=value pairs, each followed by a space, with dbname after the parameters. The name
// "shop" with host "db1" and an empty port gives host and dbname entries but no port entry.
// Skipping empty values leaves those settings unstated instead of setting them to nothing.
Common::String MakeConnectionString(const Common::String& name,
                                    const Database::Parameters& parameters) {
    Common::String text;
    const auto append = [&text](const Common::String& key, const Common::String& value) {
        if (value.empty())
            return;
        text += key;
        text += u'=';
        CMSDB::PostgreSQL::AppendConnectionValue(text, value);
        text += u' ';
    };
    for (const auto& [key, value] : parameters)
        append(key, value);
    append(u"dbname", name);
    return text;
}

// Keeps the entries libpq understands and drops the rest without an error, as it does entries with
// no equals sign. The split is at the first one, so "options=-c a=b" gives the name "options" and
// the value "-c a=b". Blanks are not trimmed: "host =db1" is looked up as "host " with its space.
Database::Parameters LibpqParameters(const Dml::ConnectionParameters& parameters) {
    Database::Parameters pairs;
    for (const Common::String& entry : parameters) {
        const size_t equals = entry.find(u'=');
        if (equals == Common::String::npos)
            continue;
        const Common::String name = entry.substr(0, equals);
        if (IsLibpqParameter(name))
            pairs.emplace(name, entry.substr(equals + 1));
    }
    return pairs;
}

Common::String SessionConnectionString(const Common::String& location,
                                       const Dml::ConnectionParameters& parameters) {
    return MakeConnectionString(location, LibpqParameters(parameters));
}

// dbname is a libpq keyword too, but it is refused here because the location supplies it;
// accepting it would put two dbname entries in the string.
bool IsLibpqParameter(const Common::String& name) {
    return name != u"dbname" && CMSDB::PostgreSQL::IsLibpqKeyword(Common::ToUtf8(name));
}

Database::Database(const Common::String& name, const Parameters& parameters)
    : ConnectionString(MakeConnectionString(name, parameters)) {}

Database::Database(const Common::String& location, const Dml::ConnectionParameters& parameters)
    : ConnectionString(SessionConnectionString(location, parameters)) {}

Database::~Database() = default;

// Opening happens in the constructor, so a failure throws before any command set is registered.
// Sets register in the order they were added, and one added later reaches only connections made
// after that.
std::unique_ptr<Connection> Database::Connect() {
    auto connection = std::make_unique<Impl::Connection>(ConnectionString, LockWaitMs);
    for (const std::shared_ptr<CommandSet>& set : CommandSets)
        set->Register(connection->GetCommandRegistry());
    return connection;
}

// Returns the whole connection string with its parameters, not the bare database name.
Common::String Database::GetName() { return ConnectionString; }

void Database::AddCommandSet(const std::shared_ptr<CommandSet>& set) { CommandSets.push_back(set); }

namespace {

// The noreturn mark lets callers that should return a value end with this call. The tag comes from
// the caller, so the error points at the method that was called and not at this helper.
[[noreturn]] void ThrowNotImplemented(Common::LineTag tag) {
    ThrowError(ErrorNotImplemented, u"Not implemented", TraceFailure, tag);
}

}  // namespace

// Query is built from the member Sql, so Sql has to be declared before Query in the class;
// otherwise it would read a string not yet constructed.
Command::Command(std::shared_ptr<PGConnection> connection, const std::string& sql)
    : Link(std::move(connection)), Sql(sql), Query(std::make_shared<ParameterizedQuery>(Sql)) {}

Command::~Command() = default;

// The type map is fetched from the link on first use and kept. While the link has none, the result
// is 0 and the next call asks again.
uint32_t Command::Oid(TypeMap::TypeIndex type) {
    if (!Types)
        Types = Link->GetTypeMap();
    return Types ? Types->GetOid(type) : 0;
}

void Command::BindText(int index, std::string text, TypeMap::TypeIndex type) {
    Query->Add(index, std::make_shared<StringParameter>(std::move(text), Oid(type)));
}

void Command::BindInt32(int index, int32_t value) {
    BindText(index, std::to_string(static_cast<long long>(value)), TypeMap::Int);
}

void Command::BindInt64(int index, int64_t value) {
    BindText(index, std::to_string(static_cast<long long>(value)), TypeMap::Bigint);
}

// Of no type, so that a boolean column takes it as well as a bit column.
void Command::BindBool(int index, bool value) {
    Query->Add(index, std::make_shared<CMSDB::PostgreSQL::TruthParameter>(value));
}

void Command::BindDouble(int index, double value) {
    // std::to_string would print six decimals and turn 1e-9 into 0.000000, so the text comes from
    // a function of its own.
    BindText(index, CMSDB::PostgreSQL::DoubleParameterText(value), TypeMap::Float);
}

void Command::BindDateTime(int, const Common::DateTime&) { ThrowNotImplemented(COMMON_LINE_TAG); }

void Command::BindString(int index, const Common::String& value) {
    Query->Add(index, std::make_shared<StringParameter>(value, Oid(TypeMap::Varchar)));
}

void Command::BindNarrowString(int index, const std::string& value) {
    BindText(index, value, TypeMap::Text);
}

void Command::BindGuid(int index, const Common::Guid& value) {
    BindText(index, Common::GuidToText(value), TypeMap::Uuid);
}

void Command::BindRawData(int index, const std::vector<uint8_t>& data) {
    Query->Add(index, std::make_shared<BinaryParameter>(data, Oid(TypeMap::Bytea)));
}

void Command::BindRawData(int index, const void* data, int size) {
    Query->Add(index, std::make_shared<BinaryParameter>(data, size, Oid(TypeMap::Bytea)));
}

void Command::BindNarrowString(int index, const char* data, int length) {
    // A null pointer or a length of zero or less binds an empty string, not SQL NULL, which needs
    // BindNull. The length decides where the text ends: "abc" with length 2 binds "ab", and zero
    // bytes inside the length are kept.
    BindText(index, std::string(data ? data : "", data && length > 0 ? size_t(length) : 0),
             TypeMap::Text);
}

int Command::GetParameterIndex(const char*) { ThrowNotImplemented(COMMON_LINE_TAG); }

const char* Command::GetParameterName(int) { ThrowNotImplemented(COMMON_LINE_TAG); }

int Command::GetParametersCount() { ThrowNotImplemented(COMMON_LINE_TAG); }

void Command::BindNull(int index) { Query->AddEmpty(index); }

// Empties the query object in place, so whoever shares it sees the change; Reset puts a new object
// in its place instead.
void Command::ClearBindings() { Query->Clear(); }

// The rows flag counts only while the command is queued. In the queued modes, success means that
// the link accepted the query, and FlushQueued may still report an error later.
Common::Error Command::Execute() {
    try {
        if (Queued && QueuedRows)
            Link->QueueRow(Query);
        else if (Queued)
            Link->Queue(Query);
        else
            Link->ExecuteInlined(Query, nullptr);
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

// Runs at once even when the command is marked queued. A statement that yields no recordset
// succeeds without calling the handler. An error thrown by the handler ends the loop and is
// returned like one from the server.
Common::Error Command::Execute(RecordHandler& handler) {
    try {
        std::unique_ptr<CMSDB::Recordset> rows;
        Link->ExecuteInlined(Query, &rows);
        if (rows) {
            // One record serves for all rows: it reads whatever row the recordset stands on, so a
            // handler must copy values it wants to keep after it returns.
            const Record record(*rows);
            while (!rows->TestState(CMSDB::EndOfRows)) {
                handler.HandleRecord(record);
                rows->Move(1, CMSDB::FromCurrent);
            }
        }
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

// Sends the commands as one pipeline when they share a link, and otherwise runs them one by one.
// There must be a handler for each command, at the same index. On success failedAt equals the
// number of commands; on an error it is the index at which the failure is reported.
Common::Error Command::ExecuteTogether(const std::vector<Data::Command*>& commands,
                                       const std::vector<RecordHandler*>& handlers,
                                       size_t& failedAt) {
    // The first command tested is the front one, so its dynamic_cast has succeeded before the
    // unchecked cast of front() is used. An empty list passes the test without touching front().
    const bool together = std::all_of(commands.begin(), commands.end(), [&](Data::Command* one) {
        const auto* made = dynamic_cast<Command*>(one);
        return made && made->Link == static_cast<Command&>(*commands.front()).Link;
    });
    if (!together) {
        // The caller's failedAt is itself the loop counter, so an early return leaves it at the
        // failing command.
        for (failedAt = 0; failedAt < commands.size(); ++failedAt) {
            const Common::Error error = commands[failedAt]->Execute(*handlers[failedAt]);
            if (!error.IsSuccess())
                return error;
        }
        return Common::Error();
    }
    failedAt = commands.size();
    std::vector<std::string> texts;
    // Declared outside the try, so answers that arrived before an exception are still there to be
    // handed on.
    std::vector<std::unique_ptr<CMSDB::Recordset>> results;
    Common::Error failed;
    try {
        for (Data::Command* command : commands) {
            auto& own = static_cast<Command&>(*command);
            texts.push_back(own.Link->InlinedText(own.Query));
        }
        if (!commands.empty())
            static_cast<Command&>(*commands.front()).Link->ExecutePipelinedRows(texts, results);
    } catch (const Common::Error& error) {
        failed = error;
    }
    // The commands whose answers came are handed on, in order, up to the first failure.
    for (size_t i = 0; i < results.size() && i < commands.size(); ++i) {
        // The pipeline call has already ended when the first handler runs, so an error from a
        // handler doesn't hold back later statements, as it would one by one. Such an error is
        // returned in place of one the pipeline reported.
        try {
            if (CMSDB::Recordset* rows = results[i].get()) {
                const Record record(*rows);
                while (!rows->TestState(CMSDB::EndOfRows)) {
                    handlers[i]->HandleRecord(record);
                    rows->Move(1, CMSDB::FromCurrent);
                }
            }
        } catch (const Common::Error& error) {
            failedAt = i;
            return error;
        }
    }
    // The results that came back count the commands answered: with four commands and two results,
    // failedAt becomes 2, the third command. The minimum keeps it from passing the end of the
    // list.
    if (!failed.IsSuccess())
        failedAt = std::min(results.size(), commands.size());
    return failed;
}

Common::Error ExecuteTogether(const std::vector<Data::Command*>& commands,
                              const std::vector<RecordHandler*>& handlers, size_t& failedAt) {
    return Command::ExecuteTogether(commands, handlers, failedAt);
}

// Acts on the link's queue as a whole, so it also covers what other commands on the same link have
// queued.
Common::Error Command::FlushQueued() {
    try {
        Link->FlushQueued();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

// A command of another implementation is left as it is, without an error; FlushQueued below
// likewise reports success for one.
void SetQueued(Data::Command& command, bool queued) {
    if (auto* own = dynamic_cast<Command*>(&command))
        own->SetQueued(queued);
}

void SetQueuedRows(Data::Command& command, bool rows) {
    if (auto* own = dynamic_cast<Command*>(&command))
        own->SetQueuedRows(rows);
}

Common::Error FlushQueued(Data::Command& command) {
    auto* own = dynamic_cast<Command*>(&command);
    return own ? own->FlushQueued() : Common::Error();
}

// Gives an empty string for a connection of another implementation, and throws if this one is
// closed.
std::string DatabaseIdentity(Data::Connection& connection) {
    auto* own = dynamic_cast<Impl::Connection*>(&connection);
    if (!own)
        return std::string();
    return CMSDB::PostgreSQL::DatabaseIdentity(
        *static_cast<PGConnection*>(own->GetNativeHandle()));
}

std::string RunningDatabaseIdentity(CMSDB::PostgreSQL::PGConnection& connection) {
    const std::string identity = CMSDB::PostgreSQL::DatabaseIdentity(connection);
    const size_t slash = identity.find('/');
    // Searching backwards from position 0 tests for a prefix. Identities of this kind, or with no
    // slash to insert before, are returned unchanged.
    if (identity.rfind("client:", 0) == 0 || slash == std::string::npos)
        return identity;
    std::string start;
    try {
        // The epoch, not the time's text, which the session's TimeZone and DateStyle would spell.
        std::unique_ptr<CMSDB::Recordset> answer;
        connection.Execute(
            std::string("SELECT extract(epoch FROM pg_postmaster_start_time())::text"), &answer);
        if (answer && answer->TestState(CMSDB::EndOfRows) == 0)
            start = answer->GetNarrowString(0);
    } catch (const Common::Error&) {
        // The start time is an addition: if it can't be read, the plain identity is still
        // returned. Errors from DatabaseIdentity itself come before the try and reach the caller.
        return identity;
    }
    return start.empty() ? identity
                         : identity.substr(0, slash) + "@" + start + identity.substr(slash);
}

std::string RunningDatabaseIdentity(Data::Connection& connection) {
    auto* own = dynamic_cast<Impl::Connection*>(&connection);
    if (!own)
        return std::string();
    return RunningDatabaseIdentity(*static_cast<PGConnection*>(own->GetNativeHandle()));
}

// Drops the bindings by starting again from the kept SQL text; the queued flags stay as they were.
void Command::Reset() { Query = std::make_shared<ParameterizedQuery>(Sql); }

int32_t Record::GetInt32(int column) const { return static_cast<int32_t>(Rows->GetInt(column)); }

int64_t Record::GetInt64(int column) const { return Rows->GetInt64(column); }

bool Record::GetBool(int column) const { return Rows->GetBool(column); }

double Record::GetDouble(int column) const { return Rows->GetDouble(column); }

// The column's time is taken as UTC, whatever zone the session uses for display.
Common::DateTime Record::GetDateTime(int column) const {
    Common::DateTime value;
    value.SetTime(Common::DateTime::Utc, Rows->GetTime(column), 0);
    return value;
}

Common::String Record::GetString(int column) const { return Rows->GetString(column); }

std::string Record::GetNarrowString(int column) const { return Rows->GetNarrowString(column); }

Common::Guid Record::GetGuid(int column) const { return Rows->GetGuid(column); }

std::vector<uint8_t> Record::GetRawData(int column) const { return Rows->GetBinary(column); }

// Passes on a pointer and a length without copying, unlike GetRawData, which returns a vector. The
// recordset is gone once the execute call returns, so bytes needed later must be copied in the
// handler.
RawDataView Record::GetRawDataView(int column) const {
    const char* data = nullptr;
    int length = 0;
    Rows->GetRawValue(column, &data, &length);
    return RawDataView{data, length};
}

bool Record::IsNull(int column) const { return Rows->IsFieldNull(column); }

int Record::GetColumnCount() const { return Rows->GetColumnCount(); }

std::string Record::GetColumnName(int column) const { return Rows->GetColumnName(column); }

ColumnType Record::GetColumnType(int column) const { return Rows->GetColumnType(column); }

// A null name is looked up as an empty one.
int Record::GetColumnOrdinal(const char* name) const {
    return Rows->GetColumnIndex(name ? name : "");
}

}  // namespace Data::PostgreSQL
