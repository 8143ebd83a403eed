/*
 * Translates the pattern, sort keys and limits of a report specification into the text of one SQL
 * statement. MatchingProcess walks the pattern recursively and adds tuple variables to a
 * PorToSqlImpl, which joins each later variable to the first on the subject. A "Not" trait is
 * gathered in a PorToSqlImpl of its own, and only its rendered subject statement comes back, as an
 * exclusion. Sort keys are added after the walk, because they may reuse a variable of the pattern,
 * and the options must be read before Render hands everything to TupleQuery. An error met at a
 * pattern item is wrapped with that item's path.
 */
#include "dml/tuples/por_query.h"

#include "common/error.h"
#include "common/format.h"
#include "dml/api/options_accessors.h"
#include "dml/api/report_specification.h"
#include "dml/tuples/path_text.h"
#include "dml/tuples/query_recipient.h"
#include "dml/tuples/tuple_query.h"
#include "dml/tuples/unit_variable.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_path.h"
#include "por/unit/value_kind.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Dml {

namespace {

using Tuples::TupleVariable;
using VariablePtr = std::shared_ptr<TupleVariable>;

// Lets CreatePorQuery run the same code as CreatePorQueryWithPaths when the caller has no use for
// the paths.
class NullPathConsumer final : public PathConsumer {
public:
    void OnPath(const Common::String&) override {}
};

// ---- match traits -------------------------------------------------------------------------------

void MatchBetween(Query::Variable& variable, const Por::View::Unit& value) {
    // Both bounds go to the same variable, so one stored value has to satisfy the two of them, and
    // each bound is itself part of the range.
    variable.GreaterEqual(Por::Util::GetViewProperty(value, Por::Title("From")).GetUnit());
    variable.LessEqual(Por::Util::GetViewProperty(value, Por::Title("To")).GetUnit());
}

struct MatchTraitEntry {
    std::string_view Name;
    void (*Apply)(Query::Variable&, const Por::View::Unit&);
    bool Ordering;  // compares by order or pattern: the store is asked to keep the values sorted
};

// The lambda captures nothing, which is what allows it to convert to the plain function pointer in
// MatchTraitEntry::Apply.
#define PORQUERY_CALL(Operation) \
    [](Query::Variable& v, const Por::View::Unit& value) { v.Operation(value); }

// Names are compared exactly, including case. A trait absent from this table reaches
// MatchingProcess::MatchTrait, which rejects it unless it is listed in ToleratedTraits. Several
// names may share one operation, as "In", "ValueIn" and "HasIntersection" do.
const MatchTraitEntry MatchTraitTable[] = {
    {"AnyValue", PORQUERY_CALL(AnyValue), false},
    {"EqualValue", PORQUERY_CALL(EqualValue), false},
    {"Less", PORQUERY_CALL(Less), true},
    {"LessEqual", PORQUERY_CALL(LessEqual), true},
    {"Greater", PORQUERY_CALL(Greater), true},
    {"GreaterEqual", PORQUERY_CALL(GreaterEqual), true},
    {"Between", &MatchBetween, true},
    {"In", PORQUERY_CALL(Includes), false},
    {"ValueIn", PORQUERY_CALL(Includes), false},
    {"HasIntersection", PORQUERY_CALL(Includes), false},
    {"ValueIncludedInArray", PORQUERY_CALL(ValueIncludedInArray), false},
    {"Like", PORQUERY_CALL(Like), true},
    {"InsensitiveLike", PORQUERY_CALL(InsensitiveLike), true},
    {"DirectRelative", PORQUERY_CALL(DirectRelative), true},
    {"DirectParents", PORQUERY_CALL(DirectParents), true},
};

#undef PORQUERY_CALL

// Traits without a comparison of their own that a pattern may still carry. "Not" becomes an
// exclusion; the others are matched as stored data one "^" segment deeper.
constexpr std::string_view ToleratedTraits[] = {"Is", "Not", "Source", "PrimaryKey", "ForeignKey"};

// The traits that make an array item something the tables can answer.
const Por::Title ArrayMatchTraits[] = {
    Por::Title("ValueIncludedInArray"), Por::Title("AnyValue"),        Por::Title("Like"),
    Por::Title("InsensitiveLike"),      Por::Title("HasIntersection"), Por::Title("DirectRelative"),
    Por::Title("DirectParents")};

// 0 when the name is no match trait; else 2 for an ordering trait and 1 for the others.
int ApplyMatchTrait(std::string_view name, Query::Variable& variable,
                    const Por::View::Unit& value) {
    for (const MatchTraitEntry& entry : MatchTraitTable) {
        if (entry.Name == name) {
            entry.Apply(variable, value);
            return entry.Ordering ? 2 : 1;
        }
    }
    return 0;
}

bool IsToleratedTrait(std::string_view name) {
    for (std::string_view tolerated : ToleratedTraits)
        if (tolerated == name)
            return true;
    return false;
}

bool IsNotTrait(std::string_view name) { return name == "Not"; }

// The result is used as a cause: Invalidate puts it under the error that names the path.
Common::Error MakePatternError(const char16_t* message) {
    return Common::MakeTraceLevelError(0x00FC0001, Common::LocalizeMessage(message), 1,
                                       COMMON_LINE_TAG);
}

// ---- paths --------------------------------------------------------------------------------------

// A name as the tables with predicate ids spell it inside a path.
std::string PredicateNameText(std::string_view name) {
    // With the separators replaced inside names, a "." or "^" left in the finished path can only
    // be a separator: "a.b^c" becomes "a&dot;b&roof;c".
    std::string text;
    for (char c : name) {
        if (c == '.')
            text += "&dot;";
        else if (c == '^')
            text += "&roof;";
        else
            text += c;
    }
    return text;
}

// Appends a property (separator ".") or trait ("^") segment in the form of the recipient's
// tables: "&dot;" / "&roof;" inside names with predicate ids, doubled separators in the v1 table.
void AppendNameSegment(Common::String& path, const char* name, char16_t separator,
                       bool predicateIds) {
    if (predicateIds) {
        path += separator;
        path += Common::FromUtf8(PredicateNameText(name));
    } else if (separator == u'.') {
        Tuples::AppendProperty(path, Common::FromUtf8(name));
    } else {
        Tuples::AppendTrait(path, Common::FromUtf8(name));
    }
}

// A sort key's unit path (properties after ".", names with "&d;" and "&r;") in the form of the
// pattern paths, so a key and a pattern item on the same property name the same predicate.
std::string SortKeyPath(const Common::String& unitPath, bool predicateIds) {
    // Each round expects start on a separator and skips that character unchecked, so the path has
    // to begin with one. For ".A.B" the rounds take "A" from 0 to 2 and "B" from 2 to 4.
    Common::String path;
    size_t start = 0;
    while (start < unitPath.size()) {
        size_t end = unitPath.find(u'.', start + 1);
        if (end == Common::String::npos)
            end = unitPath.size();
        Common::String name = unitPath.substr(start + 1, end - start - 1);
        // Unescaping has to follow the split, or a "." belonging to a name would divide it.
        // ".A&d;B" is one name, "A.B", written ".A&dot;B" with predicate ids and ".A..B" for the
        // v1 table.
        Por::Util::UnescapePathToken(name);
        // Two separators in a row give an empty name, which is dropped: ".A..B" yields the same
        // key as ".A.B".
        if (!name.empty())
            AppendNameSegment(path, Common::ToUtf8(name).c_str(), u'.', predicateIds);
        start = end;
    }
    return Common::ToUtf8(path);
}

// ---- the build ----------------------------------------------------------------------------------

class PorToSqlImpl {
public:
    // ValueType is kept beside the variable because Render picks integer, double or text ordering
    // by the type the sort key asked for, not by what the pattern item held.
    struct SortEntry {
        VariablePtr Variable;
        uint32_t ValueType;
        bool Descending;
    };

