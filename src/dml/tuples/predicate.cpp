#include "dml/tuples/predicate.h"

#include "common/error.h"
#include "common/format.h"
#include "por/unit/module_error.h"

#include <cstring>

namespace Por::Flat {

namespace {

constexpr uint64_t HashStep = 0x9e3779b9ull;

inline int Sign(int value) { return (value > 0) - (value < 0); }

// Where the token starting at pos ends: the next separator at or after pos, or the end.
inline size_t TokenEnd(const std::string& text, size_t pos) {
    const size_t end = text.find_first_of(".^", pos);
    return end == std::string::npos ? text.size() : end;
}

inline int32_t TypeOfSeparator(char separator) {
    return separator == '.' ? TokenType::Property : TokenType::Trait;
}

// Answers whether an enumeration offers any token.
class FirstTokenCollector final : public TokenProcessor {
public:
    bool Process(const PredicateToken&, bool) override {
        Found = true;
        return true;
    }
    bool Found = false;
};

// Hands a parent's tokens on with "more" set: the composite's own token follows them.
class TailTokenContinuation final : public TokenProcessor {
public:
    explicit TailTokenContinuation(TokenProcessor& wrapped) : Wrapped(wrapped) {}
    bool Process(const PredicateToken& token, bool) override {
        return Wrapped.Process(token, true);
    }

private:
    TokenProcessor& Wrapped;
};

class PredicateHasher final : public TokenProcessor {
public:
    bool Process(const PredicateToken& token, bool) override {
        token.HashCombine(Seed);
        return false;
    }
    uint64_t Seed = 0;
};

bool HasTokens(const TuplePredicate& predicate) {
    FirstTokenCollector collector;
    predicate.ForEachToken(collector);
    return collector.Found;
}

// Compares the tokens of a text, in the order its enumeration offers them, with those of another
// predicate. The other's end is taken from the end of its enumeration, not from its "more" flag,
// which a text ending in a separator sets on its last token; so every pair of predicates orders
// exactly as their token sequences do. Finish() settles a comparison that was not stopped.
class RenderedPredicateComparer final : public TokenProcessor {
public:
    explicit RenderedPredicateComparer(const std::string& text)
        : Text(text), Done(text.size() <= 1) {}

    bool Process(const PredicateToken& token, bool) override {
        if (Done) {
            Result = -1;
            return true;
        }
        const size_t end = TokenEnd(Text, Position);
        const PredicateToken own(Text.data() + Position, end - Position,
                                 TypeOfSeparator(Text[Position - 1]));
        const int order = CompareTokens(own, token);
        if (order != 0) {
            Result = order;
            return true;
        }
        if (end == Text.size() || end + 1 == Text.size())
            Done = true;
        else
            Position = end + 1;
        return false;
    }

    int Finish(bool stopped) {
        if (!stopped)
            Result = Done ? 0 : 1;
        return Result;
    }

private:
    const std::string& Text;
    size_t Position = 1;
    bool Done;
    int Result = 0;
};

// A token's parts as seen during an enumeration. The text lives as long as the predicate; the
// token object itself may be a temporary, so only interned tokens are kept by address.
struct TokenView {
    const char* Text;
    size_t Length;
    int32_t Type;
    const PredicateToken* Interned;
};

int CompareView(const TokenView& view, const PredicateToken& token) {
    if (view.Interned == &token)
        return 0;
    if (view.Type != token.GetType())
        return view.Type < token.GetType() ? -1 : 1;
    if (view.Length != token.GetLength())
        return view.Length < token.GetLength() ? -1 : 1;
    return view.Length == 0 ? 0 : Sign(std::memcmp(view.Text, token.GetText(), view.Length));
}

// Collects the tokens of a predicate; paths deeper than the inline buffer spill to the heap.
class TokenViewCollector final : public TokenProcessor {
public:
    bool Process(const PredicateToken& token, bool) override {
        const TokenView view{token.GetText(), token.GetLength(), token.GetType(),
                             token.GetOwner() != nullptr ? &token : nullptr};
        if (Count < InlineCount)
            Inline[Count] = view;
        else
            Spilled.push_back(view);
        ++Count;
        return false;
    }
    const TokenView& At(size_t index) const {
        return index < InlineCount ? Inline[index] : Spilled[index - InlineCount];
    }

