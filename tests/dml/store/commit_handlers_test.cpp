/*
 * Tests two helpers used around a commit. A MessageRetranslator is filled with messages and
 * replays them in order to a reader, until the reader's Consume returns true. IsTimeStampOnlyDiff
 * is run over a table of units that differ in marker, shape and properties.
 */
#include "dml/store/commit_handlers.h"

#include "por/diff/diff_builder.h"
#include "store_test_support.h"

namespace CommitHandlersTest {

using namespace StoreTest;

// Records addresses, so the tests compare the identity of units and not their content. The size is
// at least 1 when compared, so a stopAt of 0 never stops; with 2 the first call returns false and
// the second true.
class Counting final : public Async::ObjectConsumer<Dml::Message> {
public:
    explicit Counting(int stopAt) : StopAt(stopAt) {}
    bool Consume(const Dml::Message& message) override {
        Seen.push_back(message.After.get());
        return static_cast<int>(Seen.size()) == StopAt;
    }
    std::vector<const Por::View::Unit*> Seen;

private:
    int StopAt;
};

TEST(MessageRetranslatorTest, RereadsFromTheStartAndStopsWhenAsked) {
    Dml::MessageRetranslator retranslator;
    Counting nothing(0);
    retranslator.Read(nothing);
    EXPECT_TRUE(nothing.Seen.empty());

    std::vector<std::shared_ptr<const Por::View::Unit>> units;
    for (int i = 0; i < 5; ++i) {
        units.push_back(std::shared_ptr<const Por::View::Unit>(U32(static_cast<uint32_t>(i))));
        EXPECT_FALSE(retranslator.Consume(Dml::Message{nullptr, units.back()}));
    }
    Counting two(2);
    Dml::ConsumeMessage(two, retranslator);
    EXPECT_EQ(two.Seen, (std::vector<const Por::View::Unit*>{units[0].get(), units[1].get()}));
    // The read that stopped after two has used nothing up: a new one starts at the first unit and
    // gets all five.
    Counting all(0);
    retranslator.Read(all);
    ASSERT_EQ(all.Seen.size(), 5u);
    EXPECT_EQ(all.Seen.front(), units[0].get());
}

TEST(IsTimeStampOnlyDiffTest, TellsStampOnlyPatches) {
    // Adds the marker that makes a unit count as a patch. The same stamp without it is expected to
    // give false.
    const auto packed = [](UnitPtr unit) { return WithTrait(std::move(unit), "PackedDiff", Nil()); };
    struct Case {
        const char* Name;
        Por::ConstUnit Update;
        bool Expected;
    };
    const Case cases[] = {
        {"empty handle", Por::ConstUnit(), false},
        {"EmptyDiff", Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(
                          Por::Util::MakeEmptyDiff(Factory()))),
         true},
        {"stamp only", Por::Unit(packed(Comp("DmlTimeStamp", Factory().CreateInt64(4)))), true},
        {"stamp and another property",
         Por::Unit(packed(Comp("DmlTimeStamp", Factory().CreateInt64(4), "Name", Str(u"a")))),
         false},
        {"another single property", Por::Unit(packed(Comp("Name", Str(u"a")))), false},
        {"stamp without a marker", Por::Unit(Comp("DmlTimeStamp", Factory().CreateInt64(4))),
         false},
        {"a scalar", Por::Unit(packed(U32(1))), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Dml::IsTimeStampOnlyDiff(c.Update), c.Expected) << c.Name;
}

}  // namespace CommitHandlersTest
