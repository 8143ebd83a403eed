#include "dml/relational/relational_store.h"

#include "common/error_text.h"
#include "common/peer_text.h"
#include "common/trace.h"
#include "db/data_connection.h"
#include "db/sqlite/sqlite_database.h"
#include "db/sqlite/sqlite_file_name.h"
#include "dml/api/errors.h"
#include "dml/api/object_consumers.h"
#include "dml/api/raw_sql_query.h"
#include "dml/api/store_helpers.h"
#include "dml/relational/column_types.h"
#include "dml/api/object_key.h"
#include "dml/relational/nested_tables.h"
#include "dml/relational/record_to_unit.h"
#include "dml/relational/relational_errors.h"
#include "dml/relational/store_operations.h"
#include "dml/relational/table_schemas.h"
#include "dml/tuple_store/db_configuration.h"
#include "por/unit/masking_unit.h"
#include "por/utilities/unit_path.h"
#include "security/sha256.h"
#include "serialize/por_deserializer.h"


#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace Dml::Relational {
namespace {

using Detail::CheckUpdatesNestedTransaction;
using Detail::CreateNestedTransaction;
using Detail::DeleteNestedTransaction;
using Detail::SelectNestedTransaction;

const Por::Title IsTraitTitle("Is");
// The trait the store's "_source_" column keeps.
const Por::Title SourceTitle("Source");
const Por::Title TypeTraitTitle("Type");

// The first value of the trait as text; empty when there is none.
std::string FirstTraitText(const Por::ConstUnit& unit, const Por::Title& name) {
    std::vector<std::string> texts;
    unit.GetTrait(name).ForEachValue([&](const Por::ConstUnit& value) {
        texts.push_back(Por::Serialization::ReadRootString(value));
    });
    return texts.empty() ? std::string() : texts.front();
}

// The table of the type text: the first table of that object type, else the last default
// table, else the first table.
const ObjectTableSchema& ChooseTable(const ObjectTableSchemaMap& schemas, const std::string& type) {
    const ObjectTableSchema* candidate = schemas.begin()->second.get();
    for (const auto& [objectType, schema] : schemas) {
        if (schema->GetObjectType() == type)
            return *schema;
        if (schema->IsDefault())
            candidate = schema.get();
    }
    return *candidate;
}

// The table a write of the object (or of its key) goes to.
const ObjectTableSchema& ChooseObjectTable(const ObjectTableSchemaMap& schemas,
                                           const Por::ConstUnit& unit) {
    if (schemas.size() == 1)
        return *schemas.begin()->second;
    return ChooseTable(schemas, FirstTraitText(FindObjectKey(unit), TypeTraitTitle));
}

bool MatchesTableBlobPattern(const ObjectTableSchema& schema, const Por::ConstUnit& unit) {
    const Por::Unit& pattern = schema.GetBlobPattern();
    return pattern.IsValid() && unit.Matches(pattern);
}

// A column keeps the path itself or a parent of it.
bool KeepsPath(const ObjectTableSchema& schema, const std::string& path) {
    const auto kept = [&](const std::string& prefix) {
        return schema.GetColumns().count(prefix) != 0 ||
               schema.GetStorageColumns().count(prefix) != 0;
    };
    if (kept(path))
        return true;
    for (size_t dot = path.find('.', 1); dot != std::string::npos; dot = path.find('.', dot + 1))
        if (kept(path.substr(0, dot)))
            return true;
    return false;
}

// The traits of the object (path empty) or of its property at the path that a row does not
// give back, as "path^Name": a row gives the object its table's type ("^Is") and its trait
// columns' values, and the key its type and key mark (and the table's key type); a plain
// column keeps a value without its traits.
void CollectUnkeptTraits(const ObjectTableSchema& schema, const Por::ConstUnit& unit,
                         const std::string& path, std::vector<std::string>& unkept) {
    if (!unit.IsValid() || !unit.HasTraits())
        return;
    std::set<std::string> names;
    auto collect = Por::MakeProcessor<const Por::View::Trait>([&](const Por::View::Trait& trait) {
        names.insert(std::string(trait.GetName().GetText()));
        return false;
    });
    unit.GetUnit().GetTraits().ForEach(collect);
    const bool key = path == schema.GetPrimaryKey();
    for (const std::string& name : names) {
        if (path.empty()) {
            const auto column = schema.GetColumns().find(name);
            if (name == "Is" ||
                (column != schema.GetColumns().end() && column->second.Storage == StorageKind::Trait))
                continue;
        }
        if (key && (name == "Type" || name == "PrimaryKey" ||
                    (name == "Is" && !schema.GetPrimaryKeyIs().empty())))
            continue;
        unkept.push_back(path + "^" + name);
    }
}

void CollectUnkept(const ObjectTableSchema& schema, const Por::ConstUnit& unit,
                   const std::string& path, std::vector<std::string>& unkept) {
    if (KeepsPath(schema, path)) {
        const auto column = schema.GetColumns().find(path);
        if (column != schema.GetColumns().end() && column->second.Storage == StorageKind::Plain)
            CollectUnkeptTraits(schema, unit, path, unkept);
        return;
    }
    if (!unit.IsComposite() || !unit.HasProperties()) {
        unkept.push_back(path);
        return;
    }
    CollectUnkeptTraits(schema, unit, path, unkept);
    for (auto property = unit.IterateProperties(); property.IsValid(); property.Next())
        CollectUnkept(schema, property.Get().second,
                      path + Common::ToUtf8(Por::Util::MakePropertyPathToken(property.Get().first)),
                      unkept);
}

std::atomic<bool> ProvingWrites{true};

// A plain value as text to compare and to name: its kind and its value (a double by its bits as
// well, so that -0.0 and 0.0 differ; bytes in hexadecimal); "nothing" for no value.
std::string ValueText(const Por::ConstUnit& value) {
    if (!value.IsValid() || value.GetValueType() == NoValueType || value.IsNil())
        return "nothing";
    using Por::Util::GetValue;
    const uint32_t kind = value.GetValueType();
    // Each object written is named by many values: the kinds' names are made once.
    thread_local std::map<uint32_t, std::string> names;
    auto known = names.find(kind);
    if (known == names.end())
        known = names.emplace(kind, Common::ToUtf8(Por::Util::GetValueTypeName(kind)) + " ").first;
    const std::string& name = known->second;
    const auto hex = [](const uint8_t* bytes, size_t size) {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (size_t i = 0; i < size; ++i) {
            text += digits[bytes[i] >> 4];
            text += digits[bytes[i] & 15];
        }
        return text;
    };
    switch (kind) {
    case Por::KindUInt8:
        return name + std::to_string(GetValue<uint8_t>(value));
    case Por::KindInt8:
        return name + std::to_string(GetValue<int8_t>(value));
    case Por::KindUInt16:
        return name + std::to_string(GetValue<uint16_t>(value));
    case Por::KindInt16:
        return name + std::to_string(GetValue<int16_t>(value));
    case Por::KindUInt32:
        return name + std::to_string(GetValue<uint32_t>(value));
    case Por::KindInt32:
        return name + std::to_string(GetValue<int32_t>(value));
    case Por::KindUInt64:
        return name + std::to_string(GetValue<uint64_t>(value));
    case Por::KindInt64:
        return name + std::to_string(GetValue<int64_t>(value));
    case Por::KindDouble: {
        const double number = GetValue<double>(value);
        uint64_t bits = 0;
        std::memcpy(&bits, &number, sizeof bits);
        // The shortest text that reads back as the same number.
        char text[32];
        const auto written = std::to_chars(text, text + sizeof text, number);
        return name + std::string(text, written.ptr) + " (bits " + std::to_string(bits) + ")";
    }
    case Por::KindString:
        return name + "'" + Common::ToUtf8(GetValue<Common::String>(value)) + "'";
    case Por::KindGuid:
        return name + Common::GuidToText(GetValue<Common::Guid>(value));
    case Por::KindBlob: {
        const Por::Blob bytes = GetValue<Por::Blob>(value);
        return name + hex(bytes.data(), bytes.size());
    }
    case Por::KindError: {
        uint32_t size = 0;
        const std::unique_ptr<uint8_t[]> packed(
            Common::SerializeError(GetValue<Common::Error>(value), size));
        return name + hex(packed.get(), size);
    }
    default: {
        // The printer writes a scalar as " Root (x) = <value>" and a line's end.
        std::string text = value.ToUtf8Text();
        const size_t equals = text.find(" = ");
        if (equals != std::string::npos)
            text.erase(0, equals + 3);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return name + text;
    }
    }
}

// The values of the trait, each as ValueText gives it, in order.
std::string TraitText(const Por::ConstUnit& unit, const Por::Title& name) {
    std::string text;
    unit.GetTrait(name).ForEachValue(
        [&](const Por::ConstUnit& value) { text += ValueText(value) + ";"; });
    return text.empty() ? "nothing" : text;
}

// The first property one of the objects lacks or holds otherwise, as "property '<path>'"; "a
// trait" when their properties agree.
std::string FirstDifference(const Por::ConstUnit& written, const Por::ConstUnit& back) {
    for (const auto& [one, other] : {std::pair{&written, &back}, std::pair{&back, &written}})
        for (auto property = one->IterateProperties(); property.IsValid(); property.Next()) {
            const std::string path =
                Common::ToUtf8(Por::Util::MakePropertyPathToken(property.Get().first));
            if (!property.Get().second.IsEqual(other->Child(path)))
                return "property '" + path + "'";
        }
    return "a trait";
}

// Whether a plain column of a value kind keeps the value as it is: a value of the column's kind
// (or none), a double only where the core keeps it (CoreKeepsDouble). Given another one, the
// column refuses it or holds another value.
bool ColumnKeepsValue(const ObjectTableSchema& schema, const ColumnDesc& desc,
                      const Por::ConstUnit& value) {
    const uint32_t kind = value.GetValueType();
    if (kind != NoValueType && kind != desc.ValueType)
        return false;
    return kind != Por::KindDouble ||
           CoreKeepsDouble(schema.GetProtocol(), Por::Util::GetValue<double>(value));
}

// What the reading back compares of an object written into its table: the text (ValueText,
// TraitText) of each value of the table's plain columns, the store's stamp among them, and of
// each trait its trait columns keep, the store's "Source" among them (so that a default or a
// trigger on such a column shows), each named as a line names it ("property '.Name'", "trait
// '^Source'"); and, when the table keeps the object whole, the object itself besides. The
// columns of a row keeping its object whole hold what the mapping writes of it too, except a
// value of another kind than its column's and an array or a composite, which only the raw data
// keeps as they are: such a column is left out, as the object kept whole tells.
struct KeptImage {
    std::string Key;
    Por::Unit Whole;
    std::vector<std::pair<std::string, std::string>> Values;
};

// The column values of the image, as the columns object holds them; with an object kept whole,
// leaving out those its columns do not keep as they are.
std::vector<std::pair<std::string, std::string>> ColumnValues(const ObjectTableSchema& schema,
                                                              const Por::ConstUnit& columns,
                                                              const Por::ConstUnit* whole) {
    std::vector<std::pair<std::string, std::string>> values;
    for (const auto& [path, desc] : schema.GetColumns()) {
        if (desc.ColumnName.empty())
            continue;
        if (desc.Storage == StorageKind::Trait) {
            const std::string trait = path.substr(path.rfind('^') + 1);
            values.emplace_back("trait '^" + trait + "'", TraitText(columns, Por::Title(trait)));
            continue;
        }
        if (desc.Storage != StorageKind::Plain || desc.NotAProperty ||
            (schema.IsServiceColumn(path) && path != GetStampPath()))
            continue;
        if (whole && (desc.ValueType < Por::KindBool || desc.ValueType > Por::KindError ||
                      !ColumnKeepsValue(schema, desc, whole->Child(path))))
            continue;
        values.emplace_back("property '" + path + "'", ValueText(columns.Child(path)));
    }
    return values;
}

// The image of the object; one read back from a row keeping it whole takes its column values
// from what the row's columns hold (columns).
KeptImage ImageOf(const ObjectTableSchema& schema, const Por::ConstUnit& object,
                  bool whole = true, const Por::ConstUnit* columns = nullptr) {
    KeptImage image;
    image.Key = ValueText(object.Child(schema.GetPrimaryKey()));
    if (whole && MatchesTableBlobPattern(schema, object)) {
        image.Whole = Por::Unit(object);
        image.Values = ColumnValues(schema, columns ? *columns : object, &object);
        return image;
    }
    image.Values = ColumnValues(schema, object, nullptr);
    return image;
}

// The first value the images hold otherwise: its name, what came back and what was written.
std::optional<std::array<std::string, 3>> FirstValueDifference(const KeptImage& written,
                                                              const KeptImage& came) {
    for (size_t i = 0; i < written.Values.size(); ++i) {
        const auto& [name, wrote] = written.Values[i];
        const std::string& text = i < came.Values.size() && came.Values[i].first == name
                                      ? came.Values[i].second
                                      : "nothing";
        if (wrote != text)
            return std::array<std::string, 3>{name, text, wrote};
    }
    return std::nullopt;
}

// Whether the object read back from the table (invalid when none came back) is the object as
// written; of an object kept whole, columns is what its row's other columns hold. The
// difference is an error naming the table, the class, the key, the property or trait and what
// came back.
Common::Error CompareKept(const ObjectTableSchema& schema, const KeptImage& written,
                          const Por::ConstUnit& back, const Por::ConstUnit& columns) {
    const std::string& key = written.Key;
    if (!back.IsValid())
        return MakeProtocolError(ErrorNotKept, COMMON_LINE_TAG,
                                 u"table '{0}' of class '{2}' did not keep the object of key "
                                 u"{1}: it did not come back",
                                 {schema.GetTableName(), key, schema.GetObjectType()});
    // An object kept whole comes back from its raw data as it was written, every property and
    // trait of it.
    if (written.Whole.IsValid() && !written.Whole.IsEqual(back))
        return MakeProtocolError(ErrorNotKept, COMMON_LINE_TAG,
                                 u"table '{0}' of class '{2}' did not keep the object of key {1} "
                                 u"whole in '_raw_data_': {3} came back otherwise",
                                 {schema.GetTableName(), key, schema.GetObjectType(),
                                  FirstDifference(written.Whole, back)});
    const KeptImage came = ImageOf(schema, back, written.Whole.IsValid(), &columns);
    if (const auto differs = FirstValueDifference(written, came)) {
        const auto& [name, text, wrote] = *differs;
        return MakeProtocolError(
            ErrorNotKept, COMMON_LINE_TAG,
            u"table '{0}' of class '{5}' did not keep {1} of the object of key {2}: it came "
            u"back as {3}, written as {4}",
            {schema.GetTableName(), name, key, text, wrote, schema.GetObjectType()});
    }
    return Common::Error();
}

std::atomic<bool> CheckingKept{true};
std::atomic<bool> ReadingAfresh{true};
// Whether a KeptObjects lives: only then do stores note what they kept; and whether it is one of
// every store, which stores of other kinds note for.
std::atomic<bool> NotingKept{false};
std::atomic<bool> NotingEveryStore{false};
// A KeptObjects::Check is reading back.
std::atomic<bool> ReadingBack{false};
std::mutex ReadingBackSeamLock;
std::function<void()> ReadingBackSeam;

// What the end-state pass keeps of an object a copy wrote: the key as a line names it, whether
// the table keeps the object whole, and the SHA-256 of its image (ImageOf): bounded whatever the
// object holds, so that a copy of any size keeps the same few bytes per object.
struct KeptDigest {
    std::string Key;
    bool Whole = false;
    std::array<uint8_t, 32> Digest{};
};

// The digest of an image: of the object's blob when kept whole, and of each value's name and
// text, each length-prefixed so that no two images run together into one.
std::array<uint8_t, 32> DigestOf(const KeptImage& image) {
    std::string bytes;
    const auto add = [&](const std::string& text) {
        bytes += std::to_string(text.size()) + ":" + text;
    };
    if (image.Whole.IsValid()) {
        std::vector<uint8_t> blob;
        image.Whole.WriteBlob(blob);
        bytes.assign("W");
        add(std::string(blob.begin(), blob.end()));
    } else {
        bytes.assign("V");
    }
    for (const auto& [name, text] : image.Values) {
        add(name);
        add(text);
    }
    Security::Sha256Digest digest{};
    if (!Security::Sha256(bytes, digest))
        Common::ThrowError(MakeProtocolError(ErrorNotKept, COMMON_LINE_TAG,
                                             u"the digest of a written object cannot be taken",
                                             {}));
    return digest;
}

KeptDigest DigestKept(const KeptImage& image) {
    return {image.Key, image.Whole.IsValid(), DigestOf(image)};
}

// Whether the row read back (its object; invalid when none came back) holds what was written,
// by the digest of its image taken as the written one's was; of an object kept whole, columns
// is what its row's other columns hold. The difference is an error naming the table, the
// class, the key and what came back: the row's columns as ImageOf names them (an object kept
// whole, its raw data's object as text besides).
Common::Error CompareDigest(const ObjectTableSchema& schema, const KeptDigest& written,
                            const Por::ConstUnit& back, const Por::ConstUnit& columns) {
    if (!back.IsValid())
        return MakeProtocolError(ErrorNotKept, COMMON_LINE_TAG,
                                 u"table '{0}' of class '{2}' did not keep the object of key "
                                 u"{1}: it did not come back",
                                 {schema.GetTableName(), written.Key, schema.GetObjectType()});
    KeptImage came;
    if (written.Whole) {
        came.Whole = Por::Unit(back);
        came.Values = ColumnValues(schema, columns, &back);
    } else {
        came = ImageOf(schema, back, false);
    }
    if (DigestOf(came) == written.Digest)
        return Common::Error();
    std::string text;
    for (const auto& [name, value] : came.Values)
        text += (text.empty() ? "" : ", ") + name + " " + value;
    if (written.Whole) {
        std::string object = back.ToUtf8Text();
        std::replace(object.begin(), object.end(), '\n', ' ');
        return MakeProtocolError(ErrorNotKept, COMMON_LINE_TAG,
                                 u"table '{0}' of class '{2}' did not keep the object of key {1} "
                                 u"whole in '_raw_data_' and its columns: it came back as {3}, "
                                 u"its columns as {4}, which differs from what was written",
                                 {schema.GetTableName(), written.Key, schema.GetObjectType(),
                                  object, text});
    }
    return MakeProtocolError(ErrorNotKept, COMMON_LINE_TAG,
                             u"table '{0}' of class '{2}' did not keep the object of key {1}: it "
                             u"came back as {3}, which differs from what was written",
                             {schema.GetTableName(), written.Key, schema.GetObjectType(), text});
}

// Keys (or written rows) read together by one statement: of ReadAhead and of a proof.
constexpr size_t ReadAheadChunk = 500;

// Reads the rows of the keys by the store's look-up by key (Detail::ReadObjects), one statement
// per ReadAheadChunk keys, into rows, columns and unreadable as that does; the first statement
// that fails ends the reading, its failure (raised or answered) the result.
template <typename Keys>
Common::Error ReadObjectsByChunks(const Keys& keys,
                                  std::map<Common::Guid, std::vector<Por::Unit>>& rows,
                                  const ObjectTableSchema& schema, Data::Connection& connection,
                                  std::map<Common::Guid, std::vector<Por::Unit>>* columns,
                                  std::map<Common::Guid, std::vector<Common::Error>>* unreadable) {
    std::vector<Common::Guid> chunk;
    for (auto key = keys.begin(); key != keys.end();) {
        chunk.clear();
        for (; key != keys.end() && chunk.size() < ReadAheadChunk; ++key)
            chunk.push_back(*key);
        try {
            const Common::Error read = Detail::ReadObjects(
                chunk, rows, schema, *schema.GetQueryCreator(), connection, columns, unreadable);
            if (!read.IsSuccess())
                return read;
        } catch (const Common::Error& error) {
            return error;
        }
    }
    return Common::Error();
}

// The object of the key in more than one row of the table: a line of the end-state pass, which
// finds it among the rows it reads back, of a key written or of one a report read from two rows.
Common::Error HeldInRows(const ObjectTableSchema& schema, const std::string& key) {
    return MakeProtocolError(ErrorNotKept, COMMON_LINE_TAG,
                             u"table '{0}' of class '{2}' holds the object of key {1} in more "
                             u"than one row",
                             {schema.GetTableName(), key, schema.GetObjectType()});
}

// What one store's committed transactions kept, by table and by "_oid_"; a deletion (nothing)
// takes the object out.
using NotedObjects =
    std::map<const ObjectTableSchema*, std::map<Common::Guid, std::optional<KeptDigest>>>;
using KeptByOid = std::map<Common::Guid, KeptDigest>;

struct StoreLedger {
    StoreLedger(std::shared_ptr<Data::Database> database, DatabaseOpening reopen,
                bool sqliteFile)
        : Database(std::move(database)), Reopen(std::move(reopen)), SqliteFile(sqliteFile) {}

