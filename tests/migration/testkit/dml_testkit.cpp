// dml-testkit: fills and inspects object databases for the migration tests and benchmarks.
//   dml-testkit seed <connection>                 2,500 "Test::Thing" and 4 objects of each of
//                                                 "Test::Host", "Test::Job" and "Test::Volume"
//   dml-testkit generate <connection> <n> <seed>  n generated objects of those classes
//   dml-testkit dump <connection> [--with-stamps] every object, sorted by key identity
//   dml-testkit count <connection> [<class>]      the number of objects (of the class)
// Objects are written straight through the protocol's store under the time-stamp store, many
// per transaction, so every object gets its "DmlTimeStamp" as a core would give it. Generated
// objects carry about thirty tuples of every value kind; the same seed gives the same objects.
// Exit status: 0 done, 1 failure (the error on standard error), 2 bad arguments.
#include "common/error_text.h"
#include "common/guid.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/options_accessors.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/store_creation.h"
#include "migration/value_constraints.h"
#include "por/key_marks.h"
#include "por/property_trait_utils.h"
#include "por/unit_printer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

const char* const GeneratedClasses[] = {"Test::Thing", "Test::Host", "Test::Job", "Test::Volume"};

class TestKitStore {
public:
    explicit TestKitStore(const std::string& connection) {
        Patterns = Dml::CreateUnitMatchPatternFactory();
        Type = Dml::CreateStaticProtocolsRepository()->CreateObjectStoreType(
            Common::FromUtf8(connection), Common::String());
        if (!Type)
            Common::ThrowError(Common::Error(0x00FC0001, u"Unknown protocol.", COMMON_LINE_TAG));
        Store = Dml::CreateDecoratedObjectStore(Type->CreateObjectStore(*Patterns, ""));
    }
    ~TestKitStore() {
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

Common::Guid TestKitGuid(std::mt19937_64& random) {
    Common::Guid guid{};
    const uint64_t a = random();
    const uint64_t b = random();
    std::memcpy(&guid, &a, 8);
    std::memcpy(reinterpret_cast<uint8_t*>(&guid) + 8, &b, 8);
    return guid;
}

std::string TestKitWord(std::mt19937_64& random, size_t length) {
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789 -_";
    std::string word;
    for (size_t i = 0; i < length; ++i)
        word += letters[random() % (sizeof letters - 1)];
    return word;
}

template <typename Make>
void PutTestKitValue(Por::Unit& object, const char* path, Make make) {
    Por::Construction::UnitPtr unit = make(*object.GetFactory());
    object.Child(path).PutUnit(unit);
}

// One object of the class; the key comes from the seed and the index alone.
Por::Unit MakeTestKitObject(const char* className, uint64_t seed, uint64_t index) {
    std::mt19937_64 random(seed * 1000003ull + index);
    Por::Unit object;
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(className).get());
    Por::Unit id = object.Child("ID");
    id.ApplyConstraint(
        std::make_unique<Por::Detail::PKMaker<Common::Guid>>(TestKitGuid(random), className).get());
    using F = Por::Construction::UnitFactory;
    const std::string name = std::string(className + 6) + "-" + std::to_string(index);
    PutTestKitValue(object, "Name", [&](F& f) { return f.CreateString(Common::FromUtf8(name)); });
    PutTestKitValue(object, "Enabled", [&](F& f) { return f.CreateBool(random() % 2 == 0); });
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
        Por::Blob blob(8 + random() % 40);
        for (uint8_t& byte : blob)
            byte = uint8_t(random());
        return f.CreateBlob(blob);
    });
    PutTestKitValue(object, "Owner", [&](F& f) { return f.CreateGuid(TestKitGuid(random)); });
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
    PutTestKitValue(object, ".Settings.Limits.Low",
                    [&](F& f) { return f.CreateUInt32(uint32_t(random() % 100)); });
    PutTestKitValue(object, ".Settings.Limits.High",
                    [&](F& f) { return f.CreateUInt32(uint32_t(100 + random() % 100)); });
    PutTestKitValue(object, "Parent", [&](F& f) { return f.CreateGuid(TestKitGuid(random)); });
    Por::Unit parent = object.Child("Parent");
    Por::MarkForeignKey(parent);
    return object;
}

