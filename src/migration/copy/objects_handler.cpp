/*
 * Builds the queries that page through a group of objects by stamp and keeps the position they
 * start from. A query begins as a fresh copy of the handler's pattern, gets its stamp condition
 * and is wrapped in a ViewSpec, so it reflects LastTimeStamp at the moment of the call: a batch
 * has to be handled before the next read spec is asked for. The base handler stores the last stamp
 * handled, AllObjectsHandler the next stamp to read plus a flag for the end of the range.
 * ObjectsReader gathers the reported units, sharing handles first and separating them later in
 * OwnObjects.
 */
#include "migration/copy/objects_handler.h"

#include "dml/api/options_accessors.h"
#include "dml/api/store_helpers.h"
#include "migration/copy/value_constraints.h"
#include "por/utilities/property_trait_utils.h"

#include <memory>
#include <limits>

namespace Dml::Migration {

namespace {

const Por::Title HandlerTimeStampName("DmlTimeStamp");

// A new unit (default factory) holding a deep copy of the pattern; an empty pattern gives an
// empty composite, so conditions can be put below it.
Por::Unit CopyHandlerPattern(const Por::ConstUnit& pattern) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit copy(&factory);
    // Conditions are put on this copy, so the handler's stored pattern stays unchanged and a later
    // spec does not inherit an earlier position.
    Por::Construction::UnitPtr unit =
        pattern.IsValid() ? pattern.CopyUnit(factory) : factory.CreateComposite();
    copy.PutUnit(unit);
    return copy;
}

// The stamp condition: "DmlTimeStamp" becomes a signed 64-bit 0 with the one trait.
void PutHandlerStampCondition(Por::Unit& pattern, const char* trait, int64_t value) {
    Por::Unit stamp = pattern.GetProperty(HandlerTimeStampName);
    // The limit goes into the trait, not into the unit's value: "Greater" with 41 gives 0
    // ^"Greater" 41.
    stamp.ApplyConstraint(std::make_unique<Por::Detail::UnaryConstraint<long long>>(
                              Por::Title(std::string(trait)), static_cast<long long>(value))
                              .get());
}

// {"SortingOptions": {"DmlTimeStamp": 0 ^"Ascending " Nil}}.
std::shared_ptr<const Por::View::Unit> MakeHandlerSortOptions() {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Unit options(Por::CompositeUnit);
    Por::Unit stamp =
        options.GetProperty(Query::OptionNames::SortingOptions).GetProperty(HandlerTimeStampName);
    Por::Construction::UnitPtr zero = factory.CreateInt64(0);
    stamp.PutUnit(zero);
    Por::Util::AddNilTrait(stamp.GetTrait(Query::OptionNames::Ascending).GetOwnerUnit(),
                           Query::OptionNames::Ascending, factory);
    return options.ShareUnit();
}

// Options may be null: the same-stamp and range specs pass none, the batch reads pass the sort
// order. No limit on the number of objects is set here.
Dml::ViewSpec MakeHandlerSpec(const Por::Unit& pattern,
                              std::shared_ptr<const Por::View::Unit> options) {
    Dml::ViewSpec spec;
    spec.Pattern = pattern.ShareUnit();
    spec.Options = std::move(options);
    return spec;
}

// The pattern with "DmlTimeStamp" equal to the stamp (a plain value matches by equality).
Dml::ViewSpec MakeHandlerSameStampSpec(const Por::ConstUnit& source, int64_t stamp) {
    Por::Unit pattern = CopyHandlerPattern(source);
    Por::Construction::UnitPtr value = Por::GetDefaultUnitFactory()->CreateInt64(stamp);
    Por::Unit at = pattern.GetProperty(HandlerTimeStampName);
    at.PutUnit(value);
    return MakeHandlerSpec(pattern, nullptr);
}

// The pattern with "DmlTimeStamp" a signed 64-bit value from low to high.
Dml::ViewSpec MakeHandlerStampRangeSpec(const Por::ConstUnit& source, int64_t low, int64_t high) {
    Por::Unit pattern = CopyHandlerPattern(source);
    PutHandlerStampCondition(pattern, "GreaterEqual", low);
    // The second bound joins the first on the same stamp unit: low 5 and high 9 give 0
    // ^"GreaterEqual" 5 ^"LessEqual" 9, which selects 5 and 9 too.
    Por::Unit stamp = pattern.GetProperty(HandlerTimeStampName);
    Por::Unit bound(stamp.GetFactory()->CreateInt64(high));
    stamp.GetTrait(Por::Title("LessEqual")).AssignUnit(bound);
    return MakeHandlerSpec(pattern, nullptr);
}

}  // namespace

// The cast selects the construction from a ConstUnit, which makes the deep copy; without it the
// handle's own copy constructor would be chosen.
ObjectsHandler::ObjectsHandler(const Common::String& name, const Por::Unit& pattern)
    : Name(name), Pattern(static_cast<const Por::ConstUnit&>(pattern)) {}

