/*
 * Writes, deletes and queries the rows of one tuple table over a borrowed connection. The store
 * hands out writers that prepare each kind of statement once and hold back the first failure, so a
 * caller has to ask GetResult after its last tuple. Queries push their rows into small handlers
 * that fill the caller's variables. A second store can be wrapped around the first: it forwards
 * every call, but places a filter before the writers that drops tuples with unlisted predicates
 * while filtering is switched on.
 */
#include "dml/tuple_store/tuple_store_v1.h"

#include "common/trace.h"
#include "db/data_connection.h"
#include "db/named_parameters.h"
#include "dml/tuples/query_recipient.h"
#include "dml/tuples/store_names.h"
#include "dml/tuples/subject.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace Dml {

namespace {

// Runs after the first failure are skipped, so the kept result is that first failure.
class V1RowWriter final : public TupleUpdaterV1 {
public:
    V1RowWriter(Data::Connection& connection, const V1TableNames& names)
        : Connection(connection), Names(names) {}

    void Insert(const Tuples::Tuple& tuple) override {
        Run(InsertCommand, tuple, true, [this] {
            return "INSERT INTO " + Names.BusinessObjects +
                   "(Subject, Predicate, Value, ValueType, Type) VALUES(@subject, @predicate, "
                   "@value, @value_type, @type)";
        });
    }

    // Matches on subject and predicate alone, since the value is what changes; every row with that
    // pair is rewritten.
    void Update(const Tuples::Tuple& tuple) override {
        Run(UpdateCommand, tuple, true, [this] {
            return "UPDATE " + Names.BusinessObjects +
                   " SET Value = @value, ValueType = @value_type, Type = @type WHERE Subject = "
                   "@subject AND Predicate = @predicate";
        });
    }

    // Also matches value and value type, so of several rows with one predicate only those holding
    // this value go. The statement names no @type, hence the false.
    void Delete(const Tuples::Tuple& tuple) override {
        Run(DeleteCommand, tuple, false, [this] {
            return "DELETE FROM " + Names.BusinessObjects +
                   " WHERE Subject = @subject AND Predicate = @predicate AND Value = @value AND "
                   "ValueType = @value_type";
        });
    }

    // This writer does not filter; FilteringUpdater does so before a tuple gets here.
    void EnableFiltering(bool) override {}
    Common::Error GetResult() override { return Result; }

private:
    // Prepares the command on its first use, binds the tuple's fields (its Type only where the
    // statement names it) and runs it; after a failure nothing more is sent.
    template <typename MakeSql>
    void Run(std::shared_ptr<Data::Command>& command, const Tuples::Tuple& tuple, bool withType,
             MakeSql makeSql) {
        if (Failed)
            return;
        // makeSql runs only when the command is still missing, so each SQL text is built once per
        // writer, not once per tuple.
        if (!command)
            command = Connection.CreateCommand(makeSql());
        // The command is reused, so all parameters it names are bound again for each tuple.
        Data::NamedParameters parameters(*command);
        parameters.SetNarrowString("@subject", tuple.Subject)
            .SetString("@predicate", tuple.Predicate)
            .SetString("@value", tuple.Value)
            .SetInt32("@value_type", tuple.ValueType);
        if (withType)
            parameters.SetInt32("@type", tuple.Type);
        Keep(command->Execute());
    }

    // Overwriting Result is correct only because Run returns early once Failed is set; otherwise a
    // later success would hide the failure.
    void Keep(const Common::Error& result) {
        Result = result;
        Failed = !result.IsSuccess();
    }

    // Borrowed: the connection has to outlive the writer, while the table names are copied.
    Data::Connection& Connection;
    V1TableNames Names;
    // Each command stays null until its first use, so a writer that only inserts never prepares
    // the other two.
    std::shared_ptr<Data::Command> InsertCommand;
    std::shared_ptr<Data::Command> UpdateCommand;
    std::shared_ptr<Data::Command> DeleteCommand;
    Common::Error Result;
    bool Failed = false;
};

// Recording a new object is nothing but inserts, so this reuses the row writer together with its
// rule of keeping the first failure.
class V1RowRecorder final : public TupleRecorderV1 {
public:
    V1RowRecorder(Data::Connection& connection, const V1TableNames& names)
        : Writer(connection, names) {}

