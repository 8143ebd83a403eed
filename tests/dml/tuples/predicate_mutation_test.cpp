// Predicate texts come from foreign Predicate rows, so any bytes may arrive. Mutated texts go
// through construction, enumeration, comparison, hashing, rendering, compiling and registration;
// nothing may crash, every token handed out must lie inside the text, and a refused text must
// leave the registry as it was.
#include "common/error.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/predicate.h"
#include "dml/tuples/predicate_dictionary.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Por::Flat::PredicateToken;
using Por::Flat::RenderedPredicate;

// Holds a copy of the characters, so recorded and expected tokens compare by value.
struct OfferedToken {
    std::string Text;
    int32_t Type;
    bool More;
    bool operator==(const OfferedToken& other) const {
        return Text == other.Text && Type == other.Type && More == other.More;
    }
};

// Records tokens and checks that each lies inside [begin, end).
class BoundedRecorder final : public Por::Flat::TokenProcessor {
public:
    BoundedRecorder(const char* begin, const char* end) : Begin(begin), End(end) {}
    bool Process(const PredicateToken& token, bool more) override {
        const char* text = token.GetText();
        // The order of the checks matters: text <= End comes before the subtraction, which would
        // otherwise turn negative and become a huge size_t. An empty token may sit exactly at End.
        // Once false, Inside stays false.
        Inside = Inside && text >= Begin && text <= End && token.GetLength() <= size_t(End - text);
        // The characters are read only after the bounds hold, so a bad token is reported by the
        // flag and not by a stray read.
        if (Inside)
            Tokens.push_back({std::string(token.GetView()), token.GetType(), more});
        // False asks the enumeration to go on; true would stop it.
        return false;
    }
    const char* Begin;
    const char* End;
    bool Inside = true;
    std::vector<OfferedToken> Tokens;
};

// The tokens as the pieces between separators: every separator opens one; a separator that ends
// the text opens nothing, and then the token before it is offered as followed by more.
std::vector<OfferedToken> ExpectedTokens(const std::string& text) {
    // Works on separator positions, independently of the enumeration under test. For ".a..b" they
    // are 0, 2 and 3, which gives "a", "" and "b". Characters before the first separator would be
    // skipped, so callers pass only texts that validate.
    std::vector<size_t> separators;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '.' || text[i] == '^')
            separators.push_back(i);
    }
    std::vector<OfferedToken> tokens;
    if (text.size() <= 1)
        return tokens;
    for (size_t k = 0; k < separators.size(); ++k) {
        const size_t start = separators[k] + 1;
        if (start == text.size())
            break;
        // A token ends at the next separator or at the end of the text. In ".a." the token "a"
        // ends at 2 while the size is 3, so it is marked as followed by more although nothing
        // comes after it.
        const size_t end = k + 1 < separators.size() ? separators[k + 1] : text.size();
        tokens.push_back({text.substr(start, end - start), text[separators[k]] == '.' ? 1 : 2,
                          end != text.size()});
    }
    return tokens;
}

// Tells whether a text is exactly what rendering its tokens gives: no empty token and no separator
// at the end. The root's empty text counts as plain.
bool IsPlainPath(const std::string& text, const std::vector<OfferedToken>& tokens) {
    if (text.empty())
        return true;
    // Needs its own check because a final separator adds no empty token: ".a." yields just "a" and
    // would pass the loop below.
    if (text.back() == '.' || text.back() == '^')
        return false;
    for (const OfferedToken& token : tokens) {
        if (token.Text.empty())
            return false;
    }
    return true;
}

// The loads do nothing, so the registry starts empty, needs no connection and holds only what the
// test registers.
class MutationRegistry final : public Dml::IndexedPredicateRegistry {
public:
    using IndexedPredicateRegistry::IndexedPredicateRegistry;
    void Load(Data::Connection&) override {}
    void LoadSubjects(Data::Connection&,
                      const std::vector<std::pair<int32_t, Common::Guid>>&) override {}
};

