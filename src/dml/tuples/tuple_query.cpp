/*
 * Turns a graph of tuple variables and constraints into one parameterised SELECT for SQLite,
 * PostgreSQL or SQL Server. Callers put conditions on variables, join them on Subject, and hand
 * result variables and sort keys to a query; values are bound when the query is rendered, not
 * before. Rendering walks the graph from the result variables, names what it reaches t1, t2 and so
 * on, binds parameters in the order of that walk and picks a table per alias. A builder then fits
 * the parts into the dialect's template. The first result variable must become t1, because the
 * templates select t1.Subject by name.
 */
#include "dml/tuples/tuple_query.h"

#include "common/assertion.h"
#include "common/error.h"
#include "common/format.h"
#include "common/number.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace Dml::Tuples {

namespace {

// The names go into the SQL unquoted and are the same for every table ToSQL can pick, so the
// numeric, string and all-tuples tables must share these column names.
Common::String QueryColumnName(Column column) {
    switch (column) {
    case Column::Subject:
        return u"Subject";
    case Column::Predicate:
        return u"Predicate";
    case Column::Value:
        return u"Value";
    case Column::ValueType:
        return u"ValueType";
    }
    return u"Subject";
}

// The separator goes between items: one item comes back unchanged and an empty list gives an empty
// text. Callers that add a keyword such as WHERE test for emptiness themselves.
Common::String JoinTexts(const std::vector<Common::String>& items,
                         const Common::String& separator) {
    Common::String out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += separator;
        out += items[i];
    }
    return out;
}

Common::String SignedDecimalText(long long value) {
    // A 64-bit value takes at most 20 characters with its sign, plus the terminator, so nothing is
    // cut off and length is the true digit count. An unsigned 32-bit id such as 4294967295 fits
    // the parameter and stays positive.
    char digits[32];
    const int length = std::snprintf(digits, sizeof digits, "%lli", value);
    return Common::String(digits, digits + length);
}

// Doubles are read from the text every tuple table keeps ("%.16g": digits, or "inf", "-inf",
// "nan", "-nan"), never from a numeric column: the numeric tables hold integers only.
bool ReadsTextAsDouble(SqlDialect dialect) {
    return dialect == SqlDialect::Sqlite || dialect == SqlDialect::SqliteV1;
}

// The stored text as a double. SQLite reads "inf" and "nan" as 0, so they are mapped here: the
// infinities to an overflowing literal, NaN to NULL (it has no NaN). PostgreSQL reads all four.
Common::String DoubleColumn(SqlDialect dialect) {
    // No finite "%.16g" text contains an "n", so the outer test catches just the four special
    // texts. The NaN test must precede the sign test, or "-nan" would become minus infinity.
    // "-inf" passes the first test, fails '*nan', matches '-*' and becomes -9e999; "2.5" goes
    // straight to the CAST.
    if (ReadsTextAsDouble(dialect))
        return u"(CASE WHEN {0} GLOB '*n*' THEN (CASE WHEN {0} GLOB '*nan' THEN NULL "
               u"WHEN {0} GLOB '-*' THEN -9e999 ELSE 9e999 END) ELSE CAST({0} AS REAL) END)";
    return u"CAST({0} AS DOUBLE PRECISION)";
}

// {1} is the right side of a constraint. The value is bound as text and cast by the database, so
// pattern and stored text are converted by the same reader.
const Common::String DoubleParameter = u"CAST({1} AS DOUBLE PRECISION)";
// SQLite's NaN test; a NaN sorts and compares above every other double, as units compare.
const Common::String SqliteNaN = u"{0} GLOB '*nan'";

// A pattern value the stored text form could not be compared with: NaN and the infinities.
void RefuseNonFiniteDouble(const Common::String& text) {
    // "1.5e+300" has no "n" and passes; "-inf" and "nan" have one and throw. The test expects the
    // lower-case texts that "%.16g" writes.
    if (text.find(u'n') == Common::String::npos)
        return;
    throw Common::MakeTraceLevelError(
        0x00FC0001,
        Common::FormatPlaceholders(
            Common::LocalizeMessage(u"DML: The double value '{0}' cannot be compared in a query."),
            text),
        1, COMMON_LINE_TAG);
}

}  // namespace

// The type families tested by these three functions each come in two ranges 18 apart: 1-9 with
// 19-27, 12-13 with 30-31, and the double type with its value plus 18. A change to one range needs
// the same change to its partner.
bool IsDoubleValueType(uint32_t valueType) {
    return valueType == DoubleValueType || valueType == DoubleValueType + 18;
}

// SetValueType marks a variable of these types as a string value, which steers the table choice in
// ToSQL. Whether a hash really replaces the text depends further on a StringHasher being set.
bool IsHashedValueType(uint32_t valueType) {
    return valueType == 12 || valueType == 13 || valueType == 30 || valueType == 31;
}

// Both ends of each range count, so 9 and 27 are integers while 10 and 28 are not. Compare relies
// on this to decide which stored texts may be cast to BIGINT.
bool IsIntegerValueType(uint32_t valueType) {
    return (valueType >= 1 && valueType <= 9) || (valueType >= 19 && valueType <= 27);
}

// ---- parameters ---------------------------------------------------------------------------------

