// Reads over a core's front end let go of while news arrives from another thread, over a plain
// subscription and a counting one: each read's handler is completed at most once, and the news
// of the dropped reads reaches the next reads.
#include "dml/api/options_accessors.h"
#include "dml/server/premature_destruction_check.h"

#include "extension_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;

// The parameter chooses the subscription: true adds the counter options, false leaves the options
// null.
class FrontEndReleaseMtTest : public ::testing::TestWithParam<bool> {};

TEST_P(FrontEndReleaseMtTest, ReadsReleasedWhileNewsArrives) {
    const bool counter = GetParam();
    TestSupport::TempDir root;
    // mkdir creates one level at a time, so the outer directory has to come first.
    ASSERT_EQ(mkdir((root.Path() + "/Corvane").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.Path() + "/Corvane/Tallowbrook").c_str(), 0755), 0);
    Dml::Detail::SetCrashNoteRoot(root.Path() + "/");

    ExtensionCore core;
    const Dml::ViewSpec spec{
        SharedUnit(Comp("ChildName", Nil())),
        counter ? SharedUnit(Comp("Counter", Comp("CounterObjectTemplate", Comp("ObjectID", IdOf(999)))))
                : nullptr};
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    {
        auto initial = std::make_shared<ExtCopyingReader>();
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return core.Office->Subscribe(Core::EntryPoint(), spec, initial, subscription, h);
                  }).GetCode(),
                  0u);
        // The mirror starts from the snapshot, so the news read later is applied on top of it.
        for (const SharedUnit& object : initial->Received())
            mirror.OnSubjectCreated(*object);
    }
    ASSERT_TRUE(subscription);

    constexpr uint32_t kChildren = 12;
    // Each handler is allocated separately, so its address holds while the vector grows, and it
    // outlives its job in case a completion comes late from another thread.
    std::vector<std::unique_ptr<ResultHandler>> handlers;
    for (uint32_t n = 1; n <= kChildren; ++n) {
        handlers.push_back(std::make_unique<ResultHandler>());
        std::shared_ptr<Async::Job> job = subscription->ReadNews(mirror, *handlers.back());
        std::thread writer([&] { core.Put(Child(n, u"c")); });
        // The pause cycles through 200, 400, 600 and 0 microseconds, so the job is released at
        // different points of the write and its delivery.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 4)));
        job.reset();
        // Joining here matters because the writer captures the loop variable n by reference.
        writer.join();
    }
    // Children seen: the count of the counter object, or the children mirrored.
    const auto seen = [&]() -> uint32_t {
        if (!counter)
            return static_cast<uint32_t>(mirror.Objects.size());
        // A counter object that has not arrived yet counts as zero children.
        auto found = mirror.Objects.find(DumpUnit(*IdOf(999)));
        return found == mirror.Objects.end() ? 0 : Dml::Query::GetCounterValue(*found->second);
    };
    // News left over from dropped reads is fetched here. The loop ends once all 12 are seen, as a
    // further read would have nothing left to deliver.
    for (int i = 0; i < 5 && seen() != kChildren; ++i) {
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return subscription->ReadNews(mirror, h);
                  }).GetCode(),
                  0u);
    }
    EXPECT_EQ(seen(), kChildren);
    // Ends the subscription while the mirror and handlers still exist; they are declared after it
    // and would otherwise be destroyed first.
    subscription.reset();
    Dml::Detail::SetCrashNoteRoot({});
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrontEndReleaseMtTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Counter" : "Plain");
                         });

}  // namespace
