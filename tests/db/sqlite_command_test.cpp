/*
 * Exercises SQLite commands from binding through execution to reading rows, on a database file in
 * the fixture's directory. A connection makes a command from SQL, values are bound to parameters
 * counted from 1, and Execute hands the rows to a handler that reads columns counted from 0. After
 * a run the command is reset and its bindings are gone, so values must be bound again before the
 * next one. Binders and getters throw on misuse, while Execute returns database errors as a
 * Common::Error. What was stored is checked with the sqlite3 program, independently of the
 * getters.
 */
#include "db/command_delegate.h"
#include "db/data_errors.h"
#include "db/named_parameters.h"
#include "db/sqlite/sqlite_command.h"
#include "db/sqlite/sqlite_database.h"

#include "db_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <cstdio>
#include <stdexcept>

namespace {

using DbTest::Chain;
using DbTest::ChainRecord;
using DbTest::RowHandler;
using DbTest::Thrown;

class SqliteCommandTest : public TestSupport::TempDirTest {
protected:
    void SetUp() override {
        Path = Dir.File("values.db");
        Db = std::make_unique<Data::Sqlite::Database>(Common::FromUtf8(Path), true);
        Connection = Db->Connect();
    }

    // A failed assertion here returns from Run only; the calling test records the failure but
    // continues.
    void Run(const std::string& sql) {
        Common::Error result = Connection->CreateCommand(sql)->Execute();
        ASSERT_TRUE(result.IsSuccess()) << Common::ToUtf8(result.GetMessage());
    }

