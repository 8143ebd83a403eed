/*
 * Builds the store's errors as values and throws none itself. Most makers here only choose a code
 * and a pattern and pass them with the caller's tag to MakeProtocolError, which does the
 * conversion, translation and filling.
 */
#include "dml/relational/relational_errors.h"

#include "common/format.h"
#include "common/string.h"

namespace Dml::Relational {

Common::Error MakeProtocolError(uint32_t code, Common::LineTag tag, const char16_t* pattern,
                                const std::vector<std::string>& arguments) {
    // The order is kept, since an argument's position is the number of the placeholder it fills.
    std::vector<Common::String> wide;
    wide.reserve(arguments.size());
    for (const std::string& argument : arguments)
        wide.push_back(Common::FromUtf8(argument));
    // The pattern is localized before it is filled, so the lookup sees the constant text and not
    // one with table names or keys in it.
    const Common::String text = Common::FormatPlaceholders(
        Common::String(u"Relational protocol: ") + Common::LocalizeMessage(pattern), wide);
    return Common::Error(code, text, tag);
}

Common::Error MakeWrongSchemaError(Common::LineTag tag, const std::string& table,
                                   const std::string& primaryKey) {
    return MakeProtocolError(ErrorWrongSchema, tag,
                             u"wrong database schema: table '{0}', primary key '{1}'",
                             {table, primaryKey});
}

Common::Error MakeTableNameError(Common::LineTag tag, const std::string& table,
                                 const std::string& taken) {
    // Formatted here because MakeProtocolError would put its prefix before the text.
    return Common::Error(
        ErrorUnusableTableName,
        Common::FormatPlaceholders(Common::LocalizeMessage(u"table name '{0}' cannot be used: {1}."),
                                   Common::FromUtf8(table), Common::FromUtf8(taken)),
        tag);
}

Common::Error MakePropertyNotSupportedError(Common::LineTag tag, const std::string& path) {
    return MakeProtocolError(ErrorNotSupportedBySchema, tag,
                             u"property '{0}' is not supported by schema", {path});
}

Common::Error MakeOperationNotSupportedError(Common::LineTag tag, const std::string& what) {
    return MakeProtocolError(ErrorOperationNotSupported, tag, u"operation not supported, {0}",
                             {what});
}

namespace Detail {

Common::Error MakeRelationalError(Common::LineTag tag, const Common::Error& cause,
                                  const std::string& text) {
    // The text goes in as an argument, not as the pattern, so a column name in it never becomes
    // part of the localization lookup.
    Common::Error error = MakeProtocolError(ErrorWrapped, tag, u"{0}", {text});
    if (!cause.IsSuccess())
        error.SetSubError(cause);
    return error;
}

}  // namespace Detail
}  // namespace Dml::Relational
