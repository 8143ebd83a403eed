#include "migration/copy/judgement/sqlite_target.h"

#include "common/format.h"
#include "common/text_utils.h"
#include "db/data_connection.h"
#include "db/service_table.h"
#include "db/sqlite/sqlite_database.h"
#include "db/sqlite/sqlite_existing_file.h"
#include "dml/api/connection_parameters.h"
#include "dml/relational/table_schemas.h"
#include "dml/tuple_store/sqlite_configuration.h"
#include "dml/tuples/store_names.h"
#include "migration/copy/judgement/object_lists.h"
#include "migration/copy/judgement/relational_checks.h"
#include "migration/copy/store_files.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Dml::Migration {
namespace {

using Detail::ItemList;
using Detail::Quoted;

using SqliteHandle = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// The SQL text of a schema object as SQLite would read it alike: outside quoted strings,
// letters in lower case (keywords and names are read without regard to case), each run of
// white space and comments one space, and none beside punctuation.
std::string NormalisedSql(const std::string& sql) {
    std::string text;
    bool space = false;
    const auto punctuation = [](char c) {
        return c == '(' || c == ')' || c == ',' || c == ';' || c == '=' || c == '.';
    };
    for (size_t at = 0; at < sql.size(); ++at) {
        const char c = sql[at];
        if (c == '\'') {
            const size_t end = sql.find('\'', at + 1);
            const size_t stop = end == std::string::npos ? sql.size() : end + 1;
            if (space && !text.empty())
                text += ' ';
            space = false;
            text.append(sql, at, stop - at);
            at = stop - 1;
            continue;
        }
        if (c == '-' && at + 1 < sql.size() && sql[at + 1] == '-') {
            const size_t end = sql.find('\n', at);
            at = end == std::string::npos ? sql.size() : end;
            space = true;
            continue;
        }
        if (c == '/' && at + 1 < sql.size() && sql[at + 1] == '*') {
            const size_t end = sql.find("*/", at + 2);
            at = end == std::string::npos ? sql.size() : end + 1;
            space = true;
            continue;
        }
        if (std::isspace(static_cast<unsigned char>(c)) != 0) {
            space = true;
            continue;
        }
        if (space && !text.empty() && !punctuation(c) && !punctuation(text.back()))
            text += ' ';
        space = false;
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// One object of an SQLite schema ("sqlite_" ones left out: SQLite's own, made for a table's
// constraints or statistics, and each decided by its table's definition), as far as an
// ownership check compares it: by its type, name, table and its whole definition (the SQL text
// it was made with, normalised: every column's type, default, collation and constraints, every
// constraint's conflict clause, an index's columns and uniqueness, a trigger's or view's body),
// and for a table or view its column names (a set), an index its columns in order.
struct SchemaObject {
    std::string Type;
    std::string Name;  // as the file spells it
    std::string Table;
    std::vector<std::string> Columns;
    std::string Sql;  // normalised

    bool SameAs(const SchemaObject& other) const {
        return Type == other.Type && Common::LowerNarrow(Name) == Common::LowerNarrow(other.Name) &&
               Table == other.Table && Columns == other.Columns && Sql == other.Sql;
    }
};

// Runs a query, handing each row's text columns to the handler; SQLite's message when it fails.
bool Query(sqlite3* database, const std::string& sql, const std::string& argument,
           const std::function<void(sqlite3_stmt*)>& row, std::string& failure) {
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v2(database, sql.c_str(), -1, &raw, nullptr);
    const StatementHandle statement(raw, &sqlite3_finalize);
    if (result == SQLITE_OK && !argument.empty())
        result = sqlite3_bind_text(raw, 1, argument.c_str(), -1, SQLITE_TRANSIENT);
    if (result == SQLITE_OK) {
        while ((result = sqlite3_step(raw)) == SQLITE_ROW)
            row(raw);
        if (result == SQLITE_DONE)
            return true;
    }
    failure = sqlite3_errmsg(database);
    return false;
}

std::string TextOf(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? text : "";
}

// Every object of the database's schema; false with SQLite's message when it cannot be read (a
// virtual table of a module this build lacks among them).
bool ReadSchema(sqlite3* database, std::vector<SchemaObject>& objects, std::string& failure) {
    objects.clear();
    if (!Query(database,
               "SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name NOT LIKE "
               "'sqlite\\_%' ESCAPE '\\'",
               "",
               [&](sqlite3_stmt* row) {
                   objects.push_back({TextOf(row, 0), TextOf(row, 1),
                                      Common::LowerNarrow(TextOf(row, 2)), {},
                                      NormalisedSql(TextOf(row, 3))});
               },
               failure))
        return false;
    for (SchemaObject& object : objects) {
        const bool index = object.Type == "index";
        if (!index && object.Type != "table" && object.Type != "view")
            continue;
        if (!Query(database,
                   index ? "SELECT name FROM pragma_index_info(?1) ORDER BY seqno"
                         : "SELECT name FROM pragma_table_info(?1)",
                   object.Name,
                   [&](sqlite3_stmt* row) {
                       // An index on an expression has no column name there.
                       object.Columns.push_back(sqlite3_column_type(row, 0) == SQLITE_NULL
                                                    ? std::string("(expression)")
                                                    : Common::LowerNarrow(TextOf(row, 0)));
                   },
                   failure))
            return false;
        if (!index)
            std::sort(object.Columns.begin(), object.Columns.end());
    }
    return true;
}

// The protocol the file's "Info" table names (its "protocol" row, else the word of its
// "version" row); empty when it has none.
std::string ReadLabel(sqlite3* database, const std::vector<SchemaObject>& objects) {
    const bool hasInfo = std::any_of(objects.begin(), objects.end(), [](const SchemaObject& o) {
        return o.Type == "table" && Common::LowerNarrow(o.Name) == "info";
    });
    if (!hasInfo)
        return std::string();
    std::string protocol;
    std::string version;
    std::string failure;
    Query(database, "SELECT Key, Value FROM Info WHERE Key IN ('protocol', 'version')", "",
          [&](sqlite3_stmt* row) {
              (TextOf(row, 0) == "protocol" ? protocol : version) = TextOf(row, 1);
          },
          failure);
    if (!protocol.empty() || version.empty())
        return protocol;
    return ProtocolOfInfoVersion(static_cast<uint32_t>(std::strtoull(version.c_str(), nullptr, 10)));
}

// The configurations of the tuple stores that keep an SQLite file, by protocol word.
std::shared_ptr<DbConfiguration> TupleStoreConfiguration(const std::string& protocol) {
    if (protocol == "sqlite-v1")
        return std::make_shared<SqliteV1Configuration>();
    if (protocol == "filteredv1")
        return std::make_shared<FilteredSqliteV1Configuration>();
    if (protocol == "sqlite-v2")
        return std::make_shared<SqliteConfiguration>(1);
    if (protocol == "large-sqlite-v2")
        return std::make_shared<LargeSqliteDbConfiguration>(1);
    return nullptr;
}

constexpr const char* TupleStoreProtocols[] = {"sqlite-v1", "filteredv1", "sqlite-v2",
                                               "large-sqlite-v2"};

// The whole schema a tuple store of the protocol lays into a new file for the table prefix, as
// its own configuration makes it (in a database held in memory), every index included. Made
// once per protocol and prefix.
const std::vector<SchemaObject>& ToolLayout(const std::string& protocol, const std::string& prefix) {
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::vector<SchemaObject>> layouts;
    const std::lock_guard<std::mutex> lock(mutex);
    const auto found = layouts.find({protocol, prefix});
    if (found != layouts.end())
        return found->second;
    std::vector<SchemaObject> layout;
    try {
        const std::shared_ptr<DbConfiguration> configuration = TupleStoreConfiguration(protocol);
        Data::Sqlite::Database memory(u":memory:", true);
        const std::unique_ptr<Data::Connection> connection = memory.Connect();
        configuration->Configure(*connection);
        configuration->CreateCommonSchema(*connection);
        configuration->CreateSchema(*connection, TupleStoreNames(prefix));
        if (protocol == "sqlite-v2" || protocol == "large-sqlite-v2")
            CreateSqliteV2Indexes(*connection, {prefix});
        std::string failure;
        if (!ReadSchema(static_cast<sqlite3*>(connection->GetNativeHandle()), layout, failure))
            layout.clear();
        connection->Close();
    } catch (const Common::Error&) {
        // A prefix under which no store can be made (its names are those of the tables every
        // store shares, "Builtin" before "Predicate"): no file holds a store of it.
        layout.clear();
    }
    return layouts.emplace(std::make_pair(protocol, prefix), std::move(layout)).first->second;
}

// The table prefixes the file's objects may have been made under: for each object whose name
// ends with the name a store gives one of its objects after its prefix, what comes before
// (letters, digits and '_' only). The empty prefix always.
std::set<std::string> CandidatePrefixes(const std::vector<SchemaObject>& objects) {
    constexpr const char* Marker = "Qz";
    std::set<std::string> prefixes = {""};
    for (const char* protocol : TupleStoreProtocols) {
        std::vector<std::string> prefixed;
        for (const SchemaObject& object : ToolLayout(protocol, Marker))
            if (object.Name.rfind(Marker, 0) == 0)
                prefixed.push_back(Common::LowerNarrow(object.Name.substr(std::strlen(Marker))));
        for (const SchemaObject& object : objects) {
            const std::string name = Common::LowerNarrow(object.Name);
            for (const std::string& ending : prefixed) {
                if (name.size() <= ending.size() ||
                    name.compare(name.size() - ending.size(), ending.size(), ending) != 0)
                    continue;
                const std::string prefix = object.Name.substr(0, name.size() - ending.size());
                if (std::all_of(prefix.begin(), prefix.end(), [](char c) {
                        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
                    }))
                    prefixes.insert(prefix);
            }
        }
    }
    return prefixes;
}

// The tables of the layout of the prefix (those named with it; every one but "Info" for the
// empty prefix) that the file lacks.
std::vector<std::string> MissingTables(const std::vector<SchemaObject>& objects,
                                       const std::vector<SchemaObject>& layout,
                                       const std::string& prefix) {
    std::vector<std::string> missing;
    for (const SchemaObject& made : layout) {
        const std::string name = Common::LowerNarrow(made.Name);
        if (made.Type != "table" || name == "info" || name.rfind(Common::LowerNarrow(prefix), 0) != 0)
            continue;
        if (std::none_of(objects.begin(), objects.end(), [&](const SchemaObject& object) {
                return object.Type == "table" && Common::LowerNarrow(object.Name) == name;
            }))
            missing.push_back(made.Name);
    }
    return missing;
}

// How the file's schema fits the stores of one protocol: the objects no store of it makes under
// a prefix whose store the file holds, and the tables the file lacks of its store without a
// prefix.
struct LayoutFit {
    std::vector<const SchemaObject*> Foreign;
    std::vector<std::string> Missing;
    bool Fits() const { return Foreign.empty() && Missing.empty(); }
    bool CloserThan(const LayoutFit& other) const {
        return std::make_pair(Foreign.size(), Missing.size()) <
               std::make_pair(other.Foreign.size(), other.Missing.size());
    }
};

// A file holds a store of a prefix when it holds the whole layout of its tables; a labelled
// file holds the store without a prefix whatever part of it is there (a store's opening that
// ended early leaves a part). Every object must belong to a store the file holds.
LayoutFit FitTo(const std::vector<SchemaObject>& objects, const std::string& protocol,
                const std::set<std::string>& prefixes, bool labelled) {
    LayoutFit fit;
    std::vector<bool> explained(objects.size(), false);
    bool anyStore = false;
    for (const std::string& prefix : prefixes) {
        const std::vector<SchemaObject>& layout = ToolLayout(protocol, prefix);
        std::vector<std::string> missing = MissingTables(objects, layout, prefix);
        const bool whole = !layout.empty() && missing.empty();
        if (prefix.empty() && !labelled)
            fit.Missing = std::move(missing);
        // The objects of a part of a layout without a prefix are the store's, but only a label
        // makes that part a store.
        if (!whole && !prefix.empty())
            continue;
        anyStore = anyStore || whole || labelled;
        for (size_t index = 0; index < objects.size(); ++index)
            if (std::any_of(layout.begin(), layout.end(),
                            [&](const SchemaObject& made) { return made.SameAs(objects[index]); }))
                explained[index] = true;
    }
    for (size_t index = 0; index < objects.size(); ++index)
        if (!explained[index])
            fit.Foreign.push_back(&objects[index]);
    if (anyStore)
        fit.Missing.clear();
    return fit;
}


Common::String ForeignObjects(std::vector<const SchemaObject*> foreign) {
    std::sort(foreign.begin(), foreign.end(),
              [](const SchemaObject* a, const SchemaObject* b) { return a->Name < b->Name; });
    std::vector<Common::String> items;
    bool onlyTables = true;
    for (const SchemaObject* object : foreign) {
        onlyTables = onlyTables && object->Type == "table";
        items.push_back(object->Type == "table"
                            ? Quoted(object->Name)
                            : Quoted(object->Name) + u" (" + Common::FromUtf8(object->Type) + u")");
    }
    return Common::FormatPlaceholders(
        onlyTables ? u"it holds tables that no store keeps ({0})"
                   : u"it holds tables, indexes, views or triggers that no store makes ({0})",
        ItemList(items));
}

// A mark that the file is another program's whatever its objects: SQLite's application id in its
// header (which no store of this tool sets, and a program sets to claim its files), an "Info" row
// of a key no store writes, or a "version" row that no store of this tool has (a newer tool's
// or another program's). Empty when it bears none.
Common::String ForeignMark(sqlite3* database, const std::vector<SchemaObject>& objects) {
    std::string failure;
    int64_t application = 0;
    Query(database, "PRAGMA application_id", "",
          [&](sqlite3_stmt* row) { application = sqlite3_column_int64(row, 0); }, failure);
    if (application != 0)
        return Common::FormatPlaceholders(
            u"its header holds the application id {0}, which another program sets to mark its "
            u"files and no store of this tool has",
            Common::FromUtf8(std::to_string(application)));
    if (std::none_of(objects.begin(), objects.end(), [](const SchemaObject& o) {
            return o.Type == "table" && Common::LowerNarrow(o.Name) == "info";
        }))
        return Common::String();
    Common::String mark;
    Query(database, "SELECT Key, Value FROM Info", "",
          [&](sqlite3_stmt* row) {
              const std::string key = TextOf(row, 0);
              const std::string value = TextOf(row, 1);
              if (!mark.empty())
                  return;
              if (key != "version" && key != "protocol" && key != "personal_filter_applied")
                  mark = Common::FormatPlaceholders(
                      u"its \"Info\" table holds the row '{0}', which no store of this tool writes",
                      Common::FromUtf8(key));
              else if (key == "version" &&
                       ProtocolOfInfoVersion(static_cast<uint32_t>(
                           std::strtoull(value.c_str(), nullptr, 10))).empty())
                  mark = Common::FormatPlaceholders(
                      u"its \"Info\" table gives the version '{0}', which no store of this "
                      u"tool has (a newer tool's store, or another program's)",
                      Common::FromUtf8(value));
          },
          failure);
    return mark;
}

// Why the tuple-store file, read through the handle, is not a store of this tool; empty when
// every object of its schema belongs to a store of one protocol that the file holds (FitTo).
Common::String TupleStoreMismatch(sqlite3* database, const std::vector<SchemaObject>& objects) {
    // A file whose objects are a store's (or that has none) may still bear another's mark.
    if (objects.empty())
        return ForeignMark(database, objects);
    // A store makes its "Info" table and its first rows in one transaction: an empty one is
    // another program's.
    if (std::any_of(objects.begin(), objects.end(), [](const SchemaObject& o) {
            return o.Type == "table" && Common::LowerNarrow(o.Name) == "info";
        })) {
        bool rows = false;
        std::string failure;
        Query(database, "SELECT 1 FROM Info LIMIT 1", "", [&](sqlite3_stmt*) { rows = true; },
              failure);
        if (!rows)
            return u"its \"Info\" table holds no row, and a store's holds its own";
    }
    const std::string label = ReadLabel(database, objects);
    std::vector<std::string> protocols;
    if (!label.empty()) {
        if (TupleStoreConfiguration(label))
            protocols.push_back(label);
    } else {
        protocols.assign(std::begin(TupleStoreProtocols), std::end(TupleStoreProtocols));
    }
    const std::set<std::string> prefixes = CandidatePrefixes(objects);
    std::optional<LayoutFit> best;
    for (const std::string& protocol : protocols) {
        LayoutFit fit = FitTo(objects, protocol, prefixes, !label.empty());
        if (fit.Fits())
            return ForeignMark(database, objects);
        if (!best || fit.CloserThan(*best))
            best = std::move(fit);
    }
    if (!best)
        return Common::FormatPlaceholders(
            u"its \"Info\" table names the protocol '{0}', which keeps no store in an SQLite file",
            Common::FromUtf8(label));
    if (!best->Foreign.empty())
        return ForeignObjects(best->Foreign);
    return Common::FormatPlaceholders(
        u"without a protocol in an \"Info\" table, its tables are only a part of a store's "
        u"layout (it lacks {0})",
        [&] {
            std::vector<Common::String> items;
            for (const std::string& name : best->Missing)
                items.push_back(Quoted(name));
            return ItemList(items);
        }());
}

}  // namespace


Common::String CheckTargetOwnership(const ConnectionStringValue& connection) {
    // The SQLite files the target writes, by device and inode, each with its cores.
    std::map<std::pair<dev_t, ino_t>, std::vector<ConnectionStringValue>> files;
    // What each file held when judged, for its opening to compare (NoteJudgedSchema).
    Data::Sqlite::ForgetJudgedSchemas();
    // The new files noted, once each: the cores that share one open it in turn, and the first
    // one's scripts make what the next one finds.
    std::set<std::string> noted;
    for (ConnectionStringValue& store : StoreConnections(connection)) {
        if (!IsSqliteFileProtocol(store.GetProtocol()))
            continue;
        // The file SQLite opens for the name, whatever spelling (a "file:" name) the text uses.
        const std::string path = SqliteFileOf(store).Path;
        struct stat status {};
        // An empty file is a new one, unless a journal file beside it holds writes to recover
        // or another program's committed writes.
        if (path.empty() || ::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (status.st_size == 0 && Data::Sqlite::FindUnfinishedWrites(path).empty() &&
             !Data::Sqlite::HasLiveWal(path))) {
            if (!path.empty() && noted.insert(path).second)
                Data::Sqlite::NoteJudgedSchema(path, {});
            continue;
        }
        files[{status.st_dev, status.st_ino}].push_back(std::move(store));
    }
    for (const auto& [identity, cores] : files) {
        const ConnectionStringValue& first = cores.front();
        const auto refuse = [&](const Common::String& reason) {
            return Common::FormatPlaceholders(
                u"Target database '{0}' is not a store of this tool: {1}. A copy writes only into "
                u"a new or empty file or into a store of its own.",
                first.GetLocation(), reason);
        };
        // Read as the store's opening would find it, without changing it or its journal files.
        Data::Sqlite::ExistingFileFailure failure;
        const std::unique_ptr<Data::Sqlite::ExistingFile> file = Data::Sqlite::OpenExistingFile(
            SqliteFileOf(first).Path, Data::Sqlite::ExistingFileReading::Recovered, failure);
        if (!file && failure.NoPrivateCopy)
            return Common::FormatPlaceholders(
                u"Target database '{0}' cannot be judged: {1}.", first.GetLocation(),
                Common::FromUtf8(failure.Message));
        // Noted before it is judged: a change between the two is found by the opening.
        std::vector<std::string> rows;
        if (file && Data::Sqlite::ReadJudgedRows(file->Handle(), rows))
            Data::Sqlite::NoteJudgedSchema(SqliteFileOf(first).Path, std::move(rows));
        std::vector<SchemaObject> objects;
        std::string unreadable = failure.Message;
        if (file && !ReadSchema(file->Handle(), objects, unreadable) && unreadable.empty())
            unreadable = "it cannot be read";
        if (!file || !unreadable.empty())
            return refuse(Common::FormatPlaceholders(u"its schema cannot be read ({0})",
                                                     Common::FromUtf8(unreadable)));
        // A relational core's file holds what its scripts make and its configuration maps.
        std::set<std::string> relational;
        bool anyRelational = false;
        for (const ConnectionStringValue& core : cores) {
            if (!IsRelSqliteConnectionString(core.GetProtocol()))
                continue;
            anyRelational = true;
            // The other relational cores of the file, whose tables its scripts must leave as
            // they are, in the order the store opens them.
            std::vector<ConnectionStringValue> sharing;
            size_t openedBefore = 0;
            for (const ConnectionStringValue& other : cores)
                if (&other != &core && IsRelSqliteConnectionString(other.GetProtocol())) {
                    sharing.push_back(other);
                    openedBefore += &other < &core ? 1 : 0;
                }
            const RelationalDryRun run =
                DryRunRelationalCore(core, Common::String(), sharing, openedBefore);
            if (!run.Refusal.empty())
                return run.Refusal;
            relational.insert(run.ScriptObjects.begin(), run.ScriptObjects.end());
            AddMappedTables(core, relational);
        }
        Common::String reason;
        if (anyRelational) {
            std::vector<const SchemaObject*> foreign;
            for (const SchemaObject& object : objects)
                if (relational.count(Common::LowerNarrow(object.Name)) == 0)
                    foreign.push_back(&object);
            if (!foreign.empty())
                reason = ForeignObjects(foreign);
        } else {
            reason = TupleStoreMismatch(file->Handle(), objects);
        }
        if (reason.empty())
            continue;
        if (!file->UnfinishedWrites().empty())
            return refuse(Common::FormatPlaceholders(
                u"it holds unfinished writes of another program ('{0}')",
                Common::FromUtf8(file->UnfinishedWrites())));
        return refuse(reason);
    }
    return Common::String();
}

}  // namespace Dml::Migration
