/*
 * Drives the premature destruction check and the crash note functions behind it against a
 * throwaway directory tree. The fixture builds that tree, points the note root at it, and
 * afterwards reads back what appeared in the log directory, so each test judges the files on disk
 * and the calls the handler received. The root is state shared by the whole test program, which is
 * why setup and teardown both set it. The last test needs no files and checks only the wording of
 * the descriptions.
 */
#include "dml/server/core/premature_destruction_check.h"

#include "common/error.h"
#include "common/string.h"
#include "por/utilities/unit_printer.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct RecordingHandler : Async::ActionHandler {
    int Calls = 0;
    void Completed(const Common::Error&) override { ++Calls; }
};

class PrematureDestructionCheckTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array.
        char pattern[] = "/tmp/mw_crash_note_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        Root = std::string(pattern) + "/";
        ASSERT_EQ(mkdir((Root + "Corvane").c_str(), 0755), 0);
        // Only the two upper directories are made here; Logs is left for the code under test to
        // create.
        ASSERT_EQ(mkdir((Root + "Corvane/Tallowbrook").c_str(), 0755), 0);
        Dml::Detail::SetCrashNoteRoot(Root);
    }
    void TearDown() override {
        Dml::Detail::SetCrashNoteRoot({});
        std::system(("rm -rf '" + Root + "'").c_str());
    }
    std::string LogDir() const { return Root + "Corvane/Tallowbrook/Logs"; }
    // Yields an empty list both when Logs does not exist and when it holds nothing; the order is
    // whatever readdir gives.
    std::vector<std::string> Notes() const {
        std::vector<std::string> names;
        if (DIR* dir = opendir(LogDir().c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    names.push_back(entry->d_name);
            closedir(dir);
        }
        return names;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(LogDir() + "/" + name, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string Root;
};

// The closing newline is added when the note is written; the description itself ends without one.
const std::string ReadNewsNote =
    "Async::JobPtr is destroyed before handler.Completed while performing read news\n";

TEST_F(PrematureDestructionCheckTest, ReleasedBeforeCompletionLeavesOneNote) {
    RecordingHandler handler;
    { Dml::AsyncPrematureDestructionCheck check(Dml::PrematureReadNews, handler); }
    const auto notes = Notes();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(Read(notes[0]), ReadNewsNote);
    // Destruction reports through the note alone and does not complete the handler on the caller's
    // behalf.
    EXPECT_EQ(handler.Calls, 0);
    // "async_premature_destruction_crash-<program>-YYYY-mm-dd-HH-MM-SS.<pid>.log"
    const std::string prefix = "async_premature_destruction_crash-dml_server_tests-";
    const std::string suffix = "." + std::to_string(getpid()) + ".log";
    // 19 is the length of the timestamp: 4 + 5 * 2 digits and 5 dashes.
    ASSERT_EQ(notes[0].size(), prefix.size() + 19 + suffix.size()) << notes[0];
    EXPECT_EQ(notes[0].substr(0, prefix.size()), prefix);
    EXPECT_EQ(notes[0].substr(prefix.size() + 19), suffix);
}

TEST_F(PrematureDestructionCheckTest, CompletedCheckLeavesNoNote) {
    RecordingHandler handler;
    {
        Dml::AsyncPrematureDestructionCheck check(Dml::PrematureReport, handler);
        // Completed is passed on to the handler and also disarms the check, so leaving the scope
        // writes nothing.
        check.Completed(Common::Success);
    }
    EXPECT_EQ(handler.Calls, 1);
    EXPECT_TRUE(Notes().empty());
}

TEST_F(PrematureDestructionCheckTest, SameNameGetsAGuidAndLinksAreNotFollowed) {
    const std::string path = Dml::MakeCrashNotePath();
    const std::string victim = Root + "victim";
    { std::ofstream(victim) << "keep"; }
    // The link occupies the exact name both writes will ask for. It can only be created if
    // MakeCrashNotePath has already made the log directory.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    Dml::WriteCrashNote(path, u"first");
    Dml::WriteCrashNote(path, u"second");
    {
        std::ifstream in(victim);
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "keep");
    }
    const std::string base = path.substr(path.rfind('/') + 1);
    int guidNotes = 0;
    for (const auto& name : Notes()) {
        // The planted link is itself listed in the directory and is not one of the written notes.
        if (name == base)
            continue;
        // 37 is the separating dot plus a GUID of 32 hex digits and 4 dashes.
        ASSERT_EQ(name.size(), base.size() + 37) << name;
        EXPECT_EQ(name.substr(0, base.size() + 1), base + ".");
        const std::string guid = name.substr(base.size() + 1);
        EXPECT_EQ(guid.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << guid;
        const std::string text = Read(name);
        // Listing order is not fixed, so either text is accepted for either file.
        EXPECT_TRUE(text == "first\n" || text == "second\n") << text;
        ++guidNotes;
    }
    EXPECT_EQ(guidNotes, 2);
}

TEST_F(PrematureDestructionCheckTest, UnwritableRootGivesUpSilently) {
    Dml::Detail::SetCrashNoteRoot(Root + "missing/");
    RecordingHandler handler;
    // The braces put the destructor inside the macro, since that is where the failed write
    // happens.
    EXPECT_NO_THROW({ Dml::AsyncPrematureDestructionCheck check(Dml::PrematureReadNews, handler); });
    EXPECT_THROW(Dml::MakeCrashNotePath(), Common::Error);
}

TEST(PrematureDestructionDescriptionTest, Texts) {
    const std::string prefix = "Async::JobPtr is destroyed before handler.Completed while performing ";
    // Codes outside the known operations give an empty text, without even the common prefix.
    EXPECT_EQ(Common::ToUtf8(Dml::DescribePrematureDestruction(10, nullptr, nullptr)), "");
    EXPECT_EQ(Common::ToUtf8(Dml::DescribePrematureDestruction(-1, nullptr, nullptr)), "");
    EXPECT_EQ(Common::ToUtf8(Dml::DescribePrematureDestruction(Dml::PrematureReport, nullptr, nullptr)),
              prefix + "report of pattern='null' with options='null'");
    EXPECT_EQ(Common::ToUtf8(Dml::DescribePrematureDestruction(Dml::PrematureUnregisterTrigger,
                                                               nullptr, nullptr)),
              prefix + "unregister trigger");
}

}  // namespace