    void Consume(const Tuples::Tuple& tuple) override { Writer.Insert(tuple); }
    void EnableFiltering(bool) override {}
    Common::Error GetResult() override { return Writer.GetResult(); }

private:
    V1RowWriter Writer;
};

// A subject that does not start with a GUID text belongs to no object: it would stand for the
// zero GUID, whose image never exists, and fail the whole selection; such rows are left out.
class V1SubjectReader final : public Data::RecordHandler {
public:
    explicit V1SubjectReader(std::vector<Common::Guid>& subjects) : Subjects(subjects) {}

    void HandleRecord(const Data::Record& record) override {
        // The column position is looked up at the first record and kept, so a reader serves one
        // result set, which must have a column named Subject.
        if (Column < 0)
            Column = record.GetColumnOrdinal("Subject");
        const Subject subject(record.GetNarrowString(Column));
        const Common::Guid id = subject.GetObjectId();
        if (id == Common::Guid{}) {
            Common::TraceError(
                4, Common::MakeTraceLevelError(
                       0x00FC0011,
                       u"DML: A tuple subject '" + Common::FromUtf8(subject.GetText()) +
                           u"' names no object; the row is skipped.",
                       4, COMMON_LINE_TAG));
            return;
        }
        // Ids are appended in row order and duplicates are kept; what the vector held before
        // stays.
        Subjects.push_back(id);
    }

private:
    std::vector<Common::Guid>& Subjects;
    int Column = -1;
};

// Without a row the caller's count keeps its value; with several rows the last one wins.
class V1CountReader final : public Data::RecordHandler {
public:
    explicit V1CountReader(int32_t& count) : Count(count) {}
    void HandleRecord(const Data::Record& record) override { Count = record.GetInt32(0); }

private:
    int32_t& Count;
};

// Collects all rows first, because ReadTypeAndKey has to search them again for the value of each
// key property.
class V1PredicateValues final : public Data::RecordHandler {
public:
    void HandleRecord(const Data::Record& record) override {
        Values.emplace_back(record.GetNarrowString(0), record.GetNarrowString(1));
    }

    std::vector<std::pair<std::string, std::string>> Values;
};

// Does not count; it only notes that at least one row arrived.
class V1RecordCounter final : public Data::RecordHandler {
public:
    explicit V1RecordCounter(bool& found) : Found(found) {}
    void HandleRecord(const Data::Record&) override { Found = true; }

private:
    bool& Found;
};

// Writers made here refer to the connection and not to this store, so they may outlive the store
// but not the connection.
class DbTupleStoreV1 final : public TupleStoreV1 {
public:
    DbTupleStoreV1(Data::Connection& connection, const V1TableNames& names)
        : Connection(connection), Names(names) {}

    std::unique_ptr<TupleRecorderV1> CreateRecorder() override {
        return std::make_unique<V1RowRecorder>(Connection, Names);
    }
    std::unique_ptr<TupleUpdaterV1> CreateUpdater() override {
        return std::make_unique<V1RowWriter>(Connection, Names);
    }

    // GLOB compares case by case, so each prefix is one range of the subject index.
    Common::Error DeleteSubjectTuples(const Common::Guid& object) override {
        // The star takes in the root subject and every longer subject that starts with the GUID.
        // Two patterns are needed since GLOB is case-sensitive: the text as GuidToText writes it
        // and its lower-case form. A GUID text AB12... gives AB12...* and ab12...*.
        auto command = Connection.CreateCommand("DELETE FROM " + Names.BusinessObjects +
                                                " WHERE Subject GLOB @upper OR Subject GLOB @lower");
        const std::string text = Common::GuidToText(object);
        std::string lower = text;
        // The parameter is unsigned char because tolower is undefined for negative values other
        // than EOF.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        Data::NamedParameters(*command)
            .SetNarrowString("@upper", text + "*")
            .SetNarrowString("@lower", lower + "*");
        return command->Execute();
    }

    // Looks for the exact root subject, so an object of which only longer subjects are stored
    // counts as absent. The flag is cleared first and therefore also stays false when the
    // statement fails without a row.
    Common::Error HasSubject(const Common::Guid& object, bool& exists) override {
        exists = false;
        auto command = Connection.CreateCommand("SELECT Subject FROM " + Names.BusinessObjects +
                                                " WHERE Subject = @subject LIMIT 1");
        Data::NamedParameters(*command).SetNarrowString("@subject", MakeRootSubject(object));
        V1RecordCounter counter(exists);
        return command->Execute(counter);
    }

