/*
 * Reads query results through the typed getters of a recordset and compares them with known values
 * or with what psql prints for the same row. The getters work on the current row, which Move
 * changes, and take a column by index or by name. Numbers, booleans and uuids are converted from
 * the value's text, while times are converted by a query to the server, so a bad time fails as a
 * query does. The remaining tests fix what happens on NULLs, at the edges of the rows and outside
 * them.
 */
#include "db/postgresql/recordset.h"

#include "common/guid.h"
#include "db/postgresql/errors.h"
#include "db/postgresql/pg_test_helpers.h"

namespace {

using CMSDB::Recordset;
namespace ErrorCode = CMSDB::PostgreSQL::ErrorCode;
using PgTest::Message;
using PgTest::Thrown;

// Values written by psql, the independent writer: row 1 holds text beyond ASCII, a lower-case
// uuid, bytes with NUL and 0xFF, a bit, a timestamp and an interval; row 2 only NULLs.
const char PsqlValues[] =
    "CREATE TABLE v(id int, name text, vc varchar(20), u uuid, b bytea, flag bit, ts timestamp,"
    " iv interval, f float, big bigint, yes bool);"
    "INSERT INTO v VALUES (1, 'Grüße – 日本', 'abc', '6f9619ff-8b86-d011-b42d-00c04fc964ff',"
    " '\\x00ff41'::bytea, B'1', '2024-02-29 13:45:30.25', '1 day 02:03:04', 0.1,"
    " 9007199254740993, true);"
    "INSERT INTO v(id) VALUES (2);";

class PgRecordset : public PgTest::ClientTest {
protected:
    void SetUp() override {
        PgTest::ClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        int status = -1;
        Psql(PsqlValues, &status);
        // A fatal failure here ends SetUp, and the framework then leaves out the test body, so no
        // test runs with an unset connection.
        ASSERT_EQ(status, 0);
        Connection = OpenConnection();
    }

    // The recordset starts on its first row, so a test can read right after the select without a
    // move.
    std::unique_ptr<Recordset> Select(const std::string& sql) {
        std::unique_ptr<Recordset> recordset;
        Connection->Execute(sql, &recordset);
        return recordset;
    }