    // Only a reference to the recipient is kept, so it must outlive the build. One object gathers
    // the variables of one statement.
    explicit PorToSqlImpl(const SqlQueryRecipient& recipient) : Recipient(recipient) {}

    // The variable is not part of the statement until Register is called with it; Match drops the
    // one it made for a composite.
    VariablePtr CreateVariable(const std::string& path) const {
        VariablePtr variable = Recipient.UsesPredicateIds()
                                   ? std::make_shared<TupleVariable>(
                                         Recipient.GetValueBindings(),
                                         Recipient.LookupPredicate(path), Recipient.GetDialect())
                                   : std::make_shared<TupleVariable>(Recipient.GetValueBindings(),
                                                                     path, Recipient.GetDialect());
        if (Recipient.UsesNumericValues())
            variable->SetNumericValues();
        if (Recipient.HashesStringValues())
            variable->SetStringHasher(Recipient);
        return variable;
    }

    // The first variable is the hub: with A, B and C, A is joined to B and A to C, so all of them
    // speak of one subject. The join comes before push_back, or the first variable would be joined
    // to itself. The map allows several variables on one path.
    void Register(const VariablePtr& variable, const std::string& path) {
        if (!Variables.empty())
            Variables.front()->JoinOnSubject(*variable);
        Variables.push_back(variable);
        VariablesByPath.emplace(path, variable);
    }

