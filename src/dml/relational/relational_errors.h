#pragma once
// The errors of the relational object store (module 0x0129). An error is a Common::Error value
// made here with its exact text and the caller's call-site tag; the store throws it inside its
// operations and returns it across the store interfaces. Pure functions; any thread.
#include "common/error.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Dml::Relational {

// The codes of the store's errors.
inline constexpr uint32_t ErrorWrapped = 0x01290000;
inline constexpr uint32_t ErrorParameterNotFound = 0x01290005;
inline constexpr uint32_t ErrorNotSupportedTrait = 0x0129000D;
inline constexpr uint32_t ErrorOperationNotSupported = 0x01290016;
inline constexpr uint32_t ErrorWrongDataType = 0x01290017;
inline constexpr uint32_t ErrorWrongSchema = 0x01290018;
inline constexpr uint32_t ErrorWrongObjectType = 0x01290019;
inline constexpr uint32_t ErrorNoPropertyFits = 0x0129001B;
inline constexpr uint32_t ErrorNotSupportedBySchema = 0x0129001C;
inline constexpr uint32_t ErrorWrongColumn = 0x0129001E;
inline constexpr uint32_t ErrorWrongName = 0x0129001F;
inline constexpr uint32_t ErrorElementTypeMismatch = 0x01290020;
inline constexpr uint32_t ErrorNotKept = 0x01290021;
// An opening's script changed rows already there (script_rows.h): its message is the line.
inline constexpr uint32_t ErrorScriptChangesRows = 0x01290022;
// An opening's script failed (configuration_scripts.h): its message is the line, its cause the
// database's failure.
inline constexpr uint32_t ErrorScriptFails = 0x01290024;
// A mapping names a table its store cannot write into its statements: MakeTableNameError.
inline constexpr uint32_t ErrorUnusableTableName = 0x01290023;

// "Relational protocol: " followed by the message pattern with its "{N}" filled from the UTF-8
// arguments.
Common::Error MakeProtocolError(uint32_t code, Common::LineTag tag, const char16_t* pattern,
                                const std::vector<std::string>& arguments = {});

// "Relational protocol: wrong database schema: table '{0}', primary key '{1}'".
Common::Error MakeWrongSchemaError(Common::LineTag tag, const std::string& table,
                                   const std::string& primaryKey);
// 0x01290023 "table name '{0}' cannot be used: {1}." where the second text says which names the
// store takes; a line shows the message after the core's name.
Common::Error MakeTableNameError(Common::LineTag tag, const std::string& table,
                                 const std::string& taken);
// "Relational protocol: property '{0}' is not supported by schema".
Common::Error MakePropertyNotSupportedError(Common::LineTag tag, const std::string& path);
// "Relational protocol: operation not supported, {0}".
Common::Error MakeOperationNotSupportedError(Common::LineTag tag, const std::string& what);

namespace Detail {

// 0x01290000 "Relational protocol: {0}" with the cause chained as its sub-error (none when the
// cause is success).
Common::Error MakeRelationalError(Common::LineTag tag, const Common::Error& cause,
                                  const std::string& text);

}  // namespace Detail
}  // namespace Dml::Relational
