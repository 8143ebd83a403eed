// Extended reads over a core on a real SQLite v2 store. A resolver of the test's own sits in
// front of an observing office over the core's front end, so the test sees every parent and
// child request the extension makes.
#include "dml/server/extensions/extension_engine.h"

#include "dml/server/core/premature_destruction_check.h"

#include "dml/server/extensions/extension_fixture.h"
#include "por/unit/const_unit.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;
using PorTest::WithTrait;

struct ObservedResolver {
    explicit ObservedResolver(Dml::PostOffice& core)
        : Observing(new ExtObservingOffice(core)),
          Resolver(std::unique_ptr<Dml::PostOffice>(Observing), PorTest::Factory()) {}
    ExtObservingOffice* Observing;
    Dml::ReferenceResolver Resolver;
};

std::string NameOf(const SharedUnit& object, const char* property) {
    return Common::ToUtf8(Por::Util::GetValue<Common::String>(
        Por::ConstUnit(*object).GetProperty(Por::Title(std::string(property)))));
}

// Sorted by "ParentName", for the cases whose parents may arrive in any order.
std::vector<SharedUnit> ByParentName(std::vector<SharedUnit> objects) {
    std::sort(objects.begin(), objects.end(), [](const SharedUnit& a, const SharedUnit& b) {
        return NameOf(a, "ParentName") < NameOf(b, "ParentName");
    });
    return objects;
}

PorTest::UnitPtr ChildUnit(uint32_t n, const char16_t* name, uint32_t parent = 0) {
    return Por::Util::CopyUnit(Child(n, name, parent).GetUnit(), PorTest::Factory());
}

Por::Unit AttachPattern(PorTest::UnitPtr strict = nullptr) {
    PorTest::UnitPtr clause = Nil();
    if (strict)
        clause = WithTrait(std::move(clause), "Strict", std::move(strict));
    return Por::Unit(Comp("ParentName", Nil(), "Ref", WithTrait(Nil(), "ResolveAttach", std::move(clause))));
}

// Three parents with one clause each: the parent request, then one child request after the
// other, then the parents in arrival order with their references resolved.
TEST(ExtensionCoreTest, ExtendedReportRunsChildRequestsOneAfterAnother) {
    ExtensionCore core;
    for (uint32_t n = 1; n <= 3; ++n) {
        const std::u16string child = u"c" + std::u16string(1, char16_t(u'0' + n));
        const std::u16string parent = u"p" + std::u16string(1, char16_t(u'0' + n));
        core.Put(Child(n, child.c_str()));
        core.Put(Parent(100 + n, parent.c_str(), RefTo(n)));
    }
    const std::vector<SharedUnit> arrival =
        core.Report(*core.Office, Por::Unit(Comp("ParentName", Nil())));
    ASSERT_EQ(arrival.size(), 3u);
    std::vector<Por::Unit> expected;
    for (const SharedUnit& parent : arrival) {
        const std::string name = NameOf(parent, "ParentName");
        const uint32_t n = static_cast<uint32_t>(name[1] - '0');
        expected.emplace_back(Comp("ObjectID", IdOf(100 + n), "ParentName",
                                   PorTest::Str(Common::FromUtf8(name).c_str()), "Ref",
                                   ChildUnit(n, Common::FromUtf8("c" + name.substr(1)).c_str())));
    }

    ObservedResolver observed(*core.Office);
    auto reader = std::make_shared<ExtCopyingReader>();
    ResultHandler handler;
    const Dml::ViewSpec spec{SharedUnit(Por::Util::CopyUnit(AttachPattern().GetUnit(), PorTest::Factory())),
                             nullptr};
    std::shared_ptr<Async::Job> job =
        observed.Resolver.Report(Core::EntryPoint(), spec, reader, handler);
    ASSERT_TRUE(handler.Wait());
    EXPECT_EQ(handler.Code(), 0u);
    ASSERT_TRUE(job);
    EXPECT_EQ(Common::ToUtf8(job->Describe().Text), "DML reference resolver job.");
    EXPECT_TRUE(ExtSameUnits(reader->Received(), expected));
    EXPECT_EQ(observed.Observing->Log(),
              (std::vector<std::string>{"S1", "E1", "S2", "E2", "S3", "E3", "S4", "E4"}));
    EXPECT_FALSE(observed.Observing->Overlapped());

    // The second parent's child request fails: the job fails with its error, the third child
    // request never starts and nothing is delivered.
    ObservedResolver failing(*core.Office);
    failing.Observing->FailSubscribe = 3;
    Common::Error result;
    EXPECT_TRUE(core.Report(failing.Resolver, AttachPattern(), &result).empty());
    EXPECT_EQ(result.GetCode(), 0x00FC7401u);
    EXPECT_EQ(failing.Observing->Log(), (std::vector<std::string>{"S1", "E1", "S2", "E2", "S3", "E3"}));
}

