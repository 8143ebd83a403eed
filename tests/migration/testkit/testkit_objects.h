/*
 * Opens a store from a connection string and fills it with repeatable generated objects. The store
 * wrapper hands out transactions and turns each error the store reports into an exception. The
 * batch writer takes a transaction at a time from it, asks a callback for the object of each
 * index, creates it and commits. The object builder can serve as that callback's body: it seeds
 * one random generator and passes it by reference to the word and guid helpers, so a value depends
 * on how many draws came before it.
 */
#pragma once
// The objects and the store access of dml-testkit, shared with the copy benchmark: the store of a
// connection string opened straight through its protocol under the time-stamp store, and
// generated objects of a few classes with about thirty tuples of every value kind (the same
// seed and index give the same object).
#include "common/guid.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/store_creation.h"
#include "migration/copy/value_constraints.h"
#include "por/unit/key_marks.h"
#include "por/utilities/property_trait_utils.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

namespace TestKit {

// The names share a six-character prefix that MakeTestKitObject cuts off by length, so a name
// added here needs a prefix of that length too.
inline const char* const GeneratedClasses[] = {"Test::Thing", "Test::Host", "Test::Job",
                                               "Test::Volume"};

class TestKitStore {
public:
    // Stamped: under the time-stamp store, as a core writes; else straight into the protocol's
    // store, as another writer of the format might (objects keep whatever stamp they carry).
    explicit TestKitStore(const std::string& connection, bool stamped = true) {
        Patterns = Dml::CreateUnitMatchPatternFactory();
        Type = Dml::CreateStaticProtocolsRepository()->CreateObjectStoreType(
            Common::FromUtf8(connection), Common::String());
        // An unknown protocol gives a null type, which has to be caught before the type is used to
        // make the store.
        if (!Type)
            Common::ThrowError(Common::Error(0x00FC0001, u"Unknown protocol.", COMMON_LINE_TAG));
        Store = Type->CreateObjectStore(*Patterns, "");
        // The decorator takes ownership of the plain store, so Begin works the same way through
        // whichever store is outermost.
        if (stamped)
            Store = Dml::CreateDecoratedObjectStore(std::move(Store));
    }
    ~TestKitStore() {
        // The store goes before the type that made it; Patterns, which the store was given by
        // reference, is destroyed only after this body has run.
        Store.reset();
        Type.reset();
    }

    std::unique_ptr<Dml::ObjectStoreTransaction> Begin() {
        std::unique_ptr<Dml::ObjectStoreTransaction> transaction;
        Check(Store->BeginTransaction(transaction));
        return transaction;
    }

    static void Check(const Common::Error& error) {
        if (!error.IsSuccess())
            Common::ThrowError(error);
    }

private:
    std::unique_ptr<Dml::PatternFactory> Patterns;
    std::unique_ptr<Dml::ObjectStoreType> Type;
    std::unique_ptr<Dml::ObjectStore> Store;
};

// ---- generated objects
// ---------------------------------------------------------------------------

inline Common::Guid TestKitGuid(std::mt19937_64& random) {
    // The two draws have names so that their order is fixed; together they fill the sixteen bytes
    // of the guid.
    Common::Guid guid{};
    const uint64_t a = random();
    const uint64_t b = random();
    std::memcpy(&guid, &a, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(&guid) + 8, &b, 8);
    return guid;
}

inline std::string TestKitWord(std::mt19937_64& random, size_t length) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789 -_";
    std::string word;
    for (size_t i = 0; i < length; ++i)
        word += letters[random() % (sizeof letters - 1)];
    return word;
}

// Runs make at once, with the object's own factory, so draws inside the callbacks happen in the
// order of the calls. A path with dots, such as ".Settings.Path", reaches a nested property.
template <typename Make>
inline void PutTestKitValue(Por::Unit& object, const char* path, Make make) {
    Por::Construction::UnitPtr unit = make(*object.GetFactory());
    object.Child(path).PutUnit(unit);
}

