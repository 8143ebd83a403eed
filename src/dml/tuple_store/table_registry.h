#pragma once
// The predicate registry of the stores with identifier tables (SQLite v2, PostgreSQL): Load reads
// the indexed and ordered predicate names, the Subject table and the Predicate table (in id
// order) of one prefix; LoadSubjects reads instead the Subject rows of the ids asked for and the
// Predicate rows of their tuples, each by its key. A subject text that is no GUID and a
// predicate text the dictionary refuses are traced at level 1 and skipped; a failing statement
// is thrown. The registry keeps its own copy of the names; its lock makes it safe to share once
// loaded.
#include "dml/tuples/indexed_predicate_registry.h"

#include <memory>

namespace Dml {

struct V2TableNames;

std::unique_ptr<IndexedPredicateRegistry> CreateTableRegistry(
    Por::Flat::PredicateDictionary& dictionary, const V2TableNames& names);

}  // namespace Dml
