/*
 * Drives a TracingTransaction and checks the before/after messages it gathers from creates,
 * updates and deletes. Each test begins a transaction on a ChainFixture store, moves it into the
 * tracing wrapper, sends writes through the wrapper and then calls Read with a consumer that turns
 * the messages into text. No test commits, so the messages are read from a transaction that is
 * still open. Two tests go through the decorated store, while the stamp test uses the fixture's
 * base store directly.
 */
#include "dml/store/tracing_transaction.h"

#include "chain_test_support.h"

#include <functional>

namespace TracingTest {

using namespace StoreTest;

// "a>b, ->c": the names of before and after of each message read, "-" for none; reading stops
// after `stopAfter` messages.
class MessageLog final : public Async::ObjectConsumer<Dml::Message> {
public:
    explicit MessageLog(size_t stopAfter = SIZE_MAX) : StopAfter(stopAfter) {}
    // Returning true ends the reading. With StopAfter 1 the first message raises Count to 1 and
    // stops at once, yet its text is already recorded; the default SIZE_MAX lets every message
    // through.
    bool Consume(const Dml::Message& message) override {
        Text += (Text.empty() ? "" : ", ") + Name(message.Before) + ">" + Name(message.After);
        return ++Count >= StopAfter;
    }
    std::string Text;

private:
    // A create has no before image and a delete no after image; that side arrives as a null
    // pointer and must be tested before it is wrapped.
    static std::string Name(const std::shared_ptr<const Por::View::Unit>& unit) {
        return unit ? NameOf(Por::ConstUnit(unit)) : "-";
    }
    size_t StopAfter;
    size_t Count = 0;
};

// Sets the stamp by hand, so that two objects can be built that differ in nothing else.
Por::Unit Stamped(uint32_t rank, const char16_t* name, int64_t stamp) {
    Por::Unit object = Object(rank, name);
    object.GetProperty(Dml::KeyNames::DmlTimeStamp).Assign(I64(stamp));
    return object;
}

TEST(TracingTransactionTest, KeepsOneMessagePerChangeMergingUpdates) {
    using T = Dml::ObjectStoreTransaction;
    using Step = std::function<Common::Error(T&)>;
    // The step runs after this lambda has returned, so rank and name are captured by value; the
    // name pointer stays valid because callers pass literals.
    const auto create = [](uint32_t rank, const char16_t* name) {
        return Step([=](T& t) { return t.CreateObject(Object(rank, name), nullptr); });
    };
    // The diff starts from a made-up "x", not from the stored name. An expected "a>a3" therefore
    // shows that the before image comes from the store and not from the patch.
    const auto update = [](uint32_t rank, const char16_t* name) {
        return Step([=](T& t) {
            return t.UpdateObject(KeyOf(rank), Por::ConstUnit(Object(rank, u"x"))
                                                   .MakeDiff(Object(rank, name)),
                                  nullptr);
        });
    };
    const auto remove = [](uint32_t rank) {
        return Step([=](T& t) { return t.DeleteObject(KeyOf(rank), nullptr); });
    };
    const auto stampOnly = [](uint32_t rank) {
        return Step([=](T& t) {
            // Both sides are named "x", so the diff holds only the stamp, 1 to 2, and the stored
            // name "a" is left alone.
            const Por::Unit patch =
                Por::ConstUnit(Stamped(rank, u"x", 1)).MakeDiff(Stamped(rank, u"x", 2));
            return t.UpdateObject(KeyOf(rank), patch, nullptr);
        });
    };
    struct Case {
        const char* Name;
        std::vector<Step> Steps;
        const char* Messages;
    };
    // Object 1 "a" is stored; every write goes through the standard chain.
    const std::vector<Case> cases = {
        {"no writes", {}, ""},
        {"create, then update", {create(2, u"b"), update(2, u"b2")}, "->b2"},
        {"two updates", {update(1, u"a2"), update(1, u"a3")}, "a>a3"},
        {"update, then delete", {update(1, u"a2"), remove(1)}, "a>a2, a2>-"},
        {"delete, create, update", {remove(1), create(1, u"c"), update(1, u"c2")},
         "a>-, ->c2"},
        {"merging keeps the place", {update(1, u"a2"), create(2, u"b"), update(1, u"a3")},
         "a>a3, ->b"},
        {"a stamp-only patch is dropped above", {stampOnly(1)}, ""},
        {"a failed write reports nothing", {create(1, u"again"), remove(7)}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh store for each case keeps the writes of one from reaching the next.
        ChainFixture fixture({Stamped(1, u"a", 1)});
        auto store = fixture.Decorate();
        std::unique_ptr<Dml::ObjectStoreTransaction> inner;
        ASSERT_TRUE(store->BeginTransaction(inner).IsSuccess());
        Dml::TracingTransaction tracing(std::move(inner));
        for (const Step& step : c.Steps) {
            // The Error a step returns is dropped here, because the last case contains writes
            // meant to fail; only a thrown error fails the check.
            const Common::Error thrown = Thrown([&] { step(tracing); });
            EXPECT_TRUE(thrown.IsSuccess()) << Common::ToUtf8(thrown.GetMessage());
        }
        MessageLog log;
        tracing.Read(log);
        EXPECT_EQ(log.Text, c.Messages);
        // Reading must not use up the messages: a second read gives the same text.
        MessageLog again;
        tracing.Read(again);
        EXPECT_EQ(again.Text, log.Text);
    }
}

TEST(TracingTransactionTest, AChangeOfTheStampAloneIsNoChange) {
    // Straight over the store, where nothing drops the patch.
    ChainFixture fixture({Stamped(1, u"a", 1)});
    std::unique_ptr<Dml::ObjectStoreTransaction> inner;
    ASSERT_TRUE(fixture.Base->BeginTransaction(inner).IsSuccess());
    Dml::TracingTransaction tracing(std::move(inner));
    const auto patch = [](int64_t from, int64_t to, const char16_t* name) {
        return Por::ConstUnit(Stamped(1, u"a", from)).MakeDiff(Stamped(1, name, to));
    };
    ASSERT_TRUE(tracing.UpdateObject(KeyOf(1), patch(1, 2, u"a"), nullptr).IsSuccess());
    MessageLog none;
    tracing.Read(none);
    EXPECT_EQ(none.Text, "");

    ASSERT_TRUE(tracing.UpdateObject(KeyOf(1), patch(2, 3, u"b"), nullptr).IsSuccess());
    // This patch sets the name to "b" again, which is already stored, so only the stamp moves,
    // from 3 to 4, and no second message may appear.
    ASSERT_TRUE(tracing.UpdateObject(KeyOf(1), patch(3, 4, u"b"), nullptr).IsSuccess());
    MessageLog one;
    tracing.Read(one);
    EXPECT_EQ(one.Text, "a>b");
    // The earlier message stays as it was: its after image is the state of the real change.
    struct StampReader final : public Async::ObjectConsumer<Dml::Message> {
        bool Consume(const Dml::Message& message) override {
            After = StampOf(Por::ConstUnit(message.After));
            return false;
        }
        // Starts at 0, so the check for 3 also fails if no message arrives.
        int64_t After = 0;
    } reader;
    tracing.Read(reader);
    EXPECT_EQ(reader.After, 3);
}

TEST(TracingTransactionTest, CallersReceiverHearsFirstAndAReadCanStop) {
    ChainFixture fixture;
    auto store = fixture.Decorate();
    std::unique_ptr<Dml::ObjectStoreTransaction> inner;
    ASSERT_TRUE(store->BeginTransaction(inner).IsSuccess());
    Dml::TracingTransaction tracing(std::move(inner));

    auto images = std::make_shared<ImageLog>();
    ASSERT_TRUE(tracing.CreateObject(Object(1, u"a"), images).IsSuccess());
    ASSERT_TRUE(tracing.CreateObject(Object(2, u"b"), nullptr).IsSuccess());
    ASSERT_TRUE(tracing.DeleteObject(KeyOf(2), images).IsSuccess());
    // One log serves the first create and the delete; the create of "b" passed no receiver and
    // leaves no entry.
    EXPECT_EQ(images->Text, "old -, new a, old b, new -");

    MessageLog first(1);
    tracing.Read(first);
    EXPECT_EQ(first.Text, "->a");
    MessageLog all;
    tracing.Read(all);
    // The delete of "b" is not merged into its create: both messages remain, in the order of the
    // writes.
    EXPECT_EQ(all.Text, "->a, ->b, b>-");
}

}  // namespace TracingTest
