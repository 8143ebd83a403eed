/*
 * Reads and writes the named options of a request through two kinds of access: plain units, where
 * the caller passes the factory, and handles, where the factory comes from the handle. Most
 * readers look a property up with FindOption and then demand an exact kind, while sorting options
 * are walked recursively into a flat list of criteria. Unit writers build or copy a value first
 * and attach it afterwards, so a failure while building leaves the options as they were. A count
 * request runs from RequestCount through the stored template to CreateCounterObject or
 * SetCounterValue, whose result GetCounterValue reads back.
 */
#include "dml/api/options_accessors.h"

#include "common/format.h"
#include "dml/api/errors.h"
#include "dml/api/object_key.h"
#include "por/unit/data_accessor.h"
#include "por/unit/module_error.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/unit_copy.h"
#include "por/utilities/unit_path.h"
#include "por/utilities/unit_walk.h"
#include "por/unit/value_kind.h"

namespace Dml::Query {

namespace {

Por::Util::ConstDataAccessor FindOption(const Por::View::Unit& options, const Por::Title& name) {
    return Por::Util::ConstDataAccessor(&options).GetProperty(name);
}

bool IsOptionPresent(const Por::View::Unit& options, const Por::Title& name) {
    return FindOption(options, name).IsValid();
}

// The option's value of exactly kind T, or the fallback when it is absent; another kind raises
// the POR type mismatch.
template <typename T>
T ReadStrictOption(const Por::View::Unit& options, const Por::Title& name, T fallback) {
    Por::Util::ConstDataAccessor option = FindOption(options, name);
    if (!option.IsValid())
        return fallback;
    // Accept dispatches on the stored kind, so nothing is converted: a u64 5 read as uint32_t
    // raises although 5 would fit. The fallback covers absence only.
    Por::Util::Detail::UnitValueGetter<T, Por::Util::TypeMismatchHandlers::Throw<T>> getter;
    option.GetUnit().Accept(getter);
    return getter.Get();
}

// The returned factory is borrowed. A handle that has none of its own uses the default factory.
Por::Construction::UnitFactory& FactoryOf(const Por::ConstUnit& unit) {
    return unit.GetFactory() ? *unit.GetFactory() : *Por::GetDefaultUnitFactory();
}

// The named property's unit, added first (made by `make`) when missing. Options that are not a
// composite raise the type mismatch before anything changes.
template <typename Make>
Por::Construction::Unit& EnsureProperty(Por::Construction::Unit& unit, const Por::Title& name,
                                        Por::Construction::UnitFactory& factory, Make make) {
    // An existing property is returned whatever its kind, and `make` is not called, so the caller
    // has to cope with an unexpected kind.
    if (Por::Construction::Property* property = Por::Util::FindConstructionProperty(unit, name))
        return property->GetUnit();
    Por::Util::AddProperty(unit, name, make(), factory);
    // The made unit was handed over to the composite, so it is looked up again to return a
    // reference to the unit now in the tree.
    return Por::Util::GetConstructionProperty(unit, name).GetUnit();
}

// The zero is only a starting value of the right kind: SetLimitOptions overwrites it through
// UInt32Setter, which accepts nothing but a u32 scalar.
Por::Construction::Unit& EnsureNumberProperty(Por::Construction::Unit& unit, const Por::Title& name,
                                              Por::Construction::UnitFactory& factory) {
    return EnsureProperty(unit, name, factory, [&] { return factory.CreateUInt32(0); });
}

Por::Construction::Unit& EnsureCompositeProperty(Por::Construction::Unit& unit,
                                                 const Por::Title& name,
                                                 Por::Construction::UnitFactory& factory) {
    return EnsureProperty(unit, name, factory, [&] { return factory.CreateComposite(); });
}

// ---- the "SortingOptions" parser ----------------------------------------------------------------

// Reaches the composite or array value of a sorting node; anything else is a leaf.
class SortingNodeReader final : public Por::View::NullVisitor {
public:
    using Por::View::NullVisitor::Visit;
    // The pointers refer into the visited unit and are never reset, so each node gets a new
    // reader, used while that unit is alive.
    void Visit(const Por::View::CompositeValue& value) override { Composite = &value; }
    void Visit(const Por::View::ArrayValue& value) override { Array = &value; }

    const Por::View::CompositeValue* Composite = nullptr;
    const Por::View::ArrayValue* Array = nullptr;
};

// Walks the sorting tree depth first and appends one criterion per leaf reached. For {"A": {"B":
// 0}} the path starts empty, gains "A", then "B", and AddLeaf records the result.
class SortingParseProcess {
public:
    explicit SortingParseProcess(std::vector<SortingCriterion>& out) : Out(out) {}

