// The commands of dml-testkit, which fills and inspects object databases for the migration tests
// and benchmarks; the copy tests run them in forked children of their own process, so that a
// dump or a generated store costs no start of another sanitized program.
//   dml-testkit seed <connection>                 2,500 "Test::Thing" and 4 objects of each of
//                                                 "Test::Host", "Test::Job" and "Test::Volume"
//   dml-testkit generate <connection> <n> <seed>  n generated objects of those classes
//   dml-testkit dump <connection> [--with-stamps | --bytes]
//                                                 every object, sorted by key identity (with
//                                                 a line of each blob's bytes)
//   dml-testkit count <connection> [<class>]      the number of objects (of the class)
//   dml-testkit odd <connection> <seed> (<kind> <n>)...
//                                                 n generated "Test::Thing" objects of each kind
//                                                 (seeds seed, seed + 1, ...) written
//                                                 unstamped (kind: none, uint64, int32, string,
//                                                 double, nil, composite; int64:V stamps V;
//                                                 nest:L and traitnest:L stamp 1 + i and
//                                                 nest a property or a root trait so that the
//                                                 object reaches L levels)
//   dml-testkit edges <connection> [--two-types | --classes <n>]
//                                                 3 "Test::Edge" objects (or 3 of each of
//                                                 "Test::Edge0"… "Test::Edge<n-1>") holding
//                                                 the edge values of every plain value kind
//   dml-testkit kinds <connection>                3 "Test::Kinds" objects per value kind, each
//                                                 with its edge value in a property of every
//                                                 kind's name, and 1 with a Nil, 2 with a
//                                                 composite in each
// Objects are written straight through the protocol's store under the time-stamp store, many
// per transaction, so every object gets its "DmlTimeStamp" as a core would give it. Generated
// objects carry about thirty tuples of every value kind; the same seed gives the same objects.
// Exit status: 0 done, 1 failure (the error on standard error), 2 bad arguments.
#include "testkit_commands.h"

#include "common/error_text.h"
#include "testkit_objects.h"
#include "por/unit/unit_copy.h"
#include "common/guid.h"
#include "dml/api/object_key.h"
#include "dml/api/object_store.h"
#include "dml/api/options_accessors.h"
#include "dml/store/decorated_object_store.h"
#include "dml/store/store_creation.h"
#include "migration/copy/value_constraints.h"
#include "por/unit/key_marks.h"
#include "por/utilities/property_trait_utils.h"
#include "por/utilities/unit_printer.h"
#include "unit_chain.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace TestKit;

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

// Every stored object, whatever its stamp: a root marked "AnyValue".
Por::Unit EveryObjectTestKitPattern() {
    Por::Unit pattern(Por::CompositeUnit);
    Por::Util::AddNilTrait(*pattern.ShareUnit(), Por::Title("AnyValue"), *pattern.GetFactory());
    return pattern;
}

Por::Unit MakeOddTestKitObject(const std::string& kind, uint64_t seed, uint64_t index) {
    Por::Unit object = MakeTestKitObject("Test::Thing", seed, index);
    Por::Construction::UnitFactory& factory = *object.GetFactory();
    Por::Unit stamp = object.Child("DmlTimeStamp");
    Por::Construction::UnitPtr value;
    if (kind == "uint64")
        value = factory.CreateUInt64(40 + index);
    else if (kind == "int32")
        value = factory.CreateInt32(int32_t(40 + index));
    else if (kind == "string")
        value = factory.CreateString(u"40");
    else if (kind == "double")
        value = factory.CreateDouble(40.5);
    else if (kind == "nil")
        value = factory.CreateNil();
    else if (kind == "composite")
        value = factory.CreateComposite();
    else if (kind.rfind("int64:", 0) == 0)
        value = factory.CreateInt64(std::stoll(kind.substr(6)));
    else if (kind.rfind("nest:", 0) == 0 || kind.rfind("traitnest:", 0) == 0)
        value = factory.CreateInt64(int64_t(1 + index));
    else if (kind != "none")
        Common::ThrowError(Common::Error(0x00FC0001, u"Unknown kind.", COMMON_LINE_TAG));
    if (value)
        stamp.PutUnit(value);
    // The root is level 1 and the nesting holder level 2, so the chain adds levels - 1.
    if (kind.rfind("nest:", 0) == 0) {
        Por::Construction::UnitPtr chain =
            TestSupport::MakeUnitChain(factory, std::stoull(kind.substr(5)) - 1);
        object.Child("Nest").PutUnit(chain);
    } else if (kind.rfind("traitnest:", 0) == 0) {
        Por::Construction::UnitPtr chain =
            TestSupport::MakeUnitChain(factory, std::stoull(kind.substr(10)) - 1);
        Por::Util::AddTrait(*object.ShareUnit(), Por::Title("Deep"), std::move(chain), factory);
    }
    return object;
}

