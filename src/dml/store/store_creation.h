#pragma once
// Store creation by protocol: the built-in protocols repository turns a DML connection string
// into the store type of its protocol over an opened and configured database, or opens a plain
// store database for a core (protocol detection, initial queries). A protocol word outside the
// table gives no store type and no database, so nothing is created for a misspelt protocol.
// The repository has no state and may be called from any thread; each call builds new objects
// owned by the caller.
#include "common/non_copyable.h"
#include "common/string.h"
#include "dml/api/connection_parameters.h"

#include <memory>
#include <string>
#include <vector>

namespace Data {
class Database;
}

namespace Dml {

class ObjectStore;
class ObjectStoreType;

class ProtocolsRepository : public Common::NonCopyable {
public:
    virtual ~ProtocolsRepository() = default;
    // Parses the text, then as the overload below.
    virtual std::unique_ptr<ObjectStoreType> CreateObjectStoreType(
        const Common::String& connectionString, const Common::String& homeDirectory) = 0;
    // The store type of the protocol; empty for a protocol outside the table. Failures of opening
    // and configuring the database or of building the store type are thrown. Others: the other
    // cores of the core's configuration, whose tables a relational core's opening watches where
    // they share its database.
    virtual std::unique_ptr<ObjectStoreType> CreateObjectStoreType(
        const ParsedConnectionString& connectionString, const Common::String& homeDirectory,
        const std::vector<ParsedConnectionString>& others) = 0;
    // A plain, unconfigured database: PostgreSQL for "postgresql…", else the SQLite file (its
    // directory is not created); empty for a protocol outside the table. "in-memory" throws
    // 0x00FC0001. The home directory is not used.
    virtual std::unique_ptr<Data::Database> CreateStoreDatabase(
        const ParsedConnectionString& connectionString, const Common::String& homeDirectory) = 0;
};

// Lets a core's owner wrap the created store and name the connection string it resolves to.
class DbConnectionString : public Common::NonCopyable {
public:
    virtual ~DbConnectionString() = default;
    virtual Common::String GetConnectionString() = 0;
};

class StoreCustomizer : public Common::NonCopyable {
public:
    virtual ~StoreCustomizer() = default;
    virtual std::unique_ptr<ObjectStore> CustomizeStore(std::unique_ptr<ObjectStore> store) = 0;
    virtual std::unique_ptr<DbConnectionString> ResolveConnectionString() = 0;
};

class ResolvedConnectionString final : public DbConnectionString {
public:
    explicit ResolvedConnectionString(Common::String text) : Text(std::move(text)) {}
    Common::String GetConnectionString() override { return Text; }

private:
    Common::String Text;
};

std::unique_ptr<ProtocolsRepository> CreateStaticProtocolsRepository();

// Whether the repository builds a store for the protocol word (the empty word of a bare path
// included).
bool IsKnownStoreProtocol(const Common::String& protocol);
// Whether a store of the protocol lives in an SQLite file of its own name (the empty word of a
// bare path, the v1 and v2 tuple-store words, "rel-sqlite"); the one answer every check, hold
// and opening of the tool takes.
bool IsSqliteFileProtocol(const Common::String& protocol);
// The word the "Info" table of an SQLite file holds when a store of the explicit protocol wrote
// it ("sqlite-v1" for the words whose files are v1 stores); empty for a protocol that keeps no
// tuple store in an SQLite file of its own (and for the empty word, whose file is detected).
std::string SqliteStoreProtocolOf(const Common::String& protocol);

}  // namespace Dml
