/*
 * Checks how predicates are enumerated, ordered and hashed, and that the way a path is held makes
 * no difference. Forms supplies each path as text, as a composite chain and in compiled form, and
 * the tests run the same expectation over the kinds and often over each pair of kinds. Recording
 * processors copy what the enumeration offers, so tokens can be compared after the walk. Order and
 * hash are both defined by the tokens offered, which is why empty tokens, trailing separators and
 * the root have cases of their own.
 */
#include "dml/tuples/predicate.h"

#include "common/error.h"
#include "dml/tuples/predicate_dictionary.h"
#include "predicate_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

using Por::Flat::PredicateToken;
using Por::Flat::RenderedPredicate;
using Por::Flat::TokenProcessor;
using TupleTests::Forms;
using TupleTests::Sign;

struct SeenToken {
    std::string Text;
    int32_t Type;
    bool More;
    bool operator==(const SeenToken& other) const {
        return Text == other.Text && Type == other.Type && More == other.More;
    }
};

class TokenRecorder final : public TokenProcessor {
public:
    // Copies the text out of the token, so a record does not depend on how long the token lives,
    // and returns false so that the walk goes on.
    bool Process(const PredicateToken& token, bool more) override {
        Seen.push_back({std::string(token.GetView()), token.GetType(), more});
        return false;
    }
    std::vector<SeenToken> Seen;
};

std::vector<SeenToken> TokensOf(const Por::Flat::TuplePredicate& predicate) {
    TokenRecorder recorder;
    // False is also the answer for a path without tokens, where the processor is not called at
    // all.
    EXPECT_FALSE(predicate.ForEachToken(recorder));
    return recorder.Seen;
}

