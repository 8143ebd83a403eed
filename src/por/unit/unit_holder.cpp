#include "por/unit/unit_holder.h"

#include "por/unit/module_error.h"
#include "por/unit/mutable_unit.h"
#include "por/unit/unit_copy.h"

namespace Por {
namespace View {

SafeUnitHolder::SafeUnitHolder(const ConstUnit& unit) : Shared(unit.ShareUnit()) {
    Target = Shared.get();
    // A handle over a borrowed unit (or a unit inside one) keeps nothing alive: the holder then
    // only refers to the unit, and Share copies it.
    if (Shared && std::get_deleter<Por::Detail::BorrowedUnitDeleter>(Shared) != nullptr)
        Shared.reset();
}

SafeUnitHolder::SafeUnitHolder(Construction::UnitPtr&& unit) {
    if (unit) {
        // Taken over by a handle of the default factory, as every owned request unit is.
        Por::Unit handle(std::move(unit));
        Shared = handle.ShareUnit();
        Target = Shared.get();
    }
    Validate();
}

SafeUnitHolder::SafeUnitHolder(const Unit& unit) : Target(&unit) {}

void SafeUnitHolder::Validate() const {
    if (!Target)
        ThrowModuleError(Common::Error(ErrorCode::EmptyHolder, COMMON_LINE_TAG));
}

std::shared_ptr<const Unit> SafeUnitHolder::Share(Construction::UnitFactory& factory) {
    if (!Target)
        return nullptr;
    if (!Shared)
        Shared = Util::CopyUnit(*Target, factory);
    return Shared;
}

}  // namespace View

namespace Util {

std::shared_ptr<const View::Unit> MakeSharedUnitView(const View::Unit* unit,
                                                     std::shared_ptr<const View::Unit> root) {
    return std::shared_ptr<const View::Unit>(unit, RootHolder(std::move(root)));
}

}  // namespace Util
}  // namespace Por