    // Builds a readable type and key from the root subject's rows. The rows Id=7, Id^PrimaryKey,
    // Zone=a, Zone^PrimaryKey and ^Is=Plan give the type "Plan" and the key "Id=7, Zone=a".
    // Ordering by predicate keeps the parts of the key in a fixed order. Both strings are empty if
    // there are no rows or the statement fails.
    Common::Error ReadTypeAndKey(const Common::Guid& object, std::string& type,
                                 std::string& key) override {
        type.clear();
        key.clear();
        auto command = Connection.CreateCommand("SELECT Predicate, Value FROM " +
                                                Names.BusinessObjects +
                                                " WHERE Subject = @subject ORDER BY Predicate");
        Data::NamedParameters(*command).SetNarrowString("@subject", MakeRootSubject(object));
        V1PredicateValues rows;
        const Common::Error result = command->Execute(rows);
        if (!result.IsSuccess())
            return result;
        const std::string keyTrait = "^PrimaryKey";
        for (const auto& [predicate, value] : rows.Values) {
            if (predicate == "^Is")
                type = value;
            // The size test skips a bare ^PrimaryKey, which has no property before it, and keeps
            // the subtraction from wrapping. Id^PrimaryKey has 13 characters, the suffix 11, so
            // the first 2 remain as the path.
            if (predicate.size() <= keyTrait.size() ||
                predicate.compare(predicate.size() - keyTrait.size(), keyTrait.size(), keyTrait) != 0)
                continue;
            const std::string path = predicate.substr(0, predicate.size() - keyTrait.size());
            // A key property without a value row of its own adds nothing to the key.
            for (const auto& [property, text] : rows.Values)
                if (property == path)
                    key += (key.empty() ? "" : ", ") + path + "=" + text;
        }
        return Common::Error();
    }

    // Empty SQL means there is nothing to ask: the call succeeds without a statement and leaves
    // the vector as it was.
    Common::Error SelectSubjects(const Common::String& sql, std::shared_ptr<ValueBindings> bindings,
                                 std::vector<Common::Guid>& subjects) override {
        if (sql.empty())
            return Common::Error();
        auto command = Prepare(sql, bindings);
        V1SubjectReader reader(subjects);
        return command->Execute(reader);
    }

    // Empty SQL likewise succeeds and leaves count untouched, so the caller should set it
    // beforehand. The count is read from the first column.
    Common::Error CountSubjects(const Common::String& sql, std::shared_ptr<ValueBindings> bindings,
                                int32_t& count) override {
        if (sql.empty())
            return Common::Error();
        auto command = Prepare(sql, bindings);
        V1CountReader reader(count);
        return command->Execute(reader);
    }

private:
    // Converts the UTF-16 text to the UTF-8 that the connection takes. A null bindings pointer
    // stands for a statement without parameters.
    std::unique_ptr<Data::Command> Prepare(const Common::String& sql,
                                           const std::shared_ptr<ValueBindings>& bindings) {
        std::string text;
        Common::Utf16ToUtf8(text, sql.c_str());
        auto command = Connection.CreateCommand(text);
        if (bindings) {
            CommandParametersBinder binder(command.get());
            bindings->Apply(binder);
        }
        return command;
    }

    Data::Connection& Connection;
    V1TableNames Names;
};

// ---- filtering -------------------------------------------------------------------------------

bool IsKnown(const KnownPredicates& known, const Tuples::Tuple& tuple) {
    return known.find(tuple.Predicate) != known.end();
}

// Filtering starts switched off, so every tuple passes until EnableFiltering(true). The switch is
// kept here and not handed to the inner recorder.
class FilteringRecorder final : public TupleRecorderV1 {
public:
    FilteringRecorder(std::unique_ptr<TupleRecorderV1> inner,
                      std::shared_ptr<const KnownPredicates> known)
        : Inner(std::move(inner)), Known(std::move(known)) {}

