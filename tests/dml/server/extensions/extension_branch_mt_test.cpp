/*
 * Two stress tests for extensions under concurrency. The first races notices, pattern changes and
 * result reads on a bare branch. The second works through a whole core: it starts reads on a
 * subscription, drops each one while another thread writes a child, and then checks through a
 * mirror of the reported objects that the parent's count still reaches the full number.
 */
#include "dml/server/extensions/count_property.h"
#include "dml/server/core/premature_destruction_check.h"
#include "dml/server/extensions/resolve_attach.h"

#include "dml/server/extensions/extension_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;
using PorTest::WithTrait;

// Child notices arrive on one thread while the pattern is restarted and stopped on another and
// the result is read on a third: the branch keeps them apart.
TEST(ExtensionBranchMtTest, NoticesRaceSetPattern) {
    ExtRecordingOffice office;
    Dml::CounterExtensionConfig counts(office, PorTest::Factory());
    Dml::ResolveAttachConfig attach(office, PorTest::Factory());
    const auto parent = [] {
        return std::shared_ptr<Por::Construction::Unit>(Por::Util::CopyUnit(
            Parent(100, u"p", RefTo(1)).GetUnit(), PorTest::Factory()));
    };
    auto countClauses = std::make_shared<Dml::ExtensionClauseList>();
    countClauses->push_back(
        {u".Kids", SharedUnit(Comp("Parent", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil())))});
    auto attachClauses = std::make_shared<Dml::ExtensionClauseList>();
    attachClauses->push_back(
        {u".Ref", SharedUnit(WithTrait(Nil(), "ResolveAttach", WithTrait(Nil(), "Strict", PorTest::Bool(false))))});
    // Each holder gets one clause and its own parent copy, so the same race runs against both
    // kinds of branch.
    const std::shared_ptr<Dml::ChildHolder> holders[] = {
        counts.CreateChildHolder(nullptr, parent(), countClauses),
        attach.CreateChildHolder(nullptr, parent(), attachClauses),
    };
    for (const auto& holder : holders) {
        ASSERT_EQ(holder->GetBranches().size(), 1u);
        const std::shared_ptr<Dml::ExtensionBranchHolder> branch = holder->GetBranches()[0];
        const auto side = branch->MakeSubscriptionHolder();
        const Por::Unit child = Child(1, u"c");
        const Por::Unit key(IdOf(1));
        std::atomic<bool> stop{false};
        std::thread notices([&] {
            while (!stop) {
                // Feeds the same child through the report side and the subscription side in turn,
                // so both entry points meet the pattern changes.
                side->ReportSide().OnSubject(child.GetUnit());
                side->SubscriptionSide().OnSubjectCreated(child.GetUnit());
            }
        });
        std::thread reader([&] {
            while (!stop) {
                branch->GetResult();
                holder->AnyBranchChanged();
            }
        });
        for (int i = 0; i < 300; ++i) {
            // Cycles through two patterns and one null; each pattern carries a new number, so no
            // restart repeats an earlier one.
            branch->SetPattern(i % 3 == 2 ? nullptr
                                          : std::shared_ptr<Por::Construction::Unit>(
                                                Comp("N", PorTest::I32(i))));
        }
        stop = true;
        notices.join();
        reader.join();
    }
}

// Extended subscription reads over a core let go of while news arrives from another thread:
// each read's handler is completed at most once, and the news of the dropped reads is not lost.
TEST(ExtensionBranchMtTest, ReadsReleasedWhileNewsArrives) {
    TestSupport::TempDir root;
    ASSERT_EQ(mkdir((root.Path() + "/Corvane").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.Path() + "/Corvane/Tallowbrook").c_str(), 0755), 0);
    // Dropping a waiting read can leave a crash note, so notes are sent to the temporary
    // directory.
    Dml::Detail::SetCrashNoteRoot(root.Path() + "/");

    ExtensionCore core;
    core.Put(Parent(101, u"p1", nullptr));
    // Counts the objects whose Parent equals the ID of the reported object, which takes the
    // placeholder's place.
    const Por::Unit pattern(
        Comp("ParentName", Nil(), "Kids",
             WithTrait(Nil(), "Count", Comp("Parent", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil())))));
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    {
        auto initial = std::make_shared<ExtCopyingReader>();
        const Dml::ViewSpec spec{SharedUnit(Por::Util::CopyUnit(pattern.GetUnit(), PorTest::Factory())),
                                 nullptr};
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return core.Office->Subscribe(Core::EntryPoint(), spec, initial, subscription, h);
                  }).GetCode(),
                  0u);
        // Seeds the mirror with the initial content, since later reads bring only changes.
        for (const SharedUnit& object : initial->Received())
            mirror.OnSubjectCreated(*object);
    }
    ASSERT_TRUE(subscription);

    constexpr uint32_t ChildCount = 12;
    // Each handler is allocated on its own, so its address holds while the vector grows, and it
    // stays alive until after the subscription is gone.
    std::vector<std::unique_ptr<ResultHandler>> handlers;
    for (uint32_t n = 1; n <= ChildCount; ++n) {
        handlers.push_back(std::make_unique<ResultHandler>());
        std::shared_ptr<Async::Job> job = subscription->ReadNews(mirror, *handlers.back());
        std::thread writer([&] { core.Put(Child(n, u"c", 101)); });
        // The pause cycles through 200, 400, 600 and 0 microseconds, so the release falls at
        // different points before, during and after the write.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (n % 4)));
        job.reset();
        // Joining in each round ensures all twelve children are stored before the final reads
        // start.
        writer.join();
    }
    // What the dropped reads left waits for the next reads.
    const auto kids = [&] {
        auto found = mirror.Objects.find(DumpUnit(*IdOf(101)));
        return found == mirror.Objects.end()
                   ? -1
                   : static_cast<int64_t>(Por::Util::GetValue<uint64_t>(
                         Por::ConstUnit(*found->second).GetProperty(Por::Title("Kids"))));
    };
    // The count is tested before each read because a read with no news pending would wait. Several
    // rounds are allowed, as a child's count may come a push later than the news that woke the
    // read.
    for (int i = 0; i < 5 && kids() != ChildCount; ++i) {
        ASSERT_EQ(ExtRunAndWait([&](Async::ActionHandler& h) {
                      return subscription->ReadNews(mirror, h);
                  }).GetCode(),
                  0u);
    }
    EXPECT_EQ(kids(), ChildCount);
    // Released before the mirror and the handlers go out of scope, because its reads refer to
    // both.
    subscription.reset();
    // Reset only after the subscription is gone, since letting go of it may still write a note.
    Dml::Detail::SetCrashNoteRoot({});
}

}  // namespace
