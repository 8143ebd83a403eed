// The obscurer from several threads at once: it keeps no state, and the per-thread slot of one
// thread does not reach the others.
#include "serialize/obscurer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class Reversing final : public ::Serialization::Obscurer {
public:
    Common::String Obscure(const Common::String& t) const override {
        return Common::String(t.rbegin(), t.rend());
    }
    Common::String Unobscure(const Common::String& t) const override { return Obscure(t); }
    std::vector<uint8_t> ObscureNarrow(const std::vector<uint8_t>& b) const override { return b; }
    std::vector<uint8_t> UnobscureNarrow(const std::vector<uint8_t>& b) const override {
        return b;
    }
};

TEST(ObscurerThreads, ConcurrentRoundTripsAndPrivateSlots) {
    constexpr int Threads = 4;
    constexpr int Rounds = 150;
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &mismatches] {
            Reversing reversing;
            // Odd threads use an obscurer of their own; the even ones must still get Blowfish.
            if (t % 2 == 1)
                ::Serialization::SetThreadObscurer(&reversing);
            for (int i = 0; i < Rounds; ++i) {
                const Common::String text =
                    Common::FromUtf8("thread " + std::to_string(t) + " text " + std::to_string(i));
                const Common::String obscured = ::Serialization::Obscure(text);
                const bool own = obscured == Common::String(text.rbegin(), text.rend());
                if (own != (t % 2 == 1) || ::Serialization::Unobscure(obscured) != text)
                    ++mismatches;
            }
            ::Serialization::SetThreadObscurer(nullptr);
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
