#pragma once
// Por::Flat::PredicateDictionary interns what predicates are made of: escaped token texts,
// tokens, the POR names (Por::Title) of tokens, predicate texts and compiled predicates. Each
// exists once per dictionary and keeps its address until the dictionary is destroyed; callers
// keep addresses, never ownership. Every operation takes the dictionary's own lock, so one
// dictionary may be shared by any number of threads; tokens are complete (hash, owner and title
// set) before they are handed out. Nothing is ever removed.
//
// A POR name becomes a token text by replacing every "." with "&dot;" and then every "^" with
// "&roof;"; a token text becomes a name by the reverse, "&dot;" first. A name that already holds
// "&dot;" or "&roof;" therefore does not come back unchanged.
#include "common/mutex.h"
#include "common/non_copyable.h"
#include "dml/tuples/predicate.h"

#include <memory>
#include <string>

namespace Por {
class Title;
}

namespace Por::Flat {

class PredicateDictionary : public Common::NonCopyable {
public:
    PredicateDictionary();
    ~PredicateDictionary() override;

    // The interned property (type 1) or trait (type 2) token of a name. The caller's title is
    // only read: its hash is used when set and computed here otherwise.
    const PredicateToken* GetPropertyToken(const Por::Title& name);
    const PredicateToken* GetTraitToken(const Por::Title& name);
    // The escaped text of a name.
    const std::string* GetNameText(const Por::Title& name);
    // This dictionary's token equal to the given one (which is only read).
    const PredicateToken* InternToken(const PredicateToken& token);
    // The name a token stands for: its text unescaped.
    const Por::Title* GetTitle(const PredicateToken& token);
    // The text form of a predicate; tokens with an empty text are left out. Rendering a path
    // twice gives the same string object.
    const std::string& Render(const TuplePredicate& predicate);
    // A new compiled predicate of the same tokens, empty texts included; every call makes one.
    const CompliedPredicate* Compile(const TuplePredicate& predicate);

    class PredicateComposition;

private:
    class CompositionBuilder;
    class CompiledPredicateBuilder;
    struct Store;

    const PredicateToken* InternLocked(const PredicateToken& token);
    const PredicateToken* NameToken(const Por::Title& name, int32_t type);

    Mutex Lock;
    std::unique_ptr<Store> State;
};

}  // namespace Por::Flat
