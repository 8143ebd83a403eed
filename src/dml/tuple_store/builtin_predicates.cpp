/*
 * Seeds a table with a fixed list of predicate paths, one INSERT statement per path, run in list
 * order over the caller's connection. A path's number is not stored with it but follows from its
 * place in the array.
 */
#include "dml/tuple_store/builtin_predicates.h"

#include "db/service_table.h"

namespace Dml {

// Order is part of the data: moving or inserting an entry renumbers those after it, so ".Host"
// would no longer be 25. The size is repeated in the header's declaration and must change with it.
const std::array<const char*, 41> BuiltinPredicates = {
    "^Is",
    "^Source",
    ".DmlTimeStamp",
    ".State",
    ".Status",
    ".ID",
    ".AcceptanceStatus",
    ".CommandID.Host",
    ".Details.BackupPlanName",
    ".Details.CommandID",
    ".Details.IsProcessRoot",
    ".Details.MachineName",
    ".Details.MessageID",
    ".Details.PlanID",
    ".Details.Specific",
    ".Environment.BusinessParent",
    ".Environment.BusinessContext",
    ".Environment.CentralizedProtectionPlan",
    ".Environment.CurrentBackupFrame",
    ".Environment.InstanceID",
    ".Environment.ProcessRoot",
    ".Environment.ProtectionPlanID",
    ".Environment.TaskName",
    ".Environment.TraceTag-F2DDF02B-8A9C-407D-856E-B9C2B5AAA044",
    ".Host",
    ".Key.IsAggregated",
    ".LastModificationTime",
    ".MachineID",
    ".Matter.Action",
    ".Matter.Category.ID",
    ".Matter.Reference",
    ".Name",
    ".Origin",
    ".Origin.ParentActivity",
    ".Period.FinishTime",
    ".Period.StartTime",
    ".PlanID",
    ".StorageID",
    ".PublicKey",
    ".AgentID",
    ".Origin.ParentActivity",
};

// The table name enters the SQL as given, unlike the paths, which pass through QuoteSqlText.
void InsertBuiltinPredicates(Data::Connection& connection, const std::string& table,
                             bool numbered) {
    int position = 0;
    for (const char* predicate : BuiltinPredicates) {
        ++position;
        std::string sql = "INSERT INTO " + table + " VALUES(";
        // For the second path this gives VALUES(2, '^Source'), otherwise VALUES('^Source').
        if (numbered)
            sql += std::to_string(position) + ", ";
        sql += '\'';
        sql += QuoteSqlText(predicate);
        sql += "')";
        ExecuteSql(connection, sql);
    }
}

}  // namespace Dml