// Applies one to four random edits to a copy of a seed; random is taken by reference so that its
// sequence runs on from call to call.
std::string Mutate(std::string text, std::mt19937& random, const std::vector<std::string>& seeds) {
    // The separators are listed twice so that they are drawn twice as often as the other bytes.
    // The elements are single chars, so sizeof gives their count.
    static const char interesting[] = {'.', '^', '.', '^', '&', '\0', '\xFF', 'a', 'Z', ';'};
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
        // May equal the size, which is right for inserting at the end; the erasing and overwriting
        // cases step back by one then.
        const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
        switch (random() % 6) {
        case 0:
            text.insert(at, 1, interesting[random() % sizeof interesting]);
            break;
        case 1:
            text.insert(at, 1, static_cast<char>(random() & 0xFF));
            break;
        case 2:
            if (!text.empty())
                text.erase(at == text.size() ? at - 1 : at, 1);
            break;
        case 3:
            if (!text.empty())
                text[at == text.size() ? at - 1 : at] = interesting[random() % sizeof interesting];
            break;
        case 4: {
            const std::string& other = seeds[random() % seeds.size()];
            // Inserts a prefix of another seed, from nothing up to the whole of it, so pieces of
            // valid paths meet in the middle of a text.
            text.insert(at, other.substr(0, random() % (other.size() + 1)));
            break;
        }
        default:
            text = text.substr(0, at);
            break;
        }
    }
    return text.size() > 200 ? text.substr(0, 200) : text;
}

