/*
 * Checks the dictionary that turns names into tokens and paths into text or compiled predicates.
 * The recurring question is identity: most comparisons are of addresses, since one name and type
 * must lead to one token and one path to one string object, however it was reached. Tokens come
 * from names or from interning tokens made elsewhere, predicates are built over them, and Render
 * and Compile take those predicates back to the same dictionary. Each test starts with a fresh
 * dictionary, so no test relies on what another interned.
 */
#include "dml/tuples/predicate_dictionary.h"

#include "por/unit/title.h"
#include "predicate_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Por::Flat::PredicateDictionary;
using Por::Flat::PredicateToken;
namespace TokenType = Por::Flat::TokenType;

// Goes through std::string on purpose: a title made this way has Hash 0, while one made from a
// literal already has its hash.
Por::Title Owned(const char* text) { return Por::Title(std::string(text)); }

TEST(PredicateDictionary, OnePathRendersToOneStringObject) {
    PredicateDictionary dictionary;
    const Por::Flat::HeadPredicate head;
    EXPECT_EQ(dictionary.Render(head), "");
    // Compares addresses, not characters: the second call must return the very string the first
    // one did.
    EXPECT_EQ(&dictionary.Render(head), &dictionary.Render(head));

    const Por::Title parentName = Owned("Parent"), isName = Owned("Is");
    // Each level takes the address of the one before it, so head and parent are named locals that
    // outlive the levels above them.
    const Por::Flat::CompositePredicate parent(&head, dictionary.GetPropertyToken(parentName));
    const Por::Flat::CompositePredicate parentIs(&parent, dictionary.GetTraitToken(isName));
    const std::string& text = dictionary.Render(parentIs);
    EXPECT_EQ(text, ".Parent^Is");

    // A second string with the same characters but its own storage, so the match below can come
    // only from the path's content.
    const std::string copy = ".Parent^Is";
    const Por::Flat::RenderedPredicate rendered(&copy);
    EXPECT_EQ(&dictionary.Render(rendered), &text);
    const TupleTests::Forms forms(copy, dictionary);
    for (int kind = 0; kind < TupleTests::Forms::Kinds; ++kind)
        EXPECT_EQ(&dictionary.Render(forms.Get(kind)), &text) << TupleTests::Forms::KindName(kind);
}

TEST(PredicateDictionary, NamesEscapeIntoTokenTextsAndBack) {
    struct Case {
        const char* Name;
        const char* Text;
        const char* Back;  // the name the token stands for
    };
    // Only the two separators are escaped, '.' to "&dot;" and '^' to "&roof;". '&' itself is left
    // alone, so "a&dot;b" and "a.b" share one text and both read back as "a.b".
    const Case cases[] = {
        {"Name", "Name", "Name"},
        {"Name.x", "Name&dot;x", "Name.x"},
        {"a^b.c", "a&roof;b&dot;c", "a^b.c"},
        {"..", "&dot;&dot;", ".."},
        {"", "", ""},
        // Texts that already look escaped do not come back unchanged.
        {"a&dot;b", "a&dot;b", "a.b"},
        {"&roof;", "&roof;", "^"},
    };
    PredicateDictionary dictionary;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Por::Title name = Owned(c.Name);
        EXPECT_EQ(*dictionary.GetNameText(name), c.Text);
        const PredicateToken* property = dictionary.GetPropertyToken(name);
        const PredicateToken* trait = dictionary.GetTraitToken(name);
        EXPECT_NE(property, trait);
        EXPECT_EQ(property->GetType(), TokenType::Property);
        EXPECT_EQ(trait->GetType(), TokenType::Trait);
        // GetText returns a char pointer, so this compares addresses: the property and the trait
        // share one buffer, which is also the one GetNameText hands out.
        EXPECT_EQ(property->GetText(), trait->GetText()) << "one text for both tokens";
        EXPECT_EQ(property->GetText(), dictionary.GetNameText(name)->data());
        ASSERT_NE(property->GetTitle(), nullptr);
        EXPECT_STREQ(property->GetTitle()->GetText(), c.Back);
        EXPECT_EQ(dictionary.GetTitle(*property), property->GetTitle());
        EXPECT_EQ(property->GetOwner(), &dictionary);
        EXPECT_EQ(property->GetHash(), property->ComputeHash());
        // A stored hash of 0 is what a token has before it is hashed. The type is mixed in before
        // the characters, so even the empty name gets a non-zero hash.
        EXPECT_NE(property->GetHash(), 0u);
        EXPECT_EQ(name.Hash, 0u) << "the caller's title is only read";
        EXPECT_EQ(dictionary.GetPropertyToken(name), property);
    }
}

