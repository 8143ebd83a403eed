#pragma once
// Dml::IndexedPredicateRegistry mirrors, for one tuple-backed object store, the Subject and
// Predicate tables: subject GUIDs and predicates to their ids and back, the next ids to hand out,
// whether each predicate's row is known committed, and the indexed and ordered predicate names.
// It never writes to the database; each tuple store derives from it and loads it (Load). One
// registry serves every transaction of its store from any thread: every operation takes its
// reader/writer lock (shared for lookups). Pointers it hands out stay valid as long as the
// dictionary (compiled predicates, rendered texts). The dictionary is not owned.
#include "common/guid.h"
#include "common/rw_mutex.h"
#include "dml/tuples/flat_tuple.h"
#include "dml/tuples/predicate.h"
#include "dml/tuples/predicate_dictionary.h"
#include "dml/tuples/subject_table.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Data {
class Connection;
}

namespace Dml {

class IndexedPredicateRegistry {
public:
    // An empty registry over the store's dictionary; both last ids 0.
    explicit IndexedPredicateRegistry(Por::Flat::PredicateDictionary& dictionary);
    virtual ~IndexedPredicateRegistry();
    IndexedPredicateRegistry(const IndexedPredicateRegistry&) = delete;
    IndexedPredicateRegistry& operator=(const IndexedPredicateRegistry&) = delete;

    // Fills the registry from the store's tables: the indexed and the ordered names, then every
    // Subject row as AddSubject and every Predicate row as AddPredicate (a row whose text is not
    // a predicate is reported and skipped). Runs before the registry is shared.
    virtual void Load(Data::Connection& connection) = 0;
    // Fills the registry, in place of Load, with what reading the given subjects needs, each
    // row looked up by its key: the Subject row of each id that holds the subject paired with it
    // (a row that holds another subject, or none, is left out), and the Predicate rows of the
    // tuples of those ids that the registry does not hold yet. What it reads follows the subjects
    // asked for, not the tables. The subjects of the previous LoadSubjects are dropped first, so
    // that the registry holds one batch of subjects at a time. A failing statement is thrown.
    virtual void LoadSubjects(Data::Connection& connection,
                              const std::vector<std::pair<int32_t, Common::Guid>>& subjects) = 0;

    // Subjects. Id 0 stands for none.
    int32_t FindSubjectId(const Common::Guid& guid) const;
    std::optional<Common::Guid> FindSubjectById(int32_t id) const;
    // Hands out the next id and pairs it with the GUID, without looking for the GUID first: a
    // GUID registered twice keeps answering its first id and both ids map back to it.
    int32_t RegisterSubject(const Common::Guid& guid);
    // Pairs the given id with the GUID as RegisterSubject does (id 0, "none", is not stored); the
    // last id only grows.
    void AddSubject(int32_t id, const Common::Guid& guid);
    // Removes the pair the GUID answers; returns its id, 0 when the GUID is unknown. The last
    // id is never lowered.
    int32_t RemoveSubject(const Common::Guid& guid);
    // Removes that pair only; false when the id is unknown or belongs to another GUID.
    bool RemoveSubjectEntry(int32_t id, const Common::Guid& guid);

    // Predicates. Texts that are not predicates throw the validation error of
    // Por::Flat::RenderedPredicate and change nothing.
    const std::string& RenderPredicate(const Por::Flat::TuplePredicate& predicate);
    const Por::Flat::CompliedPredicate* CompilePredicate(const std::string& text);
    int32_t FindPredicateId(const Por::Flat::TuplePredicate& predicate) const;
    int32_t FindPredicateIdByText(const std::string& text) const;
    const Por::Flat::CompliedPredicate* FindPredicateById(int32_t id) const;
    // Hands out the next id for the text; a predicate with equal tokens already known keeps its
    // id, and the new id maps back to it. The new id's row is not known committed.
    int32_t RegisterPredicate(const std::string& text);
    // Pairs a loaded id with the text, as RegisterPredicate; its row is known committed.
    void AddPredicate(int32_t id, const std::string& text);
    // Whether the id's Predicate row is known committed; ids are never taken back, so a store
    // writes the row of any other id it uses, once per transaction.
    bool IsPredicateStored(int32_t id) const;
    void MarkPredicateStored(int32_t id);

    // Names. Add answers whether the name was new; Remove whether it was there.
    bool IsIndexed(const std::string& text) const;
    bool IsOrdered(const std::string& text) const;
    bool AddIndexed(const std::string& text);
    bool AddOrdered(const std::string& text);
    bool RemoveIndexed(const std::string& text);
    bool RemoveOrdered(const std::string& text);
    // Whether the rendered text of the tuple's predicate is an indexed (ordered) name; false
    // for a tuple that shows no predicate.
    bool IsPredicateIndexed(const Por::Flat::Tuple& tuple) const;
    bool IsPredicateOrdered(const Por::Flat::Tuple& tuple) const;

private:
    class PresenseCheck;

    struct PredicateHash {
        size_t operator()(const Por::Flat::TuplePredicate* predicate) const {
            return Por::Flat::HashPredicate(*predicate);
        }
    };
    struct PredicateEqual {
        bool operator()(const Por::Flat::TuplePredicate* a,
                        const Por::Flat::TuplePredicate* b) const {
            return Por::Flat::ArePredicatesEqual(*a, *b);
        }
    };
    struct PredicateEntry {
        const Por::Flat::CompliedPredicate* Predicate;
        bool Stored;
    };
    using NameSet = std::set<std::string, std::less<>>;

    // The exclusive lock must be held.
    void PairPredicate(int32_t id, const Por::Flat::CompliedPredicate* predicate, bool stored);
    bool Contains(const NameSet& names, const std::string& text) const;
    bool Insert(NameSet& names, const std::string& text);
    bool Erase(NameSet& names, const std::string& text);
    bool IsPredicateIn(const NameSet& names, const Por::Flat::Tuple& tuple) const;

    mutable Common::RWMutex Lock;
    Por::Flat::PredicateDictionary* Dictionary;
    NameSet IndexedNames;
    NameSet OrderedNames;
    int32_t LastSubjectId = 0;
    Detail::SubjectTable Subjects;
    int32_t LastPredicateId = 0;
    // Keys are the compiled predicates (owned by the dictionary); any predicate finds its entry.
    std::unordered_map<const Por::Flat::TuplePredicate*, int32_t, PredicateHash, PredicateEqual>
        PredicateIds;
    std::unordered_map<int32_t, PredicateEntry> PredicatesById;
};

}  // namespace Dml
