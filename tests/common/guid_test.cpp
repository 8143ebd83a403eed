// GUIDs: byte layout and text form, parsing of good and bad texts, random version-4 GUIDs.
#include "common/guid.h"

#include "support/assertion_guard.h"
#include "support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// The bytes 00 01 .. 0F; Data1 to Data3 read little-endian.
Common::Guid Counting() {
    Common::Guid guid;
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    // Copies raw memory, so the source array must hold at least sizeof guid bytes, and the field
    // values depend on the host's byte order.
    std::memcpy(&guid, bytes, sizeof guid);
    return guid;
}

// The first three groups print as numbers, so their bytes appear reversed; the eight bytes of
// Data4 print in memory order, two before the last dash and six after it.
const char* const CountingText = "03020100-0504-0706-0809-0A0B0C0D0E0F";

TEST(Guid, TextFormOfTheByteLayout) {
    const Common::Guid guid = Counting();
    EXPECT_EQ(guid.Data1, 0x03020100u);
    EXPECT_EQ(guid.Data2, 0x0504u);
    EXPECT_EQ(guid.Data3, 0x0706u);
    EXPECT_EQ(Common::GuidToText(guid), CountingText);

    char buffer[40];
    // The filler shows where writing stops: 36 characters and the terminator take indexes 0 to 36,
    // so index 37 must still hold 'x'.
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(Common::GuidToChars(buffer, guid), buffer);
    EXPECT_STREQ(buffer, CountingText);
    EXPECT_EQ(buffer[37], 'x');
    EXPECT_EQ(Common::GuidToChars(nullptr, guid), nullptr);

    // Small values in Data2 and Data3 check the zero padding, and bytes from A0 up would show a
    // sign extension as extra F digits.
    Common::Guid high{};
    high.Data1 = 0xFFFFFFFF;
    high.Data2 = 1;
    high.Data3 = 2;
    for (int i = 0; i < 8; ++i)
        high.Data4[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(Common::GuidToText(high), "FFFFFFFF-0001-0002-A0A1-A2A3A4A5A6A7");
}

TEST(Guid, ParsesTheTextForm) {
    const Common::Guid expected = Counting();
    const struct {
        const char* Name;
        const char* Text;
    } good[] = {
        {"upper case", CountingText},
        {"lower case", "03020100-0504-0706-0809-0a0b0c0d0e0f"},
        {"trailing text ignored", "03020100-0504-0706-0809-0A0B0C0D0E0F}xyz"},
        // The widths are maximums, so shorter fields are read as well.
        {"short fields", "3020100-504-706-0809-0A0B0C0D0E0F"},
    };
    for (const auto& c : good) {
        // Starts from zeros, so equality can only come from what the parser stored.
        Common::Guid guid{};
        EXPECT_TRUE(Common::TextToGuid(guid, c.Text)) << c.Name;
        EXPECT_EQ(guid, expected) << c.Name;
    }
    // The text without dashes has all 32 digits and fails only for its missing separators; the one
    // with ten fields lacks just the last byte.
    const struct {
        const char* Name;
        const char* Text;
    } bad[] = {
        {"empty", ""},
        {"ten fields", "03020100-0504-0706-0809-0A0B0C0D0E"},
        {"braces", "{03020100-0504-0706-0809-0A0B0C0D0E0F}"},
        {"no dashes", "030201000504070608090A0B0C0D0E0F"},
        {"not hex", "0302010G-0504-0706-0809-0A0B0C0D0E0F"},
    };
    for (const auto& c : bad) {
        Common::Guid guid = Counting();
        // A marker that no text here contains. With ten fields, ten values are readable before the
        // failure, so a parser storing as it goes would have replaced it.
        guid.Data1 = 77;
        EXPECT_FALSE(Common::TextToGuid(guid, c.Text)) << c.Name;
        EXPECT_EQ(guid.Data1, 77u) << c.Name;  // left as it was
    }
}

TEST(Guid, OtherInputForms) {
    const Common::Guid expected = Counting();
    Common::Guid guid{};
    // 96 characters in all: the surplus zeros must neither cause a refusal nor change the last
    // field.
    const std::string padded = std::string(CountingText) + std::string(60, '0');
    EXPECT_TRUE(Common::CharsToGuid(padded.c_str(), padded.size(), guid));
    EXPECT_EQ(guid, expected);
    guid = {};
    // 30 characters end after 0A0B0C, three bytes short. The full text lies behind the pointer, so
    // refusal shows that the given length is respected.
    EXPECT_FALSE(Common::CharsToGuid(CountingText, 30, guid));
    EXPECT_TRUE(Common::Text16ToGuid(u"03020100-0504-0706-0809-0a0b0c0d0e0f", guid));
    EXPECT_EQ(guid, expected);
    guid = {};
    EXPECT_TRUE(Common::GuidFromText16(guid, u"03020100-0504-0706-0809-0A0B0C0D0E0F"));
    EXPECT_EQ(guid, expected);
    // A unit outside ASCII is no hexadecimal digit in either conversion.
    EXPECT_FALSE(Common::GuidFromText16(guid, u"\u0130"));
    EXPECT_FALSE(Common::Text16ToGuid(u"\u0130", guid));
}

TEST(Guid, NullTextAndUnknownKindAreReported) {
    // Announces the assertions before the calls that raise them; both calls must also return false
    // and leave the GUID alone.
    TestSupport::ExpectAssertions();
    Common::Guid guid = Counting();
    EXPECT_FALSE(Common::TextToGuid(guid, nullptr));
    EXPECT_FALSE(Common::GenerateGuid(guid, 1));
    EXPECT_EQ(guid, Counting());
    const std::string log = TestSupport::AssertionLog();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The expected text stops before the line number, so edits to the source do not break
    // it.
    EXPECT_EQ(log.rfind("Assertion failed: t, file src/common/guid.cpp, line ", 0), 0u) << log;
    EXPECT_NE(log.find("\nAssertion failed: false, file src/common/guid.cpp, line "),
              std::string::npos)
        << log;
}

TEST(Guid, GeneratedGuidsAreRandomVersion4) {
    std::set<Common::Guid> seen;
    for (int i = 0; i < 200; ++i) {
        Common::Guid guid{};
        ASSERT_TRUE(Common::GenerateGuid(guid));
        // Insertion reports false for a GUID already in the set, which is how a repeat is noticed.
        EXPECT_TRUE(seen.insert(guid).second);
        const std::string text = Common::GuidToText(guid);
        ASSERT_EQ(text.size(), 36u);
        // Index 14 is the first digit of the third group and holds the version. Index 19 starts
        // the fourth group, where the variant bits 10 leave only 8, 9, A or B.
        EXPECT_EQ(text[14], '4') << text;
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        Common::Guid back{};
        ASSERT_TRUE(Common::TextToGuid(back, text.c_str()));
        EXPECT_EQ(back, guid);
    }
}

// GUIDs come from random bytes fetched ahead per thread: a forked child and its parent, and two
// threads, must still never make the same GUIDs. The child writes its GUIDs to a pipe; the
// parent makes its next ones after the fork (from the bytes it fetched before).
TEST(Guid, ForkedChildAndOtherThreadsMakeOtherGuids) {
    std::set<Common::Guid> seen;
    Common::Guid guid{};
    // One GUID is made before the fork so that this thread already has random bytes in store,
    // which the child then inherits. Without it the risky case would not arise.
    ASSERT_TRUE(Common::GenerateGuid(guid));
    seen.insert(guid);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    constexpr int Each = 40;
    // The child writes 40 GUIDs of 16 bytes, 640 in all, which fits in a pipe's usual buffer, so
    // it can finish before the parent reads anything.
    const TestSupport::ChildResult child = TestSupport::RunInChild([&] {
        for (int i = 0; i < Each; ++i) {
            Common::Guid made{};
            Common::GenerateGuid(made);
            if (write(fds[1], &made, sizeof made) != static_cast<ssize_t>(sizeof made))
                return 1;
        }
        return 0;
    });
    // With the parent's write end closed, a missing GUID makes read report end of file and the
    // check fail; left open, read would block forever.
    close(fds[1]);
    ASSERT_TRUE(child.Exited);
    ASSERT_EQ(child.ExitCode, 0);
    for (int i = 0; i < Each; ++i) {
        ASSERT_EQ(read(fds[0], &guid, sizeof guid), static_cast<ssize_t>(sizeof guid));
        EXPECT_TRUE(seen.insert(guid).second) << Common::GuidToText(guid);
    }
    close(fds[0]);
    // If parent and child went on from the same stored bytes, these GUIDs would repeat the
    // child's, which are already in the set.
    for (int i = 0; i < Each; ++i) {
        ASSERT_TRUE(Common::GenerateGuid(guid));
        EXPECT_TRUE(seen.insert(guid).second) << Common::GuidToText(guid);
    }
    // The thread fills its own vector and is joined before the comparison, so the set is used by
    // one thread only.
    std::vector<Common::Guid> other(Each);
    std::thread([&] {
        for (Common::Guid& made : other)
            Common::GenerateGuid(made);
    }).join();
    for (const Common::Guid& made : other)
        EXPECT_TRUE(seen.insert(made).second) << Common::GuidToText(made);
}

TEST(Guid, OrderAndEquality) {
    Common::Guid a = Counting();
    Common::Guid b = a;
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a < b);
    // Raises the last byte from 0F to 10, so the order depends on the final byte alone.
    b.Data4[7] = 0x10;
    EXPECT_NE(a, b);
    EXPECT_TRUE(a < b);
    // Data1 is compared as a number, not by its (little-endian) first byte.
    a.Data1 = 0x00000100;
    b.Data1 = 0x000000FF;
    // 255 sorts before 256 although memory starts with FF in b and 00 in a. It also outranks
    // Data4, where b is still the larger.
    EXPECT_TRUE(b < a);
}

}  // namespace