// "ResolveAttach" and "Count" over the same objects.
TEST(ExtensionCoreTest, ResolveAttachAndCountOutcomes) {
    ExtensionCore core;
    core.Put(Child(1, u"c1"));
    core.Put(Child(2, u"c2", 101));
    core.Put(Child(3, u"c3", 101));
    core.Put(Parent(101, u"p1", RefTo(1)));
    core.Put(Parent(102, u"p2", RefTo(9)));  // refers to nothing
    core.Put(Parent(103, u"p3", nullptr));   // no reference
    core.Put(Parent(104, u"p4", PorTest::Str(u"x")));  // a value without a key trait

    const auto p1 = [] { return Parent(101, u"p1", ChildUnit(1, u"c1")); };
    const auto p4 = [] { return Parent(104, u"p4", PorTest::Str(u"x")); };
    const struct {
        const char* Name;
        Por::Unit Pattern;
        std::vector<Por::Unit> Expected;
        size_t Requests;  // parent request and child requests
    } cases[] = {
        {"strict by default", AttachPattern(), {p1(), p4()}, 3},
        {"strict for a text", AttachPattern(PorTest::Str(u"no")), {p1(), p4()}, 3},
        {"lenient", AttachPattern(PorTest::Bool(false)),
         {p1(), Parent(102, u"p2", Nil()), Parent(103, u"p3", nullptr), p4()}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ObservedResolver observed(*core.Office);
        EXPECT_TRUE(ExtSameUnits(ByParentName(core.Report(observed.Resolver, c.Pattern)), c.Expected));
        EXPECT_EQ(observed.Observing->Log().size(), 2 * c.Requests);
    }

    // Without "Join" one count request per parent; the count is an unsigned 64-bit unit.
    ObservedResolver counted(*core.Office);
    const Por::Unit countPattern(Comp("ParentName", Nil(), "Kids",
                                      WithTrait(Nil(), "Count", Comp("Parent", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil())))));
    const std::vector<SharedUnit> withCounts = ByParentName(core.Report(counted.Resolver, countPattern));
    ASSERT_EQ(withCounts.size(), 4u);
    const uint64_t expectedCounts[] = {2, 0, 0, 0};
    for (size_t i = 0; i < withCounts.size(); ++i) {
        const Por::ConstUnit kids = Por::ConstUnit(*withCounts[i]).GetProperty(Por::Title("Kids"));
        EXPECT_EQ(Por::Util::GetValueTypeIndex(kids.GetUnit()), Por::KindUInt64);
        EXPECT_EQ(Por::Util::GetValue<uint64_t>(kids), expectedCounts[i]) << i;
    }
    EXPECT_EQ(counted.Observing->Log().size(), 2u * 5);
}

Por::Unit CountPattern() {
    return Por::Unit(Comp("ParentName", Nil(), "Kids",
                          WithTrait(Nil(), "Count",
                                    Comp("Parent", WithTrait(PorTest::Guid(0), "ObjectIDPlaceholder", Nil())))));
}

