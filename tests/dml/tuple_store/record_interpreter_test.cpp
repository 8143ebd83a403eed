/*
 * Feeds 300 rounds of 40 random rows through a RecordInterpreter into a traveller and counts the
 * units that arrive at the other end. A Row holds the answers, a RowRecord serves them as a
 * database record, and a Collector does the counting. Traveller, interpreter and collector are new
 * in each round, while the dictionary and registry are shared by all rounds. An error counts as a
 * failure whether a row throws it, Finish throws it or the interpreter keeps it.
 */
#include "dml/tuple_store/record_interpreter.h"

#include "dml/tuple_store/tuple_store.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/tuple_generation.h"
#include "dml/tuples/tuple_traveller.h"
#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Both loads do nothing, so the registry knows just the ids that the test registers itself and
// needs no database.
class MemoryRegistry final : public Dml::IndexedPredicateRegistry {
public:
    using IndexedPredicateRegistry::IndexedPredicateRegistry;
    void Load(Data::Connection&) override {}
    void LoadSubjects(Data::Connection&,
                      const std::vector<std::pair<int32_t, Common::Guid>>&) override {}
};

// One row of the identifier tables, with what each getter answers; a getter may throw.
struct Row {
    int64_t Subject = 0;
    int64_t Predicate = 0;
    std::vector<uint8_t> Value;
    bool ValueNull = false;
    int32_t Type = 0;
    bool TypeNull = false;
    bool Throws = false;
};

// Keeps a reference to the row, which must therefore outlive the record; in the test the row lives
// until HandleRecord has returned.
class RowRecord final : public Data::Record {
public:
    explicit RowRecord(const Row& row) : R(row) {}
    // Goes through GetInt64 so that a throwing row throws here too.
    int32_t GetInt32(int column) const override { return static_cast<int32_t>(GetInt64(column)); }
    int64_t GetInt64(int column) const override {
        Check();
        // Columns are subject, predicate, value and type; the value, column 2, is read through the
        // raw getters, so whatever is neither 0 nor 1 answers with the type.
        return column == 0 ? R.Subject : column == 1 ? R.Predicate : R.Type;
    }
    bool GetBool(int) const override { return false; }
    double GetDouble(int) const override { return 0; }
    Common::DateTime GetDateTime(int) const override { return {}; }
    Common::String GetString(int) const override { return {}; }
    std::string GetNarrowString(int) const override { return {}; }
    Common::Guid GetGuid(int) const override { return {}; }
    std::vector<uint8_t> GetRawData(int) const override {
        Check();
        return R.Value;
    }
    Data::RawDataView GetRawDataView(int) const override {
        Check();
        // The view points into the row's own bytes and copies nothing; for an empty value the
        // pointer may be null with length 0.
        return {R.Value.data(), static_cast<int>(R.Value.size())};
    }
    // Does not call Check, so a throwing row still answers this and fails only when a column is
    // read.
    bool IsNull(int column) const override {
        return column == 2 ? R.ValueNull : column == 3 ? R.TypeNull : false;
    }
    int GetColumnCount() const override { return 4; }
    std::string GetColumnName(int) const override { return {}; }
    Data::ColumnType GetColumnType(int) const override { return {}; }
    int GetColumnOrdinal(const char*) const override { return -1; }

private:
    void Check() const {
        if (R.Throws)
            throw Common::MakeTraceLevelError(0x00FC0001, u"unreadable column", 1, COMMON_LINE_TAG);
    }
    const Row& R;
};

class Collector final : public Por::ItemProcessor<Por::Unit> {
public:
    bool Process(Por::Unit&) override {
        ++Units;
        return false;
    }
    int Units = 0;
};

// Swallows the warnings that thousands of malformed rows would otherwise trace.
void QuietWarnings(int32_t, const Common::Error&) {}

// Random rows, runs of one subject, ids known and unknown, any type code, NULLs, random bytes
// and text that looks like values: only Common::Error may come out, never a crash.
TEST(RecordInterpreterTest, RandomRowsYieldErrorsOrUnitsNeverACrash) {
    TestSupport::ExpectAssertions();
    // The earlier tracer is kept and put back after the rounds, so that later tests trace as
    // before.
    const auto previous = Por::Flat::Detail::SetWarningTracerForTesting(&QuietWarnings);
    Por::Flat::PredicateDictionary dictionary;
    MemoryRegistry registry(dictionary);
    const char* const paths[] = {"", ".A", ".A.B", ".L", ".L^Searchable", "^Is", ".A^T", ".X.Y.Z"};
    for (const char* path : paths)
        registry.RegisterPredicate(path);
    for (uint32_t i = 1; i <= 5; ++i) {
        Common::Guid guid{};
        guid.Data1 = i;
        registry.RegisterSubject(guid);
    }
    // The fixed seed gives the same rows on every run, so a failure can be repeated.
    std::mt19937 random(424242);
    const char* const texts[] = {"", "1", "-1", "18446744073709551615", "abc", "1.5e308",
                                 "3F2504E0-4F89-11D3-9A0C-0305E82C3301", "\xff\xfe", "0"};
    int delivered = 0, failures = 0;
    for (int round = 0; round < 300; ++round) {
        Collector units;
        auto traveller = Por::Flat::CreateTraveller(&units, &dictionary);
        Dml::RecordInterpreter interpreter(*traveller, registry, Dml::GetNullTupleStoreStats());
        int64_t subject = 1;
        for (int r = 0; r < 40; ++r) {
            // A new subject is drawn for about one row in eight, which leaves runs of rows with
            // the same subject.
            if (random() % 8 == 0)
                subject = static_cast<int64_t>(random() % 8);  // 6 and 7 are unknown
            Row row;
            row.Subject = subject;
            row.Predicate = static_cast<int64_t>(random() % 10);  // 0 and 9 are unknown
            // One row in ten takes any 32-bit code, negative ones included; the others stay within
            // 0 to 34.
            row.Type = random() % 10 == 0 ? static_cast<int32_t>(random()) : static_cast<int32_t>(random() % 35);
            if (random() % 15 == 0)
                row.Type = 255;
            row.TypeNull = random() % 40 == 0;
            row.ValueNull = random() % 20 == 0;
            // Of the 12000 rows about 60 throw when read.
            row.Throws = random() % 200 == 0;
            if (random() % 2 == 0) {
                const std::string text = texts[random() % (sizeof texts / sizeof *texts)];
                // Copies the characters without a terminating zero, so a reader has to go by the
                // length.
                row.Value.assign(text.begin(), text.end());
            } else {
                row.Value.resize(random() % 24);
                for (uint8_t& byte : row.Value)
                    byte = static_cast<uint8_t>(random());
            }
            // Caught for each row, so the same interpreter must cope with further rows after an
            // error.
            try {
                interpreter.HandleRecord(RowRecord(row));
            } catch (const Common::Error&) {
                ++failures;
            }
        }
        try {
            traveller->Finish();
        } catch (const Common::Error&) {
            ++failures;
        }
        // Picks up an error that the interpreter recorded, whether or not it was also thrown.
        if (!interpreter.FirstError().IsSuccess())
            ++failures;
        delivered += units.Units;
    }
    Por::Flat::Detail::SetWarningTracerForTesting(previous);
    // Guards against an empty success: if all rows were refused, or none, the rounds would have
    // tried only one side.
    EXPECT_GT(delivered, 0);
    EXPECT_GT(failures, 0);
}

}  // namespace
