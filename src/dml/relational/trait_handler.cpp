/*
 * Turns the constraint traits of a pattern value into query conditions. Each Process call maps the
 * trait name to a code, has the TraitProcessor add the condition and stores the number it returns,
 * with the trait's value, in the shared binding list. TraitsHandler writes the plain forms; for a
 * "Not" with a composite value it walks the pattern columns with PropertyAndInvertedTraitHandler,
 * while InvertedTraitsHandler writes negated forms. Both handlers keep pointers to the caller's
 * schema, lists and owner, which have to outlive them.
 */
#include "dml/relational/trait_handler.h"

#include "dml/api/store_helpers.h"
#include "dml/relational/property_handlers.h"
#include "por/unit/value_kind.h"

#include <unordered_map>

namespace Dml::Relational {
namespace {

// The trait's value as a handle that shares the tree of the unit carrying the trait, so a
// binding entry keeps it alive.
Por::ConstUnit TraitValue(const Por::ConstUnit& owner, const Por::View::Trait& trait) {
    // The aliasing shared_ptr points at the trait's unit but counts references on the root, so the
    // whole tree stays alive with the handle. Without a shared root the handle is made from the
    // trait's unit alone.
    std::shared_ptr<const Por::View::Unit> root = owner.ShareUnit();
    if (!root)
        return Por::ConstUnit(trait.GetUnit());
    return Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(root, &trait.GetUnit()));
}

// A path the schema does not know sets the error and counts as not nested, so the caller goes on
// with the plain column form instead of failing here.
bool IsNestedColumn(const ObjectTableSchema& schema, const std::string& path) {
    Common::Error error;
    const ColumnDesc& desc = schema.GetColumnDesc(path, error);
    return error.IsSuccess() && desc.NestedSchema != nullptr;
}

// An array of three values gives 3, an empty array 0, and a single value counts as a list of one.
uint32_t CountValues(const Por::ConstUnit& value) {
    return value.IsArray() ? static_cast<uint32_t>(value.GetArraySize()) : 1;
}

// The tag comes from the caller, so the error carries the place that refused the trait rather than
// this helper.
Common::Error NotSupportedTrait(Common::LineTag tag, const std::string& name) {
    return MakeProtocolError(ErrorNotSupportedTrait, tag, u"trait '{0}' is not supported.",
                             {name});
}

// Whether the inverted trait selects what the copy reads as the objects without a usable stamp
// (IsUsableStamp): not stamped from LowestUsableStamp to HighestUsableStamp. The store writes
// every row it makes with a stamp of at least 1, so such rows are another program's (or a
// trigger's), and reading them is refused by name.
bool SelectsUnstampedRows(const std::string& path, uint32_t code, const Por::ConstUnit& value) {
    // The order matters: validity and kind are checked before the value is read as a 64-bit
    // integer. A bound other than LowestUsableStamp gives false, and the caller then refuses the
    // trait with the general message.
    if (path != GetStampPath() || code != TraitGreaterEqual || !value.IsValid() ||
        value.GetValueType() != Por::KindInt64)
        return false;
    return Por::Util::GetValue<int64_t>(value) == LowestUsableStamp;
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test: a
// longer protocol name that begins with "rel-mssql" passes too.
bool ProtocolIsMssql(const ObjectTableSchema& schema) {
    return schema.GetProtocol().rfind(u"rel-mssql", 0) == 0;
}

}  // namespace

// The table is built once, on the first call. Names match by exact case, so "like" gives
// TraitUnknown, which both handlers skip without an error.
uint32_t GetTraitCode(const std::string& name) {
    static const std::unordered_map<std::string, uint32_t> codes = {
        {"AnyValue", TraitAnyValue},
        {"Between", TraitBetween},
        {"From", TraitFrom},
        {"To", TraitTo},
        {"Is", TraitIs},
        {"EqualValue", TraitEqualValue},
        {"Greater", TraitGreater},
        {"GreaterEqual", TraitGreaterEqual},
        {"Less", TraitLess},
        {"LessEqual", TraitLessEqual},
        {"Like", TraitLike},
        {"InsensitiveLike", TraitInsensitiveLike},
        {"Source", TraitSource},
        {"IncludedInArray", TraitIncludedInArray},
        {"ValueIncludedInArray", TraitValueIncludedInArray},
        {"In", TraitIn},
        {"ValueIn", TraitValueIn},
        {"HasIntersection", TraitHasIntersection},
        {"Or", TraitOr},
        {"Not", TraitNot},
        {"DirectRelative", TraitDirectRelative},
        {"DirectParents", TraitDirectParents},
        {"Removed", TraitRemoved},
    };
    auto found = codes.find(name);
    return found == codes.end() ? TraitUnknown : found->second;
}

// Path and Text are copied; the other arguments are kept by address, the owner included, so a
// temporary must not be passed for it.
TraitsHandler::TraitsHandler(const ObjectTableSchema& schema, PropertyProcessor& properties,
                             TraitProcessor& traits, const std::string& path,
                             BindValueList& bindings, BindValueList& joins,
                             const std::string& text, bool root, const Por::ConstUnit& owner)
    : Schema(&schema),
      Properties(&properties),
      Traits(&traits),
      Path(path),
      Text(text),
      Bindings(&bindings),
      Joins(&joins),
      Root(root),
      Owner(&owner) {}

bool TraitsHandler::Process(const Por::View::Trait& trait) {
    const std::string name = trait.GetName().GetText();
    const uint32_t code = GetTraitCode(name);
    const Por::ConstUnit value = TraitValue(*Owner, trait);
    // Index of the last join, which the nested conditions refer to: two joins give 1, and an empty
    // list gives -1.
    const int32_t join = static_cast<int32_t>(Joins->size()) - 1;
    // Entries from bind have an empty name and stand for the trait's value; those from bindName
    // carry Text and go with the condition that picks the nested row by name.
    auto bind = [&](uint32_t number) { Bindings->push_back({"", Path, value, number, false}); };
    auto bindName = [&](uint32_t number) {
        Bindings->push_back({Text, Path, value, number, false});
    };
    switch (code) {
    case TraitAnyValue:
        // A nested column needs two conditions on the same join: the row's name has to match and
        // its value must not be null. Only the name is bound, as a null check takes no value.
        if (IsNestedColumn(*Schema, Path)) {
            bindName(Traits->AddNestedNameEqual(Path, join));
            Traits->AddNestedValueIsNotNull(Path, join);
        } else {
            Traits->AddIsNotNull(Path);
        }
        Handled = true;
        break;
    case TraitEqualValue:
    case TraitGreater:
    case TraitGreaterEqual:
    case TraitLess:
    case TraitLessEqual: {
        uint32_t number = 0;
        if (code == TraitEqualValue)
            number = Traits->AddEqual(Path);
        else if (code == TraitGreater)
            number = Traits->AddGreater(Path);
        else if (code == TraitGreaterEqual)
            number = Traits->AddGreaterOrEqual(Path);
        else if (code == TraitLess)
            number = Traits->AddLess(Path);
        else
            number = Traits->AddLessOrEqual(Path);
        Handled = true;
        bind(number);
        break;
    }
    case TraitLike:
    case TraitInsensitiveLike: {
        const uint32_t number =
            code == TraitLike ? Traits->AddLike(Path) : Traits->AddLikeIgnoringCase(Path);
        Handled = true;
        bind(number);
        break;
    }
    case TraitValueIncludedInArray: {
        // The name condition is added and bound before the value condition, so the two entries
        // stand in the list in the order of their conditions.
        bindName(Traits->AddNestedNameEqual(Path, join));
        const uint32_t number = Traits->AddNestedValueEqual(Path, join);
        Handled = true;
        bind(number);
        break;
    }
    case TraitValueIn: {
        // The count passed here has to agree with the value bound next: an array of three asks for
        // three places. The true flag marks the entry as a list, unlike the single-value entries.
        const uint32_t number = Traits->AddInList(Path, CountValues(value));
        Bindings->push_back({"", Path, value, number, true});
        Handled = true;
        break;
    }
    case TraitHasIntersection: {
        bindName(Traits->AddNestedNameEqual(Path, join));
        const uint32_t number = Traits->AddNestedValueInList(Path, join, CountValues(value));
        Bindings->push_back({"", Path, value, number, true});
        Handled = true;
        break;
    }
    case TraitNot:
        if (value.IsArray())
            Common::ThrowError(MakeProtocolError(
                ErrorNotSupportedTrait, COMMON_LINE_TAG,
                u"trait '{0}' contains composite value '{1}'. This isn't supported.",
                {name, value.ToUtf8Text()}));
        // A composite value holds constraints of its own, so the pattern columns are walked again
        // with the inverted handler, which writes to the same binding and join lists.
        if (value.IsComposite()) {
            PropertyAndInvertedTraitHandler inverted(*Schema, value, *Properties, *Traits,
                                                     *Bindings, *Joins);
            Schema->ForEachPatternColumn(inverted);
        } else {
            const uint32_t number = Traits->AddNotEqual(Path);
            Handled = true;
            bind(number);
        }
        break;
    case TraitDirectRelative:
    case TraitDirectParents: {
        // One condition is added in either case. For "rel-mssql" it leaves two binding entries
        // with the same number and value, for other protocols one.
        const uint32_t number = code == TraitDirectRelative ? Traits->AddPrefixRelation(Path)
                                                             : Traits->AddPrefixOfValue(Path);
        // The dialect without numbered reuse of a parameter takes the value once per mention.
        if (ProtocolIsMssql(*Schema))
            bind(number);
        Handled = true;
        bind(number);
        break;
    }
    case TraitIs:
    case TraitUnknown:
        break;
    // Reached by Between, From, To, Source, IncludedInArray, In, Or and Removed. At the root they
    // are passed over; below it they stop the whole pattern with an error.
    default:
        if (!Root)
            Common::ThrowError(NotSupportedTrait(COMMON_LINE_TAG, name));
        break;
    }
    return false;
}

InvertedTraitsHandler::InvertedTraitsHandler(const ObjectTableSchema& schema,
                                             TraitProcessor& traits, const std::string& path,
                                             BindValueList& bindings, BindValueList& joins,
                                             const std::string& text, const Por::ConstUnit& owner)
    : Schema(&schema),
      Traits(&traits),
      Path(path),
      Text(text),
      Bindings(&bindings),
      Joins(&joins),
      Owner(&owner) {}

// Supports fewer traits than TraitsHandler: "Is" and the comparisons are refused here, and there
// is no root exception. A throw does not take back conditions or bindings that earlier traits
// added.
bool InvertedTraitsHandler::Process(const Por::View::Trait& trait) {
    const std::string name = trait.GetName().GetText();
    const uint32_t code = GetTraitCode(name);
    const Por::ConstUnit value = TraitValue(*Owner, trait);
    const int32_t join = static_cast<int32_t>(Joins->size()) - 1;
    switch (code) {
    case TraitAnyValue:
        // The name condition stays an equality, since it picks the row to look at; only the test
        // on the value is inverted, from not null to null.
        if (IsNestedColumn(*Schema, Path)) {
            Bindings->push_back({Text, Path, value, Traits->AddNestedNameEqual(Path, join), false});
            Traits->AddNestedValueIsNull(Path, join);
        } else {
            Traits->AddIsNull(Path);
        }
        Handled = true;
        break;
    case TraitLike: {
        const uint32_t number = Traits->AddNotLike(Path);
        Handled = true;
        Bindings->push_back({"", Path, value, number, false});
        break;
    }
    case TraitValueIncludedInArray: {
        // As above, the name still has to match and only the value comparison is negated.
        // Inverting both would select rows of other names.
        Bindings->push_back({Text, Path, value, Traits->AddNestedNameEqual(Path, join), false});
        const uint32_t number = Traits->AddNestedValueNotEqual(Path, join);
        Handled = true;
        Bindings->push_back({"", Path, value, number, false});
        break;
    }
    case TraitValueIn: {
        // Same count rule as the plain list: a single value makes a list of one, and the entry is
        // flagged as a list.
        const uint32_t number = Traits->AddNotInList(Path, CountValues(value));
        Bindings->push_back({"", Path, value, number, true});
        Handled = true;
        break;
    }
    case TraitUnknown:
        break;
    default:
        // Both outcomes throw the same error code. This check only chooses the message that names
        // the table and its stamp column, so it has to come before the general refusal.
        if (SelectsUnstampedRows(Path, code, value))
            Common::ThrowError(MakeProtocolError(
                ErrorNotSupportedTrait, COMMON_LINE_TAG,
                u"rows of table '{0}' whose stamp ('{1}') is empty, negative, not a whole "
                u"number or above 2^62 are not read.",
                {Schema->GetTableName(), Schema->GetColumnDesc(Path).ColumnName}));
        Common::ThrowError(NotSupportedTrait(COMMON_LINE_TAG, name));
    }
    return false;
}

}  // namespace Dml::Relational
