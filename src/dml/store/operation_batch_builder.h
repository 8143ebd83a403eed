#pragma once
// Dml::Operation::BatchBuilder collects update-by-pattern operations into one batch operation
// unit that a caller registers like any other object. Every unit it makes carries one "Type"
// trait per type name ("Is" text) of the patterns involved, in ascending order, so that writes
// can be routed by object type. A builder is used by one thread; it keeps only its finished
// operation units and the type names, and after Finish it is empty and can start a new batch.
#include "common/string.h"
#include "por/unit/const_unit.h"
#include "por/unit/unit.h"
#include "por/unit/unit_holder.h"

#include <memory>
#include <set>
#include <vector>

namespace Dml::Operation {

namespace Impl {
// Inserts the text of every trait it is given into the set; a value that is not a text counts as
// the empty text. Never stops an iteration.
class ExtractIsValues : public Por::ItemProcessor<const Por::View::Trait> {
public:
    explicit ExtractIsValues(std::set<Common::String>& names) : Names(&names) {}
    ~ExtractIsValues() override;
    bool Process(const Por::View::Trait& trait) override;

private:
    std::set<Common::String>* Names;
};
}  // namespace Impl

class BatchBuilder {
public:
    // Both factories are the process-wide default factory.
    BatchBuilder();

    // Appends an UpdateByPattern operation unit with copies of the pattern and the patch (an
    // empty patch becomes an empty composite), a new "ID" and the pattern's type names. An empty
    // pattern holder raises 0xAC0003 "Pointer is null."; a call that raises changes nothing.
    BatchBuilder& AddUpdateByPattern(Por::View::SafeUnitHolder pattern,
                                     Por::View::SafeUnitHolder patch);

    // The BatchOperation unit of the operations added so far (in order), with a new "ID" and the
    // type names of all of them; then the builder is empty. When it raises, the builder keeps
    // what it had.
    std::shared_ptr<Por::Construction::Unit> Finish();

private:
    Por::Construction::UnitFactory* BatchFactory;
    Por::Construction::UnitFactory* OperationFactory;
    std::vector<std::shared_ptr<const Por::View::Unit>> Operations;
    // Ascending by UTF-16 code units.
    std::set<Common::String> TypeNames;
};

// The texts of the object's "Is" traits: what a batch of it is routed by ("Type" traits).
std::set<Common::String> GetRoutingTypeNames(const Por::View::Unit& object);

// A BatchOperation unit (new "ID") made with the factory, holding one StoreOrUpdate operation per
// object in order, each with a copy of its object and no "ID" of its own, and carrying the
// "Type" traits of the objects' "Is" texts for routing. The objects are copied once, straight
// into the unit; an object that does not resolve raises 0xAC0003 "Pointer is null.".
std::shared_ptr<Por::Construction::Unit> MakeStoreOrUpdateBatch(
    const std::vector<Por::ConstUnit>& objects, Por::Construction::UnitFactory& factory);

}  // namespace Dml::Operation