const Common::String& ConstraintParameter::Render() {
    // The first rendering is kept, so a constraint's value is bound once even if several SQL texts
    // are made from the same query; later texts repeat the same placeholder.
    if (IsRendered)
        return Rendered;
    switch (ParameterKind) {
    case NumberParameter:
        Rendered = Bindings->BindNumberText(Text);
        break;
    case StringParameter:
        Rendered = Bindings->BindString(Text);
        break;
    // A literal becomes part of the SQL as it stands and binds nothing; SubjectNotIn uses it for a
    // sub-query.
    case LiteralParameter:
        Rendered = Text;
        break;
    // Serves both list kinds. Each item is bound separately in list order, so three items give
    // three placeholders joined by commas, ready to stand inside IN (...).
    default: {
        std::vector<Common::String> placeholders;
        placeholders.reserve(Items.size());
        for (const Common::String& item : Items)
            placeholders.push_back(ParameterKind == NumberListParameter
                                       ? Bindings->BindNumberText(item)
                                       : Bindings->BindString(item));
        Rendered = JoinTexts(placeholders, u", ");
        break;
    }
    }
    IsRendered = true;
    return Rendered;
}

// ---- registry -----------------------------------------------------------------------------------

// Names the variables of one rendering ("t1", "t2", ... in the order the graph is reached from
// the roots, depth first) and lists the constraints in the order they are visited.
class QueryRegistry final : public SymbolRegistry {
public:
    // Variables are told apart by address: two with equal conditions are still two aliases and two
    // FROM items.
    bool IsRegistered(const TupleVariable& variable) const {
        return std::any_of(Aliases.begin(), Aliases.end(),
                           [&](const auto& entry) { return entry.first == &variable; });
    }

    // Names the variable, then visits its constraints except the one it was reached through.
    void Register(TupleVariable& variable, const TupleConstraint* reachedThrough) {
        // The alias is recorded before any constraint is followed. A cycle of joins then leads
        // back to a registered variable and the recursion ends.
        Aliases.emplace_back(&variable, Common::FormatWithNumber(u"t{0}", NextNumber++));
        // Own constraints go before foreign ones, each join being followed to its end at once. If
        // t1 has a predicate, a join to t2 and then a value, the visiting order is t1's predicate,
        // the join, t2's predicate, t1's value, and the three values are bound in that order.
        for (TupleConstraint* constraint : variable.GetOwnConstraints())
            if (constraint != reachedThrough)
                constraint->RegisterFromOwner(*this);
        for (TupleConstraint* constraint : variable.GetForeignConstraints())
            if (constraint != reachedThrough)
                constraint->RegisterFromOther(*this);
    }

    // False when the constraint was visited before.
    bool Visit(TupleConstraint* constraint) {
        // Two variables joined by two constraints need this check: the second join is first
        // visited from the far variable, then met again when the near one resumes its list.
        // Without it the condition would appear twice.
        if (std::find(Visited.begin(), Visited.end(), constraint) != Visited.end())
            return false;
        Visited.push_back(constraint);
        return true;
    }

    // An unregistered variable yields an empty alias rather than an error, so everything a
    // rendering refers to has to be registered first. ToSQL does this for results, sort keys and
    // whatever they are joined to.
    Common::String GetAlias(const TupleVariable& variable) const override {
        for (const auto& [registered, alias] : Aliases)
            if (registered == &variable)
                return alias;
        return Common::String();
    }

    std::vector<std::pair<TupleVariable*, Common::String>> Aliases;
    std::vector<TupleConstraint*> Visited;

private:
    uint32_t NextNumber = 1;
};

// ---- constraints --------------------------------------------------------------------------------

class SingleTupleConstraint final : public TupleConstraint {
public:
    SingleTupleConstraint(Column column, TupleVariable& owner,
                          std::shared_ptr<ConstraintParameter> parameter, Common::String format)
        : ColumnRef(column),
          Owner(owner),
          Parameter(std::move(parameter)),
          Format(std::move(format)) {}

    void RegisterFromOwner(QueryRegistry& registry) override { registry.Visit(this); }
    // Register makes this call for the constraints in a variable's foreign list, and AddSingle
    // puts a single constraint in the own list alone.
    void RegisterFromOther(QueryRegistry&) override { COMMON_ASSERT(!"Should not be called"); }
    Common::String RenderLeft(const SymbolRegistry& symbols) const override {
        return Common::FormatPlaceholders(Common::String(u"{0}.{1}"), symbols.GetAlias(Owner),
                                          QueryColumnName(ColumnRef));
    }
    Common::String RenderRight(const SymbolRegistry&) override { return Parameter->Render(); }
    // The format gets the column as {0} and the placeholder as {1}. It may use either more than
    // once, as DirectRelative does, while the value is still bound once.
    Common::String Compose(const Common::String& left, const Common::String& right) const override {
        return Common::FormatPlaceholders(Format, left, right);
    }
    int GetIndexPreference(const SqlQueryRecipient& recipient) const override {
        // Only a condition on the predicate can favour or rule out an index; conditions on other
        // columns report the neutral 1. The hint is looked up by the parameter's text, that is the
        // predicate id or path as given to the constructor.
        if (ColumnRef == Column::Predicate)
            return recipient.GetPredicateIndexHint(Parameter->Text);
        return 1;
    }

private:
    Column ColumnRef;
    TupleVariable& Owner;
    std::shared_ptr<ConstraintParameter> Parameter;
    Common::String Format;
};