    void Consume(const Tuples::Tuple& tuple) override {
        if (!Filtering || IsKnown(*Known, tuple))
            Inner->Consume(tuple);
    }
    void EnableFiltering(bool enable) override { Filtering = enable; }
    Common::Error GetResult() override { return Inner->GetResult(); }

private:
    std::unique_ptr<TupleRecorderV1> Inner;
    std::shared_ptr<const KnownPredicates> Known;
    bool Filtering = false;
};

// One test guards all three operations. With the known set {^Is, Id} and filtering on, a tuple of
// Name is neither inserted, updated nor deleted, so a Name row already in the table stays, while
// tuples of Id go through.
class FilteringUpdater final : public TupleUpdaterV1 {
public:
    FilteringUpdater(std::unique_ptr<TupleUpdaterV1> inner,
                     std::shared_ptr<const KnownPredicates> known)
        : Inner(std::move(inner)), Known(std::move(known)) {}

    void Insert(const Tuples::Tuple& tuple) override {
        if (Passes(tuple))
            Inner->Insert(tuple);
    }
    void Update(const Tuples::Tuple& tuple) override {
        if (Passes(tuple))
            Inner->Update(tuple);
    }
    void Delete(const Tuples::Tuple& tuple) override {
        if (Passes(tuple))
            Inner->Delete(tuple);
    }
    void EnableFiltering(bool enable) override { Filtering = enable; }
    // A dropped tuple never reaches the inner updater, so it counts as success.
    Common::Error GetResult() override { return Inner->GetResult(); }

private:
    bool Passes(const Tuples::Tuple& tuple) const { return !Filtering || IsKnown(*Known, tuple); }

    std::unique_ptr<TupleUpdaterV1> Inner;
    std::shared_ptr<const KnownPredicates> Known;
    bool Filtering = false;
};

}  // namespace

// The store keeps a reference to the connection, which must outlive it; the names are copied.
std::unique_ptr<TupleStoreV1> CreateDbTupleStoreV1(Data::Connection& connection,
                                                   const V1TableNames& names) {
    return std::make_unique<DbTupleStoreV1>(connection, names);
}

// A missing set becomes an empty one, so the filters can dereference Known without a test. With an
// empty set no tuple passes while filtering is on.
UnknownPredicatesFilteringTupleStoreV1::UnknownPredicatesFilteringTupleStoreV1(
    std::unique_ptr<TupleStoreV1> store, std::shared_ptr<const KnownPredicates> known)
    : Store(std::move(store)),
      Known(known ? std::move(known) : std::make_shared<const KnownPredicates>()) {}

// The filter shares ownership of the known set and owns its inner recorder, so it does not depend
// on this wrapper staying alive.
std::unique_ptr<TupleRecorderV1> UnknownPredicatesFilteringTupleStoreV1::CreateRecorder() {
    return std::make_unique<FilteringRecorder>(Store->CreateRecorder(), Known);
}

// The updater also starts unfiltered; its user has to switch filtering on for the objects it
// should apply to.
std::unique_ptr<TupleUpdaterV1> UnknownPredicatesFilteringTupleStoreV1::CreateUpdater() {
    return std::make_unique<FilteringUpdater>(Store->CreateUpdater(), Known);
}

// Not filtered: a delete has to remove all rows of the object, including those whose predicates
// are not listed.
Common::Error UnknownPredicatesFilteringTupleStoreV1::DeleteSubjectTuples(
    const Common::Guid& object) {
    return Store->DeleteSubjectTuples(object);
}

Common::Error UnknownPredicatesFilteringTupleStoreV1::ReadTypeAndKey(const Common::Guid& object,
                                                                    std::string& type,
                                                                    std::string& key) {
    return Store->ReadTypeAndKey(object, type, key);
}

Common::Error UnknownPredicatesFilteringTupleStoreV1::HasSubject(const Common::Guid& object,
                                                                 bool& exists) {
    return Store->HasSubject(object, exists);
}

// The filter acts only on writes. Tuples it dropped are not in the table, so a condition on them
// finds no row here or in CountSubjects.
Common::Error UnknownPredicatesFilteringTupleStoreV1::SelectSubjects(
    const Common::String& sql, std::shared_ptr<ValueBindings> bindings,
    std::vector<Common::Guid>& subjects) {
    return Store->SelectSubjects(sql, std::move(bindings), subjects);
}

Common::Error UnknownPredicatesFilteringTupleStoreV1::CountSubjects(
    const Common::String& sql, std::shared_ptr<ValueBindings> bindings, int32_t& count) {
    return Store->CountSubjects(sql, std::move(bindings), count);
}

}  // namespace Dml