    void Merge(NotedObjects& noted) {
        const std::lock_guard<std::mutex> guard(Lock);
        for (auto& [schema, objects] : noted)
            for (auto& [oid, image] : objects) {
                if (image)
                    Kept[schema][oid] = std::move(*image);
                else
                    Kept[schema].erase(oid);
            }
    }

    // Whether the table's indexes are yet to be asked about: true once per table.
    bool FirstAsk(const ObjectTableSchema& schema) {
        const std::lock_guard<std::mutex> guard(Lock);
        return Asked.insert(&schema).second;
    }
    void NoteUnindexed(const ObjectTableSchema& schema) {
        const std::lock_guard<std::mutex> guard(Lock);
        Unindexed.push_back(&schema);
    }

    // Notes the objects one report read from the table's rows, each by its key's "_oid_" with
    // its row's stamp. A key that comes twice in the read, or again in a later read with
    // another stamp, came from two rows: a later read of the same row (a reader reads the
    // objects of one stamp again) gives back its stamp. Such keys are kept for Check, which
    // reads the table again and counts the rows that give each.
    void NoteRead(const ObjectTableSchema& schema, const std::vector<Por::Unit>& objects) {
        const std::lock_guard<std::mutex> guard(Lock);
        const uint64_t read = ++Reads;
        std::map<Common::Guid, ReadRow>& rows = Read[&schema];
        for (const Por::Unit& object : objects) {
            if (!object.IsValid())
                continue;
            Common::Guid oid;
            try {
                oid = ComputeObjectKeyGuid(object);
            } catch (const Common::Error& error) {
                Common::TraceError(4, error);
                continue;
            }
            std::string stamp = ValueText(object.GetProperty(KeyNames::DmlTimeStamp));
            const auto [row, first] = rows.try_emplace(oid, ReadRow{stamp, read});
            if (first)
                continue;
            if (row->second.Read == read || row->second.Stamp != stamp)
                ReadTwice[&schema].try_emplace(oid,
                                               ValueText(object.Child(schema.GetPrimaryKey())));
            row->second = ReadRow{std::move(stamp), read};
        }
    }

