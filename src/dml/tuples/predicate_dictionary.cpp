/*
 * Turns tokens and names from callers into shared objects with stable addresses, so that equal
 * tokens become one object and equal paths share one rendered text. The Get, Intern, Render and
 * Compile methods take Lock and then work on the Store; InternLocked and NameToken expect it to be
 * held already. New tokens pass through InternLocked, which first settles the text and title they
 * point to. Rendering walks a tree of path texts, while compiling collects interned tokens into a
 * run. Entries accumulate until the dictionary is destroyed, so the pointers and references handed
 * out are valid that long.
 */
#include "dml/tuples/predicate_dictionary.h"

#include "por/unit/title.h"

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace Por::Flat {

namespace Detail {

// Replaces every occurrence of from, scanning on behind each inserted text.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search text must not be empty, since it would be found again at each position and the
    // loop would not end. For "A.B" the dot at 1 becomes "&dot;", and scanning resumes at 6, on
    // the B.
    size_t position = 0;
    while ((position = text.find(from, position)) != std::string::npos) {
        text.replace(position, from.size(), to);
        position += to.size();
    }
}

}  // namespace Detail

namespace {

const std::string DotText = ".";
const std::string DotEscape = "&dot;";
const std::string RoofText = "^";
const std::string RoofEscape = "&roof;";

// Keeps separators out of token texts, so a rendered path splits at its real steps: "A.B^C"
// becomes "A&dot;B&roof;C".
std::string EscapeName(std::string_view name) {
    std::string text(name);
    Detail::ReplaceAll(text, DotText, DotEscape);
    Detail::ReplaceAll(text, RoofText, RoofEscape);
    return text;
}

// A title's text ends at its first NUL, so an unescaped token text is cut there too.
std::string UnescapeText(std::string_view text) {
    std::string name(text.substr(0, text.find('\0')));
    Detail::ReplaceAll(name, DotEscape, DotText);
    Detail::ReplaceAll(name, RoofEscape, RoofText);
    return name;
}

// Owned texts: by length, then by bytes.
struct TextOrder {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

// The overloads taking plain characters let a title be looked up before one is built. They must
// order exactly as the title pair does, or lookups would miss.
struct TitleOrder {
    using is_transparent = void;
    bool operator()(const Por::Title& a, const Por::Title& b) const {
        return std::strcmp(a.GetText(), b.GetText()) < 0;
    }
    bool operator()(const Por::Title& a, const char* b) const {
        return std::strcmp(a.GetText(), b) < 0;
    }
    bool operator()(const char* a, const Por::Title& b) const {
        return std::strcmp(a, b.GetText()) < 0;
    }
};

// Hashes by content, so a caller's temporary token finds the interned one; an interned token
// answers from its cached hash.
struct TokenPointerHash {
    size_t operator()(const PredicateToken* token) const { return token->ComputeHash(); }
};
struct TokenPointerEqual {
    bool operator()(const PredicateToken* a, const PredicateToken* b) const {
        return a->Equals(*b);
    }
};
struct TokenPointerOrder {
    bool operator()(const PredicateToken* a, const PredicateToken* b) const {
        return CompareTokens(*a, *b) < 0;
    }
};

// A caller's name looked up without copying it: its text and its title hash.
struct NameProbe {
    std::string_view Text;
    uint64_t Hash;
};
// Both overloads must yield the same value for the same name, or a probe would miss its entry. The
// stored string is therefore hashed with its terminating NUL counted in the length.
struct NameHash {
    using is_transparent = void;
    size_t operator()(const std::string& name) const {
        return Por::HashName(name.c_str(), static_cast<int32_t>(name.size() + 1));
    }
    size_t operator()(const NameProbe& probe) const { return probe.Hash; }
};
struct NameEqual {
    using is_transparent = void;
    bool operator()(const std::string& a, const std::string& b) const { return a == b; }
    bool operator()(const NameProbe& a, const std::string& b) const { return a.Text == b; }
    bool operator()(const std::string& a, const NameProbe& b) const { return a == b.Text; }
};

// What the dictionary knows of one POR name.
struct NameEntry {
    // The three pointers stay null until first asked for, then serve as a cache.
    const std::string* Text = nullptr;
    const PredicateToken* Property = nullptr;
    const PredicateToken* Trait = nullptr;
};

}  // namespace

// One node of the rendering tree: the text of the path from the root, and a child per token
// that follows it. Parents own their children, so every text keeps its address.
class PredicateDictionary::PredicateComposition {
public:
    explicit PredicateComposition(std::string text) : Text(std::move(text)) {}