class MutualTupleConstraint final : public TupleConstraint {
public:
    MutualTupleConstraint(Column leftColumn, TupleVariable& left, Column rightColumn,
                          TupleVariable& right, Common::String format)
        : LeftColumn(leftColumn),
          Left(left),
          RightColumn(rightColumn),
          Right(right),
          Format(std::move(format)) {}

    // The join is visited before the variable behind it, so its condition precedes that variable's
    // conditions. Passing this on to Register keeps the far side from following the same join
    // back.
    void RegisterFromOwner(QueryRegistry& registry) override {
        registry.Visit(this);
        if (!registry.IsRegistered(Right))
            registry.Register(Right, this);
    }
    // A join can be entered from either end, depending on which variable the walk reaches first.
    // The rendered condition is the same both ways, since Left and Right stay as they were built.
    void RegisterFromOther(QueryRegistry& registry) override {
        registry.Visit(this);
        if (!registry.IsRegistered(Left))
            registry.Register(Left, this);
    }
    Common::String RenderLeft(const SymbolRegistry& symbols) const override {
        return Common::FormatPlaceholders(Common::String(u"{0}.{1}"), symbols.GetAlias(Left),
                                          QueryColumnName(LeftColumn));
    }
    Common::String RenderRight(const SymbolRegistry& symbols) override {
        return Common::FormatPlaceholders(Common::String(u"{0}.{1}"), symbols.GetAlias(Right),
                                          QueryColumnName(RightColumn));
    }
    Common::String Compose(const Common::String& left, const Common::String& right) const override {
        return Common::FormatPlaceholders(Format, left, right);
    }
    int GetIndexPreference(const SqlQueryRecipient&) const override { return 1; }

private:
    Column LeftColumn;
    // The constraint refers to both variables without owning them, so both must still exist when
    // the query is rendered.
    TupleVariable& Left;
    Column RightColumn;
    TupleVariable& Right;
    Common::String Format;
};

// Advances the caller's iterator, which equals end afterwards. The end has to be reachable through
// MoveNext, or the loop does not stop; equal iterators give an empty list.
std::vector<Common::String> CollectStrings(StringIterator& current, const StringIterator& end) {
    std::vector<Common::String> strings;
    while (!current.Equals(end)) {
        strings.push_back(current.Current());
        current.MoveNext();
    }
    return strings;
}

// ---- variables ----------------------------------------------------------------------------------

TupleVariable::TupleVariable(std::shared_ptr<ValueBindings> bindings,
                             const std::string& predicatePath, SqlDialect dialect)
    : Bindings(std::move(bindings)), Dialect(dialect) {
    // Added in the constructor, the predicate is the variable's first own constraint and is
    // rendered ahead of the value conditions added later.
    AddSingle(Column::Predicate, u"{0}={1}",
              MakeParameter(ConstraintParameter::StringParameter, Common::FromUtf8(predicatePath)));
}

TupleVariable::TupleVariable(std::shared_ptr<ValueBindings> bindings, uint32_t predicateId,
                             SqlDialect dialect)
    : Bindings(std::move(bindings)), Dialect(dialect) {
    AddSingle(Column::Predicate, u"{0}={1}",
              MakeParameter(ConstraintParameter::NumberParameter, SignedDecimalText(predicateId)));
}

// Adds no predicate condition, so rows of any predicate qualify. ToSQL reads such a variable from
// the table of all tuples where the recipient has one.
TupleVariable::TupleVariable(std::shared_ptr<ValueBindings> bindings, AnySubject,
                             SqlDialect dialect)
    : AnySubjectRow(true), Bindings(std::move(bindings)), Dialect(dialect) {}

TupleVariable::~TupleVariable() = default;

// Gives the same answer as asString in EqualValue for a typed value, so the two rules have to
// change together. Without a type, numeric storage is taken to mean numbers.
bool TupleVariable::BindsValuesAsText() const {
    if (!NumericValues)
        return true;
    if (ValueType == NoValueType)
        return false;
    return IsHashedValueType(ValueType) && StringHasher == nullptr;
}

// Picks the conversion by the type and hasher set at the time of the call, so call it after
// SetValueType. The converter captures the hasher pointer and not the variable: it may outlive the
// variable but not the hasher.
TupleVariable::ValueConverter TupleVariable::GetValueConverter() const {
    if (IsHashedValueType(ValueType) && StringHasher != nullptr) {
        const StringHash* hasher = StringHasher;
        return [hasher](const Common::String& text) { return hasher->HashStringValue(text); };
    }
    return [](const Common::String& text) { return text; };
}

// Zero means no type was given: an earlier type stays and no condition is added. Each nonzero call
// adds one more condition on ValueType, and since conditions are joined by AND, two different
// types on one variable match nothing.
void TupleVariable::SetValueType(uint32_t valueType) {
    if (valueType == 0)
        return;
    ValueType = valueType;
    StringValue = IsHashedValueType(valueType);
    AddSingle(Column::ValueType, u"{0}={1}",
              MakeParameter(ConstraintParameter::NumberParameter, SignedDecimalText(valueType)));
}

