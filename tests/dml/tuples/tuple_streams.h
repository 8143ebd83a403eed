#pragma once
// Test helpers for the unit <-> tuple conversions: terse unit builders, tuple streams recorded
// as plain rows (predicate text, code, bytes) and replayed as the stores would deliver them, and
// a collector of the units a traveller hands over.
#include "dml/tuples/flat_tuple.h"
#include "dml/tuples/predicate_dictionary.h"
#include "por/unit/in_memory_unit.h"
#include "por/unit/mutable_unit.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_printer.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace TupleStreams {

using Por::Construction::UnitPtr;

inline Por::Construction::UnitFactory& F() { return *Por::GetDefaultUnitFactory(); }

inline std::string Dump(const Por::View::Unit& unit) {
    return Common::ToUtf8(Por::Util::UnitToString(unit));
}

inline UnitPtr Str(const char16_t* text) { return F().CreateString(text); }

// One property of Comp: the unit is moved out of the (const) list element.
struct Prop {
    Prop(std::string name, UnitPtr unit) : Name(std::move(name)), Unit(std::move(unit)) {}
    std::string Name;
    mutable UnitPtr Unit;
};

// A composite of (name, unit) pairs.
inline UnitPtr Comp(std::initializer_list<Prop> properties) {
    UnitPtr unit = F().CreateComposite();
    for (const Prop& property : properties)
        Por::Util::AddProperty(*unit, Por::Title(property.Name), std::move(property.Unit), F());
    return unit;
}
template <typename... Units>
UnitPtr Arr(Units... items) {
    UnitPtr unit = F().CreateArray();
    struct Reach : Por::Construction::NullVisitor {
        using Por::Construction::NullVisitor::Visit;
        Por::Construction::ArrayValue* Value = nullptr;
        void Visit(Por::Construction::ArrayValue& v) override { Value = &v; }
    } reach;
    unit->Accept(reach);
    (reach.Value->PushBack(std::move(items)), ...);
    return unit;
}
inline UnitPtr With(UnitPtr unit, const std::string& trait, UnitPtr value) {
    Por::Util::AddTrait(*unit, Por::Title(trait), std::move(value), F());
    return unit;
}
inline UnitPtr Searchable(UnitPtr array) { return With(std::move(array), "Searchable", F().CreateNil()); }

inline Common::Guid MakeSubject(uint32_t data1) {
    Common::Guid guid{};
    guid.Data1 = data1;
    guid.Data4[7] = 0x5A;
    return guid;
}

// One tuple as a store row keeps it; Valued false for a tuple that delivered no value.
struct Row {
    Common::Guid Subject{};
    std::string Predicate;
    int Code = Por::Flat::ValueType::None;
    std::string Value;
    bool Valued = false;

    bool operator==(const Row& other) const {
        return Subject == other.Subject && Predicate == other.Predicate && Code == other.Code &&
               Value == other.Value && Valued == other.Valued;
    }
};

// A row of the given subject (by default MakeSubject(1)).
inline Row Tup(const std::string& predicate, int code, std::string value = {},
               Common::Guid subject = MakeSubject(1)) {
    return Row{subject, predicate, code, std::move(value), true};
}

inline std::ostream& operator<<(std::ostream& out, const Row& row) {
    return out << "{" << row.Predicate << " " << row.Code << " '" << row.Value << "'}";
}

class RowReader final : public Por::Flat::TupleVisitor {
public:
    RowReader(Por::Flat::PredicateDictionary& dictionary, Row& row)
        : Dictionary(dictionary), Out(row) {}
    void OnSubject(const Common::Guid& subject) override { Out.Subject = subject; }
    void OnPredicate(const Por::Flat::TuplePredicate& predicate) override {
        Out.Predicate = Dictionary.Render(predicate);
    }
    void OnValue(int code, const void* value, size_t length) override {
        Out.Code = code;
        Out.Valued = true;
        Out.Value.assign(static_cast<const char*>(value), length);
    }

private:
    Por::Flat::PredicateDictionary& Dictionary;
    Row& Out;
};

inline Row ReadRow(const Por::Flat::Tuple& tuple, Por::Flat::PredicateDictionary& dictionary) {
    Row row;
    RowReader reader(dictionary, row);
    tuple.Accept(reader);
    return row;
}

// Records every tuple; answers StopAt's tuple (1-based) with true.
class RowRecorder final : public Por::Flat::TupleProcessor {
public:
    explicit RowRecorder(Por::Flat::PredicateDictionary& dictionary, size_t stopAt = 0)
        : Dictionary(dictionary), StopAt(stopAt) {}
    bool Process(const Por::Flat::Tuple& tuple) override {
        Rows.push_back(ReadRow(tuple, Dictionary));
        return Rows.size() == StopAt;
    }
    void Finish() override { ++Finishes; }

    std::vector<Row> Rows;
    int Finishes = 0;

private:
    Por::Flat::PredicateDictionary& Dictionary;
    size_t StopAt;
};

// Hands the rows to the processor as the stores do: a SimpleTuple over each row's text.
inline void Replay(const std::vector<Row>& rows, Por::Flat::TupleProcessor& processor,
                   bool finish = true) {
    for (const Row& row : rows) {
        const Por::Flat::RenderedPredicate predicate(&row.Predicate);
        const Por::Flat::SimpleTuple tuple(row.Subject, &predicate, row.Code,
                                           row.Value.empty() ? nullptr : row.Value.data(),
                                           row.Value.size());
        processor.Process(tuple);
    }
    if (finish)
        processor.Finish();
}

// The units a traveller hands over.
class UnitCollector final : public Por::ItemProcessor<Por::Unit> {
public:
    bool Process(Por::Unit& unit) override {
        Units.push_back(unit);
        return false;
    }
    std::vector<std::string> Dumps() const {
        std::vector<std::string> dumps;
        for (const Por::Unit& unit : Units)
            dumps.push_back(Dump(unit.GetUnit()));
        return dumps;
    }
    std::vector<Por::Unit> Units;
};

}  // namespace TupleStreams