// The count a mirrored parent shows; -1 when the parent is not there.
int64_t KidsOf(const ExtMirror& mirror, uint32_t parent) {
    auto found = mirror.Objects.find(DumpUnit(*IdOf(parent)));
    if (found == mirror.Objects.end())
        return -1;
    return static_cast<int64_t>(Por::Util::GetValue<uint64_t>(
        Por::ConstUnit(*found->second).GetProperty(Por::Title("Kids"))));
}

Common::Error Subscribe(Dml::PostOffice& office, const Por::Unit& pattern,
                        std::unique_ptr<Dml::Subscription>& subscription, ExtMirror& mirror) {
    auto initial = std::make_shared<ExtCopyingReader>();
    const Dml::ViewSpec spec{SharedUnit(Por::Util::CopyUnit(pattern.GetUnit(), PorTest::Factory())),
                             nullptr};
    const Common::Error result = ExtRunAndWait([&](Async::ActionHandler& h) {
        return office.Subscribe(Core::EntryPoint(), spec, initial, subscription, h);
    });
    for (const SharedUnit& object : initial->Received())
        mirror.OnSubjectCreated(*object);
    return result;
}

Common::Error ReadInto(Dml::Subscription& subscription, ExtMirror& mirror) {
    return ExtRunAndWait([&](Async::ActionHandler& h) { return subscription.ReadNews(mirror, h); });
}

// An extended subscription keeps the counts current: children created and deleted move them,
// and a new parent is reported in the push that sees it, its children one push later.
TEST(ExtensionCoreTest, ExtendedSubscriptionKeepsCountsCurrent) {
    ExtensionCore core;
    core.Put(Child(2, u"c2", 101));
    core.Put(Parent(101, u"p1", nullptr));
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    ASSERT_EQ(Subscribe(*core.Office, CountPattern(), subscription, mirror).GetCode(), 0u);
    ASSERT_TRUE(subscription);
    EXPECT_EQ(KidsOf(mirror, 101), 1);

    core.Put(Child(3, u"c3", 101));
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 101), 2);
    core.Remove(3);
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 101), 1);

    // A read waits for news; a parent created while it waits is reported by that push, its
    // branch's content by the next one.
    {
        ResultHandler waiting;
        auto job = subscription->ReadNews(mirror, waiting);
        core.Put(Child(5, u"c5", 105));
        core.Put(Parent(105, u"p5", nullptr));
        ASSERT_TRUE(waiting.Wait());
        EXPECT_EQ(waiting.Code(), 0u);
    }
    EXPECT_EQ(KidsOf(mirror, 105), 0);
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 105), 1);
    // A parent created between reads is composed with its branch's content in one push.
    core.Put(Child(6, u"c6", 106));
    core.Put(Parent(106, u"p6", nullptr));
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 106), 1);
    // Deleted and created again between two reads: reported as deleted, then created.
    core.Remove(106);
    core.Put(Parent(106, u"p6", nullptr));
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 106), 0);
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 106), 1);

    core.Remove(105);
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 105), -1);
}

// The crash notes in a log directory.
size_t NoteCount(const std::string& dir) {
    size_t count = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d))
            count += entry->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

