#include "por/diff/assign.h"

#include "por/diff/binary_value_operation.h"
#include "por/unit/module_error.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_equality.h"

#include <vector>

namespace Por {

namespace {

// Each raise site passes its own call-site tag.
[[noreturn]] void Raise(uint32_t code, const char16_t* message, Common::LineTag tag) {
    ThrowModuleError(Common::MakeTraceLevelError(code, Common::LocalizeMessage(message), 1, tag));
}

[[noreturn]] void RaiseDifferentProperties(Common::LineTag tag) {
    Raise(ErrorCode::AssignProperties, u"POR: Cannot assign units with different properties.", tag);
}
[[noreturn]] void RaiseDifferentTypes(Common::LineTag tag) {
    Raise(ErrorCode::AssignTypes, u"POR: Cannot assign units of different types.", tag);
}
[[noreturn]] void RaiseDifferentTraits(Common::LineTag tag) {
    Raise(ErrorCode::AssignTraits, u"POR: Cannot assign units with different traits.", tag);
}

void EnsureUnitsCanBeAssigned(Modification::Unit& target, const View::Unit& source);

// One pass over a pair of units: the check pass (Perform false) raises on the first mismatch and
// changes nothing; the perform pass writes. The binary dispatch picks the Apply for the pair of
// value kinds; every pair of different kinds lands in the generic one.
template <bool Perform>
class AssignOperation {
public:
    explicit AssignOperation(Construction::UnitFactory* factory) : Factory(factory) {}

    template <typename Target, typename Source>
    [[noreturn]] void Apply(Target&, const Source&) {
        RaiseDifferentTypes(COMMON_LINE_TAG);
    }

    void Apply(Modification::NilValue&, const View::NilValue&) {}

    template <typename T>
    void Apply(Modification::ScalarValue<T>& target, const View::ScalarValue<T>& source) {
        if constexpr (Perform)
            target.Set(source.Get());
    }

    template <typename T>
    void Apply(Modification::ComplexValue<T>& target, const View::ComplexValue<T>& source) {
        if constexpr (Perform)
            target.Set(source.Get());
    }

    // Element kinds, traits and counts are free, so the check pass has nothing to look at.
    void Apply(Modification::ArrayValue& target, const View::ArrayValue& source) {
        if constexpr (Perform) {
            if (static_cast<const View::ArrayValue*>(&target) == &source)
                return;
            // Copies first, then clear: the source may share elements with the target (or be
            // the same array seen through another unit), and clearing first would destroy them
            // before they were read.
            std::vector<Construction::UnitPtr> copies;
            copies.reserve(source.Size());
            auto copy = MakeProcessor<const View::Unit>([&](const View::Unit& element) {
                copies.push_back(Util::CopyUnit(element, *Factory));
                return false;
            });
            source.ForEach(copy);
            target.Clear();
            auto* owning = dynamic_cast<Construction::ArrayValue*>(&target);
            for (Construction::UnitPtr& element : copies) {
                if (owning)
                    owning->PushBack(std::move(element));
                else
                    target.PushBack(*element);
            }
        }
    }

    // Property by property in the source's order; target properties the source lacks stay.
    void Apply(Modification::CompositeValue& target, const View::CompositeValue& source) {
        auto filter = MakeProcessor<const View::Property>([&](const View::Property& property) {
            auto setter = MakeProcessor<Modification::Property>([&](Modification::Property& found) {
                AssignProperty(found, property);
                return true;
            });
            if (!target.Find(property.GetName(), setter))
                RaiseDifferentProperties(COMMON_LINE_TAG);
            return false;
        });
        source.ForEach(filter);
    }

private:
    void AssignProperty(Modification::Property& target, const View::Property& source) {
        if constexpr (Perform)
            Assign(target.GetUnit(), source.GetUnit(), *Factory);
        else
            EnsureUnitsCanBeAssigned(target.GetUnit(), source.GetUnit());
    }

    Construction::UnitFactory* Factory;
};

void EnsureUnitsCanBeAssigned(Modification::Unit& target, const View::Unit& source) {
    if (!Util::IncludesTraitsOf(source, target))
        RaiseDifferentTraits(COMMON_LINE_TAG);
    AssignOperation<false> check(nullptr);
    Util::BinaryValueOperation::Dispatch(check, target, source);
}

}  // namespace

void Assign(Modification::Unit& target, const View::Unit& source,
            Construction::UnitFactory& factory) {
    // A unit assigned onto itself already holds its values; the array step would otherwise
    // have to read elements it is replacing.
    if (static_cast<const View::Unit*>(&target) == &source)
        return;
    EnsureUnitsCanBeAssigned(target, source);
    AssignOperation<true> perform(&factory);
    Util::BinaryValueOperation::Dispatch(perform, target, source);
}

}  // namespace Por
