#include "serialize/generated/type_table.h"

#include "common/mutex.h"

#include <algorithm>

namespace Serialization::Generated {
namespace {

// Constant-initialised, so tables may register before any other initialiser of this file ran
// and leave while the process exits.
Mutex RegistryLock;

std::vector<const TypeTable*>& Registry() {
    // Built by the first table's constructor, so it is destroyed after every table.
    static std::vector<const TypeTable*> tables;
    return tables;
}

}  // namespace

TypeTable::TypeTable(TypeGroup group, std::initializer_list<const char*> typeNames)
    : GroupId(group) {
    Lists.reserve(typeNames.size());
    for (const char* name : typeNames) {
        Lists.push_back(std::make_shared<const std::vector<MetaInfoTrait>>(
            std::vector<MetaInfoTrait>{{"Is", "StringValue", name}}));
    }
    MutexLock lock(RegistryLock);
    Registry().push_back(this);
}

TypeTable::~TypeTable() {
    MutexLock lock(RegistryLock);
    auto& tables = Registry();
    tables.erase(std::remove(tables.begin(), tables.end(), this), tables.end());
}

std::vector<const TypeTable*> RegisteredTypeTables() {
    std::vector<const TypeTable*> tables;
    {
        MutexLock lock(RegistryLock);
        tables = Registry();
    }
    std::stable_sort(tables.begin(), tables.end(), [](const TypeTable* a, const TypeTable* b) {
        return a->Group() < b->Group();
    });
    return tables;
}

}  // namespace Serialization::Generated
