#pragma once
// Shared pieces of the store tests: objects keyed by a GUID of the test's choosing (so that the
// key-identity order is known), report specifications, and observers that record what a store
// hands them as short texts.
#include "dml/api/object_store.h"
#include "por/unit/unit_builders.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace StoreTest {

using namespace PorTest;

// Identities ordered by `rank` (1 to 100) through their first Data4 byte, which crosses 0x7F
// between ranks 2 and 3 so that a signed byte comparison would show.
inline Common::Guid RankedGuid(uint32_t rank) {
    Common::Guid guid{};
    guid.Data1 = 0x10000000u;
    guid.Data2 = 0x8000;
    guid.Data3 = 0xFFFF;
    for (int i = 0; i < 8; ++i)
        guid.Data4[i] = static_cast<uint8_t>(0x40 + i);
    guid.Data4[0] = static_cast<uint8_t>(0x7D + rank);
    return guid;
}

// The key of object `rank`: a bare GUID, its own identity.
inline Por::Unit KeyOf(const Common::Guid& guid) { return Por::Unit(Factory().CreateGuid(guid)); }
inline Por::Unit KeyOf(uint32_t rank) { return KeyOf(RankedGuid(rank)); }

// {"Name": name, more...} whose root "PrimaryKey" trait is the GUID of `rank`.
template <typename... More>
Por::Unit Object(uint32_t rank, const char16_t* name, More... more) {
    return Por::Unit(WithTrait(Comp("Name", Str(name), std::move(more)...), "PrimaryKey",
                               Factory().CreateGuid(RankedGuid(rank))));
}

inline std::string NameOf(const Por::ConstUnit& object) {
    if (!object.IsValid())
        return "-";
    const Por::ConstUnit name = object.GetProperty(Por::Title("Name"));
    if (!name.IsValid())
        return object.ToUtf8Text();
    // The dump of a string reads " Root (Common::String) = <text>\n".
    std::string text = name.ToUtf8Text();
    const size_t value = text.find(" = ");
    text = value == std::string::npos ? text : text.substr(value + 3);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

inline Dml::ReportSpecification Specification(UnitPtr pattern, UnitPtr options = nullptr) {
    return Dml::ReportSpecification(
        Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(pattern))),
        options ? Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(options)))
                : Por::ConstUnit());
}

// "a b c": the names of what it receives, in order.
class NameCollector final : public Dml::ObjectConsumer {
public:
    void OnObject(Por::Unit& object) override {
        Names += (Names.empty() ? "" : " ") + NameOf(object);
        Objects.push_back(object);
    }
    std::string Names;
    std::vector<Por::Unit> Objects;
};

// "old a, new b": the images of the writes it observes, by name ("-" for an empty unit).
class ImageLog final : public Dml::StoreModificationResult {
public:
    void OnOldImage(const Por::Unit& object) override { Add("old " + NameOf(object)); }
    void OnNewImage(const Por::Unit& object) override { Add("new " + NameOf(object)); }
    std::string Text;

private:
    void Add(const std::string& entry) { Text += (Text.empty() ? "" : ", ") + entry; }
};

}  // namespace StoreTest