    // Members are destroyed in reverse order, so the connection goes before the database that made
    // it.
    std::string Path;
    std::unique_ptr<Data::Sqlite::Database> Db;
    std::unique_ptr<Data::Connection> Connection;
};

// The first three fields are numbers and print as such, while the last eight bytes print in order,
// which gives 0123ABCD-4567-89EF-FEDC-BA9876543210.
const Common::Guid BoundGuid = {
    0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};

TEST_F(SqliteCommandTest, EveryKindIsStoredInItsClassAndReadsBackEqual) {
    // Column positions trail parameter numbers by one: the value bound as ?8 goes into g, which
    // the handler reads as column 7.
    Run("create table t(k integer, i32 int, i64 integer, b bool, d double, s text, n text, "
        "g guid, r blob, e blob, z text, nul text, f text)");
    auto insert = Connection->CreateCommand(
        "insert into t values(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    const std::vector<uint8_t> bytes = {0x00, 0xFF, 0x10};
    // Covers characters of two, three and four UTF-8 bytes; the last one takes a surrogate pair in
    // UTF-16.
    const Common::String text = u"h\u00e9llo \u4e16\u754c \U0001F600";
    insert->BindInt32(1, 1);
    // The smallest int is written as a difference because 2147483648 does not fit into an int, so
    // it could not simply be negated as one.
    insert->BindInt32(2, -2147483647 - 1);
    // This is 2^53 + 1, which a double cannot hold; passing through one on the way in or out would
    // change it to an even neighbour.
    insert->BindInt64(3, INT64_C(9007199254740993));
    insert->BindBool(4, true);
    insert->BindDouble(5, 0.1);
    insert->BindString(6, text);
    insert->BindNarrowString(7, std::string("narrow"));
    insert->BindGuid(8, BoundGuid);
    insert->BindRawData(9, bytes);
    // An empty vector has to be stored as a blob of length zero, not as NULL; the checks for X''
    // and for IsNull(9) tell the two apart.
    insert->BindRawData(10, std::vector<uint8_t>());
    insert->BindString(11, Common::String(u"cut\0here", 8));  // stored up to the NUL
    insert->BindNull(12);
    // The explicit length cuts the text, so only 'abc' is stored.
    insert->BindNarrowString(13, "abcdef", 3);
    ASSERT_TRUE(insert->Execute().IsSuccess());
    // Bindings do not carry over: the next run stores NULL everywhere but the key.
    insert->BindInt32(1, 2);
    ASSERT_TRUE(insert->Execute().IsSuccess());

    EXPECT_EQ(DbTest::Sqlite3(Path,
                              "select typeof(i32), typeof(i64), typeof(b), typeof(d), "
                              "typeof(s), typeof(g), typeof(r), typeof(e), typeof(nul), "
                              "quote(g), quote(e), quote(r), quote(z), quote(f), s "
                              "from t where k = 1"),
              "integer|integer|integer|real|text|text|blob|blob|null|"
              "'0123ABCD-4567-89EF-FEDC-BA9876543210'|X''|X'00FF10'|'cut'|'abc'|" +
                  Common::ToUtf8(text) + "\n");
    // coalesce is NULL only if all its arguments are, so a count of 1 proves that every column but
    // k was left NULL in the second row.
    EXPECT_EQ(DbTest::Sqlite3(Path,
                              "select count(*) from t where k = 2 and coalesce(i32, i64, b, "
                              "d, s, n, g, r, e, z, nul, f) is null"),
              "1\n");

    auto select = Connection->CreateCommand("select * from t where k = 1");
    RowHandler handler([&](const Data::Record& row) {
        EXPECT_EQ(row.GetInt32(1), -2147483647 - 1);
        EXPECT_EQ(row.GetInt64(2), INT64_C(9007199254740993));
        EXPECT_TRUE(row.GetBool(3));
        EXPECT_EQ(row.GetDouble(4), 0.1);
        EXPECT_EQ(row.GetString(5), text);
        EXPECT_EQ(row.GetNarrowString(6), "narrow");
        EXPECT_EQ(row.GetGuid(7), BoundGuid);
        EXPECT_EQ(row.GetRawData(8), bytes);
        const Data::RawDataView view = row.GetRawDataView(8);
        // Stops the handler before memcmp could read past a shorter view.
        ASSERT_EQ(view.Size, 3);
        EXPECT_EQ(std::memcmp(view.Data, bytes.data(), 3), 0);
        EXPECT_TRUE(row.GetRawData(9).empty());
        EXPECT_FALSE(row.IsNull(9));
        EXPECT_TRUE(row.IsNull(11));
        EXPECT_EQ(row.GetColumnCount(), 13);
        EXPECT_EQ(row.GetColumnName(7), "g");
        EXPECT_EQ(row.GetColumnOrdinal("g"), 7);
        // The value is stored as text, so Guid can only come from the declared column type.
        EXPECT_EQ(row.GetColumnType(7), Data::ColumnType::Guid);
    });
    ASSERT_TRUE(select->Execute(handler).IsSuccess());
    // Without this count the test would also pass if no row arrived and none of the checks in the
    // handler ran.
    EXPECT_EQ(handler.Calls, 1);
}

// Runs the body in a child whose C library and ICU use the zone, with LANG=en_US.UTF-8.
void RunInZone(const char* zone, const std::function<int()>& body) {
    // The body's return value becomes the child's exit code, so 0 means that it passed. Running in
    // a child keeps the changed zone and locale out of the other tests.
    const auto result = TestSupport::RunInChild(
        [&body] {
            // Makes the C library take up the TZ value given to the child.
            tzset();
            // ICU keeps a default zone of its own, and adoptDefault takes ownership of the
            // detected object.
            icu::TimeZone::adoptDefault(icu::TimeZone::detectHostTimeZone());
            UErrorCode status = U_ZERO_ERROR;
            icu::Locale::setDefault(icu::Locale("en_US"), status);
            return body();
        },
        {{"TZ", zone}, {"LANG", "en_US.UTF-8"}});
    EXPECT_TRUE(result.Exited) << result.Err;
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
}

// Used inside the child, where a failed gtest expectation would not reach the parent. It prints
// the reason, which RunInZone shows with the child's output, and returns 1 so that callers can add
// up failures into a non-zero exit code.
int Check(bool ok, const std::string& what) {
    if (!ok)
        std::printf("failed: %s\n", what.c_str());
    return ok ? 0 : 1;
}

TEST_F(SqliteCommandTest, DateTimesAreStoredAsLocalTextAndReadBackAsTheSameInstant) {
    Run("create table t(k integer, dt date)");
    // A local copy lets the child's body capture the path by value instead of the fixture.
    const std::string path = Path;
    RunInZone("Europe/Berlin", [path] {
        int failures = 0;
        // The child opens a connection of its own, because an SQLite connection must not be
        // carried across a fork.
        Data::Sqlite::Database db(Common::FromUtf8(path), true);
        auto connection = db.Connect();
        Common::DateTime winter, invalid;
        winter.SetTime(Common::DateTime::Utc, 1705312800, 0);  // 2024-01-15 10:00:00 UTC
        auto insert = connection->CreateCommand("insert into t values(?, ?)");
        insert->BindInt32(1, 1);
        insert->BindDateTime(2, winter);
        failures += Check(insert->Execute().IsSuccess(), "insert");
        insert->BindInt32(1, 2);
        // A default-constructed DateTime is invalid and is stored as empty text rather than NULL,
        // which is why typeof below answers text for both rows.
        insert->BindDateTime(2, invalid);
        failures += Check(insert->Execute().IsSuccess(), "insert invalid");

        // Berlin is an hour ahead in January; ICU writes U+202F before AM.
        const std::string stored = DbTest::Sqlite3(path, "select typeof(dt), dt from t order by k");
        failures += Check(stored == "text|1/15/24, 11:00:00\u202fAM\ntext|\n", "stored " + stored);

        auto select = connection->CreateCommand("select dt from t order by k");
        std::vector<Common::DateTime> read;
        RowHandler handler([&](const Data::Record& row) { read.push_back(row.GetDateTime(0)); });
        failures += Check(select->Execute(handler).IsSuccess() && read.size() == 2, "select");
        if (read.size() == 2) {
            // The stored text names no zone, so 11:00:00 has to be taken as Berlin time again to
            // arrive back at 10:00 UTC, 1705312800 seconds.
            failures += Check(read[0].IsValid() && read[0].Kind == Common::DateTime::Utc &&
                                  read[0].Seconds == winter.Seconds,
                              "read back " + std::to_string(read[0].Seconds));
            failures += Check(!read[1].IsValid(), "empty text reads invalid");
        }
        return failures;
    });
}

// A column's type depends on both its declared type and the value in the row, so each declaration
// is checked once with a value and once with NULL, where the declaration alone decides.
TEST_F(SqliteCommandTest, DeclaredTypesOfASqlite3MadeFileGiveTheirColumnTypes) {
    using T = Data::ColumnType;
    struct Case {
        const char* Declared;
        const char* Value;  // SQL literal stored in the first row; the second row holds NULLs
        T Expected;
        T ExpectedForNull;
    };
    // Declared names match in either case, yet "int" gives Int32 and "integer" Int64. A value that
    // does not fit its declaration gives Unknown, as text in a BIGINT column does, but a blob
    // under NVARCHAR(250) is RawData while one under nvarchar(50) is not. "datetime" has no type
    // of its own and gives Unknown even for text.
    const Case cases[] = {
        {"TINYINT", "1", T::Int32, T::Int32},
        {"INTEGER", "1", T::Int64, T::Int64},
        {"integer", "1", T::Int64, T::Int64},
        {"int", "1", T::Int32, T::Int32},
        {"BIT", "1", T::Bool, T::Bool},
        {"bool", "0", T::Bool, T::Bool},
        {"SMALLINT", "1", T::Int32, T::Int32},
        {"BIGINT", "1", T::Int64, T::Int64},
        {"DOUBLE PRECISION", "1.5", T::Double, T::Double},
        {"double", "1.5", T::Double, T::Double},
        {"FLOAT", "1.5", T::Double, T::Double},
        {"REAL", "1.5", T::Double, T::Double},
        {"GUID", "'x'", T::Guid, T::Guid},
        {"uniqueidentifier", "'x'", T::Guid, T::Guid},
        {"VARCHAR", "'x'", T::String, T::String},
        {"nvarchar(50)", "'x'", T::String, T::String},
        {"CHAR", "'x'", T::String, T::String},
        {"NCHAR", "'x'", T::String, T::String},
        {"TEXT", "'x'", T::String, T::String},
        {"NTEXT", "'x'", T::String, T::String},
        {"STRING", "'x'", T::String, T::String},
        {"TIME", "'x'", T::DateTime, T::DateTime},
        {"DATE", "'x'", T::DateTime, T::DateTime},
        {"SMALLDATE", "'x'", T::DateTime, T::DateTime},
        {"BLOB", "x'00'", T::RawData, T::RawData},
        {"BINARY", "x'00'", T::RawData, T::RawData},
        {"VARBINARY", "x'00'", T::RawData, T::RawData},
        {"IMAGE", "x'00'", T::RawData, T::RawData},
        {"NVARCHAR(250)", "x'00'", T::RawData, T::String},
        {"nvarchar(50)", "x'01'", T::Unknown, T::String},
        {"datetime", "'x'", T::Unknown, T::Unknown},
        // An integer under a declared type of no entry is the integer it holds.
        {"int(11)", "1", T::Int64, T::Unknown},
        {"BOOLEAN", "1", T::Int64, T::Unknown},
        {"MEDIUMINT", "0", T::Int64, T::Unknown},
        {"BIGINT", "'x'", T::Unknown, T::Int64},
    };
    // All cases share one table with a column for each: case 0 becomes "c0 TINYINT", with 1 in the
    // first row and null in the second.
    std::string create = "create table t(", values, nulls;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string sep = i ? ", " : "";
        create += sep + "c" + std::to_string(i) + " " + cases[i].Declared;
        values += sep + cases[i].Value;
        nulls += sep + "null";
    }
    const std::string file = Dir.File("types.db");
    // Starts as a failure, so the assertion holds only if the call really reports 0.
    int status = -1;
    DbTest::Sqlite3(
        file,
        create + "); insert into t values(" + values + "); insert into t values(" + nulls + ");",
        &status);
    ASSERT_EQ(status, 0);

    Data::Sqlite::Database db(Common::FromUtf8(file), true);
    auto connection = db.Connect();
    // The order by rowid guarantees that the row of values comes before the row of NULLs, on which
    // the handler's row counter relies.
    auto select = connection->CreateCommand("select * from t order by rowid");
    int row = 0;
    RowHandler handler([&](const Data::Record& record) {
        for (size_t i = 0; i < std::size(cases); ++i)
            EXPECT_EQ(record.GetColumnType(static_cast<int>(i)),
                      row == 0 ? cases[i].Expected : cases[i].ExpectedForNull)
                << cases[i].Declared << " holding " << (row == 0 ? cases[i].Value : "null");
        ++row;
    });
    ASSERT_TRUE(select->Execute(handler).IsSuccess());
    EXPECT_EQ(row, 2);

    // Expressions have no declared type, so the value alone decides: 3 gives Int64 and null gives
    // Unknown. The count(*) folds both rows of t into a single one.
    auto expressions =
        connection->CreateCommand("select 3, 1.5, 'x', x'00', null, count(*) from t");
    RowHandler typed([&](const Data::Record& record) {
        const T expected[] = {T::Int64, T::Double, T::String, T::RawData, T::Unknown, T::Int64};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(record.GetColumnType(i), expected[i]) << "expression " << i;
    });
    ASSERT_TRUE(expressions->Execute(typed).IsSuccess());
}

// Getters do not convert between storage classes: an integer is refused as a double, a blob as
// text and NULL as a number.
TEST_F(SqliteCommandTest, GettersAndParametersRefuseWhatTheyCannotRead) {
    struct Case {
        const char* Sql;
        std::function<void(const Data::Record&)> Read;
        ChainRecord Expected;
    };
    // The index is reported as an unsigned number, so -1 appears as 4294967295. Column names are
    // matched with their case, so "X" does not find x. The byte FF cannot occur in UTF-8, which
    // makes GetString fail. The two guid texts fail for an opening brace and for being 35
    // characters long.
    const Case cases[] = {
        {"select 3",
         [](const Data::Record& r) { r.GetDouble(0); },
         {0x01290009, "Field with index '0' cannot be properly read."}},
        {"select 1.5",
         [](const Data::Record& r) { r.GetInt32(0); },
         {0x01290009, "Field with index '0' cannot be properly read."}},
        {"select null",
         [](const Data::Record& r) { r.GetInt64(0); },
         {0x01290009, "Field with index '0' cannot be properly read."}},
        {"select x'41'",
         [](const Data::Record& r) { r.GetNarrowString(0); },
         {0x01290009, "Field with index '0' cannot be properly read."}},
        {"select 1",
         [](const Data::Record& r) { r.GetInt32(1); },
         {0x01290008, "Column index '1' is out of range."}},
        {"select 1",
         [](const Data::Record& r) { r.IsNull(-1); },
         {0x01290008, "Column index '4294967295' is out of range."}},
        {"select 1 as x",
         [](const Data::Record& r) { r.GetColumnOrdinal("X"); },
         {0x01290007, "Column 'X' cannot be found."}},
        {"select cast(x'ff41' as text)",
         [](const Data::Record& r) { r.GetString(0); },
         {0x0129000A, "Invalid conversion."}},
        {"select '{0123ABCD-4567-89EF-FEDC-BA9876543210}'",
         [](const Data::Record& r) { r.GetGuid(0); },
         {0x01290010, "Invalid guid format"}},
        {"select '0123ABCD-4567-89EF-FEDC-BA987654321'",
         [](const Data::Record& r) { r.GetGuid(0); },
         {0x01290010, "Invalid guid format"}},
    };
    for (const Case& c : cases) {
        auto command = Connection->CreateCommand(c.Sql);
        Common::Error error;
        // The exception is caught inside the handler, so the run itself succeeds and the error can
        // be examined by itself afterwards.
        RowHandler handler([&](const Data::Record& row) { error = Thrown([&] { c.Read(row); }); });
        ASSERT_TRUE(command->Execute(handler).IsSuccess()) << c.Sql;
        ASSERT_EQ(Chain(error), std::vector<ChainRecord>{c.Expected}) << c.Sql;
        // A malformed guid is traced at level 1, the other refusals at level 4.
        EXPECT_EQ(DbTest::TraceLevelOf(error), c.Expected.Code == 0x01290010 ? 1u : 4u) << c.Sql;
    }

    // What the refused reads have beside them.
    auto command = Connection->CreateCommand("select null, cast(x'ff41' as text)");
    RowHandler handler([](const Data::Record& row) {
        EXPECT_TRUE(row.IsNull(0));
        // GetNarrowString hands out the bytes unchecked, so text that GetString refuses is still
        // readable. The literal is in two parts because the A would otherwise be taken as another
        // digit of the hex escape.
        EXPECT_EQ(row.GetNarrowString(1),
                  "\xff"
                  "A");
    });
    ASSERT_TRUE(command->Execute(handler).IsSuccess());

    // The nameless parameter takes index 1 and @named index 2. The prefix belongs to the name, so
    // looking up "named" fails.
    auto anonymous = Connection->CreateCommand("select ?, @named");
    EXPECT_EQ(anonymous->GetParametersCount(), 2);
    EXPECT_STREQ(anonymous->GetParameterName(2), "@named");
    EXPECT_EQ(anonymous->GetParameterIndex("@named"), 2);
    // Parameter 1 exists, but having no name it is answered with the same out-of-range error as
    // the indexes 0 and 3, which do not exist.
    const std::pair<std::function<void()>, ChainRecord> parameterCases[] = {
        {[&] { anonymous->GetParameterName(1); },
         {0x01290003, "Index '1' of parameters is out of range."}},
        {[&] { anonymous->BindInt32(3, 1); },
         {0x01290003, "Index '3' of parameters is out of range."}},
        {[&] { anonymous->BindNull(0); }, {0x01290003, "Index '0' of parameters is out of range."}},
        {[&] { anonymous->GetParameterIndex("named"); },
         {0x01290005, "Parameter 'named' cannot be found."}},
    };
    for (const auto& [call, expected] : parameterCases)
        EXPECT_EQ(Chain(Thrown(call)), std::vector<ChainRecord>{expected});
}

TEST(SqliteGuidText, FieldsAtFixedOffsetsInEitherCase) {
    // At least 36 bytes are needed and anything after them is ignored, so a trailing "}tail" is
    // accepted. A leading brace fails because it stands where the first hex digit belongs. The
    // last text has a NUL among its digits; its literal is split so that the following 0 does not
    // become part of the octal escape, and the length of 36 keeps the NUL from ending the string.
    const std::pair<std::string, bool> cases[] = {
        {"0123ABCD-4567-89EF-FEDC-BA9876543210", true},
        {"0123abcd-4567-89ef-fedc-ba9876543210", true},
        {"0123abcdx4567_89ef FEDC.ba9876543210", true},  // separators are not examined
        {"0123ABCD-4567-89EF-FEDC-BA9876543210}tail", true},
        {"0123ABCD-4567-89EF-FEDC-BA987654321", false},  // 35 bytes
        {"{0123ABCD-4567-89EF-FEDC-BA9876543210}", false},
        {"0123ABCD-4567-89EF-FEDC-BA98765432G0", false},
        {std::string("0123ABCD-4567-89EF-FEDC-BA98765432\0"
                     "0",
                     36),
         false},
    };
    for (const auto& [text, valid] : cases) {
        // The init-capture gives the lambda a variable of its own, since a structured binding
        // cannot be captured directly before C++20.
        const Common::Error error = Thrown([&, text = text] {
            EXPECT_EQ(Data::Sqlite::Text2Guid(text.data(), text.size()), BoundGuid) << text;
        });
        // Code 0 means that nothing was thrown, in which case the comparison with BoundGuid inside
        // the lambda has run as well.
        EXPECT_EQ(error.GetCode(), valid ? 0u : 0x01290010u) << text;
    }
}

TEST_F(SqliteCommandTest, AHandlerThatThrowsEndsTheRunAndLeavesTheCommandReset) {
    Run("create table t(x integer)");
    Run("insert into t values(1), (2), (3), (4), (5)");
    // The second column echoes the parameter, which lets a handler see whether a binding is still
    // in place.
    auto select = Connection->CreateCommand("select x, ?1 from t order by x");
    const Common::Error stop(0x01290099, u"stop here", COMMON_LINE_TAG);

    select->BindInt32(1, 7);
    RowHandler throwing([&](const Data::Record& row) {
        EXPECT_EQ(row.GetInt32(1), 7);
        if (row.GetInt32(0) == 2)
            Common::ThrowError(stop);
    });
    // An error thrown with ThrowError does not leave Execute but becomes its result. The handler
    // throws at x = 2, so it was called twice and rows 3 to 5 were not visited.
    const Common::Error result = select->Execute(throwing);
    EXPECT_EQ(throwing.Calls, 2);
    EXPECT_EQ(result.GetInfo(), stop.GetInfo());

    // The next run starts at the first row, its parameter NULL again.
    std::vector<int> seen;
    RowHandler collecting([&](const Data::Record& row) {
        seen.push_back(row.GetInt32(0));
        EXPECT_TRUE(row.IsNull(1));
    });
    ASSERT_TRUE(select->Execute(collecting).IsSuccess());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));

    // Other exceptions pass through and leave it reset as well.
    select->BindInt32(1, 7);
    // The handler throws at the second row, with the parameter bound again, so that both the
    // position and the binding have something to reset.
    RowHandler failing([](const Data::Record& row) {
        if (row.GetInt32(0) == 2)
            throw std::runtime_error("not a database error");
    });
    EXPECT_THROW(select->Execute(failing), std::runtime_error);
    // The collecting handler appends to the same vector, so the rows of the earlier run have to go
    // first. It also checks again that the parameter is NULL.
    seen.clear();
    ASSERT_TRUE(select->Execute(collecting).IsSuccess());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
}