    // A variable over every stored subject; it has no path of its own.
    void RegisterAnySubject() {
        // This gives Render something to attach exclusions to: a root holding just "AnyValue" and
        // "Not" registers nothing else. As it is left out of VariablesByPath, sort keys cannot
        // pick it and no path is reported for it.
        auto variable = std::make_shared<TupleVariable>(
            Recipient.GetValueBindings(), TupleVariable::AnySubject{}, Recipient.GetDialect());
        if (!Variables.empty())
            Variables.front()->JoinOnSubject(*variable);
        Variables.push_back(std::move(variable));
    }

    // Expects the pattern to have been walked already, since it looks for reusable variables in
    // VariablesByPath. Criteria are kept in their given order, which Render passes on to the
    // query.
    void AddSorting(const ReportSpecification& specification) {
        const auto& options = specification.GetOptionsView();
        if (!options || !specification.HasSortingOptions())
            return;
        for (const Query::SortingCriterion& criterion : Query::GetSortingOptions(*options)) {
            const uint32_t valueType = static_cast<uint32_t>(criterion.ValueKind);
            const std::string path = SortKeyPath(criterion.Path, Recipient.UsesPredicateIds());
            // When the recipient declines the ordering, the key is left out and the statement is
            // built without it.
            if (!Recipient.RequestOrdering(valueType, path))
                continue;
            VariablePtr variable;
            // Pattern items of string and GUID predicates may compare hashes; a sort needs the
            // text, so a hashed key always gets a variable of its own.
            if (valueType == Tuples::NoValueType || !Tuples::IsHashedValueType(valueType)) {
                auto found = VariablesByPath.find(path);
                if (found != VariablesByPath.end())
                    variable = found->second;
            }
            // A key without a usable pattern item gets a variable that is registered like any
            // other, so it is joined on the subject and its path is reported too.
            if (!variable) {
                variable = CreateVariable(path);
                variable->SetValueType(valueType);
                Register(variable, path);
            }
            variable->SetOrdered();
            SortEntries.push_back({variable, valueType, criterion.Descending});
        }
    }

    // Must run before Render, which uses these fields. The build of a "Not" item never calls it,
    // so its subquery keeps the default limit and offset and ignores the excluded objects.
    void ReadOptions(const ReportSpecification& specification) {
        if (specification.HasExcludedObjects())
            ExcludedObjects = specification.GetExcludedObjects();
        Offset = specification.GetOffset();
        Limit = specification.GetLimit();
        CountOnly = specification.HasCounter();
    }

    // The statement of the variables gathered so far: the tuples of the matching subjects, or
    // the subjects alone. Throws 0x00FC0014 when there is no variable.
    Common::String Render(bool subjectsOnly) {
        Tuples::TupleQuery query(Recipient);
        query.SetLimits(Limit, Offset);
        query.SetCountOnly(CountOnly);
        if (!Variables.empty()) {
            TupleVariable& first = *Variables.front();
            // Exclusions are put on the first variable alone; the others are joined to it on the
            // subject, so narrowing it narrows the whole statement.
            for (const Common::String& sql : ExcludingQueries)
                first.SubjectNotIn(sql);
            AddExcludedObjects(first);
            query.AddResultVariable(first);
            for (const SortEntry& entry : SortEntries) {
                if (Tuples::IsIntegerValueType(entry.ValueType))
                    query.OrderByInteger(*entry.Variable, entry.Descending);
                else if (entry.ValueType == Tuples::DoubleValueType)
                    query.OrderByDouble(*entry.Variable, entry.Descending);
                else
                    query.OrderByValue(*entry.Variable, entry.Descending);
            }
        }
        return subjectsOnly ? query.SubjectsToSQL() : query.TuplesToSQL();
    }

