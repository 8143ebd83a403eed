#pragma once
// Token analysis cuts a UTF-16 text into literal runs and occurrences of given tokens and feeds
// them, in order, to a receiver; token replacement substitutes placeholders such as "$table$"
// with it. Where several tokens match at one place the longest wins. An optional escape token
// makes the token after it literal. Receivers are used by one thread; the functions keep no
// state of their own.
#include "common/non_copyable.h"
#include "common/string.h"

#include <map>
#include <set>

namespace Core {

// Receives the analysis: Begin, then OnText and OnToken in text order (OnText may be empty, one
// before every token and one after the last), then End.
class TokenAnalyzer : public Common::NonCopyable {
public:
    virtual void Begin() = 0;
    virtual void OnToken(const Common::String& token) = 0;
    virtual void OnText(const Common::String& text) = 0;
    virtual void End() = 0;
};

struct TokenSyntax {
    std::set<Common::String> Tokens;  // ordered by code units; a prefix sorts before its longer forms
    Common::String Escape;            // empty: no escape token
};

// Runs the analysis of text, calling the receiver. An empty token raises 0xE60001 "Empty tokens
// are not allowed.".
void AnalyzeTokens(const Common::String& text, const TokenSyntax& syntax, TokenAnalyzer& receiver);

// Builds a text in which every token that has a replacement is replaced.
class TokenReplacer : public TokenAnalyzer {
public:
    // Sets the replacement of a token, replacing an earlier one.
    void AddReplacement(const Common::String& token, const Common::String& replacement);
    // The map's tokens, without an escape token.
    TokenSyntax GetSyntax() const;
    Common::String GetResult() const { return Result; }

    void Begin() override;
    void OnToken(const Common::String& token) override;
    void OnText(const Common::String& text) override;
    void End() override;

private:
    std::map<Common::String, Common::String> Replacements;
    Common::String Result;
};

// The text with every occurrence of token replaced by replacement.
Common::String ReplaceTokens(const Common::String& text, const Common::String& token,
                             const Common::String& replacement);

}  // namespace Core
