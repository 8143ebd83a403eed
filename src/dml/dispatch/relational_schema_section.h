#pragma once
// The `schema` elements of a relational core in the core configuration file, turned into the
// "schema=<mapping>" parameters of the core's connection string. One mapping is nine fields each
// ended by ";" (kind, name, read-only, role, the four `por` attributes, the `link` names joined
// by ":"), then one "path:type:column:flag;" entry per `column` and one "*path:Binary:column:0;"
// entry per `storage`, columns first. Values are copied unchanged: the relational store reads
// ";" and ":" as separators. One consumer per relational core, used on the reading thread only.
#include "common/string.h"
#include "xml/xml_accessor.h"

#include <cstdint>

namespace Dml {
namespace Detail {

// The code of every failure of the core configuration file (0x00FC0001).
inline constexpr uint32_t ConfigurationError = 0x00FC0001;

// An optional attribute: its value, or fallback when it is absent or cannot be read.
Common::String ReadOptionalAttribute(const Core::Xml::ConstAccessor& tag, const char* name,
                                     const Common::String& fallback = Common::String());

class RelationalProtocolSchemaConsumer : public Core::Xml::TagProcessor {
public:
    // Appends the mapping of one `schema` element. Fails with 0x00FC0001 "Unknown schema type."
    // when none of table_name, view_name and source_name has a value, 0x00FC0001 "Multiple 'por'
    // elements found in schema config." for a second `por`, and the accessor's error for a
    // `column` without `type` or a `storage` without `name` or `move_to`.
    void Process(const Core::Xml::ConstAccessor& tag) override;
    // The "schema=..." parameters read so far, separated by "#"; empty before the first.
    const Common::String& GetText() const { return Text; }

private:
    Common::String Text;
};

}  // namespace Detail
}  // namespace Dml
