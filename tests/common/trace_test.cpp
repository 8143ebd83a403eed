/*
 * Checks that traces leave no output and no side effects by default, and that they can be
 * collected while a capture object is alive. The first test sends errors and messages through
 * every entry point with the standard streams captured. The second surrounds a capture's lifetime
 * with traces that must not show up in it.
 */
#include "common/trace.h"

#include "common/logging.h"

#include <gtest/gtest.h>

namespace {

// Traces go nowhere: nothing is written and the values passed are untouched.
TEST(Trace, TracesAreAcceptedAndDropped) {
    Common::Error error(0x00FC0001, u"DML: something failed.", COMMON_LINE_TAG);
    // A nested error shows whether tracing alters the cause as well as the outer error.
    error.SetSubError(Common::Error(0x00FA0002, u"POR: cause.", COMMON_LINE_TAG));
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    for (int32_t level = 0; level <= 6; ++level) {
        Common::TraceError(level, error);
        Common::TraceError("dml_core", level, error);
        Common::TraceMessage(level, 0x00FC, 1, u"text");
        Common::TraceMessage("dml_core", level, 0x00FC, 1, u"text");
        Common::TraceMessageAscii(static_cast<uint32_t>(level), 0, 27, "Assertion failed: x");
    }
    // A null text must be accepted too.
    Common::TraceMessageAscii(5, 0, 27, nullptr);
    Logging::DefaultTracerRecord* record = Logging::GetDefaultTracer();
    // The record is a table of functions that takes itself as its first argument. It is called
    // directly here, with a null in place of the module name.
    record->WriteError(record, Logging::SourceLocation(__FILE__, "TestBody", __LINE__), nullptr, 4,
                       error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error.GetCode(), 0x00FC0001u);
    EXPECT_EQ(error.GetMessage(), u"DML: something failed.");
    EXPECT_EQ(error.GetSubError().GetCode(), 0x00FA0002u);
}

}  // namespace

namespace {

// A capture keeps every trace of every level while it lives, errors with code and message;
// nothing is kept before or after it.
TEST(Trace, CaptureKeepsTracesWhileItLives) {
    Common::TraceMessage(3, 0x0003, 1, u"before");
    // Lives outside the capture's scope, so the traces can be checked after the capture has ended.
    std::vector<Common::CapturedTrace> kept;
    {
        Common::TraceCapture capture;
        Common::TraceMessage(1, 0x0003, 0x042F, u"poll() failed.");
        Common::TraceMessageAscii(5, 0, 27, "Assertion failed: x");
        // The module is not passed here; it comes from the upper half of the error code: 0x30002
        // >> 16 is 3. The code itself is kept whole, as 0x30002.
        Common::TraceError("channel", 3, Common::Error(0x30002, u"cause.", COMMON_LINE_TAG));
        kept = capture.GetTraces();
        EXPECT_TRUE(capture.Contains("poll() failed."));
        EXPECT_FALSE(capture.Contains("before"));
    }
    Common::TraceMessage(3, 0x0003, 1, u"after");
    // Three, not five: "before" and "after" were traced with no capture alive.
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].Level, 1);
    EXPECT_EQ(kept[0].Module, 0x0003u);
    EXPECT_EQ(kept[0].Code, 0x042Fu);
    EXPECT_EQ(kept[1].Text, u"Assertion failed: x");
    EXPECT_EQ(kept[2].Level, 3);
    EXPECT_EQ(kept[2].Module, 0x0003u);
    EXPECT_EQ(kept[2].Code, 0x30002u);
    EXPECT_EQ(kept[2].Text, u"cause.");
}

}  // namespace
