/*
 * Follows operation units from building to running: the helpers at the top fill operation objects
 * and take their units, MakeOperations turns such a unit into store operations, and
 * ExecuteObjectStoreBatch runs them. OperationObjectsTest supplies a store holding b and c/red and
 * compares two strings: the calls that reached the transaction, logged by RecordingTransaction,
 * and the objects left afterwards, from State. Run starts a fresh log each time, while the store
 * keeps its changes until Reset. The remaining tests look at the units themselves: the default
 * templates, the errors for malformed units, and what the field setters write.
 */
#include "dml/store/operation_objects.h"

#include "dml/api/delegating_store.h"
#include "dml/api/object_key.h"
#include "dml/store/memory_object_store.h"
#include "dml/store/store_creation.h"
#include "por/unit/array_operations.h"
#include "por/diff/diff_builder.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_equality.h"
#include "serialize/por_serializer.h"
#include "store_test_support.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <functional>

namespace OperationTest {

using namespace StoreTest;
namespace Op = Dml::Operation;

using Shared = std::shared_ptr<const Por::View::Unit>;

// Takes over the unit; the operation setters and the ConstUnit handles here work with shared
// ownership, while the building helpers return a UnitPtr.
Shared Share(UnitPtr unit) { return Shared(std::move(unit)); }

// The unit of a finished operation object.
template <typename Kind>
UnitPtr Finished(const std::function<void(Kind&)>& fill) {
    // The object starts as the template of its kind, so a field that `fill` leaves alone keeps the
    // template's "Nil" mark and is still present in the result.
    Kind operation(Factory());
    fill(operation);
    return operation.CopyBranch();
}

UnitPtr CreateOf(const Por::Unit& object) {
    return Finished<Op::CreateObject>(
        [&](auto& o) { Op::SetUnitField(o, Op::Field::Object, object.ShareUnit()); });
}
UnitPtr StoreOrUpdateOf(const Por::Unit& object) {
    return Finished<Op::StoreOrUpdate>(
        [&](auto& o) { Op::SetUnitField(o, Op::Field::Object, object.ShareUnit()); });
}
UnitPtr DeleteOf(uint32_t rank) {
    return Finished<Op::DeleteObject>(
        [&](auto& o) { Op::SetUnitField(o, Op::Field::Key, KeyOf(rank).ShareUnit()); });
}
UnitPtr UpdateOf(uint32_t rank, UnitPtr patch) {
    // Converted before the lambda is made, because the setter takes a shared pointer and `patch`
    // can be moved from only once.
    Shared shared = Share(std::move(patch));
    return Finished<Op::UpdateObject>([&](auto& o) {
        Op::SetUnitField(o, Op::Field::Key, KeyOf(rank).ShareUnit());
        Op::SetUnitField(o, Op::Field::Patch, shared);
    });
}
UnitPtr BatchOfShared(const std::vector<Shared>& elements) {
    return Finished<Op::BatchOperation>([&](auto& o) { o.SetOperations(elements); });
}
template <typename... Elements>
UnitPtr BatchOf(Elements... elements) {
    // A braced list is evaluated from left to right, so the operations stand in the batch in the
    // order of the arguments. With no arguments the batch gets an empty array.
    return BatchOfShared({Share(std::move(elements))...});
}

// "code|message|function|trace level" of the error the call raises, "no error" otherwise.
std::string Raised(const std::function<void()>& call) {
    try {
        call();
    } catch (const Common::Error& error) {
        // GetInfo may give null, in which case the function part is empty and the trace level
        // reads 0.
        const Common::ErrorInfo* info = error.GetInfo();
        char code[16];
        // Eight hex digits with leading zeros plus the terminator need nine of the sixteen bytes.
        // An unknown kind, for example, reads "00FC0001|Unknown operation
        // definition|MakeOperation|1".
        snprintf(code, sizeof code, "%08X", error.GetCode());
        return std::string(code) + "|" + Common::ToUtf8(error.GetMessage()) + "|" +
               (info ? info->Function : "") + "|" +
               std::to_string(info ? info->Ops->GetNumberParameter(info, "TraceLevel") : 0);
    }
    return "no error";
}

// Records what the store operations ask of the transaction, as "create a", "delete 2",
// "update 3", "read 4", "read", and passes everything on to the inner store.
class RecordingTransaction final : public Dml::DelegatingObjectStoreTransaction {
public:
    // The log is kept by reference, so the caller's string has to outlive the transaction.
    RecordingTransaction(std::unique_ptr<Dml::ObjectStoreTransaction> inner, std::string& log)
        : DelegatingObjectStoreTransaction(std::move(inner)), Log(log) {}