    // What Check reads the store's tables back through while it does not read back afresh
    // (ReadBackDatabase of the writing store's database, whose idle sessions the writes left).
    const std::shared_ptr<Data::Database> Database;
    // Opens the store's database anew for Check (none: Database is read).
    const DatabaseOpening Reopen;
    // Whether the database is an SQLite file's (ReadBackDatabase).
    const bool SqliteFile;
    std::mutex Lock;
    std::map<const ObjectTableSchema*, KeptByOid> Kept;
    std::set<const ObjectTableSchema*> Asked;
    std::vector<const ObjectTableSchema*> Unindexed;
    // Of each object the store's reports read (NoteRead): its row's stamp as ValueText gives it,
    // and the read, numbered by Reads, that last gave it.
    struct ReadRow {
        std::string Stamp;
        uint64_t Read = 0;
    };
    std::map<const ObjectTableSchema*, std::map<Common::Guid, ReadRow>> Read;
    uint64_t Reads = 0;
    // The keys a report read from two rows, by table and "_oid_", as a line names them.
    std::map<const ObjectTableSchema*, std::map<Common::Guid, std::string>> ReadTwice;
};

// A file's device and inode.
using FileIdentity = std::pair<dev_t, ino_t>;

// Every store's ledger, for KeptObjects: the relational stores' and those of other kinds.
struct LedgerRegistry {
    std::mutex Lock;  // guards All, Others, FilesRead, ReadingObjects
    std::vector<std::weak_ptr<StoreLedger>> All;
    std::vector<std::weak_ptr<KeptLedger>> Others;
    // Of each SQLite file KeptObjects::Check read objects back from, by its path: the files the
    // path named at each connection of the reading (none: no file was there), and how many
    // objects written by the copy the reading looked for in it.
    struct FileRead {
        std::set<std::optional<FileIdentity>> Files;
        uint64_t Objects = 0;
    };
    std::map<std::string, FileRead> FilesRead;
    // The objects of the ledger Check reads back now, until its first connection notes them.
    uint64_t ReadingObjects = 0;

    static LedgerRegistry& Get() {
        static LedgerRegistry registry;
        return registry;
    }
    std::shared_ptr<StoreLedger> Add(const std::shared_ptr<Data::Database>& database,
                                     DatabaseOpening reopen, bool sqliteFile) {
        auto ledger = std::make_shared<StoreLedger>(ReadBackDatabase(database, sqliteFile),
                                                    std::move(reopen), sqliteFile);
        const std::lock_guard<std::mutex> guard(Lock);
        All.erase(std::remove_if(All.begin(), All.end(),
                                 [](const std::weak_ptr<StoreLedger>& one) { return one.expired(); }),
                  All.end());
        All.push_back(ledger);
        return ledger;
    }
    void AddOther(const std::shared_ptr<KeptLedger>& ledger) {
        const std::lock_guard<std::mutex> guard(Lock);
        Others.erase(std::remove_if(Others.begin(), Others.end(),
                                    [](const std::weak_ptr<KeptLedger>& one) {
                                        return one.expired();
                                    }),
                     Others.end());
        Others.push_back(ledger);
    }
    std::vector<std::shared_ptr<StoreLedger>> Live() {
        std::vector<std::shared_ptr<StoreLedger>> live;
        const std::lock_guard<std::mutex> guard(Lock);
        for (const auto& one : All)
            if (auto ledger = one.lock())
                live.push_back(std::move(ledger));
        return live;
    }
    std::vector<std::shared_ptr<KeptLedger>> LiveOthers() {
        std::vector<std::shared_ptr<KeptLedger>> live;
        const std::lock_guard<std::mutex> guard(Lock);
        for (const auto& one : Others)
            if (auto ledger = one.lock())
                live.push_back(std::move(ledger));
        return live;
    }
    // Check reads the ledger of that many objects next.
    void BeginReading(uint64_t objects) {
        const std::lock_guard<std::mutex> guard(Lock);
        ReadingObjects = objects;
    }
    // A connection of the reading opened the file the path names (file), or found none there. A
    // ledger that looks for no written object (a source's) notes nothing of a path not noted.
    void NoteFileRead(const std::string& path, const std::optional<FileIdentity>& file) {
        const std::lock_guard<std::mutex> guard(Lock);
        if (ReadingObjects == 0 && FilesRead.count(path) == 0)
            return;
        FileRead& read = FilesRead[path];
        read.Files.insert(file);
        read.Objects += ReadingObjects;
        ReadingObjects = 0;
    }
    void ForgetNoted() {
        {
            const std::lock_guard<std::mutex> guard(Lock);
            FilesRead.clear();
            ReadingObjects = 0;
        }
        for (const auto& ledger : Live()) {
            const std::lock_guard<std::mutex> guard(ledger->Lock);
            ledger->Kept.clear();
            ledger->Asked.clear();
            ledger->Unindexed.clear();
            ledger->Read.clear();
            ledger->Reads = 0;
            ledger->ReadTwice.clear();
        }
        for (const auto& ledger : LiveOthers())
            ledger->Forget();
    }
};

// Reads back by key, for the end-state pass, each object the ledger holds of the table, through
// the store's own look-up by key (Detail::ReadObjects), ReadAheadChunk keys a statement, and
// compares each with what was noted: an object no row gives under its "_oid_" (deleted, or its
// "_oid_" rewritten so that the look-up does not find it), given by more than one row, whose row
// cannot be read or that differs from what was written is handed to named. Where the table's
// key is one plain column, indexed or the table's "_oid_" not, the rows of the keys found are
// also read by that column (Detail::ReadObjectsByKeyColumn), so that a row giving the same key
// under another "_oid_", which a reader of the table takes as a second object of that key,
// makes it held in two rows.
// A statement that fails ends the reading: its failure is answered, and unjudged counts the
// objects it and the statements after it would have read.
Common::Error ReadKeptByKey(const ObjectTableSchema& schema, const KeptByOid& kept,
                            Data::Connection& connection,
                            const std::function<void(const Common::Error&)>& named,
                            uint64_t& unjudged) {
    unjudged = 0;
    // The key column is read where that costs no more than the look-ups by "_oid_": where an
    // index leads with it, or where none leads with "_oid_" (each look-up reads the table).
    const std::string& keyPath = schema.GetPrimaryKey();
    const auto column = schema.GetColumns().find(keyPath);
    bool keyColumn = column != schema.GetColumns().end() &&
                     column->second.Storage == StorageKind::Plain &&
                     !column->second.NotAProperty && !column->second.ColumnName.empty();
    try {
        keyColumn = keyColumn &&
                    (Detail::IndexesColumn(schema, *schema.GetQueryCreator(), connection,
                                           column->second.ColumnName, false) ||
                     !Detail::IndexesColumn(schema, *schema.GetQueryCreator(), connection,
                                            GetOidColumnName(), true));
    } catch (const Common::Error& error) {
        Common::TraceError(4, error);
        keyColumn = false;
    }
    std::vector<Common::Guid> chunk;
    for (auto next = kept.begin(); next != kept.end();) {
        const auto first = next;
        chunk.clear();
        for (; next != kept.end() && chunk.size() < ReadAheadChunk; ++next)
            chunk.push_back(next->first);
        std::map<Common::Guid, std::vector<Por::Unit>> rows;
        std::map<Common::Guid, std::vector<Por::Unit>> columns;
        std::map<Common::Guid, std::vector<Common::Error>> unreadable;
        Common::Error read;
        try {
            read = Detail::ReadObjects(chunk, rows, schema, *schema.GetQueryCreator(), connection,
                                       &columns, &unreadable);
        } catch (const Common::Error& error) {
            read = error;
        }
        if (!read.IsSuccess()) {
            unjudged = static_cast<uint64_t>(std::distance(first, kept.end()));
            return read;
        }
        // The rows found, with the columns beside each, by the "_oid_" each gives; a row whose
        // "_oid_" the reader takes as no key looked for (a spelling a column's collation
        // compares alike, its characters ignored) by the key its columns give.
        std::map<Common::Guid, std::vector<std::pair<Por::Unit, Por::Unit>>> given;
        for (auto& [oid, objects] : rows)
            for (size_t i = 0; i < objects.size(); ++i) {
                Common::Guid key = oid;
                if (kept.count(oid) == 0) {
                    try {
                        key = ComputeObjectKeyGuid(objects[i]);
                    } catch (const Common::Error& error) {
                        Common::TraceError(4, error);
                        continue;
                    }
                }
                given[key].emplace_back(objects[i],
                                        i < columns[oid].size() ? columns[oid][i] : Por::Unit());
            }
        // The rows each key found gives by the key column, whatever their "_oid_".
        std::map<Common::Guid, size_t> byColumn;
        if (keyColumn) {
            std::vector<Por::ConstUnit> values;
            for (const auto& [key, objects] : given) {
                const Por::ConstUnit value = objects.front().first.Child(keyPath);
                if (value.IsValid() && !value.IsNil() &&
                    value.GetValueType() == column->second.ValueType)
                    values.push_back(value);
            }
            std::map<Common::Guid, std::vector<Por::Unit>> keyed;
            std::map<Common::Guid, std::vector<Common::Error>> skipped;
            try {
                read = Detail::ReadObjectsByKeyColumn(keyPath, values, keyed, schema,
                                                      *schema.GetQueryCreator(), connection,
                                                      &skipped);
            } catch (const Common::Error& error) {
                read = error;
            }
            if (!read.IsSuccess()) {
                unjudged = static_cast<uint64_t>(std::distance(first, kept.end()));
                return read;
            }
            for (const auto& [oid, objects] : keyed)
                for (const Por::Unit& object : objects) {
                    try {
                        ++byColumn[ComputeObjectKeyGuid(object)];
                    } catch (const Common::Error& error) {
                        Common::TraceError(4, error);
                    }
                }
        }
        for (auto object = first; object != next; ++object) {
            const KeptDigest& image = object->second;
            const auto found = given.find(object->first);
            const auto failed = unreadable.find(object->first);
            const auto keyRows = byColumn.find(object->first);
            const size_t count = std::max(
                (found == given.end() ? 0 : found->second.size()) +
                    (failed == unreadable.end() ? 0 : failed->second.size()),
                keyRows == byColumn.end() ? size_t(0) : keyRows->second);
            if (count > 1) {
                named(HeldInRows(schema, image.Key));
                continue;
            }
            if (failed != unreadable.end()) {
                named(failed->second.front());
                continue;
            }
            const Common::Error error =
                found == given.end()
                    ? CompareDigest(schema, image, Por::Unit(), Por::Unit())
                    : CompareDigest(schema, image, found->second.front().first,
                                    image.Whole ? found->second.front().second : Por::Unit());
            if (!error.IsSuccess())
                named(error);
        }
    }
    return Common::Error();
}

// Reads a table's rows once for the end-state pass, of a table a report of the copy read a key
// from two rows of (Suspects): each row is counted under the key it gives (ComputeRecordKeyGuid:
// what a reader of the table gets from it, whatever its "_oid_" says). End names each suspect
// more than one row gives.
class SuspectRowsReader final : public Data::RecordHandler {
public:
    SuspectRowsReader(const ObjectTableSchema& schema,
                      const std::map<Common::Guid, std::string>& suspects)
        : Schema(schema), Suspects(suspects) {}

    void HandleRecord(const Data::Record& record) override {
        Common::Guid key;
        try {
            key = ComputeRecordKeyGuid(record, Schema);
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
            return;
        }
        if (Suspects.count(key) != 0)
            ++Rows[key];
    }