// The storage settings NumericValues and StringHasher are read here and not at rendering, so they
// must be set before this is called. The double and hash tests look at the member, so passing 0
// keeps to the type set earlier.
void TupleVariable::EqualValue(const Common::String& value, uint32_t valueType) {
    SetValueType(valueType);
    if (IsDoubleValueType(ValueType)) {
        RefuseNonFiniteDouble(value);
        AddSingle(Column::Value, DoubleColumn(Dialect) + u"=" + DoubleParameter,
                  MakeParameter(ConstraintParameter::StringParameter, value));
        return;
    }
    const bool hashed = IsHashedValueType(ValueType);
    const Common::String text =
        hashed && StringHasher != nullptr ? StringHasher->HashStringValue(value) : value;
    // A hash is bound as a number, but a string without a hasher stays text even when the other
    // values are numeric.
    const bool asString = !NumericValues || (hashed && StringHasher == nullptr);
    AddSingle(Column::Value, u"{0}={1}",
              MakeParameter(asString ? ConstraintParameter::StringParameter
                                     : ConstraintParameter::NumberParameter,
                            text));
}

void TupleVariable::Compare(const Common::String& op, const Common::String& value,
                            uint32_t valueType) {
    SetValueType(valueType);
    // An ordered variable reads the string table even where strings are hashed, because a hash
    // keeps neither the order nor the parts of a text. That is why the value is bound here without
    // hashing.
    SetOrdered();
    if (IsDoubleValueType(valueType)) {
        RefuseNonFiniteDouble(value);
        Common::String format = DoubleColumn(Dialect) + op + DoubleParameter;
        // On SQLite a stored NaN reads as NULL and would fail every comparison, yet it has to rank
        // above all numbers. So ">" and ">=" add the NaN test, while "<" and "<=" rightly drop the
        // row. The parentheses keep the OR apart from the AND that joins the conditions.
        if (ReadsTextAsDouble(Dialect) && op[0] == u'>')
            format = u"(" + format + u" OR " + SqliteNaN + u")";
        AddSingle(Column::Value, format, MakeParameter(ConstraintParameter::StringParameter, value));
        return;
    }
    // Integers kept as text are cast first, because as texts "10" sorts before "9". Numeric
    // storage and strings compare the bare column.
    Common::String column;
    if (IsIntegerValueType(valueType) && !NumericValues)
        column = u"CAST({0} AS BIGINT)";
    else
        column = u"{0}";
    AddSingle(Column::Value, column + op + u"{1}",
              MakeParameter(ConstraintParameter::StringParameter, value));
}

void TupleVariable::Less(const Common::String& value, uint32_t valueType) {
    Compare(u"<", value, valueType);
}
void TupleVariable::LessEqual(const Common::String& value, uint32_t valueType) {
    Compare(u"<=", value, valueType);
}
void TupleVariable::Greater(const Common::String& value, uint32_t valueType) {
    Compare(u">", value, valueType);
}
void TupleVariable::GreaterEqual(const Common::String& value, uint32_t valueType) {
    Compare(u">=", value, valueType);
}

void TupleVariable::Match(const Common::String& format, const Common::String& value,
                          uint32_t valueType) {
    // Set before SetValueType so that it stands when valueType is 0; a nonzero type overwrites it
    // with its own answer.
    StringValue = true;
    SetValueType(valueType);
    SetOrdered();
    AddSingle(Column::Value, format, MakeParameter(ConstraintParameter::StringParameter, value));
}

// On SQL Server the statement itself puts "%" around the value and needs the function
// dbo.unescape_spec_symbols in the database. The other dialects take the value as the finished
// pattern, so any wildcards must already be in it.
void TupleVariable::Like(const Common::String& value, uint32_t valueType) {
    switch (Dialect) {
    case SqlDialect::MsSql:
        return Match(u"{0} LIKE '%' + dbo.unescape_spec_symbols({1}) + '%' escape '\\' ", value,
                     valueType);
    case SqlDialect::PostgreSql:
        // An empty ESCAPE turns off PostgreSQL's default escape character, so a backslash in the
        // pattern stands for itself.
        return Match(u"{0} LIKE {1} ESCAPE ''", value, valueType);
    default:
        return Match(u"{0} LIKE {1}", value, valueType);
    }
}

// PostgreSQL has ILIKE; the other dialects lower both sides instead. As in Like, only SQL Server
// adds the surrounding wildcards itself.
void TupleVariable::InsensitiveLike(const Common::String& value, uint32_t valueType) {
    switch (Dialect) {
    case SqlDialect::PostgreSql:
        return Match(u"{0} ILIKE {1} ESCAPE ''", value, valueType);
    case SqlDialect::MsSql:
        return Match(
            u"lower({0}) LIKE '%' + dbo.unescape_spec_symbols(lower({1})) + '%' escape '\\' ",
            value, valueType);
    default:
        return Match(u"lower({0}) LIKE lower({1})", value, valueType);
    }
}

// Holds when either text begins with the other. Given "a/b", a stored "a" matches through the
// second half, "a/b/c" through the first and "a/b" through both. SQL Server joins strings with
// "+", the others with "||".
void TupleVariable::DirectRelative(const Common::String& value, uint32_t valueType) {
    if (Dialect == SqlDialect::MsSql)
        return Match(u"(({0} LIKE {1}+'%') OR ({1} LIKE {0} + '%'))", value, valueType);
    Match(u"(({0} LIKE {1} || '%') OR ({1} LIKE {0} || '%'))", value, valueType);
}

