/*
 * Fills an in-memory registry of predicates and subjects from the tables of one prefix, either
 * whole or for a chosen set of subjects. Both ways run their SELECTs through one helper that hands
 * each row to a lambda and throws when the statement fails. A selective load first takes out the
 * subjects that the previous selective load added, while predicates stay and accumulate. Rows
 * whose text cannot be used are passed over, so one bad row does not stop a load.
 */
#include "dml/tuple_store/table_registry.h"

#include "common/trace.h"
#include "db/data_connection.h"
#include "dml/tuples/store_names.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Dml {
namespace {

// Lets a lambda stand in for the record handler that a command expects.
template <typename Row>
class RegistryRowAdaptor final : public Data::RecordHandler {
public:
    explicit RegistryRowAdaptor(Row row) : Handle(std::move(row)) {}
    void HandleRecord(const Data::Record& record) override { Handle(record); }

private:
    Row Handle;
};

// The adaptor lives on the stack only while the command executes, so the lambdas may capture the
// caller's locals by reference.
template <typename Row>
void ForEachRegistryRow(Data::Connection& connection, const std::string& sql, Row row) {
    RegistryRowAdaptor<Row> adaptor(std::move(row));
    const Common::Error result = connection.CreateCommand(sql)->Execute(adaptor);
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

// The message must be UTF-8, as it is converted from that; stored predicate text goes into it as
// read.
Common::Error LoadError(const std::string& message) {
    return Common::MakeTraceLevelError(0x00FC0001, Common::FromUtf8(message), 1, COMMON_LINE_TAG);
}

class TableRegistryImpl final : public IndexedPredicateRegistry {
public:
    TableRegistryImpl(Por::Flat::PredicateDictionary& dictionary, const V2TableNames& names)
        : IndexedPredicateRegistry(dictionary), Names(names) {}

    // Clears nothing itself: rows are added to whatever the registry already holds.
    void Load(Data::Connection& connection) override {
        // The two name tables are addressed by prefix plus a fixed name, so a prefix "a_" reads
        // a_IndexedPredicate; the Subject and Predicate table names come complete from Names.
        ForEachRegistryRow(connection, "SELECT Predicate FROM " + Names.Prefix + "IndexedPredicate",
                           [&](const Data::Record& r) { AddIndexed(r.GetNarrowString(0)); });
        ForEachRegistryRow(connection, "SELECT Predicate FROM " + Names.Prefix + "OrderedPredicate",
                           [&](const Data::Record& r) { AddOrdered(r.GetNarrowString(0)); });
        ForEachRegistryRow(connection, "SELECT id, Value FROM " + Names.Subject,
                           [&](const Data::Record& r) {
            const Data::RawDataView text = r.GetRawDataView(1);
            Common::Guid guid{};
            // The null test comes first, so the view is parsed only for a real value. Clamping the
            // size keeps a negative one from turning into a huge size_t; -1 becomes 0.
            if (r.IsNull(1) ||
                !Common::CharsToGuid(static_cast<const char*>(text.Data),
                                     static_cast<size_t>(std::max(text.Size, 0)), guid)) {
                Common::TraceError(1, LoadError("Failed to load stored subject with ID(" +
                                                std::to_string(r.GetInt64(0)) + ") from DB."));
                return;
            }
            // Ids are read as 64-bit and kept as 32-bit, so they have to stay within the range of
            // int32_t.
            AddSubject(static_cast<int32_t>(r.GetInt64(0)), guid);
        });
        // In id order, so that of two rows with one text (the built-in list holds one twice)
        // the lower id is the one the registry answers, in every process alike.
        ForEachRegistryRow(connection, "SELECT id, Value FROM " + Names.Predicate + " ORDER BY id",
                           [&](const Data::Record& r) {
                               AddStoredPredicate(static_cast<int32_t>(r.GetInt64(0)),
                                                  r.GetNarrowString(1));
                           });
    }

    void LoadSubjects(Data::Connection& connection,
                      const std::vector<std::pair<int32_t, Common::Guid>>& subjects) override {
        // Done before the empty check, so a call with no subjects still takes out what the last
        // call added.
        for (const auto& [id, guid] : Loaded)
            RemoveSubjectEntry(id, guid);
        Loaded.clear();
        if (subjects.empty())
            return;
        std::map<int32_t, Common::Guid> asked;
        std::string ids;
        for (const auto& [id, guid] : subjects) {
            // Id 0 is skipped and a repeated id keeps the GUID given first: (5,A), (0,B), (5,C),
            // (7,D) ask for "5,7", with A expected for 5.
            if (id == 0 || !asked.emplace(id, guid).second)
                continue;
            ids += (ids.empty() ? "" : ",") + std::to_string(id);
        }
        // Reached when the only id given was 0; an empty IN list is not standard SQL.
        if (ids.empty())
            return;
        ForEachRegistryRow(connection,
                           "SELECT id, Value FROM " + Names.Subject + " WHERE id IN (" + ids + ")",
                           [&](const Data::Record& r) {
            const auto id = static_cast<int32_t>(r.GetInt64(0));
            const Data::RawDataView text = r.GetRawDataView(1);
            Common::Guid guid{};
            const auto wanted = asked.find(id);
            // A row counts only if its id was asked for and its text is the GUID expected for that
            // id. Others are left out without a trace, unlike in Load. The end test has to precede
            // the use of wanted.
            if (wanted == asked.end() || r.IsNull(1) ||
                !Common::CharsToGuid(static_cast<const char*>(text.Data),
                                     static_cast<size_t>(std::max(text.Size, 0)), guid) ||
                guid != wanted->second)
                return;
            AddSubject(id, guid);
            // Only what was really added is remembered, so the next call removes exactly these
            // entries.
            Loaded.emplace_back(id, guid);
        });
        // In id order, as Load reads them.
        ForEachRegistryRow(connection,
                           "SELECT id, Value FROM " + Names.Predicate +
                               " WHERE id IN (SELECT DISTINCT Predicate FROM " + Names.NormTuple +
                               " WHERE Subject IN (" + ids + ")) ORDER BY id",
                           [&](const Data::Record& r) {
                               const auto id = static_cast<int32_t>(r.GetInt64(0));
                               // Predicates are not removed between calls, so a later call can
                               // meet ids that are already registered; those are left as they are.
                               if (FindPredicateById(id) == nullptr)
                                   AddStoredPredicate(id, r.GetNarrowString(1));
                           });
    }

private:
    // AddPredicate, a text that is no predicate traced and skipped.
    void AddStoredPredicate(int32_t id, const std::string& text) {
        try {
            AddPredicate(id, text);
        } catch (const Common::Error& error) {
            Common::Error failure =
                LoadError("Failed to load stored predicate '" + text + "' from DB.");
            // Keeps the dictionary's own error as the cause beneath the message that names the
            // text.
            failure.SetSubError(error);
            Common::TraceError(1, failure);
        }
    }

    const V2TableNames Names;
    // The subjects the last LoadSubjects added.
    std::vector<std::pair<int32_t, Common::Guid>> Loaded;
};

}  // namespace

// The registry starts without stored rows; one of the two loads has to run before it can answer
// for them.
std::unique_ptr<IndexedPredicateRegistry> CreateTableRegistry(
    Por::Flat::PredicateDictionary& dictionary, const V2TableNames& names) {
    return std::make_unique<TableRegistryImpl>(dictionary, names);
}

}  // namespace Dml
