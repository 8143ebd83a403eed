/*
 * Stores three objects in a v1 file and then, for thirty rounds, overwrites one object's image
 * with a damaged copy and up to three row fields with other text, each time running a selection, a
 * count, a read by key and an update. Damage can carry over from round to round, since the file is
 * not made anew in between. The objects in memory stay intact and serve as keys, as the source of
 * each image and as the base of each update.
 */
#include "por/diff/diff_builder.h"
#include "sqlite_v1_fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace PorTest;
using namespace SqliteV1;
using SqliteStore::Report;

std::string V1Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::string V1Quoted(const std::string& text) {
    std::string quoted = "'";
    // Doubling the apostrophe keeps it inside the SQL literal: x'y becomes 'x''y'.
    for (char c : text)
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    return quoted + "'";
}

// Two samples with the same first argument differ only in "Size", so the update to 99 below is a
// diff of one value.
Por::Unit FuzzSample(uint32_t n, int32_t size) {
    return AsUnit(Keyed(n, u"Machine",
                        Comp("Name", Str(u"sample"), "Size", I32(size), "Tags",
                             Arr(Str(u"a"), I32(2)), "Inner", Comp("Flag", Bool(true), "Ratio", Dbl(0.25)),
                             "Raw", Bytes({0, 1, 2}))));
}

// Flips, cuts or grows the bytes of an image.
std::vector<uint8_t> MutateImage(std::vector<uint8_t> bytes, std::mt19937& random) {
    const uint32_t edits = 1 + random() % 4;
    // A cut at position 0 empties the image, and the next modulo would divide by zero, so the loop
    // ends there.
    for (uint32_t i = 0; i < edits && !bytes.empty(); ++i) {
        const size_t at = random() % bytes.size();
        switch (random() % 4) {
            case 0: bytes[at] = static_cast<uint8_t>(random()); break;
            case 1: bytes.resize(at); break;
            case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random())); break;
            default: bytes[at] ^= 0x80; break;
        }
    }
    return bytes;
}

std::string V1FuzzText(std::mt19937& random, const std::string& subject) {
    static const char* const seeds[] = {".Name", "^Is", ".Size", "sample", "Machine", "12", "-3",
                                        "00000000-0000-0000-0000-000000000000", "", "x'y", ".Inner..Flag"};
    // About a third of the texts start from the first object's real root subject, so a damaged row
    // can come to claim that object as its own.
    std::string text = random() % 3 == 0 ? subject : seeds[random() % (sizeof seeds / sizeof *seeds)];
    const uint32_t noise = random() % 3 == 0 ? random() % 8 : 0;
    // Inserted bytes run from 1 to 255, which keeps a zero byte from ending the SQL text early.
    for (uint32_t i = 0; i < noise; ++i)
        text.insert(text.begin() + (text.empty() ? 0 : random() % text.size()),
                    static_cast<char>(1 + random() % 255));
    return text;
}

// The stored images and rows of a v1 file are untrusted: whatever they hold, reading, counting
// and updating through the store give objects or Common::Error values and nothing else.
TEST_F(V1StoreTest, DamagedImagesAndRowsGiveObjectsOrErrors) {
    std::mt19937 random(1201);
    std::vector<Por::Unit> objects;
    for (uint32_t n = 1; n <= 3; ++n) {
        objects.push_back(FuzzSample(n, static_cast<int32_t>(n)));
        ASSERT_TRUE(Create(objects.back()).IsSuccess());
    }
    const std::string subject = GuidText(objects[0]) + "-0";
    uint32_t failures = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        const Por::Unit& victim = objects[random() % objects.size()];
        // The image is made from the intact object, so its mutations do not stack on those of an
        // earlier round.
        std::vector<uint8_t> image;
        victim.WriteBlob(image);
        std::string script = "UPDATE BusinessObjectImage SET ObjectImage = X'" +
                             V1Hex(MutateImage(image, random)) + "' WHERE ObjectID = '" +
                             GuidText(victim) + "';";
        for (int i = 0; i < 3; ++i) {
            static const char* const columns[] = {"Subject", "Predicate", "Value", "ValueType", "Type"};
            // The row is picked by SQLite's own random(), which the seed above does not steer, so
            // the rows hit can differ from run to run.
            script += std::string("UPDATE BusinessObjects SET ") + columns[random() % 5] + " = " +
                      V1Quoted(V1FuzzText(random, subject)) +
                      " WHERE rowid = (SELECT rowid FROM BusinessObjects ORDER BY random() LIMIT 1);";
        }
        SqliteStore::RefereeSql(File, script);

        // An error counts the same whether it is returned or thrown; any other exception fails the
        // test.
        const auto run = [&](const char* what, const std::function<Common::Error()>& call) {
            try {
                if (!call().IsSuccess())
                    ++failures;
            } catch (const Common::Error&) {
                ++failures;
            } catch (...) {
                ADD_FAILURE() << what << " threw something other than Common::Error";
            }
        };
        std::vector<Por::Unit> read;
        run("select", [&] { return Read(Report(Comp("Name", Str(u"sample"))), read); });
        run("count", [&] {
            return Read(Report(WithTrait(Comp(), "Is", Str(u"Machine")),
                               Comp("Counter", Comp("CounterObjectTemplate", Comp()))),
                        read);
        });
        run("read", [&] {
            auto transaction = Begin();
            Dml::MultipleObjectConsumer consumer(read);
            return transaction->ReadObject(KeyOf(victim), consumer);
        });
        // The pointer difference is the victim's index and the keys start at 1, so the second
        // object gives 1 + 1 = 2 and the update keeps its key.
        run("update", [&] { return Update(victim, FuzzSample(1 + static_cast<uint32_t>(&victim - objects.data()), 99)); });
    }
    EXPECT_GT(failures, 0u);  // the damage was seen
}

}  // namespace