    Common::Error CreateObject(const Por::Unit& object,
                               const std::shared_ptr<Dml::StoreModificationResult>& r) override {
        // Noted before the call is passed on, so a call that the inner store refuses still shows
        // in the log. The other overrides keep the same order.
        Note("create " + NameOf(object));
        return DelegatingObjectStoreTransaction::CreateObject(object, r);
    }
    Common::Error UpdateObject(const Por::ConstUnit& key, const Por::Unit& patch,
                               const std::shared_ptr<Dml::StoreModificationResult>& r) override {
        Note("update " + RankOf(key));
        return DelegatingObjectStoreTransaction::UpdateObject(key, patch, r);
    }
    Common::Error DeleteObject(const Por::ConstUnit& key,
                               const std::shared_ptr<Dml::StoreModificationResult>& r) override {
        Note("delete " + RankOf(key));
        return DelegatingObjectStoreTransaction::DeleteObject(key, r);
    }
    Common::Error ReadObjects(const Dml::ReportSpecification& specification,
                              Dml::ObjectConsumer& consumer) const override {
        Note("read");
        return DelegatingObjectStoreTransaction::ReadObjects(specification, consumer);
    }
    Common::Error ReadObject(const Por::ConstUnit& key,
                             Dml::ObjectConsumer& consumer) const override {
        Note("read " + RankOf(key));
        return DelegatingObjectStoreTransaction::ReadObject(key, consumer);
    }

private:
    static std::string RankOf(const Por::ConstUnit& key) {
        // An invalid key is logged as "-", since no GUID is computed for it.
        if (!key.IsValid())
            return "-";
        // Turns the key's GUID back into the rank that KeyOf was given: a first Data4 byte of 0x80
        // prints as 3. It holds just for keys built by the test helpers; any other key prints an
        // unrelated number.
        return std::to_string(Dml::ComputeKeyGuid(key).Data4[0] - 0x7D);
    }
    // Const because the read overrides are const; it can still append, since the constness of the
    // object does not reach the string behind the reference.
    void Note(const std::string& entry) const { Log += (Log.empty() ? "" : ", ") + entry; }
    std::string& Log;
};

// Wraps each transaction that the inner store begins, so whatever a batch does through this store
// lands in the one log. Both the inner store and the log are borrowed and must outlive it.
class RecordingStore final : public Dml::ObjectStore {
public:
    RecordingStore(Dml::ObjectStore& inner, std::string& log) : Inner(inner), Log(log) {}
    Common::Error BeginTransaction(std::unique_ptr<Dml::ObjectStoreTransaction>& tx) override {
        std::unique_ptr<Dml::ObjectStoreTransaction> inner;
        const Common::Error error = Inner.BeginTransaction(inner);
        // On failure `tx` is left as it was and the inner error is returned, so no wrapper is ever
        // built around a missing transaction.
        if (error.GetCode() == 0)
            tx = std::make_unique<RecordingTransaction>(std::move(inner), Log);
        return error;
    }

private:
    Dml::ObjectStore& Inner;
    std::string& Log;
};

// Each test starts with its own freshly filled store, and tests that loop over cases call Reset to
// get back to "b c/red". Objects are told apart by rank: b has 2 and c has 3, which are the
// numbers seen in the recorded calls.
class OperationObjectsTest : public ::testing::Test {
protected:
    OperationObjectsTest() { Reset(); }

    // A new in-memory store holding b and c/red.
    void Reset() { Reset(Dml::CreateInMemoryObjectStoreType()); }

    // A new store of the type holding b and c/red, committed.
    void Reset(std::unique_ptr<Dml::ObjectStoreType> type) {
        // The old store goes before the type that made it is replaced, and the new one is created
        // from the type now held in the member.
        Store.reset();
        Type = std::move(type);
        Store = Type->CreateObjectStore(*Patterns, "");
        std::unique_ptr<Dml::ObjectStoreTransaction> writer;
        EXPECT_EQ(Store->BeginTransaction(writer).GetCode(), 0u);
        EXPECT_EQ(writer->CreateObject(Object(2, u"b"), nullptr).GetCode(), 0u);
        EXPECT_EQ(writer->CreateObject(Object(3, u"c", "Colour", Str(u"red")), nullptr).GetCode(),
                  0u);
        // Run and State each begin transactions of their own, so the starting objects are
        // committed here and do not hang on this writer.
        EXPECT_EQ(writer->Commit().GetCode(), 0u);
    }

    // Runs the operations of the unit as one batch; answers the calls the batch made.
    std::string Run(const Por::ConstUnit& unit) {
        // Declared before the store that refers to it, so it is destroyed after that store.
        std::string log;
        RecordingStore store(*Store, log);
        // An error raised here leaves Run as an exception; the expectation below covers just the
        // errors that the batch returns when it runs.
        Dml::ObjectStoreOperations operations = Op::MakeOperations(unit);
        EXPECT_EQ(Dml::ExecuteObjectStoreBatch(operations, store).GetCode(), 0u) << log;
        return log;
    }

