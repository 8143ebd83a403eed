// The dispatcher's "dml_core" lines through the capturing seam: a registration's life as the
// lines tell it, with no connection string ever showing its password, and the failure line.
#include "common/logging.h"
#include "dml/dispatch/core_dispatcher.h"

#include "dispatch_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

using namespace DispatchTest;

using DispatcherLogTest = TestSupport::TempDirTest;

// The capture collects the channel while one dispatcher is opened, given a disabled core and told
// to drop core 1. The string passed to Open becomes core 0, and the dispatcher adds the
// message-queue core with id 1 by itself, so that is the core removed at the end.
TEST_F(DispatcherLogTest, LinesTellTheRegistrationsAndNeverShowAPassword) {
    // Opened before the dispatcher, because the construction lines are written while Open runs.
    Logging::ChannelCapture capture("dml_core", 1);
    const std::string location = Dir.File("x.db3");
    auto scoped = Open("sqlite-v2://" + location + "#password=Secret9Word#dispatch_async=false");
    Dml::CoreDispatcher& dispatcher = scoped->GetDispatcher();
    const std::string id = std::to_string(dispatcher.GetDispatcherId());
    auto disabled = std::make_shared<Dml::CoreConfig>();
    // The braces let the value hold '#', which would otherwise start the next parameter, so hiding
    // has to cut up to the closing brace.
    disabled->ConnectionString = Common::FromUtf8("sqlite-v2://" + Dir.File("off.db3") + "#password={Se#cret}");
    disabled->Role = Dml::CoreRole::Disabled;
    dispatcher.Register(disabled, u"");
    dispatcher.UnregisterCore(1);

    // The password parameter is gone together with its '#', and the parameter behind it moves up.
    const std::string shown = "sqlite-v2://" + location + "#dispatch_async=false";
    // Each line is looked up on its own, so neither the order nor additional lines matter.
    const std::vector<std::string> expected = {
        "Start to init DML CoreDispatcher(" + id + ") using connection string " + shown,
        "Registering core for DML CoreDispatcher(" + id + "): ConnectionString: '" + shown +
            "', role: '1', specs: ''",
        "Resolved connection string Protocol: 'sqlite-v2', DatabaseLocation: '" + location + "'.",
        "DispatchAsync: false'.",
        "Registering core for DML CoreDispatcher(" + id + ") done: core id '0', connection string '" +
            shown + "'.",
        "Registering core for DML CoreDispatcher(" + id + ") done: core id '1', connection string "
            "'message-queue://'.",
        "Initialization of DML CoreDispatcher(" + id + ") done",
        "Registering core for DML CoreDispatcher(" + id + "): ConnectionString: 'sqlite-v2://" +
            Dir.File("off.db3") + "', role: '3', specs: ''",
        "Core is disabled (dispatcher " + id + ").",
        "Unregistering core for DML CoreDispatcher(" + id + "): core id '1'.",
    };
    const std::vector<std::string> lines = capture.GetTexts(2);
    for (const std::string& line : expected)
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    bool released = false;
    // The search for passwords covers the whole capture, not just the level 2 lines compared
    // above.
    for (const Logging::CapturedLine& line : capture.GetLines()) {
        EXPECT_EQ(line.Text.find("Secret9Word"), std::string::npos) << line.Text;
        EXPECT_EQ(line.Text.find("Se#cret"), std::string::npos) << line.Text;
        // A result of 0 from rfind with start position 0 means "begins with". Just the beginning
        // is compared because the pattern text follows it.
        released = released || line.Text.rfind("Released core for DML CoreDispatcher(" + id +
                                                   "): core id '1', core spec 'ConnectionString: "
                                                   "'message-queue://', role: '0', specs: 'Pattern: ",
                                               0) == 0;
    }
    EXPECT_TRUE(released);
}

TEST_F(DispatcherLogTest, AFailedConstructionLogsItsCauseAtLevelFour) {
    Logging::ChannelCapture capture("dml_core", 4);
    // The caller gets a general message, and the cause is found in the log line alone.
    EXPECT_EQ(PorTest::CatchError([&] { Open("nosuch://" + Dir.File("x.db") + "#password=Secret9Word"); })
                  .GetMessage(),
              u"Failed to read stores configuration.");
    const std::vector<std::string> lines = capture.GetTexts(4);
    ASSERT_EQ(lines.size(), 1u);
    // The text before ") failed" is left open, since a failed Open returns no dispatcher to ask
    // for its id. The location in the cause must end without the password parameter.
    EXPECT_NE(lines[0].find(") failed: Error 0xfc0001: Cannot create object store type for 'nosuch://" +
                            Dir.File("x.db") + "'."),
              std::string::npos)
        << lines[0];
}

}  // namespace