TEST(PredicateMutation, ArbitraryTextsNeitherCrashNorReadOutside) {
    const std::vector<std::string> seeds = {
        "",
        ".Name",
        "^Is",
        ".Parent^Is",
        ".a..b",
        ".a.",
        "Name",
        ".",
        "^",
        ".Environment.TraceTag-F2DDF02B-8A9C-407D-856E-B9C2B5AAA044",
        ".Name&dot;x^Is&roof;",
        "^Source.Details.MachineName"};
    Por::Flat::PredicateDictionary dictionary;
    MutationRegistry registry(dictionary);
    std::vector<std::unique_ptr<std::string>> kept;  // plain paths, compared pairwise
    // A fixed seed, used without library distributions, gives the same texts on each run, so a
    // failing round can be repeated.
    std::mt19937 random(1212);
    int32_t nextId = 1;
    int refused = 0;
    for (int round = 0; round < 20000; ++round) {
        // Lives for one round while the dictionary and the registry live on, so whatever they keep
        // must not point into it.
        const std::string text = Mutate(seeds[random() % seeds.size()], random, seeds);
        // PrintToString escapes zero and other unprintable bytes, which would garble the trace.
        SCOPED_TRACE(::testing::PrintToString(text));

        bool valid = true;
        try {
            RenderedPredicate::Validate(text);
        } catch (const Common::Error& error) {
            valid = false;
            EXPECT_EQ(error.GetCode(), 0x00FA0001u);
        }
        // Restates the rule on its own: the empty text is the root, and any other needs a leading
        // separator and at least one more character. ".." passes, "." and "a" do not.
        EXPECT_EQ(valid, text.empty() || (text.size() > 1 && (text[0] == '.' || text[0] == '^')));

        // A refused text changes nothing in the registry; an accepted one takes the next id.
        try {
            EXPECT_EQ(registry.RegisterPredicate(text), nextId);
            ++nextId;
            EXPECT_TRUE(valid);
        } catch (const Common::Error&) {
            EXPECT_FALSE(valid);
            ++refused;
        }
        if (!valid) {
            // An id that has not been given out yet, so finding nothing under it shows that the
            // refused add left no entry.
            EXPECT_THROW(registry.AddPredicate(nextId + 5, text), Common::Error);
            EXPECT_EQ(registry.FindPredicateById(nextId + 5), nullptr);
            continue;
        }

        const RenderedPredicate predicate(&text);
        BoundedRecorder all(text.data(), text.data() + text.size());
        // False means that the processor never asked to stop, so the walk covered the whole text.
        EXPECT_FALSE(predicate.ForEachToken(all));
        ASSERT_TRUE(all.Inside) << "a token reaches outside the text";
        EXPECT_EQ(all.Tokens, ExpectedTokens(text));
        BoundedRecorder last(text.data(), text.data() + text.size());
        predicate.ForLastToken(last);
        ASSERT_TRUE(last.Inside) << "the last token reaches outside the text";
        ASSERT_EQ(last.Tokens.size(), all.Tokens.empty() ? 0u : 1u);
        if (!all.Tokens.empty()) {
            EXPECT_EQ(last.Tokens[0].Text, all.Tokens.back().Text);
            EXPECT_EQ(last.Tokens[0].Type, all.Tokens.back().Type);
            // The last token is offered as followed by nothing even for ".a.", where the full walk
            // sets the flag. That is why only text and type are compared with the walk's last
            // token.
            EXPECT_FALSE(last.Tokens[0].More);
        }

        const Por::Flat::CompliedPredicate* compiled = dictionary.Compile(predicate);
        EXPECT_EQ(compiled->GetTokenCount(), all.Tokens.size());
        // Holds for paths with empty tokens too, because compiling keeps them and the hash sees
        // the same tokens in both forms.
        EXPECT_EQ(Por::Flat::HashPredicate(*compiled), Por::Flat::HashPredicate(predicate));
        EXPECT_EQ(predicate.Compare(predicate), 0);
        EXPECT_EQ(compiled->Compare(*compiled), 0);

        const std::string& rendered = dictionary.Render(predicate);
        const RenderedPredicate again(&rendered);  // a rendered text always validates
        // Rendering a rendered text changes nothing and finds the same string object. For ".." the
        // only token is empty, so the root's text is what remains.
        EXPECT_EQ(&dictionary.Render(again), &rendered);
        EXPECT_TRUE(IsPlainPath(rendered, ExpectedTokens(rendered)));

        if (IsPlainPath(text, all.Tokens)) {
            EXPECT_EQ(rendered, text);
            EXPECT_EQ(compiled->Compare(predicate), 0);
            EXPECT_EQ(predicate.Compare(*compiled), 0);
            // The two lookups are compared with each other and not with the id just given: a text
            // that comes up again is registered under a further id.
            EXPECT_EQ(registry.FindPredicateIdByText(text), registry.FindPredicateId(*compiled));
            // The limit keeps the pairwise part at no more than 90,000 pairs.
            if (kept.size() < 300)
                kept.push_back(std::make_unique<std::string>(text));
        }
    }
    // Guards the test itself: without enough refused texts the checks on the unchanged registry
    // would hardly run.
    EXPECT_GT(refused, 100) << "the mutations reach the refusals";

    // Plain paths: every kind orders every pair the same way, from both sides.
    std::vector<std::unique_ptr<RenderedPredicate>> rendered;
    std::vector<const Por::Flat::CompliedPredicate*> compiled;
    for (const auto& text : kept) {
        rendered.push_back(std::make_unique<RenderedPredicate>(text.get()));
        compiled.push_back(dictionary.Compile(*rendered.back()));
    }
    // Compare promises a sign, not a size, so results are reduced to -1, 0 or 1 before they are
    // compared.
    auto sign = [](int v) { return (v > 0) - (v < 0); };
    for (size_t i = 0; i < kept.size(); ++i) {
        for (size_t j = 0; j < kept.size(); ++j) {
            // Text against text sets the reference; the mixed pairs must agree with it and the
            // swapped pair must give its opposite.
            const int order = sign(rendered[i]->Compare(*rendered[j]));
            ASSERT_EQ(sign(compiled[i]->Compare(*rendered[j])), order)
                << *kept[i] << " " << *kept[j];
            ASSERT_EQ(sign(rendered[i]->Compare(*compiled[j])), order)
                << *kept[i] << " " << *kept[j];
            ASSERT_EQ(sign(rendered[j]->Compare(*rendered[i])), -order)
                << *kept[i] << " " << *kept[j];
            // Among plain paths different texts mean different tokens, so zero is allowed only for
            // equal texts. The list may hold the same text twice, so i and j need not be equal.
            ASSERT_EQ(order == 0, *kept[i] == *kept[j]);
        }
    }
}

}  // namespace
