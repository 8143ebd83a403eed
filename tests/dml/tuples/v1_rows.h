#pragma once
// Test helpers for the v1 rows: a consumer that records every row as "Subject|Type|Predicate|
// Value|ValueType" and the walk of a unit through the v1 walker.
#include "dml/tuples/tuple_producing_walker.h"
#include "por/unit/unit_builders.h"
#include "por/utilities/unit_walk.h"

#include <string>
#include <vector>

namespace V1Rows {

using namespace PorTest;

inline std::string RowText(const Dml::Tuples::Tuple& t) {
    return t.Subject + "|" + std::to_string(t.Type) + "|" + Common::ToUtf8(t.Predicate) + "|" +
           Common::ToUtf8(t.Value) + "|" + std::to_string(t.ValueType);
}

class RowRecorder final : public Dml::Tuples::TupleConsumer {
public:
    void Consume(const Dml::Tuples::Tuple& tuple) override {
        Tuples.push_back(tuple);
        Rows.push_back(RowText(tuple));
    }
    std::vector<Dml::Tuples::Tuple> Tuples;
    std::vector<std::string> Rows;
};

// Walks the unit value first (the order of the stored blob) into the walker.
inline void Walk(const Por::View::Unit& unit, Por::Util::UnitWalker& walker) {
    Por::Util::WalkValueFirstGuide guide;
    Por::Util::WalkUnit(unit, guide, walker);
}

// The rows of one unit, walked by a new walker.
inline std::vector<std::string> RowsOf(const Por::View::Unit& unit) {
    RowRecorder recorder;
    auto walker = Dml::Tuples::CreateTupleProducingWalker(recorder);
    Walk(unit, *walker);
    return recorder.Rows;
}

}  // namespace V1Rows