// One object of the class; the key comes from the seed and the index alone.
inline Por::Unit MakeTestKitObject(const char* className, uint64_t seed, uint64_t index) {
    // With seed 7 and index 2 the generator starts from 7000023. All random values below come from
    // this one generator, so adding, removing or moving a draw changes every value drawn after it.
    std::mt19937_64 random(seed * 1000003ull + index);
    Por::Unit object;
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(className).get());
    Por::Unit id = object.Child("ID");
    // The key takes the first two draws, so changes to the properties below leave it as it was.
    // The temporary constraint lives until the end of this statement, long enough for the call.
    id.ApplyConstraint(
        std::make_unique<Por::Detail::PKMaker<Common::Guid>>(TestKitGuid(random), className).get());
    using F = Por::Construction::UnitFactory;
    // "Test::Job" with index 5 gives "Job-5".
    const std::string name = std::string(className + 6) + "-" + std::to_string(index);
    PutTestKitValue(object, "Name", [&](F& f) { return f.CreateString(Common::FromUtf8(name)); });
    PutTestKitValue(object, "Enabled", [&](F& f) { return f.CreateBool(random() % 2 == 0); });
    // The casts on the integer values keep the low bits of a draw, so the whole range of each type
    // can occur, negative numbers included for the signed ones.
    PutTestKitValue(object, "Priority", [&](F& f) { return f.CreateUInt8(uint8_t(random())); });
    PutTestKitValue(object, "Bias", [&](F& f) { return f.CreateInt8(int8_t(random())); });
    PutTestKitValue(object, "Port", [&](F& f) { return f.CreateUInt16(uint16_t(random())); });
    PutTestKitValue(object, "Delta", [&](F& f) { return f.CreateInt16(int16_t(random())); });
    PutTestKitValue(object, "Retries", [&](F& f) { return f.CreateUInt32(uint32_t(random())); });
    PutTestKitValue(object, "Offset", [&](F& f) { return f.CreateInt32(int32_t(random())); });
    PutTestKitValue(object, "Size", [&](F& f) { return f.CreateUInt64(random()); });
    PutTestKitValue(object, "Created", [&](F& f) { return f.CreateInt64(int64_t(random())); });
    PutTestKitValue(object, "Ratio",
                    [&](F& f) { return f.CreateDouble(double(random() % 1000000) / 997.0); });
    PutTestKitValue(object, "Payload", [&](F& f) {
        // From 8 to 47 bytes, so a payload is never empty.
        Por::Blob blob(8 + random() % 40);
        for (uint8_t& byte : blob)
            byte = uint8_t(random());
        return f.CreateBlob(blob);
    });
    PutTestKitValue(object, "Owner", [&](F& f) { return f.CreateGuid(TestKitGuid(random)); });
    // From 10 to 39 plain characters, then a space and two characters outside ASCII, so that text
    // conversion is exercised as well.
    PutTestKitValue(object, "Description", [&](F& f) {
        return f.CreateString(Common::FromUtf8(TestKitWord(random, 10 + random() % 30)) +
                              u" \u00e9\u4e2d");
    });
    PutTestKitValue(object, "Reserved", [&](F& f) { return f.CreateNil(); });
    PutTestKitValue(object, "LastError", [&](F& f) {
        return f.CreateError(Common::Error(0x00FC0000 + uint32_t(random() % 100),
                                           u"Generated failure.", COMMON_LINE_TAG));
    });
    Por::Unit tags = object.Child("Tags");
    Por::Construction::UnitPtr array = object.GetFactory()->CreateArray();
    tags.PutUnit(array);
    // From two to five tags, each pushed into the array already placed in the object.
    const size_t tagCount = 2 + random() % 4;
    for (size_t i = 0; i < tagCount; ++i)
        tags.GetArrayValue().PushBack(
            object.GetFactory()->CreateString(Common::FromUtf8(TestKitWord(random, 6))));
    Por::MarkSearchable(tags);
    PutTestKitValue(object, ".Settings.Path", [&](F& f) {
        return f.CreateString(u"/srv/" + Common::FromUtf8(TestKitWord(random, 8)));
    });
    PutTestKitValue(object, ".Settings.Mode",
                    [&](F& f) { return f.CreateInt32(int32_t(random() % 8)); });
    // Low stays within 0 to 99 and High within 100 to 199, so Low is below High in every object.
    PutTestKitValue(object, ".Settings.Limits.Low",
                    [&](F& f) { return f.CreateUInt32(uint32_t(random() % 100)); });
    PutTestKitValue(object, ".Settings.Limits.High",
                    [&](F& f) { return f.CreateUInt32(uint32_t(100 + random() % 100)); });
    // The guid is drawn at random, not taken from another object's key, so the foreign key is not
    // made to match a generated object.
    PutTestKitValue(object, "Parent", [&](F& f) { return f.CreateGuid(TestKitGuid(random)); });
    Por::Unit parent = object.Child("Parent");
    Por::MarkForeignKey(parent);
    return object;
}

// Writes the objects in transactions of a thousand.
inline void WriteTestKitObjects(TestKitStore& store, uint64_t count,
                                const std::function<Por::Unit(uint64_t)>& make) {
    // Counts the objects over all batches and is also the index given to make. A count of 2500
    // gives batches of 1000, 1000 and 500; a count of zero opens no transaction.
    uint64_t done = 0;
    while (done < count) {
        auto transaction = store.Begin();
        const uint64_t end = std::min<uint64_t>(count, done + 1000);
        for (; done < end; ++done)
            TestKitStore::Check(transaction->CreateObject(make(done), nullptr));
        // An error in a batch throws before its commit is reached, while the batches before it are
        // already committed.
        TestKitStore::Check(transaction->Commit());
    }
}

}  // namespace TestKit
