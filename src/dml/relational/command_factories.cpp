/*
 * Turns one store operation into a command that is ready to run but not yet run. For the built
 * statements, the table's QueryCreator writes the text and fills a binding list alongside it;
 * Prepare then logs the text and has the same creator make the command and bind that list. Text
 * and list belong together, since the placeholders in one are numbered for the entries of the
 * other. Raw SQL takes a shorter path: the table name is put in, the text is logged and the
 * command is created on the connection directly, with no bindings.
 */
#include "dml/relational/command_factories.h"

#include "common/logging.h"
#include "common/token_replace.h"
#include "db/data_connection.h"

namespace Dml::Relational {
namespace {

// Built at the first call and shared from then on; the language makes that first construction safe
// across threads.
const Common::String& TableToken() {
    static const Common::String token(u"$table$");
    return token;
}

// The source location logged is this function's own, the same for every statement, so each factory
// names itself in its format. The format must hold exactly one "%s", for the SQL; bound values are
// not logged.
void Trace(const char* format, const std::string& sql) {
    Logging::Print(1, "dml_core", format, Logging::SourceLocation(__FILE__, __func__, __LINE__),
                   sql.c_str());
}

// Logged before the command is made, so a statement that fails to be created or bound still shows
// in the log.
std::shared_ptr<Data::Command> Prepare(const CommandContext& context, const char* format,
                                       const std::string& text, const BindValueList& bindings) {
    Trace(format, text);
    return context.Creator.MakeCommand(context.Connection, text, bindings);
}

std::shared_ptr<Data::Command> RawSql(const CommandContext& context, const char* format,
                                      const Common::String& query) {
    // The replacement works on Common::String, so the UTF-8 table name is converted for it and the
    // result converted back. With a table named items, "SELECT * FROM $table$" becomes "SELECT *
    // FROM items".
    const Common::String table = Common::FromUtf8(context.Schema.GetTableName());
    const std::string sql = Common::ToUtf8(Core::ReplaceTokens(query, TableToken(), table));
    Trace(format, sql);
    return context.Connection.CreateCommand(sql);
}

}  // namespace

std::shared_ptr<Data::Command> MakeReadCommand(const CommandContext& context,
                                               const Por::ConstUnit& key) {
    BindValueList bindings;
    const std::string text = context.Creator.ReadObject(key, bindings);
    return Prepare(context, "Relational::MakeReadCommand '%s'", text, bindings);
}

std::shared_ptr<Data::Command> MakeReadAtCommand(const CommandContext& context,
                                                 const Por::ConstUnit& key,
                                                 const std::string& row) {
    BindValueList bindings;
    const std::string text = context.Creator.ReadObjectAt(key, row, bindings);
    return Prepare(context, "Relational::MakeReadAtCommand '%s'", text, bindings);
}

std::shared_ptr<Data::Command> MakeCreateCommand(const CommandContext& context,
                                                 const Por::ConstUnit& object, bool withBlob,
                                                 const std::string& tail) {
    BindValueList bindings;
    // The tail is joined on as it is, so it must begin with its own space, and it must hold no
    // placeholders, since nothing is added to the bindings for it.
    const std::string text = context.Creator.CreateObject(object, withBlob, bindings) + tail;
    return Prepare(context, "Relational::MakeCreateCommand '%s'", text, bindings);
}

std::shared_ptr<Data::Command> MakeUpdateCommand(const CommandContext& context,
                                                 const Por::ConstUnit& key,
                                                 const Por::ConstUnit& object, bool withBlob) {
    BindValueList bindings;
    // Key and object are written into one statement with one binding list; the key is passed apart
    // from the object.
    const std::string text = context.Creator.UpdateObject(key, object, withBlob, bindings);
    return Prepare(context, "Relational::MakeUpdateCommand '%s'", text, bindings);
}

std::shared_ptr<Data::Command> MakeDeleteCommand(const CommandContext& context,
                                                 const Por::ConstUnit& key) {
    BindValueList bindings;
    const std::string text = context.Creator.DeleteObject(key, bindings);
    return Prepare(context, "Relational::MakeDeleteCommand '%s'", text, bindings);
}

// Deletes by a specification instead of one key. Both overloads log under the same name, so only
// the SQL tells them apart in the log.
std::shared_ptr<Data::Command> MakeDeleteCommand(const CommandContext& context,
                                                 const ReportSpecification& specification) {
    BindValueList bindings;
    const std::string text = context.Creator.DeleteObjectsBy(specification, bindings);
    return Prepare(context, "Relational::MakeDeleteCommand '%s'", text, bindings);
}

std::shared_ptr<Data::Command> MakeCountCommand(const CommandContext& context,
                                                const ReportSpecification& specification) {
    BindValueList bindings;
    const std::string text = context.Creator.CountObjects(specification, bindings);
    return Prepare(context, "Relational::MakeCountCommand '%s'", text, bindings);
}

std::shared_ptr<Data::Command> MakeSelectByCommand(const CommandContext& context,
                                                   const ReportSpecification& specification) {
    BindValueList bindings;
    const std::string text = context.Creator.SelectObjectsBy(specification, bindings);
    return Prepare(context, "Relational::MakeSelectByCommand '%s'", text, bindings);
}

std::shared_ptr<Data::Command> MakeGeneralRawSqlCommand(const CommandContext& context,
                                                        const Common::String& query) {
    return RawSql(context, "Relational::MakeGeneralRawSqlCommand '%s'", query);
}

// Does the same as MakeGeneralRawSqlCommand but for the name in the log, which shows which of the
// two a query came through.
std::shared_ptr<Data::Command> MakeObjectRawSqlCommand(const CommandContext& context,
                                                       const Common::String& query) {
    return RawSql(context, "Relational::MakeObjectRawSqlCommand '%s'", query);
}

}  // namespace Dml::Relational
