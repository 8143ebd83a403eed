#pragma once
// The v1 tuple rows of an object: walking a unit through the walker CreateTupleProducingWalker
// makes hands one Dml::Tuples::Tuple per stored fact, in walk order, to a TupleConsumer. Subjects
// number the object's arrays and array elements ("0" is the root); Type tells the kind of fact
// (1 array element, 2 trait value, 3 property value, 4 a subject's own value). Blob and error
// values, composites or arrays as trait values and the other shapes the rows cannot hold are the
// object's fault: the walk throws 0x00FC0011 "DML: Unsupported object format." (its cause, of
// the same code, names the shape) after the rows before them were handed over, and reports no
// assertion. A walker serves one thread; the consumer is borrowed and must outlive it.
#include "common/non_copyable.h"
#include "common/string.h"
#include "por/unit/unit_walker.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Dml::Tuples {

// One v1 row. Value texts: decimal numbers (8- and 16-bit values widened), "1"/"0" for booleans,
// "%.16g" for doubles, the upper-case GUID text, the string itself, empty for nil; for references
// (ValueType 15 array, 16 composite element, 17 element with traits) the referenced subject.
// A tuple whose Type is 0 is empty.
struct Tuple {
    std::string Subject;
    int32_t Type = 0;
    Common::String Predicate;
    Common::String Value;
    int32_t ValueType = 0;

    bool operator==(const Tuple&) const = default;
};

class TupleConsumer : public Common::NonCopyable {
public:
    virtual ~TupleConsumer() = default;
    virtual void Consume(const Tuple& tuple) = 0;
};

// A walker expecting the events of a value-first walk (Por::Util::WalkValueFirstGuide). It may
// walk several units in turn, each numbering its subjects from "0"; after a throw it is to be
// discarded.
std::unique_ptr<Por::Util::UnitWalker> CreateTupleProducingWalker(TupleConsumer& consumer);

}  // namespace Dml::Tuples
