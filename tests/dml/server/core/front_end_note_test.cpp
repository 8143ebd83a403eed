/*
 * Checks that a read job released before its handler was completed leaves exactly one note, and
 * that a read completed first leaves none. The inner office completes a subscribe at once, but its
 * subscription parks the handler of each read, so the test decides whether and when a read ends.
 * Notes are read back as files below a temporary root, which has to be set before the reads.
 */
#include "dml/server/core/disposable_front_ends.h"
#include "dml/server/core/premature_destruction_check.h"

#include "dml/server/core/front_end_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace {

using namespace ServerTest;

// Cancelling does nothing, so a parked read ends only when the test completes its handler.
struct PendingJob final : Async::BaseJob {
    void Cancel() override {}
};

// Reads never complete: the handler is kept and a pending job handed back.
struct PendingSubscription final : Dml::Subscription {
    // Not owned, and replaced by each read. It may be completed only while that read's handler is
    // still alive.
    Async::ActionHandler* Held = nullptr;
    std::shared_ptr<Async::Job> ReadNews(Dml::SubscriptionReader&,
                                         Async::ActionHandler& handler) override {
        Held = &handler;
        return std::make_shared<PendingJob>();
    }
};

struct PendingOffice final : Dml::PostOffice {
    // Not owned: the subscription goes out to the caller, and this pointer is usable only while
    // that object lives.
    PendingSubscription* Made = nullptr;
    std::shared_ptr<Async::Job> Subscribe(const Core::EntryPoint&, const Dml::ViewSpec&,
                                          const std::shared_ptr<Dml::ReportReader>&,
                                          std::unique_ptr<Dml::Subscription>& subscription,
                                          Async::ActionHandler& handler) override {
        auto made = std::make_unique<PendingSubscription>();
        // Taken before the move below, which leaves the local pointer null.
        Made = made.get();
        subscription = std::move(made);
        return Async::ReportCompletion(Common::Success, handler);
    }
    std::shared_ptr<Async::Job> Report(const Core::EntryPoint&, const Dml::ViewSpec&,
                                       const std::shared_ptr<Dml::ReportReader>&,
                                       Async::ActionHandler& handler) override {
        return Async::ReportCompletion(Common::Success, handler);
    }
};

// Returns the text of each file in the directory, in the order readdir gives. A directory that
// cannot be opened yields an empty list, so a missing log directory counts as no notes.
std::vector<std::string> Notes(const std::string& dir) {
    std::vector<std::string> texts;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            // Skips the "." and ".." entries along with hidden files.
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + entry->d_name);
            std::stringstream text;
            text << in.rdbuf();
            texts.push_back(text.str());
        }
        closedir(d);
    }
    return texts;
}

TEST(FrontEndNoteTest, ReleasingAPendingReadLeavesANoteACompletedOneNone) {
    TestSupport::TempDir root;
    // Made one level at a time because mkdir does not create parents. The Logs directory is not
    // made here.
    ASSERT_EQ(mkdir((root.Path() + "/Corvane").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root.Path() + "/Corvane/Tallowbrook").c_str(), 0755), 0);
    Dml::Detail::SetCrashNoteRoot(root.Path() + "/");
    const std::string logs = root.Path() + "/Corvane/Tallowbrook/Logs";

    Dml::DisposeRegistry registry;
    auto inner = std::make_shared<PendingOffice>();
    auto office = Dml::CreateDisposablePostOffice(registry, inner);
    std::unique_ptr<Dml::Subscription> subscription;
    SyncResult subscribed;
    auto job = office->Subscribe(Core::EntryPoint(), PatternSpec(),
                                 std::make_shared<DumpingReportReader>(), subscription, subscribed);
    ASSERT_TRUE(subscription);
    Dml::NullSubscriptionReader reader;

    SyncResult completedRead;
    auto completed = subscription->ReadNews(reader, completedRead);
    ASSERT_NE(inner->Made->Held, nullptr);
    // Completing the parked handler first makes the release below an ordinary one, which must
    // leave no note.
    inner->Made->Held->Completed(Common::Success);
    completed.reset();
    EXPECT_TRUE(Notes(logs).empty());

    SyncResult pendingRead;
    auto pending = subscription->ReadNews(reader, pendingRead);
    // This time the handler is still parked, so the job goes while its read is open.
    pending.reset();
    EXPECT_EQ(Notes(logs), std::vector<std::string>{
                               "Async::JobPtr is destroyed before handler.Completed while "
                               "performing read news\n"});
    // Cleared so that later tests in the process do not inherit this test's directory.
    Dml::Detail::SetCrashNoteRoot({});
}

}  // namespace
