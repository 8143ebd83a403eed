#pragma once
// An SQLite v2 tuple-store file for one test: opened in a temporary directory as a store opens
// it (configuration, service database, "murmur"), the tables of a prefix created on a pooled
// connection, and a driver that runs store transactions on it. sqlite3 is the referee for what
// the file holds.
#include "db/data_connection.h"
#include "dml/api/report_specification.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/tuple_store/sqlite_tuple_store.h"
#include "dml/tuples/store_names.h"
#include "por/unit/const_unit.h"
#include "store_test_helpers.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/tuple_transactions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace SqliteStore {

// What sqlite3 prints for the statements, rows as "a|b" lines.
inline std::string RefereeSql(const std::string& file, const std::string& sql) {
    std::string quoted;
    for (char c : sql) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return TestSupport::RunCommand("sqlite3 -batch '" + file + "' '" + quoted + "' 2>&1");
}

// Column 0 of the last row as a number; -1 without a row. A failure fails the test.
inline int64_t ReadNumber(Data::Connection& connection, const std::string& sql) {
    struct Reader final : Data::RecordHandler {
        void HandleRecord(const Data::Record& record) override { Value = record.GetInt64(0); }
        int64_t Value = -1;
    } reader;
    const Common::Error result = connection.CreateCommand(sql)->Execute(reader);
    EXPECT_TRUE(result.IsSuccess()) << sql;
    return reader.Value;
}

using StoreTest::Report;

inline std::unique_ptr<Dml::TupleStore> MakeStore(Data::Connection& connection,
                                                  const Dml::TupleStoreNames& names, bool cache) {
    return Dml::CreateDbTupleStore(connection, names, cache);
}

class SqliteStoreTest : public ::testing::Test {
protected:
    void SetUp() override { Open(); }
    void TearDown() override { Close(); }

    void Close() {
        Driver.reset();
        Db.reset();
    }

    // The "sqlite-v2" configuration unless another is given.
    void Open(const std::string& prefix = "",
              std::shared_ptr<Dml::SqliteConfiguration> configuration = nullptr) {
        Close();
        Configuration =
            configuration ? std::move(configuration) : std::make_shared<Dml::SqliteConfiguration>(1);
        Db = Dml::OpenConfiguredSqliteDatabase(Common::FromUtf8(File), Configuration);
        {
            auto connection = Db->Connect();
            Configuration->CreateSchema(*connection, Dml::TupleStoreNames(prefix));
        }
        Driver = std::make_unique<TestSupport::TupleTransactions>(*Db, &MakeStore, prefix);
    }

    // A driver with a registry of its own, loaded anew: what another process would see.
    std::unique_ptr<TestSupport::TupleTransactions> FreshDriver(const std::string& prefix = "") {
        return std::make_unique<TestSupport::TupleTransactions>(*Db, &MakeStore, prefix);
    }

    std::string Sql(const std::string& sql) const { return RefereeSql(File, sql); }

    TestSupport::TempDir Dir;
    const std::string File = Dir.File("store.db3");
    std::shared_ptr<Dml::SqliteConfiguration> Configuration;
    std::unique_ptr<Data::Database> Db;
    std::unique_ptr<TestSupport::TupleTransactions> Driver;
};

}  // namespace SqliteStore