    void End(KeptReport& report, const std::string& group) {
        for (const auto& [oid, key] : Suspects) {
            const auto rows = Rows.find(oid);
            if (rows != Rows.end() && rows->second > 1)
                report.ReadTwice(group, HeldInRows(Schema, key));
        }
    }

private:
    const ObjectTableSchema& Schema;
    const std::map<Common::Guid, std::string>& Suspects;
    std::map<Common::Guid, uint32_t> Rows;
};

Common::Error ReadOnlyError(const ObjectTableSchema& schema) {
    return MakeProtocolError(ErrorWrapped, COMMON_LINE_TAG,
                             u"it is forbidden to modify read-only relation. Table: '{0}'",
                             {schema.GetTableName()});
}

// Runs the body; a raised Common::Error becomes the result.
Common::Error Guarded(const std::function<Common::Error()>& body) {
    try {
        return body();
    } catch (const Common::Error& error) {
        return error;
    }
}

class RelationalStoreTransaction final : public IterableObjectStoreTransaction {
public:
    RelationalStoreTransaction(std::unique_ptr<Data::Connection> connection,
                               ObjectTableSchemaMap schemas, std::shared_ptr<StoreLedger> ledger)
        : Connection(std::move(connection)), Schemas(std::move(schemas)), Ledger(std::move(ledger)) {}

    ~RelationalStoreTransaction() override {
        if (!Connection)
            return;
        try {
            const Common::Error error = Connection->Rollback();
            if (!error.IsSuccess())
                Common::TraceError(4, error);
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
        }
    }

    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<StoreModificationResult>& result) override {
        return Guarded([&] {
            if (!Refusal.IsSuccess())
                return Refusal;
            const ObjectTableSchema& schema = FindTableSchema(object);
            if (schema.IsReadOnly())
                return ReadOnlyError(schema);
            // The questions below ask the catalog, or count before the transaction's first
            // write: none of them depends on the queued creates having run.
            AskIndexes(schema);
            const Common::Error counted = StartCounting(schema);
            if (!counted.IsSuccess())
                return counted;
            ForgetReadAhead(schema, object);
            Por::Unit working(static_cast<const Por::ConstUnit&>(object));
            const bool proving = ProvingWrites;
            // The proof reads the row back by where it went, so that it does not scan the table.
            Detail::WrittenRow row;
            const bool located = proving && LocatesRows(schema);
            // Of a transaction rolled back whole on any failure, a create into a located
            // PostgreSQL table without nested tables waits to be sent with the next ones
            // (SendQueued); everything else is sent now, after what waits.
            const bool queued = Whole && located && !schema.HasNestedTables() &&
                                IsRelPostgresConnectionString(schema.GetProtocol());
            if (!queued) {
                const Common::Error sent = SendQueued();
                if (!sent.IsSuccess())
                    return sent;
            }
            std::shared_ptr<Data::Command> command;
            CreateNestedTransaction create;
            create.SetWriteOperation(
                queued ? QueueOperation(MatchesBlobPattern(working), schema, command)
                       : CreateOperation(MatchesBlobPattern(working), located ? &schema : nullptr,
                                         &row));
            const Common::Error error = create.Process(working, schema, false);
            if (!error.IsSuccess())
                return error;
            if (queued && command) {
                // Told as written: a failure found when it is sent rolls all of it back.
                if (result) {
                    result->OnOldImage(Por::Unit());
                    result->OnNewImage(working);
                }
                Queued.push_back({&schema, std::move(working), std::move(command)});
                return Queued.size() < SendTogether ? Common::Error() : SendQueued();
            }
            const KeptImage image = ImageOf(schema, working);
            if (proving) {
                const Common::Error kept = KeepWritten(schema, working, image, row, located);
                if (!kept.IsSuccess())
                    return kept;
            }
            Note(schema, working, true, &image);
            if (result) {
                result->OnOldImage(Por::Unit());
                result->OnNewImage(working);
            }
            return Common::Error();
        });
    }

    // Proves the object just created kept (image is ImageOf it) and notes it for the proof
    // before the commit. A row the statement gave back as stored, of this object, is compared
    // as it came; the proof before the commit reads it again, after any later trigger. A row
    // that came back only as its place is read there by that proof, with the transaction's
    // other rows (ProveWrittenKept), not by a statement of its own.
    Common::Error KeepWritten(const ObjectTableSchema& schema, const Por::Unit& working,
                              const KeptImage& image, Detail::WrittenRow& row,
                              bool located) const {
        const bool returned = located && row.Object.IsValid() && row.Landed &&
                              row.Oid == ComputeObjectKeyGuid(working);
        const bool placed = located && !row.Object.IsValid() && row.Landed &&
                            !row.Place.empty() && !schema.HasNestedTables();
        const Common::Error kept = returned ? CompareKept(schema, image, row.Object, row.Columns)
                                   : placed ? Common::Error()
                                            : ProveKept(schema, working, located ? &row : nullptr);
        if (!kept.IsSuccess())
            return kept;
        row.Object = Por::Unit();
        row.Columns = Por::Unit();
        Written.push_back({&schema, working, image, row, located});
        return Common::Error();
    }

    // Sends the queued creates together, in their order, and proves and notes each as a create
    // sent at once is: one round trip for the lot instead of one each. The first create that
    // failed or was not kept answers here and refuses every later write and the commit (the
    // owner rolls the whole transaction back, ExpectWholeRollback); the creates after a failed
    // one did not run. Runs before every other statement of the transaction, so that each sees
    // the queued rows written.
    Common::Error SendQueued() const {
        if (Queued.empty() || !Refusal.IsSuccess())
            return Refusal;
        std::vector<QueuedCreate> queued;
        queued.swap(Queued);
        std::vector<Detail::LocatedCreate> creates;
        creates.reserve(queued.size());
        for (const QueuedCreate& create : queued)
            creates.push_back({create.Schema, create.Command});
        std::vector<Detail::WrittenRow> rows;
        size_t failedAt = 0;
        Common::Error error =
            Guarded([&] { return Detail::RunLocatedCreates(creates, rows, failedAt); });
        for (size_t i = 0; i < failedAt && i < queued.size(); ++i) {
            const KeptImage image = ImageOf(*queued[i].Schema, queued[i].Image);
            const Common::Error kept = Guarded([&] {
                return KeepWritten(*queued[i].Schema, queued[i].Image, image, rows[i], true);
            });
            if (!kept.IsSuccess()) {
                error = kept;
                break;
            }
            Note(*queued[i].Schema, queued[i].Image, true, &image);
        }
        Refusal = error;
        return error;
    }

    // Reads the object just written back through the reader, inside the transaction, and
    // compares each value of its table's plain columns with what was written: a default, a
    // trigger, a conflict clause or a column that changes a value shows here, whatever made it.
    // The difference is an error, so that the write fails and its transaction is rolled back.
    // With the row's place known the read goes to that row; a row that moved since (a trigger
    // updated it) is looked for by its key, and a row that never landed is not looked for.
    Common::Error ProveKept(const ObjectTableSchema& schema, const Por::ConstUnit& written,
                            const Detail::WrittenRow* row) const {
        SingleObjectConsumer consumer;
        const Por::ConstUnit objectKey = FindObjectKey(written);
        const bool landed = !row || row->Landed;
        // An object kept whole whose row the reader cannot turn back into it (its raw data cut,
        // or holding another object) was not kept either.
        const auto unreadable = [&](const Common::Error& read) {
            if (!MatchesTableBlobPattern(schema, written))
                return read;
            Common::Error error = MakeProtocolError(
                ErrorNotKept, COMMON_LINE_TAG,
                u"table '{0}' of class '{2}' did not keep the object of key {1} whole in "
                u"'_raw_data_': its row cannot be read back",
                {schema.GetTableName(), ValueText(written.Child(schema.GetPrimaryKey())),
                 schema.GetObjectType()});
            error.SetSubError(read);
            return error;
        };
        // A row keeping its object whole holds what the mapping writes of it in its other
        // columns too: those are read beside it.
        Por::Unit columns;
        Por::Unit* const beside = MatchesTableBlobPattern(schema, written) ? &columns : nullptr;
        if (landed && row && !row->Condition.empty()) {
            const Common::Error read = ReadInto(objectKey, row->Condition, consumer, beside);
            if (!read.IsSuccess())
                return unreadable(read);
        }
        if (landed && !consumer.GetObject().IsValid()) {
            const Common::Error read = ReadInto(objectKey, std::string(), consumer, beside);
            if (!read.IsSuccess())
                return unreadable(read);
        }
        return CompareKept(schema, ImageOf(schema, written), consumer.GetObject(), columns);
    }

    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<StoreModificationResult>& result) override {
        return Guarded([&] {
            const Common::Error sent = SendQueued();
            if (!sent.IsSuccess())
                return sent;
            const Common::Error error = Update(key, patch, result);
            if (error.IsSuccess())
                ForgetWritten(key);
            return error;
        });
    }

    // Read as an update reads the object (from what ReadAhead read, in a batch, which the
    // update that writes it again reads as well), and noted as an update that leaves it as
    // stored notes it; a row not held as written (HeldAsWritten) is left to that update.
    Common::Error LeaveAsStored(const Por::ConstUnit& key, bool& held) override {
        held = true;
        if (!NotingKept || !Ledger)
            return Common::Error();
        return Guarded([&] {
            const ObjectTableSchema& schema = FindTableSchema(key);
            SingleObjectConsumer consumer;
            Por::Unit columns;
            // No stand-in here: a row judged not held is written again by an update of what
            // the copy found changed, which over a stand-in (the key alone) would keep nothing
            // else. A row that cannot be read for its own values is named.
            const Common::Error error = ReadInto(key, std::string(), consumer,
                                                 NotesColumns(schema) ? &columns : nullptr);
            if (!error.IsSuccess())
                return error;
            const Por::Unit stored = consumer.GetObject();
            if (!stored.IsValid())
                return MakeObjectNotFoundError(COMMON_LINE_TAG, key);
            held = HeldAsWritten(schema, stored, columns);
            if (held)
                NoteUnchanged(schema, stored, columns);
            return Common::Error();
        });
    }

    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<StoreModificationResult>& result) override {
        return Guarded([&] {
            Common::Error error = SendQueued();
            if (!error.IsSuccess())
                return error;
            const ObjectTableSchema& schema = FindTableSchema(key);
            if (schema.IsReadOnly())
                return ReadOnlyError(schema);
            error = StartCounting(schema);
            if (!error.IsSuccess())
                return error;
            SingleObjectConsumer consumer;
            error = ReadObject(key, consumer);
            if (!error.IsSuccess())
                return error;
            Por::Unit stored = consumer.GetObject();
            if (!stored.IsValid())
                return MakeObjectNotFoundError(COMMON_LINE_TAG, key);
            ForgetReadAhead(schema, key);
            if (result)
                result->OnOldImage(stored);
            DeleteNestedTransaction remove(*Connection);
            remove.SetWriteOperation(DeleteOperation());
            error = remove.Process(stored, schema, false);
            Own.Deleted += remove.GetRemoved();
            if (!error.IsSuccess())
                return error;
            if (result)
                result->OnNewImage(Por::Unit());
            ForgetWritten(key);
            Note(schema, key, false);
            return Common::Error();
        });
    }

    Common::Error CountObjects(const ReportSpecification& specification,
                               ObjectConsumer& consumer) const override {
        ReadAheadCopies.clear();
        return Guarded([&] {
            const Common::Error sent = SendQueued();
            if (!sent.IsSuccess())
                return sent;
            const ObjectTableSchema& schema = FindTableSchemaForPattern(specification.GetPattern());
            return Detail::CountObjects(specification, consumer, schema, *schema.GetQueryCreator(),
                                        *Connection);
        });
    }

    Common::Error ReadObjects(const ReportSpecification& specification,
                              ObjectConsumer& consumer) const override {
        ReadAheadCopies.clear();
        return Guarded([&] {
            Common::Error error = SendQueued();
            if (!error.IsSuccess())
                return error;
            const ObjectTableSchema& schema = FindTableSchemaForPattern(specification.GetPattern());
            std::vector<Por::Unit> units;
            MultipleObjectConsumer collector(units);
            error = Detail::SelectObjectsBy(specification, collector, schema,
                                            *schema.GetQueryCreator(), *Connection);
            if (!error.IsSuccess())
                return error;
            // Rows of a raw query carry whatever the query selects: no nested tables. The rows
            // of a general query are not objects at all and have no key to read them by.
            const bool nested = !Detail::IsObjectSqlQuery(specification.GetPatternView()) &&
                                !Detail::IsGeneralSqlQuery(specification.GetPatternView());
            // A key read from two rows is handed on twice; the reader keeps one of them. While
            // a KeptObjects lives the ledger notes it, so that the end names it.
            if (nested && NotingKept && Ledger)
                Ledger->NoteRead(schema, units);
            SelectNestedTransaction select(*Connection);
            select.SetReadOperation(ReadOperation(Por::ConstUnit()));
            for (Por::Unit& unit : units) {
                if (unit.IsValid() && nested) {
                    error = select.Process(unit, schema, false);
                    if (!error.IsSuccess())
                        return error;
                }
                RemoveCache(unit);
                consumer.OnObject(unit);
            }
            return Common::Error();
        });
    }

    // While a copy writes into the store, a row it cannot read for its own values answers as
    // a row holding only the key (ReadInto), which the copy then writes again.
    Common::Error ReadObject(const Por::ConstUnit& key, ObjectConsumer& consumer) const override {
        return ReadInto(key, std::string(), consumer, nullptr, NotingKept && Ledger);
    }

    // Reads the rows of the objects' keys, one statement per table and per ReadAheadChunk keys,
    // so that a batch's reads by key (a store-or-update reads each object first) do not each
    // run a statement whose cost may grow with the table (one without an index on "_oid_"
    // scans it). Each key's row is kept until the transaction writes that object, reports,
    // commits or rolls back; a key no row holds is kept as absent, and one whose row's values do
    // not make an object with that row's error (ReadInto answers it as its own read would). A
    // key that several rows hold, and every key of a table whose read fails, is left to its own
    // read, which answers as it always would.
    void ReadAhead(const std::vector<Por::ConstUnit>& objects) override {
        // A read ahead is only a hint: with queued creates that failed, nothing is read.
        if (!Connection || !SendQueued().IsSuccess())
            return;
        std::map<const ObjectTableSchema*, std::set<Common::Guid>> keys;
        try {
            for (const Por::ConstUnit& object : objects)
                keys[&FindTableSchema(object)].insert(ComputeObjectKeyGuid(object));
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
            return;
        }
        for (const auto& [table, oids] : keys) {
            const ObjectTableSchema& schema = *table;
            const bool withColumns = NotesColumns(schema);
            std::map<Common::Guid, std::vector<Por::Unit>> rows;
            std::map<Common::Guid, std::vector<Por::Unit>> columns;
            std::map<Common::Guid, std::vector<Common::Error>> unreadable;
            const Common::Error read =
                ReadObjectsByChunks(oids, rows, schema, *Connection,
                                    withColumns ? &columns : nullptr, &unreadable);
            if (!read.IsSuccess()) {
                Common::TraceError(4, read);
                continue;
            }
            for (const Common::Guid& oid : oids) {
                const auto found = rows.find(oid);
                const auto failed = unreadable.find(oid);
                const size_t held = (found == rows.end() ? 0 : found->second.size()) +
                                    (failed == unreadable.end() ? 0 : failed->second.size());
                if (held == 0) {
                    ReadAheadCopies[oid] = ReadAheadRow();
                } else if (held == 1 && failed != unreadable.end()) {
                    ReadAheadCopies[oid].Unreadable = failed->second.front();
                } else if (held == 1) {
                    ReadAheadRow& copy = ReadAheadCopies[oid];
                    copy.Object = std::move(found->second.front());
                    if (withColumns)
                        copy.Columns = std::move(columns[oid].front());
                }
            }
        }
    }

    // The objects written are proven kept before the transaction commits; a transaction that
    // did not keep them is rolled back, so that none of its objects counts as written.
    Common::Error Commit() override {
        ReadAheadCopies.clear();
        Common::Error kept = SendQueued();
        if (kept.IsSuccess())
            kept = FireDeferred();
        if (kept.IsSuccess())
            kept = ProveTransactionKept();
        if (kept.IsSuccess()) {
            const Common::Error committed = Finish(true);
            if (committed.IsSuccess() && Ledger)
                Ledger->Merge(Noted);
            return committed;
        }
        Finish(false);
        return kept;
    }
    Common::Error Rollback() override {
        ReadAheadCopies.clear();
        Queued.clear();
        return Finish(false);
    }

    void ExpectWholeRollback() override { Whole = true; }

    // SQLite lets a transaction that has read wait for no other writer when it comes to write:
    // it fails at once ("database is locked"), or, where that writer committed since, can never
    // write. The transaction begun deferred has run nothing yet, so it is begun again
    // IMMEDIATE, which takes the write lock now and waits for it through the connection's busy
    // timeout, as every other wait for an SQLite lock does. PostgreSQL's writers wait for the
    // rows they need as they come to them.
    Common::Error ExpectWrites() override {
        return Guarded([&] {
            if (Schemas.empty() ||
                !IsRelSqliteConnectionString(Schemas.begin()->second->GetProtocol()))
                return Common::Error();
            const Common::Error ended = Connection->Rollback();
            if (!ended.IsSuccess())
                return ended;
            const Common::Error begun = Connection->CreateCommand("BEGIN IMMEDIATE")->Execute();
            if (!begun.IsSuccess()) {
                // Back inside a transaction, so that the owner's rollback ends one.
                const Common::Error deferred = Connection->BeginTransaction();
                if (!deferred.IsSuccess())
                    Common::TraceError(4, deferred);
            }
            return begun;
        });
    }

