// Damaged replies fed into the remote post office's reports and subscriptions and the remote
// object registry's six operations, through the loopback peer's fake access point (the channelled
// subscriptions, whose service-side subscription keeps a read waiting at the peer, over loopback
// sockets). The damages follow the reply's structure: items turned empty, doubled or dropped,
// blobs and results spoiled, bodies cut short. Whatever arrives, every operation completes its
// handler exactly once with success or a Common::Error, no exception leaves a call, and no
// reader is handed an empty object; a subscription fills the caller's slot exactly when it
// succeeds.
#include "remote_client_util.h"
#include "remote_subscription_test_util.h"

#include "dml/remote/remote_post_office.h"
#include "dml/remote/remoting.h"
#include "por/utilities/property_trait_utils.h"
#include "support/assertion_guard.h"

#include <random>

namespace RemoteClientTest {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int CasesPerOperation = 60;
constexpr int DynamicViewCases = 40;
constexpr int ChannelCases = 16;

// The text between the n-th opening and its closing tag, as [begin, end) of the whole element; npos
// when there is no such element.
std::pair<size_t, size_t> Element(const std::string& text, const std::string& tag, size_t n) {
    const std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t at = text.find(open);
    for (size_t i = 0; i < n && at != std::string::npos; ++i)
        at = text.find(open, at + 1);
    if (at == std::string::npos)
        return {std::string::npos, std::string::npos};
    const size_t end = text.find(close, at);
    if (end == std::string::npos)
        return {std::string::npos, std::string::npos};
    return {at, end + close.size()};
}

size_t CountOf(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// One to three structural damages of the reply body's XML text.
std::string Damage(std::string body, std::mt19937& random) {
    const int damages = 1 + int(random() % 3);
    for (int i = 0; i < damages && !body.empty(); ++i) {
        const size_t items = CountOf(body, "<item>");
        const auto [begin, end] = Element(body, "item", items ? random() % items : 0);
        switch (random() % 7) {
            case 0:  // an item written as empty
                if (begin != std::string::npos)
                    body.replace(begin, end - begin, "<item><is_empty>1</is_empty></item>");
                break;
            case 1:  // an item twice
                if (begin != std::string::npos)
                    body.insert(end, body.substr(begin, end - begin));
                break;
            case 2:  // an item gone
                if (begin != std::string::npos)
                    body.erase(begin, end - begin);
                break;
            case 3: {  // a spoiled blob
                const size_t values = CountOf(body, "<value>");
                const auto [vb, ve] = Element(body, "value", values ? random() % values : 0);
                if (vb != std::string::npos && ve - vb > 16)
                    body[vb + 7 + random() % (ve - vb - 15)] = "A/+=\x01<"[random() % 6];
                break;
            }
            case 4: {  // a spoiled result
                const auto [rb, re] = Element(body, "result", 0);
                if (rb != std::string::npos)
                    body.replace(rb + 8, re - rb - 17, std::to_string(random()));
                break;
            }
            case 5:  // cut short
                body.resize(random() % body.size());
                break;
            default:  // a stray element
                body.insert(random() % body.size(), "<item>");
                break;
        }
    }
    return body;
}

// The reply message with its body damaged and no error part.
std::string DamagedReply(const std::string& reply, std::mt19937& random) {
    const size_t bodySize = size_t(uint8_t(reply[0])) | size_t(uint8_t(reply[1])) << 8 |
                            size_t(uint8_t(reply[2])) << 16 | size_t(uint8_t(reply[3])) << 24;
    const std::string damaged = Damage(reply.substr(8, bodySize), random);
    const Bytes message =
        LoopbackPeer::ReplyMessage(Common::Success, Bytes(damaged.begin(), damaged.end()));
    return std::string(message.begin(), message.end());
}

// Counts the objects it gets; an empty one would be a null reference, which the undefined behaviour
// checks of the sanitized builds stop at, and reading its traits crashes elsewhere.
class CheckingReader final : public Dml::ReportReader {
public:
    using ReportReader::OnSubject;
    void OnSubject(const Por::View::Unit& object) override {
        Composites += Por::Util::IsComposite(object) ? 1 : 0;
        ++Objects;
    }
    size_t Composites = 0;
    size_t Objects = 0;
};

using Operation = std::function<std::shared_ptr<Async::Job>(
    Dml::PostOffice&, Dml::ObjectRegistry&, Dml::ReportReader&, Async::ActionHandler&)>;

std::vector<std::pair<const char*, Operation>> Operations() {
    const auto report = [](Dml::PostOffice& office, Dml::ObjectRegistry&, Dml::ReportReader& reader,
                           Async::ActionHandler& handler) {
        // The reader outlives the call; the post office holds a plain pointer to it.
        return office.Report(DmlTest::TestEntryPoint(), AllThings(),
                             std::shared_ptr<Dml::ReportReader>(&reader, [](auto*) {}), handler);
    };
    return {
        {"Report", report},
        {"Register",
         [](auto&, Dml::ObjectRegistry& registry, auto&, Async::ActionHandler& handler) {
             return registry.Register(*Thing(4, u"four"), handler);
         }},
        {"RegisterUnit",
         [](auto&, Dml::ObjectRegistry& registry, auto&, Async::ActionHandler& handler) {
             return registry.RegisterUnit(Por::Unit(Thing(5, u"five")), handler);
         }},
        {"Update",
         [](auto&, Dml::ObjectRegistry& registry, auto&, Async::ActionHandler& handler) {
             return registry.Update(*ThingKey(1), *PatchOf(1, u"one", u"uno"), handler);
         }},
        {"UpdateUnit",
         [](auto&, Dml::ObjectRegistry& registry, auto&, Async::ActionHandler& handler) {
             return registry.UpdateUnit(
                 Por::ConstUnit(Share(ThingKey(2))),
                 Por::Unit(
                     Por::MakePackedDiff(*Thing(2, u"two"), *Thing(2, u"dos"), DefaultFactory())),
                 handler);
         }},
        {"Unregister",
         [](auto&, Dml::ObjectRegistry& registry, auto&, Async::ActionHandler& handler) {
             return registry.Unregister(*ThingKey(3), handler);
         }},
        {"UnregisterUnit",
         [](auto&, Dml::ObjectRegistry& registry, auto&, Async::ActionHandler& handler) {
             return registry.UnregisterUnit(Por::ConstUnit(Share(ThingKey(1))), handler);
         }},
    };
}

TEST(RemoteClientFuzz, DamagedRepliesCompleteOnceWithoutEmptyObjects) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    std::mt19937 random(24101102);
    size_t failures = 0, successes = 0, delivered = 0;
    for (const auto& [name, operation] : Operations()) {
        SCOPED_TRACE(name);
        for (int round = 0; round < CasesPerOperation; ++round) {
            Peer peer;
            std::string damaged;
            peer.AccessPoint->SetReplyHook([&](const LoopbackPeer::ReceivedRequest&, Bytes& reply) {
                damaged = DamagedReply(std::string(reply.begin(), reply.end()), random);
                reply.assign(damaged.begin(), damaged.end());
            });
            auto office = Dml::Client::CreateRemoteViewProvider(peer.AccessPoint);
            auto registry =
                Dml::Client::CreateRemoteObjectRegistry(peer.AccessPoint, &DefaultFactory());
            CheckingReader reader;
            OnceHandler handler;
            try {
                std::shared_ptr<Async::Job> job = operation(*office, *registry, reader, handler);
            } catch (...) {
                ADD_FAILURE() << "an exception left the call";
            }
            ASSERT_EQ(handler.Count(), 1u) << damaged;
            // Only items that still hold a unit reach the reader.
            EXPECT_LE(reader.Objects, CountOf(damaged, "<item>") -
                                          std::min(CountOf(damaged, "<item>"),
                                                   CountOf(damaged, "<is_empty>1</is_empty>")));
            delivered += reader.Objects;
            (handler.Wait().IsSuccess() ? successes : failures) += 1;
        }
    }
    // The damages reach both outcomes, and some reports still deliver.
    EXPECT_GT(failures, 0u);
    EXPECT_GT(successes, 0u);
    EXPECT_GT(delivered, 0u);
}

// One subscription through the post office: it completes once, its reader never sees an empty
// object, and the slot holds a new subscription exactly when it succeeded. Whether it succeeded.
bool SubscribeOnce(Dml::PostOffice& office) {
    CheckingReader reader;
    RemoteSubscriptionTest::CountingHandler handler;
    std::unique_ptr<Dml::Subscription> slot;
    std::shared_ptr<Async::Job> job;
    try {
        job = office.Subscribe(DmlTest::TestEntryPoint(), AllThings(),
                               std::shared_ptr<Dml::ReportReader>(&reader, [](auto*) {}), slot,
                               handler);
    } catch (...) {
        ADD_FAILURE() << "an exception left the call";
    }
    EXPECT_TRUE(handler.Wait());
    job.reset();
    EXPECT_EQ(handler.GetCalls(), 1);
    const bool succeeded = handler.GetCode() == 0;
    EXPECT_EQ(static_cast<bool>(slot), succeeded);
    return succeeded;
}

TEST(RemoteClientFuzz, DamagedSubscriptionRepliesCompleteOnceWithoutEmptyObjects) {
    TestSupport::ExpectAssertions();  // packets that no longer load are reported
    std::mt19937 random(24101105);
    size_t successes = 0, failures = 0;
    // A dynamic view (a view manager at version 1): OpenDynamicView, then CloseView when the
    // subscription goes.
    for (int round = 0; round < DynamicViewCases; ++round) {
        Peer peer;
        peer.AccessPoint->SetReplyHook([&](const LoopbackPeer::ReceivedRequest&, Bytes& reply) {
            const std::string damaged = DamagedReply(std::string(reply.begin(), reply.end()), random);
            reply.assign(damaged.begin(), damaged.end());
        });
        Dml::Client::RemotePostOffice office(peer.AccessPoint);
        (SubscribeOnce(office) ? successes : failures) += 1;
    }
    // Channels: Subscribe (once per post office), AddInterest, the waiting ReadSubscription,
    // RemoveInterest and Unsubscribe, half of the replies damaged.
    RemoteSubscriptionTest::NetworkStand stand;
    for (uint32_t seed = 1; seed <= 3; ++seed)
        stand.Peer.Service.Store().Put(*Thing(seed, Peer::NameOf(seed)));
    std::mutex randomLock;
    stand.Peer.Conversations.SetReplyHook(
        [&](const LoopbackPeer::ReceivedRequest&, std::string& reply) {
            std::lock_guard<std::mutex> held(randomLock);
            if (random() % 2)
                reply = DamagedReply(reply, random);
            return LoopbackPeer::ReplyFate{};
        });
    for (int round = 0; round < ChannelCases; ++round) {
        Dml::Client::ChanneledRemotePostOffice office(stand.AccessPoint);
        (SubscribeOnce(office) ? successes : failures) += 1;
    }
    EXPECT_GT(successes, 0u);
    EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace RemoteClientTest