// The edge values of each plain value kind, named by the kind ("QWord"): the lowest values
// (index 0), the highest (1), and values near zero (2): a double that needs all 17 digits, a
// text of leading zeros, a long text (beyond Latin-1), two-byte and large blobs, errors with
// short and long texts.
Por::Construction::UnitPtr MakeEdgeTestKitValue(Por::Construction::UnitFactory& f,
                                                 const std::string& kind, uint64_t index) {
    const bool low = index == 0;
    const bool high = index == 1;
    if (kind == "Bool")
        return f.CreateBool(!low);
    if (kind == "Byte")
        return f.CreateUInt8(uint8_t(low ? 0 : high ? 255 : 1));
    if (kind == "SByte")
        return f.CreateInt8(int8_t(low ? -128 : high ? 127 : -1));
    if (kind == "Word")
        return f.CreateUInt16(uint16_t(low ? 0 : high ? 65535 : 1));
    if (kind == "SWord")
        return f.CreateInt16(int16_t(low ? -32768 : high ? 32767 : -1));
    if (kind == "DWord")
        return f.CreateUInt32(low ? 0u : high ? std::numeric_limits<uint32_t>::max() : 1u);
    if (kind == "SDWord")
        return f.CreateInt32(low    ? std::numeric_limits<int32_t>::min()
                             : high ? std::numeric_limits<int32_t>::max()
                                    : -1);
    if (kind == "QWord")
        return f.CreateUInt64(low    ? 0
                              : high ? std::numeric_limits<uint64_t>::max()
                                     : (uint64_t(1) << 63) + 1);
    if (kind == "SQWord")
        return f.CreateInt64(low    ? std::numeric_limits<int64_t>::min()
                             : high ? std::numeric_limits<int64_t>::max()
                                    : -1);
    if (kind == "Double")
        return f.CreateDouble(low ? -1.5e300 : high ? 3.0 : 0.1 + 0.2);
    if (kind == "Blob") {
        std::vector<uint8_t> bytes(3000);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7);
        return f.CreateBlob(high ? bytes : std::vector<uint8_t>{uint8_t(low ? 1 : 255), 0});
    }
    if (kind == "Guid") {
        std::mt19937_64 random(177 + index);
        return f.CreateGuid(TestKitGuid(random));
    }
    std::string longText;
    for (int i = 0; i < 600; ++i)
        longText += "long text \xc3\xa9\xe2\x82\xac ";
    if (kind == "String")
        return f.CreateString(Common::FromUtf8(low ? "007" : high ? longText : "1e5"));
    if (kind == "Error")
        return f.CreateError(Common::Error(0x00FC0000 + uint32_t(index),
                                           Common::FromUtf8(high ? longText : "edge"),
                                           COMMON_LINE_TAG));
    Common::ThrowError(Common::Error(0x00FC0001, u"Unknown kind.", COMMON_LINE_TAG));
}

const char* const EdgeTestKitKinds[] = {"Bool",  "Byte",   "SByte",  "Word", "SWord",
                                        "DWord", "SDWord", "QWord",  "SQWord", "Double",
                                        "Blob",  "Guid",   "String", "Error"};

