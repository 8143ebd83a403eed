/*
 * Turns tuples into inserts, updates and deletes run through named commands. The recorder and the
 * updater are thin shells around one Writer, which fetches a command, lets a binder visit the
 * tuple to fill the parameters, and executes it. An insert first sees that the subject and
 * predicate have ids and rows, then writes the main row and, where the registry asks for them, the
 * index and ordered rows; updates and deletes skip that first step. End comes last: it flushes
 * what is queued, answers the first failure or, without one, reports the counts.
 */
#include "dml/tuple_store/tuple_writer.h"

#include "common/number.h"
#include "db/data_connection.h"
#include "db/postgresql/pg_database.h"
#include "dml/tuple_store/murmur_hash.h"
#include "dml/tuples/indexed_predicate_registry.h"
#include "dml/tuples/registry_changes.h"

#include <cctype>
#include <string_view>

namespace Dml {

namespace ValueTypeSets {

// The three sets do not overlap, so the order in which callers test them does not matter. A type
// in none of them, such as 10 or 28, is bound as text and gets no index row.
bool IsNumeric(int t) { return (t >= 1 && t <= 9) || (t >= 19 && t <= 27); }
bool IsHashed(int t) { return t == 12 || t == 13 || t == 30 || t == 31; }
bool IsBinary(int t) {
    return t == 11 || t == 14 || t == 15 || t == 17 || t == 29 || t == 32;
}

}  // namespace ValueTypeSets

std::string SubjectText(const Common::Guid& subject) {
    std::string text = Common::GuidToText(subject);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // Digits and hyphens pass through unchanged, so "ab12-" becomes "AB12-".
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

namespace {

using namespace ValueTypeSets;

constexpr int NoValueType = Por::Flat::ValueType::None;

// The order is part of the contract: the binder asks for 0 to 3, and without names that number is
// the offset from FirstParameter.
const char* const TupleParameters[] = {"@subject", "@predicate", "@value", "@value_type"};
const char* const RowParameters[] = {"@id", "@value"};

// The index of the k-th parameter of a statement, by name or by position.
int ParameterIndex(Data::Command& command, const TupleWriterOptions& options,
                   const char* const* names, int k) {
    // By position, the value (k = 2) lands at index 2 when FirstParameter is 0 and at index 3 when
    // it is 1.
    return options.BindByName ? command.GetParameterIndex(names[k]) : options.FirstParameter + k;
}

// The subject whose id the writer resolved last. Id 0 means that nothing is cached yet, matching
// the registry's 0 for an unknown subject.
struct SubjectCache {
    Common::Guid Subject{};
    int32_t Id = 0;
};

// Binds one tuple into a statement: subject id, predicate id, value, value type.
class ParametersBinder final : public Por::Flat::TupleVisitor {
public:
    // Holds references to the command, cache and options, so a binder lives only for the one
    // Execute call that creates it.
    ParametersBinder(Data::Command& command, IndexedPredicateRegistry& registry, bool hash,
                     bool numbersAsText, const SubjectCache& cache,
                     const TupleWriterOptions& options)
        : Command(command),
          Registry(registry),
          Hash(hash),
          NumbersAsText(numbersAsText),
          Cache(cache),
          Options(options) {}

    void OnSubject(const Common::Guid& subject) override {
        // The test for a non-zero id keeps an all-zero GUID from matching the still empty cache.
        // After an insert the cache answers; an update or delete of another subject asks the
        // registry.
        const int32_t id = subject == Cache.Subject && Cache.Id != 0
                               ? Cache.Id
                               : Registry.FindSubjectId(subject);
        Command.BindInt64(Index(0), id);
    }
    void OnPredicate(const Por::Flat::TuplePredicate& predicate) override {
        Command.BindInt64(Index(1), Registry.FindPredicateId(predicate));
    }
    void OnValue(int valueType, const void* value, size_t length) override {
        // Remembered so that Execute can hand the type back and the caller can choose the index
        // command without visiting the tuple again.
        ValueType = valueType;
        const int index = Index(2);
        const char* bytes = static_cast<const char*>(value);
        // Empty values are taken first, whatever their type, so the number and binary branches
        // below see at least one byte. The hash of an empty text is bound where a hash is wanted,
        // an empty string elsewhere.
        if (length == 0) {
            if (Hash)
                Command.BindInt64(index, MurmurHash3_x86_32_Seed1("", 0));
            else
                Command.BindString(index, Common::String());
        } else if (valueType != NoValueType && IsNumeric(valueType) && !NumbersAsText) {
            // Above 2^63 - 1 an unsigned value is kept wrapped into the signed column.
            uint64_t number = 0;
            Common::CharsToUInt64(bytes, length, number);
            // For example, the text 18446744073709551615 (2^64 - 1) is bound as -1, and
            // 9223372036854775808 (2^63) as the lowest signed 64-bit value. A comparison against
            // this column has to wrap its operand the same way.
            Command.BindInt64(index, static_cast<int64_t>(number));
        } else if (valueType != NoValueType && IsBinary(valueType)) {
            Command.BindRawData(index, value, static_cast<int>(length));
        } else if (Hash) {
            Command.BindInt64(index, MurmurHash3_x86_32_Seed1(value, static_cast<uint32_t>(length)));
        } else {
            Command.BindNarrowString(index, bytes, static_cast<int>(length));
        }
        // The type is bound for empty values too, so the row still tells an empty text from an
        // empty value of another type.
        Command.BindInt32(Index(3), valueType);
    }

    int ValueType = NoValueType;

private:
    int Index(int k) { return ParameterIndex(Command, Options, TupleParameters, k); }

    Data::Command& Command;
    IndexedPredicateRegistry& Registry;
    const bool Hash;
    const bool NumbersAsText;
    const SubjectCache& Cache;
    const TupleWriterOptions& Options;
};

class SubjectReader final : public Por::Flat::NullTupleVisitor {
public:
    void OnSubject(const Common::Guid& subject) override { Subject = subject; }
    Common::Guid Subject{};
};

// Keeps a pointer, not a copy: it may be used only while the visited tuple stands, and is null
// until a predicate has been visited.
class PredicateReader final : public Por::Flat::NullTupleVisitor {
public:
    void OnPredicate(const Por::Flat::TuplePredicate& predicate) override {
        Predicate = &predicate;
    }
    const Por::Flat::TuplePredicate* Predicate = nullptr;
};

class Writer {
public:
    Writer(Data::CommandRegistry& commands, IndexedPredicateRegistry& registry,
           RegistryChanges& changes, const TupleWriterOptions& options)
        : Commands(commands), Registry(registry), Changes(changes), Options(options) {}

    void Insert(const Por::Flat::Tuple& tuple) {
        if (Failed())
            return;
        // Must come before the main row: it gives the subject and predicate the ids that the row
        // binds, and sends their own rows ahead of it.
        if (!EnsureSubject(tuple) || !EnsurePredicate(tuple))
            return;
        // Binds numbers as text and returns the value type, which the index step below depends on.
        const int type = Execute(tuple, "InsertTuple", false, true);
        if (Failed())
            return;
        // Counts tuples with an indexed predicate, including those whose value type gets no index
        // row.
        if (Registry.IsPredicateIndexed(tuple)) {
            WriteIndex(tuple, type, "InsertNumericTuple", "InsertStringTuple");
            ++InsertedIndex;
        }
        // Failure is tested again because the index statement may just have failed.
        if (!Failed() && Registry.IsPredicateOrdered(tuple))
            Execute(tuple, "InsertOrderedTuple", false);
        ++Inserted;
    }

    // Registers nothing: the subject and predicate ids are whatever the registry answers, so both
    // should already be known there.
    void Update(const Por::Flat::Tuple& tuple) {
        if (Failed())
            return;
        SubjectReader subject;
        tuple.VisitSubject(subject);
        // Kept for the statistics, which name the last updated subject when the updater ends.
        LastUpdated = subject.Subject;
        const int type = Execute(tuple, "UpdateTuple", false, true);
        if (Failed())
            return;
        if (Registry.IsPredicateIndexed(tuple)) {
            WriteIndex(tuple, type, "UpdateNumericTuple", "UpdateStringTuple");
            ++UpdatedIndex;
        }
        if (!Failed() && Registry.IsPredicateOrdered(tuple))
            Execute(tuple, "UpdateOrderedTuple", false);
        ++Updated;
    }

    // Takes the same steps as Update, also without registering ids. The tuple must carry the value
    // type it was stored with, since that type chooses the index table's command.
    void Delete(const Por::Flat::Tuple& tuple) {
        if (Failed())
            return;
        const int type = Execute(tuple, "DeleteTuple", false, true);
        if (Failed())
            return;
        if (Registry.IsPredicateIndexed(tuple)) {
            WriteIndex(tuple, type, "DeleteNumericTuple", "DeleteStringTuple");
            ++DeletedIndex;
        }
        if (!Failed() && Registry.IsPredicateOrdered(tuple))
            Execute(tuple, "DeleteOrderedTuple", false);
        ++Deleted;
    }

    bool Failed() const { return !Result.IsSuccess(); }

    // Sends what the writer queued; its first failure is kept like any other.
    void Flush() {
        // Without queueing Last stays null and nothing is sent here.
        if (Last && Options.FlushAtEnd)
            Keep(Data::PostgreSQL::FlushQueued(*Last));
    }

    Common::Error Result;
    Common::Guid LastUpdated{};
    uint32_t Inserted = 0, InsertedIndex = 0, Updated = 0, UpdatedIndex = 0, Deleted = 0,
             DeletedIndex = 0;

private:
    std::shared_ptr<Data::Command> Fetch(const char* name) {
        std::shared_ptr<Data::Command> command = Commands.GetCommand(name);
        // The multi-row mode goes by the command's name, so a new command starting with "Insert"
        // gets it too, while "EnsurePredicate" and the update and delete commands are queued
        // singly.
        if (Options.QueueStatements) {
            Data::PostgreSQL::SetQueued(*command, true);
            // The inserts of one row each: an object's rows travel as multi-row INSERTs.
            if (std::string_view(name).starts_with("Insert"))
                Data::PostgreSQL::SetQueuedRows(*command, true);
            Last = command;
        }
        // The registry's command is reused from tuple to tuple, so values bound for the previous
        // one are cleared first.
        command->ClearBindings();
        return command;
    }

    // Type 5 runs the numeric command, type 12 the hashed one, and type 11 neither. The hash flag
    // changes a numeric binding only when the value is empty.
    void WriteIndex(const Por::Flat::Tuple& tuple, int type, const char* numeric,
                    const char* hashed) {
        if (type == NoValueType)
            return;
        if (IsNumeric(type))
            Execute(tuple, numeric, Options.HashOnClient);
        else if (IsHashed(type))
            Execute(tuple, hashed, Options.HashOnClient);
    }

    // Keeps the first failure; a failed writer runs nothing more.
    void Keep(Common::Error result) {
        if (Result.IsSuccess())
            Result = std::move(result);
    }

    // NormTuple keeps every value as the text the tuple carries, numbers included: an unsigned
    // number above 2^63 - 1 keeps its own digits there, while the index tables hold it wrapped.
    int Execute(const Por::Flat::Tuple& tuple, const char* name, bool hash,
                bool numbersAsText = false) {
        std::shared_ptr<Data::Command> command = Fetch(name);
        ParametersBinder binder(*command, Registry, hash, numbersAsText, Cache, Options);
        // Fills all parameters by visiting the tuple, so it has to precede the execution; the
        // binder's ValueType is valid only afterwards.
        tuple.Accept(binder);
        Keep(command->Execute());
        return binder.ValueType;
    }

    bool EnsureSubject(const Por::Flat::Tuple& tuple) {
        SubjectReader reader;
        tuple.VisitSubject(reader);
        // Consecutive tuples of one object stop here after the first. Only one subject is held, so
        // tuples alternating between two subjects ask the registry each time.
        if (Cache.Id != 0 && reader.Subject == Cache.Subject)
            return true;
        int32_t id = Registry.FindSubjectId(reader.Subject);
        if (id == 0) {
            id = Changes.RegisterSubject(reader.Subject);
            std::shared_ptr<Data::Command> command = Fetch("InsertSubject");
            command->BindInt64(ParameterIndex(*command, Options, RowParameters, 0), id);
            command->BindNarrowString(ParameterIndex(*command, Options, RowParameters, 1),
                                      SubjectText(reader.Subject));
            Keep(command->Execute());
        }
        // Set even if the insert of the row failed; the writer then runs nothing more, so the id
        // is not used.
        Cache.Subject = reader.Subject;
        Cache.Id = id;
        return !Failed();
    }

    // Three cases: an unknown predicate is registered and inserted, a known one whose row may not
    // be committed is written again with "EnsurePredicate", and for the rest name stays null and
    // no statement runs.
    bool EnsurePredicate(const Por::Flat::Tuple& tuple) {
        PredicateReader reader;
        tuple.VisitPredicate(reader);
        int32_t id = Registry.FindPredicateId(*reader.Predicate);
        const char* name = nullptr;
        std::string text;
        if (id == 0) {
            text = Registry.RenderPredicate(*reader.Predicate);
            id = Changes.RegisterPredicate(text);
            name = "InsertPredicate";
        } else if (Options.EnsurePredicateRows && Changes.NeedsPredicateRow(id)) {
            // Registered by a transaction that may not have committed: this one writes the
            // row too, so that its own tuples never point at a missing predicate.
            text = Registry.RenderPredicate(*reader.Predicate);
            name = "EnsurePredicate";
        }
        if (name) {
            std::shared_ptr<Data::Command> command = Fetch(name);
            command->BindInt64(ParameterIndex(*command, Options, RowParameters, 0), id);
            command->BindNarrowString(ParameterIndex(*command, Options, RowParameters, 1), text);
            Keep(command->Execute());
            // Marked only after success, so a failed statement does not make the transaction
            // believe that the row exists.
            if (!Failed())
                Changes.PredicateRowWritten(id);
        }
        return !Failed();
    }

    Data::CommandRegistry& Commands;
    IndexedPredicateRegistry& Registry;
    RegistryChanges& Changes;
    // A copy, unlike the borrowed members above, so the caller's options may go away once the
    // writer is built.
    const TupleWriterOptions Options;
    SubjectCache Cache;
    std::shared_ptr<Data::Command> Last;  // the last queued command, to flush through
};

class RecorderImpl final : public TupleInserter {
public:
    RecorderImpl(Data::CommandRegistry& commands, IndexedPredicateRegistry& registry,
                 RegistryChanges& changes, std::shared_ptr<TupleStoreStats> stats,
                 const TupleWriterOptions& options)
        : Impl(commands, registry, changes, options), Stats(std::move(stats)) {
        // Goes through the member because the parameter has been moved from. The statistics are
        // used without a null test, so they must be given.
        Stats->OnRecorderCreated();
    }

    // Returns false whatever happened; a failure shows only in the answer of End.
    bool Process(const Por::Flat::Tuple& tuple) override {
        Impl.Insert(tuple);
        return false;
    }
    void Finish() override {}
    Common::Error End() override {
        // Flushing precedes the failure test because a queued statement's error may surface only
        // then. The counts are reported for a successful recorder alone.
        Impl.Flush();
        if (Impl.Failed())
            return Impl.Result;
        Stats->OnRecorderEnd(Impl.Inserted, Impl.InsertedIndex);
        return Common::Error();
    }

private:
    Writer Impl;
    std::shared_ptr<TupleStoreStats> Stats;
};

class UpdaterImpl final : public DiffWriter {
public:
    // Each updater has a Writer of its own, and so its own subject cache, counts and first
    // failure, shared by its inserts, updates and deletes.
    UpdaterImpl(Data::CommandRegistry& commands, IndexedPredicateRegistry& registry,
                RegistryChanges& changes, std::shared_ptr<TupleStoreStats> stats,
                const TupleWriterOptions& options)
        : Impl(commands, registry, changes, options), Stats(std::move(stats)) {
        Stats->OnUpdaterCreated();
    }

    void Insert(const Por::Flat::Tuple& tuple) override { Impl.Insert(tuple); }
    void Update(const Por::Flat::Tuple& tuple) override { Impl.Update(tuple); }
    void Delete(const Por::Flat::Tuple& tuple) override { Impl.Delete(tuple); }
    // Follows the recorder's order: flush, test for failure, then report.
    Common::Error End() override {
        Impl.Flush();
        if (Impl.Failed())
            return Impl.Result;
        Stats->OnUpdaterEnd(Impl.LastUpdated, Impl.Inserted, Impl.Updated, Impl.UpdatedIndex,
                            Impl.Deleted);
        return Common::Error();
    }

private:
    Writer Impl;
    std::shared_ptr<TupleStoreStats> Stats;
};

}  // namespace

// The commands, registry and changes are kept by reference and must outlive the returned recorder;
// the statistics are shared.
std::shared_ptr<TupleInserter> CreateTupleRecorder(Data::CommandRegistry& commands,
                                                   IndexedPredicateRegistry& registry,
                                                   RegistryChanges& changes,
                                                   std::shared_ptr<TupleStoreStats> stats,
                                                   const TupleWriterOptions& options) {
    return std::make_shared<RecorderImpl>(commands, registry, changes, std::move(stats), options);
}

std::shared_ptr<DiffWriter> CreateTupleUpdater(Data::CommandRegistry& commands,
                                               IndexedPredicateRegistry& registry,
                                               RegistryChanges& changes,
                                               std::shared_ptr<TupleStoreStats> stats,
                                               const TupleWriterOptions& options) {
    return std::make_shared<UpdaterImpl>(commands, registry, changes, std::move(stats), options);
}

}  // namespace Dml
