#include "common/token_replace.h"

#include "common/error.h"

#include <memory>

namespace Core {
namespace {

// Analysis states sit between the parser and the caller's receiver (their target, not owned).
// Delegate and State share TokenAnalyzer as a virtual base, so a state that has both is one
// receiver.
class TokenAnalyzerDelegate : public virtual TokenAnalyzer {
public:
    explicit TokenAnalyzerDelegate(TokenAnalyzer& target) : Target(target) {}
    void Begin() override { Target.Begin(); }
    void OnToken(const Common::String& token) override { Target.OnToken(token); }
    void OnText(const Common::String& text) override { Target.OnText(text); }
    void End() override { Target.End(); }

protected:
    TokenAnalyzer& Target;
};

class TokenAnalyzerState : public virtual TokenAnalyzer {
public:
    // The strings the parser must look for.
    virtual std::set<Common::String> GetTokens() const = 0;
};

// Passes every event on unchanged.
class AnalyzerRawState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
public:
    AnalyzerRawState(const std::set<Common::String>& tokens, TokenAnalyzer& target)
        : TokenAnalyzerDelegate(target), Tokens(tokens) {}
    std::set<Common::String> GetTokens() const override { return Tokens; }

private:
    std::set<Common::String> Tokens;
};

// Makes the token after an escape token literal; the escape itself stays in the literal text.
class EscapementAwareState : public TokenAnalyzerState, public TokenAnalyzerDelegate {
public:
    EscapementAwareState(const TokenSyntax& syntax, TokenAnalyzer& target)
        : TokenAnalyzerDelegate(target), Tokens(syntax.Tokens), Escape(syntax.Escape) {}

    std::set<Common::String> GetTokens() const override {
        std::set<Common::String> all = Tokens;
        all.insert(Escape);
        return all;
    }

    void OnText(const Common::String& text) override {
        if (text.empty())
            return;
        Pending += text;
        Escaped = false;
    }

    void OnToken(const Common::String& token) override {
        LastToken = token;
        SeenToken = true;
        if (token == Escape) {
            Pending += token;
            Escaped = !Escaped;  // an escape after an escape is literal
        } else if (Escaped) {
            Pending += token;
            Escaped = false;
        } else {
            Target.OnText(Pending);
            Pending.clear();
            Target.OnToken(token);
        }
    }

    void End() override {
        if (!Pending.empty() || SeenToken)
            Target.OnText(Pending);
        Target.End();
    }

private:
    std::set<Common::String> Tokens;
    Common::String Escape;
    Common::String Pending;  // literal text not yet passed on
    bool Escaped = false;    // the previous token was the escape
    Common::String LastToken;
    bool SeenToken = false;
};

// What the parser talks to: owns one state and forwards to it.
class StatefulAnalyzer : public TokenAnalyzerDelegate {
public:
    explicit StatefulAnalyzer(std::unique_ptr<TokenAnalyzerState> state)
        : TokenAnalyzerDelegate(*state), State(std::move(state)) {}

private:
    std::unique_ptr<TokenAnalyzerState> State;
};

void EnsureThereIsNoEmptyToken(const std::set<Common::String>& tokens) {
    if (tokens.count(Common::String()))
        Common::ThrowError(Common::Error(
            0x00E60001, Common::LocalizeMessage(u"Empty tokens are not allowed."), COMMON_LINE_TAG));
}

void EnsureThereIsAnyToken(const std::set<Common::String>& tokens) {
    if (tokens.empty())
        Common::ThrowError(Common::Error(
            0x00E60002,
            Common::LocalizeMessage(
                u"An empty list of tokens was provided to the parser as an argument."),
            COMMON_LINE_TAG));
}

class TokenParser {
public:
    TokenParser(const Common::String& text, const std::set<Common::String>& tokens,
                TokenAnalyzer& receiver)
        : Text(text), Tokens(tokens), Receiver(receiver) {
        EnsureThereIsAnyToken(Tokens);
        EnsureThereIsNoEmptyToken(Tokens);
    }

    // False when the text is exhausted.
    bool Step() {
        if (Pos >= Text.size())
            return false;
        // Greatest first: a token sorts before every longer token it starts, so the longest of
        // several tokens matching here wins.
        bool matched = false;
        for (auto it = Tokens.rbegin(); it != Tokens.rend(); ++it) {
            const Common::String& token = *it;
            if (token.size() <= Text.size() - Pos && Text.compare(Pos, token.size(), token) == 0) {
                Receiver.OnText(Text.substr(LastEnd, Pos - LastEnd));
                Receiver.OnToken(token);
                Pos += token.size();
                LastEnd = Pos;
                matched = true;
                break;
            }
        }
        if (!matched)
            ++Pos;
        if (Pos >= Text.size())
            Receiver.OnText(Text.substr(LastEnd));
        return true;
    }

private:
    Common::String Text;
    std::set<Common::String> Tokens;
    TokenAnalyzer& Receiver;
    size_t Pos = 0;      // current position, in code units
    size_t LastEnd = 0;  // end of the last token: where the pending literal run starts
};

}  // namespace

void AnalyzeTokens(const Common::String& text, const TokenSyntax& syntax, TokenAnalyzer& receiver) {
    std::unique_ptr<TokenAnalyzerState> state;
    if (syntax.Escape.empty())
        state = std::make_unique<AnalyzerRawState>(syntax.Tokens, receiver);
    else
        state = std::make_unique<EscapementAwareState>(syntax, receiver);
    const std::set<Common::String> tokens = state->GetTokens();
    StatefulAnalyzer analyzer(std::move(state));
    analyzer.Begin();
    if (tokens.empty()) {
        analyzer.OnText(text);
    } else {
        TokenParser parser(text, tokens, analyzer);
        while (parser.Step()) {
        }
    }
    analyzer.End();
}

void TokenReplacer::AddReplacement(const Common::String& token, const Common::String& replacement) {
    Replacements[token] = replacement;
}

TokenSyntax TokenReplacer::GetSyntax() const {
    TokenSyntax syntax;
    for (const auto& entry : Replacements)
        syntax.Tokens.insert(entry.first);
    return syntax;
}

void TokenReplacer::Begin() { Result.clear(); }

void TokenReplacer::OnToken(const Common::String& token) {
    const auto it = Replacements.find(token);
    Result += it != Replacements.end() ? it->second : token;
}

void TokenReplacer::OnText(const Common::String& text) { Result += text; }

void TokenReplacer::End() {}

Common::String ReplaceTokens(const Common::String& text, const Common::String& token,
                             const Common::String& replacement) {
    TokenReplacer replacer;
    replacer.AddReplacement(token, replacement);
    AnalyzeTokens(text, replacer.GetSyntax(), replacer);
    return replacer.GetResult();
}

}  // namespace Core