    PredicateComposition* Compose(PredicateDictionary& dictionary, const PredicateToken& token) {
        auto found = Children.find(&token);
        if (found != Children.end())
            return found->second.get();
        // The key must be the interned token, because the caller's may be a temporary that is gone
        // once the enumeration moves on.
        const PredicateToken* key = dictionary.InternLocked(token);
        std::string text;
        // Under the node ".A", a trait token "Is" needs 2 + 1 + 2 characters and gives ".A^Is".
        text.reserve(Text.size() + 1 + token.GetLength());
        text += Text;
        text += token.GetType() == TokenType::Property ? '.' : '^';
        text.append(token.GetText(), token.GetLength());
        auto child = std::make_unique<PredicateComposition>(std::move(text));
        return Children.emplace(key, std::move(child)).first->second.get();
    }

    const std::string Text;

private:
    std::map<const PredicateToken*, std::unique_ptr<PredicateComposition>, TokenPointerOrder>
        Children;
};

class PredicateDictionary::CompositionBuilder final : public TokenProcessor {
public:
    CompositionBuilder(PredicateDictionary& dictionary, PredicateComposition* root)
        : Dictionary(dictionary), Current(root) {}
    bool Process(const PredicateToken& token, bool) override {
        // A token without text adds no step and no separator, so ".A..B" renders as ".A.B".
        if (token.GetLength() != 0)
            Current = Current->Compose(Dictionary, token);
        return false;
    }

    PredicateDictionary& Dictionary;
    PredicateComposition* Current;
};

// Unlike CompositionBuilder, this keeps tokens without text, so the compiled run has as many
// tokens as the enumeration offered.
class PredicateDictionary::CompiledPredicateBuilder final : public TokenProcessor {
public:
    CompiledPredicateBuilder(PredicateDictionary& dictionary,
                             std::vector<const PredicateToken*>& tokens)
        : Dictionary(dictionary), Tokens(tokens) {}
    bool Process(const PredicateToken& token, bool) override {
        Tokens.push_back(Dictionary.InternLocked(token));
        return false;
    }

private:
    PredicateDictionary& Dictionary;
    std::vector<const PredicateToken*>& Tokens;
};

// The containers are chosen for stable addresses: set and map nodes and deque elements stay put as
// more are added at the end, and compiled predicates sit behind their own pointers. Tokens is an
// index into TokenStore, which holds the objects.
struct PredicateDictionary::Store {
    std::set<std::string, TextOrder> Texts;
    std::set<Por::Title, TitleOrder> Titles;
    std::deque<PredicateToken> TokenStore;
    std::unordered_set<const PredicateToken*, TokenPointerHash, TokenPointerEqual> Tokens{16};
    std::vector<std::unique_ptr<CompliedPredicate>> Compiled;
    std::unordered_map<std::string, NameEntry, NameHash, NameEqual> Names{16};
    PredicateComposition Root{std::string()};

    const std::string* FindOrAddText(std::string_view text) {
        auto found = Texts.find(text);
        if (found == Texts.end())
            found = Texts.emplace(text).first;
        return &*found;
    }

    const Por::Title* FindOrAddTitle(std::string name) {
        auto found = Titles.find(name.c_str());
        if (found == Titles.end())
            found = Titles.emplace(std::move(name)).first;
        return &*found;
    }

    NameEntry& EntryOf(const Por::Title& name) {
        const char* text = name.GetText();
        // A title hash of 0 counts as not yet computed.
        const NameProbe probe{text, name.Hash != 0 ? name.Hash : Por::HashTitle(name)};
        auto found = Names.find(probe);
        if (found == Names.end())
            found = Names.emplace(std::string(text), NameEntry{}).first;
        return found->second;
    }

