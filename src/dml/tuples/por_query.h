#pragma once
// Dml::CreatePorQuery turns a report specification into one SQL statement for the recipient: a
// tuple variable per pattern item that is not a composite, joined on the subject, plus sort keys,
// paging, count and excluded objects; the values wait in the recipient's bindings. Pattern paths
// take the form of the recipient's tables ("&dot;"/"&roof;" with ids, doubled separators in v1).
// Pattern errors are 0x00FC003A "DML: Illegal pattern item on '{0}'." (innermost path) with the
// specific error as cause. No variables: the empty text. Calling thread only.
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
