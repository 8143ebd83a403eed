#pragma once
// The standard chain over the in-memory store for the decorator tests, with a probe layer at its
// bottom that can refuse to begin a transaction and counts its destruction; readers of the
// "DmlTimeStamp" of stored objects.
#include "dml/api/errors.h"
#include "dml/api/object_consumers.h"
#include "dml/api/object_key.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/memory_object_store.h"
#include "dml/store/service_context_store.h"
#include "por/unit/const_unit.h"
#include "store_test_support.h"

#include <functional>
#include <memory>

namespace StoreTest {

struct ProbeState {
    int Destroyed = 0;
    Common::Error BeginFailure;  // returned by BeginTransaction when set
};

class ProbeStore final : public Dml::ObjectStore {
public:
    ProbeStore(std::unique_ptr<Dml::ObjectStore> inner, std::shared_ptr<ProbeState> state)
        : Inner(std::move(inner)), State(std::move(state)) {}
    ~ProbeStore() override { ++State->Destroyed; }

    Common::Error BeginTransaction(
        std::unique_ptr<Dml::ObjectStoreTransaction>& transaction) override {
        if (!State->BeginFailure.IsSuccess()) {
            // What a failing store may leave behind must not reach the caller.
            Inner->BeginTransaction(transaction);
            return State->BeginFailure;
        }
        return Inner->BeginTransaction(transaction);
    }

private:
    std::unique_ptr<Dml::ObjectStore> Inner;
    std::shared_ptr<ProbeState> State;
};

// The error a call throws (success when it throws none).
inline Common::Error Thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return error;
    }
    return Common::Error();
}

inline Por::Unit I64(int64_t value) { return Por::Unit(Factory().CreateInt64(value)); }

// The stamp of the object, -1 without one.
inline int64_t StampOf(const Por::ConstUnit& object) {
    const Por::ConstUnit stamp = object.GetProperty(Dml::KeyNames::DmlTimeStamp);
    return stamp.IsValid() ? Por::Util::GetValue<int64_t>(stamp) : -1;
}

// An in-memory store holding the given objects, as the bottom of a chain.
class ChainFixture {
public:
    explicit ChainFixture(const std::vector<Por::Unit>& stored = {}) {
        auto memory = Dml::CreateInMemoryObjectStoreType()->CreateObjectStore(*Patterns, "");
        std::unique_ptr<Dml::ObjectStoreTransaction> filling;
        EXPECT_TRUE(memory->BeginTransaction(filling).IsSuccess());
        for (const Por::Unit& object : stored)
            EXPECT_TRUE(filling->CreateObject(object, nullptr).IsSuccess());
        filling.reset();
        Probe = std::make_shared<ProbeState>();
        Base = std::make_unique<Dml::ServiceContextObjectStore>(
            std::make_unique<ProbeStore>(std::move(memory), Probe));
    }

    // The standard chain over the service-context store.
    std::unique_ptr<Dml::ObjectStore> Decorate() {
        return Dml::CreateDecoratedObjectStore(std::move(Base));
    }

    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::shared_ptr<ProbeState> Probe;
    std::unique_ptr<Dml::ObjectStore> Base;
};

inline Por::Unit ReadByKey(const Dml::ObjectStoreTransaction& transaction, uint32_t rank) {
    Dml::SingleObjectConsumer found;
    EXPECT_TRUE(transaction.ReadObject(KeyOf(rank), found).IsSuccess());
    return found.GetObject();
}

}  // namespace StoreTest
