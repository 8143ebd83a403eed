// Reads over a core's front end whose job the caller lets go of before news arrives: the read
// leaves its crash note, its reader and handler are never reached afterwards, and the news goes
// to the next read. Run over a plain subscription and a counting one.
#include "dml/server/core/premature_destruction_check.h"

#include "dml/server/extensions/extension_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <dirent.h>
#include <sys/stat.h>

namespace {

using namespace ServerTest;
using PorTest::Comp;
using PorTest::Nil;

// Points the crash notes at a temporary directory for the test's lifetime.
class NoteRoot {
public:
    NoteRoot() {
        EXPECT_EQ(mkdir((Root.Path() + "/Corvane").c_str(), 0755), 0);
        EXPECT_EQ(mkdir((Root.Path() + "/Corvane/Tallowbrook").c_str(), 0755), 0);
        Dml::Detail::SetCrashNoteRoot(Root.Path() + "/");
    }
    ~NoteRoot() { Dml::Detail::SetCrashNoteRoot({}); }
    size_t Count() const {
        size_t count = 0;
        if (DIR* d = opendir((Root.Path() + "/Corvane/Tallowbrook/Logs").c_str())) {
            while (dirent* entry = readdir(d))
                count += entry->d_name[0] != '.';
            closedir(d);
        }
        return count;
    }

private:
    TestSupport::TempDir Root;
};

struct ReleaseCase {
    const char* Name;
    bool Counter;
};

Dml::ViewSpec ReleaseSpec(bool counter) {
    SharedUnit pattern(Comp("ChildName", Nil()));
    if (!counter)
        return Dml::ViewSpec{pattern, nullptr};
    return Dml::ViewSpec{
        pattern, SharedUnit(Comp("Counter", Comp("CounterObjectTemplate", Comp("ObjectID", IdOf(999)))))};
}

Common::Error OpenSubscription(Dml::PostOffice& office, bool counter,
                               std::unique_ptr<Dml::Subscription>& subscription,
                               ExtMirror& mirror) {
    auto initial = std::make_shared<ExtCopyingReader>();
    const Dml::ViewSpec spec = ReleaseSpec(counter);
    const Common::Error done = ExtRunAndWait([&](Async::ActionHandler& h) {
        return office.Subscribe(Core::EntryPoint(), spec, initial, subscription, h);
    });
    for (const SharedUnit& object : initial->Received())
        mirror.OnSubjectCreated(*object);
    return done;
}

class FrontEndReleaseTest : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(FrontEndReleaseTest, AReadReleasedBeforeNewsIsDroppedAndTheNewsKept) {
    NoteRoot notes;
    ExtensionCore core;
    core.Put(Child(1, u"c1"));
    std::unique_ptr<Dml::Subscription> subscription;
    ExtMirror mirror;
    ASSERT_EQ(OpenSubscription(*core.Office, GetParam().Counter, subscription, mirror).GetCode(), 0u);
    ASSERT_TRUE(subscription);
    const int initial = mirror.Notices;

    // Released while it waits, then news arrives: the note is left, nothing of the read is
    // reached again, and the news is what the next read gets at once.
    ResultHandler released;
    {
        ExtMirror dropped;
        subscription->ReadNews(dropped, released).reset();
        EXPECT_EQ(notes.Count(), 1u);
        core.Put(Child(2, u"c2"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(dropped.Notices, 0);
    }
    ResultHandler next;
    auto job = subscription->ReadNews(mirror, next);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Code(), 0u);
    job.reset();
    EXPECT_EQ(mirror.Notices, initial + 1);
    if (!GetParam().Counter) {
        EXPECT_EQ(mirror.Objects.count(DumpUnit(*IdOf(2))), 1u);
    }

    // A read released and then its subscription let go of; another released and then the
    // core shut down.
    ResultHandler beforeReset;
    subscription->ReadNews(mirror, beforeReset).reset();
    subscription.reset();
    std::unique_ptr<Dml::Subscription> second;
    ASSERT_EQ(OpenSubscription(*core.Office, GetParam().Counter, second, mirror).GetCode(), 0u);
    ResultHandler beforeShutdown;
    second->ReadNews(mirror, beforeShutdown).reset();
    core.Core->Shutdown();
    second.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(notes.Count(), 3u);
    for (ResultHandler* handler : {&released, &beforeReset, &beforeShutdown})
        EXPECT_FALSE(handler->Code().has_value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrontEndReleaseTest,
                         ::testing::Values(ReleaseCase{"Plain", false}, ReleaseCase{"Counter", true}),
                         [](const ::testing::TestParamInfo<ReleaseCase>& info) {
                             return std::string(info.param.Name);
                         });

}  // namespace
