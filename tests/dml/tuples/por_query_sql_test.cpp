// Report specifications translated for each dialect and run against real tables: SQLite files
// that the sqlite3 program built from SQL text (read back through the database layer), and the
// PostgreSQL test server.
#include "dml/tuples/por_query.h"

#include "db/command_delegate.h"
#include "db/db_test_util.h"
#include "db/postgresql/connection.h"
#include "db/postgresql/query.h"
#include "db/postgresql/recordset.h"
#include "db/postgresql/type_map.h"
#include "db/sqlite/sqlite_database.h"
#include "por_query_cases.h"
#include "support/postgres.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace TupleQueryTest;
using Dml::SqlDialect;

namespace {

// Applied to both sides of a comparison, so row order counts only where the case asks for it.
// Duplicates are kept and would make the sides differ.
std::vector<int> Normalized(std::vector<int> indexes, bool ordered) {
    if (!ordered)
        std::sort(indexes.begin(), indexes.end());
    return indexes;
}

// Keeps the first column of every row: subjects in the order they first appear, or the count.
class SubjectCollector final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        // The v1 table names subjects by text and the id tables by number; both become text here,
        // and so does a count, which allows one comparison for all.
        const std::string subject = record.GetColumnType(0) == Data::ColumnType::String
                                        ? record.GetNarrowString(0)
                                        : std::to_string(record.GetInt64(0));
        // A selected object comes back with a row for each of its stored tuples, fifteen for
        // object 0 in NormTuple, so repeats are dropped. A linear search in a vector keeps the
        // order of first appearance, which the sorted cases check.
        if (std::find(Subjects.begin(), Subjects.end(), subject) == Subjects.end())
            Subjects.push_back(subject);
    }
    std::vector<std::string> Subjects;
};

// The object indexes of subject texts (ids or v1 subjects); unknown subjects as -1.
std::vector<int> IndexesOf(const std::vector<std::string>& subjects, bool v1) {
    std::vector<int> indexes;
    for (const std::string& subject : subjects) {
        // Expected lists hold just 0 to 5, so a subject that stays at -1 makes the comparison fail
        // instead of disappearing.
        int found = -1;
        // The bound is the number of objects in the fixture and has to grow with it.
        for (int i = 0; i < 6; ++i)
            if (subject == (v1 ? Dml::MakeRootSubject(ObjectGuid(i))
                               : std::to_string(SubjectId(i))))
                found = i;
        indexes.push_back(found);
    }
    return indexes;
}

class SqliteQueries : public ::testing::Test {
protected:
    // Builds the database with the sqlite3 program and answers its path.
    std::string Build(const std::string& name, const std::string& sql) {
        const std::string path = Dir.File(name);
        // Starts as a failure, so the check below passes only if the program's status was really
        // written.
        int status = -1;
        const std::string output = DbTest::Sqlite3(path, sql, &status);
        EXPECT_EQ(status, 0) << output;
        return path;
    }

    // Runs the statement with the recipient's values; the first column of every row.
    std::vector<std::string> Run(const std::string& path, const Common::String& sql,
                                 const Dml::SqlQueryRecipient& recipient) {
        Data::Sqlite::Database database(Common::FromUtf8(path), true);
        auto connection = database.Connect();
        Data::CommandDelegate command(
            std::shared_ptr<Data::Command>(connection->CreateCommand(Common::ToUtf8(sql))));
        // The statement text holds only parameter names, so the values are bound before it runs.
        // They come from the recipient, which must be the one the statement was translated with.
        Dml::CommandParametersBinder binder(&command);
        recipient.GetValueBindings()->Apply(binder);
        SubjectCollector collector;
        const Common::Error result = command.Execute(collector);
        // A failed statement marks the test as failed but does not stop it; the subjects collected
        // so far are returned and compared as well.
        EXPECT_TRUE(result.IsSuccess()) << Common::ToUtf8(result.GetMessage());
        return collector.Subjects;
    }

    TestSupport::TempDir Dir;
};

TEST_F(SqliteQueries, TranslatedPatternsSelectExactlyTheirObjects) {
    const std::vector<StoredObject> objects = Objects();
    TestRecipient ids(SqlDialect::Sqlite);
    RegisterIds(ids, objects);
    // Built once for all cases, because the queries only read. The ids in the rows are those
    // RegisterIds has just put into the recipient.
    const std::string idFile = Build("ids.db3", IdTablesSql(ids, objects, true));
    const std::string v1File = Build("v1.db3", V1TableSql(objects));

    for (const QueryCase& c : QueryCases()) {
        SCOPED_TRACE(c.Name);
        for (bool v1 : {false, true}) {
            if (v1 && !c.V1)
                continue;
            SCOPED_TRACE(v1 ? "v1 table" : "id tables");
            // The translation leaves its bound values in the recipient, so every statement gets a
            // fresh one. Copying the two maps keeps its ids equal to those in the database file.
            TestRecipient idRecipient(SqlDialect::Sqlite);
            idRecipient.Predicates = ids.Predicates;
            idRecipient.Subjects = ids.Subjects;
            const Dml::SqlQueryRecipient v1Recipient(Dml::TupleStoreNames("").GetV1Names());
            // Both branches are lvalues of the base type, so the reference binds to the recipient
            // itself and the overrides of TestRecipient stay in effect.
            const Dml::SqlQueryRecipient& recipient =
                v1 ? v1Recipient : static_cast<const Dml::SqlQueryRecipient&>(idRecipient);

            const Common::String sql = Dml::CreatePorQuery(MakeSpecification(c), recipient);
            // An empty text is a regular answer for a pattern without variables, but every case in
            // the table has to yield a statement.
            ASSERT_FALSE(sql.empty());
            // File, SQL and recipient have to belong to the same layout: v1 texts would find
            // nothing in the id tables.
            const std::vector<std::string> rows = Run(v1 ? v1File : idFile, sql, recipient);
            if (c.Count >= 0) {
                // A count is one row, so the whole list has to be that single number; the four
                // machines give "4", with or without paging options.
                EXPECT_EQ(rows, std::vector<std::string>{std::to_string(c.Count)})
                    << Common::ToUtf8(sql);
                continue;
            }
            EXPECT_EQ(Normalized(IndexesOf(rows, v1), c.Ordered), Normalized(c.Expected, c.Ordered))
                << Common::ToUtf8(sql);
        }
    }
}

