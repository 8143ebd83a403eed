/*
 * Backs typed objects with a branch inside a shared unit tree. InitStorage turns an owned unit
 * into a record, and the BaseObject constructor copies that record, so objects made from one
 * record see each other's changes. Neither step rejects a null unit or factory; Branch and Factory
 * raise at the first access instead. Apart from the objects, the code keeps two process-wide
 * instances, the throwing error handler and the mutex-guarded map of creators.
 */
#include "por/unit/typed_object.h"

#include "common/format.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"

#include <map>
#include <mutex>

namespace Por {

namespace {

Common::String NameText(const Title& name) { return Common::FromUtf8(name.GetText()); }

// Each report ends in a throw, so a caller using this handler does not get control back. It holds
// no state, which lets one instance serve all objects.
class ThrowingErrorHandler final : public ErrorHandler {
public:
    void PropertyNotFound(const Title& name) override {
        Common::ThrowError(Common::Error(
            ErrorCode::PropertyNotFound,
            Common::FormatPlaceholders(
                Common::String(Common::LocalizeMessage(u"POR: Property '{0}' cannot be found.")),
                NameText(name)),
            COMMON_LINE_TAG));
    }

    void PropertyTypeMismatch(const Title& name, uint32_t expected, uint32_t actual) override {
        Common::ThrowError(Util::Detail::MakePropertyTypeMismatchError(name, expected, actual));
    }

    void PropertyProcessingError(const Title& name, const Common::Error& error) override {
        Common::Error raised(ErrorCode::Generic,
                             Common::FormatPlaceholders(
                                 Common::String(Common::LocalizeMessage(
                                     u"POR: Property '{0}' processing error has occurred.")),
                                 NameText(name)),
                             COMMON_LINE_TAG);
        // The outer error carries the generic code and the property name; the original travels
        // inside it, so its own code is not lost.
        raised.SetSubError(error);
        Common::ThrowError(raised);
    }
};

// Type names ordered by UTF-16 code units (std::u16string's order: a shorter prefix first).
class ConstructionDynamicContext : public Common::NonCopyable {
public:
    void Register(const Common::String& typeName, ConstructionFunction creator) {
        std::lock_guard<std::mutex> lock(Mutex);
        // Assignment through the index lets the last registration of a name win; emplace would
        // keep the first.
        Creators[typeName] = creator;
    }

    // Looks up without inserting, so asking for an unknown name leaves the map unchanged. The
    // function pointer is returned by value and stays usable after the lock is released.
    ConstructionFunction Find(const Common::String& typeName) {
        std::lock_guard<std::mutex> lock(Mutex);
        auto found = Creators.find(typeName);
        return found == Creators.end() ? nullptr : found->second;
    }

private:
    std::mutex Mutex;
    std::map<Common::String, ConstructionFunction> Creators;
};

// Made on first use, so that types registering from the static initialisers of other files
// never meet an unconstructed registry.
ConstructionDynamicContext& GetConstructionContext() {
    static ConstructionDynamicContext context;
    return context;
}

// Being noreturn, it lets Factory and Branch dereference straight after their null check. The tag
// comes from the accessor, so the error points there and not here.
[[noreturn]] void ThrowUninitializedObject(Common::LineTag tag) {
    Common::ThrowError(Common::Error(
        ErrorCode::Generic,
        Common::LocalizeMessage(u"POR: There was an attempt to access an uninitialized object."),
        tag));
}

}  // namespace

ErrorHandler& GetDefaultErrorHandler() {
    static ThrowingErrorHandler handler;
    return handler;
}

BaseObject::Storage BaseObject::InitStorage(Construction::UnitPtr unit,
                                            Construction::UnitFactory* factory,
                                            ErrorHandler* handler) {
    Storage storage;
    storage.Root = std::shared_ptr<Construction::Unit>(std::move(unit));
    // Read from Root because unit has already been moved from. A null unit leaves both pointers
    // null.
    storage.Branch = storage.Root.get();
    storage.Factory = factory;
    storage.Handler = handler ? handler : &GetDefaultErrorHandler();
    storage.DefaultValueHandler = nullptr;
    return storage;
}

BaseObject::BaseObject(const Storage& storage)
    : Root(storage.Root),
      BranchUnit(storage.Branch),
      ObjectFactory(storage.Factory),
      Handler(storage.Handler ? storage.Handler : &GetDefaultErrorHandler()),
      DefaultValueHandler(storage.DefaultValueHandler) {}

BaseObject::~BaseObject() = default;

Construction::UnitPtr BaseObject::CopyBranch() const {
    return Util::CopyUnit(Branch(), Factory());
}

const View::Unit* BaseObject::DefaultValue() const {
    if (!DefaultValueHandler)
        Common::ThrowError(Common::Error(
            ErrorCode::Generic, Common::LocalizeMessage(u"POR: An internal error has occurred."),
            COMMON_LINE_TAG));
    return DefaultValueHandler();
}

Construction::UnitFactory& BaseObject::Factory() const {
    if (!ObjectFactory)
        ThrowUninitializedObject(COMMON_LINE_TAG);
    return *ObjectFactory;
}

// Const covers only the object's own pointers: the tree behind them stays changeable through a
// const object.
Construction::Unit& BaseObject::Branch() const {
    if (!BranchUnit)
        ThrowUninitializedObject(COMMON_LINE_TAG);
    return *BranchUnit;
}

void BaseObject::RemoveNilMark(Construction::Unit& unit, const Title& name) {
    Construction::Property* property = Util::FindConstructionProperty(unit, name);
    // The mark sits on the property's unit, not on the composite. Only the trait goes; the unit
    // and its value stay for the setter to overwrite.
    if (property && Util::HasTrait(property->GetUnit(), "Nil"))
        Util::RemoveTrait(property->GetUnit(), "Nil");
}

// A null creator is stored as given, and a later lookup then answers null, just as for an
// unregistered name.
void RegisterConstructionType(const Common::String& typeName, ConstructionFunction creator) {
    GetConstructionContext().Register(typeName, creator);
}

namespace Detail {
ConstructionFunction FindConstructionType(const Common::String& typeName) {
    return GetConstructionContext().Find(typeName);
}
}  // namespace Detail

}  // namespace Por
