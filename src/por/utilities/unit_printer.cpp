/*
 * Turns a unit tree into indented text by recursion through the unit's visitor. PrintEntry looks
 * up the traits and hands the unit to a ValuePrinter, which writes the entry's head, value and
 * traits; for arrays and composites it then goes back to PrintEntry for each child through a
 * processor, two spaces deeper. Everything writes straight to one shared stream, so the order of
 * the calls is the order of the text. The line-break flag travels down with the indent and is
 * switched off inside trait brackets. The string-returning functions collect the UTF-8 dump in a
 * string stream and convert it to UTF-16 once at the end.
 */
#include "por/utilities/unit_printer.h"

#include "common/guid.h"
#include "por/utilities/property_trait_utils.h"
#include "por/unit/value_kind.h"
#include "por/unit/visitor_adaptor.h"

#include <cstdio>
#include <sstream>

namespace Por::Util {

namespace {

// UTF-16 text as UTF-8; should the conversion fail, each unit up to the first NUL goes out as
// its low byte, so that something readable still reaches the log.
void WriteText16(std::ostream& out, const char16_t* text, size_t count) {
    std::string narrow;
    if (Common::Utf16ToUtf8(narrow, text, count)) {
        out << narrow;
        return;
    }
    for (size_t i = 0; i < count && text[i] != 0; ++i)
        out << static_cast<char>(text[i] & 0xFF);
}

void EndLine(std::ostream& out, bool lineBreak) {
    if (lineBreak) {
        // Flushing at each line end pushes finished lines out even when a later entry raises.
        // Without line breaks nothing is flushed here.
        out << '\n';
        out.flush();
    }
}

// The format must match T, because the value goes through a variadic call. The 64 bytes hold the
// longest results asked for here: 20 characters for a 64-bit integer, 23 for "%.16g", as in
// -1.234567890123456e-308.
template <typename T>
std::string FormatNumber(const char* format, T value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

// Declared ahead because the recursion is mutual: the processors below call it, and it reaches
// them through ValuePrinter.
void PrintEntry(const View::Unit& unit, const std::string& name, const std::string& indent,
                const std::string& prefix, bool lineBreak, std::ostream& out);

// Prints one error record and, two spaces deeper each, its causes down to the first one with
// code 0.
void PrintError(const Common::ErrorInfo* record, std::string indent, std::string prefix,
                std::string name, bool lineBreak, std::ostream& out) {
    // The parameters are taken by value so that the loop can rewrite them for each cause. A null
    // record still gives one entry, with code 0 and tag 0.
    while (true) {
        out << indent << prefix << name;
        out << " Code = " << (record ? record->Code : 0u);
        // Formatting the tag apart keeps the stream in decimal mode; std::hex would stick and
        // change the codes printed after it.
        char tag[32];
        std::snprintf(tag, sizeof tag, "%llx",
                      static_cast<unsigned long long>(record ? record->Tag : 0));
        out << " LineTag = " << tag;
        Common::String message;
        if (record)
            record->Ops->GetMessage(record, message);
        if (!message.empty()) {
            out << " Message = ";
            WriteText16(out, message.c_str(), message.size());
        }
        EndLine(out, lineBreak);
        // The cause's code is tested before moving on to it, so the first record is printed even
        // when its own code is 0.
        if (!record || !record->SubError || record->SubError->Code == 0)
            return;
        record = record->SubError;
        indent += "  ";
        // The prefix may be the opening bracket of a trait, which must appear once and not again
        // for each cause.
        prefix.clear();
        name = "(SubError)";
    }
}

// Every trait as one bracketed entry, printed without line breaks inside.
class TraitsPrinter final : public ItemProcessor<const View::Trait> {
public:
    TraitsPrinter(std::string indent, std::ostream& out, bool lineBreak)
        : Indent(std::move(indent)), Out(out), LineBreak(lineBreak) {}

    bool Process(const View::Trait& trait) override {
        PrintEntry(trait.GetUnit(), trait.GetName().GetText(), Indent, "[", false, Out);
        // A container's contents end where the bracket closes; the indent marks its level.
        uint32_t kind = GetValueTypeIndex(trait.GetUnit());
        if (kind == KindArray || kind == KindComposite)
            Out << Indent;
        Out << "]";
        EndLine(Out, LineBreak);
        // False lets ForEach go on to the next item; true would stop it.
        return false;
    }

private:
    std::string Indent;
    std::ostream& Out;
    bool LineBreak;
};

class CompositePrinter final : public ItemProcessor<const View::Property> {
public:
    CompositePrinter(std::string indent, std::ostream& out, bool lineBreak)
        : Indent(std::move(indent)), Out(out), LineBreak(lineBreak) {}

    bool Process(const View::Property& property) override {
        PrintEntry(property.GetUnit(), property.GetName().GetText(), Indent, "", LineBreak, Out);
        return false;
    }

private:
    std::string Indent;
    std::ostream& Out;
    bool LineBreak;
};

class ArrayPrinter final : public ItemProcessor<const View::Unit> {
public:
    ArrayPrinter(std::string indent, std::ostream& out, bool lineBreak)
        : Indent(std::move(indent)), Out(out), LineBreak(lineBreak) {}

    bool Process(const View::Unit& element) override {
        PrintEntry(element, std::to_string(Index), Indent, "", LineBreak, Out);
        // Elements are named by position, "0", "1" and so on. Each array gets its own printer, so
        // a nested array starts again at 0.
        ++Index;
        return false;
    }

private:
    std::string Indent;
    uint32_t Index = 0;
    std::ostream& Out;
    bool LineBreak;
};

// Prints one entry's value, then (or, for containers, before the contents) its traits.
class ValuePrinter {
public:
    ValuePrinter(const View::Traits* traits, const std::string& name, const std::string& prefix,
                 const std::string& indent, bool lineBreak, std::ostream& out)
        : Traits(traits), Name(name), Prefix(prefix), Indent(indent), LineBreak(lineBreak),
          Out(out) {}

    void Visit(const View::NilValue&) { Line(" (NIL)"); }
    void Visit(const View::ScalarValue<bool>& v) { Line(Tagged('b', v.Get() ? "1" : "0")); }
    void Visit(const View::ScalarValue<uint8_t>& v) { Line(Tagged('h', Unsigned(v.Get()))); }
    void Visit(const View::ScalarValue<int8_t>& v) { Line(Tagged('a', Signed(v.Get()))); }
    void Visit(const View::ScalarValue<uint16_t>& v) { Line(Tagged('t', Unsigned(v.Get()))); }
    void Visit(const View::ScalarValue<int16_t>& v) { Line(Tagged('s', Signed(v.Get()))); }
    void Visit(const View::ScalarValue<uint32_t>& v) { Line(Tagged('j', Unsigned(v.Get()))); }
    void Visit(const View::ScalarValue<int32_t>& v) { Line(Tagged('i', Signed(v.Get()))); }
    void Visit(const View::ScalarValue<uint64_t>& v) { Line(Tagged('y', Unsigned(v.Get()))); }
    void Visit(const View::ScalarValue<int64_t>& v) { Line(Tagged('x', Signed(v.Get()))); }
    void Visit(const View::ScalarValue<double>& v) {
        // Sixteen significant digits print 0.1 as "0.1". Some doubles need 17 to be told apart, so
        // the text is for reading and not for restoring the value.
        Line(Tagged('d', FormatNumber("%.16g", v.Get())));
    }
    void Visit(const View::ComplexValue<Por::Blob>& v) {
        // Only the size is printed; the bytes themselves stay out of the dump.
        Line(" (Blob) Size = " + std::to_string(v.Get().size()));
    }
    void Visit(const View::ComplexValue<Common::Guid>& v) {
        Line(" (Common::Guid) = " + Common::GuidToText(v.Get()));
    }
    void Visit(const View::ComplexValue<Common::String>& v) {
        // Written piece by piece instead of through Line, because WriteText16 puts its converted
        // text directly on the stream.
        Head();
        Out << " (Common::String) = ";
        WriteText16(Out, v.Get().c_str(), v.Get().size());
        EndLine(Out, LineBreak);
        PrintTraits();
    }
    void Visit(const View::ComplexValue<Common::Error>& v) {
        // PrintError ends its own lines, so the traits follow after the last cause and not after
        // the first record.
        PrintError(v.Get().GetInfo(), Indent, Prefix, Name + " (Common::Error)", LineBreak, Out);
        PrintTraits();
    }
    void Visit(const View::ArrayValue& value) {
        Line(" (Array)");
        ArrayPrinter elements(Indent + "  ", Out, LineBreak);
        value.ForEach(elements);
    }
    void Visit(const View::CompositeValue& value) {
        // Line also prints the traits, which puts them ahead of the properties. With line breaks
        // and the indent " ", a root with trait T = uint32 5 and property A = int32 3 gives " Root
        // (Composite)", then "   [T (j) = 5]", then "   A (i) = 3".
        Line(" (Composite)");
        CompositePrinter properties(Indent + "  ", Out, LineBreak);
        value.ForEach(properties);
    }

private:
    static std::string Tagged(char tag, const std::string& value) {
        return std::string(" (") + tag + ") = " + value;
    }
    // Widening to long long makes 8-bit values print as numbers; an int8_t of 65 put on the stream
    // directly would come out as the letter A.
    static std::string Signed(long long value) { return FormatNumber("%lli", value); }
    static std::string Unsigned(unsigned long long value) { return FormatNumber("%llu", value); }

    void Head() { Out << Indent << Prefix << Name; }
    void Line(const std::string& kindText) {
        Head();
        Out << kindText;
        EndLine(Out, LineBreak);
        PrintTraits();
    }
    void PrintTraits() {
        if (!Traits)
            return;
        TraitsPrinter printer(Indent + "  ", Out, LineBreak);
        Traits->ForEach(printer);
    }

    const View::Traits* Traits;
    // These are references to PrintEntry's arguments, some of them temporaries, so a ValuePrinter
    // must not outlive the PrintEntry call that made it.
    const std::string& Name;
    const std::string& Prefix;
    const std::string& Indent;
    bool LineBreak;
    std::ostream& Out;
};

void PrintEntry(const View::Unit& unit, const std::string& name, const std::string& indent,
                const std::string& prefix, bool lineBreak, std::ostream& out) {
    // The traits are fetched only when there is at least one; the null pointer tells PrintTraits
    // to do nothing.
    const View::Traits* traits = HasAnyTrait(unit) ? &unit.GetTraits() : nullptr;
    ValuePrinter printer(traits, name, prefix, indent, lineBreak, out);
    View::Detail::UnitVisitorAdaptor<ValuePrinter> adaptor(&printer);
    unit.Accept(adaptor);
}

Common::String Print(const View::Unit& unit, bool lineBreak) {
    std::stringstream stream;
    PrintUnit(unit, " ", stream, lineBreak);
    std::string text = stream.str();
    // A failed conversion still leaves the best text it could make (bad bytes replaced); an
    // unreadable dump is better than none in a log line.
    Common::String result;
    Common::Utf8ToUtf16(result, text.c_str(), text.size());
    return result;
}

}  // namespace

Common::String UnitToString(const View::Unit& unit) { return Print(unit, true); }

Common::String DescribeUnit(const View::Unit& unit) { return Print(unit, false); }

void PrintUnit(const View::Unit& unit, const std::string& indent, std::ostream& out,
               bool lineBreak) {
    PrintEntry(unit, "Root", indent, "", lineBreak, out);
}

}  // namespace Por::Util
