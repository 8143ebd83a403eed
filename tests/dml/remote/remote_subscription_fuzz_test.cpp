// The dispatcher against update lists the service should never send: missing or repeated
// "ChannelID" traits, channel numbers of another kind, null keys and control traits on any
// update. Seeded, with a fixed number of cases: nothing crashes, and every read completes
// exactly once (pending reads when the dispatcher goes, or when the test cancels them).
#include "remote_subscription_test_util.h"

#include "por/unit/const_unit.h"
#include "por/utilities/property_trait_utils.h"

#include <gtest/gtest.h>

#include <random>

namespace {
namespace RemoteSubscriptionFuzzTest {

using namespace ::RemoteSubscriptionTest;
using Dml::ViewManagement::UnitPtr;
using Dml::ViewManagement::ViewUpdate;

constexpr int Cases = 24;
// Channels 0 to 3 are created below, while updates draw numbers 0 to 4, so number 4 arrives for a
// channel nobody made.
constexpr uint32_t Channels = 3;

// Every choice comes from the one generator, so adding, removing or reordering a draw changes all
// later updates and cases.
ViewUpdate MutatedUpdate(std::mt19937& random) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    ViewUpdate update;
    update.Type = random() % 4;
    // Type is already set here, so a null key comes with varying types but never with a packed
    // update.
    if (random() % 8 == 0)
        return update;  // null key
    Por::Construction::UnitPtr key = random() % 6 == 0
                                         ? factory.CreateError(Common::Error(0x00ABCD02, COMMON_LINE_TAG))
                                         : factory.CreateString(u"k");
    switch (random() % 5) {
    case 0: break;  // no channel
    case 1:         // repeated
        Por::Util::AddTrait(*key, "ChannelID", factory.CreateUInt32(1), factory);
        Por::Util::AddTrait(*key, "ChannelID", factory.CreateUInt32(2), factory);
        break;
    case 2:  // another kind
        Por::Util::AddTrait(*key, "ChannelID", factory.CreateString(u"1"), factory);
        break;
    default:
        // Draws 3 and 4 of the five both land here, which makes a well-formed channel number the
        // most frequent outcome.
        Por::Util::AddTrait(*key, "ChannelID", factory.CreateUInt32(random() % (Channels + 2)),
                            factory);
    }
    static const Por::Title Controls[] = {"ChannelCreation", "ChannelRemoval", "ChannelError"};
    // Drawn independently of the channel trait, so a control trait can sit on a key with no
    // channel, two channels or a text channel, and on an error key too.
    if (random() % 4 == 0)
        Por::Util::AddNilTrait(*key, Controls[random() % 3], factory);
    update.Key = UnitPtr(std::move(key));
    if (random() % 2)
        update.PackedUpdate = UnitPtr(factory.CreateString(u"p"));
    return update;
}

TEST(RemoteSubscriptionFuzzTest, MutatedUpdateListsCompleteEveryReadOnce) {
    NetworkStand stand;
    std::mt19937 random(20261213);
    for (int c = 0; c < Cases; ++c) {
        // Held by pointer because ReadNews is given references to Reader and Handler, which must
        // stay put while the vector grows.
        struct Read {
            TextReader Reader;
            CountingHandler Handler;
            std::shared_ptr<Async::Job> Job;
        };
        std::vector<std::unique_ptr<Read>> reads;
        std::vector<std::unique_ptr<Dml::Client::RemoteChannel>> channels;
        auto dispatcher = std::make_unique<Dml::Client::RemoteSubscriptionDispatcher>(stand.AccessPoint);
        ASSERT_TRUE(dispatcher->EnsureSubscription().IsSuccess());
        auto readAll = [&] {
            for (auto& channel : channels) {
                reads.push_back(std::make_unique<Read>());
                reads.back()->Job = channel->ReadNews(reads.back()->Reader, reads.back()->Handler);
            }
        };
        for (uint32_t number = 0; number <= Channels; ++number)
            channels.push_back(dispatcher->CreateChannel(number));
        // This round leaves reads waiting before the updates arrive. The round after Feed may find
        // a channel whose first read still waits; such a read is refused, which also counts as its
        // one completion.
        readAll();
        std::vector<std::vector<ViewUpdate>> batches(1 + random() % 3);
        for (auto& batch : batches)
            for (size_t n = random() % 8; n > 0; --n)
                batch.push_back(MutatedUpdate(random));
        Feed(stand, std::move(batches));
        readAll();
        // The channels outlive the dispatcher here, and so do the readers and handlers its
        // shutdown may still reach.
        dispatcher.reset();
        // A null job belongs to a read that finished inside ReadNews. Cancelling one that has
        // already completed must not call its handler again.
        for (auto& read : reads)
            if (read->Job)
                read->Job->Cancel();
        for (auto& read : reads)
            EXPECT_EQ(read->Handler.GetCalls(), 1) << "case " << c;
    }
}

}  // namespace RemoteSubscriptionFuzzTest
}  // namespace
