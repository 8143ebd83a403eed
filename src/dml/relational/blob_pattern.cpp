/*
 * Turns connection parameters into per-table POR patterns. For each schema the parameter text is
 * cut into entries and each entry into fields; the column's value kind then decides how the value
 * text is converted before it is placed at its path. Both splitting functions run through one
 * token analysis whose collector writes straight into the caller's vector.
 */
#include "dml/relational/blob_pattern.h"

#include "common/format.h"
#include "common/guid.h"
#include "common/number.h"
#include "common/token_replace.h"
#include "dml/relational/relational_errors.h"
#include "por/unit/const_unit.h"

namespace Dml::Relational {
namespace {

// Collects the literal runs of a token analysis; the separators themselves are dropped.
class PieceCollector final : public Core::TokenAnalyzer {
public:
    explicit PieceCollector(std::vector<Common::String>& pieces) : Pieces(&pieces) {}
    void Begin() override {}
    void OnToken(const Common::String&) override {}
    void OnText(const Common::String& text) override { Pieces->push_back(text); }
    void End() override {}

private:
    std::vector<Common::String>* Pieces;
};

// T is deduced from the converter's output parameter, so each case in StringToUnit picks its type
// just by naming the converter. The value starts zeroed.
template <typename T>
T Convert(void (*convert)(const Common::String&, T&), const Common::String& text) {
    T value{};
    convert(text, value);
    return value;
}

}  // namespace

// Pieces are appended and the vector is not cleared first, so callers pass an empty one, as
// ReadBlobPatterns does for every entry.
void SplitByTokens(const Common::String& text, const std::set<Common::String>& separators,
                   std::vector<Common::String>& pieces) {
    Core::TokenSyntax syntax;
    syntax.Tokens = separators;
    PieceCollector collector(pieces);
    Core::AnalyzeTokens(text, syntax, collector);
}

void SplitByToken(const Common::String& text, const Common::String& separator,
                  std::vector<Common::String>& pieces) {
    SplitByTokens(text, {separator}, pieces);
}

// The case numbers are the value kinds that GetColumnValueType yields after its cast, so they must
// stay in step with that enumeration. Kind 7 with "42" gives an Int32 unit of 42; kind 13 takes
// the text as it is. Kind 11 has no case and ends in the default error.
Por::Unit StringToUnit(int32_t kind, const Common::String& text) {
    Por::Construction::UnitFactory& factory = *Por::GetDefaultUnitFactory();
    Por::Construction::UnitPtr value;
    switch (kind) {
    case 1:
        value = factory.CreateBool(Convert(Common::Text16ToBool, text));
        break;
    case 2:
        value = factory.CreateUInt8(Convert(Common::Text16ToUInt8, text));
        break;
    case 3:
        value = factory.CreateInt8(Convert(Common::Text16ToInt8, text));
        break;
    case 4:
        value = factory.CreateUInt16(Convert(Common::Text16ToUInt16, text));
        break;
    case 5:
        value = factory.CreateInt16(Convert(Common::Text16ToInt16, text));
        break;
    case 6:
        value = factory.CreateUInt32(Convert(Common::Text16ToUInt32, text));
        break;
    case 7:
        value = factory.CreateInt32(Convert(Common::Text16ToInt32, text));
        break;
    case 8:
        value = factory.CreateUInt64(Convert(Common::Text16ToUInt64, text));
        break;
    case 9:
        value = factory.CreateInt64(Convert(Common::Text16ToInt64, text));
        break;
    case 10:
        value = factory.CreateDouble(Convert(Common::Text16ToDouble, text));
        break;
    case 12: {
        Common::Guid guid{};
        Common::Text16ToGuid(text, guid);
        value = factory.CreateGuid(guid);
        break;
    }
    case 13:
        value = factory.CreateString(text);
        break;
    default:
        Common::ThrowError(
            MakeOperationNotSupportedError(COMMON_LINE_TAG, "type " + std::to_string(kind)));
    }
    return Por::Unit(std::move(value));
}

void ReadBlobPatterns(const ParsedConnectionString& connection,
                      const ObjectTableSchemaMap& schemas) {
    for (const auto& [objectType, schema] : schemas) {
        // A table named "Orders" is looked up as "blob_pattern|Orders".
        const Common::String name = Common::FormatPlaceholders(
            Common::String(u"{0}|{1}"),
            std::vector<Common::String>{u"blob_pattern", Common::FromUtf8(schema->GetTableName())});
        const Common::String value = GetParameterValue(name, connection.Parameters);
        // An absent or empty parameter leaves the schema's pattern untouched.
        if (value.empty())
            continue;
        std::vector<Common::String> entries;
        SplitByToken(value, u";", entries);
        Por::Unit pattern;
        for (const Common::String& entry : entries) {
            std::vector<Common::String> fields;
            SplitByToken(entry, u":", fields);
            // Exactly three fields are needed. The empty piece after a trailing ';' is dropped
            // here, and so is an entry whose value itself contains ':', since it splits into four
            // or more.
            if (fields.size() != 3)
                continue;
            // Operators are compared exactly, including case; an entry with another word is
            // skipped without an error.
            const bool equal = fields[2] == u"equal";
            if (!equal && fields[2] != u"not_equal")
                continue;
            const auto kind =
                static_cast<int32_t>(schema->GetColumnValueType(Common::ToUtf8(fields[0])));
            const Por::Unit converted = StringToUnit(kind, fields[1]);
            // The value is stored at the path for both operators, and "not_equal" adds a "Not"
            // trait holding the same value. With an Int32 column, "State:3:not_equal" puts 3 at
            // State and 3 in its trait.
            Por::Unit node = pattern.ChildByPath(fields[0]);
            node.Assign(static_cast<const Por::ConstUnit&>(converted));
            if (!equal)
                node.GetTrait(Por::Title("Not")).AssignUnit(converted);
        }
        // The pattern is handed over only once all entries are read, so a conversion error cannot
        // leave this schema with half of it. If every entry was skipped, the schema still receives
        // the pattern with nothing added.
        schema->SetBlobPattern(pattern);
    }
}

}  // namespace Dml::Relational
