/*
 * Tests the readers that feed content to a view: static ones that read from a data source, and
 * dynamic ones that queue the changes sent to a registered consumer. Both must be activated before
 * they are read. Activation makes the source's reader in the static case and registers the
 * consumer in the dynamic one, and destroying a dynamic reader removes that consumer again. Small
 * recording classes count these calls, while a real message dispatcher supplies the changes where
 * delivery matters. Masking is tested first on its own consumer, then through a reader.
 */
#include "dml/server/gateway/content_reader.h"

#include "dml/server/gateway/server_test_util.h"

#include "dml/server/gateway/message_dispatcher.h"
#include "por/utilities/unit_printer.h"

namespace ContentReaderTests {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Factory;
using PorTest::Nil;
using PorTest::U32;
using PorTest::UnitPtr;

SharedUnit Share(UnitPtr unit) { return SharedUnit(std::move(unit)); }
// The trait marks the value as a key, which is why "ID" survives a mask that names only "A".
UnitPtr Key(UnitPtr unit) { return PorTest::WithTrait(std::move(unit), "PrimaryKey", Nil()); }
// A missing unit becomes "none", so creations and deletions can be compared as text.
std::string Dump(const SharedUnit& unit) {
    return unit ? Common::ToUtf8(Por::Util::UnitToString(*unit)) : "none";
}

// A data source whose n-th reader hands out one creation numbered n.
class CountingSource final : public Dml::DataSource {
public:
    UnitPool Pool;
    int Made = 0;

    std::unique_ptr<Async::ObjectReader<Dml::Message>> CreateReader(
        const Dml::ReportSpecification&) override {
        // Made is raised before use, so the first reader delivers 1, and a Made of 0 proves that
        // no reader was requested.
        return std::make_unique<OneShot>(Pool.Make(++Made));
    }

private:
    class OneShot final : public Async::ObjectReader<Dml::Message> {
    public:
        explicit OneShot(SharedUnit unit) : Unit(std::move(unit)) {}
        std::shared_ptr<Async::Job> Read(Async::ObjectConsumer<Dml::Message>& consumer,
                                         Async::ActionHandler& handler) override {
            // A message with no "before" is a creation. It is consumed and the handler completed
            // inside the call, so nothing is left to wait for.
            consumer.Consume(Dml::Message{nullptr, Unit});
            return Async::ReportSuccess(handler);
        }