    const std::string* TextOf(NameEntry& entry, const Por::Title& name) {
        if (entry.Text == nullptr)
            entry.Text = FindOrAddText(EscapeName(name.GetText()));
        return entry.Text;
    }
};

PredicateDictionary::PredicateDictionary() : State(std::make_unique<Store>()) {}

PredicateDictionary::~PredicateDictionary() = default;

// The caller must hold Lock. A token this dictionary owns returns at once; another is matched by
// type and text, and a new one is created only on a miss.
const PredicateToken* PredicateDictionary::InternLocked(const PredicateToken& token) {
    if (token.Owner == this)
        return &token;
    auto found = State->Tokens.find(&token);
    if (found != State->Tokens.end())
        return *found;
    // The new token borrows the dictionary's copy of the text, not the caller's bytes, which may
    // vanish after the call.
    const std::string* text = State->FindOrAddText(token.GetView());
    const Por::Title* title = State->FindOrAddTitle(UnescapeText(*text));
    PredicateToken& interned = State->TokenStore.emplace_back(*text, token.GetType());
    interned.Hash = token.ComputeHash();
    interned.Owner = this;
    interned.NameTitle = title;
    // If the index cannot grow, the token just added is taken back, so TokenStore holds none that
    // a lookup cannot find. The text and title stay and are reused by a later attempt.
    try {
        State->Tokens.insert(&interned);
    } catch (...) {
        State->TokenStore.pop_back();
        throw;
    }
    return &interned;
}

const PredicateToken* PredicateDictionary::NameToken(const Por::Title& name, int32_t type) {
    NameEntry& entry = State->EntryOf(name);
    // The slot is a reference into the entry, so filling it below lets the next call for this name
    // and type skip escaping and token lookup. A name's property and trait tokens differ but share
    // one text.
    const PredicateToken*& slot = type == TokenType::Property ? entry.Property : entry.Trait;
    if (slot == nullptr) {
        const PredicateToken probe(*State->TextOf(entry, name), type);
        slot = InternLocked(probe);
    }
    return slot;
}

const PredicateToken* PredicateDictionary::GetPropertyToken(const Por::Title& name) {
    MutexLock hold(Lock);
    return NameToken(name, TokenType::Property);
}

const PredicateToken* PredicateDictionary::GetTraitToken(const Por::Title& name) {
    MutexLock hold(Lock);
    return NameToken(name, TokenType::Trait);
}

const std::string* PredicateDictionary::GetNameText(const Por::Title& name) {
    MutexLock hold(Lock);
    return State->TextOf(State->EntryOf(name), name);
}

const PredicateToken* PredicateDictionary::InternToken(const PredicateToken& token) {
    MutexLock hold(Lock);
    return InternLocked(token);
}

const Por::Title* PredicateDictionary::GetTitle(const PredicateToken& token) {
    MutexLock hold(Lock);
    if (token.Owner == this && token.NameTitle != nullptr)
        return token.NameTitle;
    // A foreign token is interned here as a side effect; its title is the unescaped text, "A.B"
    // for "A&dot;B".
    return InternLocked(token)->NameTitle;
}

// For .A^Is the builder moves from the root's empty text to ".A" and then ".A^Is"; a predicate
// without tokens yields the root's text. The reference outlives the lock because node texts are
// constant.
const std::string& PredicateDictionary::Render(const TuplePredicate& predicate) {
    MutexLock hold(Lock);
    CompositionBuilder builder(*this, &State->Root);
    predicate.ForEachToken(builder);
    return builder.Current->Text;
}

const CompliedPredicate* PredicateDictionary::Compile(const TuplePredicate& predicate) {
    MutexLock hold(Lock);
    // The constructor is private and open to this class as a friend, which std::make_unique could
    // not use.
    std::unique_ptr<CompliedPredicate> compiled(new CompliedPredicate());
    CompiledPredicateBuilder builder(*this, compiled->Tokens);
    predicate.ForEachToken(builder);
    // Sealing must follow the last token, since it fixes the run's bounds to the vector's memory.
    // Moving the owning pointer afterwards leaves the predicate, and so those bounds, in place.
    // Each call stores a new predicate, even for a path compiled before.
    compiled->Seal();
    State->Compiled.push_back(std::move(compiled));
    return State->Compiled.back().get();
}

}  // namespace Por::Flat
