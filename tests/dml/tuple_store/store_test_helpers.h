#pragma once
// Helpers the tuple-store tests share across stores: report specifications, numbered subjects,
// a fixture wrapper that silences the tuple generator's warnings for its tests, sample objects
// of every value kind, and the comparison of dumps whose searchable arrays (sets) may come back
// in another order. Plain functions and types; nothing here holds state between tests.
#include "common/error.h"
#include "dml/api/report_specification.h"
#include "dml/tuples/tuple_generation.h"
#include "por/unit/const_unit.h"
#include "por/unit/unit_builders.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace StoreTest {

inline void IgnoreWarnings(int32_t, const Common::Error&) {}

// The store fixture Fixture with the generator's warnings ignored from before its SetUp to after
// its TearDown: the tests write values that warn on purpose.
template <class Fixture>
class WithoutWarnings : public Fixture {
protected:
    void SetUp() override {
        Previous = Por::Flat::Detail::SetWarningTracerForTesting(&IgnoreWarnings);
        Fixture::SetUp();
    }
    void TearDown() override {
        Fixture::TearDown();
        Por::Flat::Detail::SetWarningTracerForTesting(Previous);
    }

private:
    Por::Flat::Detail::WarningTracer Previous = nullptr;
};

inline Dml::ReportSpecification Report(PorTest::UnitPtr pattern, PorTest::UnitPtr options = nullptr) {
    return Dml::ReportSpecification(
        Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(pattern))),
        options ? Por::ConstUnit(std::shared_ptr<const Por::View::Unit>(std::move(options)))
                : Por::ConstUnit());
}

// Subject n of a test's own range: base + n, with a marker byte in the last place.
inline Common::Guid NumberedGuid(uint32_t base, uint32_t n, uint8_t marker) {
    Common::Guid guid{};
    guid.Data1 = base + n;
    guid.Data4[7] = marker;
    return guid;
}

inline std::vector<uint8_t> EveryByte() {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<uint8_t>(i));
    return bytes;
}

// The lines of a dump without item numbers, sorted: equal for objects whose searchable arrays
// (sets) came back in another order.
inline std::string SortedDumpLines(const std::string& dump) {
    std::vector<std::string> lines;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        const size_t start = line.find_first_not_of(' ');
        size_t end = start;
        while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end])))
            ++end;
        if (end != start && end < line.size() && line[end] == ' ')
            line.erase(start, end - start + 1);
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string sorted;
    for (const std::string& line : lines)
        sorted += line + "\n";
    return sorted;
}

// Objects of every value kind, a searchable array (read back as a set), all 256 byte values and
// an empty object.
inline std::vector<PorTest::UnitPtr> EveryKindObjects() {
    using namespace PorTest;
    std::vector<UnitPtr> objects;
    objects.push_back(WithTrait(
        Comp("Name", Str(u"abc"), "Size", I32(-5), "Big", Factory().CreateUInt64(UINT64_MAX),
             "Ratio", Dbl(0.1 + 0.2), "Flag", Bool(true), "Nothing", Nil(), "Raw", Bytes(EveryByte()),
             "Id", Guid(0x1234, 5, 6, 7), "Text", Str(u"h\u00E9llo \u20AC O'Brien"), "Failure",
             Err(Common::MakeTraceLevelError(0x00FA0001, u"broken", 1, COMMON_LINE_TAG)),
             "Nested", Comp("Inner", Comp("Leaf", Str(u"x")), "Empty", Comp())),
        "Is", Str(u"Everything")));
    objects.push_back(WithTrait(
        Comp("Tags", WithTrait(Arr(Str(u"red"), Str(u"green"), I32(3)), "Searchable", Nil()),
             "Plain", Arr(I32(1), Str(u"two")), "Size", I32(15)),
        "Is", Str(u"Machine")));
    objects.push_back(Comp());
    return objects;
}

}  // namespace StoreTest
