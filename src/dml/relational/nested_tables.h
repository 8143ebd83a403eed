#pragma once
// The nested tables of a relational object: Array and Dictionary properties kept as rows of a
// name/value child table, arrays of sub-objects kept as rows of another mapped table, and the
// ".__cache" copies of such properties in the object's own row. ProcessNestedTables is the one
// walk over an object and its table; a NestedObjectTransaction says what the walk does at each
// linked property and at the object's own row (create, delete, read or compare). A transaction
// lives for one store call on the caller's stack, borrows the connection and runs every
// statement through the store operations inside the caller's database transaction.
#include "common/error.h"
#include "common/non_copyable.h"
#include "dml/relational/object_table_schema.h"
#include "dml/relational/query_creator.h"
#include "por/unit/mutable_unit.h"

#include <cstdint>
#include <functional>
#include <string>

namespace Data {
class Connection;
}

namespace Dml::Relational::Detail {

class NestedObjectTransaction;

// The walk: nested rows before the object's own row for a write, after it for a read; the
// nested-only flag leaves the object's own row alone.
Common::Error ProcessNestedTables(Por::Unit& object, const ObjectTableSchema& schema,
                                  NestedObjectTransaction& transaction, bool nestedOnly);

// The text an element of a nested array is stored as, and the value rebuilt from a stored text
// and kind. Blob, Error and container elements keep no content; unknown kinds read back as Nil.
std::string ValueToText(const Por::ConstUnit& element);
Por::Unit TextToValue(const std::string& text, uint32_t kind);

class NestedObjectTransaction : public Common::NonCopyable {
public:
    using WriteOperation = std::function<Common::Error(
        const Por::ConstUnit&, const ObjectTableSchema&, const QueryCreator&)>;
    using ReadOperation =
        std::function<Common::Error(Por::Unit&, const ObjectTableSchema&, const QueryCreator&)>;

    virtual ~NestedObjectTransaction() = default;

    virtual Common::Error ProcessArray(const Common::Guid& owner, Por::Unit& property,
                                       const ObjectTableSchema& nested,
                                       const std::string& path) = 0;
    virtual Common::Error ProcessDictionary(const Common::Guid& owner, Por::Unit& property,
                                            const ObjectTableSchema& nested,
                                            const std::string& path) = 0;
    virtual Common::Error ProcessUnit(Por::Unit& ownerKey, Por::Unit& property,
                                      const ObjectTableSchema& child, bool childReadOnly,
                                      const std::string& path) = 0;
    // True leaves the property's nested rows alone.
    virtual bool SkipProperty(const Por::ConstUnit& property) = 0;
    virtual Common::Error ProcessObject(Por::Unit& object, const ObjectTableSchema& schema) = 0;
    // True when the property was served from or into its ".__cache" copy.
    virtual bool ProcessCache(Por::Unit& object, const ObjectTableSchema& schema,
                              const std::string& path) = 0;

    // Runs the walk on this transaction.
    Common::Error Process(Por::Unit& object, const ObjectTableSchema& schema, bool nestedOnly) {
        return ProcessNestedTables(object, schema, *this, nestedOnly);
    }