    static constexpr size_t InlineCount = 24;
    TokenView Inline[InlineCount];
    std::vector<TokenView> Spilled;
    size_t Count = 0;
};

// The lexicographic comparison of collected tokens with another predicate's enumeration.
class TokenViewComparer final : public TokenProcessor {
public:
    explicit TokenViewComparer(const TokenViewCollector& own) : Own(own) {}

    bool Process(const PredicateToken& token, bool) override {
        if (Position == Own.Count) {
            Result = -1;
            return true;
        }
        const int order = CompareView(Own.At(Position), token);
        if (order != 0) {
            Result = order;
            return true;
        }
        ++Position;
        return false;
    }

    int Finish(bool stopped) {
        if (!stopped)
            Result = Position == Own.Count ? 0 : 1;
        return Result;
    }

private:
    const TokenViewCollector& Own;
    size_t Position = 0;
    int Result = 0;
};

}  // namespace

uint64_t PredicateToken::ComputeHash() const {
    if (Hash != 0)
        return Hash;
    uint64_t seed = 0;
    HashCombine(seed);
    return seed;
}

bool PredicateToken::Equals(const PredicateToken& other) const {
    return this == &other || (Type == other.Type && Length == other.Length &&
                              (Length == 0 || std::memcmp(Text, other.Text, Length) == 0));
}

int PredicateToken::CompareText(const PredicateToken& other) const {
    if (Length != other.Length)
        return Length < other.Length ? -1 : 1;
    return Length == 0 ? 0 : Sign(std::memcmp(Text, other.Text, Length));
}

void PredicateToken::HashCombine(uint64_t& seed) const {
    seed ^=
        static_cast<uint64_t>(static_cast<int64_t>(Type)) + HashStep + (seed << 6) + (seed >> 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(Text);
    for (size_t i = 0; i < Length; ++i)
        seed ^= bytes[i] + HashStep + (seed << 6) + (seed >> 2);
}

int CompareTokens(const PredicateToken& a, const PredicateToken& b) {
    if (&a == &b)
        return 0;
    if (a.GetType() != b.GetType())
        return a.GetType() < b.GetType() ? -1 : 1;
    return a.CompareText(b);
}

// ---- HeadPredicate

int HeadPredicate::Compare(const TuplePredicate& other) const { return HasTokens(other) ? -1 : 0; }

// ---- CompositePredicate

bool CompositePredicate::ForEachToken(TokenProcessor& processor) const {
    TailTokenContinuation continuation(processor);
    if (Parent->ForEachToken(continuation))
        return true;
    return processor.Process(*Token, false);
}

bool CompositePredicate::ForLastToken(TokenProcessor& processor) const {
    return processor.Process(*Token, false);
}

// Comparing the parents first would order .B before .A^Is, against every other kind; so the
// chain's tokens are collected and compared position by position like any run.
int CompositePredicate::Compare(const TuplePredicate& other) const {
    TokenViewCollector own;
    ForEachToken(own);
    TokenViewComparer comparer(own);
    return comparer.Finish(other.ForEachToken(comparer));
}

int CompositePredicate::CompareComposite(const TuplePredicate& parent,
                                         const PredicateToken& token) const {
    const CompositePredicate other(&parent, &token);
    return Compare(other);
}

// ---- RangedPredicate

// Walks the run alongside another predicate's enumeration; the other's end is the end of its
// enumeration (see RenderedPredicateComparer).
class RangedPredicate::Comparer final : public TokenProcessor {
public:
    Comparer(const PredicateToken* const* begin, const PredicateToken* const* end)
        : Position(begin), End(end) {}

    bool Process(const PredicateToken& token, bool) override {
        if (Position == End) {
            Result = -1;
            return true;
        }
        const int order = CompareTokens(**Position, token);
        if (order != 0) {
            Result = order;
            return true;
        }
        ++Position;
        return false;
    }

    int Finish(bool stopped) {
        if (!stopped)
            Result = Position == End ? 0 : 1;
        return Result;
    }

private:
    const PredicateToken* const* Position;
    const PredicateToken* const* End;
    int Result = 0;
};

bool RangedPredicate::ForEachToken(TokenProcessor& processor) const {
    for (const PredicateToken* const* token = Begin; token != End; ++token) {
        if (processor.Process(**token, token + 1 != End))
            return true;
    }
    return false;
}

bool RangedPredicate::ForLastToken(TokenProcessor& processor) const {
    return Begin != End && processor.Process(*End[-1], false);
}

int RangedPredicate::Compare(const TuplePredicate& other) const {
    Comparer comparer(Begin, End);
    return comparer.Finish(other.ForEachToken(comparer));
}

// The run against the parent's tokens followed by the token, position by position: a run
// shorter than the parent must still meet the parent's next token, not simply order first.
int RangedPredicate::CompareComposite(const TuplePredicate& parent,
                                      const PredicateToken& token) const {
    const CompositePredicate other(&parent, &token);
    return Compare(other);
}

void CompliedPredicate::Seal() {
    Tokens.shrink_to_fit();
    Begin = Tokens.data();
    End = Tokens.data() + Tokens.size();
}

// ---- RenderedPredicate

RenderedPredicate::RenderedPredicate(const std::string* text) : Text(text) { Validate(*text); }

void RenderedPredicate::Validate(const std::string& text) {
    if (text.empty())
        return;
    const char16_t* pattern = nullptr;
    if (text[0] != '.' && text[0] != '^')
        pattern = u"POR: Beginning of unit path '{0}' contains an incorrect symbol.";
    else if (text.size() == 1)
        pattern = u"POR: Unit path '{0}' contains an empty token.";
    if (pattern == nullptr)
        return;
    ThrowModuleError(Common::MakeTraceLevelError(
        ErrorCode::Generic,
        Common::FormatPlaceholders(Common::String(Common::LocalizeMessage(pattern)),
                                   Common::FromUtf8(text)),
        1, COMMON_LINE_TAG));
}

// Tokens start just behind a separator and run to the next one or to the end; a separator that
// ends the text ends the enumeration (the token before it was offered with "more" set).
bool RenderedPredicate::ForEachToken(TokenProcessor& processor) const {
    const std::string& text = *Text;
    if (text.size() <= 1)
        return false;
    size_t position = 1;
    for (;;) {
        const size_t end = TokenEnd(text, position);
        const bool more = end != text.size();
        const PredicateToken token(text.data() + position, end - position,
                                   TypeOfSeparator(text[position - 1]));
        if (processor.Process(token, more))
            return true;
        if (!more || end + 1 == text.size())
            return false;
        position = end + 1;
    }
}

// The last token the enumeration offers: behind the last separator, or, when a separator ends
// the text, the token that separator ends.
bool RenderedPredicate::ForLastToken(TokenProcessor& processor) const {
    const std::string& text = *Text;
    if (text.size() <= 1)
        return false;
    size_t end = text.size();
    if (text[end - 1] == '.' || text[end - 1] == '^')
        --end;
    // Validation puts a separator first, so one is always found at or before end - 1.
    const size_t separator = text.find_last_of(".^", end - 1);
    const size_t start = separator == std::string::npos ? 0 : separator + 1;
    const int32_t type =
        separator == std::string::npos ? TokenType::Trait : TypeOfSeparator(text[separator]);
    const PredicateToken token(text.data() + start, end - start, type);
    return processor.Process(token, false);
}

int RenderedPredicate::Compare(const TuplePredicate& other) const {
    if (!HasTokens(*this))
        return HasTokens(other) ? -1 : 0;
    RenderedPredicateComparer comparer(*Text);
    return comparer.Finish(other.ForEachToken(comparer));
}

int RenderedPredicate::CompareComposite(const TuplePredicate& parent,
                                        const PredicateToken& token) const {
    const CompositePredicate composite(&parent, &token);
    return Compare(composite);
}

uint64_t HashPredicate(const TuplePredicate& predicate) {
    PredicateHasher hasher;
    predicate.ForEachToken(hasher);
    return hasher.Seed;
}

bool ArePredicatesEqual(const TuplePredicate& a, const TuplePredicate& b) {
    return a.Compare(b) == 0;
}

}  // namespace Por::Flat
