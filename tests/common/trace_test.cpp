#include "common/trace.h"

#include "common/logging.h"

#include <gtest/gtest.h>

namespace {

// Traces go nowhere: nothing is written and the values passed are untouched.
TEST(Trace, TracesAreAcceptedAndDropped) {
    Common::Error error(0x00FC0001, u"DML: something failed.", COMMON_LINE_TAG);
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
    Common::TraceMessageAscii(5, 0, 27, nullptr);
    Logging::DefaultTracerRecord* record = Logging::GetDefaultTracer();
    record->WriteError(record, Logging::SourceLocation(__FILE__, "TestBody", __LINE__), nullptr, 4,
                       error);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(error.GetCode(), 0x00FC0001u);
    EXPECT_EQ(error.GetMessage(), u"DML: something failed.");
    EXPECT_EQ(error.GetSubError().GetCode(), 0x00FA0002u);
}

}  // namespace
