#pragma once
// The bridge between one pattern item and its tuple variable: Dml::Query::UnitVariable offers one
// operation per match trait, each taking the trait's value unit (or, for plain equality, the
// item's own unit), working out the flat value type to compare against (the POR kind, plus 18
// for an element of an array item), writing the value as text and handing both to the tuple
// variable, which adds the constraint. It borrows the item and the variable for one query build
// on one thread.
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>

namespace Por::View {
class Unit;
}

namespace Dml::Tuples {
class TupleVariable;
}

namespace Dml::Query {

class Variable : public Common::NonCopyable {
public:
    virtual ~Variable() = default;
    // The kind (0 Nil ... 16 Composite) of the item's unit.
    virtual uint32_t GetKind() const = 0;
    // The value type the last operation compared against; 0 before any.
    virtual uint32_t GetValueType() const = 0;
    virtual void AnyValue(const Por::View::Unit& value) = 0;
    virtual void EqualValue(const Por::View::Unit& value) = 0;
    virtual void Less(const Por::View::Unit& value) = 0;
    virtual void LessEqual(const Por::View::Unit& value) = 0;
    virtual void Greater(const Por::View::Unit& value) = 0;
    virtual void GreaterEqual(const Por::View::Unit& value) = 0;
    // "In", "ValueIn", "HasIntersection": the value is an array of candidates.
    virtual void Includes(const Por::View::Unit& value) = 0;
    virtual void ValueIncludedInArray(const Por::View::Unit& value) = 0;
    virtual void Like(const Por::View::Unit& value) = 0;
    virtual void InsensitiveLike(const Por::View::Unit& value) = 0;
    virtual void DirectRelative(const Por::View::Unit& value) = 0;
    virtual void DirectParents(const Por::View::Unit& value) = 0;
    virtual const Por::View::Unit& GetUnit() const = 0;
};

// Failures: a value that must be scalar and is Nil, an array or a composite throws 0x00FC0001
// "DML: The value is not scalar."; Includes of an empty array on an array item throws 0x00FC0001
// "Empty array for 'HasIntersection' operation"; Includes with a value that is no array, and
// ValueIncludedInArray on an item that is no array, throw the POR type mismatch.
class UnitVariable final : public Variable {
public:
    UnitVariable(Tuples::TupleVariable& variable, const Por::View::Unit& unit);

    uint32_t GetKind() const override { return Kind; }
    uint32_t GetValueType() const override { return ValueType; }
    void AnyValue(const Por::View::Unit& value) override;
    void EqualValue(const Por::View::Unit& value) override;
    void Less(const Por::View::Unit& value) override;
    void LessEqual(const Por::View::Unit& value) override;
    void Greater(const Por::View::Unit& value) override;
    void GreaterEqual(const Por::View::Unit& value) override;
    void Includes(const Por::View::Unit& value) override;
    void ValueIncludedInArray(const Por::View::Unit& value) override;
    void Like(const Por::View::Unit& value) override;
    void InsensitiveLike(const Por::View::Unit& value) override;
    void DirectRelative(const Por::View::Unit& value) override;
    void DirectParents(const Por::View::Unit& value) override;
    const Por::View::Unit& GetUnit() const override { return *Unit; }

private:
    // The value type of a comparison with the value: its kind, as an item when this is an array.
    uint32_t ScalarValueType(const Por::View::Unit& value) const;
    uint32_t PatternValueType() const;

    Tuples::TupleVariable* TupleVar;
    const Por::View::Unit* Unit;
    uint32_t Kind;
    uint32_t ValueType = 0;
};

// The text of a scalar value: booleans "1"/"0", integers in decimal, doubles "%.16g", GUIDs in
// upper case, strings as they are, blobs as UTF-8, errors as their code. Throws the not-scalar
// error for Nil, arrays and composites.
Common::String ScalarToString(const Por::View::Unit& value);

}  // namespace Dml::Query
