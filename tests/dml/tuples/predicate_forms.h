#pragma once
// Builds one path in each of the ways a predicate is held: its text, a chain of parent-plus-token
// predicates over tokens of its own, and the dictionary's compiled form. Used by the predicate,
// tuple and registry tests to check that all kinds behave alike.
#include "dml/tuples/predicate.h"
#include "dml/tuples/predicate_dictionary.h"

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TupleTests {

// The tokens of a well-formed text: (type, text) per group of separator and name.
inline std::vector<std::pair<int32_t, std::string>> SplitPath(const std::string& text) {
    std::vector<std::pair<int32_t, std::string>> tokens;
    for (size_t i = 0; i < text.size();) {
        const int32_t type =
            text[i] == '.' ? Por::Flat::TokenType::Property : Por::Flat::TokenType::Trait;
        size_t end = text.find_first_of(".^", i + 1);
        if (end == std::string::npos)
            end = text.size();
        tokens.emplace_back(type, text.substr(i + 1, end - i - 1));
        i = end;
    }
    return tokens;
}

// A chain of composite predicates over a head, one level per token.
class Chain {
public:
    explicit Chain(const std::string& text) {
        const Por::Flat::TuplePredicate* current = &Head;
        for (auto& [type, name] : SplitPath(text)) {
            const std::string& kept = Texts.emplace_back(name);
            Tokens.push_back(std::make_unique<Por::Flat::PredicateToken>(kept, type));
            Levels.push_back(
                std::make_unique<Por::Flat::CompositePredicate>(current, Tokens.back().get()));
            current = Levels.back().get();
        }
        Top = current;
    }
    const Por::Flat::TuplePredicate& Get() const { return *Top; }

private:
    Por::Flat::HeadPredicate Head;
    std::deque<std::string> Texts;
    std::vector<std::unique_ptr<Por::Flat::PredicateToken>> Tokens;
    std::vector<std::unique_ptr<Por::Flat::CompositePredicate>> Levels;
    const Por::Flat::TuplePredicate* Top = nullptr;
};

// The three forms of one text; the compiled one belongs to the given dictionary.
class Forms {
public:
    Forms(const std::string& text, Por::Flat::PredicateDictionary& dictionary)
        : Text(std::make_unique<std::string>(text)),
          Rendered(Text.get()),
          Composite(text),
          Compiled(dictionary.Compile(Rendered)) {}

    // 0 rendered, 1 composite chain, 2 compiled.
    const Por::Flat::TuplePredicate& Get(int kind) const {
        return kind == 0   ? static_cast<const Por::Flat::TuplePredicate&>(Rendered)
               : kind == 1 ? Composite.Get()
                           : *Compiled;
    }
    static constexpr int Kinds = 3;
    static const char* KindName(int kind) {
        return kind == 0 ? "rendered" : kind == 1 ? "composite" : "compiled";
    }

private:
    std::unique_ptr<std::string> Text;
    Por::Flat::RenderedPredicate Rendered;
    Chain Composite;
    const Por::Flat::CompliedPredicate* Compiled;
};

inline int Sign(int value) { return (value > 0) - (value < 0); }

}  // namespace TupleTests
