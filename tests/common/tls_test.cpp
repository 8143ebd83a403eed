// Thread-local slots at process exit, and misuse of keys.
#include "common/error.h"
#include "common/tls.h"
#include "support/assertion_guard.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

TEST(TlsTest, MissingKeyIsReported) {
    // Announces the assertion that the misuse below raises, so that it is logged for the check
    // instead of ending the test.
    TestSupport::ExpectAssertions();
    EXPECT_EQ(Common::Tls::GetValue(Common::Tls::OUT_OF_INDEXES), nullptr);
    EXPECT_NE(TestSupport::AssertionLog().find("key != Common::Tls::OUT_OF_INDEXES"),
              std::string::npos);
}

TEST(TlsTest, ExitStepCleansTheThreadsValuesAndLeavesSlotsInert) {
    // Runs in a child, because the exit step disables the slots for the rest of the process and
    // would spoil later tests.
    auto result = TestSupport::RunInChild([] {
        static char text[] = "cleaned";
        Common::TlsObject slot([](void* value) { std::fputs(static_cast<const char*>(value), stdout); });
        slot.Set(text);
        // The clean-up prints "cleaned" during this call. After it the old slot reads null and
        // refuses both Set and Reset.
        Common::Detail::DeinitialiseTlsSlots();
        std::fputs(slot.Get() == nullptr ? " get-null" : " get-value", stdout);
        std::fputs(slot.Set(text) ? " set-true" : " set-false", stdout);
        std::fputs(slot.Reset() ? " reset-true" : " reset-false", stdout);
        try {
            // A slot made after the exit step cannot keep its initial value, so construction
            // throws with code 6.
            Common::TlsObject late(nullptr, text);
            std::fputs(" constructed", stdout);
        } catch (const Common::Error& error) {
            std::printf(" code-%u", error.GetCode());
        }
        // The text may still sit in the stdio buffer, so it is pushed out before the body returns.
        std::fflush(stdout);
        return 0;
    });
    EXPECT_TRUE(result.Exited);
    EXPECT_EQ(result.Out, "cleaned get-null set-false reset-false code-6");
}

TEST(TlsTest, SlotWithoutStorageFailsCreationInsteadOfDroppingTheValue) {
    TestSupport::ExpectAssertions();
    // Keys are a resource of the whole process, so they are used up in a child and the parent
    // keeps its own.
    auto result = TestSupport::RunInChild([] {
        // Use up every key of the process, so that no thread can get slot storage.
        while (Common::Tls::Allocate(nullptr) != Common::Tls::OUT_OF_INDEXES) {
        }
        static char text[] = "value";
        try {
            Common::TlsObject slot(nullptr, text);
            // Reached only if construction succeeded. The value must then really be there, so
            // "dropped" matches neither accepted result.
            std::fputs(slot.Get() == text ? "stored" : "dropped", stdout);
        } catch (const Common::Error& error) {
            std::printf("code-%u", error.GetCode());
        }
        std::fflush(stdout);
        return 0;
    });
    // When another test of this process made the storage key first, the value is stored.
    EXPECT_TRUE(result.Out == "code-6" || result.Out == "stored") << result.Out;
}

}  // namespace