    void ParseRoot(const Por::View::Unit& unit) {
        SortingNodeReader node;
        unit.Accept(node);
        if (node.Composite)
            ParseProperties(*node.Composite, Common::String());
        else if (node.Array)
            ParseElements(*node.Array, Common::String());
        else
            AddLeaf(unit, Common::String());
    }

private:
    // A composite names one key: its first property.
    void ParseProperties(const Por::View::CompositeValue& value, const Common::String& context) {
        // The nested calls happen inside the processor, so each level's path is built from its
        // parent's. A composite without properties never calls it and adds no criterion.
        auto first =
            Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property& property) {
                const Common::String path =
                    Por::Util::AppendPropertyToPath(context, property.GetName());
                const Por::View::Unit& unit = property.GetUnit();
                SortingNodeReader node;
                unit.Accept(node);
                if (node.Composite)
                    ParseProperties(*node.Composite, path);
                else if (node.Array)
                    ParseElements(*node.Array, path);
                else
                    AddLeaf(unit, path);
                // True ends the iteration: {"A": 0, "B": 0} yields a key for "A" and "B" is not
                // looked at.
                return true;
            });
        value.ForEach(first);
    }

    // Every element of an array names one key and must be a composite; its properties keep the
    // array's path.
    void ParseElements(const Por::View::ArrayValue& value, const Common::String& context) {
        // Criteria keep the order of the elements. An array directly inside an array is refused
        // like a scalar, because only a composite can name the next property.
        auto each = Por::MakeProcessor<const Por::View::Unit>([&](const Por::View::Unit& element) {
            SortingNodeReader node;
            element.Accept(node);
            if (!node.Composite)
                Common::ThrowError(Common::MakeTraceLevelError(
                    ErrorCode::InvalidRequest,
                    Common::FormatPlaceholders(
                        Common::LocalizeMessage(u"DML: In sorting spec within array '{0}', "
                                                u"composite items are expected."),
                        context),
                    1, COMMON_LINE_TAG));
            // The element's position is left out of the path, so {"A": [{"B": 0}, {"C": 0}]} gives
            // the keys A, B and A, C.
            ParseProperties(*node.Composite, context);
            // False lets the iteration go on to the next element, unlike the processor in
            // ParseProperties.
            return false;
        });
        value.ForEach(each);
    }

    void AddLeaf(const Por::View::Unit& leaf, const Common::String& path) {
        // Ascending wins when both traits are present, and a leaf with neither also sorts
        // ascending.
        const bool descending = Por::Util::HasTrait(leaf, OptionNames::Descending) &&
                                !Por::Util::HasTrait(leaf, OptionNames::Ascending);
        // Just the kind of the leaf is recorded. Its value, such as the 0 in {"A": 0}, plays no
        // part.
        Out.emplace_back(path, descending,
                         static_cast<int32_t>(Por::Util::GetValueTypeIndex(leaf)));
    }

    std::vector<SortingCriterion>& Out;
};

// Writes a u32 into an existing scalar of that kind; any other kind is a structure mismatch.
class UInt32Setter final : public Por::Construction::NullVisitor {
public:
    using Por::Construction::NullVisitor::Visit;
    explicit UInt32Setter(uint32_t value) : Value(value) {}
    // Other kinds fall to the inherited visits, which leave Done false; that is how
    // SetLimitOptions notices the mismatch.
    void Visit(Por::Construction::ScalarValue<uint32_t>& scalar) override {
        scalar.Set(Value);
        Done = true;
    }
    uint32_t Value;
    bool Done = false;
};

}  // namespace

// ---- readers -----------------------------------------------------------------------------------

bool HasLimitOptions(const Por::View::Unit& options) {
    return IsOptionPresent(options, OptionNames::LimitOptions);
}

// An absent limit and a stored 4294967295 give the same result; HasLimitOptions tells them apart.
uint32_t GetLimitOptions(const Por::View::Unit& options) {
    return ReadStrictOption<uint32_t>(options, OptionNames::LimitOptions, 0xFFFFFFFFu);
}

bool HasOffsetOptions(const Por::View::Unit& options) {
    return IsOptionPresent(options, OptionNames::OffsetOptions);
}

bool GetReverseReportOrder(const Por::View::Unit& options) {
    return ReadStrictOption<bool>(options, OptionNames::ReverseReportOrder, false);
}

bool HasSortingOptions(const Por::View::Unit& options) {
    return IsOptionPresent(options, OptionNames::SortingOptions);
}

std::vector<SortingCriterion> GetSortingOptions(const Por::View::Unit& options) {
    // This reference points into the options, which must stay alive during the parse. If parsing
    // throws, the partly filled local list is dropped with it.
    const Por::View::Unit& sorting = FindOption(options, OptionNames::SortingOptions).GetUnit();
    std::vector<SortingCriterion> criteria;
    SortingParseProcess(criteria).ParseRoot(sorting);
    return criteria;
}