    const SqlQueryRecipient& Recipient;
    std::vector<VariablePtr> Variables;
    std::multimap<std::string, VariablePtr> VariablesByPath;
    std::vector<SortEntry> SortEntries;
    uint32_t Limit = 0xFFFFFFFF;
    uint32_t Offset = 0;
    bool CountOnly = false;
    std::vector<Common::String> ExcludingQueries;
    std::shared_ptr<ReportSpecification::ExcludedObjects> ExcludedObjects;

private:
    void AddExcludedObjects(TupleVariable& first) const {
        if (!ExcludedObjects)
            return;
        const bool ids = Recipient.UsesPredicateIds();
        std::set<Common::String> subjects;
        for (const Common::Guid& guid : *ExcludedObjects) {
            if (!ids) {
                subjects.insert(Common::FromUtf8(MakeRootSubject(guid)));
                continue;
            }
            const uint32_t id = Recipient.LookupSubject(guid);
            // Id 0 means the store does not know the object, so there is nothing to exclude.
            if (id == 0)
                continue;
            char digits[16];
            // Printed as signed to agree with the int32_t ids of the registry; the longest text, a
            // minus sign and ten digits, fits the buffer with its terminator.
            std::snprintf(digits, sizeof digits, "%d", static_cast<int32_t>(id));
            subjects.insert(Common::FromUtf8(digits));
        }
        // An empty list would leave a NOT IN with nothing in it, so no condition is added, for
        // instance when none of the objects is known.
        if (subjects.empty())
            return;
        using Adapter = TupleVariable::StringIteratorAdapter<std::set<Common::String>::iterator>;
        Adapter begin(subjects.begin());
        const Adapter end(subjects.end());
        first.NotIn(Tuples::Column::Subject, Tuples::CollectStrings(begin, end), ids);
    }
};

// One position of the pattern: its predicate path and the build it adds variables to.
class MatchingProcess {
public:
    MatchingProcess(Common::String path, PorToSqlImpl& impl) : Path(std::move(path)), Impl(impl) {}

    // Applies the item's traits first, then decides by kind: an array or a simple value registers
    // its variable, a composite recurses into its properties. Traits matched as deeper paths
    // register during the first step, so ".A^Is" comes before ".A" and may become the first
    // variable of the build.
    void Match(const Por::View::Unit& unit) {
        const std::string narrowPath = Common::ToUtf8(Path);
        const VariablePtr variable = Impl.CreateVariable(narrowPath);
        Query::UnitVariable unitVariable(*variable, unit);
        const uint32_t kind = unitVariable.GetKind();

        int strongest = 0;
        auto offer = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& trait) {
            ++TraitCount;
            const std::string_view name = trait.GetName().GetText();
            int result = 0;
            // Only the comparison itself is guarded. MatchTrait stays outside, because an error
            // from a deeper item already carries its own path and would otherwise be wrapped a
            // second time with this one.
            try {
                result = ApplyMatchTrait(name, unitVariable, trait.GetUnit());
            } catch (const Common::Error& error) {
                Invalidate(error);
            }
            if (result == 0)
                MatchTrait(trait);
            // One ordering trait is enough: "EqualValue" with "Less" gives 1 and 2, so the result
            // is 2 and the ordering is requested below.
            strongest = std::max(strongest, result);
            return false;
        });
        unit.GetTraits().ForEach(offer);

        // Asked whenever an ordering trait constrained the item, so that the store keeps the
        // predicate's values where ordered comparisons read them.
        if (strongest == 2)
            Impl.Recipient.RequestOrdering(
                kind == Por::KindArray ? unitVariable.GetValueType() : kind, narrowPath);

