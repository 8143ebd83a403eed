#pragma once
// The core choice both routers of a dispatcher share. CoreRecordSelector makes the core matcher
// of a request's selector (an object key, or a view spec: a read's or a batch's type spec), asks
// the dispatcher's core collection for the one core it accepts (else the default core) and
// times that choice. SelectCorePerformanceCounter is the timer: made on the stack before the
// matcher, its CheckTimer writes one line per choice at level 2 to "dml_dispatcher_perf" when
// that channel's option "verbose" is set, and nothing else (not even the clock) otherwise.
// Neither class has state that changes, so choices run in parallel on any threads.
#include "common/non_copyable.h"
#include "dml/api/view_spec.h"
#include "dml/dispatch/core_record.h"
#include "por/unit/const_unit.h"

#include <chrono>
#include <memory>

namespace Dml {

class SelectCorePerformanceCounter {
public:
    SelectCorePerformanceCounter() : Start(std::chrono::steady_clock::now()) {}

    void CheckTimer(const Por::ConstUnit& selector, const std::shared_ptr<CoreRecord>& record) const;
    void CheckTimer(const ViewSpec& selector, const std::shared_ptr<CoreRecord>& record) const;

private:
    template <typename Selector>
    void Check(const Selector& selector, const std::shared_ptr<CoreRecord>& record) const;

    // The monotonic clock, so that a wall clock set back gives no bogus duration.
    const std::chrono::steady_clock::time_point Start;
};

class CoreRecordSelector : public Common::NonCopyable {
public:
    // The collection (the dispatcher) outlives the selector.
    explicit CoreRecordSelector(CoreRecordCollection& collection) : Collection(collection) {}
    virtual ~CoreRecordSelector() = default;

    // The core for the key (by its "Type" trait) or the view spec (by its pattern): the one core
    // that accepts it, else the default core. Throws what the matcher and the collection throw
    // (0x00FC0026 for two accepting cores, 0x00FC0001 "Default core can't be found."); no timing
    // line is written then.
    std::shared_ptr<CoreRecord> SelectCore(const Por::ConstUnit& key);
    std::shared_ptr<CoreRecord> SelectCore(const ViewSpec& spec);

protected:
    CoreRecordCollection& Collection;
};

}  // namespace Dml