ObjectsHandler::ObjectsHandler(const Common::String& className) : Name(className) {
    Pattern.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(className).get());
}

ObjectsHandler::~ObjectsHandler() = default;

Common::String ObjectsHandler::GetName() const {
    return Name;
}

Por::ConstUnit ObjectsHandler::GetPattern() const {
    return Pattern;
}

// GetPattern is virtual, so a derived group's own pattern is used here. The first read asks for
// stamps above 0; after an object stamped 41 the next asks for those above 41, which passes over
// further objects stamped 41 unless GetSamePositionSpec fetches them.
Dml::ViewSpec ObjectsHandler::GetReadSpec() const {
    Por::Unit pattern = CopyHandlerPattern(GetPattern());
    PutHandlerStampCondition(pattern, "Greater", LastTimeStamp);
    return MakeHandlerSpec(pattern, MakeHandlerSortOptions());
}

std::optional<int64_t> ObjectsHandler::ReadTimeStamp(const Por::ConstUnit& object) {
    Por::ConstUnit stamp = object.GetProperty(HandlerTimeStampName);
    if (!stamp.IsValid())
        return std::nullopt;
    // A stamp of another kind throws here, before the calling method has moved its position.
    return Por::Util::GetValue<int64_t>(stamp);
}

bool ObjectsHandler::HandleObject(Por::Unit& object) {
    std::optional<int64_t> stamp = ReadTimeStamp(object);
    if (!stamp)
        return false;
    // An object stamped below the position came out of its stamp's order: the position stays,
    // so that the next read does not deliver the objects after it again.
    if (*stamp < LastTimeStamp)
        return true;
    LastTimeStamp = *stamp;
    // An object with the same stamp as the last one counts as a move too, although LastTimeStamp
    // keeps its value; one below the position does not.
    NotePositionMoved();
    return true;
}

// The result also selects objects of this stamp that the batch already delivered, so the caller
// has to tell them apart.
std::optional<Dml::ViewSpec> ObjectsHandler::GetSamePositionSpec(int64_t stamp) const {
    return MakeHandlerSameStampSpec(GetPattern(), stamp);
}

Por::ConstUnit ObjectsHandler::GetPagingMask() const {
    Por::Unit mask(Por::CompositeUnit);
    Por::Construction::UnitPtr nil = mask.GetFactory()->CreateNil();
    mask.GetProperty(HandlerTimeStampName).PutUnit(nil);
    return mask;
}

void ObjectsHandler::MovePast(Por::Unit& object) {
    // The qualified call bypasses a derived HandleObject: the object was read through the paging
    // mask and lacks the content such a handler may need.
    ObjectsHandler::HandleObject(object);
}

std::optional<Dml::ViewSpec> ObjectsHandler::GetUnstampedSpec() const {
    return std::nullopt;
}

std::optional<Por::ConstUnit> ObjectsHandler::GetAccountingPattern() const {
    return std::nullopt;
}

bool ObjectsHandler::HandleUnstampedObject(Por::Unit&) {
    return false;
}

std::optional<Dml::ViewSpec> ObjectsHandler::GetStampRangeSpec(int64_t low, int64_t high) const {
    return MakeHandlerStampRangeSpec(GetPattern(), low, high);
}

std::optional<int64_t> ObjectsHandler::GetNextStamp() const {
    // Adding 1 to the largest value would overflow, and no stamp lies above it. Otherwise 41 gives
    // 42, the first stamp "Greater" 41 can select.
    if (LastTimeStamp == std::numeric_limits<int64_t>::max())
        return std::nullopt;
    return LastTimeStamp + 1;
}

void ObjectsHandler::MovePastStamp(int64_t stamp) {
    if (stamp <= LastTimeStamp)
        return;
    LastTimeStamp = stamp;
    NotePositionMoved();
}

AllObjectsHandler::AllObjectsHandler(const Common::String& name)
    : ObjectsHandler(name, Por::Unit()) {}

AllObjectsHandler::AllObjectsHandler(const Common::String& name, const Por::View::Unit& pattern)
    : ObjectsHandler(name, Por::Unit(pattern)) {}

// Objects without a stamp are not selected by this pattern; GetAccountingPattern includes them.
Por::ConstUnit AllObjectsHandler::GetPattern() const {
    Por::Unit pattern = CopyHandlerPattern(Pattern);
    Por::Unit stamp = pattern.GetProperty(HandlerTimeStampName);
    stamp.ApplyConstraint(
        std::make_unique<Por::Detail::UnaryConstraint<long long>>(Por::Title("AnyValue"), 0).get());
    return pattern;
}

// LastTimeStamp is the next stamp to read here, hence "GreaterEqual", and a first read includes
// stamp 0. Once Exhausted is set the position no longer advances, so this spec could select the
// last objects again: check IsExhausted before reading.
Dml::ViewSpec AllObjectsHandler::GetReadSpec() const {
    Por::Unit pattern = CopyHandlerPattern(Pattern);
    PutHandlerStampCondition(pattern, "GreaterEqual", LastTimeStamp);
    return MakeHandlerSpec(pattern, MakeHandlerSortOptions());
}

