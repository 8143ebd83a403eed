/*
 * Writes seeded random rows straight into the Predicate, Subject and NormTuple tables, then reads
 * them back through a new driver: by predicate id, by subject and by three reports. Each of the
 * six rounds takes its own id range, so rows pile up from round to round without clashing. The
 * checks ask only for orderly outcomes, since random rows have no expected content.
 */
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/predicate.h"
#include "dml/tuples/tuple_generation.h"
#include "por/unit/unit_builders.h"
#include "sqlite_store_fixture.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace PorTest;

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Bytes that are sometimes well formed: paths, GUID texts, numbers, or noise.
std::string RandomText(std::mt19937& random) {
    static const char* const seeds[] = {".Name", "^Is", ".A.B", ".Tags^Searchable", ".", "^", "..x",
                                        "Name", ".a[", "CAFE0001-0000-0000-0000-000000000007",
                                        "12", "-3", "18446744073709551616", ""};
    std::string text = seeds[random() % (sizeof seeds / sizeof *seeds)];
    const uint32_t noise = random() % 4 == 0 ? random() % 12 : 0;
    // The position is taken modulo the length, so an empty text, which is one of the seeds, needs
    // the separate 0.
    for (uint32_t i = 0; i < noise; ++i)
        text.insert(text.begin() + (text.empty() ? 0 : random() % text.size()),
                    static_cast<char>(random() % 256));
    return text;
}

using SqliteStoredRowsFuzzTest = StoreTest::WithoutWarnings<SqliteStore::SqliteStoreTest>;

// Source files are untrusted: whatever rows they hold, reading them through the store gives
// objects or Common::Error values, and a predicate text that does not validate is never taken
// into the registry.
TEST_F(SqliteStoredRowsFuzzTest, RandomRowsGiveObjectsOrErrorsNeverACrash) {
    // Type codes outside the known ones are reported as assertions by the traveller before it
    // refuses the object.
    TestSupport::ExpectAssertions();
    std::mt19937 random(41);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::string script = "BEGIN;";
        std::vector<std::string> predicates;
        for (int i = 0; i < 30; ++i) {
            predicates.push_back(RandomText(random));
            // Hex carries quotes, zero bytes and broken UTF-8 past the SQL parser, and the CAST
            // makes the value a text, not a blob.
            script += "INSERT INTO Predicate VALUES (" + std::to_string(1000 * (round + 1) + i) +
                      ", CAST(X'" + Hex(predicates.back()) + "' AS TEXT));";
        }
        for (int i = 0; i < 20; ++i) {
            std::string text = RandomText(random);
            if (random() % 2) {
                char guid[40];
                // Round 2 with i = 5 gives "D00000CD-0000-0000-0000-000000000005" (205 is 0xCD),
                // so no two rounds make the same GUID; its 36 characters and the terminator fit in
                // the 40.
                snprintf(guid, sizeof guid, "%08X-0000-0000-0000-0000000000%02X",
                         0xD0000000u + uint32_t(round * 100 + i), i);
                text = guid;
            }
            script += "INSERT INTO Subject VALUES (" + std::to_string(1000 * (round + 1) + i) +
                      ", CAST(X'" + Hex(text) + "' AS TEXT));";
        }
        for (int i = 0; i < 400; ++i) {
            // The script writes Subject rows for offsets 0 to 19 only, and Predicate rows for 0 to
            // 29 only, so some tuples point at ids it never defined.
            const uint32_t subject = 1000 * (round + 1) + random() % 22;
            const uint32_t predicate =
                random() % 4 == 0 ? 1 + random() % 41 : 1000 * (round + 1) + random() % 32;
            // The cast to int comes before the subtraction, which then reaches -1 and -2 instead
            // of wrapping round; the codes run from -2 to 37.
            const std::string type =
                random() % 15 == 0 ? "NULL" : std::to_string(int(random() % 40) - 2);
            const std::string value = random() % 2 ? "X'" + Hex(RandomText(random)) + "'"
                                                   : "CAST(X'" + Hex(RandomText(random)) + "' AS TEXT)";
            script += "INSERT INTO NormTuple VALUES (" + std::to_string(subject) + ", " +
                      std::to_string(predicate) + ", " + value + ", " + type + ");";
        }
        script += "COMMIT;";
        ASSERT_EQ(Sql(script), "");

        auto driver = FreshDriver();
        // Begin loads the registry from the file, so it has to precede the lookups below.
        auto transaction = driver->Begin();
        for (size_t i = 0; i < predicates.size(); ++i) {
            // Being left out of the registry is a fair outcome; only a text that was taken in has
            // to validate.
            if (!driver->Registry().FindPredicateById(int32_t(1000 * (round + 1) + i)))
                continue;
            EXPECT_NO_THROW(Por::Flat::RenderedPredicate::Validate(predicates[i]));
        }
        for (int i = 0; i < 22; ++i) {
            const std::optional<Common::Guid> subject =
                driver->Registry().FindSubjectById(1000 * (round + 1) + i);
            if (!subject)
                continue;
            std::vector<Por::Unit> units;
            const Common::Error result = transaction->Read(*subject, units);
            EXPECT_LE(units.size(), 1u);
            (void)result;
        }
        for (int kind = 0; kind < 3; ++kind) {
            UnitPtr pattern = kind == 0   ? Comp("Name", Str(u"x"))
                              : kind == 1 ? WithTrait(Comp(), "Is", Str(u"Machine"))
                                          : Comp("Size", WithTrait(I32(0), "Greater", I32(0)));
            std::vector<Por::Unit> units;
            (void)transaction->Report(SqliteStore::Report(std::move(pattern)), units);
        }
        // A report may have indexed its predicates in this transaction, and errors met on the way
        // must not keep it from committing.
        ASSERT_TRUE(transaction->Commit().IsSuccess());
    }
}

}  // namespace
