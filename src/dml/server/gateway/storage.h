#pragma once
// What a core's data gateway needs of its storage: a data source for its views and a registry
// for its writes, each write one store transaction that commits through the commit handler the
// provider was given (pre-commit, the store's commit, post-commit). The provider is borrowed by
// the gateway for its construction only; the storage is owned by the gateway.
#include "dml/api/registry_adapters.h"
#include "dml/server/gateway/data_source.h"
#include "dml/store/commit_handlers.h"

#include <memory>

namespace Dml {

class Storage : public DataSource, public ThrowingPorUnitObjectRegistry {};

class StorageProvider : public Common::NonCopyable {
public:
    virtual ~StorageProvider() = default;
    // The handler must outlive the storage.
    virtual std::unique_ptr<Storage> CreateStorage(CommitHandler& handler) = 0;
};

}  // namespace Dml