    // "name" or "name/Colour" of every stored object, sorted: stores differ in their order.
    std::string State() {
        NameCollector all;
        std::unique_ptr<Dml::ObjectStoreTransaction> reader;
        EXPECT_EQ(Store->BeginTransaction(reader).GetCode(), 0u);
        // Every object has a name; a pattern without items selects nothing in a tuple store.
        EXPECT_EQ(reader->ReadObjects(Specification(Comp("Name", Nil())), all).GetCode(), 0u);
        std::vector<std::string> entries;
        for (const Por::Unit& object : all.Objects) {
            std::string entry = NameOf(object);
            // An object without a colour gives a handle that is not valid, and its entry stays the
            // bare name: b next to c/red.
            const Por::ConstUnit colour = object.GetProperty(Por::Title("Colour"));
            if (colour.IsValid())
                entry += "/" + NameOf(Por::Unit(Comp("Name", colour.CopyUnit())));
            // The entry is complete before it is stored, so the sort compares whole texts such as
            // "b/pink" and the expected strings list the objects by name.
            entries.push_back(std::move(entry));
        }
        std::sort(entries.begin(), entries.end());
        std::string state;
        for (const std::string& entry : entries)
            state += (state.empty() ? "" : " ") + entry;
        return state;
    }

    // Declared first for two reasons: it is ready when the constructor body calls Reset, and
    // members are destroyed in reverse order, so it outlives the type and the store created with
    // it.
    std::unique_ptr<Dml::PatternFactory> Patterns = Dml::CreateUnitMatchPatternFactory();
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::ObjectStore> Store;
};

// The nested batch below, on the in-memory store and on an SQLite v2 file.
class NestedBatchTest : public OperationObjectsTest, public ::testing::WithParamInterface<bool> {
protected:
    // Runs after the base constructor has already made an in-memory store. With the parameter
    // false that store is kept; with true it is replaced by one on a file inside Dir, filled with
    // the same two objects.
    void SetUp() override {
        if (GetParam())
            Reset(Dml::CreateStaticProtocolsRepository()->CreateObjectStoreType(
                Common::FromUtf8("sqlite-v2://" + Dir.File("dml.db3")),
                Common::FromUtf8(Dir.Path())));
    }
    // The store's file goes with the directory, after the store is closed.
    void TearDown() override {
        // Has to be done by hand: Dir belongs to the derived class and is destroyed before the
        // members of the base, so otherwise the directory would be removed while the store still
        // had its file open.
        Store.reset();
        Type.reset();
    }
    TestSupport::TempDir Dir;
};
// Bool() yields false and true, which the lambda turns into the readable suffixes InMemory and
// SqliteV2.
INSTANTIATE_TEST_SUITE_P(Stores, NestedBatchTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "SqliteV2" : "InMemory");
                         });

TEST_P(NestedBatchTest, NestedBatchRunsItsLeavesInPreOrder) {
    // The store holds b and c; the batch creates a, deletes b, paints c and stores d.
    UnitPtr paint = Por::MakePackedDiff(Object(3, u"c", "Colour", Str(u"red")).GetUnit(),
                                              Object(3, u"c", "Colour", Str(u"blue")).GetUnit(),
                                              Factory());
    // Three elements, the second of them a batch of two: the depth-first order is create a, delete
    // b, update c, store d.
    const Por::ConstUnit batch(Share(BatchOf(
        CreateOf(Object(1, u"a")), BatchOf(DeleteOf(2), UpdateOf(3, std::move(paint))),
        StoreOrUpdateOf(Object(4, u"d", "Colour", Str(u"green"))))));
    ASSERT_TRUE(Op::IsOperation(batch));
    ASSERT_TRUE(Op::IsBatchOperation(batch));
    // Counts the leaves, 1 + 2 + 1; neither the outer nor the inner batch becomes an operation of
    // its own.
    EXPECT_EQ(Op::MakeOperations(batch).size(), 4u);
    // The packed diff goes out as one update with no read before it. Storing d first reads rank 4
    // and, since that finds nothing, turns into a create.
    EXPECT_EQ(Run(batch), "create a, delete 2, update 3, read 4, create d");
    EXPECT_EQ(State(), "a c/blue d/green");
}

TEST_F(OperationObjectsTest, OperationsOutliveTheUnitTheyWereMadeOf) {
    // Updates and deletes keep their key shared, not copied: the batch's tree must stay alive.
    Dml::ObjectStoreOperations operations;
    {
        // One delete sits a level deeper than the update, so keys from both levels of the tree are
        // in use after `batch` has gone out of scope.
        const Por::ConstUnit batch(Share(
            BatchOf(BatchOf(DeleteOf(2)), UpdateOf(3, Comp("Colour", Str(u"blue"))))));
        operations = Op::MakeOperations(batch);
    }
    // Calls the executor directly because Run would make the operations itself, while the unit was
    // still alive.
    EXPECT_EQ(Dml::ExecuteObjectStoreBatch(operations, *Store).GetCode(), 0u);
    EXPECT_EQ(State(), "c/blue");
}