bool HasCounter(const Por::View::Unit& options) {
    return IsOptionPresent(options, OptionNames::Counter);
}

// The result is a reference into the options, not a copy, so it is valid only as long as that tree
// keeps the template.
const Por::View::Unit& GetCounterObjectTemplate(const Por::View::Unit& options) {
    return FindOption(options, OptionNames::Counter)
        .GetProperty(OptionNames::CounterObjectTemplate)
        .GetUnit();
}

Por::ConstUnit GetCounterObjectTemplate(const Por::ConstUnit& options) {
    return options.GetProperty(OptionNames::Counter)
        .GetProperty(OptionNames::CounterObjectTemplate);
}

uint32_t GetCounterValue(const Por::View::Unit& counterObject) {
    Por::Util::ConstDataAccessor value = FindOption(counterObject, OptionNames::CounterValue);
    if (!value.IsValid())
        return 0;
    using FailSafe = Por::Util::TypeMismatchHandlers::ReturnFailSafeValue<uint32_t>;
    // The handler carries the 0 to return on a mismatch, so a counter stored as u64 5 reads as 0
    // and looks like a real count of zero.
    Por::Util::Detail::UnitValueGetter<uint32_t, FailSafe> getter{FailSafe(0)};
    value.GetUnit().Accept(getter);
    return getter.Get();
}

bool HasMask(const Por::View::Unit& options) {
    return Por::Util::IsComposite(options) && Por::Util::HasProperty(options, OptionNames::Mask);
}

std::shared_ptr<const Por::View::Unit> GetMask(const Por::View::Unit& options,
                                               Por::Construction::UnitFactory& factory) {
    // The kind is tested before the lookup, so scalar or array options count as having no mask.
    if (!Por::Util::IsComposite(options))
        return nullptr;
    const Por::View::Property* mask = Por::Util::FindViewProperty(options, OptionNames::Mask);
    if (!mask)
        return nullptr;
    // The copy belongs to the returned pointer and can outlive the options or see them changed.
    return std::shared_ptr<const Por::View::Unit>(Por::Util::CopyUnit(mask->GetUnit(), factory));
}

std::shared_ptr<const Por::View::Unit> GetMask(const ViewSpec& viewSpec,
                                               Por::Construction::UnitFactory& factory) {
    return viewSpec.Options ? GetMask(*viewSpec.Options, factory) : nullptr;
}

Por::ConstUnit GetMask(const Por::ConstUnit& options) {
    return options.IsComposite() ? options.GetProperty(OptionNames::Mask) : Por::ConstUnit();
}

bool GetFullObjectNotifications(const Por::View::Unit& options) {
    return ReadStrictOption<bool>(options, OptionNames::FullObjectNotifications, false);
}

bool GetReentrantNotifications(const Por::View::Unit& options) {
    return ReadStrictOption<bool>(options, OptionNames::ReentrantNotifications, false);
}

// ---- writers -----------------------------------------------------------------------------------

void SetLimitOptions(const Por::Unit& options, uint32_t limit) {
    // The const handle does not protect the tree it refers to: the options themselves change here.
    Por::Construction::UnitPtr value = FactoryOf(options).CreateUInt32(limit);
    options.GetProperty(OptionNames::LimitOptions).PutUnit(value);
}

void SetLimitOptions(Por::Construction::Unit& options, uint32_t limit,
                     Por::Construction::UnitFactory& factory) {
    // With limit 10, a missing option is added as 0 and then set to 10, while an existing u32 50
    // becomes 10 in the same unit. An option of another kind keeps its value and the call throws.
    Por::Construction::Unit& unit =
        EnsureNumberProperty(options, OptionNames::LimitOptions, factory);
    UInt32Setter setter(limit);
    unit.Accept(setter);
    if (!setter.Done)
        Por::Util::Detail::ThrowStructureMismatch();
}

ViewSpec MakeViewSpecWithLimit(const ViewSpec& viewSpec, uint32_t limit,
                               Por::Construction::UnitFactory& factory) {
    // The incoming options are shared and const, so the limit goes into a private copy and other
    // holders of the spec see no change.
    Por::Construction::UnitPtr options =
        Por::Util::CopyCompositeOrCreate(viewSpec.Options, factory);
    SetLimitOptions(*options, limit, factory);
    ViewSpec result;
    result.Pattern = viewSpec.Pattern;
    result.Options = std::shared_ptr<const Por::View::Unit>(std::move(options));
    return result;
}

