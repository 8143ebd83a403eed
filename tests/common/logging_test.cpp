#include "common/logging.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

namespace {

const Logging::SourceLocation kHere(__FILE__, "TestBody", __LINE__);

TEST(Logging, NoChannelIsEnabledAndOptionsKeepTheirDefaults) {
    for (const char* channel : {"dml_core", "dml_dispatcher_perf", "", "anything"}) {
        for (int32_t level = 0; level <= 6; ++level)
            EXPECT_FALSE(Logging::IsEnabled(channel, level)) << channel << level;
        for (int32_t fallback : {0, 1, -7}) {
            int32_t value = 12345;
            EXPECT_EQ(Logging::GetChannelOption(channel, "verbose", &value, fallback), 0);
            EXPECT_EQ(value, fallback);
        }
    }
}

TEST(Logging, PrintFormatsNothing) {
    // A formatted "%n" would store the count of characters written so far.
    int written = -1;
    Logging::Print(2, "dml_core", "twelve chars%n", kHere, &written);
    EXPECT_EQ(written, -1);
    Logging::WriteText("dml_core", 4, "ready text");
}

TEST(Logging, PrintWithoutFormatReportsTheAssertion) {
    TestSupport::ExpectAssertions();
    Logging::Print(2, "dml_core", nullptr, kHere);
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

    record->AddRef(record);
    EXPECT_EQ(record->Count.load(), 2);
    record->Write(record, kHere, "dml_core", 2, "text");
    record->Flush(record);
    record->Release(record);
    EXPECT_EQ(record->Count.load(), 1);
    EXPECT_NE(dynamic_cast<Logging::DummyTracer*>(record->TracerObject), nullptr);
}

}  // namespace