TEST_F(OperationObjectsTest, EveryKindBecomesItsStoreOperation) {
    // The null pointer passed as `tag` merely carries the class to the generic lambda, which reads
    // its type and never dereferences it.
    const auto objectKind = [](auto tag, const Por::Unit& object) {
        using Kind = std::remove_pointer_t<decltype(tag)>;
        return Finished<Kind>(
            [&](Kind& o) { Op::SetUnitField(o, Op::Field::Object, object.ShareUnit()); });
    };
    // Same rank as the stored c but another colour, so c/grey in the state proves an update and
    // c/red proves that nothing was written. Rank 5 below is not in the store.
    const Por::Unit stored = Object(3, u"c", "Colour", Str(u"grey"));
    const Por::Unit fresh = Object(5, u"e", "Colour", Str(u"white"));
    struct Case {
        const char* Name;
        UnitPtr Operation;
        const char* Calls;
        const char* State;
    };
    // Not const, because running a case moves its unit out; each case can therefore be run just
    // once.
    Case cases[] = {
        {"store or consolidate, stored", objectKind((Op::StoreOrConsolidate*)nullptr, stored),
         "read 3, update 3", "b c/grey"},
        {"create if not exist, stored", objectKind((Op::CreateIfNotExist*)nullptr, stored),
         "read 3", "b c/red"},
        {"create if not exist, absent", objectKind((Op::CreateIfNotExist*)nullptr, fresh),
         "read 5, create e", "b c/red e/white"},
        {"consolidate if exists, absent", objectKind((Op::ConsolidateIfExists*)nullptr, fresh),
         "read 5", "b c/red"},
        {"consolidate if exists, stored", objectKind((Op::ConsolidateIfExists*)nullptr, stored),
         "read 3, update 3", "b c/grey"},
        // A hand-written patch is laid over the stored object and sent as the packed diff.
        {"update by pattern",
         Finished<Op::UpdateByPattern>([](auto& o) {
             // The expected calls show the three stages: "read" finds the objects that match,
             // "read 2" fetches b to lay the patch over it, and "update 2" sends the result.
             o.SetPattern(Share(Comp("Name", Str(u"b"))));
             o.SetPatch(Share(Comp("Colour", Str(u"pink"))));
         }),
         "read, read 2, update 2", "b/pink c/red"},
        {"delete by pattern",
         Finished<Op::DeleteByPattern>([](auto& o) {
             // Set through the general setter, by field name. The options are an empty composite;
             // without the field the unit is refused, as a case further down shows.
             Op::SetUnitField(o, Op::Field::Pattern, Share(Comp("Colour", Str(u"red"))));
             Op::SetUnitField(o, Op::Field::Options, Share(Comp()));
         }),
         "read, delete 3", "b"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case writes to the store, so each begins again with b and c/red.
        Reset();
        EXPECT_EQ(Run(Por::ConstUnit(Share(std::move(c.Operation)))), c.Calls);
        EXPECT_EQ(State(), c.State);
    }
}

// The templates of the eleven classes, in the order of TemplatesOfEveryClass's table.
const char* const TemplateGolden = R"( Root (Composite)
   [Is (Common::String) = Dml::Operation::Definition]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::CreateObject]
   [Is (Common::String) = Dml::Operation::Definition]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Object (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::Definition]
   [Is (Common::String) = Dml::Operation::UpdateObject]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Key (NIL)
     [Nil (NIL)]
   Patch (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::Definition]
   [Is (Common::String) = Dml::Operation::DeleteObject]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Key (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::Definition]
   [Is (Common::String) = Dml::Operation::UpdateByPattern]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Patch (NIL)
     [Nil (NIL)]
   Pattern (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::Definition]
   [Is (Common::String) = Dml::Operation::DeleteByPattern]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Options (NIL)
     [Nil (NIL)]
   Pattern (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::Definition]
   [Is (Common::String) = Dml::Operation::StoreOrUpdate]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Object (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::Definition]
   [Is (Common::String) = Dml::Operation::StoreOrConsolidate]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Object (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::CreateIfNotExist]
   [Is (Common::String) = Dml::Operation::Definition]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Object (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::ConsolidateIfExists]
   [Is (Common::String) = Dml::Operation::Definition]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Object (NIL)
     [Nil (NIL)]
 Root (Composite)
   [Is (Common::String) = Dml::Operation::BatchOperation]
   [Is (Common::String) = Dml::Operation::Definition]
   ID (Common::Guid) = 00000000-0000-0000-0000-000000000000
     [Nil (NIL)]
     [PrimaryKey (NIL)]
   Operations (Array)
     [Nil (NIL)]
)";

