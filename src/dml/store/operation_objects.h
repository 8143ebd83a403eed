#pragma once
// Operation objects: writes expressed as ordinary objects. An operation unit carries the "Is"
// trait "Dml::Operation::Definition", a second "Is" trait naming its kind, its own GUID key "ID"
// and the kind's arguments as properties; it travels wherever objects travel, and the receiver
// recognises it (IsOperation) and turns it into store operations (MakeOperations) instead of
// storing it. An operation object owns its unit and is used by one thread; the free functions keep
// no state. The per-class default units are process-wide, made once on first request.
#include "dml/store/object_store_batch.h"
#include "por/unit/typed_object.h"
#include "serialize/serializer.h"

#include <memory>
#include <vector>

namespace Dml::Operation {

// The kind names, each the text of an "Is" trait.
namespace TypeName {
inline const Common::String Definition = u"Dml::Operation::Definition";
inline const Common::String CreateObject = u"Dml::Operation::CreateObject";
inline const Common::String UpdateObject = u"Dml::Operation::UpdateObject";
inline const Common::String DeleteObject = u"Dml::Operation::DeleteObject";
inline const Common::String UpdateByPattern = u"Dml::Operation::UpdateByPattern";
inline const Common::String DeleteByPattern = u"Dml::Operation::DeleteByPattern";
inline const Common::String StoreOrUpdate = u"Dml::Operation::StoreOrUpdate";
inline const Common::String StoreOrConsolidate = u"Dml::Operation::StoreOrConsolidate";
inline const Common::String CreateIfNotExist = u"Dml::Operation::CreateIfNotExist";
inline const Common::String ConsolidateIfExists = u"Dml::Operation::ConsolidateIfExists";
inline const Common::String BatchOperation = u"Dml::Operation::BatchOperation";
}  // namespace TypeName

namespace Field {
inline const Por::Title ID("ID");
inline const Por::Title Object("Object");
inline const Por::Title Key("Key");
inline const Por::Title Patch("Patch");
inline const Por::Title Pattern("Pattern");
inline const Por::Title Options("Options");
inline const Por::Title Operations("Operations");
inline const Por::Title PrimaryKey("PrimaryKey");
}  // namespace Field

// The raise sites' code; both errors answer "TraceLevel" 1.
inline constexpr uint32_t OperationErrorCode = 0x00FC0001;

namespace Detail {
// What a kind adds to the base template: its "Is" text and its fields in order (unused slots
// null).
struct KindLayout {
    const Common::String* TypeName;
    const Por::Title* Fields[2];
};

// Writes the list as the "Root" container of "item" units (null elements as empty units), in
// one container write when the serializer offers it. SetOperations writes through it.
void WriteOperationList(::Serialization::Serializer& serializer,
                        const std::vector<std::shared_ptr<const Por::View::Unit>>& operations);
// Definition::SetID and the unit-valued field setters on a bare operation unit (a copy of a
// kind's template), for callers that build units without an operation object.
void SetOperationUnitID(Por::Construction::Unit& branch, Por::Construction::UnitFactory& factory,
                        const Common::Guid& id);
void ReplaceOperationUnitField(Por::Construction::Unit& branch,
                               Por::Construction::UnitFactory& factory, const Por::Title& name,
                               Por::Construction::UnitPtr value);
}  // namespace Detail

// The base of the ten kinds; alone it is an operation of no known kind. Its unit: the "Is"
// trait, then "ID" (a zero GUID marked "Nil" and "PrimaryKey"). Each kind adds its own "Is"
// trait and its fields, each a Nil value marked "Nil" ("Operations": an empty array marked
// "Nil") until set.
class Definition : public Por::BaseObject {
public:
    // Builds the template unit with the factory (borrowed; it outlives the object).
    explicit Definition(Por::Construction::UnitFactory& factory);

    // The class's template unit; the same object on every call, alive until exit.
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;