// An object of the class keyed by the seed: the caller puts its properties.
Por::Unit MakeEdgeTestKitObject(const std::string& className, uint64_t seed) {
    std::mt19937_64 random(seed);
    Por::Unit object;
    object.ApplyConstraint(std::make_unique<Por::Detail::IsConstraint>(className.c_str()).get());
    object.Child("ID").ApplyConstraint(
        std::make_unique<Por::Detail::PKMaker<Common::Guid>>(TestKitGuid(random),
                                                             className.c_str())
            .get());
    return object;
}

// Three objects of each class, "Test::Edge" alone or "Test::Edge0"… when classes are asked
// for, each with one property per value kind holding the kind's edge value of its index. A
// second "Is" value is added when asked.
void WriteEdgeTestKitObjects(TestKitStore& store, bool secondType, uint64_t classes) {
    const uint64_t count = classes == 0 ? 1 : classes;
    WriteTestKitObjects(store, 3 * count, [&](uint64_t number) {
        const uint64_t index = number % 3;
        const std::string className =
            classes == 0 ? "Test::Edge" : "Test::Edge" + std::to_string(number / 3);
        Por::Unit object = MakeEdgeTestKitObject(className, 77 + number);
        if (secondType)
            object.GetTrait(Por::Title("Is")).AssignText("Test::Other");
        for (const char* kind : EdgeTestKitKinds) {
            Por::Construction::UnitPtr value =
                MakeEdgeTestKitValue(*object.GetFactory(), kind, index);
            object.Child(kind).PutUnit(value);
        }
        return object;
    });
}

// Objects of "Test::Kinds", three per value kind (its edge values): each holds its value in
// one property named by every kind ("QWord"…), so that a mapping of those properties meets
// every value kind in every mapped kind; "Actual" names the kind.
void WriteKindTestKitObjects(TestKitStore& store) {
    const uint64_t kinds = std::size(EdgeTestKitKinds);
    // Three more objects hold a Nil and a composite of one property in every property.
    WriteTestKitObjects(store, 3 * kinds + 3, [&](uint64_t number) {
        Por::Unit object = MakeEdgeTestKitObject("Test::Kinds", 500 + number);
        const std::string actual = number / 3 < kinds ? EdgeTestKitKinds[number / 3]
                                   : number % 3 == 0  ? "Nil"
                                                      : "Composite";
        PutTestKitValue(object, "Actual", [&](Por::Construction::UnitFactory& f) {
            return f.CreateString(Common::FromUtf8(actual));
        });
        for (const char* property : EdgeTestKitKinds) {
            if (actual == "Composite") {
                Por::Construction::UnitPtr value = object.GetFactory()->CreateUInt32(7);
                object.Child(property).Child("Inner").PutUnit(value);
                continue;
            }
            Por::Construction::UnitPtr value =
                actual == "Nil" ? object.GetFactory()->CreateNil()
                                : MakeEdgeTestKitValue(*object.GetFactory(), actual, number % 3);
            object.Child(property).PutUnit(value);
        }
        return object;
    });
}