        if (kind == Por::KindArray) {
            // The traits have been applied by now; this check rejects an array whose traits are
            // not in ArrayMatchTraits. "HasIntersection" passes, while "In" alone fails although
            // it calls the same operation.
            bool answerable = false;
            for (const Por::Title& trait : ArrayMatchTraits)
                if (Por::Util::HasTrait(unit, trait)) {
                    answerable = true;
                    break;
                }
            if (!answerable)
                Invalidate(MakePatternError(u"DML: Array matching is not supported."));
            Impl.Register(variable, narrowPath);
            return;
        }
        if (kind == Por::KindComposite) {
            // The composite itself gives no variable; its properties do. A root marked
            // "AnyValue" stands for every stored object: one variable over all of their tuples,
            // which its properties and "Not" items narrow.
            if (Path.empty() && Por::Util::HasTrait(unit, Por::Title("AnyValue")))
                Impl.RegisterAnySubject();
            auto descend =
                Por::MakeProcessor<const Por::View::Property>([&](const Por::View::Property& p) {
                    // Each property extends its own copy, so siblings all start from the path of
                    // this composite.
                    Common::String path = Path;
                    AppendNameSegment(path, p.GetName().GetText(), u'.',
                                      Impl.Recipient.UsesPredicateIds());
                    MatchingProcess(std::move(path), Impl).Match(p.GetUnit());
                    return false;
                });
            Por::Util::ForEachProperty(unit, descend);
            return;
        }
        // A bare value means equality. Tolerated traits count as well, so 5 alone asks for
        // equality with 5, but 5 carrying "Not" does not. A nil without traits is registered with
        // no condition on the value, just its path.
        if (TraitCount == 0 && kind != Por::KindNil) {
            try {
                unitVariable.EqualValue(unit);
            } catch (const Common::Error& error) {
                Invalidate(error);
            }
        }
        Impl.Register(variable, narrowPath);
    }

private:
    void MatchTrait(const Por::View::Trait& trait) {
        const char* name = trait.GetName().GetText();
        if (!IsToleratedTrait(name))
            Invalidate(Common::MakeTraceLevelError(
                0x00FC0001,
                Common::FormatPlaceholders(
                    Common::LocalizeMessage(u"DML: Trait '{0}' is prohibited."), name),
                1, COMMON_LINE_TAG));
        // The trait's unit is matched as a pattern of its own: "Is" on ".A" continues at ".A^Is".
        if (!IsNotTrait(name)) {
            Common::String path = Path;
            AppendNameSegment(path, name, u'^', Impl.Recipient.UsesPredicateIds());
            MatchingProcess(std::move(path), Impl).Match(trait.GetUnit());
            return;
        }
        // The subjects matching the negated value at this same path are left out.
        PorToSqlImpl negated(Impl.Recipient);
        // A separate build keeps the negated variables from being joined to the outer ones, which
        // would require the very value that is to be left out. A "Not" nested inside ends up in
        // the exclusions of this inner build.
        MatchingProcess(Path, negated).Match(trait.GetUnit());
        Common::String sql;
        // Render throws when the negated unit produced no variable, as a composite without
        // properties does; the error is then reported against this path.
        try {
            sql = negated.Render(true);
        } catch (const Common::Error& error) {
            Invalidate(error);
        }
        Impl.ExcludingQueries.push_back(sql);
    }

    // The outer error names the path and the cause travels as its sub-error. It never returns, so
    // callers need no exit of their own after it.
    [[noreturn]] void Invalidate(const Common::Error& cause) const {
        Common::Error error = Common::MakeTraceLevelError(
            0x00FC003A,
            Common::FormatPlaceholders(
                Common::LocalizeMessage(u"DML: Illegal pattern item on '{0}'."), Path),
            1, COMMON_LINE_TAG);
        error.SetSubError(cause);
        throw error;
    }

    Common::String Path;
    PorToSqlImpl& Impl;
    int32_t TraitCount = 0;
};

}  // namespace

Common::String CreatePorQuery(const ReportSpecification& specification,
                              const SqlQueryRecipient& recipient) {
    NullPathConsumer none;
    return CreatePorQueryWithPaths(specification, none, recipient);
}

Common::String CreatePorQueryWithPaths(const ReportSpecification& specification,
                                       PathConsumer& paths, const SqlQueryRecipient& recipient) {
    PorToSqlImpl impl(recipient);
    // Without a pattern, sort keys are the only source of variables.
    if (const auto& pattern = specification.GetPatternView())
        MatchingProcess(Common::String(), impl).Match(*pattern);
    impl.AddSorting(specification);
    impl.ReadOptions(specification);
    // Runs after AddSorting so that paths of sort keys are included. They come in sorted order,
    // one call per registered variable, so a path can repeat; paths inside a "Not" belong to
    // another build and are not reported.
    for (const auto& entry : impl.VariablesByPath)
        paths.OnPath(Common::FromUtf8(entry.first));
    // An empty text tells the caller that there is nothing to query; going on would make Render
    // throw.
    if (impl.Variables.empty())
        return Common::String();
    return impl.Render(false);
}

}  // namespace Dml
