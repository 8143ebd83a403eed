/*
 * Keeps in memory the pairing of subject GUIDs and of predicates with integer ids, and two sets of
 * predicate names, indexed and ordered. Ids are either loaded through the Add methods or handed
 * out by the Register methods as the last id plus one. One lock guards this state: lookups take it
 * shared, changes take it exclusively. Predicate texts are rendered and compiled by a dictionary
 * the registry borrows. Nothing here runs a statement; whether a predicate has been stored is just
 * a flag that callers set.
 */
#include "dml/tuples/indexed_predicate_registry.h"

#include <algorithm>

namespace Dml {

namespace {

// Holds the lock shared for its scope, so early returns and exceptions release it too. Copying is
// deleted because a copy would unlock a second time.
class RegistryReadLock {
public:
    explicit RegistryReadLock(Common::RWMutex& mutex) : Held(mutex) { Held.LockShared(); }
    ~RegistryReadLock() { Held.UnlockShared(); }
    RegistryReadLock(const RegistryReadLock&) = delete;
    RegistryReadLock& operator=(const RegistryReadLock&) = delete;

private:
    Common::RWMutex& Held;
};

// The exclusive counterpart. RegisterPredicate and AddPredicate hold one while CompilePredicate
// takes another on the same mutex, so the mutex must let its exclusive owner lock again.
class RegistryWriteLock {
public:
    explicit RegistryWriteLock(Common::RWMutex& mutex) : Held(mutex) { Held.LockExclusive(); }
    ~RegistryWriteLock() { Held.UnlockExclusive(); }
    RegistryWriteLock(const RegistryWriteLock&) = delete;
    RegistryWriteLock& operator=(const RegistryWriteLock&) = delete;

private:
    Common::RWMutex& Held;
};

}  // namespace

// Renders the visited predicate and looks its text up in one of the name sets.
class IndexedPredicateRegistry::PresenseCheck final : public Por::Flat::NullTupleVisitor {
public:
    PresenseCheck(const NameSet& names, Por::Flat::PredicateDictionary& dictionary)
        : Names(&names), Dictionary(&dictionary) {}

    void OnPredicate(const Por::Flat::TuplePredicate& predicate) override {
        // The name sets hold rendered texts, so the predicate has to be rendered by the dictionary
        // before it can be looked up.
        Result = Names->count(Dictionary->Render(predicate)) != 0;
    }