// At position 42 a stamp of 41 is ignored and 42 moves it to 43; a second object stamped 42 then
// neither moves nor counts. The largest stamp sets the flag instead, since adding 1 would
// overflow.
void AllObjectsHandler::MoveAfter(int64_t stamp) {
    if (stamp < LastTimeStamp)
        return;
    if (stamp == std::numeric_limits<int64_t>::max())
        Exhausted = true;
    else
        LastTimeStamp = stamp + 1;
    NotePositionMoved();
}

// A true result also raises the count of definitions left out, so ask once per object. An invalid
// handle is no definition.
bool AllObjectsHandler::IsDefinition(const Por::Unit& object) {
    if (!object.IsValid() ||
        !Por::Util::HasTraitWithValue(object.GetUnit(), Por::Title("Is"),
                                      Common::String(u"Dml::Operation::Definition")))
        return false;
    ++Definitions;
    return true;
}

// The position moves before the definition test, so a batch made up of definitions still advances
// the reads.
bool AllObjectsHandler::HandleObject(Por::Unit& object) {
    if (std::optional<int64_t> stamp = ReadTimeStamp(object))
        MoveAfter(*stamp);
    return !IsDefinition(object);
}

bool AllObjectsHandler::HandleUnstampedObject(Por::Unit& object) {
    return !IsDefinition(object);
}

std::optional<Dml::ViewSpec> AllObjectsHandler::GetStampRangeSpec(int64_t low,
                                                                  int64_t high) const {
    // Starts from the stored pattern, since GetPattern already puts "AnyValue" on the stamp.
    return MakeHandlerStampRangeSpec(Pattern, low, high);
}

std::optional<int64_t> AllObjectsHandler::GetNextStamp() const {
    if (Exhausted)
        return std::nullopt;
    return LastTimeStamp;
}

std::optional<Por::ConstUnit> AllObjectsHandler::GetAccountingPattern() const {
    Por::Unit pattern = CopyHandlerPattern(Pattern);
    if (!pattern.HasProperties() && !pattern.HasTraits())
        Por::Util::AddNilTrait(*pattern.ShareUnit(), Por::Title("AnyValue"), *pattern.GetFactory());
    return Por::ConstUnit(pattern);
}

std::optional<Dml::ViewSpec> AllObjectsHandler::GetSamePositionSpec(int64_t stamp) const {
    return MakeHandlerSameStampSpec(Pattern, stamp);
}

// Skips IsDefinition, so an object passed over is not counted as a definition left out.
void AllObjectsHandler::MovePast(Por::Unit& object) {
    if (std::optional<int64_t> stamp = ReadTimeStamp(object))
        MoveAfter(*stamp);
}

std::optional<Dml::ViewSpec> AllObjectsHandler::GetUnstampedSpec() const {
    // The accounting pattern whose root carries "Not" {"DmlTimeStamp": 0 ^"GreaterEqual"
    // LowestUsableStamp}: the objects of the group except those the stamp-ordered reads select.
    Por::Unit selected(Por::CompositeUnit);
    PutHandlerStampCondition(selected, "GreaterEqual", Dml::LowestUsableStamp);
    // The dereference relies on GetAccountingPattern returning a pattern, as this class's does on
    // every path; an override that returns nothing would break it.
    Por::Unit pattern(*GetAccountingPattern());
    pattern.GetTrait(Por::Title("Not")).AssignUnit(selected);
    return MakeHandlerSpec(pattern, nullptr);
}

}  // namespace Dml::Migration

namespace Dml {

void ObjectsReader::OnSubject(const Por::View::Unit& object) {
    Objects.push_back(Por::Util::MakeSharedCopy(object, Factory));
}

void ObjectsReader::OnSubject(const Por::Unit& object) {
    std::shared_ptr<Por::Construction::Unit> shared = object.ShareUnit();
    // A handle without a shared unit to give is copied through the other overload.
    if (!shared) {
        OnSubject(object.GetUnit());
        return;
    }
    Objects.push_back(std::move(shared));
}

// Call it when nothing else is taking or dropping handles, as use_count is reliable only then. If
// one unit was appended twice and has no other holder, the first entry is replaced by a copy, the
// count falls from 2 to 1 and the second entry keeps the unit.
void ObjectsReader::OwnObjects(std::vector<std::shared_ptr<Por::Construction::Unit>>& objects,
                               Por::Construction::UnitFactory& factory) {
    // A unit no one else holds cannot gain another holder: it is taken as it is.
    for (std::shared_ptr<Por::Construction::Unit>& object : objects)
        if (object && object.use_count() > 1)
            object = Por::Util::MakeSharedCopy(*object, factory);
}

}  // namespace Dml
