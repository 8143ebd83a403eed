/*
 * Answers id and ordering questions during the preparation of a query and notes the paths that
 * still lack an index or ordering entry. The lookups are const yet append to mutable lists, and
 * the checks consult both the registry and those lists, so each path is noted once. The lists are
 * not cleared here, so an indexer serves one preparation.
 */
#include "dml/tuple_store/tuple_indexer.h"

#include "common/assertion.h"
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuple_store/tuple_writer.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/registry_changes.h"

#include <algorithm>

namespace Dml {
namespace {

bool Contains(const std::vector<std::string>& paths, const std::string& path) {
    return std::find(paths.begin(), paths.end(), path) != paths.end();
}

}  // namespace

TupleIndexer::TupleIndexer(SqlDialect dialect, const V2TableNames& names,
                           IndexedPredicateRegistry& registry)
    : SqlQueryRecipient(dialect, names), Registry(registry) {}

bool TupleIndexer::IsIndexed(const std::string& path) const {
    return Registry.IsIndexed(path) || Contains(NewlyIndexed, path);
}

bool TupleIndexer::IsOrdered(const std::string& path) const {
    return Registry.IsOrdered(path) || Contains(NewlyOrdered, path);
}

// An empty path gives all bits set, which differs from the 0 of a path without an id. A path noted
// just now still gets the id the registry holds at this moment.
uint32_t TupleIndexer::LookupPredicate(const std::string& path) const {
    if (path.empty())
        return 0xFFFFFFFFu;
    if (!IsIndexed(path))
        NewlyIndexed.push_back(path);
    return static_cast<uint32_t>(Registry.FindPredicateIdByText(path));
}

uint32_t TupleIndexer::LookupSubject(const Common::Guid& subject) const {
    if (subject == Common::Guid{})
        return 0xFFFFFFFFu;
    return static_cast<uint32_t>(Registry.FindSubjectId(subject));
}

// Type 255 and types that are not hashed need no ordering entry and succeed at once. For a hashed
// type the path is noted as ordered and, through LookupPredicate, as indexed too; both notes
// remain even when the answer is false because the path has no id.
bool TupleIndexer::RequestOrdering(uint32_t valueType, const std::string& path) const {
    if (path.empty())
        return false;
    if (valueType == 255 || !ValueTypeSets::IsHashed(static_cast<int>(valueType)))
        return true;
    if (!IsOrdered(path))
        NewlyOrdered.push_back(path);
    return LookupPredicate(path) != 0;
}

uint64_t TupleIndexer::Hash(const void* bytes, size_t length) const {
    return MurmurHash3_x86_32_Seed1(bytes, static_cast<uint32_t>(length));
}

void TupleIndexer::OnPath(const Common::String& path) {
    const std::string text = Common::ToUtf8(path);
    COMMON_ASSERT(IsIndexed(text));
}

std::string TupleIndexer::IdList(const std::vector<std::string>& paths) const {
    std::string list;
    for (const std::string& path : paths) {
        if (!list.empty())
            list += ", ";
        list += '\'';
        list += std::to_string(Registry.FindPredicateIdByText(path));
        list += '\'';
    }
    return list;
}

void TupleIndexer::AddCollected(RegistryChanges& changes) const {
    for (const std::string& path : NewlyIndexed)
        changes.AddIndexed(path);
    for (const std::string& path : NewlyOrdered)
        changes.AddOrdered(path);
}

}  // namespace Dml