// Writes the objects in transactions of a thousand.
void WriteTestKitObjects(TestKitStore& store, uint64_t count,
                         const std::function<Por::Unit(uint64_t)>& make) {
    uint64_t done = 0;
    while (done < count) {
        auto transaction = store.Begin();
        const uint64_t end = std::min<uint64_t>(count, done + 1000);
        for (; done < end; ++done)
            TestKitStore::Check(transaction->CreateObject(make(done), nullptr));
        TestKitStore::Check(transaction->Commit());
    }
}

// ---- reads
// ----------------------------------------------------------------------------------------

class TestKitCollector final : public Dml::ObjectConsumer {
public:
    std::vector<std::shared_ptr<Por::Construction::Unit>> Objects;
    void OnObject(Por::Unit& object) override {
        Objects.push_back(
            Por::Util::MakeSharedCopy(object.GetUnit(), *Por::GetDefaultUnitFactory()));
    }
};

Por::Unit AllObjectsTestKitPattern() {
    Por::Unit pattern(Por::CompositeUnit);
    pattern.Child("DmlTimeStamp")
        .ApplyConstraint(
            std::make_unique<Por::Detail::UnaryConstraint<long long>>(Por::Title("AnyValue"), 0)
                .get());
    return pattern;
}

int RunTestKitDump(TestKitStore& store, bool withStamps) {
    auto transaction = store.Begin();
    TestKitCollector collector;
    TestKitStore::Check(transaction->ReadObjects(
        Dml::ReportSpecification(AllObjectsTestKitPattern().ShareUnit()), collector));
    transaction->Rollback();
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& object : collector.Objects) {
        Por::Unit handle(object);
        const std::string key = Common::GuidToText(Dml::ComputeObjectKeyGuid(handle));
        if (!withStamps)
            handle.Child("DmlTimeStamp").Remove();
        lines.emplace_back(key, Common::ToUtf8(Por::Util::UnitToString(handle.GetUnit())));
    }
    std::sort(lines.begin(), lines.end());
    for (const auto& [key, text] : lines)
        std::cout << key << "\n" << text << "\n";
    return 0;
}

int RunTestKitCount(TestKitStore& store, const char* className) {
    Por::Unit pattern = AllObjectsTestKitPattern();
    if (className)
        pattern.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(className).get());
    Por::Unit options(Por::CompositeUnit);
    Dml::Query::RequestCount(*options.ShareUnit(), *options.GetFactory());
    auto transaction = store.Begin();
    TestKitCollector collector;
    TestKitStore::Check(
        transaction->CountObjects(Dml::ReportSpecification(pattern, options), collector));
    transaction->Rollback();
    const uint32_t count =
        collector.Objects.empty() ? 0 : Dml::Query::GetCounterValue(*collector.Objects.front());
    std::cout << count << "\n";
    return 0;
}

int TestKitUsage() {
    std::cerr << "usage: dml-testkit seed <connection>\n"
                 "       dml-testkit generate <connection> <n> <seed>\n"
                 "       dml-testkit dump <connection> [--with-stamps]\n"
                 "       dml-testkit count <connection> [<class>]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return TestKitUsage();
    const std::string command = argv[1];
    try {
        if (command == "seed" && argc == 3) {
            TestKitStore store(argv[2]);
            WriteTestKitObjects(store, 2500,
                                [](uint64_t i) { return MakeTestKitObject("Test::Thing", 1, i); });
            WriteTestKitObjects(store, 12, [](uint64_t i) {
                return MakeTestKitObject(GeneratedClasses[1 + i % 3], 2, i);
            });
            return 0;
        }
        if (command == "generate" && argc == 5) {
            const uint64_t count = std::stoull(argv[3]);
            const uint64_t seed = std::stoull(argv[4]);
            TestKitStore store(argv[2]);
            WriteTestKitObjects(store, count, [seed](uint64_t i) {
                return MakeTestKitObject(GeneratedClasses[i % 4], seed, i);
            });
            return 0;
        }
        if (command == "dump" &&
            (argc == 3 || (argc == 4 && !std::strcmp(argv[3], "--with-stamps")))) {
            TestKitStore store(argv[2]);
            return RunTestKitDump(store, argc == 4);
        }
        if (command == "count" && (argc == 3 || argc == 4)) {
            TestKitStore store(argv[2]);
            return RunTestKitCount(store, argc == 4 ? argv[3] : nullptr);
        }
    } catch (const Common::Error& error) {
        std::cerr << Common::ToUtf8(Common::ErrorToText16(error)) << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return TestKitUsage();
}
