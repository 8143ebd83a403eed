/*
 * Exercises the v1 path spelling: a segment starts with "." or "^" and a separator inside a name
 * is doubled, so an undoubled one marks where a segment begins. Appending escapes the name, and
 * removal has to find the start of the last segment again.
 */
#include "dml/tuples/path_text.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Dml::Tuples;

std::string PathUtf8(const Common::String& text) { return Common::ToUtf8(text); }

TEST(PathText, AppendEscapesAndRemoveCutsAtSingleSeparators) {
    Common::String path;
    AppendProperty(path, u"Name");
    EXPECT_EQ(PathUtf8(path), ".Name");
    AppendTrait(path, u"a^b");
    EXPECT_EQ(PathUtf8(path), ".Name^a^^b");
    AppendProperty(path, u"x.y^z");
    EXPECT_EQ(PathUtf8(path), ".Name^a^^b.x..y^^z");
    EXPECT_FALSE(NeedsEscaping(u"plain"));
    EXPECT_TRUE(NeedsEscaping(u"a.b"));
    Common::String name = u"..^";
    EscapeSegment(name);
    EXPECT_EQ(PathUtf8(name), "....^^");

    struct Case {
        const char16_t* path;
        const char* after;
    };
    // In ".a...b" the three dots are one separator followed by an escaped dot, so the cut falls on
    // the first and leaves ".a". In ".a..b" the pair belongs to the name "a.b", so the whole path
    // goes.
    const std::vector<Case> cases{
        {u".Name", ""},        {u".a.b", ".a"},       {u".a..b", ""},
        {u".a^^b", ""},        {u".x.a^^b", ".x"},    {u"^x.^^y", "^x"},
        {u".Name^a^^b", ".Name"}, {u"..", ""},        {u".a...b", ".a"},
        {u".\u00fc.\u4e2d", ".\u00fc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(PathUtf8(c.path));
        Common::String cut = c.path;
        EXPECT_TRUE(RemoveLastSegment(cut));
        EXPECT_EQ(PathUtf8(cut), c.after);
    }
    Common::String empty;
    EXPECT_FALSE(RemoveLastSegment(empty));
    EXPECT_TRUE(empty.empty());

    EXPECT_EQ(PathUtf8(FormatItemIndex(0)), "0000000000");
    EXPECT_EQ(PathUtf8(FormatItemIndex(42)), "0000000042");
    // The largest 32-bit value fills all ten digits, so padded indexes sort as text in numeric
    // order.
    EXPECT_EQ(PathUtf8(FormatItemIndex(4294967295u)), "4294967295");
    EXPECT_EQ(PathUtf8(ValueSegment()), "value");
}

TEST(PathText, AnEmptyNameIsReportedAndLeavesTheSeparator) {
    // Comes before the append, because the empty name is expected to log a failed assertion and
    // still return.
    TestSupport::ExpectAssertions();
    Common::String path = u".a";
    AppendTrait(path, Common::String());
    EXPECT_EQ(PathUtf8(path), ".a^");
    EXPECT_NE(TestSupport::AssertionLog().find("!node.empty()"), std::string::npos);
}

}  // namespace
