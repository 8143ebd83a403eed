#pragma once
// A PostgreSQL tuple-store database for one test: the test server's database opened as a store
// opens it (configuration, service database), the tables of a prefix created, and a driver that
// runs store transactions on it. psql is the referee for what the tables hold.
#include "db/data_connection.h"
#include "db/postgresql/connection.h"
#include "dml/api/connection_parameters.h"
#include "dml/api/report_specification.h"
#include "por/unit/const_unit.h"
#include "dml/tuple_store/pg_configuration.h"
#include "dml/tuple_store/pg_tuple_store.h"
#include "dml/tuples/store_names.h"
#include "store_test_helpers.h"
#include "support/postgres.h"
#include "support/tuple_transactions.h"

#include <memory>
#include <sstream>
#include <string>

namespace PgStore {

using StoreTest::Report;

// The parameter entries of the superuser's libpq string (user, host, port).
inline Dml::ParsedConnectionString StoreConnectionString(const std::string& libpq,
                                                         const std::string& database) {
    Dml::ParsedConnectionString parsed;
    parsed.Protocol = u"postgresql";
    parsed.DatabaseLocation = Common::FromUtf8(database);
    std::istringstream words(libpq);
    std::string word;
    while (words >> word)
        for (const char* name : {"user=", "host=", "port=", "password="})
            if (word.rfind(name, 0) == 0)
                parsed.Parameters.insert(Common::FromUtf8(word));
    return parsed;
}

class PgStoreTest : public TestSupport::PostgresTest {
protected:
    void SetUp() override {
        TestSupport::PostgresTest::SetUp();
        if (IsSkipped() || HasFailure())
            return;
        Open();
    }

    void TearDown() override {
        Driver.reset();
        Db.reset();
        TestSupport::PostgresTest::TearDown();
    }

    void Open(const std::string& prefix = "") {
        Driver.reset();
        Db.reset();
        Configuration = std::make_shared<Dml::PostgreSQL::Configuration>();
        Db = Dml::PostgreSQL::OpenConfiguredDatabase(
            StoreConnectionString(ConnectionString(), Database()), Configuration);
        {
            auto connection = Db->Connect();
            Configuration->CreateSchema(*connection, Dml::TupleStoreNames(prefix));
        }
        Driver = std::make_unique<TestSupport::TupleTransactions>(
            *Db, &Dml::PostgreSQL::CreateTupleStore, prefix);
    }

    // A driver with a registry of its own, loaded anew: what another process would see.
    std::unique_ptr<TestSupport::TupleTransactions> FreshDriver(const std::string& prefix = "") {
        return std::make_unique<TestSupport::TupleTransactions>(
            *Db, &Dml::PostgreSQL::CreateTupleStore, prefix);
    }

    std::shared_ptr<Dml::PostgreSQL::Configuration> Configuration;
    std::unique_ptr<Data::Database> Db;
    std::unique_ptr<TestSupport::TupleTransactions> Driver;
};

}  // namespace PgStore