    const NameSet* Names;
    Por::Flat::PredicateDictionary* Dictionary;
    // Remains false for a tuple that shows no predicate.
    bool Result = false;
};

// The dictionary is kept by address and must outlive the registry.
IndexedPredicateRegistry::IndexedPredicateRegistry(Por::Flat::PredicateDictionary& dictionary)
    : Dictionary(&dictionary) {}

IndexedPredicateRegistry::~IndexedPredicateRegistry() = default;

// ---- Subjects

int32_t IndexedPredicateRegistry::FindSubjectId(const Common::Guid& guid) const {
    RegistryReadLock hold(Lock);
    return Subjects.FindId(guid);
}

std::optional<Common::Guid> IndexedPredicateRegistry::FindSubjectById(int32_t id) const {
    RegistryReadLock hold(Lock);
    // Returned as a copy, so the result stays valid when the subject is removed after the lock is
    // released.
    Common::Guid guid;
    if (!Subjects.FindGuid(id, guid))
        return std::nullopt;
    return guid;
}

// The counter moves on only after Add has returned, so an exception from Add uses up no id. The
// GUID is not looked up first.
int32_t IndexedPredicateRegistry::RegisterSubject(const Common::Guid& guid) {
    RegistryWriteLock hold(Lock);
    const int32_t id = LastSubjectId + 1;
    Subjects.Add(id, guid);
    LastSubjectId = id;
    return id;
}

// Takes an id chosen elsewhere. The maximum allows loading in any order: after ids 5, 9, 7 the
// last id is 9, and RegisterSubject gives 10.
void IndexedPredicateRegistry::AddSubject(int32_t id, const Common::Guid& guid) {
    RegistryWriteLock hold(Lock);
    Subjects.Add(id, guid);
    LastSubjectId = std::max(LastSubjectId, id);
}

// Returns the id the subject had, or 0 if it was unknown. LastSubjectId is not lowered, so the
// next registration does not take the freed id.
int32_t IndexedPredicateRegistry::RemoveSubject(const Common::Guid& guid) {
    RegistryWriteLock hold(Lock);
    const int32_t id = Subjects.FindId(guid);
    if (id != 0)
        Subjects.Remove(id, guid);
    return id;
}

// For callers that know both halves of the pair; the result is what Remove reports.
bool IndexedPredicateRegistry::RemoveSubjectEntry(int32_t id, const Common::Guid& guid) {
    RegistryWriteLock hold(Lock);
    return Subjects.Remove(id, guid);
}

// ---- Predicates

const std::string& IndexedPredicateRegistry::RenderPredicate(
    const Por::Flat::TuplePredicate& predicate) {
    // Released on return, while the returned reference goes on pointing at the dictionary's text.
    RegistryWriteLock hold(Lock);
    return Dictionary->Render(predicate);
}

const Por::Flat::CompliedPredicate* IndexedPredicateRegistry::CompilePredicate(
    const std::string& text) {
    RegistryWriteLock hold(Lock);
    // Wraps the caller's text without copying it and lives only for this call.
    const Por::Flat::RenderedPredicate predicate(&text);
    return Dictionary->Compile(predicate);
}

int32_t IndexedPredicateRegistry::FindPredicateId(
    const Por::Flat::TuplePredicate& predicate) const {
    RegistryReadLock hold(Lock);
    // The key is the address of the caller's predicate, often a local one, so the map has to
    // compare the predicates behind the pointers and not the addresses.
    const auto found = PredicateIds.find(&predicate);
    return found == PredicateIds.end() ? 0 : found->second;
}

int32_t IndexedPredicateRegistry::FindPredicateIdByText(const std::string& text) const {
    // Built before any lock is taken; FindPredicateId does the locking.
    const Por::Flat::RenderedPredicate predicate(&text);
    return FindPredicateId(predicate);
}

const Por::Flat::CompliedPredicate* IndexedPredicateRegistry::FindPredicateById(int32_t id) const {
    RegistryReadLock hold(Lock);
    const auto found = PredicatesById.find(id);
    // Null tells that the id is unknown.
    return found == PredicatesById.end() ? nullptr : found->second.Predicate;
}

// Links an id and a predicate both ways; the caller must hold the exclusive lock. A predicate that
// already has an id keeps it in the forward map: if one is paired with 3 and later with 8,
// FindPredicateId still gives 3, while 3 and 8 both lead to the same compiled predicate.
void IndexedPredicateRegistry::PairPredicate(int32_t id,
                                             const Por::Flat::CompliedPredicate* predicate,
                                             bool stored) {
    // The reverse entry goes first, so a failure to add the forward one can be undone whole.
    auto [reverse, added] = PredicatesById.try_emplace(id, PredicateEntry{predicate, stored});
    // A copy taken before the entry is changed, so the stored flag can be carried over below.
    const PredicateEntry previous = reverse->second;
    try {
        const auto forward = PredicateIds.try_emplace(predicate, id).first;
        // Keys are always compiled predicates: a predicate already known keeps its first one.
        reverse->second.Predicate =
            static_cast<const Por::Flat::CompliedPredicate*>(forward->first);
        // A stored id never falls back: pairing it again with stored false keeps the flag, while a
        // new id takes the flag as passed.
        reverse->second.Stored = stored || (!added && previous.Stored);
    } catch (...) {
        // Only an entry made by this call is removed; one that existed before stays as it was.
        if (added)
            PredicatesById.erase(reverse);
        throw;
    }
}

// The new id starts as not stored and stays so until MarkPredicateStored. As with subjects,
// LastPredicateId advances only once the pairing stands.
int32_t IndexedPredicateRegistry::RegisterPredicate(const std::string& text) {
    RegistryWriteLock hold(Lock);
    const Por::Flat::CompliedPredicate* predicate = CompilePredicate(text);
    const int32_t id = LastPredicateId + 1;
    PairPredicate(id, predicate, false);
    LastPredicateId = id;
    return id;
}

// For a predicate that already has an id, which is why it counts as stored at once. The maximum
// keeps later registrations above the loaded ids.
void IndexedPredicateRegistry::AddPredicate(int32_t id, const std::string& text) {
    RegistryWriteLock hold(Lock);
    const Por::Flat::CompliedPredicate* predicate = CompilePredicate(text);
    PairPredicate(id, predicate, true);
    LastPredicateId = std::max(LastPredicateId, id);
}

// An unknown id counts as not stored.
bool IndexedPredicateRegistry::IsPredicateStored(int32_t id) const {
    RegistryReadLock hold(Lock);
    const auto found = PredicatesById.find(id);
    return found != PredicatesById.end() && found->second.Stored;
}

// An unknown id is ignored, without an error.
void IndexedPredicateRegistry::MarkPredicateStored(int32_t id) {
    RegistryWriteLock hold(Lock);
    const auto found = PredicatesById.find(id);
    if (found != PredicatesById.end())
        found->second.Stored = true;
}

// ---- Names

bool IndexedPredicateRegistry::Contains(const NameSet& names, const std::string& text) const {
    // The set arrives as a reference to a member, and its contents are read only once the lock is
    // held.
    RegistryReadLock hold(Lock);
    return names.count(text) != 0;
}

bool IndexedPredicateRegistry::Insert(NameSet& names, const std::string& text) {
    RegistryWriteLock hold(Lock);
    // True only if the name was new, so a caller can tell a first use from a repeat.
    return names.insert(text).second;
}

bool IndexedPredicateRegistry::Erase(NameSet& names, const std::string& text) {
    RegistryWriteLock hold(Lock);
    // False if the name was not in the set.
    return names.erase(text) != 0;
}

bool IndexedPredicateRegistry::IsIndexed(const std::string& text) const {
    return Contains(IndexedNames, text);
}
bool IndexedPredicateRegistry::IsOrdered(const std::string& text) const {
    return Contains(OrderedNames, text);
}
bool IndexedPredicateRegistry::AddIndexed(const std::string& text) {
    return Insert(IndexedNames, text);
}
bool IndexedPredicateRegistry::AddOrdered(const std::string& text) {
    return Insert(OrderedNames, text);
}
bool IndexedPredicateRegistry::RemoveIndexed(const std::string& text) {
    return Erase(IndexedNames, text);
}
bool IndexedPredicateRegistry::RemoveOrdered(const std::string& text) {
    return Erase(OrderedNames, text);
}

// The dictionary guards itself, so rendering needs only the shared lock for the name set.
bool IndexedPredicateRegistry::IsPredicateIn(const NameSet& names,
                                             const Por::Flat::Tuple& tuple) const {
    RegistryReadLock hold(Lock);
    PresenseCheck check(names, *Dictionary);
    // The visit runs under the shared lock, so a tuple's VisitPredicate must not call back into
    // methods that change the registry.
    tuple.VisitPredicate(check);
    return check.Result;
}

// Unlike IsIndexed, this takes the path from the tuple and renders it, so the caller needs no
// text.
bool IndexedPredicateRegistry::IsPredicateIndexed(const Por::Flat::Tuple& tuple) const {
    return IsPredicateIn(IndexedNames, tuple);
}
bool IndexedPredicateRegistry::IsPredicateOrdered(const Por::Flat::Tuple& tuple) const {
    return IsPredicateIn(OrderedNames, tuple);
}

}  // namespace Dml
