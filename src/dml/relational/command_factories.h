#pragma once
// The command factories of the store operations: each writes one statement with the table's
// QueryCreator (or takes the raw SQL a report pattern carries, "$table$" standing for the table)
// and hands back the command with its values bound, ready to run. The context owns nothing and
// lives for one call on the caller's thread; the command belongs to the caller.
#include "common/string.h"
#include "dml/api/report_specification.h"
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_creator.h"
#include "por/unit/const_unit.h"

#include <memory>

namespace Data {
class Command;
class Connection;
}  // namespace Data

namespace Dml::Relational {

struct CommandContext {
    Data::Connection& Connection;
    const ObjectTableSchema& Schema;
    const QueryCreator& Creator;
};

// Every factory passes on the errors of the statement builder, the binding and CreateCommand.
std::shared_ptr<Data::Command> MakeReadCommand(const CommandContext& context,
                                               const Por::ConstUnit& key);
// The row condition narrows the read to one row (ReadObjectAt).
std::shared_ptr<Data::Command> MakeReadAtCommand(const CommandContext& context,
                                                 const Por::ConstUnit& key,
                                                 const std::string& row);
// A non-empty tail (" RETURNING ctid") follows the statement.
std::shared_ptr<Data::Command> MakeCreateCommand(const CommandContext& context,
                                                 const Por::ConstUnit& object, bool withBlob,
                                                 const std::string& tail = {});
std::shared_ptr<Data::Command> MakeUpdateCommand(const CommandContext& context,
                                                 const Por::ConstUnit& key,
                                                 const Por::ConstUnit& object, bool withBlob);
std::shared_ptr<Data::Command> MakeDeleteCommand(const CommandContext& context,
                                                 const Por::ConstUnit& key);
std::shared_ptr<Data::Command> MakeDeleteCommand(const CommandContext& context,
                                                 const ReportSpecification& specification);
std::shared_ptr<Data::Command> MakeCountCommand(const CommandContext& context,
                                                const ReportSpecification& specification);
std::shared_ptr<Data::Command> MakeSelectByCommand(const CommandContext& context,
                                                   const ReportSpecification& specification);
// The query runs as given, every "$table$" replaced by the table name; nothing is bound. Only
// patterns the program builds itself may carry such a query.
std::shared_ptr<Data::Command> MakeGeneralRawSqlCommand(const CommandContext& context,
                                                        const Common::String& query);
std::shared_ptr<Data::Command> MakeObjectRawSqlCommand(const CommandContext& context,
                                                       const Common::String& query);

}  // namespace Dml::Relational
