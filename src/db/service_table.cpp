#include "db/service_table.h"

#include "common/trace.h"
#include "db/data_connection.h"

#include <cstdlib>

namespace Dml {

const std::string kInfoTable = "Info";

namespace {

class ExistsReader final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record&) override { Exists = true; }
    bool Exists = false;
};

class DWordReader final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        // Each UTF-16 unit narrowed to its low byte, as the value is written in ASCII digits.
        Common::String wide = record.GetString(0);
        std::string text;
        text.reserve(wide.size());
        for (char16_t unit : wide)
            text.push_back(static_cast<char>(unit & 0xFF));
        Value = static_cast<uint32_t>(std::strtoull(text.c_str(), nullptr, 10));
    }
    uint32_t Value = 0xFFFFFFFFu;
};

class StringReader final : public Data::RecordHandler {
public:
    explicit StringReader(StringSet& target) : Target(target) {}
    void HandleRecord(const Data::Record& record) override { Target.insert(record.GetString(0)); }
    StringSet& Target;
};

class StringValueReader final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        Value = record.GetNarrowString(0);
    }
    std::string Value;
};

void Run(Data::Connection& connection, const std::string& sql, Data::RecordHandler* handler) {
    std::unique_ptr<Data::Command> command = connection.CreateCommand(sql);
    Common::Error result = handler ? command->Execute(*handler) : command->Execute();
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

// Runs the query and keeps what the handler read before any Common::Error, which is traced.
void RunTolerant(Data::Connection& connection, const std::string& sql,
                 Data::RecordHandler& handler) {
    try {
        Run(connection, sql, &handler);
    } catch (const Common::Error& error) {
        if (error.GetCode() != 0)
            Common::TraceError(1, error);
    }
}

std::string InfoQuery(const char* key) {
    return "SELECT Value FROM " + kInfoTable + " WHERE Key = '" + key + "'";
}

}  // namespace

std::string QuoteSqlText(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size());
    for (char c : text) {
        quoted.push_back(c);
        if (c == '\'')
            quoted.push_back('\'');
    }
    return quoted;
}

void ExecuteSql(Data::Connection& connection, const std::string& sql) {
    Run(connection, sql, nullptr);
}

void ExecuteSqlIgnoringErrors(Data::Connection& connection, const std::string& sql) noexcept {
    try {
        Run(connection, sql, nullptr);
    } catch (...) {
    }
}

bool ExecuteExistsQuery(Data::Connection& connection, const std::string& sql) {
    ExistsReader reader;
    Run(connection, sql, &reader);
    return reader.Exists;
}

std::shared_ptr<StringSet> ReadStringSet(Data::Connection& connection, const std::string& sql) {
    auto values = std::make_shared<StringSet>();
    StringReader reader(*values);
    Run(connection, sql, &reader);
    return values;
}

uint32_t ReadDWordValue(Data::Connection& connection, const std::string& sql) {
    DWordReader reader;
    RunTolerant(connection, sql, reader);
    return reader.Value;
}

std::string ReadNarrowValue(Data::Connection& connection, const std::string& sql) {
    StringValueReader reader;
    RunTolerant(connection, sql, reader);
    return reader.Value;
}

uint32_t ReadInfoVersion(Data::Connection& connection) {
    return ReadDWordValue(connection, InfoQuery("version"));
}

std::string ReadInfoProtocol(Data::Connection& connection) {
    return ReadNarrowValue(connection, InfoQuery("protocol"));
}

std::string ReadInfoValue(Data::Connection& connection, const std::string& key) {
    std::shared_ptr<StringSet> values =
        ReadStringSet(connection, "SELECT Value FROM " + kInfoTable + " WHERE Key = '" +
                                      QuoteSqlText(key) + "'");
    return values->empty() ? std::string() : Common::ToUtf8(*values->begin());
}

void WriteInfoValue(Data::Connection& connection, const std::string& key,
                    const std::string& value) {
    ExecuteSql(connection, "UPDATE " + kInfoTable + " SET Value='" + QuoteSqlText(value) +
                               "' WHERE Key='" + QuoteSqlText(key) + "';");
}

bool HasBusinessObjectsTable(Data::Connection& connection) {
    try {
        ExecuteSql(connection, "SELECT COUNT(*) FROM BusinessObjects");
        return true;
    } catch (const Common::Error&) {
        return false;
    }
}

std::shared_ptr<StringSet> LoadIndexedPredicates(Data::Database& database) {
    std::unique_ptr<Data::Connection> connection = database.Connect();
    return ReadStringSet(*connection, "SELECT Predicate FROM IndexedPredicate");
}

std::string DetectSqliteProtocol(Data::Database& database) {
    std::unique_ptr<Data::Connection> connection = database.Connect();
    std::string protocol = ReadInfoProtocol(*connection);
    if (!protocol.empty())
        return protocol;
    switch (ReadInfoVersion(*connection)) {
        case 10000:
            return "sqlite-v1";
        case 15000:
            return "filteredv1";
        case 20000:
            return "sqlite-v2";
        case 21000:
            return "large-sqlite-v2";
        case 0xFFFFFFFFu:
            if (HasBusinessObjectsTable(*connection))
                return "sqlite-v1";
            // The tolerant reads above swallow every failure, so a file that SQLite cannot read
            // at all would pass for a new store: read its schema strictly, which throws the
            // database's error ("file is not a database") for such a file and writes nothing.
            ExecuteSql(*connection, "SELECT COUNT(*) FROM sqlite_master");
            return "sqlite-v2";
        default:
            return "sqlite-v2";
    }
}

}  // namespace Dml
