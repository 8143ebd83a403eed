// The dispatcher under concurrent use over real sockets: reader threads read their channels while
// the production cycle routes 50 batches, and the dispatcher's last holder lets go midway; every
// read's handler completes exactly once.
#include "remote_subscription_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
namespace RemoteSubscriptionMtTest {

using namespace ::RemoteSubscriptionTest;
using Dml::ViewManagement::ViewUpdate;

constexpr uint32_t ChannelCount = 4;
constexpr size_t Batches = 50;

TEST(RemoteSubscriptionDispatcherMtTest, ChannelsReadWhileTheDispatcherIsReleasedMidway) {
    NetworkStand stand;
    auto dispatcher = std::make_shared<Dml::Client::RemoteSubscriptionDispatcher>(stand.AccessPoint);
    ASSERT_TRUE(dispatcher->EnsureSubscription().IsSuccess());
    std::vector<std::unique_ptr<Dml::Client::RemoteChannel>> channels;
    for (uint32_t number = 1; number <= ChannelCount; ++number)
        channels.push_back(dispatcher->CreateChannel(number));

    std::vector<LoopbackPeer::ViewLayer::Batch> batches(Batches);
    for (size_t b = 0; b < Batches; ++b)
        for (uint32_t n = 0; n < 6; ++n)
            batches[b].push_back(LoopbackPeer::ChannelUpdate(1 + (b + n) % ChannelCount, u"u"));
    stand.Views.QueueSubscriptionBatches(std::move(batches));

    struct Read {
        TextReader Reader;
        CountingHandler Handler;
    };
    std::vector<std::vector<std::unique_ptr<Read>>> reads(ChannelCount);
    std::vector<std::thread> readers;
    for (uint32_t c = 0; c < ChannelCount; ++c)
        readers.emplace_back([&, c] {
            for (;;) {
                reads[c].push_back(std::make_unique<Read>());
                Read& read = *reads[c].back();
                std::shared_ptr<Async::Job> job = channels[c]->ReadNews(read.Reader, read.Handler);
                if (!read.Handler.Wait() || read.Handler.GetCode() != 0)
                    return;
            }
        });
    std::thread releaser([&] {
        stand.Views.WaitForCount("ReadSubscription", Batches / 2);
        dispatcher.reset();
    });
    releaser.join();
    for (auto& reader : readers)
        reader.join();
    size_t total = 0;
    for (const auto& channel : reads)
        for (const auto& read : channel) {
            EXPECT_EQ(read->Handler.GetCalls(), 1);
            ++total;
        }
    // Reads took news before the dispatcher went (each channel's last read failed).
    EXPECT_GT(total, ChannelCount);
    channels.clear();
    EXPECT_EQ(stand.Views.Unsubscribed().size(), 1u);
}

}  // namespace RemoteSubscriptionMtTest
}  // namespace
