#pragma once
// Schemas made from mapping texts, the nested tables of their Dictionary and Array columns, and
// a recorder of what the composers and handlers produce for one statement.
#include "common/string.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_parts.h"
#include "por/unit/unit_builders.h"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace RelationalTest {

inline std::shared_ptr<Dml::Relational::ObjectTableSchema> MakeSchema(
    const std::string& text, const Common::String& protocol = u"rel-sqlite") {
    Dml::Relational::TableMappings tables;
    Dml::Relational::ParseMapping(protocol, Common::FromUtf8(text), tables);
    const std::string name = text.substr(text.find(';') + 1, text.find(';', text.find(';') + 1) -
                                                                 text.find(';') - 1);
    return std::make_shared<Dml::Relational::ObjectTableSchema>(protocol, name, false,
                                                                tables.at(name));
}

// Gives a Dictionary or Array column its nested table as the schema construction does: the
// built-in child table named by the column's "table.column".
inline void AttachNestedTable(Dml::Relational::ObjectTableSchema& schema, const std::string& path) {
    Dml::Relational::ColumnDesc& desc = schema.GetColumns().at(path);
    const std::string table = desc.ColumnName.substr(0, desc.ColumnName.find('.'));
    auto nested = MakeSchema("nested_table;" + table +
                                 ";;;;;;;;.Parent:Guid:owner_id:0;.Name:String:name:0;"
                                 ".Value:String:value:0;.Type:DWord:value_type:0",
                             schema.GetProtocol());
    desc.QualifiedName = nested->GetTableName() + "@value";
    desc.NestedSchema = nested;
}

// The error's code and message as "0x01290018 text".
inline std::string Describe(const Common::Error& error) {
    char code[16];
    snprintf(code, sizeof code, "0x%08X", error.GetCode());
    return std::string(code) + " " + Common::ToUtf8(error.GetMessage());
}

inline std::string DescribeCall(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& error) {
        return Describe(error);
    }
    return "no error";
}

// "text=path#number" per entry ("[]" after an array entry), joined by blanks.
inline std::string DescribeList(const Dml::Relational::BindValueList& list) {
    std::string out;
    for (const Dml::Relational::BindValueNode& node : list) {
        if (!out.empty())
            out += ' ';
        if (!node.Text.empty())
            out += node.Text + "=";
        out += node.Path + "#" + std::to_string(node.Number);
        if (node.IsArray)
            out += "[]";
    }
    return out;
}

// The rel-postgres connection to a test database of the test server, as the test server's
// superuser (the user word of MERROWICK_TEST_PG).
inline Dml::ParsedConnectionString RelPostgresConnection(const std::string& database,
                                                         const std::string& host,
                                                         const std::string& port) {
    Dml::ParsedConnectionString parsed;
    parsed.Protocol = u"rel-postgres";
    parsed.DatabaseLocation = Common::FromUtf8(database);
    parsed.Parameters.insert(Common::FromUtf8("host=" + host));
    parsed.Parameters.insert(Common::FromUtf8("port=" + port));
    const char* admin = std::getenv("MERROWICK_TEST_PG");
    std::istringstream words(admin ? admin : "");
    for (std::string word; words >> word;)
        if (word.rfind("user=", 0) == 0)
            parsed.Parameters.insert(Common::FromUtf8(word));
    return parsed;
}

}  // namespace RelationalTest