// A read whose job the caller lets go of while it waits: the core's front end leaves its note,
// the released read's handler is never called, the news it was waiting for reaches the next
// read, and letting go of the subscription with a released read still waiting frees everything.
TEST(ExtensionCoreTest, AReadReleasedWhileItWaitsIsDroppedCleanly) {
    TestSupport::TempDir root;
    ASSERT_EQ(mkdir((root.Path() + "/Corvane").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.Path() + "/Corvane/Tallowbrook").c_str(), 0755), 0);
    Dml::Detail::SetCrashNoteRoot(root.Path() + "/");
    const std::string logs = root.Path() + "/Corvane/Tallowbrook/Logs";

    ExtensionCore core;
    core.Put(Child(2, u"c2", 101));
    core.Put(Parent(101, u"p1", nullptr));
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    ASSERT_EQ(Subscribe(*core.Office, CountPattern(), subscription, mirror).GetCode(), 0u);

    ResultHandler released;
    subscription->ReadNews(mirror, released).reset();
    EXPECT_EQ(NoteCount(logs), 1u);
    // The next read waits for news of its own and gets what arrives.
    ResultHandler next;
    auto job = subscription->ReadNews(mirror, next);
    core.Put(Child(3, u"c3", 101));
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Code(), 0u);
    job.reset();
    // The child's count may come one push after the news that woke the read.
    if (KidsOf(mirror, 101) != 2) {
        EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    }
    EXPECT_EQ(KidsOf(mirror, 101), 2);

    // News arriving for a released read, then the subscription let go of with a read released
    // just before: that read either completed at once (news already waited) or left its note.
    subscription->ReadNews(mirror, released).reset();
    core.Put(Child(4, u"c4", 101));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(NoteCount(logs), 2u);
    ResultHandler last;
    subscription->ReadNews(mirror, last).reset();
    subscription.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.Code().has_value());
    EXPECT_EQ(NoteCount(logs) + (last.Code().has_value() ? 1 : 0), 3u);
    Dml::Detail::SetCrashNoteRoot({});
}

std::string RefNameOf(const ExtMirror& mirror, uint32_t parent) {
    auto found = mirror.Objects.find(DumpUnit(*IdOf(parent)));
    if (found == mirror.Objects.end())
        return "<absent>";
    return Common::ToUtf8(Por::Util::GetValue<Common::String>(
        Por::ConstUnit(*found->second).GetProperty(Por::Title("Ref")).GetProperty(Por::Title("ChildName"))));
}

// A resolved reference follows its object; a failing child request fails that read, the next
// good one delivers what piled up; letting go of the subscription stops every request.
TEST(ExtensionCoreTest, ExtendedSubscriptionFailuresAndShutdown) {
    ExtensionCore core;
    core.Put(Child(1, u"c1"));
    core.Put(Parent(101, u"p1", RefTo(1)));
    ObservedResolver observed(*core.Office);
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    ASSERT_EQ(Subscribe(observed.Resolver, AttachPattern(), subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(RefNameOf(mirror, 101), "c1");

    core.Change(Child(1, u"c1"), Child(1, u"c1b"));
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(RefNameOf(mirror, 101), "c1b");

    core.Put(Child(2, u"c2"));
    core.Put(Parent(102, u"p2", RefTo(2)));  // its child request runs in the next push...
    observed.Observing->FailSubscribe = observed.Observing->Started() + 1;  // ...and fails
    core.Change(Child(1, u"c1b"), Child(1, u"c1c"));
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0x00FC7401u);
    EXPECT_EQ(RefNameOf(mirror, 101), "c1b");  // nothing delivered
    core.Change(Child(1, u"c1c"), Child(1, u"c1d"));
    EXPECT_EQ(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(RefNameOf(mirror, 101), "c1d");
    EXPECT_EQ(RefNameOf(mirror, 102), "<absent>");  // strict, and its branch never got content

    EXPECT_GT(observed.Observing->LiveSubscriptions.load(), 0);
    subscription.reset();
    for (int i = 0; i < 1000 && observed.Observing->LiveSubscriptions.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(observed.Observing->LiveSubscriptions.load(), 0);
}

// A core that shuts down while a read waits ends that read with an error, and every later read
// fails at once.
TEST(ExtensionCoreTest, CoreShutdownEndsAWaitingRead) {
    ExtensionCore core;
    core.Put(Child(2, u"c2", 101));
    core.Put(Parent(101, u"p1", nullptr));
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    ASSERT_EQ(Subscribe(*core.Office, CountPattern(), subscription, mirror).GetCode(), 0u);
    ResultHandler waiting;
    auto job = subscription->ReadNews(mirror, waiting);
    core.Core->Shutdown();
    ASSERT_TRUE(waiting.Wait());
    EXPECT_NE(waiting.Code(), 0u);
    EXPECT_NE(ReadInto(*subscription, mirror).GetCode(), 0u);
    EXPECT_EQ(KidsOf(mirror, 101), 1);
}

}  // namespace