private:
    // A PostgreSQL table's deferred constraints and constraint triggers fire at the commit,
    // after the proof: they are made to fire now, so that what they do to the rows is proven
    // with the rest and a constraint they break fails the transaction here.
    Common::Error FireDeferred() {
        if (!Connection || Schemas.empty() ||
            Schemas.begin()->second->GetProtocol() != u"rel-postgres")
            return Common::Error();
        return Guarded([&] {
            return Connection->CreateCommand("SET CONSTRAINTS ALL IMMEDIATE")->Execute();
        });
    }

    // Reads the object of the key; a row condition narrows its own table's read to that row.
    // Given columns, what its row's columns beside its raw data hold goes there. With standIn
    // (reads for a copy's writes), a row of a table without nested tables whose own values do
    // not make an object (another program's stamp that is no whole number, a column holding a
    // value of another type, raw data that is not the row's) answers the object of a row
    // holding only the key: no write leaves that as it is (it has no stamp), so the copy
    // writes the object's row again.
    Common::Error ReadInto(const Por::ConstUnit& key, const std::string& row,
                           ObjectConsumer& consumer, Por::Unit* columns = nullptr,
                           bool standIn = false) const {
        return Guarded([&] {
            const ObjectTableSchema& schema = FindTableSchema(key);
            standIn = standIn && row.empty() && !schema.HasNestedTables();
            Por::Unit object;
            Common::Error unreadable;
            if (row.empty() && !ReadAheadCopies.empty()) {
                const auto copy = ReadAheadCopies.find(ComputeObjectKeyGuid(key));
                if (copy != ReadAheadCopies.end()) {
                    // Absent: nothing to answer. Present: its own row is read; its nested
                    // tables are read below as any object's are. Unreadable: as its own read.
                    unreadable = copy->second.Unreadable;
                    if (!unreadable.IsSuccess() && !standIn)
                        return unreadable;
                    if (unreadable.IsSuccess() && !copy->second.Object.IsValid())
                        return Common::Error();
                    if (unreadable.IsSuccess())
                        object =
                            Por::Unit(static_cast<const Por::ConstUnit&>(copy->second.Object));
                    if (columns && unreadable.IsSuccess())
                        *columns = Por::Unit(
                            static_cast<const Por::ConstUnit&>(copy->second.Columns));
                }
            }
            const Common::Error sent = SendQueued();
            if (!sent.IsSuccess())
                return sent;
            if (unreadable.IsSuccess()) {
                SelectNestedTransaction select(*Connection);
                select.SetReadOperation(ReadOperation(key, row.empty() ? nullptr : &schema, row,
                                                      &schema, columns,
                                                      standIn ? &unreadable : nullptr));
                const Common::Error error = select.Process(object, schema, false);
                if (!error.IsSuccess())
                    return error;
            }
            if (!unreadable.IsSuccess()) {
                object = MakeKeyOnlyObject(key, schema);
                if (columns)
                    *columns = Por::Unit();
            }
            RemoveCache(object);
            if (object.IsValid())
                consumer.OnObject(object);
            return Common::Error();
        });
    }

    // The object of the key is about to be written: its row read ahead no longer answers. A
    // write into a table with nested tables may write rows of other objects too (sub-objects
    // kept in their own mapped table): nothing read ahead answers after it.
    void ForgetReadAhead(const ObjectTableSchema& schema, const Por::ConstUnit& key) const {
        if (ReadAheadCopies.empty())
            return;
        if (schema.HasNestedTables())
            ReadAheadCopies.clear();
        else
            ReadAheadCopies.erase(ComputeObjectKeyGuid(key));
    }

    // Notes, while a KeptObjects lives, the object as the transaction keeps it (or, not kept,
    // that it deleted the object of the key) for the ledger its commit merges into.
    void Note(const ObjectTableSchema& schema, const Por::ConstUnit& unit, bool kept,
              const KeptImage* image = nullptr) const {
        if (!NotingKept || !Ledger)
            return;
        std::optional<KeptDigest>& noted = Noted[&schema][ComputeObjectKeyGuid(unit)];
        if (kept)
            noted = DigestKept(image ? *image : ImageOf(schema, unit));
        else
            noted.reset();
    }

    // Notes, while a KeptObjects lives, an object left as stored (by an update, or
    // LeaveAsStored): the run counts it as copied, so the end reads it back as it does a written
    // one (another session may delete it meanwhile). It is noted as its row holds it, with the
    // columns beside its raw data (columns, read when NotesColumns) where the table keeps it
    // whole.
    void NoteUnchanged(const ObjectTableSchema& schema, const Por::Unit& stored,
                       const Por::Unit& columns) const {
        if (!NotingKept || !Ledger)
            return;
        const KeptImage image =
            ImageOf(schema, stored, true, columns.IsValid() ? &columns : nullptr);
        Note(schema, stored, true, &image);
    }

    // The object the patch makes of the stored one, the patch's traits applied too; the stored
    // one where the patch does not apply so.
    static Por::Unit PatchedWithTraits(const Por::Unit& stored, const Por::Unit& patch) {
        try {
            return static_cast<const Por::ConstUnit&>(stored).ApplyDiff(
                static_cast<const Por::ConstUnit&>(patch));
        } catch (const Common::Error& error) {
            Common::TraceError(4, error);
            return stored;
        }
    }

    // Whether the object's row (stored as read from it; columns, where read, what its columns
    // beside its raw data hold) is the row a write of the object makes, apart from the stamp's
    // value: it has a stamp a copy reads it by (IsUsableStamp), and of an object kept whole, its
    // mapped columns, "_stamp_" and "_source_" hold what the mapping writes of the object. A row
    // another program changed (its stamp cleared, made negative or set above 2^62, a
    // column beside the raw data rewritten) is not.
    static bool HeldAsWritten(const ObjectTableSchema& schema, const Por::ConstUnit& stored,
                              const Por::ConstUnit& columns) {
        if (!IsUsableStamp(stored.Child(GetStampPath())))
            return false;
        if (!columns.IsValid() || !MatchesTableBlobPattern(schema, stored))
            return true;
        return CompareKept(schema, ImageOf(schema, stored), stored, columns).IsSuccess();
    }

    // Whether a read of the table's rows for an update hands back the columns beside each
    // row's raw data: only while a KeptObjects lives, for a table that may keep objects whole.
    bool NotesColumns(const ObjectTableSchema& schema) const {
        return NotingKept && Ledger && schema.GetBlobPattern().IsValid();
    }

    // Notes, while a KeptObjects lives, a table written into whose indexes do not find objects
    // by their key (asked once per table of the store type).
    void AskIndexes(const ObjectTableSchema& schema) {
        if (!NotingKept || !Ledger || !Ledger->FirstAsk(schema))
            return;
        if (!Detail::IndexesKeys(schema, *schema.GetQueryCreator(), *Connection))
            Ledger->NoteUnindexed(schema);
    }

    // Whether reads of the table can go to a row by its place (asked once per table).
    bool LocatesRows(const ObjectTableSchema& schema) {
        const auto known = Locating.find(schema.GetTableName());
        if (known != Locating.end())
            return known->second;
        const bool locates = Detail::LocatesRows(schema, *schema.GetQueryCreator(), *Connection);
        Locating.emplace(schema.GetTableName(), locates);
        return locates;
    }

    Common::Error Finish(bool commit) {
        if (!Connection)
            return Common::Error();
        try {
            const Common::Error error = commit ? Connection->Commit() : Connection->Rollback();
            Connection.reset();
            return error;
        } catch (const Common::Error& error) {
            return error;
        }
    }

    // An object written in the transaction, as it was written and where its row went.
    struct WrittenObject {
        const ObjectTableSchema* Schema;
        Por::Unit Image;
        KeptImage Kept;  // ImageOf(Image)
        Detail::WrittenRow Row;
        bool Located;
    };

    // Takes the database's row change counts before the transaction's first write, and notes
    // the table written into: what the transaction changed is measured from here.
    Common::Error StartCounting(const ObjectTableSchema& schema) {
        if (!ProvingWrites)
            return Common::Error();
        if (std::find(WroteInto.begin(), WroteInto.end(), &schema) == WroteInto.end())
            WroteInto.push_back(&schema);
        if (Start)
            return Common::Error();
        Data::RowChanges counts;
        const Common::Error error = Detail::CountRowChanges(schema, *Connection, counts);
        if (error.IsSuccess()) {
            Start = counts;
            Own = Data::RowChanges();
        }
        return error;
    }

    // An object updated or deleted in the transaction is no longer proven as it was created.
    void ForgetWritten(const Por::ConstUnit& key) {
        const ObjectTableSchema& schema = FindTableSchema(key);
        const std::string text = ValueText(FindObjectKey(key));
        const auto sameKey = [&](const WrittenObject& written) {
            return written.Schema == &schema &&
                   ValueText(written.Image.Child(schema.GetPrimaryKey())) == text;
        };
        Written.erase(std::remove_if(Written.begin(), Written.end(), sameKey), Written.end());
    }

    // Whether the transaction kept what it wrote, looked at just before it commits: each object
    // it created reads back as it was written (a later write of the transaction, a trigger, a
    // rule or a conflict clause may have removed or changed it since its own write was proven),
    // and the database changed exactly the rows the transaction's own statements meant to write
    // (one row each insert, update and delete of an object, the nested rows its deletes
    // selected): a row of another object that a trigger, a rule, a conflict clause or a cascade
    // inserted, changed or removed, in any table and of any transaction, shows here. Counting
    // costs the same whatever the tables hold.
    Common::Error ProveTransactionKept() {
        if (!Connection || !Start)
            return Common::Error();
        return Guarded([&] {
            const Common::Error proven = ProveWrittenKept();
            if (!proven.IsSuccess())
                return proven;
            std::string tables;
            for (const ObjectTableSchema* schema : WroteInto)
                tables += (tables.empty() ? "" : ", ") + std::string("table '") +
                          schema->GetTableName() + "' of class '" + schema->GetObjectType() + "'";
            // A truncated table loses its rows without a row count: the lock it took shows.
            std::string locked;
            const Common::Error found = Detail::FindForeignLocks(
                *WroteInto.front(), MappedTableNames(Schemas), *Connection, locked);
            if (!found.IsSuccess())
                return found;
            if (!locked.empty())
                return MakeProtocolError(
                    ErrorNotKept, COMMON_LINE_TAG,
                    u"the transaction writing into {0} truncated, dropped or altered a table: it "
                    u"holds locks the store's statements never take, on {1}; a trigger or a rule "
                    u"ran a TRUNCATE, DROP or ALTER, whose lost rows no count shows",
                    {tables, locked});
            Data::RowChanges now;
            const Common::Error counted =
                Detail::CountRowChanges(*WroteInto.front(), *Connection, now);
            if (!counted.IsSuccess())
                return counted;
            const Data::RowChanges changed{now.Inserted - Start->Inserted,
                                           now.Updated - Start->Updated,
                                           now.Deleted - Start->Deleted};
            if (changed == Own)
                return Common::Error();
            const auto counts = [](const Data::RowChanges& rows) {
                return std::to_string(rows.Inserted) + " inserted, " +
                       std::to_string(rows.Updated) + " updated and " +
                       std::to_string(rows.Deleted) + " deleted";
            };
            return MakeProtocolError(
                ErrorNotKept, COMMON_LINE_TAG,
                u"the transaction writing into {0} did not keep the rows of other objects: the "
                u"database counts {1} rows, where the store's own statements account for {2}; a "
                u"trigger, a rule, a conflict clause or a cascade changed rows the store did not "
                u"write",
                {tables, counts(changed), counts(Own)});
        });
    }

    // Proves each object the transaction created kept (ProveKept). The rows of a table whose
    // places are known and that has no nested tables are read together, up to ReadAheadChunk
    // rows a statement, each compared with its object; an object whose row is not among them
    // once (a trigger moved it or changed its key), and every object of a read that fails, is
    // proven on its own.
    Common::Error ProveWrittenKept() const {
        std::map<const ObjectTableSchema*, std::vector<const WrittenObject*>> located;
        for (const WrittenObject& written : Written) {
            if (written.Located && written.Row.Landed && !written.Row.Place.empty() &&
                !written.Schema->HasNestedTables()) {
                located[written.Schema].push_back(&written);
                continue;
            }
            const Common::Error kept = ProveKept(*written.Schema, written.Image,
                                                 written.Located ? &written.Row : nullptr);
            if (!kept.IsSuccess())
                return kept;
        }
        for (const auto& [table, objects] : located) {
            const ObjectTableSchema& schema = *table;
            for (size_t first = 0; first < objects.size(); first += ReadAheadChunk) {
                const size_t end = std::min(objects.size(), first + ReadAheadChunk);
                std::vector<Detail::WrittenRow> places;
                for (size_t i = first; i < end; ++i)
                    places.push_back(objects[i]->Row);
                std::map<Common::Guid, std::vector<Por::Unit>> rows;
                std::map<Common::Guid, std::vector<Por::Unit>> columns;
                const Common::Error read = Guarded([&] {
                    return Detail::ReadRowsAt(places, rows, columns, schema,
                                              *schema.GetQueryCreator(), *Connection);
                });
                for (size_t i = first; i < end; ++i) {
                    const WrittenObject& written = *objects[i];
                    const auto row = rows.find(ComputeObjectKeyGuid(written.Image));
                    const Common::Error kept =
                        read.IsSuccess() && row != rows.end() && row->second.size() == 1
                            ? CompareKept(schema, written.Kept,
                                          row->second.front(), columns[row->first].front())
                            : ProveKept(schema, written.Image, &written.Row);
                    if (!kept.IsSuccess())
                        return kept;
                }
            }
        }
        return Common::Error();
    }

    static void RemoveCache(Por::Unit& unit) {
        if (unit.IsValid() && unit.IsComposite())
            unit.Child(".__cache").Remove();
    }

    // The write into the located table tells where its row went. Each write counts the row it
    // means to insert (or, below, to delete) among the transaction's own.
    Detail::NestedObjectTransaction::WriteOperation CreateOperation(
        bool withBlob, const ObjectTableSchema* located = nullptr,
        Detail::WrittenRow* row = nullptr) {
        Data::Connection& connection = *Connection;
        Data::RowChanges& own = Own;
        return [&connection, &own, withBlob, located, row](const Por::ConstUnit& object,
                                                           const ObjectTableSchema& schema,
                                                           const QueryCreator& creator) {
            ++own.Inserted;
            if (&schema == located)
                return Detail::CreateLocated(object, schema, creator, connection, withBlob, *row);
            return Detail::Create(object, schema, creator, connection, withBlob);
        };
    }

    // The write into the table makes its create for SendQueued, counted among the
    // transaction's own inserts, instead of running it.
    Detail::NestedObjectTransaction::WriteOperation QueueOperation(
        bool withBlob, const ObjectTableSchema& table, std::shared_ptr<Data::Command>& command) {
        Data::Connection& connection = *Connection;
        Data::RowChanges& own = Own;
        return [&connection, &own, &table, &command, withBlob](const Por::ConstUnit& object,
                                                               const ObjectTableSchema& schema,
                                                               const QueryCreator& creator) {
            ++own.Inserted;
            if (&schema != &table)
                return Detail::Create(object, schema, creator, connection, withBlob);
            return Detail::MakeLocatedCreate(object, schema, creator, connection, withBlob,
                                             command);
        };
    }

    Detail::NestedObjectTransaction::WriteOperation DeleteOperation() {
        Data::Connection& connection = *Connection;
        Data::RowChanges& own = Own;
        return [&connection, &own](const Por::ConstUnit& key, const ObjectTableSchema& schema,
                                   const QueryCreator& creator) {
            ++own.Deleted;
            return Detail::Delete(key, schema, creator, connection);
        };
    }

    // The read of the located table goes to the row the condition names; the read of the own
    // table hands the row's columns beside its raw data to columns, and the error of a row whose
    // values do not make an object to unreadable (the read then succeeds), when given.
    Detail::NestedObjectTransaction::ReadOperation ReadOperation(
        Por::ConstUnit key, const ObjectTableSchema* located = nullptr,
        const std::string& row = {}, const ObjectTableSchema* own = nullptr,
        Por::Unit* columns = nullptr, Common::Error* unreadable = nullptr) const {
        Data::Connection& connection = *Connection;
        return [&connection, key, located, row, own, columns, unreadable](
                   Por::Unit& target, const ObjectTableSchema& schema,
                   const QueryCreator& creator) {
            return Detail::ReadObjectAt(key, &schema == located ? row : std::string(), target,
                                        schema, creator, connection,
                                        &schema == own ? columns : nullptr,
                                        &schema == own ? unreadable : nullptr);
        };
    }

    const ObjectTableSchema& FindTableSchema(const Por::ConstUnit& unit) const {
        return ChooseObjectTable(Schemas, unit);
    }

    const ObjectTableSchema& FindTableSchemaForPattern(const Por::ConstUnit& pattern) const {
        if (Schemas.size() == 1)
            return *Schemas.begin()->second;
        return ChooseTable(Schemas, FirstTraitText(pattern, IsTraitTitle));
    }

    bool MatchesBlobPattern(const Por::ConstUnit& unit) const {
        return MatchesTableBlobPattern(FindTableSchema(unit), unit);
    }

    Common::Error Update(const Por::ConstUnit& key, const Por::Unit& patch,
                         const std::shared_ptr<StoreModificationResult>& result) {
        const ObjectTableSchema& schema = FindTableSchema(key);
        if (schema.IsReadOnly())
            return ReadOnlyError(schema);
        AskIndexes(schema);
        const Common::Error counted = StartCounting(schema);
        if (!counted.IsSuccess())
            return counted;
        if (patch.IsValid() && patch.Child(schema.GetPrimaryKey()).IsValid())
            return MakeProtocolError(
                ErrorNotSupportedTrait, COMMON_LINE_TAG,
                u"it is forbidden to change object PrimaryKey. Table: '{0}', key: '{1}'\nDIFF: {2}",
                {schema.GetTableName(), schema.GetPrimaryKey(), patch.ToUtf8Text()});

        SingleObjectConsumer consumer;
        // An object left as stored is noted as its row holds it: one kept whole with the
        // columns beside its raw data. A row its read cannot make an object of is written again.
        Por::Unit columns;
        Common::Error error = ReadInto(key, std::string(), consumer,
                                       NotesColumns(schema) ? &columns : nullptr,
                                       NotingKept && Ledger);
        if (!error.IsSuccess())
            return error;
        Por::Unit stored = consumer.GetObject();
        if (!stored.IsValid())
            return MakeObjectNotFoundError(COMMON_LINE_TAG, key);
        ForgetReadAhead(schema, key);
        // The const form builds a new unit and leaves the stored image as it was.
        const Por::Unit updated = static_cast<const Por::ConstUnit&>(stored).ApplyDiffHidingTraits(
            static_cast<const Por::ConstUnit&>(patch));
        if (result)
            result->OnOldImage(stored);

        const Por::Unit& structure = schema.GetStructure();
        const bool withBlob = MatchesBlobPattern(updated);
        // Left as stored only where its row holds what writing it would, the store's "Source"
        // the object's (which the patch's traits tell; its values alone are applied above).
        const Por::Unit patched = PatchedWithTraits(stored, patch);
        const bool sameSource =
            TraitText(patched, SourceTitle) == TraitText(stored, SourceTitle);
        const bool held = sameSource && HeldAsWritten(schema, stored, columns);
        if (held && structure.IsValid() && structure.HasProperties() && !withBlob &&
            Por::View::MaskingUnit::Compare(stored.GetUnit(), updated.GetUnit(),
                                            structure.GetUnit())) {
            NoteUnchanged(schema, stored, columns);
            if (result)
                result->OnNewImage(stored);
            return Common::Error();
        }

        if (held && stored.IsEqual(updated)) {
            NoteUnchanged(schema, stored, columns);
        } else {
            Por::Unit working(static_cast<const Por::ConstUnit&>(updated));
            if (!sameSource) {
                working.GetTrait(SourceTitle).Remove();
                patched.GetTrait(SourceTitle).ForEachValue([&](const Por::ConstUnit& value) {
                    working.GetTrait(SourceTitle).AssignUnit(Por::Unit(value));
                });
            }
            for (const auto& [columnPath, desc] : schema.GetColumns()) {
                if (desc.ColumnName.empty())
                    continue;
                Common::Error lookup;
                const std::string& path = schema.GetPropertyPath(desc.ColumnName, lookup);
                if (path.empty())
                    return Detail::MakeRelationalError(
                        COMMON_LINE_TAG, lookup, "wrong propery path for name " + desc.ColumnName);
                if (desc.Storage != StorageKind::Plain || desc.IsStorage || desc.NotAProperty ||
                    InDictionary(schema, path) || working.Child(path).IsValid())
                    continue;
                Por::Construction::UnitPtr nil = Por::GetDefaultUnitFactory()->CreateNil();
                working.Child(path).PutUnit(nil);
            }

            CheckUpdatesNestedTransaction check(*Connection, stored);
            error = check.Process(working, schema, true);
            if (!error.IsSuccess())
                return error;
            if (check.IsChanged()) {
                Por::Unit old(static_cast<const Por::ConstUnit&>(stored));
                DeleteNestedTransaction remove(*Connection);
                remove.SetWriteOperation(DeleteOperation());
                error = remove.Process(old, schema, true);
                Own.Deleted += remove.GetRemoved();
                if (!error.IsSuccess())
                    return error;
                CreateNestedTransaction create;
                create.SetWriteOperation(CreateOperation(MatchesBlobPattern(working)));
                error = create.Process(working, schema, true);
                if (!error.IsSuccess())
                    return error;
            }
            const bool withBlob = MatchesBlobPattern(working);
            ++Own.Updated;
            error = Detail::Update(key, working, schema, *schema.GetQueryCreator(), *Connection,
                                   withBlob);
            if (!error.IsSuccess())
                return error;
            // An updated row is proved as a created one is: a trigger or a rule that rewrites
            // the update shows when the row is read back.
            if (ProvingWrites) {
                error = ProveKept(schema, working, nullptr);
                if (!error.IsSuccess())
                    return error;
            }
            Note(schema, working, true);
        }
        if (result)
            result->OnNewImage(updated);
        return Common::Error();
    }

    // The path lies in a Dictionary column (the column itself or below it).
    static bool InDictionary(const ObjectTableSchema& schema, const std::string& path) {
        for (size_t dot = path.size(); dot != std::string::npos && dot > 0;
             dot = path.rfind('.', dot - 1)) {
            if (schema.IsDictionaryColumn(path.substr(0, dot)))
                return true;
        }
        return false;
    }

    std::unique_ptr<Data::Connection> Connection;
    ObjectTableSchemaMap Schemas;
    // A row ReadAhead read: its object (invalid: no row holds the key, or its values do not
    // make one) and, where a read asks for them (NotesColumns), the columns beside its raw data.
    struct ReadAheadRow {
        Por::Unit Object;
        Por::Unit Columns;
        // The error of the row's values where they do not make an object (Object invalid).
        Common::Error Unreadable;
    };
    // The rows ReadAhead read, by key, until that object is written.
    mutable std::map<Common::Guid, ReadAheadRow> ReadAheadCopies;
    std::map<std::string, bool> Locating;
    // Read by the proofs; the const reads add to it when they send the queued creates.
    mutable std::vector<WrittenObject> Written;
    // A create made but not yet sent (SendQueued): the object as written and its statement.
    struct QueuedCreate {
        const ObjectTableSchema* Schema;
        Por::Unit Image;
        std::shared_ptr<Data::Command> Command;
    };
    // Creates queued at most before they are sent.
    static constexpr size_t SendTogether = 500;
    // Whether the owner rolls the whole transaction back on a failure (ExpectWholeRollback):
    // only then are creates queued.
    bool Whole = false;
    mutable std::vector<QueuedCreate> Queued;
    // The failure of the queued creates, answered by every later write and the commit.
    mutable Common::Error Refusal;
    // The tables the transaction wrote into, in order; the row change counts before its first
    // write; the rows its own statements meant to insert, update and delete since.
    std::vector<const ObjectTableSchema*> WroteInto;
    std::optional<Data::RowChanges> Start;
    Data::RowChanges Own;
    // Where the committed transaction's objects are noted, and what it noted of them.
    std::shared_ptr<StoreLedger> Ledger;
    mutable NotedObjects Noted;
};