    void SetWriteOperation(WriteOperation operation) { Write = std::move(operation); }
    void SetReadOperation(ReadOperation operation) { Read = std::move(operation); }
    // A transaction with a read operation reads; the others write.
    bool HasReadOperation() const { return static_cast<bool>(Read); }

protected:
    WriteOperation Write;
    ReadOperation Read;
};

// Inserts the nested rows and then the object's row; keeps the ".__cache" copies current.
class CreateNestedTransaction : public NestedObjectTransaction {
public:
    Common::Error ProcessArray(const Common::Guid& owner, Por::Unit& property,
                               const ObjectTableSchema& nested, const std::string& path) override;
    Common::Error ProcessDictionary(const Common::Guid& owner, Por::Unit& property,
                                    const ObjectTableSchema& nested,
                                    const std::string& path) override;
    Common::Error ProcessUnit(Por::Unit& ownerKey, Por::Unit& property,
                              const ObjectTableSchema& child, bool childReadOnly,
                              const std::string& path) override;
    bool SkipProperty(const Por::ConstUnit& property) override { return !property.IsValid(); }
    Common::Error ProcessObject(Por::Unit& object, const ObjectTableSchema& schema) override;
    bool ProcessCache(Por::Unit& object, const ObjectTableSchema& schema,
                      const std::string& path) override;
};

// Deletes the nested rows by their owner and then the object's row, counting the nested rows
// it meant to remove.
class DeleteNestedTransaction : public NestedObjectTransaction {
public:
    explicit DeleteNestedTransaction(Data::Connection& connection) : Connection(connection) {}
    // The nested rows the walk's deletes selected (the object's own row is its write's).
    uint64_t GetRemoved() const { return Removed; }
    Common::Error ProcessArray(const Common::Guid& owner, Por::Unit& property,
                               const ObjectTableSchema& nested, const std::string& path) override;
    Common::Error ProcessDictionary(const Common::Guid& owner, Por::Unit& property,
                                    const ObjectTableSchema& nested,
                                    const std::string& path) override;
    Common::Error ProcessUnit(Por::Unit& ownerKey, Por::Unit& property,
                              const ObjectTableSchema& child, bool childReadOnly,
                              const std::string& path) override;
    bool SkipProperty(const Por::ConstUnit& property) override { return !property.IsValid(); }
    Common::Error ProcessObject(Por::Unit& object, const ObjectTableSchema& schema) override;
    bool ProcessCache(Por::Unit& object, const ObjectTableSchema& schema,
                      const std::string& path) override;

protected:
    Data::Connection& Connection;
    uint64_t Removed = 0;
};

// Reads the object's row, then fills its nested properties from their tables or caches.
class SelectNestedTransaction : public NestedObjectTransaction {
public:
    explicit SelectNestedTransaction(Data::Connection& connection) : Connection(connection) {}
    Common::Error ProcessArray(const Common::Guid& owner, Por::Unit& property,
                               const ObjectTableSchema& nested, const std::string& path) override;
    Common::Error ProcessDictionary(const Common::Guid& owner, Por::Unit& property,
                                    const ObjectTableSchema& nested,
                                    const std::string& path) override;
    Common::Error ProcessUnit(Por::Unit& ownerKey, Por::Unit& property,
                              const ObjectTableSchema& child, bool childReadOnly,
                              const std::string& path) override;
    bool SkipProperty(const Por::ConstUnit&) override { return false; }
    Common::Error ProcessObject(Por::Unit& object, const ObjectTableSchema& schema) override;
    bool ProcessCache(Por::Unit& object, const ObjectTableSchema& schema,
                      const std::string& path) override;

private:
    Data::Connection& Connection;
};

// Compares the nested properties of the new state with the stored object; touches no table.
// Run with the nested-only flag only.
class CheckUpdatesNestedTransaction : public DeleteNestedTransaction {
public:
    CheckUpdatesNestedTransaction(Data::Connection& connection, Por::ConstUnit stored)
        : DeleteNestedTransaction(connection), Stored(std::move(stored)) {}
    Common::Error ProcessArray(const Common::Guid&, Por::Unit& property, const ObjectTableSchema&,
                               const std::string& path) override {
        return Compare(property, path);
    }
    Common::Error ProcessDictionary(const Common::Guid&, Por::Unit& property,
                                    const ObjectTableSchema&, const std::string& path) override {
        return Compare(property, path);
    }
    Common::Error ProcessUnit(Por::Unit&, Por::Unit& property, const ObjectTableSchema&, bool,
                              const std::string& path) override {
        return Compare(property, path);
    }
    bool IsChanged() const { return Changed; }

private:
    Common::Error Compare(const Por::ConstUnit& property, const std::string& path);

    Por::ConstUnit Stored;
    bool Changed = false;
};

}  // namespace Dml::Relational::Detail