TEST(PredicateDictionary, TitlesWithAndWithoutHashFindOneToken) {
    PredicateDictionary dictionary;
    const Por::Title literal("Status");
    const Por::Title owned = Owned("Status");
    // The test needs one title with a ready hash and one without; if the literal had none, both
    // lookups would take the same route and prove nothing.
    ASSERT_NE(literal.Hash, 0u);
    EXPECT_EQ(dictionary.GetPropertyToken(literal), dictionary.GetPropertyToken(owned));
}

TEST(PredicateDictionary, ForeignTokensInternOnce) {
    PredicateDictionary one, two;
    const PredicateToken* foreign = one.GetTraitToken(Owned("Is"));
    const PredicateToken* interned = two.InternToken(*foreign);
    EXPECT_NE(interned, foreign);
    EXPECT_EQ(interned->GetOwner(), &two);
    EXPECT_TRUE(interned->Equals(*foreign));
    EXPECT_EQ(two.InternToken(*foreign), interned);
    // A token the dictionary already owns comes back as itself, not as a copy.
    EXPECT_EQ(two.InternToken(*interned), interned);
    // Lookup by name and interning share one store, so neither order of calls can create a second
    // token.
    EXPECT_EQ(two.GetTraitToken(Owned("Is")), interned);

    const std::string text = "Is";
    // Belongs to no dictionary and has no hash yet, so the lookup must work the hash out without
    // writing it back.
    const PredicateToken loose(text, TokenType::Trait);
    EXPECT_EQ(two.InternToken(loose), interned);
    EXPECT_EQ(loose.GetHash(), 0u) << "a caller's token is only read";
    EXPECT_STREQ(two.GetTitle(loose)->GetText(), "Is");
}

TEST(PredicateDictionary, EmptyTokensRenderWithoutAndCompileWith) {
    PredicateDictionary dictionary;
    const std::string text = ".a..b";
    const Por::Flat::RenderedPredicate rendered(&text);
    // The path has the tokens "a", "" and "b". Rendering drops the empty one together with its
    // separator, while compiling keeps it and counts three.
    EXPECT_EQ(dictionary.Render(rendered), ".a.b");
    const Por::Flat::CompliedPredicate* compiled = dictionary.Compile(rendered);
    EXPECT_EQ(compiled->GetTokenCount(), 3u);
    EXPECT_EQ(compiled->Compare(rendered), 0);
    const std::string shorter = ".a.b";
    const Por::Flat::RenderedPredicate withoutEmpty(&shorter);
    // The second tokens already differ, "" against "b", so a path with empty tokens is not equal
    // to its own rendering.
    EXPECT_NE(compiled->Compare(withoutEmpty), 0);
}

TEST(PredicateDictionary, CompilingTwiceGivesTwoEqualPredicates) {
    PredicateDictionary dictionary;
    const std::string text = ".Parent^Is";
    const Por::Flat::RenderedPredicate rendered(&text);
    const Por::Flat::CompliedPredicate* first = dictionary.Compile(rendered);
    const Por::Flat::CompliedPredicate* second = dictionary.Compile(rendered);
    // Compiled predicates are not shared as tokens and rendered texts are, so equality must be
    // asked through Compare and not by pointer. The dictionary owns both, and nothing is deleted
    // here.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->Compare(*second), 0);
    EXPECT_EQ(dictionary.Render(*first), text);
}

}  // namespace
