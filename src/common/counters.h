#pragma once
// Core::Counters: families of performance metrics (counters or gauges) over a metrics back end,
// and the holders that find, create and update metrics by a numeric key. The back end of this
// program records nothing: its operations return 0 at once and leave every handle null, so the
// values are dropped. A holder is shared by the code that fills it; its map of metrics is
// guarded by its own mutex, while metrics are created by MakeMetric and added to without a lock.
#include "common/non_copyable.h"

#include <boost/shared_array.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Core {
namespace Counters {

// Opaque back-end handles; null is valid everywhere.
using FamilyHandle = void*;
using MetricHandle = void*;

// One label: two NUL-terminated texts, name then value.
struct LabelPair {
    const char* Name;
    const char* Value;
};

enum FamilyKind : int32_t {
    CountersKind = 0,
    GaugesKind = 1,
};

// The back end. Each returns a status that callers ignore; callers set an out slot to null
// before the call.
int32_t CreateFamily(FamilyHandle* family, int32_t kind, const char* name, const char* help,
                     const LabelPair* labels, size_t count);
int32_t CreateMetric(MetricHandle* metric, FamilyHandle family, const LabelPair* labels,
                     size_t count);
int32_t AddToMetric(MetricHandle metric, double value);

// (name, value) pairs of narrow texts.
using Labels = std::vector<std::pair<std::string, std::string>>;

// One metric of a family. Destroying it releases nothing in the back end.
class Gauge {
public:
    explicit Gauge(MetricHandle handle) : Handle(handle) {}
    // Takes no lock: callers hold a shared reference, never the holder's mutex.
    void Add(double value) const { AddToMetric(Handle, value); }
    MetricHandle GetHandle() const { return Handle; }

private:
    MetricHandle Handle;
};

// A counter of a counters family; the back end treats it as a gauge does.
class Counter : public Gauge {
public:
    using Gauge::Gauge;
};

// The key of a metric tied to a place in the code. Data stays empty.
struct MetricKey {
    uint64_t Id = 0;
    std::string FileName;
    uint32_t Line = 0;
    boost::shared_array<uint8_t> Data;
};

template <typename Metric>
class Family : public Common::NonCopyable {
public:
    Family(int32_t kind, const std::string& name, const std::string& help, Labels constantLabels)
        : ConstantLabels(std::move(constantLabels)) {
        std::vector<LabelPair> pairs = ToPairs(ConstantLabels);
        CreateFamily(&Handle, kind, name.c_str(), help.c_str(), pairs.data(), pairs.size());
    }

protected:
    static std::vector<LabelPair> ToPairs(const Labels& labels) {
        std::vector<LabelPair> pairs;
        pairs.reserve(labels.size());
        for (const auto& [name, value] : labels)
            pairs.push_back({name.c_str(), value.c_str()});
        return pairs;
    }

    FamilyHandle Handle = nullptr;
    // Added to every metric of the family.
    const Labels ConstantLabels;
};

template <typename Metric>
class MetricsHolder : public Family<Metric> {
public:
    using Family<Metric>::Family;

    // A new metric labelled with labels, then the constant labels; not stored, no lock taken.
    std::shared_ptr<Metric> MakeMetric(const Labels& labels) const {
        Labels all = labels;
        all.insert(all.end(), this->ConstantLabels.begin(), this->ConstantLabels.end());
        std::vector<LabelPair> pairs = Family<Metric>::ToPairs(all);
        MetricHandle handle = nullptr;
        CreateMetric(&handle, this->Handle, pairs.data(), pairs.size());
        return std::make_shared<Metric>(handle);
    }

    // Creates and stores the metric of the key unless its id is stored already; true when it
    // did. The metric is made under the mutex, so two threads never store two for one id.
    bool EnsureMetric(const MetricKey& key) {
        std::lock_guard<std::mutex> lock(Mutex);
        if (Metrics.count(key.Id) != 0)
            return false;
        Metrics.emplace(key.Id, MakeMetric({{"id", std::to_string(key.Id)},
                                            {"filename", key.FileName},
                                            {"line", std::to_string(key.Line)}}));
        return true;
    }

    // Stores the metric under the id unless one is stored already (that one is kept). The
    // metric is made outside the mutex; a racing thread's spare one is dropped.
    void StoreMetric(uint64_t id, const Labels& labels) {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (Metrics.count(id) != 0)
                return;
        }
        std::shared_ptr<Metric> made = MakeMetric(labels);
        std::lock_guard<std::mutex> lock(Mutex);
        Metrics.emplace(id, std::move(made));
    }

    // The stored metric, or a new unlabelled one with a null handle that is not stored.
    std::shared_ptr<Metric> GetMetric(uint64_t id) const {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            auto found = Metrics.find(id);
            if (found != Metrics.end())
                return found->second;
        }
        return std::make_shared<Metric>(nullptr);
    }

private:
    // Keys hash as themselves and are never removed.
    struct IdentityHash {
        size_t operator()(uint64_t id) const { return static_cast<size_t>(id); }
    };

    mutable std::mutex Mutex;
    std::unordered_map<uint64_t, std::shared_ptr<Metric>, IdentityHash> Metrics;
};

class GaugesHolder : public MetricsHolder<Gauge> {
public:
    GaugesHolder(const std::string& name, const std::string& help, Labels constantLabels = {})
        : MetricsHolder<Gauge>(GaugesKind, name, help, std::move(constantLabels)) {}
};

class CountersHolder : public MetricsHolder<Counter> {
public:
    CountersHolder(const std::string& name, const std::string& help, Labels constantLabels = {})
        : MetricsHolder<Counter>(CountersKind, name, help, std::move(constantLabels)) {}
};

}  // namespace Counters
}  // namespace Core