    // Drops the "Nil" mark of "ID" and writes the GUID into it; an "ID" of another kind raises
    // "POR: Object internal structure mismatch.", a missing one is added.
    void SetID(const Common::Guid& id);

protected:
    Definition(Por::Construction::UnitFactory& factory, const Detail::KindLayout& layout,
               DefaultValueFunction defaultUnit);
};

// Fields "Object".
class CreateObject : public Definition {
public:
    explicit CreateObject(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Key", "Patch".
class UpdateObject : public Definition {
public:
    explicit UpdateObject(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Key".
class DeleteObject : public Definition {
public:
    explicit DeleteObject(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Pattern", "Patch".
class UpdateByPattern : public Definition {
public:
    explicit UpdateByPattern(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
    // A copy of the unit; an empty pointer sets an empty composite.
    void SetPattern(const std::shared_ptr<const Por::View::Unit>& pattern);
    void SetPatch(const std::shared_ptr<const Por::View::Unit>& patch);
};

// Fields "Pattern", "Options".
class DeleteByPattern : public Definition {
public:
    explicit DeleteByPattern(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Object".
class StoreOrUpdate : public Definition {
public:
    explicit StoreOrUpdate(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Object".
class StoreOrConsolidate : public Definition {
public:
    explicit StoreOrConsolidate(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Object".
class CreateIfNotExist : public Definition {
public:
    explicit CreateIfNotExist(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Object".
class ConsolidateIfExists : public Definition {
public:
    explicit ConsolidateIfExists(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
};

// Fields "Operations".
class BatchOperation : public Definition {
public:
    explicit BatchOperation(Por::Construction::UnitFactory& factory);
    static const Por::View::Unit* DefaultUnit();
    const Por::View::Unit* DefaultValue() const override;
    // An array of copies of the units, in order (an empty pointer is written as an empty Nil).
    void SetOperations(const std::vector<std::shared_ptr<const Por::View::Unit>>& operations);
};

// SetID with a new random GUID.
void AssignNewID(Definition& operation);

// Sets a unit-valued field: drops the field's "Nil" mark, stores a deep copy of the unit (an
// empty composite for an empty pointer) made with the object's factory, and keeps the traits the
// field carried before (all but "IsEmpty" and "ptr_mark") unless the new value has them already.
void SetUnitField(Definition& operation, const Por::Title& name,
                  const std::shared_ptr<const Por::View::Unit>& unit);

// The unit carries an "Is" trait with exactly that text (letter case counts). An empty handle
// raises "POR: Cannot access trait ...", one that does not resolve "POR: Trait '{0}' cannot be
// found at '{1}'.".
bool IsKind(const Por::ConstUnit& unit, const Common::String& typeName);
bool IsOperation(const Por::ConstUnit& unit);
bool IsBatchOperation(const Por::ConstUnit& unit);

// The named property of the operation unit; raises 0x00FC0001 "Cannot find operation argument!"
// when it does not resolve. A field still holding its template Nil is present.
Por::ConstUnit GetArgument(const Por::ConstUnit& operation, const Por::Title& name);

// The store operation of one operation unit that is not a batch. The kinds are tested in a fixed
// order (create, update, update by pattern, delete, delete by pattern, store or update, create if
// not exists, store or consolidate, consolidate if exists) and the first match decides; no match
// (a bare definition, a batch) raises 0x00FC0001 "Unknown operation definition". The operation
// keeps the unit's root alive as long as it needs it.
std::shared_ptr<ObjectStoreOperation> MakeOperation(const Por::ConstUnit& operation);

// The store operations of an operation unit in execution order: a batch contributes the
// operations of its "Operations" elements in index order, nested batches in place (pre-order), a
// batch without "Operations" nothing. A handle that does not resolve gives an empty list. Any
// failure (an unknown kind, a missing argument, "Operations" not an array) raises and no list is
// returned.
ObjectStoreOperations MakeOperations(const Por::ConstUnit& operation);

// Hands each batch element it is given to MakeOperation, or, for a nested batch, walks that
// batch's elements in place; appends what it makes. Never stops a walk early.
class OperationsEnumerator : public Por::ItemProcessor<const Por::View::Unit> {
public:
    // The elements it is given live in the tree the owner keeps alive; the store operations it
    // makes share the owner.
    explicit OperationsEnumerator(std::shared_ptr<const Por::View::Unit> owner);
    ~OperationsEnumerator() override;
    bool Process(const Por::View::Unit& element) override;

    ObjectStoreOperations& GetOperations() { return Operations; }

private:
    std::shared_ptr<const Por::View::Unit> Owner;
    ObjectStoreOperations Operations;
};

}  // namespace Dml::Operation