    private:
        SharedUnit Unit;
    };
};

// Records the registry calls of the readers.
class RecordingRegistry final : public Dml::ConsumerRegistry {
public:
    std::vector<std::pair<uint64_t, uint64_t>> Removed;
    // Holding a shared pointer keeps the consumer alive even after its reader is gone.
    std::shared_ptr<Async::ObjectConsumer<Dml::Message>> Added;
    uint64_t AddConsumer(const std::shared_ptr<Async::ObjectConsumer<Dml::Message>>& consumer,
                         uint64_t) override {
        Added = consumer;
        // A fixed identity that the reader has to hand back when it removes its consumer.
        return 0x5150;
    }
    void RemoveConsumer(uint64_t identity, uint64_t logId) override {
        Removed.emplace_back(identity, logId);
    }
};

std::unique_ptr<Dml::ObjectPattern> MatchAll() {
    return Dml::CreateUnitMatchPatternFactory()->Create(Share(Comp()));
}

TEST(ContentReaderTest, ReadBeforeActivateFailsAtOnce) {
    CountingSource source;
    const Dml::ReportSpecification specification(Share(Comp()));
    RecordingRegistry registry;
    auto mask = std::make_shared<Dml::KeyAttentiveMask>(Share(Comp("A", Nil())), &Factory());
    struct Case {
        std::unique_ptr<Dml::ContentReader> Reader;
        uint32_t Code;
    } cases[] = {
        {Dml::CreateStaticContentReader(source, specification), 0x00FC002C},
        {Dml::CreateDynamicContentReader(registry, MatchAll(), nullptr, 1), 0x00FC002D},
        {Dml::CreateDynamicContentReader(registry, MatchAll(), mask, 1), 0x00FC002D},
    };
    for (Case& c : cases) {
        RecordingConsumer consumer(source.Pool);
        ResultHandler handler;
        // The failure goes to the handler during the call, so there is no job to return.
        EXPECT_EQ(c.Reader->Read(consumer, handler), nullptr);
        EXPECT_EQ(handler.Code(), c.Code);
    }
    EXPECT_EQ(source.Made, 0);
    EXPECT_TRUE(registry.Removed.empty()) << "never registered, never removed";
}

TEST(ContentReaderTest, ASecondActivationReplacesTheStaticSource) {
    CountingSource source;
    const Dml::ReportSpecification specification(Share(Comp()));
    auto reader = Dml::CreateStaticContentReader(source, specification);
    reader->Activate();
    reader->Activate();
    RecordingConsumer consumer(source.Pool);
    ResultHandler handler;
    EXPECT_EQ(reader->Read(consumer, handler), nullptr);
    EXPECT_EQ(handler.Code(), 0u);
    // The two activations make readers 1 and 2. Only the creation from the second arrives, so the
    // first reader was dropped unread and not queued ahead of it.
    EXPECT_EQ(consumer.Received(), std::vector<std::string>{"+2"});
}

TEST(ContentReaderTest, ADynamicReaderRemovesItsConsumerExactlyOnce) {
    RecordingRegistry registry;
    {
        // The inner scope destroys the reader while the registry still exists, which triggers the
        // removal. The recorded pair joins the registry's identity with the log id 77 given at
        // creation.
        auto reader = Dml::CreateDynamicContentReader(registry, MatchAll(), nullptr, 77);
        reader->Activate();
        EXPECT_NE(registry.Added, nullptr);
    }
    EXPECT_EQ(registry.Removed, (std::vector<std::pair<uint64_t, uint64_t>>{{0x5150, 77}}));
}

TEST(ContentReaderTest, ADynamicReaderYieldsTheChangesPublishedAfterItsActivation) {
    Dml::CoreConfig config;
    // Without asynchronous dispatch, DispatchIfImmediate delivers on the calling thread, so each
    // publish is complete when it returns and the test needs no waiting.
    config.AsyncDispatch = false;
    Dml::MessageDispatcher dispatcher(config);
    UnitPool pool;
    auto publish = [&](int n) {
        dispatcher.Consume(Dml::Message{nullptr, Share(Comp("ID", Key(U32(n))))});
        dispatcher.DispatchIfImmediate();
    };
    auto reader = Dml::CreateDynamicContentReader(dispatcher, MatchAll(), nullptr, 5);
    publish(1);
    reader->Activate();
    publish(2);
    RecordingConsumer consumer(pool);
    ResultHandler handler;
    EXPECT_EQ(reader->Read(consumer, handler), nullptr);
    // Change 1 came before the activation and is missed; change 2 was queued before the read, so
    // the read completes at once with that single message.
    EXPECT_EQ(consumer.Received().size(), 1u);
    reader.reset();  // removes its queue: later news reach nobody
    publish(3);
}

// What a consumer saw, as "before | after" dumps.
class DumpingConsumer final : public Async::ObjectConsumer<Dml::Message> {
public:
    std::vector<std::string> Seen;
    bool Consume(const Dml::Message& message) override {
        Seen.push_back(Dump(message.Before) + " | " + Dump(message.After));
        return false;
    }
};

TEST(ContentReaderTest, MaskingHidesWhatLiesOutsideTheMask) {
    auto mask = std::make_shared<Dml::KeyAttentiveMask>(Share(Comp("A", Nil())), &Factory());
    auto object = [](uint32_t a, uint32_t b) {
        return Share(Comp("ID", Key(U32(1)), "A", U32(a), "B", U32(b)));
    };
    auto masked = [](uint32_t a) { return Dump(Share(Comp("ID", Key(U32(1)), "A", U32(a)))); };
    // Both sides of a message are masked, then compared. {1,1} to {1,2} masks to the same unit
    // twice and is dropped, while {1,1} to {2,1} still differs in "A" and passes. An object with
    // only "B" masks to nothing, so its creation is dropped, and as a "before" it turns the change
    // into a creation.
    struct Case {
        const char* Name;
        Dml::Message In;
        std::vector<std::string> Out;
    } cases[] = {
        {"change outside the mask", {object(1, 1), object(1, 2)}, {}},
        {"change inside the mask", {object(1, 1), object(2, 1)},
         {masked(1) + " | " + masked(2)}},
        {"keyless creation hidden", {nullptr, Share(Comp("B", U32(1)))}, {}},
        {"masked before empty: a creation",
         {Share(Comp("B", U32(1))), object(3, 1)},
         {"none | " + masked(3)}},
        {"deletion", {object(4, 4), nullptr}, {masked(4) + " | none"}},
    };
    for (Case& c : cases) {
        DumpingConsumer inner;
        Dml::MaskingMessageConsumer consumer(inner, mask);
        EXPECT_FALSE(consumer.Consume(c.In)) << c.Name;
        EXPECT_EQ(inner.Seen, c.Out) << c.Name;
    }
}

TEST(ContentReaderTest, AMaskedReaderMasksWhatItsQueueDelivers) {
    Dml::CoreConfig config;
    config.AsyncDispatch = false;
    Dml::MessageDispatcher dispatcher(config);
    auto mask = std::make_shared<Dml::KeyAttentiveMask>(Share(Comp("A", Nil())), &Factory());
    auto reader = Dml::CreateDynamicContentReader(dispatcher, MatchAll(), mask, 9);
    reader->Activate();
    DumpingConsumer consumer;
    ResultHandler handler;
    // Nothing has been published yet, so the read returns a job that must be held until the change
    // arrives.
    auto job = reader->Read(consumer, handler);  // waits
    ASSERT_NE(job, nullptr);
    dispatcher.Consume(
        Dml::Message{nullptr, Share(Comp("ID", Key(U32(1)), "A", U32(5), "B", U32(6)))});
    // Delivers the change on this thread, which completes the waiting read before the checks
    // below.
    dispatcher.DispatchIfImmediate();
    EXPECT_EQ(handler.Code(), 0u);
    // "B" with its 6 lies outside the mask and is missing from the result, while the key and "A"
    // come through.
    EXPECT_EQ(consumer.Seen, std::vector<std::string>{
                                 "none | " + Dump(Share(Comp("ID", Key(U32(1)), "A", U32(5))))});
}

}  // namespace ContentReaderTests
