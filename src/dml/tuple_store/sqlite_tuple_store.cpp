/*
 * Holds the SQLite wording of the v2 tuple store: a command set with its fixed statements and a
 * store class that supplies the dialect's hooks to V2StoreBase. The base receives the writer
 * options and the command set factory at construction and reaches the rest through the overridden
 * methods. Parameters are bound by name, so the names in the SQL texts and those in the bind
 * methods must stay equal. Strings and GUIDs of indexed predicates are stored as murmur(value),
 * computed inside the statement, both when a tuple is written and when existing tuples are copied.
 */
#include "dml/tuple_store/sqlite_tuple_store.h"

#include "common/format.h"
#include "db/named_parameters.h"
#include "dml/tuple_store/v2_store_base.h"

namespace Dml {
namespace SqliteV2 {
namespace {

class CommandSetImpl final : public V2CommandSet {
public:
    using V2CommandSet::V2CommandSet;

    void Register(Data::CommandRegistry& registry) override {
        const std::string& p = Names.Prefix;
        // The three tuple tables are named from the prefix, so a prefix "x_" gives "x_NormTuple";
        // the subject and predicate tables come ready-named from Names.
        const std::string norm = p + "NormTuple", numeric = p + "NumericTuple",
                          string = p + "StringTuple";
        const std::string& s = Names.Subject;
        const std::string& r = Names.Predicate;
        registry.AddCommand("InsertTuple", "INSERT INTO " + norm + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, @value, @value_type);");
        // The old value is not part of the condition, so every row of the subject and predicate
        // takes the new value; the delete below also compares value and type and leaves the pair's
        // other values alone.
        registry.AddCommand("UpdateTuple", "UPDATE " + norm + " SET Value = @value, ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteTuple", "DELETE FROM " + norm + " WHERE Subject = @subject AND Predicate = @predicate AND Value = @value AND ValueType = @value_type;");
        registry.AddCommand("InsertNumericTuple", "INSERT INTO " + numeric + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, @value, @value_type);");
        registry.AddCommand("UpdateNumericTuple", "UPDATE " + numeric + " SET Value = @value, ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteNumericTuple", "DELETE FROM " + numeric + " WHERE Subject = @subject AND Predicate = @predicate AND Value = @value AND ValueType = @value_type;");
        // Strings and GUIDs of indexed predicates: their hash, computed by the database.
        registry.AddCommand("InsertStringTuple", "INSERT INTO " + numeric + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, murmur(@value), @value_type);");
        // Despite the command's name the row is in NumericTuple, as a hash; the StringTuple table,
        // which keeps the value itself, is served by the Ordered commands.
        registry.AddCommand("UpdateStringTuple", "UPDATE " + numeric + " SET Value = murmur(@value), ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteStringTuple", "DELETE FROM " + numeric + " WHERE Subject = @subject AND Predicate = @predicate AND Value = murmur(@value) AND ValueType = @value_type;");
        registry.AddCommand("InsertOrderedTuple", "INSERT INTO " + string + "(Subject, Predicate, Value, ValueType) VALUES(@subject, @predicate, @value, @value_type);");
        registry.AddCommand("UpdateOrderedTuple", "UPDATE " + string + " SET Value = @value, ValueType = @value_type WHERE Subject = @subject AND Predicate = @predicate;");
        registry.AddCommand("DeleteOrderedTuple", "DELETE FROM " + string + " WHERE Subject = @subject AND Predicate = @predicate AND Value = @value AND ValueType = @value_type;");
        registry.AddCommand("DeleteBySubject", "DELETE FROM " + norm + " WHERE Subject = @subject;");
        registry.AddCommand("DeleteNumericBySubject", "DELETE FROM " + numeric + " WHERE Subject = @subject;");
        registry.AddCommand("DeleteStringBySubject", "DELETE FROM " + string + " WHERE Subject = @subject;");
        registry.AddCommand("DeleteSubject", "DELETE FROM " + s + " WHERE id = @subject;");
        registry.AddCommand("SelectBySubject", "SELECT Subject, Predicate, Value, ValueType FROM " + norm + " WHERE Subject = @subject;");
        // Without a column list the values go in by position, so the table must have exactly two
        // columns, the id first.
        registry.AddCommand("InsertSubject", "INSERT INTO " + s + " VALUES (@id, @value);");
        registry.AddCommand("InsertPredicate", "INSERT INTO " + r + " VALUES (@id, @value);");
        // A row that conflicts with an existing one is skipped silently, where InsertPredicate
        // would fail on it.
        registry.AddCommand("EnsurePredicate", "INSERT OR IGNORE INTO " + r + " VALUES (@id, @value);");
    }
};

// Value types whose values CopyIndexed copies into NumericTuple unchanged; spliced into the SQL as
// a list.
const char* const NumericTypes = "1,2,3,4,5,6,7,8,9,19,20,21,22,23,24,25,26,27";

// Named parameters (@subject ...); the database hashes strings and GUIDs itself ("murmur").
class DbTupleStore final : public V2StoreBase {
public:
    // The options and the factory are static because the base is constructed first, before
    // UseCommandCache is set.
    DbTupleStore(Data::Connection& connection, const TupleStoreNames& names, bool useCommandCache)
        : V2StoreBase(connection, names, SqlDialect::Sqlite, WriterOptions(), &MakeCommandSet),
          UseCommandCache(useCommandCache) {}

private:
    static TupleWriterOptions WriterOptions() {
        TupleWriterOptions options;
        // SQLite numbers statement parameters from 1.
        options.FirstParameter = 1;
        options.BindByName = true;
        // The client passes the plain value and the SQL applies murmur; hashing here as well would
        // store a hash of a hash.
        options.HashOnClient = false;
        return options;
    }

