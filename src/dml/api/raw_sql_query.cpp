#include "dml/api/raw_sql_query.h"

#include "por/const_unit.h"

namespace Dml::Relational::Detail {
namespace {

constexpr const char* kObjectQuery = "__SQL_OBJECT_QUERY__";
constexpr const char* kGeneralQuery = "__SQL_GENERAL_QUERY__";

bool HasQuery(const std::shared_ptr<const Por::View::Unit>& pattern, const char* name) {
    return Por::ConstUnit(pattern).HasChild(name);
}

Common::String ReadQuery(const std::shared_ptr<const Por::View::Unit>& pattern,
                         const char* name) {
    return Por::Util::GetValue<Common::String>(Por::ConstUnit(pattern).Child(name));
}

}  // namespace

bool IsObjectSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return HasQuery(pattern, kObjectQuery);
}

bool IsGeneralSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return HasQuery(pattern, kGeneralQuery);
}

Common::String GetObjectSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return ReadQuery(pattern, kObjectQuery);
}

Common::String GetGeneralSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return ReadQuery(pattern, kGeneralQuery);
}

}  // namespace Dml::Relational::Detail
