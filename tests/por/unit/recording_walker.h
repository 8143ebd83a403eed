/*
 * Turns walker callbacks into an ordered list of strings: a bare event name, or the name, a space
 * and a value. The list is public and nothing here clears it, so a second walk with the same
 * object appends to the first.
 */
#pragma once
// A unit walker that writes every event as one text, so tests compare whole event sequences.
#include "common/string.h"
#include "por/unit/unit_walker.h"

#include <string>
#include <vector>

namespace PorTest {

class RecordingWalker final : public Por::Util::UnitWalker {
public:
    std::vector<std::string> Events;

    void BeginUnit() override { Events.push_back("BeginUnit"); }
    void EndUnit() override { Events.push_back("EndUnit"); }
    void BeginProperty(const Por::Title& n) override { Add("BeginProperty", n.GetText()); }
    void BeginTrait(const Por::Title& n) override { Add("BeginTrait", n.GetText()); }
    void Nil() override { Events.push_back("Nil"); }
    void Bool(bool v) override { Add("Bool", v ? "true" : "false"); }
    // std::to_string takes the number as an integer, so 65 is recorded as "UInt8 65" and not as a
    // character.
    void UInt8(uint8_t v) override { Add("UInt8", std::to_string(v)); }
    void Int8(int8_t v) override { Add("Int8", std::to_string(v)); }
    void UInt16(uint16_t v) override { Add("UInt16", std::to_string(v)); }
    void Int16(int16_t v) override { Add("Int16", std::to_string(v)); }
    void UInt32(uint32_t v) override { Add("UInt32", std::to_string(v)); }
    void Int32(int32_t v) override { Add("Int32", std::to_string(v)); }
    void UInt64(uint64_t v) override { Add("UInt64", std::to_string(v)); }
    void Int64(int64_t v) override { Add("Int64", std::to_string(v)); }
    // Fixed notation with six decimals: 1.5 becomes "Double 1.500000".
    void Double(double v) override { Add("Double", std::to_string(v)); }
    // Only the length is kept, so two blobs of equal size and different bytes record the same
    // text.
    void Blob(const Por::Blob& v) override { Add("Blob", std::to_string(v.size())); }
    // Only Data1 is kept, in decimal; guids that differ elsewhere look alike here.
    void Guid(const Common::Guid& v) override { Add("Guid", std::to_string(v.Data1)); }
    void String(const Common::String& v) override { Add("String", Common::ToUtf8(v)); }
    // The code is written in decimal; message and sub-error are left out.
    void Error(const Common::Error& v) override { Add("Error", std::to_string(v.GetCode())); }
    void BeginArray() override { Events.push_back("BeginArray"); }
    void BeginComposite() override { Events.push_back("BeginComposite"); }

private:
    void Add(const char* event, const std::string& argument) {
        Events.push_back(std::string(event) + " " + argument);
    }
};

}  // namespace PorTest