    static std::unique_ptr<Data::CommandSet> MakeCommandSet(const V2TableNames& names) {
        return std::make_unique<CommandSetImpl>(names);
    }

    void BindSubject(Data::Command& command, int32_t id) override {
        Data::NamedParameters(command).SetInt32("@subject", id);
    }

    std::shared_ptr<Data::Command> Statement(const std::string& text) override {
        if (std::shared_ptr<Data::Command> found = Commands.FindCommand(text.c_str()))
            return found;
        // The new command is not registered, so the lookup above does not find it next time; reuse
        // is left to the connection.
        if (UseCommandCache)
            return std::shared_ptr<Data::Command>(Connection.CreateCommand(text));
        // Without the connection's cache every distinct text stays registered for reuse.
        Commands.AddCommand(text, text);
        return Commands.GetCommand(text.c_str());
    }

    void CopyIndexed(const std::string& ids) override {
        const std::string& prefix = Names.Prefix;
        // Two passes fill the same table, split by value type, since only the second may hash.
        Run(Common::FormatPlaceholdersNarrow(
            IndexCopy, {prefix, "NumericTuple", ids, NumericTypes, "Value"}));
        // Must produce the same value as InsertStringTuple, or copied tuples and later written
        // ones would not match in one lookup.
        Run(Common::FormatPlaceholdersNarrow(
            IndexCopy, {prefix, "NumericTuple", ids, HashedTypes, "murmur(Value)"}));
    }

    std::string NameInsert(const std::string& table) override {
        // A table name cannot be a bound parameter, so it is joined into the text; @name is filled
        // by BindName.
        return "INSERT INTO " + table + " (Predicate) VALUES(@name)";
    }

    void BindName(Data::Command& command, const std::string& name) override {
        Data::NamedParameters(command).SetNarrowString("@name", name);
    }

    const bool UseCommandCache;
};

}  // namespace
}  // namespace SqliteV2

std::unique_ptr<TupleStore> CreateDbTupleStore(Data::Connection& connection,
                                               const TupleStoreNames& names, bool useCommandCache) {
    return std::make_unique<SqliteV2::DbTupleStore>(connection, names, useCommandCache);
}

}  // namespace Dml
