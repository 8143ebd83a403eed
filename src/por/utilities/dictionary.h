#pragma once
// A dictionary is a unit used as a multimap from names to values: a composite with one property
// per key (in name order), each property an Array carrying the Nil trait "Searchable" whose
// elements are the values stored under the key in the order they were added. Por::Dictionary
// builds one; WrapToSearchableArray makes the "Searchable" arrays. A dictionary owns its unit
// through a shared pointer that Data hands out; the factory is borrowed and must outlive it.
// Not synchronised: a dictionary is a short-lived builder of one thread.
#include "por/unit/mutable_unit.h"

#include <memory>

namespace Por {

class Dictionary {
public:
    // Starts with a new empty composite made by the factory.
    explicit Dictionary(Construction::UnitFactory& factory);

    // The key's array, or null when the key is absent.
    Construction::Unit* Find(const Title& name);
    // Makes the value the key's only content, replacing whatever the key held: an Array value
    // becomes the key's array itself, any other value its single element.
    void Set(const Title& name, Construction::UnitPtr value);
    // Appends the value (taken over, not copied) to the key's array; a new key is Set. A key
    // whose property is not an Array raises the property type mismatch.
    void Add(const Title& name, Construction::UnitPtr value);
    // Both raise 0x00FA0001 for an empty name; a call that raises changes nothing and destroys
    // the value.

    // The dictionary unit; it stays alive after the dictionary is gone.
    std::shared_ptr<Construction::Unit> Data() const;
    // A deep copy of the dictionary unit made with the dictionary's factory.
    Construction::UnitPtr CopyData() const;

private:
    Construction::UnitFactory* Factory;
    std::shared_ptr<Construction::Unit> DataUnit;
    Construction::Unit* Root;
};

// An Array unit gets the Nil trait "Searchable" unless it has one, and is returned; any other
// unit becomes the only element of a new Array (made by the factory) carrying that trait. A null
// unit raises 0x00FA000B "POR: Null units are forbidden.".
Construction::UnitPtr WrapToSearchableArray(Construction::UnitPtr unit,
                                            Construction::UnitFactory& factory);
// The same through a handle: an Array gets the trait in place and a copy of the handle is
// returned; for any other kind a new Array of the default factory holds a deep copy of the unit
// and the source stays unchanged. A handle that does not resolve raises 0x00FA000B.
Unit WrapToSearchableArray(Unit& unit);

namespace Util {

// The properties of the composite the handle resolves to, in name order, until the processor
// answers true; the handle's tree is kept alive meanwhile. A handle that does not resolve, and
// any unit that is not a composite, give nothing.
void ForEachProperty(const ConstUnit& unit, ItemProcessor<const View::Property>& processor);

}  // namespace Util
}  // namespace Por
