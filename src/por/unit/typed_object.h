#pragma once
// Por::BaseObject is the base of typed objects whose fields live in a POR unit: it shares the
// root unit with every object made from the same storage record, points at the composite inside
// it that holds the object's fields (the branch), and borrows the factory for new field units
// and the Por::ErrorHandler that field accessors report problems to. Objects are not
// synchronised: one thread at a time per root. The process-wide default error handler throws;
// the registry of construction types maps type names to creator functions.
#include "por/unit/category_holder.h"
#include "por/unit/unit_factory.h"

#include <cstdint>
#include <memory>

namespace Por {

// Receives the problems that typed field accessors meet.
class ErrorHandler : public Common::NonCopyable {
public:
    virtual ~ErrorHandler() = default;
    virtual void PropertyNotFound(const Title& name) = 0;
    // Kinds are the indexes 0 to 17 of the value kinds.
    virtual void PropertyTypeMismatch(const Title& name, uint32_t expected, uint32_t actual) = 0;
    virtual void PropertyProcessingError(const Title& name, const Common::Error& error) = 0;
};

// The process-wide default handler: it throws 0x00FA000D, the property type mismatch, or
// 0x00FA0001 with the given error as its cause. Lives until process exit.
ErrorHandler& GetDefaultErrorHandler();

class PlainObject : public Common::NonCopyable {
public:
    virtual ~PlainObject() = default;
};

class BaseObject : public PlainObject, public Serialization::CategoryHolder {
public:
    // Answers the object type's process-wide default unit.
    using DefaultValueFunction = const View::Unit* (*)();

    // What an object is made from; copies share the root.
    struct Storage {
        std::shared_ptr<Construction::Unit> Root;
        // The composite holding the fields; the root itself for objects made from a new unit.
        Construction::Unit* Branch = nullptr;
        Construction::UnitFactory* Factory = nullptr;
        ErrorHandler* Handler = nullptr;
        DefaultValueFunction DefaultValueHandler = nullptr;
    };

    // A record owning the unit (taken over) as root and branch; a null handler becomes the
    // default handler.
    static Storage InitStorage(Construction::UnitPtr unit, Construction::UnitFactory* factory,
                               ErrorHandler* handler = nullptr);

    // Shares the record's root; a null handler becomes the default handler.
    explicit BaseObject(const Storage& storage);
    ~BaseObject() override;

    // A deep copy of the branch made with the object's factory.
    virtual Construction::UnitPtr CopyBranch() const;
    // What the default-value callback answers; without a callback raises 0x00FA0001
    // "POR: An internal error has occurred.".
    virtual const View::Unit* DefaultValue() const;

    // Both raise 0x00FA0001 "POR: There was an attempt to access an uninitialized object." when
    // the object has none.
    Construction::UnitFactory& Factory() const;
    Construction::Unit& Branch() const;

    void SetDefaultValueHandler(DefaultValueFunction handler) { DefaultValueHandler = handler; }

    // Removes the traits "Nil" from the unit of the composite's named property, so that a field
    // marked as empty loses the mark before a setter stores a value. A missing property is left
    // alone; a unit that is not a composite raises the type mismatch.
    static void RemoveNilMark(Construction::Unit& unit, const Title& name);

protected:
    ErrorHandler& GetErrorHandler() const { return *Handler; }

private:
    std::shared_ptr<Construction::Unit> Root;
    Construction::Unit* BranchUnit;
    Construction::UnitFactory* ObjectFactory;
    ErrorHandler* Handler;
    DefaultValueFunction DefaultValueHandler;
};

// Makes the unit of a new default object of a registered type.
using ConstructionFunction = Construction::UnitPtr (*)();

// Stores the creator under the type name, replacing an earlier creator of that name. Types
// register during static initialisation; the registry is guarded, so later calls are safe too.
void RegisterConstructionType(const Common::String& typeName, ConstructionFunction creator);

namespace Detail {
// The creator registered under the type name, or null.
ConstructionFunction FindConstructionType(const Common::String& typeName);
}  // namespace Detail

}  // namespace Por
