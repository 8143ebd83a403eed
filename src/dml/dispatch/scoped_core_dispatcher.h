#pragma once
// The embedded dispatcher: a Dml::CoreDispatcher opened for one connection string together with
// the store customizer it uses (one that changes no store), both owned by the holder. This is
// what every source and target of the migration tool opens. Create and destroy the holder on
// the calling thread, never on an async pool thread (see core_dispatcher.h).
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/dispatch/core_dispatcher.h"
#include "por/unit/unit_factory.h"

#include <memory>

namespace Dml {

class ScopedCoreDispatcher : public Common::NonCopyable {
public:
    virtual ~ScopedCoreDispatcher() = default;
    // Owned by the holder; valid as long as it lives.
    virtual CoreDispatcher& GetDispatcher() = 0;
};

// The dispatcher's construction errors (0x00FC0001 "Failed to read stores configuration." with
// the cause) pass to the caller with nothing left open. The unit factory must outlive the holder.
std::unique_ptr<ScopedCoreDispatcher> CreateScopedCoreDispatcher(
    const Common::String& connectionString, Por::Construction::UnitFactory& factory);

}  // namespace Dml
