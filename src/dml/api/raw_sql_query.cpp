/*
 * Tests for and reads a statement stored under one of two reserved root properties of a pattern,
 * with both public pairs sharing the same two helpers.
 */
#include "dml/api/raw_sql_query.h"

#include "por/unit/const_unit.h"

namespace Dml::Relational::Detail {
namespace {

constexpr const char* ObjectQuery = "__SQL_OBJECT_QUERY__";
constexpr const char* GeneralQuery = "__SQL_GENERAL_QUERY__";

// Looks only for the property, not at its value, so a true result does not promise that ReadQuery
// will succeed.
bool HasQuery(const std::shared_ptr<const Por::View::Unit>& pattern, const char* name) {
    return Por::ConstUnit(pattern).HasChild(name);
}

// The text is returned by value and does not depend on the pattern's lifetime.
Common::String ReadQuery(const std::shared_ptr<const Por::View::Unit>& pattern,
                         const char* name) {
    return Por::Util::GetValue<Common::String>(Por::ConstUnit(pattern).Child(name));
}

}  // namespace

bool IsObjectSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return HasQuery(pattern, ObjectQuery);
}

bool IsGeneralSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return HasQuery(pattern, GeneralQuery);
}

Common::String GetObjectSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return ReadQuery(pattern, ObjectQuery);
}

Common::String GetGeneralSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern) {
    return ReadQuery(pattern, GeneralQuery);
}

}  // namespace Dml::Relational::Detail
