/*
 * Writes one tuple for each combination of value type and predicate through a store recorder, then
 * queries what the normtuple, numerictuple and stringtuple tables hold for it. Each case has a
 * subject of its own, numbered by its place in the case table, and the second loop counts from the
 * start again to find it. The recorder is ended and the transaction committed before any row is
 * looked up.
 */
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuples/flat_tuple.h"
#include "pg_store_fixture.h"

#include <gtest/gtest.h>

namespace {

using PgStore::PgStoreTest;

// Only Data1 is set, so the text form begins with FEED and the case number: n = 1 gives FEED0001,
// which the LIKE pattern of the query finds.
Common::Guid Numbered(uint32_t n) {
    Common::Guid guid{};
    guid.Data1 = 0xFEED0000u + n;
    return guid;
}

std::string Hash(const std::string& text) {
    return std::to_string(Dml::MurmurHash3_x86_32_Seed1(text.data(), uint32_t(text.size())));
}

// What each value becomes in the three tables, by value type and by whether its predicate is
// indexed (".State", ".ID", ".Name" from the start) or ordered (".Ordered").
TEST_F(PgStoreTest, ValuesLandInTheTablesTheirTypeAndPredicateCallFor) {
    // With ".Ordered" in both tables its cases expect a number as well as a string row.
    Psql("INSERT INTO orderedpredicate VALUES ('.Ordered'); INSERT INTO indexedpredicate "
         "VALUES ('.Ordered');");
    const std::string guid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    struct Case {
        const char* Path;
        int Type;
        std::string Value;
        std::string Expected;  // NormTuple value | NumericTuple values | StringTuple values
    };
    // The explicit length keeps the zero byte; built from the literal alone, the string would end
    // before it and be empty.
    const std::string blob("\x00\x01\xff", 3);
    // The number is read from the leading digits, "12abc" giving 12, and the largest unsigned
    // value comes back as -1 because its 64 bits are read as signed. A part left empty means no
    // row there, since string_agg over nothing is NULL.
    const Case cases[] = {
        {".State", 7, "42", "42|42|"},
        {".State", 8, "18446744073709551615", "18446744073709551615|-1|"},
        {".State", 7, "", "|" + Hash("") + "|"},
        {".State", 7, "12abc", "12abc|12|"},
        {".ID", 12, guid, guid + "|" + Hash(guid) + "|"},
        {".Name", 13, "O'Brien", "O'Brien|" + Hash("O'Brien") + "|"},
        {".Name", 11, blob, "\\x0001ff||"},
        {".Other", 7, "5", "5||"},
        {".Ordered", 13, "text", "text|" + Hash("text") + "|text"},
        {".Ordered", 7, "007", "007|7|7"},
        {".State", 255, "x", "x||"},
    };
    auto transaction = Driver->Begin();
    auto recorder = transaction->Store().CreateRecorder();
    uint32_t n = 0;
    for (const Case& c : cases) {
        const Por::Flat::CompliedPredicate* predicate = Driver->Registry().CompilePredicate(c.Path);
        recorder->Process(Por::Flat::SimpleTuple(Numbered(++n), predicate, c.Type,
                                                 c.Value.empty() ? nullptr : c.Value.data(),
                                                 c.Value.size()));
    }
    ASSERT_TRUE(recorder->End().IsSuccess());
    ASSERT_TRUE(transaction->Commit().IsSuccess());
    n = 0;
    for (const Case& c : cases) {
        char subject[16];
        // The hex digits must be upper case because LIKE heeds case: the tenth case is FEED000A.
        std::snprintf(subject, sizeof subject, "FEED%04X", ++n);
        EXPECT_EQ(Psql("SELECT t.value, (SELECT string_agg(value::text, ',') FROM numerictuple "
                       "WHERE subject = t.subject), (SELECT string_agg(value, ',') FROM "
                       "stringtuple WHERE subject = t.subject) FROM normtuple t JOIN subject s "
                       "ON s.id = t.subject WHERE s.value LIKE '" +
                       std::string(subject) + "%';"),
                  c.Expected + "\n")
            << c.Path << " " << c.Type << " '" << c.Value << "'";
    }
}

}  // namespace