// The second half of DirectRelative alone: the stored text must be a beginning of the given one.
// For "a/b/c" that accepts "a", "a/b" and "a/b/c" itself, but not "a/b/c/d".
void TupleVariable::DirectParents(const Common::String& value, uint32_t valueType) {
    if (Dialect == SqlDialect::MsSql)
        return Match(u"({1} LIKE {0} + '%')", value, valueType);
    Match(u"({1} LIKE {0} || '%')", value, valueType);
}

// The items are kept in the parameter and bound one by one at rendering; Text stays unset for a
// list.
void TupleVariable::ListConstraint(Column column, const Common::String& format,
                                   const std::vector<Common::String>& values, bool asNumbers) {
    auto parameter = std::make_shared<ConstraintParameter>();
    parameter->ParameterKind = asNumbers ? ConstraintParameter::NumberListParameter
                                         : ConstraintParameter::StringListParameter;
    parameter->Items = values;
    parameter->Bindings = Bindings;
    AddSingle(column, format, std::move(parameter));
}

// Neither sets a type nor hashes, so set the type first and pass values already in stored form,
// for instance through GetValueConverter. For doubles asNumbers is ignored and the items are bound
// as strings.
void TupleVariable::In(Column column, const std::vector<Common::String>& values, bool asNumbers) {
    if (column == Column::Value && IsDoubleValueType(ValueType)) {
        // Each text is bound as a string and read as a double; a stored "inf" or "nan" equals
        // no finite value.
        for (const Common::String& value : values)
            RefuseNonFiniteDouble(value);
        // The GLOB test is needed because SQLite casts "inf" and "nan" to 0: without it a list
        // containing "0" would pick up those rows.
        if (ReadsTextAsDouble(Dialect))
            return ListConstraint(column, u"({0} NOT GLOB '*n*' AND CAST({0} AS REAL) IN ({1}))",
                                  values, false);
        return ListConstraint(
            column, u"CAST({0} AS DOUBLE PRECISION) = ANY(CAST(ARRAY[{1}] AS DOUBLE PRECISION[]))",
            values, false);
    }
    ListConstraint(column, u"{0} IN ({1})", values, asNumbers);
}

void TupleVariable::NotIn(Column column, const std::vector<Common::String>& values,
                          bool asNumbers) {
    ListConstraint(column, u"{0} NOT IN ({1})", values, asNumbers);
}

// The text is placed in the parentheses unbound, so it must be complete SQL yielding one column,
// with any parameters of its own already bound.
void TupleVariable::SubjectNotIn(const Common::String& sql) {
    AddSingle(Column::Subject, u"{0} NOT IN ({1})",
              MakeParameter(ConstraintParameter::LiteralParameter, sql));
}

// Both variables share ownership of the one constraint, but it is an own constraint here and a
// foreign one on the other side. That lets the walk cross the join from either end and render it
// once.
void TupleVariable::JoinOnSubject(TupleVariable& other) {
    auto constraint = std::make_shared<MutualTupleConstraint>(Column::Subject, *this,
                                                              Column::Subject, other, u"{0}={1}");
    OwnConstraints.push_back(constraint.get());
    HeldConstraints.push_back(constraint);
    other.ForeignConstraints.push_back(constraint.get());
    other.HeldConstraints.push_back(std::move(constraint));
}

// A preference of 0 or below wins over everything else; otherwise the highest counts. So 1 and 2
// give 2, while 0 and 2 give 0. Foreign joins are not asked, as they would report the neutral 1.
int TupleVariable::GetIndexPreference(const SqlQueryRecipient& recipient) const {
    if (OwnConstraints.empty())
        return 1;
    int lowest = 1;
    int highest = 1;
    for (const TupleConstraint* constraint : OwnConstraints) {
        const int preference = constraint->GetIndexPreference(recipient);
        lowest = std::min(lowest, preference);
        highest = std::max(highest, preference);
    }
    return lowest <= 0 ? lowest : highest;
}

std::shared_ptr<ConstraintParameter> TupleVariable::MakeParameter(int32_t kind,
                                                                  const Common::String& text) {
    auto parameter = std::make_shared<ConstraintParameter>();
    parameter->ParameterKind = kind;
    parameter->Text = text;
    parameter->Bindings = Bindings;
    return parameter;
}

// The raw pointer fixes the rendering order and the shared one keeps the constraint alive, so both
// lists must be filled together.
void TupleVariable::AddSingle(Column column, const Common::String& format,
                              std::shared_ptr<ConstraintParameter> parameter) {
    auto constraint =
        std::make_shared<SingleTupleConstraint>(column, *this, std::move(parameter), format);
    OwnConstraints.push_back(constraint.get());
    HeldConstraints.push_back(std::move(constraint));
}

// ---- query --------------------------------------------------------------------------------------

TupleQuery::TupleQuery(const SqlQueryRecipient& recipient) : Recipient(&recipient) {}

