/*
 * Flattens `schema` elements into connection-string text. The consumer reads an element's own
 * attributes, lets a fresh processor per child kind gather the children's text, then joins the
 * pieces in a fixed order. Fields carry no names, so position alone tells them apart and an absent
 * attribute still leaves its separator.
 */
#include "dml/dispatch/relational_schema_section.h"

#include "common/error.h"

namespace Dml {
namespace Detail {
namespace {

// Reads a Boolean attribute; absence and invalid text give false.
bool ReadOptionalFlag(const Core::Xml::ConstAccessor& tag, const char* name) {
    try {
        return tag.HasAttribute(name) && Core::Xml::StringToBool(tag.GetAttribute(name));
    } catch (const Common::Error&) {
        return false;
    }
}

// Fields 5 to 8 from the one `por` element.
class PorTypeProcessor final : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        // After the first `por`, even one with no attributes, Text holds at least its four
        // separators, so a non-empty Text means a second element.
        if (!Text.empty())
            throw Common::Error(ConfigurationError,
                                u"Multiple 'por' elements found in schema config.",
                                COMMON_LINE_TAG);
        Text = ReadOptionalAttribute(tag, "is") + u';' + ReadOptionalAttribute(tag, "type") +
               u';' + ReadOptionalAttribute(tag, "primary_key") + u';' +
               ReadOptionalAttribute(tag, "primary_key_is") + u';';
    }
    Common::String Text;
};

// Field 9: the link names joined by ":".
class RelationNameProcessor final : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        if (!Text.empty())
            Text += u':';
        Text += ReadOptionalAttribute(tag, "rel_name");
    }
    Common::String Text;
};

// A path "a.b", type "String" and source "c" without a name give "a.b:String:c:0;". Only `type`
// goes through GetAttribute directly, so the other attributes may be missing.
class ColumnProcessor final : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        const Common::String path = ReadOptionalAttribute(tag, "path");
        const Common::String type = tag.GetAttribute("type");
        Common::String name = ReadOptionalAttribute(tag, "name");
        const bool skip = ReadOptionalFlag(tag, "skip_in_pattern");
        if (name.empty())
            name = ReadOptionalAttribute(tag, "source");
        Text += path + u':' + type + u':' + name + u':' + (skip ? u"1" : u"0") + u';';
    }
    Common::String Text;
};

// A name "tmp" with move_to "Data" gives "*Data:Binary:tmp:0;".
class TempStorageProcessor final : public Core::Xml::TagProcessor {
public:
    void Process(const Core::Xml::ConstAccessor& tag) override {
        const Common::String name = tag.GetAttribute("name");
        const Common::String moveTo = tag.GetAttribute("move_to");
        Text += u'*' + moveTo + u":Binary:" + name + u":0;";
    }
    Common::String Text;
};

}  // namespace

// A present attribute wins even when its value is empty; exceptions other than Common::Error pass
// through.
Common::String ReadOptionalAttribute(const Core::Xml::ConstAccessor& tag, const char* name,
                                     const Common::String& fallback) {
    try {
        return tag.HasAttribute(name) ? tag.GetAttribute(name) : fallback;
    } catch (const Common::Error&) {
        return fallback;
    }
}

void RelationalProtocolSchemaConsumer::Process(const Core::Xml::ConstAccessor& tag) {
    const Common::String readOnly = ReadOptionalAttribute(tag, "read-only");
    const Common::String role = ReadOptionalAttribute(tag, "role");
    Common::String kind = u"table_name";
    Common::String name = ReadOptionalAttribute(tag, "table_name");
    // An empty attribute counts as absent: table_name="" with view_name="V" gives the kind
    // "view_name". The first filled one wins, in the order tested here.
    if (name.empty()) {
        kind = u"view_name";
        name = ReadOptionalAttribute(tag, "view_name");
    }
    if (name.empty()) {
        kind = u"source_name";
        name = ReadOptionalAttribute(tag, "source_name");
    }
    if (name.empty())
        throw Common::Error(ConfigurationError, u"Unknown schema type.", COMMON_LINE_TAG);

    ColumnProcessor columns;
    TempStorageProcessor storages;
    PorTypeProcessor por;
    RelationNameProcessor links;
    tag.Enumerate("column", columns, false);
    tag.Enumerate("storage", storages, false);
    tag.Enumerate("por", por, false);
    tag.Enumerate("link", links, false);
    // The four fields must stay in place when there is no `por`, or the link names and columns
    // would move into their positions. An element with only table_name="T" gives
    // "schema=table_name;T;;;;;;;;".
    if (por.Text.empty())
        por.Text = u";;;;";

    // Text changes only after the steps that can reject the element, so a rejected one leaves the
    // earlier mappings as they were.
    if (!Text.empty())
        Text += u'#';
    Text += u"schema=" + kind + u';' + name + u';' + readOnly + u';' + role + u';' + por.Text +
            links.Text + u';' + columns.Text + storages.Text;
}

}  // namespace Detail
}  // namespace Dml