// Searchable arrays are sets in the stores (duplicates dropped, order not kept): their elements
// are put in the order of their printed text, so equal sets dump alike.
void SortSearchableArrays(Por::Construction::Unit& unit) {
    if (Por::Util::IsSearchableArray(unit)) {
        Por::Unit handle(std::shared_ptr<Por::Construction::Unit>(&unit, [](auto*) {}));
        Por::Construction::ArrayValue& values = handle.GetArrayValue();
        std::vector<std::pair<std::string, Por::Construction::UnitPtr>> elements;
        auto collect =
            Por::MakeProcessor<Por::Construction::Unit>([&](Por::Construction::Unit& element) {
                elements.emplace_back(Common::ToUtf8(Por::Util::UnitToString(element)),
                                      Por::Util::CopyUnit(element, *handle.GetFactory()));
                return false;
            });
        values.ForEach(collect);
        std::sort(elements.begin(), elements.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        values.Clear();
        for (auto& element : elements)
            values.PushBack(std::move(element.second));
        return;
    }
    auto descend =
        Por::MakeProcessor<Por::Construction::Property>([](Por::Construction::Property& property) {
            SortSearchableArrays(property.GetUnit());
            return false;
        });
    Por::Util::ForEachProperty(unit, descend);
}

// A line for each blob of the unit and its properties, its bytes in hexadecimal: the printed
// unit gives a blob's size alone.
void AppendTestKitBlobBytes(const Por::ConstUnit& unit, const std::string& path,
                            std::string& text) {
    if (unit.GetValueType() == Por::KindBlob) {
        static const char digits[] = "0123456789abcdef";
        text += "   " + path + " bytes = ";
        for (const uint8_t byte : Por::Util::GetValue<Por::Blob>(unit)) {
            text += digits[byte >> 4];
            text += digits[byte & 15];
        }
        text += "\n";
        return;
    }
    if (!unit.IsComposite())
        return;
    for (auto property = unit.IterateProperties(); property.IsValid(); property.Next())
        AppendTestKitBlobBytes(property.Get().second,
                               path + "." + property.Get().first.GetText(), text);
}

int RunTestKitDump(TestKitStore& store, bool withStamps, bool withBytes) {
    auto transaction = store.Begin();
    TestKitCollector collector;
    TestKitStore::Check(transaction->ReadObjects(
        Dml::ReportSpecification(EveryObjectTestKitPattern().ShareUnit()), collector));
    transaction->Rollback();
    std::vector<std::pair<std::string, std::string>> lines;
    for (const auto& object : collector.Objects) {
        Por::Unit handle(object);
        const std::string key = Common::GuidToText(Dml::ComputeObjectKeyGuid(handle));
        if (!withStamps && handle.HasChild("DmlTimeStamp"))
            handle.Child("DmlTimeStamp").Remove();
        SortSearchableArrays(*object);
        std::string text = Common::ToUtf8(Por::Util::UnitToString(handle.GetUnit()));
        if (withBytes)
            AppendTestKitBlobBytes(handle, "", text);
        lines.emplace_back(key, std::move(text));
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
                 "       dml-testkit dump <connection> [--with-stamps | --bytes]\n"
                 "       dml-testkit count <connection> [<class>]\n"
                 "       dml-testkit odd <connection> <seed> (<kind> <n>)...\n"
                 "       dml-testkit edges <connection> [--two-types | --classes <n>]\n"
                 "       dml-testkit kinds <connection>\n";
    return 2;
}

}  // namespace

int TestKit::RunCommand(int argc, char** argv) {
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
        if (command == "odd" && argc >= 6 && argc % 2 == 0) {
            TestKitStore store(argv[2], false);
            uint64_t seed = std::stoull(argv[3]);
            for (int i = 4; i < argc; i += 2, ++seed) {
                const std::string kind = argv[i];
                WriteTestKitObjects(store, std::stoull(argv[i + 1]), [&](uint64_t index) {
                    return MakeOddTestKitObject(kind, seed, index);
                });
            }
            return 0;
        }
        if (command == "edges" &&
            (argc == 3 || (argc == 4 && !std::strcmp(argv[3], "--two-types")) ||
             (argc == 5 && !std::strcmp(argv[3], "--classes")))) {
            TestKitStore store(argv[2]);
            WriteEdgeTestKitObjects(store, argc == 4, argc == 5 ? std::stoull(argv[4]) : 0);
            return 0;
        }
        if (command == "kinds" && argc == 3) {
            TestKitStore store(argv[2]);
            WriteKindTestKitObjects(store);
            return 0;
        }
        if (command == "dump" &&
            (argc == 3 || (argc == 4 && (!std::strcmp(argv[3], "--with-stamps") ||
                                         !std::strcmp(argv[3], "--bytes"))))) {
            TestKitStore store(argv[2]);
            return RunTestKitDump(store, argc == 4 && !std::strcmp(argv[3], "--with-stamps"),
                                  argc == 4 && !std::strcmp(argv[3], "--bytes"));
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
