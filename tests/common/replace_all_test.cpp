/*
 * Runs a table of substitutions through Common::ReplaceAll and compares the returned strings, then
 * checks that an empty search text returns the source unchanged and logs an assertion. Matches are
 * taken from left to right without overlap: in "aaa", "aa" matches once at the start and leaves
 * one "a".
 */
#include "common/replace_all.h"

#include "support/assertion_guard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplaceAll, ReplacesEveryOccurrenceWithoutRescanning) {
    // The fields are std::string rather than char pointers so that a row can carry zero bytes with
    // an explicit length.
    const struct {
        std::string source, find, replacement, expected;
    } cases[] = {
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
        {"aaa", "aa", "", "a"},
        {"abcabc", "bc", "X", "aXaX"},
        {"/opt/tool.exe.d/merrowick.exe", ".exe", "", "/opt/tool.d/merrowick"},
        {"merrowick.Exe", ".exe", "", "merrowick.Exe"},  // case-sensitive
        {"MERROWICK.EXE", ".EXE", "", "MERROWICK"},
        {"", "x", "y", ""},
        {"xyz", "xyzz", "q", "xyz"},  // longer than the source
        {"a.exe", ".exe", ".exe.exe", "a.exe.exe"},
        {std::string("a\0b\0", 4), std::string("\0", 1), "-", "a-b-"},  // bytes, not C strings
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9", "e", "ete"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Common::ReplaceAll(c.source, c.find, c.replacement), c.expected)
            << "source '" << c.source << "' find '" << c.find << "'";
}

TEST(ReplaceAll, EmptyFindIsReportedAndChangesNothing) {
    TestSupport::ExpectAssertions();
    EXPECT_EQ(Common::ReplaceAll("abc", "", "x"), "abc");
    EXPECT_NE(TestSupport::AssertionLog().find("Assertion failed"), std::string::npos);
}

}  // namespace