class RelationalObjectStore final : public ObjectStore {
public:
    RelationalObjectStore(std::shared_ptr<Data::Database> database, ObjectTableSchemaMap schemas,
                          std::shared_ptr<StoreLedger> ledger)
        : Database(std::move(database)), Schemas(std::move(schemas)), Ledger(std::move(ledger)) {}

    Common::Error BeginTransaction(std::unique_ptr<ObjectStoreTransaction>& transaction) override {
        try {
            std::unique_ptr<Data::Connection> connection = Database->Connect();
            const Common::Error error = connection->BeginTransaction();
            if (!error.IsSuccess())
                return error;
            transaction = std::make_unique<RelationalStoreTransaction>(std::move(connection),
                                                                        Schemas, Ledger);
            return Common::Error();
        } catch (const Common::Error& error) {
            return error;
        }
    }

    // A read or count naming no class goes to one table (FindTableSchemaForPattern), so each
    // table's class is named: a table of no class is reached by a read naming none, any other by
    // one naming its class. A table whose class an earlier table has too is reached by no read.
    // The only table is reached by every read.
    std::vector<Common::String> ReachingClasses() const override {
        if (Schemas.size() == 1)
            return ObjectStore::ReachingClasses();
        std::vector<Common::String> classes;
        for (const auto& entry : Schemas) {
            Common::String type = Common::FromUtf8(entry.second->GetObjectType());
            if (std::find(classes.begin(), classes.end(), type) == classes.end())
                classes.push_back(std::move(type));
        }
        return classes;
    }

private:
    std::shared_ptr<Data::Database> Database;
    ObjectTableSchemaMap Schemas;
    std::shared_ptr<StoreLedger> Ledger;
};

