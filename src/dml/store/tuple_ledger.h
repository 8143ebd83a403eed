#pragma once
// The ledger of a tuple store (sqlite-v2, large-sqlite-v2 and postgresql, whose objects are
// tuples; sqlite-v1, whose objects are v1 rows with an image) for Relational::KeptObjects: what
// the store's committed transactions kept, by subject, as a digest of how the store holds each
// object. ReadBack reads the noted subjects back in batches of KeptReadBatch through a
// transaction of the store's reading back at the end (of an SQLite file, the file its path names
// then, Relational::ReadBackDatabase) and names each object missing or held otherwise. What is
// noted is kept on disk, not in memory: a private temporary SQLite file of the ledger's own (in
// SQLITE_TMPDIR or TMPDIR, else /var/tmp or /tmp; removed from the directory as it opens, so it
// goes with the process), written a batch of up to KeptNotesBatch objects at a time, so that
// the run's memory does not grow with the objects it writes. A note the file could not take
// makes ReadBack name the table as unreadable, every object noted counted as not known to be
// kept. The store makes its ledger, registers it (Relational::AddKeptLedger) and detaches it
// when it ends; a detached ledger reads nothing. Any thread.
#include "common/guid.h"
#include "por/unit/const_unit.h"
#include "dml/relational/relational_store.h"
#include "security/sha256.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace Dml {

class ObjectStoreTransaction;

// What the ledger keeps of an object a transaction wrote: its class and key as a line names
// them, and the digest of how the store holds it, bounded whatever the object holds.
struct KeptTuples {
    std::string Class;
    std::string Key;
    Security::Sha256Digest Digest{};
};

// What one transaction kept, by subject; nothing: it deleted the object.
using NotedTuples = std::map<Common::Guid, std::optional<KeptTuples>>;

// Subjects read back in one statement by the reading back at the end.
inline constexpr std::size_t KeptReadBatch = 500;
// The most objects a ledger holds in memory before it writes them to its file.
inline constexpr std::size_t KeptNotesBatch = 1000;

// The store a TupleLedger reads back through.
class LedgeredStore {
public:
    // A transaction of the reading back at the end, on a connection of the store's read-back
    // database.
    virtual Common::Error BeginReadingBack(
        std::unique_ptr<ObjectStoreTransaction>& transaction) = 0;
    // Reads the objects stored under the subjects of written (each with the digest of what was
    // written, as the store's notes take it) in one statement by the transaction
    // BeginReadingBack began, and answers in found each subject that holds a stored object:
    // nothing where its digest is the written one, else the object as text
    // (DescribeStoredObject). A subject that holds no stored object is not in found.
    virtual Common::Error ReadBackStored(
        const ObjectStoreTransaction& reading,
        const std::map<Common::Guid, Security::Sha256Digest>& written,
        std::map<Common::Guid, std::optional<std::string>>& found) = 0;

protected:
    ~LedgeredStore() = default;
};

// An object read back as a line shows it: its text on one line, at most a few hundred
// characters.
std::string DescribeStoredObject(const Por::ConstUnit& object);

class TupleLedger final : public Relational::KeptLedger {
public:
    // table: the store's table as the lines name it; changed: how a line says that an object came
    // back held otherwise than written.
    TupleLedger(LedgeredStore& store, std::string table, std::string changed);
    ~TupleLedger() override;

    void Detach();
    // Takes over what a committed transaction kept.
    void Merge(NotedTuples& noted);
    void ReadBack(Relational::KeptReport& report) override;
    uint64_t CountNoted() override;
    void Forget() override;

private:
    class Notes;

    // Writes Pending to the file (opened on first use); a failure is kept in Lost. Lock held.
    void Flush();

    std::mutex Lock;  // guards everything below
    LedgeredStore* Store;
    const std::string Table;
    const std::string Changed;
    // What was noted and not yet written to the file, by subject; nothing: deleted.
    NotedTuples Pending;
    std::unique_ptr<Notes> File;
    // The first failure of the file, and how many objects were noted since (their notes lost).
    Common::Error Failure;
    uint64_t Lost = 0;
};

}  // namespace Dml
