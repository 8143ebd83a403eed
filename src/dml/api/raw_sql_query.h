#pragma once
// Report patterns that carry ready SQL instead of constraints: a root property
// "__SQL_OBJECT_QUERY__" (rows that are objects) or "__SQL_GENERAL_QUERY__" (any rows), whose
// text value is the statement, "$table$" standing for the table name. The stores that run such
// patterns test and read them here. Pure functions over the caller's pattern; any thread.
#include "common/string.h"
#include "por/unit/unit.h"

#include <memory>

namespace Dml::Relational::Detail {

// Whether the pattern's root has that property; never throws.
bool IsObjectSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern);
bool IsGeneralSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern);

// The property's text. A missing property or a value that is no text throws 0x00FA0018
// "Failed to convert unit at '{0}'" with the property's path, the reason as its cause.
Common::String GetObjectSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern);
Common::String GetGeneralSqlQuery(const std::shared_ptr<const Por::View::Unit>& pattern);

}  // namespace Dml::Relational::Detail
