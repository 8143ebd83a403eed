/*
 * Runs several threads that write to one table through connections made by a single shared
 * database object. Each thread commits half of its transactions and rolls back the rest, and psql
 * then counts the rows that stayed.
 */
#include "db/postgresql/analyzing_database.h"
#include "db/postgresql/pg_data_test_helpers.h"

#include <atomic>
#include <thread>

namespace {

class PgDataThreads : public PgTest::DataTest {};

// Connections of one database run on threads of their own, each in transactions of its own.
TEST_F(PgDataThreads, ConnectionsOfOneDatabaseRunSideBySide) {
    constexpr int Threads = 4;
    constexpr int Transactions = 20;
    constexpr int Rows = 10;
    Psql("CREATE TABLE t(thread int, a int)");
    Data::PostgreSQL::AnalyzingDatabase database(MakeDatabase());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int thread = 0; thread < Threads; ++thread) {
        // The thread number is captured by value because the loop goes on changing it; the other
        // captures are references, which hold because the threads are joined before those locals
        // end.
        threads.emplace_back([&, thread] {
            auto connection = database.Connect();
            auto insert = connection->CreateCommand("INSERT INTO t VALUES ($1, $2)");
            for (int transaction = 0; transaction < Transactions; ++transaction) {
                if (!connection->BeginTransaction().IsSuccess())
                    ++failures;
                for (int row = 0; row < Rows; ++row) {
                    insert->BindInt32(0, thread);
                    // Transaction 3, row 4 writes 34.
                    insert->BindInt32(1, transaction * Rows + row);
                    if (!insert->Execute().IsSuccess())
                        ++failures;
                }
                // Every other transaction is rolled back.
                const Common::Error ended =
                    transaction % 2 ? connection->Rollback() : connection->Commit();
                if (!ended.IsSuccess())
                    ++failures;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The ten even-numbered transactions commit 10 rows each, so 100 rows stay per thread.
    EXPECT_EQ(Psql("SELECT thread, count(*) FROM t GROUP BY thread ORDER BY thread"),
              "0|100\n1|100\n2|100\n3|100\n");
}

}  // namespace