void RequestCount(Por::Construction::Unit& options, Por::Construction::UnitFactory& factory) {
    Common::Guid id{};
    Common::GenerateGuid(id);
    Por::Construction::UnitPtr idUnit = factory.CreateGuid(id);
    // The trait marks the ID as the key that SetCounterObjectTemplate demands. It must be added
    // before idUnit is moved into the template.
    Por::Util::AddNilTrait(*idUnit, KeyNames::PrimaryKey, factory);
    Por::Construction::UnitPtr counterTemplate = factory.CreateComposite();
    Por::Util::AddProperty(*counterTemplate, Por::Title("ID"), std::move(idUnit), factory);
    SetCounterObjectTemplate(options, *counterTemplate, factory);
}

void SetCounterObjectTemplate(Por::Construction::Unit& options,
                              const Por::View::Unit& counterTemplate,
                              Por::Construction::UnitFactory& factory) {
    // Called only for its exception; the key itself is not used. It runs before the options are
    // touched.
    GetObjectKey(counterTemplate);
    Por::Construction::UnitPtr copy = Por::Util::CopyUnit(counterTemplate, factory);
    // An existing "Counter" composite is reused, so its other properties survive.
    Por::Construction::Unit& counter =
        EnsureCompositeProperty(options, OptionNames::Counter, factory);
    Por::Util::AddProperty(counter, OptionNames::CounterObjectTemplate, std::move(copy), factory);
}

Por::Construction::UnitPtr CreateCounterObject(uint32_t count,
                                               const Por::View::Unit& counterTemplate,
                                               Por::Construction::UnitFactory& factory) {
    // The template stays unchanged and can serve again: {"ID": g} with count 3 gives {"ID": g,
    // "CounterValue": 3}.
    Por::Construction::UnitPtr object = Por::Util::CopyUnit(counterTemplate, factory);
    Por::Util::AddProperty(*object, OptionNames::CounterValue, factory.CreateUInt32(count),
                           factory);
    return object;
}

Por::Unit SetCounterValue(const Por::ConstUnit& counterTemplate, uint32_t count) {
    Por::Unit object(counterTemplate);
    Por::Construction::UnitPtr value = FactoryOf(object).CreateUInt32(count);
    object.GetProperty(OptionNames::CounterValue).PutUnit(value);
    return object;
}

void SetEntryPoint(Por::Construction::Unit& options, const Core::EntryPoint& entryPoint,
                   Por::Construction::UnitFactory& factory) {
    // The composite is completed before it is attached, so the options never hold a partial entry
    // point.
    Por::Construction::UnitPtr place = factory.CreateComposite();
    Por::Util::AddProperty(*place, Por::Title("ID"), factory.CreateUInt64(entryPoint.ID), factory);
    Por::Util::AddProperty(*place, Por::Title("File"),
                           factory.CreateString(Common::FromUtf8(entryPoint.File)), factory);
    Por::Util::AddProperty(*place, Por::Title("Line"), factory.CreateUInt32(entryPoint.Line),
                           factory);
    Por::Util::AddProperty(options, OptionNames::EntryPoint, std::move(place), factory);
}

void AddSorting(const Por::Unit& options, const Por::ConstUnit& key, const Por::Title& direction) {
    // The direction trait is written into this copy, so the caller's key stays as it was. A key
    // that does not resolve adds nothing.
    Por::Unit copy(key);
    if (!copy.IsValid())
        return;
    Common::String leafPath;
    Por::Util::SearchUnit(copy.GetUnit(), leafPath);
    // An empty path means the key is itself the leaf. For {"DmlTimeStamp": 0} the path leads to
    // the 0 inside, which is where AddLeaf later looks for the trait.
    std::shared_ptr<Por::Construction::Unit> leaf =
        leafPath.empty() ? copy.ShareUnit() : copy.ChildByPath(leafPath).ShareUnit();
    // Tested before the options are touched, so a refused key does not leave an empty sorting
    // array behind.
    if (!leaf || Por::Util::IsArray(*leaf) || Por::Util::IsComposite(*leaf))
        return;
    Por::Util::AddNilTrait(*leaf, direction, FactoryOf(copy));

    Por::Construction::UnitFactory& factory = FactoryOf(options);
    Por::Unit sorting = options.GetProperty(OptionNames::SortingOptions);
    if (!sorting.IsValid()) {
        Por::Construction::UnitPtr array = factory.CreateArray();
        sorting.PutUnit(array);
    }
    // Keys line up in call order, the order in which GetSortingOptions returns them. The pushed
    // copy is made by the options' factory and already carries the trait.
    sorting.GetArrayValue().PushBack(copy.CopyUnit(factory));
}

// A leaf that already carries the ascending trait still sorts ascending, since AddLeaf lets that
// trait win.
void AddDescendingSorting(const Por::Unit& options, const Por::ConstUnit& key) {
    AddSorting(options, key, OptionNames::Descending);
}

}  // namespace Dml::Query
