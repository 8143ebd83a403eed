#include "dml/tuple_store/table_registry.h"

#include "common/trace.h"
#include "db/data_connection.h"
#include "dml/tuples/store_names.h"

#include <algorithm>
#include <string>

namespace Dml {
namespace {

template <typename Row>
class RegistryRowAdaptor final : public Data::RecordHandler {
public:
    explicit RegistryRowAdaptor(Row row) : Handle(std::move(row)) {}
    void HandleRecord(const Data::Record& record) override { Handle(record); }

private:
    Row Handle;
};

template <typename Row>
void ForEachRegistryRow(Data::Connection& connection, const std::string& sql, Row row) {
    RegistryRowAdaptor<Row> adaptor(std::move(row));
    const Common::Error result = connection.CreateCommand(sql)->Execute(adaptor);
    if (!result.IsSuccess())
        Common::ThrowError(result);
}

Common::Error LoadError(const std::string& message) {
    return Common::MakeTraceLevelError(0x00FC0001, Common::FromUtf8(message), 1, COMMON_LINE_TAG);
}

class TableRegistryImpl final : public IndexedPredicateRegistry {
public:
    TableRegistryImpl(Por::Flat::PredicateDictionary& dictionary, const V2TableNames& names)
        : IndexedPredicateRegistry(dictionary), Names(names) {}

    void Load(Data::Connection& connection) override {
        ForEachRegistryRow(connection, "SELECT Predicate FROM " + Names.Prefix + "IndexedPredicate",
                           [&](const Data::Record& r) { AddIndexed(r.GetNarrowString(0)); });
        ForEachRegistryRow(connection, "SELECT Predicate FROM " + Names.Prefix + "OrderedPredicate",
                           [&](const Data::Record& r) { AddOrdered(r.GetNarrowString(0)); });
        ForEachRegistryRow(connection, "SELECT id, Value FROM " + Names.Subject,
                           [&](const Data::Record& r) {
            const Data::RawDataView text = r.GetRawDataView(1);
            Common::Guid guid{};
            if (r.IsNull(1) ||
                !Common::CharsToGuid(static_cast<const char*>(text.Data),
                                     static_cast<size_t>(std::max(text.Size, 0)), guid)) {
                Common::TraceError(1, LoadError("Failed to load stored subject with ID(" +
                                                std::to_string(r.GetInt64(0)) + ") from DB."));
                return;
            }
            AddSubject(static_cast<int32_t>(r.GetInt64(0)), guid);
        });
        // In id order, so that of two rows with one text (the built-in list holds one twice)
        // the lower id is the one the registry answers, in every process alike.
        ForEachRegistryRow(connection, "SELECT id, Value FROM " + Names.Predicate + " ORDER BY id",
                           [&](const Data::Record& r) {
                               const std::string text = r.GetNarrowString(1);
                               try {
                                   AddPredicate(static_cast<int32_t>(r.GetInt64(0)), text);
                               } catch (const Common::Error& error) {
                                   Common::Error failure = LoadError(
                                       "Failed to load stored predicate '" + text + "' from DB.");
                                   failure.SetSubError(error);
                                   Common::TraceError(1, failure);
                               }
                           });
    }

private:
    const V2TableNames Names;
};

}  // namespace

std::unique_ptr<IndexedPredicateRegistry> CreateTableRegistry(
    Por::Flat::PredicateDictionary& dictionary, const V2TableNames& names) {
    return std::make_unique<TableRegistryImpl>(dictionary, names);
}

}  // namespace Dml