class RelationalObjectStoreType final : public ObjectStoreType {
public:
    RelationalObjectStoreType(std::shared_ptr<Data::Database> database,
                              ObjectTableSchemaMap schemas,
                              std::shared_ptr<DbConfiguration> configuration,
                              DatabaseOpening reopen)
        : Database(std::move(database)),
          Schemas(std::move(schemas)),
          Configuration(std::move(configuration)),
          Ledger(LedgerRegistry::Get().Add(
              Database, std::move(reopen),
              !Schemas.empty() &&
                  IsRelSqliteConnectionString(Schemas.begin()->second->GetProtocol()))) {}

    // The tables are named by their mappings, so neither the prefix nor the patterns apply.
    std::unique_ptr<ObjectStore> CreateObjectStore(PatternFactory&, const std::string&) override {
        return std::make_unique<RelationalObjectStore>(Database, Schemas, Ledger);
    }

private:
    std::shared_ptr<Data::Database> Database;
    ObjectTableSchemaMap Schemas;
    std::shared_ptr<DbConfiguration> Configuration;
    std::shared_ptr<StoreLedger> Ledger;
};

}  // namespace

void SetProvingWrites(bool on) {
    ProvingWrites = on;
}

void SetCheckingKeptObjects(bool on) {
    CheckingKept = on;
}

void SetReadingBackAfresh(bool on) {
    ReadingAfresh = on;
}

bool ReadsBackAfresh() {
    return ReadingAfresh;
}

void Detail::SetReadingBackSeam(std::function<void()> seam) {
    const std::lock_guard<std::mutex> guard(ReadingBackSeamLock);
    ReadingBackSeam = std::move(seam);
}

KeptObjects::KeptObjects(bool everyStore) {
    LedgerRegistry::Get().ForgetNoted();
    NotingEveryStore = everyStore;
    NotingKept = true;
}

KeptObjects::~KeptObjects() {
    NotingKept = false;
    NotingEveryStore = false;
    LedgerRegistry::Get().ForgetNoted();
}

bool KeptObjects::NotesEveryStore() {
    return NotingKept && NotingEveryStore;
}

bool KeptObjects::IsReadingBack() {
    return ReadingBack;
}

namespace {

// The file a path names: its device and inode, or nothing where none is there.
std::optional<FileIdentity> FileAt(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return std::make_pair(status.st_dev, status.st_ino);
}

// ReadBackDatabase's of an SQLite file: the store's own connections while the path names the
// file it had when this was made, else new ones of the file there now.
class PathNowDatabase final : public Data::Database {
public:
    PathNowDatabase(std::shared_ptr<Data::Database> own, std::unique_ptr<Data::Database> anew,
                    std::string path)
        : Own(std::move(own)), Anew(std::move(anew)), Path(std::move(path)), Opened(FileAt(Path)) {}

    std::unique_ptr<Data::Connection> Connect() override {
        const auto now = FileAt(Path);
        LedgerRegistry::Get().NoteFileRead(Path, now);
        if (now && now == Opened)
            return Own->Connect();
        return Anew->Connect();
    }
    Common::String GetName() override { return Own->GetName(); }
    void AddCommandSet(const std::shared_ptr<Data::CommandSet>& set) override {
        Own->AddCommandSet(set);
        Anew->AddCommandSet(set);
    }

private:
    const std::shared_ptr<Data::Database> Own;
    const std::unique_ptr<Data::Database> Anew;
    const std::string Path;
    const std::optional<FileIdentity> Opened;
};

}  // namespace

