#pragma once
// Report specifications as SQL: Dml::CreatePorQuery walks the pattern (one tuple variable per
// item that is not a composite, constrained by the item's value or its match traits, all joined
// on the subject), adds the sort keys, paging, the count flag and the excluded objects, and
// renders one statement for the recipient's dialect. The values wait in the recipient's value
// bindings for the caller to apply after preparing the statement. Runs on the calling thread;
// the recipient serves this one statement.
//
// Pattern paths are those of the recipient's tables: with predicate ids a "." or "^" inside a
// name is written "&dot;" or "&roof;", on the v1 table it is doubled. Every pattern error is
// thrown as 0x00FC003A "DML: Illegal pattern item on '{0}'." naming the innermost offending path,
// with the specific error as its cause. A pattern without variables gives the empty text.
#include "common/non_copyable.h"
#include "common/string.h"

namespace Dml {

class ReportSpecification;
class SqlQueryRecipient;

// Learns the predicate paths a query used (the tuple indexers register them).
class PathConsumer : public Common::NonCopyable {
public:
    virtual ~PathConsumer() = default;
    virtual void OnPath(const Common::String& path) = 0;
};

Common::String CreatePorQuery(const ReportSpecification& specification,
                              const SqlQueryRecipient& recipient);
// Offers every path of the query's variables, in path order, once per variable.
Common::String CreatePorQueryWithPaths(const ReportSpecification& specification,
                                       PathConsumer& paths, const SqlQueryRecipient& recipient);

}  // namespace Dml