void TupleQuery::SetLimits(uint32_t limit, uint32_t offset) {
    // SQL Server rejects FETCH NEXT with 0 rows, so a limit of 0 becomes 1 there and the caller
    // must expect one row.
    Limit = limit == 0 && Recipient->GetDialect() == SqlDialect::MsSql ? 1 : limit;
    Offset = offset;
}

// Text storage needs the cast, or "10" would sort before "9". An empty Cast tells ToSQL to sort by
// the bare column.
void TupleQuery::OrderByInteger(TupleVariable& variable, bool descending) {
    SortKeys.push_back({&variable, descending,
                        Recipient->UsesNumericValues() ? Common::String()
                                                       : Common::String(u"CAST({0} AS BIGINT)")});
}

void TupleQuery::OrderByDouble(TupleVariable& variable, bool descending) {
    // SQLite reads a NaN as NULL, so a first key puts NaN after every other double.
    if (ReadsTextAsDouble(Recipient->GetDialect()))
        SortKeys.push_back({&variable, descending, SqliteNaN});
    // On SQLite the NaN test yields 0 for numbers and 1 for NaN. Both keys take the same
    // direction, so NaN comes last when ascending and first when descending.
    SortKeys.push_back({&variable, descending, DoubleColumn(Recipient->GetDialect())});
}

void TupleQuery::OrderByValue(TupleVariable& variable, bool descending) {
    SortKeys.push_back({&variable, descending, Common::String()});
}

// ---- SQL ----------------------------------------------------------------------------------------

namespace {

// What one rendering collects before a builder assembles the statement.
struct TupleQuerySqlParts {
    // ToSQL fills every field before calling a builder; Limit and Offset stay null unless Paged is
    // set.
    const SqlQueryRecipient* Recipient = nullptr;
    std::vector<Common::String> Conditions;
    std::vector<Common::String> OrderItems;
    // The same expressions as OrderItems without DESC. PostgreSQL requires the sort expressions of
    // a SELECT DISTINCT in its select list, so they are needed separately.
    std::vector<Common::String> SortColumns;
    std::vector<Common::String> FromItems;
    bool CountOnly = false;
    bool Paged = false;
    std::shared_ptr<ConstraintParameter> Limit;
    std::shared_ptr<ConstraintParameter> Offset;

