#pragma once
// The mapped tables the statement, binding and execution tests share, built the way a store
// builds them: from "schema" values of a parsed connection string.
#include "dml/api/connection_parameters.h"
#include "dml/api/report_specification.h"
#include "dml/relational/table_schemas.h"
#include "por/unit/unit_builders.h"

#include <string>
#include <vector>

namespace RelationalTest {

// orders: key .ID, three plain columns and a dictionary kept in the child table tags.
inline const char* const OrdersTable =
    "table_name;orders;;;Order;;.ID;Guid;tags;.ID:Guid:id:0;.State:String:state:0;"
    ".Total:Double:total:0;.Tags:Dictionary:tags.owner_id:0";

inline Dml::ParsedConnectionString Connection(const std::vector<std::string>& parameters,
                                              const char16_t* protocol = u"rel-sqlite") {
    Dml::ParsedConnectionString parsed;
    parsed.Protocol = protocol;
    for (const std::string& parameter : parameters)
        parsed.Parameters.insert(Common::FromUtf8(parameter));
    return parsed;
}

inline Dml::Relational::ObjectTableSchemaMap Schemas(const std::vector<std::string>& parameters,
                                                     const char16_t* protocol = u"rel-sqlite") {
    return Dml::Relational::CreateObjectTableSchema(protocol, Connection(parameters, protocol));
}

inline std::shared_ptr<Dml::Relational::ObjectTableSchema> OrdersSchema(
    const char16_t* protocol = u"rel-sqlite") {
    return Schemas({std::string("schema=") + OrdersTable}, protocol).Find("Order");
}

inline Por::ConstUnit AsConst(PorTest::UnitPtr unit) {
    return Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(unit)));
}

// An object whose key is the object itself, so that only the given properties are mapped.
inline Por::ConstUnit SelfKeyed(PorTest::UnitPtr properties) {
    using namespace PorTest;
    return AsConst(WithTrait(WithTrait(std::move(properties), "PrimaryKey", Nil()), "Is",
                            Str(u"Order")));
}

inline PorTest::UnitPtr ConstraintOn(const std::string& name, PorTest::UnitPtr value) {
    return PorTest::WithTrait(PorTest::Nil(), name, std::move(value));
}

inline Dml::ReportSpecification Spec(PorTest::UnitPtr pattern, PorTest::UnitPtr options = {}) {
    return Dml::ReportSpecification(AsConst(std::move(pattern)),
                                    options ? AsConst(std::move(options)) : Por::ConstUnit());
}

inline Common::Guid MakeGuid(uint8_t last) {
    Common::Guid guid{};
    guid.Data1 = 0x10000000u + last;
    return guid;
}

}  // namespace RelationalTest
