/*
 * Pins down logging in its two states. With no capture alive, the channels tried are disabled at
 * levels 0 to 6, options come back as the caller's fallback, Print does not act on its format, and
 * the default tracer is one reference-counted record. While a ChannelCapture exists, its channel
 * is enabled from the given level and formatted lines are kept for reading. The capture's scope
 * must end before the first state holds again, which the last test checks.
 */
#include "common/logging.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {

const Logging::SourceLocation Here(__FILE__, "TestBody", __LINE__);

TEST(Logging, NoChannelIsEnabledAndOptionsKeepTheirDefaults) {
    for (const char* channel : {"dml_core", "dml_dispatcher_perf", "", "anything"}) {
        for (int32_t level = 0; level <= 6; ++level)
            EXPECT_FALSE(Logging::IsEnabled(channel, level)) << channel << level;
        for (int32_t fallback : {0, 1, -7}) {
            // 12345 is none of the fallbacks, so a call that left value untouched would fail the
            // check.
            int32_t value = 12345;
            EXPECT_EQ(Logging::GetChannelOption(channel, "verbose", &value, fallback), 0);
            EXPECT_EQ(value, fallback);
        }
    }
}

TEST(Logging, PrintFormatsNothing) {
    // A formatted "%n" would store the count of characters written so far.
    int written = -1;
    // Formatting would change written from -1 to 12, the length of the text before the specifier.
    Logging::Print(2, "dml_core", "twelve chars%n", Here, &written);
    EXPECT_EQ(written, -1);
    Logging::WriteText("dml_core", 4, "ready text");
}

TEST(Logging, PrintWithoutFormatReportsTheAssertion) {
    TestSupport::ExpectAssertions();
    Logging::Print(2, "dml_core", nullptr, Here);
    EXPECT_NE(TestSupport::AssertionLog().find("Assertion failed: format"), std::string::npos);
}

TEST(Logging, DefaultTracerRecord) {
    Logging::DefaultTracerRecord* record = Logging::GetDefaultTracer();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record, Logging::GetDefaultTracer());
    EXPECT_EQ(record->Tag, 0x62737274u);
    EXPECT_EQ(record->Count.load(), 1);
    EXPECT_FALSE(record->Owned);
    ASSERT_NE(record->TracerObject, nullptr);
    EXPECT_NE(dynamic_cast<Logging::DummyTracer*>(record->TracerObject), nullptr);

    // Both calls above returned this same record, so the reference taken here is given back below:
    // the count goes from 1 to 2 and back to 1.
    record->AddRef(record);
    EXPECT_EQ(record->Count.load(), 2);
    record->Write(record, Here, "dml_core", 2, "text");
    record->Flush(record);
    record->Release(record);
    EXPECT_EQ(record->Count.load(), 1);
    EXPECT_NE(dynamic_cast<Logging::DummyTracer*>(record->TracerObject), nullptr);
}

}  // namespace

TEST(Logging, CaptureEnablesItsChannelFromItsLevelAndKeepsFormattedLines) {
    {
        Logging::ChannelCapture capture("dml_core", 2);
        capture.SetOption("verbose", 3);
        EXPECT_TRUE(Logging::IsEnabled("dml_core", 2));
        EXPECT_FALSE(Logging::IsEnabled("dml_core", 1));
        EXPECT_FALSE(Logging::IsEnabled("dml_dispatcher_perf", 4));
        // Level 1 is below the capture's 2 and is dropped; levels 3 and 2 are kept, and the line
        // for the other channel is not, which leaves two.
        Logging::Print(1, "dml_core", "dropped %d", Logging::SourceLocation(__FILE__, "", 0), 1);
        Logging::Print(3, "dml_core", "kept %d %s", Logging::SourceLocation(__FILE__, "", 0), 7,
                       "x");
        Logging::Print(4, "other", "elsewhere", Logging::SourceLocation(__FILE__, "", 0));
        Logging::WriteText("dml_core", 2, "plain");
        int32_t value = 0;
        Logging::GetChannelOption("dml_core", "verbose", &value, 0);
        EXPECT_EQ(value, 3);
        // No duration was set, so the fallback 100 replaces the 3 still in value.
        Logging::GetChannelOption("dml_core", "duration", &value, 100);
        EXPECT_EQ(value, 100);
        const auto lines = capture.GetLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].Level, 3);
        EXPECT_EQ(lines[0].Text, "kept 7 x");
        EXPECT_EQ(capture.GetTexts(2), std::vector<std::string>{"plain"});
    }
    EXPECT_FALSE(Logging::IsEnabled("dml_core", 4));
    int32_t value = 0;
    Logging::GetChannelOption("dml_core", "verbose", &value, 0);
    EXPECT_EQ(value, 0);
}
