#include "common/counters.h"

#include <gtest/gtest.h>

namespace {

using Core::Counters::GaugesHolder;
using Core::Counters::MetricKey;

TEST(CountersTest, EnsureMetricStoresEachIdOnce) {
    GaugesHolder holder("dml_perf", "DML internal performance metrics");
    const MetricKey key{100010203, "core_storage.cpp", 42, {}};
    EXPECT_TRUE(holder.EnsureMetric(key));
    const std::shared_ptr<Core::Counters::Gauge> stored = holder.GetMetric(key.Id);
    // Another place in the code with the same id finds it taken and changes nothing.
    EXPECT_FALSE(holder.EnsureMetric({key.Id, "other.cpp", 7, {}}));
    EXPECT_EQ(holder.GetMetric(key.Id), stored);
    EXPECT_TRUE(holder.EnsureMetric({key.Id + 1, "core_storage.cpp", 42, {}}));
    EXPECT_NE(holder.GetMetric(key.Id + 1), stored);
}

TEST(CountersTest, AbsentKeysGiveUnstoredGaugesThatAcceptValues) {
    Core::Counters::CountersHolder holder("dml_callbacks",
                                          "DML callbacks performance metrics (client side)",
                                          {{"side", "client"}});
    const auto first = holder.GetMetric(5);
    const auto second = holder.GetMetric(5);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(first->GetHandle(), nullptr);
    first->Add(1.5);
    // Nothing was stored by the look-ups, so the id is still free.
    EXPECT_TRUE(holder.EnsureMetric({5, "f", 1, {}}));
    holder.GetMetric(5)->Add(-3);
    holder.MakeMetric({{"kind", "x"}})->Add(0);
}

}  // namespace
