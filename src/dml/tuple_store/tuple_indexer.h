#pragma once
// The query recipient of the stores with identifier tables while a report query is prepared: it
// answers predicate and subject ids from the registry and collects the paths the query needs
// indexed (and, for compared or sorted strings and GUIDs, ordered) that are not yet. It answers
// as the registry will once those paths are added, but adds nothing itself: the store copies the
// paths' tuples into the index tables first and then calls AddCollected, so that a failed copy
// leaves the paths unindexed. One preparation on one thread; the registry is borrowed.
#include "dml/tuples/por_query.h"
#include "dml/tuples/query_recipient.h"

#include <string>
#include <vector>

namespace Dml {

class IndexedPredicateRegistry;
class RegistryChanges;

class TupleIndexer : public PathConsumer, public SqlQueryRecipient {
public:
    TupleIndexer(SqlDialect dialect, const V2TableNames& names, IndexedPredicateRegistry& registry);

    uint32_t LookupPredicate(const std::string& path) const override;
    uint32_t LookupSubject(const Common::Guid& subject) const override;
    bool UsesNumericValues() const override { return true; }
    bool HashesStringValues() const override { return true; }
    bool RequestOrdering(uint32_t valueType, const std::string& path) const override;
    // MurmurHash3 x86 32-bit with seed 1, zero-extended.
    uint64_t Hash(const void* bytes, size_t length) const override;
    // Every path the query uses must be indexed by then; one that is not is an assertion.
    void OnPath(const Common::String& path) override;

    const std::vector<std::string>& GetNewlyIndexed() const { return NewlyIndexed; }
    const std::vector<std::string>& GetNewlyOrdered() const { return NewlyOrdered; }
    // The ids of the paths as the copy statements list them: '3', '17' (0 for a path without id).
    std::string IdList(const std::vector<std::string>& paths) const;
    // Adds the collected paths to the registry through the transaction's changes.
    void AddCollected(RegistryChanges& changes) const;

private:
    bool IsIndexed(const std::string& path) const;
    bool IsOrdered(const std::string& path) const;

    IndexedPredicateRegistry& Registry;
    mutable std::vector<std::string> NewlyIndexed;
    mutable std::vector<std::string> NewlyOrdered;
};

}  // namespace Dml