TEST(Predicate, TextsConstructOrFailWithTheirMessage) {
    struct Case {
        std::string Text;
        const char16_t* Message;  // null: constructs
    };
    // A text must be empty or start with a separator followed by something. Empty tokens further
    // on are accepted, as in ".a..b", and an escaped dot does not count as a separator at the
    // start.
    const Case cases[] = {
        {"", nullptr},
        {".Name", nullptr},
        {"^Is", nullptr},
        {".Parent^Is", nullptr},
        {".a..b", nullptr},
        {".a.", nullptr},
        {"Name", u"POR: Beginning of unit path 'Name' contains an incorrect symbol."},
        {"&dot;", u"POR: Beginning of unit path '&dot;' contains an incorrect symbol."},
        {".", u"POR: Unit path '.' contains an empty token."},
        {"^", u"POR: Unit path '^' contains an empty token."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        if (c.Message == nullptr) {
            EXPECT_NO_THROW(RenderedPredicate predicate(&c.Text));
            continue;
        }
        // Caught by hand because the code, the message and the trace level are all read from the
        // error itself.
        try {
            RenderedPredicate predicate(&c.Text);
            // Reached only if the constructor returned, which would otherwise pass unnoticed.
            ADD_FAILURE() << "constructed";
        } catch (const Common::Error& error) {
            EXPECT_EQ(error.GetCode(), 0x00FA0001u);
            EXPECT_EQ(error.GetMessage(), Common::String(c.Message));
            EXPECT_EQ(error.GetInfo()->Ops->GetNumberParameter(error.GetInfo(), "TraceLevel"), 1u);
        }
    }
}

// Every kind against every kind, from both sides: the order, and for equal paths the hash.
TEST(Predicate, AllKindsOrderAndHashAlike) {
    // Tokens are compared from the root outward and the first difference decides. Property sorts
    // before trait, so ".Z" precedes "^A"; a shorter name sorts before a longer one, so ".B"
    // precedes ".AA"; characters decide between names of one length. If one path runs out first,
    // it sorts first.
    const std::tuple<std::string, std::string, int> cases[] = {
        {"", "", 0},
        {"", ".A", -1},
        {"", "^A", -1},
        {".A", ".A.B", -1},
        {".B", ".AA", -1},
        {".Z", "^A", -1},
        {".A.B", ".A^Is", -1},
        {".A^B", ".A^C", -1},
        {".Parent^Is", ".Parent^Is", 0},
        {".Name&dot;x", ".Name&dot;x", 0},
        {"^Is.Name", "^Is.Name", 0},
        {".ab", ".ba", -1},
        {".A.B.C", ".A.B", 1},
        // Paths of different depths are decided at their first differing token.
        {".B", ".A^Is", 1},
        {"^Is", ".A^Is", 1},
        {".B.C", ".A^Is.X", 1},
        {".A", ".B.C", -1},
    };
    Por::Flat::PredicateDictionary dictionary;
    for (const auto& [left, right, expected] : cases) {
        const Forms a(left, dictionary), b(right, dictionary);
        // Nine pairings for each case, since each kind may have its own way of comparing with each
        // other kind.
        for (int i = 0; i < Forms::Kinds; ++i) {
            for (int j = 0; j < Forms::Kinds; ++j) {
                SCOPED_TRACE("'" + left + "' " + Forms::KindName(i) + " vs '" + right + "' " +
                             Forms::KindName(j));
                EXPECT_EQ(Sign(a.Get(i).Compare(b.Get(j))), expected);
                // The swapped call may take a different route through the code, so the opposite
                // sign is checked and not assumed.
                EXPECT_EQ(Sign(b.Get(j).Compare(a.Get(i))), -expected);
                // Equal paths must hash alike in all forms. Nothing is asked of the hashes of
                // different paths, which are free to collide.
                if (expected == 0) {
                    EXPECT_EQ(Por::Flat::HashPredicate(a.Get(i)),
                              Por::Flat::HashPredicate(b.Get(j)));
                    EXPECT_TRUE(Por::Flat::ArePredicatesEqual(a.Get(i), b.Get(j)));
                }
            }
        }
    }
}

TEST(Predicate, RootOfEveryKindIsEqualAndFirst) {
    Por::Flat::PredicateDictionary dictionary;
    const Forms root(std::string(), dictionary), name(".Name", dictionary);
    const Por::Flat::HeadPredicate head;
    // With no token to mix in, the hash stays at its starting value of 0.
    EXPECT_EQ(Por::Flat::HashPredicate(head), 0u);
    for (int kind = 0; kind < Forms::Kinds; ++kind) {
        SCOPED_TRACE(Forms::KindName(kind));
        EXPECT_EQ(head.Compare(root.Get(kind)), 0);
        EXPECT_EQ(root.Get(kind).Compare(head), 0);
        EXPECT_LT(head.Compare(name.Get(kind)), 0);
        EXPECT_GT(name.Get(kind).Compare(head), 0);
        EXPECT_EQ(Por::Flat::HashPredicate(root.Get(kind)), 0u);
        TokenRecorder last;
        // The root has no last token: the processor is not called and the result is false, the
        // same as for a walk that was not stopped.
        EXPECT_FALSE(root.Get(kind).ForLastToken(last));
        EXPECT_TRUE(last.Seen.empty());
    }
}

// CompareComposite takes a parent and a token as two arguments and must answer as if they had been
// joined into one predicate first. With the parent ".A" and the token "^Is", the path ".A^Is" has
// to compare as equal.
TEST(Predicate, CompareCompositeMatchesTheBuiltComposite) {
    Por::Flat::PredicateDictionary dictionary;
    const std::string parentTexts[] = {"", ".A", ".Parent"};
    const std::string others[] = {"", ".A", ".A^Is", ".Parent^Is", ".Parent.Is", "^Is", ".B"};
    const std::string isText = "Is";
    const PredicateToken is(isText, Por::Flat::TokenType::Trait);
    for (const std::string& parentText : parentTexts) {
        const Forms parent(parentText, dictionary);
        // Built on the rendered parent for all kinds, while the call under test gets the parent in
        // the same kind as the predicate it is made on.
        const Por::Flat::CompositePredicate built(&parent.Get(0), &is);
        for (const std::string& otherText : others) {
            const Forms other(otherText, dictionary);
            for (int kind = 0; kind < Forms::Kinds; ++kind) {
                SCOPED_TRACE(otherText + " " + Forms::KindName(kind) + " vs " + parentText + "^Is");
                // The expected sign comes from Compare and not from a table, so this test leans on
                // the ordering cases above.
                EXPECT_EQ(Sign(other.Get(kind).CompareComposite(parent.Get(kind), is)),
                          Sign(other.Get(kind).Compare(built)));
            }
        }
    }
}

TEST(Predicate, LastTokenIsTheTraitInEveryKind) {
    Por::Flat::PredicateDictionary dictionary;
    const Forms forms(".Parent^Is", dictionary);
    for (int kind = 0; kind < Forms::Kinds; ++kind) {
        SCOPED_TRACE(Forms::KindName(kind));
        TokenRecorder last;
        EXPECT_FALSE(forms.Get(kind).ForLastToken(last));
        // The trait comes alone and marked as the end, without "Parent" being offered before it.
        EXPECT_EQ(last.Seen, (std::vector<SeenToken>{{"Is", Por::Flat::TokenType::Trait, false}}));
    }
}

TEST(Predicate, TextEnumerationFollowsTheSeparators) {
    struct Case {
        std::string Text;
        std::vector<SeenToken> Tokens;
    };
    // Types are 1 for '.' and 2 for '^'. Two separators in a row enclose an empty token, but one
    // at the very end opens none: ".a." offers only "a", still flagged as followed by more.
    const Case cases[] = {
        {"", {}},
        {".Parent^Is", {{"Parent", 1, true}, {"Is", 2, false}}},
        {".a..b", {{"a", 1, true}, {"", 1, true}, {"b", 1, false}}},
        {".a.", {{"a", 1, true}}},
        {"^x^", {{"x", 2, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Text);
        const RenderedPredicate predicate(&c.Text);
        EXPECT_EQ(TokensOf(predicate), c.Tokens);
    }
}

TEST(Predicate, EnumerationStopsWhenTheProcessorSaysSo) {
    class StopAfterFirst final : public TokenProcessor {
    public:
        // Returns true on the first call only, so a walk that ignored the answer would show up as
        // a higher count.
        bool Process(const PredicateToken&, bool) override { return ++Calls == 1; }
        int Calls = 0;
    };
    Por::Flat::PredicateDictionary dictionary;
    const Forms forms(".A.B^C", dictionary);
    for (int kind = 0; kind < Forms::Kinds; ++kind) {
        SCOPED_TRACE(Forms::KindName(kind));
        StopAfterFirst stop;
        // The processor's true must also come out of ForEachToken, so that a caller can tell a
        // stopped walk from a complete one.
        EXPECT_TRUE(forms.Get(kind).ForEachToken(stop));
        EXPECT_EQ(stop.Calls, 1);
    }
}

TEST(PredicateToken, EqualityOrderAndHash) {
    // Two strings with equal characters and separate storage, so equality cannot rest on the
    // address.
    const std::string ab = "ab", ab2 = "ab", ba = "ba", a = "a";
    const PredicateToken property(ab, 1), sameProperty(ab2, 1), trait(ab, 2), other(ba, 1),
        shorter(a, 1);
    EXPECT_TRUE(property.Equals(sameProperty));
    EXPECT_FALSE(property.Equals(trait));
    EXPECT_LT(Por::Flat::CompareTokens(property, trait), 0);
    // Multiplying by -1 turns this into a check for greater: the type decides before the
    // characters, so the trait "ab" follows the property "ba".
    EXPECT_LT(Por::Flat::CompareTokens(trait, other) * -1, 0);
    EXPECT_LT(Por::Flat::CompareTokens(property, other), 0);
    // A name that is the beginning of another sorts before it.
    EXPECT_LT(Por::Flat::CompareTokens(shorter, property), 0);
    EXPECT_EQ(property.ComputeHash(), sameProperty.ComputeHash());
    EXPECT_NE(property.ComputeHash(), trait.ComputeHash());

    // seed ^= v + 0x9e3779b9 + (seed << 6) + (seed >> 2) over the type, then each byte.
    uint64_t expected = 0;
    // The type goes in first, which is what separates a property from a trait of the same text:
    // from 0, type 1 gives 0x9e3779ba before the first character is mixed in. The values are 64
    // bits wide so that the left shift keeps its upper bits.
    for (uint64_t v : {uint64_t{1}, uint64_t{'a'}, uint64_t{'b'}})
        expected ^= v + 0x9e3779b9ull + (expected << 6) + (expected >> 2);
    EXPECT_EQ(property.ComputeHash(), expected);
}

}  // namespace

namespace {

// A text ending in a separator offers its last token with "more" set; it still orders exactly as
// the tokens it offers, so it equals itself and the same path without the separator.
TEST(Predicate, TrailingSeparatorsOrderByTheOfferedTokens) {
    Por::Flat::PredicateDictionary dictionary;
    const std::string trailing = ".a.", plain = ".a", longer = ".a.b";
    // Three texts around one trailing separator: ".a." must equal ".a" and precede ".a.b", because
    // it offers the single token "a".
    const RenderedPredicate t(&trailing), p(&plain), l(&longer);
    const Por::Flat::CompliedPredicate* compiled = dictionary.Compile(t);
    // The casts give the braced list one element type, which the loop needs to deduce it.
    for (const Por::Flat::TuplePredicate* x :
         {static_cast<const Por::Flat::TuplePredicate*>(&t),
          static_cast<const Por::Flat::TuplePredicate*>(compiled)}) {
        EXPECT_EQ(x->Compare(t), 0);
        EXPECT_EQ(t.Compare(*x), 0);
        EXPECT_EQ(x->Compare(p), 0);
        EXPECT_EQ(p.Compare(*x), 0);
        EXPECT_LT(x->Compare(l), 0);
        EXPECT_GT(l.Compare(*x), 0);
    }
    // Follows from the equality above: paths that compare as equal must hash alike, so the "more"
    // flag may not enter the hash.
    EXPECT_EQ(Por::Flat::HashPredicate(t), Por::Flat::HashPredicate(p));
    TokenRecorder last;
    // Here the flag is false although the full walk over the same text sets it, because nothing is
    // offered after the last token.
    t.ForLastToken(last);
    EXPECT_EQ(last.Seen, (std::vector<SeenToken>{{"a", Por::Flat::TokenType::Property, false}}));
}

}  // namespace
