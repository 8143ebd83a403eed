#pragma once
// What the tests of the Data:: PostgreSQL adapter share: a fixture that opens Data:: databases
// on the test's own database, a record handler that keeps what it saw, and a wait for what
// psql reports.
#include "db/postgresql/connection_string.h"
#include "db/postgresql/pg_database.h"
#include "db/postgresql/pg_test_helpers.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace PgTest {

class DataTest : public ClientTest {
protected:
    // The superuser's connection parameters for the test's database.
    Data::PostgreSQL::Database::Parameters Parameters() const {
        const char* admin = std::getenv("MERROWICK_TEST_PG");
        const CMSDB::PostgreSQL::ConnectionParameters parsed(Common::FromUtf8(admin ? admin : ""));
        return {{u"host", Common::FromUtf8(Host())},
                {u"port", Common::FromUtf8(Port())},
                {u"user", parsed.Get(u"user")}};
    }

    std::unique_ptr<Data::PostgreSQL::Database> MakeDatabase() const {
        return std::make_unique<Data::PostgreSQL::Database>(Common::FromUtf8(Database()),
                                                            Parameters());
    }

    // psql's answer once it equals the expected text, or the last answer after 60 s.
    std::string PsqlUntil(const std::string& sql, const std::string& expected) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string answer = Psql(sql);
        while (answer != expected && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            answer = Psql(sql);
        }
        return answer;
    }
};

// Keeps every row as the texts of its columns ("NULL" for null) and can throw on a given row.
class CollectingHandler : public Data::RecordHandler {
public:
    explicit CollectingHandler(std::function<void(const Data::Record&)> onRow = nullptr)
        : OnRow(std::move(onRow)) {}

    void HandleRecord(const Data::Record& record) override {
        ++Calls;
        if (OnRow)
            OnRow(record);
        std::vector<std::string> row;
        for (int i = 0; i < record.GetColumnCount(); ++i)
            row.push_back(record.IsNull(i) ? "NULL" : record.GetNarrowString(i));
        Rows.push_back(row);
    }

    int Calls = 0;
    std::vector<std::vector<std::string>> Rows;

private:
    std::function<void(const Data::Record&)> OnRow;
};

// The single value of a one-row, one-column statement run through a Data:: connection.
inline std::string QueryValue(Data::Connection& connection, const std::string& sql) {
    CollectingHandler handler;
    const Common::Error error = connection.CreateCommand(sql)->Execute(handler);
    EXPECT_TRUE(error.IsSuccess()) << sql << ": " << Message(error);
    if (handler.Rows.size() != 1 || handler.Rows[0].size() != 1) {
        ADD_FAILURE() << sql << " gave " << handler.Rows.size() << " rows";
        return "";
    }
    return handler.Rows[0][0];
}

}  // namespace PgTest