    Common::String WhereClause() const {
        return Conditions.empty() ? Common::String()
                                  : Common::String(u" WHERE ") + JoinTexts(Conditions, u" AND ");
    }
    Common::String OrderClause() const {
        return OrderItems.empty() ? Common::String()
                                  : Common::String(u" ORDER BY ") + JoinTexts(OrderItems, u", ");
    }
};

// The slots of the inner templates are {0} the FROM items, {1} the WHERE clause, {2} the order and
// {3} the paging; {4} is left empty by both builders.
const Common::String InnerSubjects = u"SELECT DISTINCT t1.Subject FROM {0}{1}{2}{3}{4}";
// {5} adds the sort columns to the select list and {6} orders the rank. The outer statement sorts
// by that rank; subjects with equal keys share one, so it sorts by Subject next to keep each
// object's rows together.
const Common::String InnerPostgreSqlTuples =
    u"SELECT DISTINCT t1.Subject{5}, RANK() OVER({6}) AS sorting FROM {0}{1}{2}{3}{4}";
const Common::String InnerMsSql = u"SELECT t1.Subject FROM {0}{1}{2}{3}{4}";
// SQLite keeps the join order of a CROSS JOIN, so the ordered subjects drive the scan of the
// tuple table and every object's rows stay together, in the order of the subjects.
const Common::String OuterSqlite =
    u"SELECT t.Subject as Subject, t.Predicate as Predicate, t.Value as Value, "
    u"t.ValueType as ValueType FROM ({0}) as ti CROSS JOIN {1} t WHERE t.Subject = ti.Subject "
    u"{2}";
// The inner statement is the whole result here: v1 yields the subjects without joining back to
// their tuples.
const Common::String OuterSqliteV1 = u"{0}{1}";
// The rows of one predicate (the items of a searchable array) are ordered too, byte by byte: a
// plan's order changes from one read to the next, and an object read twice must come back equal.
const Common::String OuterPostgreSql =
    u"SELECT t.Subject as Subject, t.Predicate as Predicate, t.Value as Value, "
    u"t.ValueType as ValueType FROM ({0}) as ti, {1} t WHERE t.Subject = ti.Subject {2} "
    u"ORDER BY ti.sorting, t.Subject, t.Predicate ASC, t.ValueType, t.Value COLLATE \"C\"";
const Common::String OuterMsSql =
    u"SELECT t.Subject as Subject, t.Predicate as Predicate, t.Value as Value, "
    u"t.ValueType as ValueType FROM ({0}) as ti, {1} t WHERE t.Subject = ti.Subject {2} "
    u"order by t.Subject desc";
const Common::String OuterCount = u"SELECT COUNT(0) FROM({0}) AS Source";

// Yields the bare set of subjects: sort order and page are left out, and the page values are not
// bound. Variables used as sort keys still take part, so their conditions narrow the set.
Common::String BuildSubjectsSql(TupleQuerySqlParts& parts) {
    const bool msSql = parts.Recipient->GetDialect() == SqlDialect::MsSql;
    return Common::FormatPlaceholders(
        msSql ? InnerMsSql : InnerSubjects,
        std::vector<Common::String>{JoinTexts(parts.FromItems, u", "), parts.WhereClause(), u"",
                                    u"", u""});
}

Common::String BuildTuplesSql(TupleQuerySqlParts& parts) {
    const SqlDialect dialect = parts.Recipient->GetDialect();
    // Pages of a query without sort keys follow the subject ids: without an order the database
    // may hand out each page in an order of its own plan (a hash aggregate), and pages read one
    // after another would overlap and miss objects.
    const Common::String order = parts.Paged && !parts.CountOnly && parts.OrderItems.empty() &&
                                         dialect != SqlDialect::MsSql
                                     ? Common::String(u" ORDER BY t1.Subject")
                                     : parts.OrderClause();

    Common::String paging;
    // A count skips the page and covers the whole selection, and the page values are then not
    // bound at all.
    if (parts.Paged && !parts.CountOnly) {
        // The offset is bound first and takes the lower parameter number.
        const Common::String offset = parts.Offset->Render();
        const Common::String limit = parts.Limit->Render();
        const Common::String format =
            dialect == SqlDialect::PostgreSql ? Common::String(u" LIMIT {0} OFFSET {1}")
            : dialect == SqlDialect::MsSql
                ? Common::String(u" OFFSET {1} ROWS FETCH NEXT {0} ROWS ONLY")
                : Common::String(u" LIMIT {1},{0}");
        // {0} is the limit and {1} the offset, whatever order they were bound in. With limit 10
        // and offset 20, SQLite's "LIMIT offset,count" form skips 20 subjects and keeps 10.
        paging = Common::FormatPlaceholders(format, limit, offset);
    } else if (dialect == SqlDialect::Sqlite && !parts.CountOnly && !parts.OrderItems.empty()) {
        // SQLite drops the ORDER BY of a sub-query in FROM that has no LIMIT, and the objects
        // would come back unsorted; a limit of no rows kept holds it.
        paging = u" LIMIT -1";
    }

    Common::String outer;
    if (parts.CountOnly)
        outer = OuterCount;
    else if (dialect == SqlDialect::SqliteV1)
        outer = OuterSqliteV1;
    else if (dialect == SqlDialect::PostgreSql)
        outer = OuterPostgreSql;
    else if (dialect == SqlDialect::MsSql)
        outer = OuterMsSql;
    else
        outer = OuterSqlite;

    const Common::String& inner = dialect == SqlDialect::PostgreSql ? InnerPostgreSqlTuples
                                  : dialect == SqlDialect::MsSql    ? InnerMsSql
                                                                    : InnerSubjects;
    // Formatting takes two passes. This one puts the inner template into the outer one, and the
    // inner slots {0} to {6} must come through untouched for the second pass below to fill. It
    // relies on substituted text not being scanned again.
    const Common::String statement =
        !parts.CountOnly && dialect != SqlDialect::SqliteV1
            ? Common::FormatPlaceholders(
                  outer, std::vector<Common::String>{inner, parts.Recipient->GetNormTable(), u""})
            : Common::FormatPlaceholders(outer, std::vector<Common::String>{inner, u""});

    const Common::String from = JoinTexts(parts.FromItems, u", ");
    switch (dialect) {
    case SqlDialect::PostgreSql:
        // Without sort keys the rank follows the subject, so the outer ORDER BY still has a
        // sorting column to use.
        return Common::FormatPlaceholders(
            statement,
            std::vector<Common::String>{
                from, parts.WhereClause(), order, paging, u"",
                parts.SortColumns.empty()
                    ? Common::String()
                    : Common::FormatPlaceholders(Common::String(u", {0}"),
                                                 JoinTexts(parts.SortColumns, u", ")),
                parts.SortColumns.empty() ? Common::String(u"ORDER BY t1.Subject ASC") : order});
    case SqlDialect::MsSql: {
        // SQL Server accepts ORDER BY in a sub-query only together with TOP or OFFSET, and OFFSET
        // only after an ORDER BY. So both are supplied even when the query asks for neither;
        // "OFFSET 0 ROWS" skips nothing.
        Common::String tail =
            parts.OrderItems.empty() ? Common::String(u" ORDER BY t1.Subject") : order;
        tail += paging.empty() ? Common::String(u" OFFSET 0 ROWS") : paging;
        return Common::FormatPlaceholders(
            statement, std::vector<Common::String>{from, parts.WhereClause(), tail, u"", u""});
    }
    default:
        return Common::FormatPlaceholders(
            statement, std::vector<Common::String>{from, parts.WhereClause(), order, paging, u""});
    }
}

// Shared by both SQL forms; the builder decides which of the collected parts are used. Aliases
// must all exist before conditions are rendered, and conditions are rendered before the page
// values, which fixes the order of the bound parameters.
Common::String ToSQL(const TupleQuery& query, Common::String (*builder)(TupleQuerySqlParts&)) {
    if (query.GetResultVariables().empty())
        throw Common::MakeTraceLevelError(0x00FC0014,
                                          Common::LocalizeMessage(u"DML: Tuple query is invalid."),
                                          1, COMMON_LINE_TAG);

    const SqlQueryRecipient& recipient = query.GetRecipient();
    TupleQuerySqlParts parts;
    parts.Recipient = &recipient;
    parts.CountOnly = query.IsCountOnly();

    QueryRegistry registry;
    // The first result variable is registered first and so becomes t1, the alias whose Subject is
    // selected. Further ones reached through a join are already named and are skipped.
    for (TupleVariable* variable : query.GetResultVariables())
        if (!registry.IsRegistered(*variable))
            registry.Register(*variable, nullptr);
    for (const TupleQuery::SortKey& key : query.GetSortKeys()) {
        // A sort variable not reached through any join is added on its own. It then stands in FROM
        // without a link to t1, which multiplies the rows, so join it to a result variable first.
        if (!registry.IsRegistered(*key.Variable))
            registry.Register(*key.Variable, nullptr);
        Common::String text =
            Common::FormatPlaceholders(Common::String(u"{0}.{1}"), registry.GetAlias(*key.Variable),
                                       QueryColumnName(Column::Value));
        if (!key.Cast.empty())
            text = Common::FormatWith1Arg(key.Cast, text);
        parts.SortColumns.push_back(text);
        parts.OrderItems.push_back(key.Descending ? text + u" DESC" : text);
    }

    // Parameters are bound here, in the order the constraints were visited.
    for (TupleConstraint* constraint : registry.Visited) {
        // Left and right are rendered in separate statements before they are composed, so the
        // order of binding does not depend on how a compiler evaluates arguments.
        const Common::String left = constraint->RenderLeft(registry);
        const Common::String right = constraint->RenderRight(registry);
        parts.Conditions.push_back(constraint->Compose(left, right));
    }
    // Every row of a v1 object stands under its root subject. Rows under any other subject
    // (another program's) belong to no object: a selection reaching them would name an object
    // twice, or one whose own rows are gone, and a count would count them.
    if (recipient.GetDialect() == SqlDialect::SqliteV1)
        parts.Conditions.push_back(u"t1.Subject GLOB '" + Common::FromUtf8(RootSubjectGlob()) +
                                   u"'");

    // INDEXED BY is SQLite syntax. SQLite refuses a statement whose named index is missing or
    // unusable, so the SPO and OPS indexes must exist under the table's name plus that suffix.
    const bool hinted = recipient.GetDialect() == SqlDialect::Sqlite;
    for (const auto& [variable, alias] : registry.Aliases) {
        // Where strings are hashed, equality on a string reads the numeric table, which holds the
        // hash. Ordered and pattern conditions need the text itself and go to the string table.
        const bool stringTable =
            variable->IsStringValue() && (variable->IsOrdered() || !recipient.HashesStringValues());
        // The numeric and string tables of the v2 layouts hold indexed predicates only, and no
        // doubles: a variable standing for any subject, or for a double, reads the table of all
        // tuples where it exists (the v1 layout has one table for all).
        const bool normTable =
            (variable->IsAnySubject() || IsDoubleValueType(variable->GetValueType())) &&
            !recipient.GetNormTable().empty();
        const Common::String& table = normTable     ? recipient.GetNormTable()
                                      : stringTable ? recipient.GetStringTable()
                                                    : recipient.GetNumericTable();
        Common::String hint;
        if (hinted && !normTable) {
            // The SPO index is forced only when another variable can drive the join; a single
            // variable of low preference is left to the planner. The OPS hint compares addresses,
            // so GetNumericTable must return the same object at every call.
            const int preference = variable->GetIndexPreference(recipient);
            if (registry.Aliases.size() > 1 && preference <= 0)
                hint = Common::FormatWith1Arg(u" INDEXED BY {0}SPO ", table);
            else if (preference == 2 && &table == &recipient.GetNumericTable())
                hint = Common::FormatWith1Arg(u" INDEXED BY {0}OPS ", recipient.GetNumericTable());
        }
        parts.FromItems.push_back(Common::FormatPlaceholders(
            Common::String(u"{0} {1}{2}"), std::vector<Common::String>{table, alias, hint}));
    }

    // A limit of 0xFFFFFFFF means no limit. With an offset the query is still paged, and
    // 4294967295 is then bound as the limit.
    if (query.GetLimit() != 0xFFFFFFFF || query.GetOffset() != 0) {
        parts.Paged = true;
        auto make = [&](uint32_t value) {
            auto parameter = std::make_shared<ConstraintParameter>();
            parameter->ParameterKind = ConstraintParameter::NumberParameter;
            parameter->Text = Common::UInt64ToText16(value);
            // The page values use the recipient's bindings while constraints use those of their
            // variable. Both end up in one statement, so the variables of a query must share the
            // recipient's bindings.
            parameter->Bindings = recipient.GetValueBindings();
            return parameter;
        };
        parts.Limit = make(query.GetLimit());
        parts.Offset = make(query.GetOffset());
    }
    return builder(parts);
}

}  // namespace

// Although const, both renderings bind values as a side effect, so the text belongs with the
// bindings as they stand after the call.
Common::String TupleQuery::SubjectsToSQL() const { return ToSQL(*this, &BuildSubjectsSql); }

// Rendering again reuses the constraints' placeholders, but the page parameters are created per
// call, so a paged, non-counting query binds its offset and limit anew each time.
Common::String TupleQuery::TuplesToSQL() const { return ToSQL(*this, &BuildTuplesSql); }

}  // namespace Dml::Tuples
