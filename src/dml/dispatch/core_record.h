#pragma once
// A dispatcher's registered cores as its routers see them. Dml::CoreRecord is one registered
// core, never changed after registration and shared by whoever holds it. A router finds the
// core of a request by enumerating the cores of a Dml::CoreRecordCollection with a
// Dml::CoreRecordFinder over the request's matcher. A finder serves one enumeration on one
// thread; the records it sees may be shared across threads.
#include "common/non_copyable.h"
#include "dml/dispatch/managed_core.h"
#include "dml/server/core/core_config.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace Dml {

class CoreMatcher;

struct CoreRecord {
    uint32_t Id = 0;  // unique within the dispatcher
    std::shared_ptr<ManagedCore> Core;
    std::shared_ptr<CoreConfig> Config;
};

class CoreRecordConsumer : public Common::NonCopyable {
public:
    virtual ~CoreRecordConsumer() = default;
    virtual void OnCore(const std::shared_ptr<CoreRecord>& record) = 0;
};

// Implemented by the dispatcher.
class CoreRecordCollection : public Common::NonCopyable {
public:
    virtual ~CoreRecordCollection() = default;
    // The one core the matcher accepts, else the default core; never empty (failures throw).
    virtual std::shared_ptr<CoreRecord> GetCore(const std::shared_ptr<CoreMatcher>& matcher) = 0;
    // OnCore once per registered core in ascending id order.
    virtual void EnumerateCores(CoreRecordConsumer& consumer) = 0;
};

// Calls the function with every record it is offered.
class CoreRecordAction : public CoreRecordConsumer {
public:
    explicit CoreRecordAction(std::function<void(const std::shared_ptr<CoreRecord>&)> action)
        : Action(std::move(action)) {}
    void OnCore(const std::shared_ptr<CoreRecord>& record) override { Action(record); }

private:
    std::function<void(const std::shared_ptr<CoreRecord>&)> Action;
};

// Keeps the one record the matcher accepts. It looks at every record offered, so a second
// accepted one anywhere is detected: OnCore then throws 0x00FC0026 "DML: Logic Error: More than
// one match found.". Errors of the matcher pass through unchanged.
class CoreRecordFinder : public CoreRecordConsumer {
public:
    explicit CoreRecordFinder(std::shared_ptr<CoreMatcher> matcher);
    void OnCore(const std::shared_ptr<CoreRecord>& record) override;
    // Empty until a record was accepted.
    const std::shared_ptr<CoreRecord>& GetFound() const { return Found; }

private:
    std::shared_ptr<CoreMatcher> Matcher;
    std::shared_ptr<CoreRecord> Found;
};

}  // namespace Dml
