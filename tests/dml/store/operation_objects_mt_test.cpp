// The default units are process-wide and made on first request; threads that ask at the same
// time must all get the one unit that stays installed.
#include "dml/store/operation_objects.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

namespace {

using DefaultUnitFunction = const Por::View::Unit* (*)();

TEST(OperationDefaultUnits, ThreadsAskingFirstGetTheSameUnit) {
    namespace Op = Dml::Operation;
    const DefaultUnitFunction classes[] = {
        &Op::Definition::DefaultUnit,         &Op::CreateObject::DefaultUnit,
        &Op::UpdateObject::DefaultUnit,       &Op::DeleteObject::DefaultUnit,
        &Op::UpdateByPattern::DefaultUnit,    &Op::DeleteByPattern::DefaultUnit,
        &Op::StoreOrUpdate::DefaultUnit,      &Op::StoreOrConsolidate::DefaultUnit,
        &Op::CreateIfNotExist::DefaultUnit,   &Op::ConsolidateIfExists::DefaultUnit,
        &Op::BatchOperation::DefaultUnit,
    };
    for (DefaultUnitFunction defaultUnit : classes) {
        std::latch start(2);
        const Por::View::Unit* seen[2] = {nullptr, nullptr};
        auto ask = [&](int index) {
            start.arrive_and_wait();
            seen[index] = defaultUnit();
        };
        std::thread first(ask, 0), second(ask, 1);
        first.join();
        second.join();
        ASSERT_NE(seen[0], nullptr);
        EXPECT_EQ(seen[0], seen[1]);
        EXPECT_EQ(defaultUnit(), seen[0]);
    }
}

}  // namespace
