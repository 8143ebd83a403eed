/*
 * Checks how query parameters are collected, written into statement text or sent beside it, and
 * what the server makes of them. The first three tests work in memory with fixed type numbers. The
 * PgQueries tests open a connection on the test's database, take type numbers from its type map,
 * and compare built text, logged statements or answered values. Refusals go through Thrown, which
 * turns an exception into a value whose code and message can both be compared.
 */
#include "db/postgresql/query.h"

#include "db/postgresql/errors.h"
#include "db/postgresql/pg_test_helpers.h"

#include <cmath>
#include <limits>

namespace {

using CMSDB::PostgreSQL::BinaryParameter;
using CMSDB::PostgreSQL::EmptyParameter;
using CMSDB::PostgreSQL::NullParameter;
using CMSDB::PostgreSQL::ParameterizedQuery;
using CMSDB::PostgreSQL::ParameterList;
using CMSDB::PostgreSQL::QueryParameter;
using CMSDB::PostgreSQL::StringParameter;
using CMSDB::PostgreSQL::TypeMap;
namespace ErrorCode = CMSDB::PostgreSQL::ErrorCode;
using PgTest::Message;
using PgTest::Thrown;

// The type number is written out here because the tests without a connection have no type map to
// ask.
std::shared_ptr<QueryParameter> Int(int value) {
    return std::make_shared<StringParameter>(std::to_string(value), 23u);
}

TEST(PgParameterizedQuery, ParametersGrowToTheHighestIndexSet) {
    ParameterizedQuery query("SELECT $1");
    // Indexes count from 0, so 19999 is the last one accepted and 20000 the first refused. The
    // message repeats the index as it was passed.
    const Common::Error tooHigh = Thrown([&] { query.Add(20000, Int(1)); });
    EXPECT_EQ(tooHigh.GetCode(), ErrorCode::QueryFailed);
    EXPECT_EQ(Message(tooHigh), "Query parameter index '20000' out of range 1-20000.");
    // The index is reported as an unsigned 32-bit number, so -1 shows up as 4294967295 and lands
    // above the upper limit.
    EXPECT_EQ(Message(Thrown([&] { query.Add(-1, Int(1)); })),
              "Query parameter index '4294967295' out of range 1-20000.");
    // A refused index must not have grown the list first.
    EXPECT_TRUE(query.Parameters().empty());

    // Setting index 5 on an empty list makes six entries: 0 to 4 are null pointers and only the
    // last holds a parameter.
    query.Add(5, Int(5));
    ParameterList list = query.Parameters();
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(std::count(list.begin(), list.end(), nullptr), 5);
    EXPECT_STREQ(list[5]->Value(), "5");

    const auto first = Int(7);
    const auto second = Int(8);
    // Setting an index twice replaces the entry: the later parameter stays and the size remains 6.
    query.Add(2, first);
    query.Add(2, second);
    EXPECT_EQ(query.Parameters()[2], second);
    EXPECT_EQ(query.ParametersRef().size(), 6u);

    query.Clear();
    EXPECT_TRUE(query.Parameters().empty());
    // Clear() also forgets the old size, so index 0 gives one entry and not six.
    query.Add(0, first);
    EXPECT_EQ(query.Parameters().size(), 1u);

    query.Add(19999, first);
    EXPECT_EQ(query.Parameters().size(), 20000u);
}

TEST(PgParameterizedQuery, OnlyParameterizedQueriesLendTheirList) {
    CMSDB::PostgreSQL::StringQuery text("SELECT 1");
    CMSDB::PostgreSQL::ConvertToSecondsQuery seconds;
    CMSDB::PostgreSQL::ConvertToMillisecondsQuery milliseconds;
    // The calls go through the base class pointer, so this checks what a caller gets without
    // knowing the kind of query.
    for (CMSDB::PostgreSQL::Query* query :
         std::vector<CMSDB::PostgreSQL::Query*>{&text, &seconds, &milliseconds}) {
        const Common::Error error = Thrown([&] { query->ParametersRef(); });
        EXPECT_EQ(error.GetCode(), ErrorCode::QueryFailed);
        EXPECT_EQ(Message(error), "Not implemented.");
    }
}

TEST(PgParameterKinds, WhatEachKindSends) {
    EmptyParameter empty;
    // EmptyParameter carries the word NULL as its text, while NullParameter has no value at all.
    // Inlining below depends on that difference.
    EXPECT_EQ(std::string(empty.Value(), size_t(empty.Length())), "NULL");
    EXPECT_EQ(empty.Type(), 0u);
    EXPECT_EQ(NullParameter().Value(), nullptr);
    BinaryParameter none(std::vector<uint8_t>{}, 17);
    EXPECT_EQ(none.Value(), nullptr);
    EXPECT_EQ(none.Format(), 1);
    // The first byte is zero, so the value has to be compared by length with memcmp; a string
    // comparison would end before the second byte.
    const uint8_t bytes[] = {0, 0xFF};
    BinaryParameter two(bytes, 2, 17);
    EXPECT_EQ(two.Length(), 2);
    EXPECT_EQ(std::memcmp(two.Value(), bytes, 2), 0);
    // Length() counts UTF-8 bytes, not characters: the five letters of this word take seven bytes.
    StringParameter wide(Common::String(u"Grüße"), 25);
    EXPECT_EQ(std::string(wide.Value(), size_t(wide.Length())), "Grüße");
    // The text has just enough digits to read back as the same double: 17 for this sum, 16 for one
    // third. A fixed 17 digits would turn the latter into 0.33333333333333331.
    EXPECT_EQ(CMSDB::PostgreSQL::DoubleParameterText(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(CMSDB::PostgreSQL::DoubleParameterText(1.0 / 3.0), "0.3333333333333333");
    EXPECT_EQ(CMSDB::PostgreSQL::DoubleParameterText(std::numeric_limits<double>::quiet_NaN()),
              "NaN");
    EXPECT_EQ(CMSDB::PostgreSQL::DoubleParameterText(-std::numeric_limits<double>::infinity()),
              "-Infinity");
}

class PgQueries : public PgTest::ClientTest {};

TEST_F(PgQueries, InliningWritesEachKindOfLiteral) {
    auto connection = OpenConnection();
    const std::shared_ptr<TypeMap> types = connection->GetTypeMap();
    // The literal form is chosen by the type number, so each value is paired with the number this
    // server's type map gives.
    auto of = [&](const std::string& value, TypeMap::TypeIndex type) -> std::shared_ptr<QueryParameter> {
        return std::make_shared<StringParameter>(value, types->GetOid(type));
    };
    const auto obrien = of("O'Brien", TypeMap::Text);
    const auto seven = of("7", TypeMap::Int);
    const auto v = of("v", TypeMap::Varchar);
    // A zero byte, a byte that is not valid UTF-8 and a single quote: none could stand as is in a
    // quoted literal, hence the hex form.
    const std::vector<uint8_t> blob = {0x00, 0xFF, 0x27};
    const auto bytea = std::make_shared<BinaryParameter>(blob, types->GetOid(TypeMap::Bytea));
    // Only the tenth entry differs, so $10 must give 42. Reading it as $1 followed by a 0 would
    // give 70.
    ParameterList ten(10, seven);
    ten[9] = of("42", TypeMap::Int);
    // A numbered token that has no entry ends the substitution, and the rest of the text is copied
    // unchanged, valid tokens included. With two parameters, "$1 $3 $2" replaces $1, stops at $3
    // and leaves $2 standing. A dollar sign without digits after it does not stop the search.
    // Quotes in the text are not recognised, so a token inside them is replaced as well.
    const struct {
        const char* Name;
        std::string Text;
        // Entry n - 1 serves token $n. A nullptr entry counts as missing and stops the search,
        // whereas a NullParameter is present and puts nothing in the token's place.
        ParameterList Parameters;
        std::string Expected;
    } cases[] = {
        {"text and int", "x = $1 AND y = $2", {obrien, seven}, "x = 'O''Brien' AND y = 7"},
        {"two digits are one token", "$10 $1", ten, "42 7"},
        {"$0 stops", "$1 $0 $1", {v}, "'v' $0 $1"},
        {"an empty entry stops", "$1 $2 $3", {v, nullptr, seven}, "'v' $2 $3"},
        {"a number above the count stops", "$1 $3 $2", {v, seven}, "'v' $3 $2"},
        {"a huge number stops", "$99999999999999999999 $1", {v}, "$99999999999999999999 $1"},
        {"$$ and $a are passed over", "$$ $a $1$", {v}, "$$ $a 'v'$"},
        {"inside quotes too", "'$1'", {v}, "''v''"},
        {"inserted text is not searched", "$1 $2", {of("$2", TypeMap::Text), seven}, "'$2' 7"},
        {"no parameters", "$1", {}, "$1"},
        {"empty text", "[$1]", {of("", TypeMap::Varchar)}, "['']"},
        {"backslash", "$1", {of("a\\b", TypeMap::Text)}, "'a\\b'"},
        {"uuid", "$1", {of("6F9619FF-8B86-D011-B42D-00C04FC964FF", TypeMap::Uuid)},
         "'6F9619FF-8B86-D011-B42D-00C04FC964FF'"},
        {"bytea", "$1", {bytea}, "'\\x00ff27'"},
        {"bit", "$1", {of("1", TypeMap::Bit)}, "B'1'"},
        {"null removes the token", "[$1]", {std::make_shared<NullParameter>()}, "[]"},
        {"empty is the word NULL", "$1", {std::make_shared<EmptyParameter>()}, "NULL"},
        {"float", "$1 $2", {of("0.30000000000000004", TypeMap::Float), of("-Infinity", TypeMap::Float)},
         "'0.30000000000000004' '-Infinity'"},
        {"timestamp as is", "$1", {of("1", TypeMap::Timestamp)}, "1"},
    };
    // InlineParameters takes a bare libpq handle, so the test opens one of its own and has to
    // close it. PQconnectdb reports failure through the status, not by throwing.
    PGconn* handle = PQconnectdb(ConnectionString().c_str());
    ASSERT_EQ(PQstatus(handle), CONNECTION_OK);
    // EXPECT lets the loop run on after a mismatch, so PQfinish is still reached; the name tells
    // which case failed.
    for (const auto& c : cases)
        EXPECT_EQ(CMSDB::PostgreSQL::InlineParameters(handle, *types, c.Text, c.Parameters),
                  c.Expected)
            << c.Name;
    PQfinish(handle);

    // What the server receives, and what it makes of every literal kind.
    auto query = std::make_shared<ParameterizedQuery>(
        "SELECT $1 = 'O''Brien' AND $2 = 7, $3 IS NULL, $4::text, encode($5, 'hex'), $6::text, "
        "'NaN'::float = $7, $8::float::text");
    query->Add(0, obrien);
    query->Add(1, seven);
    // Index 2 fills $3 with the word NULL, giving "NULL IS NULL". A NullParameter would leave
    // nothing before IS and break the statement.
    query->AddEmpty(2);
    query->Add(3, of("6f9619ff-8b86-d011-b42d-00c04fc964ff", TypeMap::Uuid));
    query->Add(4, bytea);
    query->Add(5, of("101", TypeMap::Bit));
    query->Add(6, of("NaN", TypeMap::Float));
    query->Add(7, of("-0", TypeMap::Float));
    std::unique_ptr<CMSDB::Recordset> answer;
    connection->ExecuteInlined(query, &answer);
    // This reads the last logged statement, so no other statement may run between the execution
    // and this check.
    EXPECT_EQ(Statements().back(),
              "SELECT 'O''Brien' = 'O''Brien' AND 7 = 7, NULL IS NULL, "
              "'6f9619ff-8b86-d011-b42d-00c04fc964ff'::text, encode('\\x00ff27', 'hex'), "
              "B'101'::text, 'NaN'::float = 'NaN', '-0'::float::text");
    // Eight parameters end up in seven columns, because the first column joins the text and the
    // int comparison with AND.
    EXPECT_EQ(answer->GetNarrowString(0), "t");
    EXPECT_EQ(answer->GetNarrowString(1), "t");
    EXPECT_EQ(answer->GetNarrowString(2), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(answer->GetNarrowString(3), "00ff27");
    EXPECT_EQ(answer->GetNarrowString(4), "101");
    // PostgreSQL treats NaN as equal to itself, unlike C++, so the comparison answers true.
    EXPECT_EQ(answer->GetNarrowString(5), "t");
    EXPECT_EQ(answer->GetNarrowString(6), "-0");
}

// A value the server cannot take is refused before anything is sent, with an error that names
// the parameter; the statement never travels half written.
TEST_F(PgQueries, InliningRefusesTextThatIsNotUtf8) {
    auto connection = OpenConnection();
    const std::shared_ptr<TypeMap> types = connection->GetTypeMap();
    const auto seven = std::make_shared<StringParameter>(std::string("7"), types->GetOid(TypeMap::Int));
    // The malformed values come under different types, so the check cannot be limited to Text. The
    // first literal is split before the b, since a hex escape would otherwise take that letter as
    // another digit.
    const struct {
        const char* Name;
        std::string Value;
        TypeMap::TypeIndex Type;
    } cases[] = {
        {"a lone surrogate's bytes", "a\xED\xA0\x80" "b", TypeMap::Text},
        {"a cut sequence", "\xC3", TypeMap::Varchar},
        {"a byte no sequence starts with", "\xFF", TypeMap::Uuid},
        {"an overlong form", "\xC0\xAF", TypeMap::Bit},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Valid tokens surround the bad one, so the error has to single out $2, which is the token
        // number and not the index 1 used in Add.
        auto query = std::make_shared<ParameterizedQuery>("SELECT $1, $2, $1");
        query->Add(0, seven);
        query->Add(1, std::make_shared<StringParameter>(c.Value, types->GetOid(c.Type)));
        // The marker separates this round from earlier ones. StatementsAfter looks for its last
        // occurrence, so repeating the same text is fine, and a marker missing from the log fails
        // the test instead of passing as an empty result.
        connection->Execute(std::string("SELECT 'marker'"), nullptr);
        const Common::Error error = PgTest::Thrown([&] { connection->ExecuteInlined(query, nullptr); });
        EXPECT_EQ(error.GetCode(), CMSDB::PostgreSQL::ErrorCode::QueryFailed);
        EXPECT_EQ(PgTest::Message(error),
                  "Query parameter $2 cannot be written into the statement: not valid UTF-8 for "
                  "the server.");
        EXPECT_TRUE(StatementsAfter("SELECT 'marker'").empty());
    }
}

// Parameters sent apart keep their type unless told otherwise; bytea always keeps it. NULL and a
// BinaryParameter without bytes arrive as SQL NULL.
TEST_F(PgQueries, ParameterizedQueriesSendTypesAndNulls) {
    auto connection = OpenConnection();
    const std::shared_ptr<TypeMap> types = connection->GetTypeMap();
    // Both runs build the same query on the same connection, so only the setting changed between
    // them can alter the row.
    auto run = [&] {
        // The literal '05' reveals the type of $1: as an int it reads 5 and equals the parameter,
        // as text '5' and '05' differ.
        auto query = std::make_shared<ParameterizedQuery>(
            "SELECT $1 = '05', pg_typeof($2)::text, $3::text IS NULL, $4::bytea IS NULL");
        query->Add(0, std::make_shared<StringParameter>(std::string("5"), types->GetOid(TypeMap::Int)));
        query->Add(1, std::make_shared<BinaryParameter>(std::vector<uint8_t>{1},
                                                        types->GetOid(TypeMap::Bytea)));
        query->Add(2, std::make_shared<NullParameter>());
        query->Add(3, std::make_shared<BinaryParameter>(std::vector<uint8_t>{},
                                                        types->GetOid(TypeMap::Bytea)));
        std::unique_ptr<CMSDB::Recordset> answer;
        connection->ExecuteParameterized(query, &answer);
        std::string row;
        for (int i = 0; i < answer->GetColumnCount(); ++i)
            row += answer->GetNarrowString(i) + "|";
        return row;
    };
    // Typed, 5 compares as a number; untyped, the server takes both sides as text.
    EXPECT_EQ(run(), "t|bytea|t|t|");
    connection->SetSendParameterTypes(false);
    EXPECT_EQ(run(), "f|bytea|t|t|");
    // A null query is accepted by both calls; an exception from either would fail the test.
    connection->ExecuteParameterized(nullptr, nullptr);
    connection->ExecuteInlined(nullptr, nullptr);
}

// The collectors take column names from their recordset; every Text() collects the values again.
TEST_F(PgQueries, CollectorsBuildInsertAndUpdateTexts) {
    auto connection = OpenConnection();
    std::unique_ptr<CMSDB::Recordset> owner;
    // Only the column names and their positions matter here: id is 0 and name is 1.
    connection->Execute(std::string("SELECT 1 AS id, 2 AS name"), &owner);
    const auto a = Int(1);
    const auto b = Int(2);
    CMSDB::PostgreSQL::InsertQuery insert(*owner, "items");
    // Columns are added out of order, and column 1 twice. The text follows the recordset's order,
    // and the first value given for a column stays: name keeps b. ParameterizedQuery::Add does the
    // opposite and keeps the last.
    insert.AddColumn(1, b);
    insert.AddColumn(0, a);
    insert.AddColumn(1, a);
    EXPECT_EQ(insert.Text(), "INSERT INTO items(id,name) VALUES ($1,$2)");
    EXPECT_EQ(insert.Parameters(), (ParameterList{a, b}));
    // The second Text() appends to the parameters already collected, so numbering goes on at $3
    // and the list grows to four. Text and parameters match from $1 only after a single call.
    EXPECT_EQ(insert.Text(), "INSERT INTO items(id,name) VALUES ($3,$4)");
    EXPECT_EQ(insert.Parameters().size(), 4u);

    // The condition is appended as given, with its own WHERE keyword; its literals do not become
    // parameters.
    CMSDB::PostgreSQL::UpdateQuery update(*owner, "items", "WHERE id = 5 AND name = 'a'");
    update.AddColumn(1, b);
    update.AddColumn(0, a);
    EXPECT_EQ(update.Text(), "UPDATE items SET id = $1,name = $2 WHERE id = 5 AND name = 'a'");
    EXPECT_EQ(update.Parameters(), (ParameterList{a, b}));
    // Without columns both lists are empty and no error is raised while the text is built.
    EXPECT_EQ(CMSDB::PostgreSQL::InsertQuery(*owner, "items").Text(),
              "INSERT INTO items() VALUES ()");
}

}  // namespace