    std::unique_ptr<CMSDB::PostgreSQL::PGConnection> Connection;
};

TEST_F(PgRecordset, ReadsWhatPsqlWrote) {
    auto rs = Select("SELECT * FROM v ORDER BY id");
    // These two stop the test on failure, because the reads below rely on the row and the columns
    // being there.
    ASSERT_EQ(rs->GetRowCount(), 2);
    ASSERT_EQ(rs->GetColumnCount(), 11);
    EXPECT_EQ(rs->GetInt("id"), 1);
    EXPECT_EQ(rs->GetString("name"), u"Grüße – 日本");
    // psql ends its output with a line break, which the value itself does not have.
    EXPECT_EQ(Common::ToUtf8(rs->GetString(1)) + "\n", Psql("SELECT name FROM v WHERE id = 1;"));
    EXPECT_EQ(rs->GetNarrowString("vc"), "abc");

    Common::Guid expected{};
    // Written in upper case here and in lower case by psql; both must give the same Guid.
    ASSERT_TRUE(Common::TextToGuid(expected, "6F9619FF-8B86-D011-B42D-00C04FC964FF"));
    EXPECT_EQ(rs->GetGuid("u"), expected);

    const std::vector<uint8_t> bytes = rs->GetBinary("b");
    std::string hex;
    for (uint8_t byte : bytes) {
        // Two hex digits and the terminating zero. The width of 2 keeps leading zeros, so byte 0
        // gives "00" as in the server's encoding.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    EXPECT_EQ(hex + "\n", Psql("SELECT encode(b, 'hex') FROM v WHERE id = 1;"));
    // The first byte is zero: a value cut at its first NUL would come back empty instead of with
    // three bytes.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0x00, 0xFF, 0x41}));

    EXPECT_TRUE(rs->GetBool("flag"));
    EXPECT_TRUE(rs->GetBool("yes"));
    // Exact equality is meant: the text 0.1 must convert to the same double as the literal.
    EXPECT_EQ(rs->GetDouble("f"), 0.1);
    // 2 to the power of 53 plus 1, the first whole number a double cannot hold, so a conversion by
    // way of double would be off by one.
    EXPECT_EQ(rs->GetInt64("big"), 9007199254740993);
    EXPECT_EQ(rs->GetUInt64("big"), 9007199254740993u);
    EXPECT_EQ(rs->GetNarrowString("iv"), "1 day 02:03:04");

    // Whole seconds: the stored .25 is dropped here and appears as 250 milliseconds in the
    // DateTime below. The column has no time zone, and its value is taken as UTC.
    EXPECT_EQ(rs->GetTime("ts"), 1709214330);
    const Common::DateTime stamp = rs->GetDateTime("ts");
    EXPECT_EQ(stamp.Seconds, 1709214330);
    EXPECT_EQ(stamp.GetMillisecond(), 250);
    EXPECT_EQ(stamp.Kind, Common::DateTime::Utc);

    const char* raw = nullptr;
    int length = -1;
    EXPECT_EQ(rs->GetRawValue(2, &raw, &length), 3);
    // The string is built from the reported length, so it does not depend on a terminating zero.
    EXPECT_EQ(std::string(raw, size_t(length)), "abc");
    EXPECT_FALSE(rs->IsFieldNull(0));
}

TEST_F(PgRecordset, NullsReadAsEmptyValues) {
    auto rs = Select("SELECT * FROM v WHERE id = 2");
    // Begins at 1 because id is the one column that has a value in row 2.
    for (int column = 1; column < rs->GetColumnCount(); ++column) {
        EXPECT_TRUE(rs->IsNull(column)) << column;
        EXPECT_TRUE(rs->IsFieldNull(column)) << column;
    }
    EXPECT_EQ(rs->GetInt("name"), 0);
    EXPECT_EQ(rs->GetString("name"), u"");
    EXPECT_EQ(rs->GetGuid("u"), Common::Guid{});
    EXPECT_TRUE(rs->GetBinary("b").empty());
    EXPECT_FALSE(rs->GetBool("flag"));
    EXPECT_EQ(rs->GetDouble("f"), 0.0);
    const char* raw = nullptr;
    // Starts at -1 so that the 0 expected below proves the call wrote it.
    int length = -1;
    EXPECT_EQ(rs->GetRawValue(1, &raw, &length), 0);
    EXPECT_EQ(length, 0);
    // The server refuses the empty timestamp text.
    const Common::Error error = Thrown([&] { rs->GetTime("ts"); });
    EXPECT_EQ(Message(error), "Recordset operation is failed.");
    EXPECT_EQ(error.GetSubError().GetCode(), ErrorCode::QueryFailed);
}

TEST_F(PgRecordset, TextConversionsOfNumbers) {
    // GetInt keeps the low 32 bits of the number. 2147483648 is 2 to the power of 31 and turns
    // into -2147483648; 4294967297 is 2 to the power of 32 plus 1 and leaves 1. GetInt64 returns
    // both unchanged.
    const struct {
        const char* Text;
        long Int;
        int64_t Int64;
        // Not simply whether the number differs from zero: "t" and "true" read as 0 in the integer
        // getters and are still true here, and "FALSE" shows that upper case is understood.
        bool Bool;
    } cases[] = {
        {"2147483648", -2147483648L, 2147483648LL, true},
        {"4294967297", 1, 4294967297LL, true},
        {"1", 1, 1, true},
        {"-1", -1, -1, true},
        {"0", 0, 0, false},
        // Booleans as the server writes them, and as a text column may hold them.
        {"t", 0, 0, true},
        {"f", 0, 0, false},
        {"true", 0, 0, true},
        {"FALSE", 0, 0, false},
    };
    // Becomes a list such as ('2147483648'),('4294967297'), one row for each case. The quotes make
    // x a text column, so the getters are given exactly these texts.
    std::string values;
    for (const auto& c : cases)
        values += std::string(values.empty() ? "" : ",") + "('" + c.Text + "')";
    auto rs = Select("SELECT x FROM (VALUES " + values + ") AS t(x)");
    for (const auto& c : cases) {
        EXPECT_EQ(rs->GetInt(0), c.Int) << c.Text;
        EXPECT_EQ(rs->GetInt64(0), c.Int64) << c.Text;
        EXPECT_EQ(rs->GetBool(0), c.Bool) << c.Text;
        // Keeps the row in step with the case. The move after the last case goes past the last
        // row, which the check below the loop expects.
        rs->Move(1, CMSDB::FromCurrent);
    }
    EXPECT_NE(rs->TestState(CMSDB::EndOfRows), 0);

    auto guids = Select("SELECT '6f9619ff-8b86-d011-b42d-00c04fc964ff', "
                        "'6F9619FF-8B86-D011-B42D-00C04FC964FF', 'abc'");
    EXPECT_EQ(guids->GetGuid(0), guids->GetGuid(1));
    // Without this the comparison above would also hold if both texts had failed to convert,
    // because a text that is no uuid, like 'abc', gives the empty Guid.
    EXPECT_NE(guids->GetGuid(0), Common::Guid{});
    EXPECT_EQ(guids->GetGuid(2), Common::Guid{});
}

TEST_F(PgRecordset, DateTimeBeforeTheEpoch) {
    auto rs = Select("SELECT timestamp '1969-12-31 23:59:58.5'");
    const Common::DateTime value = rs->GetDateTime(0);
    // The moment is 1.5 seconds before the epoch. Seconds are rounded down to -2 and the fraction
    // counts forward from there, so -2 plus 0.5 gives -1.5; rounding towards zero would give -1.
    EXPECT_EQ(value.Seconds, -2);
    EXPECT_EQ(value.GetMillisecond(), 500);
    EXPECT_EQ(value.GetYear(), 1969);
    EXPECT_EQ(value.GetSecond(), 58);
    EXPECT_EQ(rs->GetTime(0), -2);
}

// A value is written into the conversion query as an escaped literal: a text that would close
// the literal and shift the time is refused by the server instead.
TEST_F(PgRecordset, TimeConversionEscapesTheValue) {
    // The doubled quotes make this one text that contains quotes. Put between quotes unescaped, it
    // would end the literal early and add a day, giving a valid time of 2020-01-02 instead of an
    // error.
    auto rs = Select("SELECT '2020-01-01''::timestamp + interval ''1 day'::text");
    EXPECT_EQ(rs->GetNarrowString(0), "2020-01-01'::timestamp + interval '1 day");
    const Common::Error error = Thrown([&] { rs->GetTime(0); });
    EXPECT_EQ(Message(error), "Recordset operation is failed.");
    // The quote is doubled in the query named by the error, which shows that the value was sent as
    // one escaped literal.
    EXPECT_NE(Message(error.GetSubError()).find("2020-01-01''::timestamp"), std::string::npos)
        << Message(error.GetSubError());
}

TEST_F(PgRecordset, ColumnTypes) {
    auto rs = Select("SELECT * FROM v");
    // In the order of the columns of v. An interval has no type of its own here and is Unknown;
    // bit and bool are both Bool.
    const Data::ColumnType expected[] = {
        Data::ColumnType::Int32,    Data::ColumnType::String,   Data::ColumnType::String,
        Data::ColumnType::Guid,     Data::ColumnType::RawData,  Data::ColumnType::Bool,
        Data::ColumnType::DateTime, Data::ColumnType::Unknown,  Data::ColumnType::Double,
        Data::ColumnType::Int64,    Data::ColumnType::Bool,
    };
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(rs->GetColumnType(i), expected[i]) << rs->GetColumnName(i);
    // An index on either side of the columns gives Unknown and does not throw, unlike
    // GetColumnName.
    EXPECT_EQ(rs->GetColumnType(11), Data::ColumnType::Unknown);
    EXPECT_EQ(rs->GetColumnType(-1), Data::ColumnType::Unknown);
    // A smallint is an integer too: a relational store keeps truth values in one.
    auto small = Select("SELECT 1::smallint");
    EXPECT_EQ(small->GetColumnType(0), Data::ColumnType::Int32);
    EXPECT_TRUE(small->GetBool(0));
}

TEST_F(PgRecordset, MovingAndStates) {
    auto empty = Select("SELECT id FROM v WHERE id < 0");
    // With no rows the starting position 0 is already the one past the last row.
    EXPECT_NE(empty->TestState(CMSDB::EndOfRows), 0);
    Common::Error error = Thrown([&] { empty->Move(1, CMSDB::FromCurrent); });
    EXPECT_EQ(error.GetCode(), ErrorCode::QueryFailed);
    EXPECT_EQ(Message(error), "Failed to access 1 row in recordset. Recordset contains 0 rows total.");
    // The last row of an empty result has index -1, so this ends before the first row and does not
    // throw.
    empty->Move(0, CMSDB::ToLast);
    EXPECT_EQ(empty->TestState(CMSDB::BeforeFirst | CMSDB::EndOfRows), CMSDB::BeforeFirst);

    auto three = Select("SELECT generate_series(1, 3) AS n");
    EXPECT_EQ(Message(Thrown([&] { three->Move(3, CMSDB::FromFirst); })),
              "Failed to access 3 row in recordset. Recordset contains 3 rows total.");
    EXPECT_EQ(three->GetInt(0), 1);  // a refused move leaves the row
    three->Move(2, CMSDB::FromFirst);
    EXPECT_EQ(three->GetInt("n"), 3);
    EXPECT_EQ(three->TestState(CMSDB::EndOfRows), 0);
    // From row 2 this reaches position 3, one past the last row. The same position was refused
    // above when asked for from the first row.
    three->Move(1, CMSDB::FromCurrent);
    EXPECT_NE(three->TestState(CMSDB::EndOfRows), 0);
    // Already past the end, so one more step asks for position 4 and is refused.
    EXPECT_EQ(Message(Thrown([&] { three->Move(1, CMSDB::FromCurrent); })),
              "Failed to access 4 row in recordset. Recordset contains 3 rows total.");
    // One before the first row is a valid position too, and it clears the end state.
    three->Move(-1, CMSDB::FromFirst);
    EXPECT_EQ(three->TestState(CMSDB::EndOfRows | CMSDB::BeforeFirst), CMSDB::BeforeFirst);
    three->Move(0, CMSDB::ToLast);
    EXPECT_EQ(three->GetInt(0), 3);
    EXPECT_EQ(three->TestState(CMSDB::RowDeleted | CMSDB::Updated), 0);
}

// Outside the result the getters with nothing to convert raise the row or column error; the
// others answer their empty values.
TEST_F(PgRecordset, ReadsOutsideTheResult) {
    auto rs = Select("SELECT id, name FROM v ORDER BY id");
    // An unknown name gives -1, and IsNull treats such a column as NULL. Known names are found
    // whatever their case, as NAME shows.
    EXPECT_EQ(rs->GetColumnIndex("missing"), -1);
    EXPECT_TRUE(rs->IsNull("missing"));
    EXPECT_EQ(rs->GetColumnIndex("NAME"), 1);
    EXPECT_EQ(Message(Thrown([&] { rs->GetInt(5); })),
              "Failed to access 5 column in 0 row of recordset. Current row contains 2 columns "
              "total.");
    // The index -1 of the unknown name is printed as an unsigned 32-bit number, hence 4294967295.
    EXPECT_EQ(Message(Thrown([&] { rs->GetNarrowString("missing"); })),
              "Failed to access 4294967295 column in 0 row of recordset. Current row contains 2 "
              "columns total.");
    EXPECT_EQ(Message(Thrown([&] { rs->GetColumnName(2); })),
              "Failed to access 2 column in 0 row of recordset. Current row contains 2 columns "
              "total.");
    // Moves to row -1, which the messages below print as 4294967295 for the same reason.
    rs->Move(-1, CMSDB::FromFirst);
    const std::vector<std::function<void()>> refused = {
        [&] { rs->GetInt(0); },        [&] { rs->GetDouble(0); }, [&] { rs->GetInt64(0); },
        [&] { rs->GetUInt64(0); },     [&] { rs->GetBool(0); },   [&] { rs->GetNarrowString(1); },
    };
    for (const auto& call : refused)
        EXPECT_EQ(Message(Thrown(call)),
                  "Failed to access 4294967295 row in recordset. Recordset contains 2 rows total.");
    // Differs from GetNarrowString, which raises the row error for the same column.
    EXPECT_EQ(rs->GetString(1), u"");
    EXPECT_TRUE(rs->GetBinary(1).empty());
    EXPECT_TRUE(rs->IsNull(0));
    // Both outputs start with values the call must replace, so a call that left them untouched
    // would fail the checks.
    const char* raw = "x";
    int length = -1;
    EXPECT_EQ(rs->GetRawValue(0, &raw, &length), 0);
    EXPECT_EQ(raw, nullptr);
    // Neither the row error nor an empty value: the time getter reports the failed conversion,
    // with the same message as for a NULL.
    const Common::Error timeError = Thrown([&] { rs->GetTime(0); });
    EXPECT_EQ(Message(timeError), "Recordset operation is failed.");
}

}  // namespace