// Checks the class while collecting its entry: the pointer for the identity test and the dump for
// the golden text.
template <typename Kind>
std::pair<const Por::View::Unit*, std::string> TemplateOf() {
    // A new object starts as the template and answers the one process-wide default unit.
    Kind object(*Por::GetDefaultUnitFactory());
    EXPECT_EQ(object.DefaultValue(), Kind::DefaultUnit());
    // Compares content where the line above compares addresses: the new object's branch is equal
    // to the default unit, which it may then change for itself.
    EXPECT_TRUE(Por::Util::UnitsEqual(object.Branch(), *Kind::DefaultUnit()));
    return {Kind::DefaultUnit(), Dump(*Kind::DefaultUnit())};
}

TEST(OperationTemplates, TemplatesOfEveryClass) {
    // The order has to match TemplateGolden, since the dumps are joined into one text, and
    // BatchOperation has to stay at index 10 for the last check.
    const std::pair<const Por::View::Unit*, std::string> templates[] = {
        TemplateOf<Op::Definition>(),         TemplateOf<Op::CreateObject>(),
        TemplateOf<Op::UpdateObject>(),       TemplateOf<Op::DeleteObject>(),
        TemplateOf<Op::UpdateByPattern>(),    TemplateOf<Op::DeleteByPattern>(),
        TemplateOf<Op::StoreOrUpdate>(),      TemplateOf<Op::StoreOrConsolidate>(),
        TemplateOf<Op::CreateIfNotExist>(),   TemplateOf<Op::ConsolidateIfExists>(),
        TemplateOf<Op::BatchOperation>(),
    };
    std::string all;
    for (const auto& entry : templates) {
        all += entry.second;
        EXPECT_TRUE(Op::IsOperation(Por::ConstUnit(*entry.first)));
    }
    EXPECT_EQ(all, TemplateGolden);
    // Asked for again after the other classes were used, it must still be the same address, not
    // just an equal unit.
    EXPECT_EQ(Op::BatchOperation::DefaultUnit(), templates[10].first);
}

// Element `index` of the unit's "Operations" array.
const Por::View::Unit& OperationAt(const Por::View::Unit& batch, uint64_t index) {
    // The index is not checked here; callers know the array's size from a check made beforehand.
    return *Por::GetArrayElement(Por::Util::GetViewProperty(batch, Op::Field::Operations).GetUnit(),
                                 index);
}

// Removes the field altogether, which differs from leaving it at the template's "Nil": create
// without Object is refused, while create with the template's Nil is accepted by MakeOperations.
UnitPtr Without(UnitPtr unit, const Por::Title& field) {
    Por::Util::DeletePropertyByName(*unit, field);
    return unit;
}

// Adds one "Is" name and nothing else of the template. On a bare composite it is the only kind
// name; on a finished operation it comes on top of the names already there.
UnitPtr NamedOnly(const char16_t* typeName, UnitPtr unit) {
    return WithTrait(std::move(unit), "Is", Str(typeName));
}

// Both are in the format of Raised: code, message, raising function and trace level.
const std::string ArgumentMissing = "00FC0001|Cannot find operation argument!|GetArgument|1";
const std::string UnknownKind = "00FC0001|Unknown operation definition|MakeOperation|1";