std::shared_ptr<Data::Database> ReadBackDatabase(const std::shared_ptr<Data::Database>& database,
                                                 bool sqliteFile, DatabaseWrap withFunctions) {
    if (!sqliteFile)
        return database;
    const Common::String name = database->GetName();
    const Data::Sqlite::FileName file = Data::Sqlite::ResolveFileName(Common::ToUtf8(name));
    if (file.Kind != Data::Sqlite::FileNameKind::File)
        return database;
    std::unique_ptr<Data::Database> anew = std::make_unique<Data::Sqlite::Database>(name, true, false);
    if (withFunctions)
        anew = withFunctions(std::move(anew));
    return std::make_shared<PathNowDatabase>(database, std::move(anew), file.Path);
}

void AddKeptLedger(const std::shared_ptr<KeptLedger>& ledger) {
    LedgerRegistry::Get().AddOther(ledger);
}

KeptReport::Group& KeptReport::Find(const std::string& group, bool read) {
    for (Group& one : Groups)
        if (one.Name == group && one.Read == read)
            return one;
    Groups.push_back({group, {}, 0, read});
    return Groups.back();
}

void KeptReport::Read(uint64_t objects) {
    Done += objects;
    if (Progress)
        Progress(Done);
}

void KeptReport::NotKept(const std::string& group, const Common::Error& error) {
    Group& found = Find(group, false);
    ++Failed;
    if (++found.NotKept <= KeptObjects::MaxNamedPerTable)
        found.Lines.push_back(Common::ToUtf8(error.GetMessage()) +
                              ", read back after the copy's last write.");
}

void KeptReport::Unreadable(const std::string& group, const Common::Error& cause,
                            uint64_t count) {
    Failed += count;
    Find(group, false)
        .Lines.push_back(group + " cannot be read back after the copy's last write (" +
                         Common::ToUtf8(cause.GetMessage()) + "): its " + std::to_string(count) +
                         " objects written by the copy are not known to be kept.");
}

void KeptReport::ReadTwice(const std::string& group, const Common::Error& error) {
    Group& found = Find(group, true);
    ++Failed;
    if (++found.NotKept <= KeptObjects::MaxNamedPerTable)
        found.Lines.push_back(Common::ToUtf8(error.GetMessage()) +
                              ", read by the copy, which gave back one of them.");
}

std::vector<std::string> KeptReport::End(uint64_t& failed) {
    std::vector<std::string> lines;
    for (Group& group : Groups) {
        lines.insert(lines.end(), group.Lines.begin(), group.Lines.end());
        if (group.NotKept <= KeptObjects::MaxNamedPerTable)
            continue;
        const std::string more = std::to_string(group.NotKept - KeptObjects::MaxNamedPerTable);
        lines.push_back(group.Read ? group.Name + " holds " + more +
                                         " more objects in more than one row each, read by the "
                                         "copy, which gave back one of each."
                                   : group.Name + " did not keep " + more +
                                         " more objects the copy wrote, read back after its "
                                         "last write.");
    }
    failed = Failed;
    return lines;
}

std::vector<std::string> KeptObjects::CheckClosed(uint64_t& failed) {
    failed = 0;
    std::vector<std::string> lines;
    LedgerRegistry& registry = LedgerRegistry::Get();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    for (const auto& [path, read] : registry.FilesRead) {
        // A file the reading found no file at was named by it, its objects counted.
        if (read.Files.count(std::nullopt) != 0)
            continue;
        const std::optional<FileIdentity> now = FileAt(path);
        if (now && read.Files.size() == 1 && *read.Files.begin() == now)
            continue;
        failed += read.Objects;
        lines.push_back(
            "File '" + path + "' " +
            (now ? "names another file than the one the copy wrote and read back, once the copy "
                   "closed it (another program moved a file over it)"
                 : "is gone once the copy closed it (another program removed it or moved it "
                   "away)") +
            ": its " + std::to_string(read.Objects) +
            " objects written by the copy are not known to be kept.");
    }
    return lines;
}

std::vector<std::string> KeptObjects::FindUnindexedTables() {
    std::vector<std::string> lines;
    for (const std::shared_ptr<StoreLedger>& ledger : LedgerRegistry::Get().Live()) {
        const std::lock_guard<std::mutex> guard(ledger->Lock);
        for (const ObjectTableSchema* schema : ledger->Unindexed)
            lines.push_back("Table '" + schema->GetTableName() + "' of class '" +
                            schema->GetObjectType() +
                            "' has no index on '_oid_', which each object is found by: each "
                            "group of objects written into it, and each object updated, read "
                            "the whole table, so the copy's time grew faster than its size. An "
                            "index on '_oid_' (CREATE UNIQUE INDEX … ON " +
                            schema->GetTableName() + "(_oid_) in its script) makes each "
                            "write's cost independent of the table's size.");
    }
    return lines;
}

uint64_t KeptObjects::CountNoted() {
    if (!CheckingKept)
        return 0;
    uint64_t objects = 0;
    for (const std::shared_ptr<StoreLedger>& ledger : LedgerRegistry::Get().Live()) {
        const std::lock_guard<std::mutex> guard(ledger->Lock);
        for (const auto& [schema, kept] : ledger->Kept)
            objects += kept.size();
    }
    for (const std::shared_ptr<KeptLedger>& ledger : LedgerRegistry::Get().LiveOthers())
        objects += ledger->CountNoted();
    return objects;
}

std::vector<std::string> KeptObjects::Check(uint64_t& failed,
                                            const std::function<void(uint64_t)>& progress) {
    failed = 0;
    if (!CheckingKept)
        return {};
    ReadingBack = true;
    const std::shared_ptr<void> read(nullptr, [](void*) { ReadingBack = false; });
    std::function<void()> seam;
    {
        const std::lock_guard<std::mutex> guard(ReadingBackSeamLock);
        seam = ReadingBackSeam;
    }
    if (seam)
        seam();
    KeptReport report(progress);
    for (const std::shared_ptr<StoreLedger>& ledger : LedgerRegistry::Get().Live()) {
        const std::lock_guard<std::mutex> guard(ledger->Lock);
        if (ledger->Kept.empty() && ledger->ReadTwice.empty())
            continue;
        uint64_t objects = 0;
        for (const auto& [schema, kept] : ledger->Kept)
            objects += kept.size();
        LedgerRegistry::Get().BeginReading(objects);
        std::unique_ptr<Data::Connection> connection;
        Common::Error opened;
        try {
            // Afresh, as a later run opening the store reads it: a database of its own, whose
            // sessions nothing of the writing store's left its state in.
            std::shared_ptr<Data::Database> database = ledger->Database;
            if (ReadingAfresh && ledger->Reopen)
                database = ReadBackDatabase(ledger->Reopen(), ledger->SqliteFile);
            connection = database->Connect();
            opened = connection->BeginTransaction();
        } catch (const Common::Error& error) {
            opened = error;
        }
        // Each table written into, read back by key; each a report read from two rows of, read
        // once whole.
        std::set<const ObjectTableSchema*> tables;
        for (const auto& [schema, kept] : ledger->Kept)
            if (!kept.empty())
                tables.insert(schema);
        for (const auto& [schema, keys] : ledger->ReadTwice)
            tables.insert(schema);
        static const KeptByOid noKept;
        static const std::map<Common::Guid, std::string> noSuspects;
        for (const ObjectTableSchema* schema : tables) {
            const auto kept = ledger->Kept.find(schema);
            const auto suspects = ledger->ReadTwice.find(schema);
            const KeptByOid& held = kept == ledger->Kept.end() ? noKept : kept->second;
            const std::map<Common::Guid, std::string>& twice =
                suspects == ledger->ReadTwice.end() ? noSuspects : suspects->second;
            const std::string& table = schema->GetTableName();
            const std::string group =
                "Table '" + table + "' of class '" + schema->GetObjectType() + "'";
            Common::Error read = opened;
            uint64_t unjudged = held.size();
            if (read.IsSuccess() && !held.empty())
                read = ReadKeptByKey(
                    *schema, held, *connection,
                    [&](const Common::Error& error) { report.NotKept(group, error); }, unjudged);
            if (read.IsSuccess() && !twice.empty()) {
                SuspectRowsReader reader(*schema, twice);
                try {
                    read = connection->CreateCommand("SELECT " + table + ".* FROM " + table)
                               ->Execute(reader);
                } catch (const Common::Error& error) {
                    read = error;
                }
                if (read.IsSuccess())
                    reader.End(report, group);
                else
                    unjudged = 0;
            }
            if (read.IsSuccess()) {
                report.Read(held.size());
                continue;
            }
            // What the reading should have judged is named as not known: every object held not
            // yet read, and every key a report read from two rows, as the report found it.
            if (unjudged != 0)
                report.Unreadable(group, read, unjudged);
            report.Read(held.size());
            for (const auto& [oid, key] : twice)
                report.ReadTwice(group, HeldInRows(*schema, key));
        }
        if (connection) {
            try {
                const Common::Error ended = connection->Rollback();
                if (!ended.IsSuccess())
                    Common::TraceError(4, ended);
            } catch (const Common::Error& error) {
                Common::TraceError(4, error);
            }
        }
    }
    for (const std::shared_ptr<KeptLedger>& ledger : LedgerRegistry::Get().LiveOthers()) {
        LedgerRegistry::Get().BeginReading(ledger->CountNoted());
        ledger->ReadBack(report);
    }
    LedgerRegistry::Get().BeginReading(0);
    return report.End(failed);
}

std::vector<std::string> FindMiskindedProperties(const ObjectTableSchemaMap& schemas,
                                                 const Por::ConstUnit& object) {
    std::vector<std::string> miskinded;
    if (schemas.empty() || !object.IsValid() || !object.IsComposite())
        return miskinded;
    const ObjectTableSchema& schema = ChooseObjectTable(schemas, object);
    if (MatchesTableBlobPattern(schema, object))
        return miskinded;
    for (const auto& [path, desc] : schema.GetColumns()) {
        if (desc.Storage != StorageKind::Plain || desc.NotAProperty ||
            desc.ValueType < Por::KindBool || desc.ValueType > Por::KindError ||
            schema.IsServiceColumn(path))
            continue;
        if (!ColumnKeepsValue(schema, desc, object.Child(path)))
            miskinded.push_back(path);
    }
    return miskinded;
}

std::vector<std::string> FindUnkeptProperties(const ObjectTableSchemaMap& schemas,
                                              const Por::ConstUnit& object) {
    std::vector<std::string> unkept;
    if (schemas.empty() || !object.IsValid() || !object.IsComposite())
        return unkept;
    const ObjectTableSchema& schema = ChooseObjectTable(schemas, object);
    if (MatchesTableBlobPattern(schema, object))
        return unkept;
    unkept = FindMiskindedProperties(schemas, object);
    CollectUnkeptTraits(schema, object, std::string(), unkept);
    for (auto property = object.IterateProperties(); property.IsValid(); property.Next())
        CollectUnkept(schema, property.Get().second,
                      Common::ToUtf8(Por::Util::MakePropertyPathToken(property.Get().first)),
                      unkept);
    // A row gives its object one type, its table's: a second one is not kept.
    size_t types = 0;
    object.GetTrait(IsTraitTitle).ForEachValue([&](const Por::ConstUnit&) { ++types; });
    if (types > 1)
        unkept.push_back("^Is");
    std::sort(unkept.begin(), unkept.end());
    return unkept;
}

std::unique_ptr<ObjectStoreType> CreateRelationalObjectStoreType(
    std::unique_ptr<Data::Database> database, const ObjectTableSchemaMap& schemas,
    std::shared_ptr<DbConfiguration> configuration, DatabaseOpening reopen) {
    return std::make_unique<RelationalObjectStoreType>(
        std::shared_ptr<Data::Database>(std::move(database)), schemas, std::move(configuration),
        std::move(reopen));
}

}  // namespace Dml::Relational
