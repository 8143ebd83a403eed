#pragma once
// A predicate names the place of one unit inside an object: the path from the object's root as a
// sequence of tokens, each a property name (type 1, "." in the text form) or a trait name (type 2,
// "^"). It is held as the root, a parent plus one token, a run of interned tokens, or its text;
// every kind hands out its tokens, and all kinds compare and hash alike through that enumeration,
// without being converted. Predicates own nothing they point to, are immutable once built and are
// used by one thread at a time.
#include "common/non_copyable.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace Por {
class Title;
}

namespace Por::Flat {

class PredicateDictionary;

namespace TokenType {
inline constexpr int32_t Property = 1;
inline constexpr int32_t Trait = 2;
}  // namespace TokenType

// One step of a path. The text is borrowed (escaped: never holds "." or "^" when written by the
// system, see PredicateDictionary). Hash, owner and title are caches that only the dictionary
// that interns a token fills, before it hands the token out; any other token keeps 0 and null.
class PredicateToken : public Common::NonCopyable {
public:
    // Borrows the string's bytes.
    PredicateToken(const std::string& text, int32_t type)
        : PredicateToken(text.data(), text.size(), type) {}
    // Borrows length bytes at text.
    PredicateToken(const char* text, size_t length, int32_t type)
        : Text(text), Length(length), Type(type) {}
    // Borrows the source's text and copies its hash; owner and title stay null in the copy.
    PredicateToken(const PredicateToken& other)
        : Common::NonCopyable(),
          Text(other.Text),
          Length(other.Length),
          Type(other.Type),
          Hash(other.Hash) {}
    PredicateToken& operator=(const PredicateToken&) = delete;

    int32_t GetType() const { return Type; }
    const char* GetText() const { return Text; }
    size_t GetLength() const { return Length; }
    std::string_view GetView() const { return {Text, Length}; }
    // The cached token hash (HashCombine from seed 0); 0 for a token no dictionary interned.
    uint64_t GetHash() const { return Hash; }
    // The token hash, cached or computed.
    uint64_t ComputeHash() const;
    const PredicateDictionary* GetOwner() const { return Owner; }
    // The name the token stands for (its text unescaped), set by the interning dictionary.
    const Por::Title* GetTitle() const { return NameTitle; }

    // Same object, or same type and equal texts.
    bool Equals(const PredicateToken& other) const;
    // Shorter text first; equal lengths by the sign of memcmp.
    int CompareText(const PredicateToken& other) const;
    // seed ^= type + 0x9e3779b9 + (seed << 6) + (seed >> 2), then the same for every text byte.
    void HashCombine(uint64_t& seed) const;

private:
    friend class PredicateDictionary;

    const char* Text;
    size_t Length;
    int32_t Type;
    uint64_t Hash = 0;
    const PredicateDictionary* Owner = nullptr;
    const Por::Title* NameTitle = nullptr;
};

// Token order: property tokens before trait tokens, then the shorter text, then memcmp; a token
// is equal to itself without looking further.
int CompareTokens(const PredicateToken& a, const PredicateToken& b);

// Receives the tokens of an enumeration; "more" tells whether further tokens follow. Returning
// true stops the enumeration.
class TokenProcessor : public Common::NonCopyable {
public:
    virtual bool Process(const PredicateToken& token, bool more) = 0;
};

class TuplePredicate : public Common::NonCopyable {
public:
    // Offers every token, first to last; true when the processor stopped the enumeration.
    virtual bool ForEachToken(TokenProcessor& processor) const = 0;
    // Offers the last token with "more" false and answers the processor; false without a call
    // when there is no token.
    virtual bool ForLastToken(TokenProcessor& processor) const = 0;
    // Negative, 0 or positive as this predicate orders before, equal to or after the other:
    // token by token, a proper prefix first; so the root precedes everything, .A < .A.B,
    // .B < .AA and .Z < ^A.
    virtual int Compare(const TuplePredicate& other) const = 0;
    // Compare against the parent followed by the token, without building that predicate.
    virtual int CompareComposite(const TuplePredicate& parent,
                                 const PredicateToken& token) const = 0;
};

// The object's root: no tokens.
class HeadPredicate final : public TuplePredicate {
public:
    HeadPredicate() = default;
    bool ForEachToken(TokenProcessor& processor) const override { return false; }
    bool ForLastToken(TokenProcessor& processor) const override { return false; }
    int Compare(const TuplePredicate& other) const override;
    int CompareComposite(const TuplePredicate& parent, const PredicateToken& token) const override {
        return -1;
    }
};

// The parent's tokens followed by one more; both borrowed and outliving the predicate.
class CompositePredicate final : public TuplePredicate {
public:
    CompositePredicate(const TuplePredicate* parent, const PredicateToken* token)
        : Parent(parent), Token(token) {}
    bool ForEachToken(TokenProcessor& processor) const override;
    bool ForLastToken(TokenProcessor& processor) const override;
    int Compare(const TuplePredicate& other) const override;
    int CompareComposite(const TuplePredicate& parent, const PredicateToken& token) const override;

private:
    const TuplePredicate* Parent;
    const PredicateToken* Token;
};

// A run of token addresses [Begin, End), borrowed.
class RangedPredicate : public TuplePredicate {
public:
    RangedPredicate(const PredicateToken* const* begin, const PredicateToken* const* end)
        : Begin(begin), End(end) {}
    bool ForEachToken(TokenProcessor& processor) const override;
    bool ForLastToken(TokenProcessor& processor) const override;
    int Compare(const TuplePredicate& other) const override;
    int CompareComposite(const TuplePredicate& parent, const PredicateToken& token) const override;

    size_t GetTokenCount() const { return static_cast<size_t>(End - Begin); }

protected:
    class Comparer;

    const PredicateToken* const* Begin;
    const PredicateToken* const* End;
};

// A predicate of tokens interned in one dictionary, which made it and owns it (see
// PredicateDictionary::Compile); tokens of one dictionary compare by address first.
class CompliedPredicate final : public RangedPredicate {
private:
    friend class PredicateDictionary;

    CompliedPredicate() : RangedPredicate(nullptr, nullptr) {}
    void Append(const PredicateToken* token) { Tokens.push_back(token); }
    // Trims the vector to its tokens and points the run at it.
    void Seal();

    std::vector<const PredicateToken*> Tokens;
};

// A predicate read from its text form, which it borrows: "" is the root, otherwise groups of a
// separator ("." or "^") and a token text. The text is parsed on every use, without allocating.
class RenderedPredicate final : public TuplePredicate {
public:
    // Validates the text (Validate) and throws its error.
    explicit RenderedPredicate(const std::string* text);

    // Throws Common::Error 0x00FA0001 (number parameter "TraceLevel" 1) when the text does not
    // start with a separator or is a lone separator; the empty text is the root.
    static void Validate(const std::string& text);

    const std::string& GetText() const { return *Text; }

    bool ForEachToken(TokenProcessor& processor) const override;
    bool ForLastToken(TokenProcessor& processor) const override;
    int Compare(const TuplePredicate& other) const override;
    int CompareComposite(const TuplePredicate& parent, const PredicateToken& token) const override;

private:
    const std::string* Text;
};

// Seed 0 folded with every token in order (the root hashes to 0); equal predicates of any kinds
// hash equally. With ArePredicatesEqual the hash and equality of tables keyed by predicates.
uint64_t HashPredicate(const TuplePredicate& predicate);
bool ArePredicatesEqual(const TuplePredicate& a, const TuplePredicate& b);

}  // namespace Por::Flat