TEST_F(SqliteCommandTest, NamedParametersBindAtTheIndexOfTheirName) {
    Run("create table t(a int, b text, c guid)");
    auto insert = Connection->CreateCommand("insert into t values(@a, @b, @c)");
    // The order of the calls does not matter, as each name is resolved to its index. Setting @b
    // twice keeps the later value, 'second'.
    Data::NamedParameters(*insert)
        .SetGuid("@c", BoundGuid)
        .SetInt32("@a", 1)
        .SetString("@b", u"first")
        .SetString("@b", u"second");
    ASSERT_TRUE(insert->Execute().IsSuccess());
    const std::vector<uint8_t> bytes = {1, 2};
    // @a is not set this time and is stored as NULL, because the previous run cleared its value.
    // The length 2 shortens "xyz" to 'xy'.
    Data::NamedParameters(*insert).SetNarrowString("@b", "xyz", 2).SetRawData("@c", bytes);
    ASSERT_TRUE(insert->Execute().IsSuccess());
    EXPECT_EQ(DbTest::Sqlite3(Path, "select quote(a), quote(b), quote(c) from t order by rowid"),
              "1|'second'|'0123ABCD-4567-89EF-FEDC-BA9876543210'\nNULL|'xy'|X'0102'\n");

    EXPECT_EQ(Chain(Thrown([&] { Data::NamedParameters(*insert).SetInt32("a", 1); })),
              (std::vector<ChainRecord>{{0x01290005, "Parameter 'a' cannot be found."}}));
}

TEST_F(SqliteCommandTest, ADelegateForwardsToTheSharedCommandAndReleasesItsShare) {
    Run("create table t(a int)");
    std::shared_ptr<Data::Command> shared = Connection->CreateCommand("insert into t values(@a)");
    {
        Data::CommandDelegate delegate(shared);
        // The delegate holds a share of its own, so the command would outlive the caller's pointer
        // for as long as the delegate exists.
        EXPECT_EQ(shared.use_count(), 2);
        EXPECT_EQ(delegate.GetParameterIndex("@a"), 1);
        delegate.BindInt32(1, 5);
        ASSERT_TRUE(delegate.Execute().IsSuccess());
    }
    // The end of the block destroyed the delegate, and its share went with it.
    EXPECT_EQ(shared.use_count(), 1);
    EXPECT_EQ(DbTest::Sqlite3(Path, "select a from t"), "5\n");
}

}  // namespace