// What PostgreSQL receives for the parameters: numbers as int8, strings without a type, which
// the server infers from the column they meet (as it does for the literals of an inlined query).
class ParameterCollector final : public Dml::ValueBindingsProcessor {
public:
    // Keeps a reference to the query, which therefore has to outlive the collector.
    ParameterCollector(CMSDB::PostgreSQL::ParameterizedQuery& query, uint32_t int8)
        : Query(query), Int8(int8) {}
    // PostgreSQL statements number their parameters ($1, $2), so a call to a named setter means
    // the bindings were made for another dialect.
    void SetNumber(const char*, int64_t) override { ADD_FAILURE() << "named parameter"; }
    void SetString(const char*, const Common::String&) override {
        ADD_FAILURE() << "named parameter";
    }
    void SetNumberAt(int32_t position, int64_t value) override {
        // The number travels as text but carries the int8 type, matching the BIGINT columns it is
        // compared with.
        Query.Add(position, std::make_shared<CMSDB::PostgreSQL::StringParameter>(
                                std::to_string(value), Int8));
    }
    void SetStringAt(int32_t position, const Common::String& value) override {
        // Type 0 is PostgreSQL's way of leaving a parameter's type open.
        Query.Add(position, std::make_shared<CMSDB::PostgreSQL::StringParameter>(value, 0));
    }
    CMSDB::PostgreSQL::ParameterizedQuery& Query;
    uint32_t Int8;
};

class PostgresQueries : public TestSupport::PostgresTest {};

TEST_F(PostgresQueries, TranslatedPatternsPassExplainAndSelectTheirObjects) {
    const std::vector<StoredObject> objects = Objects();
    TestRecipient ids(SqlDialect::PostgreSql);
    RegisterIds(ids, objects);
    int status = -1;
    // Passing false leaves out the indexes and the NumericTuple rows of doubles.
    const std::string created = Psql(IdTablesSql(ids, objects, false), &status);
    ASSERT_EQ(status, 0) << created;

    auto connection = CMSDB::PostgreSQL::CreateConnection();
    connection->Open(Common::FromUtf8(ConnectionString()));
    // Asked from the connection's type map, so it needs the connection to be open.
    const uint32_t int8 = connection->GetTypeMap()->GetOid(CMSDB::PostgreSQL::TypeMap::Bigint);

    for (const QueryCase& c : QueryCases()) {
        SCOPED_TRACE(c.Name);
        // EXPLAIN comes first: it makes the server parse and plan the statement without running
        // it, so a refused statement shows up before any results are compared.
        for (bool explain : {true, false}) {
            // Fresh for both passes, since the bindings collected by one translation must not be
            // added to those of the next.
            TestRecipient recipient(SqlDialect::PostgreSql);
            recipient.Predicates = ids.Predicates;
            recipient.Subjects = ids.Subjects;
            const Common::String sql = Dml::CreatePorQuery(MakeSpecification(c), recipient);
            auto query = std::make_shared<CMSDB::PostgreSQL::ParameterizedQuery>(
                (explain ? "EXPLAIN " : "") + Common::ToUtf8(sql));
            ParameterCollector collector(*query, int8);
            recipient.GetValueBindings()->Apply(collector);
            std::unique_ptr<CMSDB::Recordset> rows;
            // Turns a thrown error into a value, so that a failure can be reported together with
            // the SQL that caused it.
            const Common::Error error =
                DbTest::Thrown([&] { connection->ExecuteParameterized(query, &rows); });
            ASSERT_TRUE(error.IsSuccess())
                << Common::ToUtf8(error.GetMessage()) << "\n" << Common::ToUtf8(sql);
            if (explain) {
                EXPECT_GT(rows->GetRowCount(), 0);
                continue;
            }
            std::vector<std::string> subjects;
            for (int i = 0; i < rows->GetRowCount(); ++i) {
                // An absolute move, counted from the first row, so it does not depend on where the
                // recordset stood.
                rows->Move(i, CMSDB::FromFirst);
                const std::string subject = rows->GetNarrowString(0);
                // The same reduction as in SubjectCollector: one entry per subject, in order of
                // first appearance.
                if (std::find(subjects.begin(), subjects.end(), subject) == subjects.end())
                    subjects.push_back(subject);
            }
            // Placed after the execution on purpose: a case whose answer differs here must still
            // be accepted and run by the server.
            if (!c.SameOnPostgres)
                continue;
            if (c.Count >= 0) {
                EXPECT_EQ(subjects, std::vector<std::string>{std::to_string(c.Count)});
                continue;
            }
            EXPECT_EQ(Normalized(IndexesOf(subjects, false), c.Ordered),
                      Normalized(c.Expected, c.Ordered))
                << Common::ToUtf8(sql);
        }
    }
}

}  // namespace
