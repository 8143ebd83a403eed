/*
 * Checks how text is split into tokens and plain text, and how tokens are replaced on top of that
 * split. A scan drives an analyzer through begin, text, token and end events. The tests plug in
 * either a recorder, which turns the events into strings to compare, or the real replacer, which
 * builds the new text from them. The set of tokens and the optional escape travel separately as a
 * syntax value, which the replacer can derive from its own replacements.
 */
#include "common/token_replace.h"

#include "common/error.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the events as "B", "T:<text>", "K:<token>", "E".
class Recorder : public Core::TokenAnalyzer {
public:
    void Begin() override { Events.push_back("B"); }
    void OnToken(const Common::String& token) override { Events.push_back("K:" + Narrow(token)); }
    void OnText(const Common::String& text) override { Events.push_back("T:" + Narrow(text)); }
    void End() override { Events.push_back("E"); }

    // Cuts each UTF-16 unit down to one char, which is right for ASCII only, so the event tables
    // stay within ASCII.
    static std::string Narrow(const Common::String& text) { return std::string(text.begin(), text.end()); }
    std::vector<std::string> Events;
};

// Runs one analysis with a fresh recorder, so events of different cases never mix. The default
// empty escape means that no character escapes a token.
std::vector<std::string> Analyze(const Common::String& text, std::set<Common::String> tokens,
                                 const Common::String& escape = u"") {
    Recorder recorder;
    Core::AnalyzeTokens(text, Core::TokenSyntax{std::move(tokens), escape}, recorder);
    return recorder.Events;
}

using Events = std::vector<std::string>;

TEST(TokenReplace, ReplacesEveryOccurrence) {
    EXPECT_EQ(Core::ReplaceTokens(u"SELECT * FROM $table$ WHERE x IN (SELECT y FROM $table$);",
                                  u"$table$", u"\"Objects\""),
              u"SELECT * FROM \"Objects\" WHERE x IN (SELECT y FROM \"Objects\");");
    EXPECT_EQ(Core::ReplaceTokens(u"$table$$table$", u"$table$", u"t"), u"tt");
    // A token cut off by the end of the text is no match and stays as it is.
    EXPECT_EQ(Core::ReplaceTokens(u"$table", u"$table$", u"t"), u"$table");
    EXPECT_EQ(Core::ReplaceTokens(u"", u"$table$", u"t"), u"");
    EXPECT_EQ(Core::ReplaceTokens(u"aaa", u"a", u"aa"), u"aaaaaa");  // not rescanned
    // The emoji is a surrogate pair, two UTF-16 units, and must be matched and replaced as a
    // whole. The other non-ASCII character passes through unchanged.
    EXPECT_EQ(Core::ReplaceTokens(u"x\u00e9\U0001F600x", u"\U0001F600", u"-"), u"x\u00e9-x");
}

TEST(TokenReplace, EmptyTokenIsRefused) {
    try {
        Core::ReplaceTokens(u"text", u"", u"x");
        // Reached only when the empty token was accepted.
        FAIL() << "no error";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00E60001u);
        EXPECT_EQ(error.GetMessage(), u"Empty tokens are not allowed.");
    }
}

// In a non-empty text, every token has a text event on both sides, even an empty one, so n tokens
// come with n + 1 texts: "$a$" gives "", "a" and "". An empty text gives no text event at all.
TEST(TokenReplace, AnalysisEvents) {
    const struct {
        Common::String text;
        std::set<Common::String> tokens;
        Events expected;
    } cases[] = {
        {u"", {u"$"}, {"B", "E"}},
        {u"abc", {}, {"B", "T:abc", "E"}},
        {u"abc", {u"$"}, {"B", "T:abc", "E"}},
        {u"$a$", {u"$"}, {"B", "T:", "K:$", "T:a", "K:$", "T:", "E"}},
        {u"a$$b", {u"$"}, {"B", "T:a", "K:$", "T:", "K:$", "T:b", "E"}},
        // The longest token matching at a place wins.
        {u"a$$b", {u"$", u"$$"}, {"B", "T:a", "K:$$", "T:b", "E"}},
        {u"$$$", {u"$", u"$$"}, {"B", "T:", "K:$$", "T:", "K:$", "T:", "E"}},
        {u"ab", {u"abc"}, {"B", "T:ab", "E"}},  // a token must fit before the end
    };
    for (const auto& c : cases)
        EXPECT_EQ(Analyze(c.text, c.tokens), c.expected) << Recorder::Narrow(c.text);
}

// The escape stays in the reported text; it only keeps the next token from being recognised. An
// escape can itself be escaped: in two backslashes and a comma, the first covers the second, so
// the comma is a token again.
TEST(TokenReplace, EscapeMakesTheNextTokenLiteral) {
    const struct {
        Common::String text;
        Events expected;
    } cases[] = {
        {u"\\,", {"B", "T:\\,", "E"}},
        {u"\\\\,", {"B", "T:\\\\", "K:,", "T:", "E"}},
        {u"a,b\\,c,d", {"B", "T:a", "K:,", "T:b\\,c", "K:,", "T:d", "E"}},
        {u"abc", {"B", "T:abc", "E"}},
        {u"", {"B", "E"}},
        {u",", {"B", "T:", "K:,", "T:", "E"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Analyze(c.text, {u","}, u"\\"), c.expected) << Recorder::Narrow(c.text);
}

TEST(TokenReplace, ReplacerWithSeveralTokens) {
    Core::TokenReplacer replacer;
    replacer.AddReplacement(u"$a$", u"1");
    replacer.AddReplacement(u"$b$", u"2");
    // The second replacement for the same token wins, so "$a$" becomes 3 and not 1, and the syntax
    // still lists the token once.
    replacer.AddReplacement(u"$a$", u"3");
    const Core::TokenSyntax syntax = replacer.GetSyntax();
    EXPECT_EQ(syntax.Tokens, (std::set<Common::String>{u"$a$", u"$b$"}));
    EXPECT_TRUE(syntax.Escape.empty());
    Core::AnalyzeTokens(u"$a$+$b$=$c$", syntax, replacer);
    // "$c$" was never registered, so it remains plain text.
    EXPECT_EQ(replacer.GetResult(), u"3+2=$c$");
    // The replacer can be used again: a new analysis starts its result afresh, with nothing left
    // of "3+2=$c$".
    Core::AnalyzeTokens(u"again $b$", syntax, replacer);
    EXPECT_EQ(replacer.GetResult(), u"again 2");
}

}  // namespace