TEST_F(OperationObjectsTest, UnitsThatAreNotPlainOperations) {
    struct Case {
        const char* Name;
        std::function<Por::ConstUnit()> Unit;
        // Matched as a prefix, so a long message may be given by its beginning.
        std::string Made;       // the operation count, or the error MakeOperations raises
        // Null means the case is not run at all; an empty string means it is run and must make no
        // call to the store.
        const char* Calls;      // what the operations ask of the store, when run
    };
    // The handle shares ownership of the unit, so the value a case returns keeps its own tree
    // alive.
    const auto handle = [](UnitPtr unit) { return Por::ConstUnit(Share(std::move(unit))); };
    const Case cases[] = {
        {"an empty batch", [&] { return handle(BatchOf()); }, "0", ""},
        {"a batch without Operations",
         [&] { return handle(Without(BatchOf(CreateOf(Object(1, u"a"))), Op::Field::Operations)); },
         "0", ""},
        {"an empty handle", [] { return Por::ConstUnit(); }, "0", ""},
        {"a handle that does not resolve",
         [&] { return handle(Comp()).GetProperty(Por::Title("missing")); }, "0", ""},
        {"a bare definition",
         [&] { return handle(NamedOnly(Op::TypeName::Definition.c_str(), Comp())); },
         UnknownKind, nullptr},
        {"create without Object",
         [&] { return handle(Without(CreateOf(Object(1, u"a")), Op::Field::Object)); },
         ArgumentMissing, nullptr},
        {"create still holding the template's Nil",
         [&] { return handle(Finished<Op::CreateObject>([](auto&) {})); }, "1", nullptr},
        {"two kinds: create comes first",
         [&] {
             // The unit is complete for both kinds, with an Object for the create and a Key for
             // the delete. One operation comes out, and the log shows it is the create, so b is
             // not deleted.
             UnitPtr both = NamedOnly(Op::TypeName::DeleteObject.c_str(), CreateOf(Object(1, u"a")));
             Por::Util::AddProperty(*both, Op::Field::Key, KeyOf(2).CopyUnit(), Factory());
             return handle(std::move(both));
         },
         "1", "create a"},
        {"a kind without the base's name",
         [&] { return handle(NamedOnly(u"Dml::Operation::CreateObject",
                                      Comp("Object", Object(1, u"a").CopyUnit()))); },
         "1", "create a"},
        {"a type name in other letter case",
         [&] { return handle(NamedOnly(u"Dml::Operation::createObject",
                                      Comp("Object", Object(1, u"a").CopyUnit()))); },
         UnknownKind, nullptr},
        {"an unknown third element",
         [&] {
             // The first two elements are valid, yet one unknown element makes the whole call
             // raise: no partial list of operations is handed back.
             return handle(BatchOf(CreateOf(Object(1, u"a")), DeleteOf(2),
                                   NamedOnly(Op::TypeName::Definition.c_str(), Comp())));
         },
         UnknownKind, nullptr},
        {"update without Key",
         [&] { return handle(Without(UpdateOf(3, Comp()), Op::Field::Key)); }, ArgumentMissing,
         nullptr},
        {"update by pattern without Patch",
         [&] {
             // The pattern is set, so the missing patch alone is what raises the error.
             return handle(Without(Finished<Op::UpdateByPattern>(
                                       [](auto& o) { o.SetPattern(Share(Comp())); }),
                                   Op::Field::Patch));
         },
         ArgumentMissing, nullptr},
        {"delete by pattern without Options",
         [&] { return handle(Without(Finished<Op::DeleteByPattern>([](auto&) {}),
                                     Op::Field::Options)); },
         ArgumentMissing, nullptr},
        {"an operation that is not a composite",
         [&] { return handle(NamedOnly(u"Dml::Operation::DeleteObject", Str(u"x"))); },
         ArgumentMissing, nullptr},
        {"Operations that is not an array",
         [&] {
             // The array written by BatchOf is exchanged for a composite under the same name. An
             // absent "Operations" counts as empty, as the second case shows, but one of the wrong
             // type is an error.
             UnitPtr batch = BatchOf();
             Por::Util::AddProperty(*batch, Op::Field::Operations, Comp(), Factory());
             return handle(std::move(batch));
         },
         "00FA000A|POR: There is a mismatch in object internal structure. Expected object type "
         "is 'array', actual object type is 'composite'.",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const Por::ConstUnit unit = c.Unit();
        std::string count;
        // `count` is assigned only when MakeOperations returns, so it is still empty after an
        // error and the error text is used in its place.
        std::string made =
            Raised([&] { count = std::to_string(Op::MakeOperations(unit).size()); });
        made = made == "no error" ? count : made;
        // rfind with position 0 can match only at the very start, so the result is 0 for a prefix
        // and npos otherwise.
        EXPECT_EQ(made.rfind(c.Made, 0), 0u) << made;
        if (c.Calls != nullptr) {
            // The unit is turned into operations a second time inside Run, now against a fresh
            // store, so earlier cases do not show in the calls.
            Reset();
            EXPECT_EQ(Run(unit), c.Calls);
        }
    }
}

TEST(OperationKinds, KindTestsAndMakeOperationOnBatches) {
    const Por::ConstUnit batch(Share(BatchOf(DeleteOf(2))));
    // The singular function makes a single leaf operation and refuses a batch as an unknown kind;
    // the plural one is what opens batches, here giving the one delete.
    EXPECT_EQ(Raised([&] { Op::MakeOperation(batch); }), UnknownKind);
    EXPECT_EQ(Op::MakeOperations(batch).size(), 1u);
    EXPECT_FALSE(Op::IsOperation(Por::ConstUnit(Share(Comp()))));
    // Differs from the real name only in a small d: kind names are compared with regard to letter
    // case.
    EXPECT_FALSE(Op::IsOperation(Por::ConstUnit(Share(
        NamedOnly(u"Dml::Operation::definition", Comp())))));
    // An empty handle raises here instead of answering false, although MakeOperations takes the
    // same handle as zero operations.
    EXPECT_EQ(Raised([] { Op::IsOperation(Por::ConstUnit()); }).rfind("00FA0001|POR: Cannot access "
                                                                      "trait 'Is' because of empty "
                                                                      "unit",
                                                                      0),
              0u);
    // A path that leads nowhere raises the same code with another text. Just the start is
    // compared, as the message goes on after "at".
    EXPECT_EQ(Raised([] { Op::IsOperation(Por::ConstUnit(Share(Comp())).GetProperty(
                  Por::Title("gone"))); })
                  .rfind("00FA0001|POR: Trait 'Is' cannot be found at", 0),
              0u);
}

// The POR serializer offering the container write, which it lays out as the explicit blocks.
class ContainerWritingSerializer final : public Por::Serialization::PorAwareSerializer,
                                         public Serialization::ContainerAwareSerializer {
public:
    // The inner serializer builds the unit into `output`, which is the caller's variable and has
    // to stay alive as long as this object.
    explicit ContainerWritingSerializer(Por::Construction::UnitPtr& output)
        : Inner(Por::Serialization::CreateSerializer(Factory(), output)) {
        // Code that is handed a plain serializer looks these interfaces up by name. The casts
        // select the matching base part of this object, which matters because it has two such
        // bases.
        RegisterInterface(Por::Serialization::PorAwareSerializerName,
                          static_cast<Por::Serialization::PorAwareSerializer*>(this));
        RegisterInterface(Serialization::ContainerAwareSerializerName,
                          static_cast<Serialization::ContainerAwareSerializer*>(this));
    }

    void SerializeVector(const Serialization::MetaInfo& meta,
                         Serialization::ContainerIterator& items) override {
        // Counted so that the test can tell that the container form was really taken and not the
        // fallback of explicit blocks.
        ++ContainerWrites;
        // The scopes nest: the field's block is opened first and the "vector" block inside it, and
        // at the end of the function they close in the reverse order.
        Serialization::MetaScope container(*this, meta);
        Serialization::MetaScope kind(*this, Serialization::MetaInfo("vector"));
        // The elements are written to this object, not to Inner, so they pass through the same
        // overrides as everything else.
        for (; items.IsValid(); items.MoveNext())
            items.SerializeCurrent(*this);
    }
    // Operation lists are expected as vectors, so the list, set and map forms fail the test if
    // they are ever called.
    void SerializeList(const Serialization::MetaInfo&, Serialization::ContainerIterator&) override {
        ADD_FAILURE();
    }
    void SerializeSet(const Serialization::MetaInfo&, Serialization::ContainerIterator&) override {
        ADD_FAILURE();
    }
    void SerializeMap(const Serialization::MetaInfo&, Serialization::ContainerIterator&) override {
        ADD_FAILURE();
    }

    void WriteUnit(const Serialization::MetaInfo& meta, const Por::View::Unit* unit) override {
        Inner->WriteUnit(meta, unit);
    }
// One override for each value type of the interface, all with the same body. The macro is
// undefined right after the list so that it stays out of the rest of the code.
#define FORWARD_WRITE(T) \
    void Write(const Serialization::MetaInfo& meta, T value) override { Inner->Write(meta, value); }
    FORWARD_WRITE(bool)
    FORWARD_WRITE(uint8_t)
    FORWARD_WRITE(const Common::Guid&)
    FORWARD_WRITE(const Common::Error&)
    FORWARD_WRITE(const Common::String&)
    FORWARD_WRITE(uint32_t)
    FORWARD_WRITE(double)
    FORWARD_WRITE(uint64_t)
    FORWARD_WRITE(int32_t)
    FORWARD_WRITE(int64_t)
    FORWARD_WRITE(const std::string&)
    FORWARD_WRITE(int16_t)
    FORWARD_WRITE(uint16_t)
    FORWARD_WRITE(const std::vector<uint8_t>&)
    FORWARD_WRITE(const Serialization::SharedData&)
#undef FORWARD_WRITE
    void GetData(std::vector<uint8_t>& out) override { Inner->GetData(out); }
    Serialization::SharedData GetSharedData() override { return Inner->GetSharedData(); }
    Serialization::MetaInfo GetCurrentMeta() override { return Inner->GetCurrentMeta(); }
    // Blocks are opened and closed on Inner, which also receives the values, so nesting and
    // content stay in step.
    void BeginMeta(const Serialization::MetaInfo& meta) override { Inner->BeginMeta(meta); }
    void EndMeta(const Serialization::MetaInfo& meta) override { Inner->EndMeta(meta); }
    void SetContext(void* context) override { Inner->SetContext(context); }
    void* GetContext() override { return Inner->GetContext(); }

    int ContainerWrites = 0;

private:
    std::unique_ptr<Por::Serialization::PorAwareSerializer> Inner;
};

TEST(OperationFields, SetOperationsWritesCopiesInOrderThroughBothContainerForms) {
    // The null at the end stands for a missing element; the order of delete and create is what the
    // checks below compare by index.
    const std::vector<Shared> elements = {Share(DeleteOf(2)), Share(CreateOf(Object(1, u"a"))),
                                          nullptr};
    Op::BatchOperation batch(Factory());
    batch.SetOperations(elements);
    const Por::View::Unit& operations =
        Por::Util::GetViewProperty(batch.Branch(), Op::Field::Operations).GetUnit();
    // The template marks the field "Nil"; once a value is set the mark has to be gone.
    EXPECT_FALSE(Por::Util::HasTrait(operations, Por::Title("Nil")));
    ASSERT_EQ(Por::GetArraySize(operations), 3u);
    // Stops at 2 because the third element is null and could not be dereferenced for the
    // comparison; it is checked separately below.
    for (uint64_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(Por::Util::UnitsEqual(OperationAt(batch.Branch(), i), *elements[i]));
        EXPECT_NE(&OperationAt(batch.Branch(), i), elements[i].get()) << "a copy";
    }
    // A missing element is written as an empty unit, which no receiver takes for an operation.
    EXPECT_TRUE(Por::Util::HasTrait(OperationAt(batch.Branch(), 2), Por::Title("IsEmpty")));

    Por::Construction::UnitPtr written;
    {
        // The block destroys the serializer before `written` is looked at, so the unit is read
        // only after writing has ended.
        ContainerWritingSerializer serializer(written);
        Op::Detail::WriteOperationList(serializer, elements);
        EXPECT_EQ(serializer.ContainerWrites, 1);
    }
    ASSERT_TRUE(written);
    // SetOperations and the container write have to lay out the same unit, down to the traits
    // shown in the dump.
    EXPECT_EQ(Dump(*written), Dump(operations));
}

TEST(OperationFields, ANewValueKeepsTheTraitsOfTheOldButTheSerializersMarks) {
    Op::BatchOperation batch(Factory());
    batch.SetOperations({Share(DeleteOf(2))});
    // A reference to the present value, used just to plant traits on it before SetOperations puts
    // a new value in its place.
    Por::Construction::Unit& old =
        Por::Util::GetConstructionProperty(batch.Branch(), Op::Field::Operations).GetUnit();
    for (const char* name : {"IsEmpty", "ptr_mark", "Keep"})
        Por::Util::AddTrait(old, Por::Title(std::string(name)), Str(u"old"), Factory());

    batch.SetOperations({Share(DeleteOf(3)), Share(DeleteOf(4))});
    const Por::View::Unit& now =
        Por::Util::GetViewProperty(batch.Branch(), Op::Field::Operations).GetUnit();
    // Of the three planted traits only "Keep" is carried over; "IsEmpty" and "ptr_mark" would say
    // something false about the new value. "IsContainer" was not planted by the test.
    EXPECT_EQ(TraitNames(now), (std::vector<std::string>{"IsContainer", "Keep"}));
    EXPECT_EQ(Por::GetArraySize(now), 2u);

    // An empty pointer sets an empty composite; the field loses its "Nil" mark.
    Op::UpdateByPattern update(Factory());
    update.SetPattern(nullptr);
    EXPECT_EQ(Dump(Por::Util::GetViewProperty(update.Branch(), Op::Field::Pattern).GetUnit()),
              " Root (Composite)\n");
}

TEST(OperationFields, SetID) {
    Op::DeleteObject operation(Factory());
    Op::AssignNewID(operation);
    // Dumps the field anew at each call, so the same lambda shows the ID before and after a
    // change.
    const auto id = [&] {
        return Dump(Por::Util::GetViewProperty(operation.Branch(), Op::Field::ID).GetUnit());
    };
    const std::string first = id();
    // The new ID drops the template's "Nil" mark but keeps "PrimaryKey", so a replaced value does
    // not lose the traits that describe the field.
    EXPECT_EQ(first.find("[Nil"), std::string::npos) << first;
    EXPECT_NE(first.find("[PrimaryKey (NIL)]"), std::string::npos) << first;
    EXPECT_EQ(first.find("00000000-0000-0000-0000-000000000000"), std::string::npos);
    Op::AssignNewID(operation);
    EXPECT_NE(id(), first);

    // An "ID" of another kind refuses the GUID and stays as it was; a missing one is added.
    Por::Util::AddProperty(operation.Branch(), Op::Field::ID,
                           WithTrait(Str(u"text"), "Nil", Nil()), Factory());
    // 49 is the length of the expected text, so whatever follows the first sentence of the message
    // is cut off before comparing.
    EXPECT_EQ(Raised([&] { operation.SetID(Common::Guid{}); }).substr(0, 49),
              "00FA000A|POR: Object internal structure mismatch.");
    // The "Nil" planted on the text is still there, which shows that the refusal came before any
    // trait was removed.
    EXPECT_NE(id().find("[Nil (NIL)]"), std::string::npos);
    Por::Util::DeletePropertyByName(operation.Branch(), Op::Field::ID);
    operation.SetID(Common::Guid{});
    // With no old value to take traits from, the added field has none: even "PrimaryKey", kept in
    // the first half of the test, is absent.
    EXPECT_EQ(id(), " Root (Common::Guid) = 00000000-0000-0000-0000-000000000000\n");
}

}  // namespace OperationTest
