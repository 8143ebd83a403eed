// Text form and byte form of error chains: exact rendering, golden bytes, read-back, and
// malformed, truncated and randomly mutated byte forms.
#include "common/error_text.h"

#include "common/error_params.h"

#include <gtest/gtest.h>

#include <set>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Common::Error;
using Common::LineTag;
using Bytes = std::vector<uint8_t>;

const LineTag HeadSite{0x1122334455667788ull, "src/dml/store.cpp", "Open", 17};
const LineTag PosixSite{0x99, nullptr, nullptr, 0};

Bytes Serialize(const Error& error) {
    uint32_t size = 0;
    uint8_t* data = Common::SerializeError(error, size);
    Bytes bytes(data, data + size);
    delete[] data;
    return bytes;
}

// Reads from an exactly sized heap copy, so that any read past the end is caught.
Error Deserialize(const Bytes& bytes) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() ? bytes.size() : 1]);
    if (!bytes.empty())
        std::memcpy(copy.get(), bytes.data(), bytes.size());
    return Common::DeserializeError(copy.get(), static_cast<uint32_t>(bytes.size()));
}

// Byte-form pieces for the golden expectations.
struct Writer {
    Bytes Out;
    Writer& Byte(uint8_t b) {
        Out.push_back(b);
        return *this;
    }
    Writer& Le(uint64_t value, int width) {
        for (int i = 0; i < width; ++i)
            Out.push_back(static_cast<uint8_t>(value >> (8 * i)));
        return *this;
    }
    Writer& Str(const std::string& text) {  // with its 0 byte
        Out.insert(Out.end(), text.begin(), text.end());
        return Byte(0);
    }
    Writer& Text(const std::string& name, char kind, const std::string& value) {
        return Str(name).Byte(static_cast<uint8_t>(kind)).Str(value);
    }
    Writer& Number(const std::string& name, uint64_t value) {
        return Str(name).Byte('N').Le(value, 8);
    }
};

Error ExampleChain() {
    return Error(0x00FC0001, u"DML: Store not available.", HeadSite)
        .AddPosixError(ENOENT, LineTag{0xABCD, "src/common/posix.cpp", "Stat", 42});
}

TEST(ErrorTextTest, ChainRendersOneBlockPerRecord) {
    EXPECT_EQ(Common::ErrorToText16(ExampleChain()),
              u"Error 0xfc0001: DML: Store not available.\n"
              u"| line: 0x1122334455667788\n"
              u"| file: src/dml/store.cpp:17\n"
              u"| function: Open\n"
              u"| $module: merrowick_lxa64_43043\n"
              u"|\n"
              u"| error 0xfff1: No such file or directory\n"
              u"| line: 0xabcd\n"
              u"| file: src/common/posix.cpp:42\n"
              u"| function: Stat\n"
              u"| code: 0x2\n"
              u"| $module: merrowick_lxa64_43043");
    EXPECT_EQ(Common::ErrorToText16(Common::Success), u"Success");
}

TEST(ErrorTextTest, RecordTextContinuesLinesAndShowsLevelAndChannel) {
    Error error = Common::MakeParameterError(
        0x025E0003, u"first\nsecond", LineTag{0x10, nullptr, nullptr, 0},
        {Common::Text16Parameter("path", u"/a\n/b"), Common::NumberParameter("count", 255),
         Common::TextParameter("host", "caf\xC3\xA9")});
    EXPECT_EQ(Common::ErrorRecordToText16(error, false, 3, "dml"),
              u"\n| error 0x25e0003: first\n| second\n"
              u"| trace level: warning\n"
              u"| channel: dml\n"
              u"| line: 0x10\n"
              u"| path: /a\n| /b\n"
              u"| count: 0xff\n"
              u"| host: caf\u00E9\n"
              u"| $module: merrowick_lxa64_43043");

    const std::pair<uint8_t, const char16_t*> levels[] = {
        {1, u"debug"}, {2, u"information"}, {3, u"warning"},
        {4, u"error"}, {5, u"critical error"}, {9, u"9"}, {0, u"0"}};
    Error plain(0x42, LineTag{});
    for (const auto& [level, word] : levels) {
        EXPECT_EQ(Common::ErrorRecordToText16(plain, true, level, ""),
                  u"Error 0x42\n| trace level: " + std::u16string(word) +
                      u"\n| line: 0x0\n| $module: merrowick_lxa64_43043");
    }
    EXPECT_EQ(Common::ErrorRecordToText16(Common::Success, true), u"Error 0x0\n| line: 0x0");
}

TEST(ErrorTextTest, GoldenBytesOfARecordWithPosixCause) {
    Error chain =
        Error(0x00FC0001, "caf\xC3\xA9", HeadSite).AddPosixError(ENOENT, PosixSite);
    Bytes expected =
        Writer()
            .Byte(0x01)
            // head: code, tag, message, "$module", raise site, end
            .Le(0x00FC0001, 4)
            .Le(0x1122334455667788ull, 8)
            .Str("caf\xC3\xA9")
            .Text("$module", 'A', "merrowick_lxa64_43043")
            .Text("$file", 'A', "src/dml/store.cpp")
            .Text("$func", 'A', "Open")
            .Number("$line", 17)
            .Byte(0)
            // cause: no file, function or line in its tag, so no entries for them
            .Le(0xFFF1, 4)
            .Le(0x99, 8)
            .Str("No such file or directory")
            .Number("code", 2)
            .Text("$module", 'A', "merrowick_lxa64_43043")
            .Byte(0)
            .Out;
    EXPECT_EQ(Serialize(chain), expected);

    // Read back: the same codes, tags, messages, sites and parameters, and the same text.
    Error back = Deserialize(expected);
    ASSERT_EQ(back.GetCode(), 0x00FC0001u);
    EXPECT_EQ(back.GetInfo()->RefCount, 1);
    EXPECT_EQ(back.GetMessage(), u"caf\u00E9");
    EXPECT_EQ(back.GetInfo()->Tag, HeadSite.Tag);
    EXPECT_STREQ(back.GetInfo()->File, HeadSite.File);
    EXPECT_STREQ(back.GetInfo()->Function, HeadSite.Function);
    EXPECT_EQ(back.GetInfo()->Line, 17u);
    Error cause = back.GetSubError();
    ASSERT_EQ(cause.GetCode(), 0xFFF1u);
    EXPECT_EQ(cause.GetInfo()->RefCount, 2);  // the link and this copy
    EXPECT_EQ(cause.GetInfo()->File, nullptr);
    EXPECT_EQ(cause.GetInfo()->Line, 0u);
    EXPECT_EQ(cause.GetInfo()->Ops->GetNumberParameter(cause.GetInfo(), "code"), 2u);
    EXPECT_EQ(cause.GetInfo()->Ops->GetTextParameter(cause.GetInfo(), "code"), nullptr);
    EXPECT_STREQ(cause.GetInfo()->Ops->GetParameterList(cause.GetInfo()), "code,$module");
    EXPECT_EQ(cause.GetSubError().GetInfo(), nullptr);
    EXPECT_EQ(Common::ErrorToText16(back), Common::ErrorToText16(chain));
    EXPECT_EQ(Serialize(back), expected);

    // A read-back head shared with another value is cloned intact when given a new cause.
    Error other = back;
    back.SetSubError(Error(7, LineTag{}));
    EXPECT_EQ(back.GetMessage(), u"caf\u00E9");
    EXPECT_STREQ(back.GetInfo()->Function, "Open");
    EXPECT_EQ(other.GetSubError().GetCode(), 0xFFF1u);
}

TEST(ErrorTextTest, ParametersOfEveryKindSurviveTheByteForm) {
    Error error = Common::MakeParameterError(
        0x00AD0001, u"Cannot reach \U0001F600", HeadSite,
        {Common::Text16Parameter("ServerName", u"h\u00F6st\xD800"),
         Common::TextParameter("SSLErrorCode", "\xFF\x01raw"),
         Common::NumberParameter("Line", 0xFFFFFFFFFFFFFFFFull)});
    Error back = Deserialize(Serialize(error));
    const Common::ErrorInfo* record = back.GetInfo();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(back.GetMessage(), u"Cannot reach \U0001F600");
    EXPECT_STREQ(record->Ops->GetParameterList(record), "ServerName,SSLErrorCode,Line,$module");
    ASSERT_NE(record->Ops->GetText16Parameter(record, "ServerName"), nullptr);
    EXPECT_EQ(std::u16string(record->Ops->GetText16Parameter(record, "ServerName")),
              u"h\u00F6st\xD800");
    EXPECT_STREQ(record->Ops->GetTextParameter(record, "SSLErrorCode"), "\xFF\x01raw");
    EXPECT_EQ(record->Ops->GetNumberParameter(record, "Line"), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_STREQ(record->Ops->GetTextParameter(record, "$module"), "merrowick_lxa64_43043");
    EXPECT_EQ(Common::ErrorToText16(back), Common::ErrorToText16(error));
}

TEST(ErrorTextTest, EmptyAndForeignInputsReadBackAsSuccess) {
    EXPECT_EQ(Serialize(Common::Success), Bytes{0x01});
    Bytes full = Serialize(ExampleChain());
    Bytes badVersion = full;
    badVersion[0] = 2;
    Bytes zeroCode = full;
    std::memset(zeroCode.data() + 1, 0, 4);
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"version only", {0x01}},
        {"12 bytes", Bytes(full.begin(), full.begin() + 12)},
        {"wrong version", badVersion},
        {"first code 0", zeroCode},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Deserialize(bytes).GetInfo(), nullptr);
    }
    EXPECT_EQ(Common::DeserializeError(nullptr, 0).GetInfo(), nullptr);
}

TEST(ErrorTextTest, TruncatedFormsKeepTheRecordsBeforeTheCut) {
    Error chain = ExampleChain();
    Bytes full = Serialize(chain);
    Error head = chain;
    head.SetSubError(Common::Success);  // a copy of the head without its cause
    Bytes headOnly = Serialize(head);
    ASSERT_LT(headOnly.size(), full.size());
    std::u16string headText = Common::ErrorToText16(head);

    for (size_t length = 0; length <= full.size(); ++length) {
        SCOPED_TRACE(length);
        Error back = Deserialize(Bytes(full.begin(), full.begin() + length));
        if (length < 13) {
            EXPECT_EQ(back.GetInfo(), nullptr);
        } else if (length < headOnly.size()) {
            // A cut first record still reads as a failure: its code and tag, nothing else.
            EXPECT_EQ(back.GetCode(), 0x00FC0001u);
            EXPECT_EQ(back.GetInfo()->Tag, HeadSite.Tag);
            EXPECT_TRUE(back.GetMessage().empty());
            EXPECT_EQ(back.GetInfo()->File, nullptr);
            EXPECT_EQ(back.GetSubError().GetInfo(), nullptr);
        } else if (length < full.size()) {
            EXPECT_EQ(Common::ErrorToText16(back), headText);
        } else {
            EXPECT_EQ(Common::ErrorToText16(back), Common::ErrorToText16(chain));
        }
    }
}

TEST(ErrorTextTest, MalformedRecordsEndTheChain) {
    auto record = [](uint32_t code, const std::string& message) {
        return Writer().Le(code, 4).Le(0x77, 8).Str(message);
    };
    Bytes good = record(0x100, "good").Text("$module", 'A', "x").Byte(0).Out;
    struct Case {
        const char* Name;
        Bytes Second;  // the record block after a good first one
    };
    const Case cases[] = {
        {"unknown kind", record(0x200, "m").Str("p").Byte('X').Str("v").Byte(0).Out},
        {"name without kind", record(0x200, "m").Str("p").Out},
        {"number cut short", record(0x200, "m").Str("p").Byte('N').Le(1, 4).Out},
        {"text without terminator", record(0x200, "m").Str("p").Byte('A').Byte('v').Out},
        {"no end byte", record(0x200, "m").Text("p", 'A', "v").Out},
        {"malformed UTF-8 message", record(0x200, "\xC3").Byte(0).Out},
        {"over-long UTF-8 message", record(0x200, "\xC0\x80").Byte(0).Out},
        {"malformed UTF-8 value", record(0x200, "m").Text("p", 'W', "\xE2\x28\xA1").Byte(0).Out},
        {"message without terminator", Writer().Le(0x200, 4).Le(0x77, 8).Byte('m').Out},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // As a second record: the chain holds the first record only.
        Bytes bytes{0x01};
        bytes.insert(bytes.end(), good.begin(), good.end());
        bytes.insert(bytes.end(), c.Second.begin(), c.Second.end());
        Error back = Deserialize(bytes);
        ASSERT_EQ(back.GetCode(), 0x100u);
        EXPECT_EQ(back.GetMessage(), u"good");
        EXPECT_EQ(back.GetSubError().GetInfo(), nullptr);

        // As the first record: a plain record with its code and tag, not success.
        Bytes first{0x01};
        first.insert(first.end(), c.Second.begin(), c.Second.end());
        Error head = Deserialize(first);
        ASSERT_EQ(head.GetCode(), 0x200u);
        EXPECT_EQ(head.GetInfo()->Tag, 0x77u);
        EXPECT_TRUE(head.GetMessage().empty());
    }

    // A following block with code 0, or under 12 bytes, ends the chain quietly.
    const Bytes tails[] = {Writer().Le(0, 4).Le(1, 8).Str("m").Byte(0).Out, Bytes(11, 0x41)};
    for (const Bytes& tail : tails) {
        Bytes bytes{0x01};
        bytes.insert(bytes.end(), good.begin(), good.end());
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        Error back = Deserialize(bytes);
        EXPECT_EQ(back.GetCode(), 0x100u);
        EXPECT_EQ(back.GetSubError().GetInfo(), nullptr);
    }
}

TEST(ErrorTextTest, OddButWellFormedEntries) {
    // The raise-site names with another kind are ordinary parameters; a name holding a comma
    // splits the list but never selects a value it does not own.
    Bytes bytes = Writer()
                      .Byte(0x01)
                      .Le(0x300, 4)
                      .Le(5, 8)
                      .Str("")
                      .Number("$file", 9)
                      .Text("$line", 'A', "ten")
                      .Number("a,b", 3)
                      .Byte(0)
                      .Out;
    Error back = Deserialize(bytes);
    const Common::ErrorInfo* record = back.GetInfo();
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->File, nullptr);
    EXPECT_EQ(record->Line, 0u);
    EXPECT_STREQ(record->Ops->GetParameterList(record), "$file,$line,a,b");
    EXPECT_EQ(record->Ops->GetNumberParameter(record, "$file"), 9u);
    EXPECT_STREQ(record->Ops->GetTextParameter(record, "$line"), "ten");
    EXPECT_EQ(record->Ops->GetNumberParameter(record, "a"), 3u);
    EXPECT_EQ(record->Ops->GetNumberParameter(record, "b"), 0u);
    EXPECT_EQ(record->Ops->GetTextParameter(record, "$module"), nullptr);
    EXPECT_FALSE(Common::ErrorToText16(back).empty());
}

// Random mutations of valid byte forms (flips, cuts, insertions, splices) and random bytes
// must never read outside the input or fail; whatever reads back must render and write again.
TEST(ErrorTextTest, RandomlyMutatedFormsAreReadSafely) {
    std::vector<Bytes> seeds = {
        Serialize(ExampleChain()),
        Serialize(Common::MakeParameterError(
            0x00AD0001, u"m\u00E9", HeadSite,
            {Common::Text16Parameter("ServerName", u"h\u00F6st"),
             Common::TextParameter("Data", "d"), Common::NumberParameter("Line", 7)})),
        Serialize(Error(0x7, u"x", HeadSite)
                      .SetSubError(Error(0x8, "y", HeadSite).AddPosixError(EIO, HeadSite))),
    };
    std::mt19937 random(20261212);
    auto pick = [&](size_t bound) {
        return bound == 0 ? 0 : std::uniform_int_distribution<size_t>(0, bound - 1)(random);
    };
    const uint8_t interesting[] = {0, 1, 'A', 'W', 'N', ',', 0x80, 0xC3, 0xFF, '$'};
    for (int iteration = 0; iteration < 20000; ++iteration) {
        Bytes input = seeds[pick(seeds.size())];
        int mutations = 1 + static_cast<int>(pick(4));
        for (int m = 0; m < mutations && !input.empty(); ++m) {
            size_t at = pick(input.size());
            switch (pick(6)) {
            case 0: input[at] ^= static_cast<uint8_t>(1u << pick(8)); break;
            case 1: input[at] = interesting[pick(sizeof interesting)]; break;
            case 2: input.resize(at); break;
            case 3: input.insert(input.begin() + at, interesting[pick(sizeof interesting)]); break;
            case 4: input.erase(input.begin() + at); break;
            case 5: {
                const Bytes& other = seeds[pick(seeds.size())];
                size_t from = pick(other.size());
                input.insert(input.begin() + at, other.begin() + from, other.end());
                break;
            }
            }
        }
        if (iteration % 10 == 0) {
            input.resize(pick(64));
            for (uint8_t& b : input)
                b = static_cast<uint8_t>(pick(256));
            if (!input.empty())
                input[0] = 1;
        }
        Error back = Deserialize(input);
        std::u16string text = Common::ErrorToText16(back);
        ASSERT_FALSE(text.empty());
        Error again = Deserialize(Serialize(back));
        ASSERT_EQ(again.GetCode(), back.GetCode());
    }
}

// Whatever a writer put in the byte form, what is read back is bounded: at most
// MaxReadErrorRecords records read from at most MaxReadErrorBytes bytes, the last record kept
// saying in one "cut" line how much was not read; a first record beyond the bytes keeps its
// code and tag. Chains within the bounds read whole, with no such line.
// The byte form of count records of the message, each with a raise site of its own when a
// file is given.
Bytes Records(size_t count, const std::string& message, const std::string& file = "") {
    Writer w;
    w.Byte(1);
    for (size_t i = 0; i < count; ++i) {
        w.Le(0x00AD0000 + (i % 7) + 1, 4).Le(i, 8).Str(message);
        if (!file.empty())
            w.Text("$file", 'A', file + std::to_string(i))
                .Text("$func", 'A', "f")
                .Number("$line", i + 1);
        w.Byte(0);
    }
    return w.Out;
}

// The byte form of a chain of two records: one raised at a site (its file, function and line
// are entries too) with the number of text parameters given, then a plain one.
Bytes RaisedWithParameters(size_t count) {
    Writer w;
    w.Byte(1).Le(0x00AD0003, 4).Le(5, 8).Str("m");
    for (size_t i = 0; i < count; ++i)
        w.Text("p" + std::to_string(i), 'A', "v");
    w.Text("$file", 'A', "src/dml/store.cpp").Text("$func", 'A', "Open").Number("$line", 17);
    w.Byte(0);
    return w.Le(0x00AD0004, 4).Le(6, 8).Str("after").Byte(0).Out;
}

// The byte form of one record whose message and entries the body writes.
Bytes OneRecord(const std::function<void(Writer&)>& body) {
    Writer w;
    w.Byte(1).Le(0x00AD0003, 4).Le(5, 8);
    body(w);
    return w.Byte(0).Out;
}

TEST(ErrorTextTest, ChainsBeyondTheBoundsAreCutWithOneLine) {
    using Common::MaxReadErrorBytes;
    using Common::MaxReadErrorRecords;
    struct Case {
        const char* Name;
        Bytes Form;
        size_t Records;  // read back
        bool Cut;
    };
    const Case cases[] = {
        {"the most records", Records(MaxReadErrorRecords, "m"), MaxReadErrorRecords, false},
        {"one record more", Records(MaxReadErrorRecords + 1, "m"), MaxReadErrorRecords, true},
        {"100,000 records of 14 bytes", Records(100000, ""), MaxReadErrorRecords, true},
        {"records up to the bytes", Records(16, std::string(MaxReadErrorBytes / 16 - 20, 'm')),
         16, false},
        {"records beyond the bytes", Records(16, std::string(MaxReadErrorBytes / 15, 'm')), 14,
         true},
        {"a message of 256 KiB", OneRecord([](Writer& w) { w.Str(std::string(256u << 10, 'm')); }),
         1, true},
        {"50,000 parameters", OneRecord([](Writer& w) {
             w.Str("");
             for (int i = 0; i < 50000; ++i)
                 w.Text("p", 'A', "");
         }),
         1, true},
        {"65 parameters, kept as the code and tag", OneRecord([](Writer& w) {
             w.Str("m");
             for (int i = 0; i < 65; ++i)
                 w.Text("p" + std::to_string(i), 'A', "v");
         }),
         1, false},
        {"a parameter value of 256 KiB",
         OneRecord([](Writer& w) { w.Str("m").Text("p", 'W', std::string(256u << 10, 'v')); }), 1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Well formed as far as it is read, a record of more parameters than are read included.
        EXPECT_TRUE(Common::IsWellFormedErrorBytes(c.Form.data(),
                                                   static_cast<uint32_t>(c.Form.size())));
        const Error back = Deserialize(c.Form);
        ASSERT_NE(back.GetInfo(), nullptr);
        size_t count = 0;
        const Common::ErrorInfo* last = nullptr;
        for (const Common::ErrorInfo* r = back.GetInfo(); r != nullptr; r = r->SubError) {
            ++count;
            last = r;
        }
        EXPECT_EQ(count, c.Records);
        const char* cut = last->Ops->GetTextParameter(last, "cut");
        const std::u16string text = Common::ErrorToText16(back);
        EXPECT_LE(text.size(), 4 * MaxReadErrorBytes);
        if (!c.Cut) {
            EXPECT_EQ(cut, nullptr);
            // A record of too many parameters is malformed: of a first one its code and tag.
            if (c.Records == 1) {
                EXPECT_TRUE(back.GetMessage().empty());
            }
            continue;
        }
        ASSERT_NE(cut, nullptr);
        EXPECT_NE(std::string(cut).find(" of the error's " + std::to_string(c.Form.size()) +
                                        " bytes were not read"),
                  std::string::npos)
            << cut;
        // What was read is not counted as unread: the version byte, and at least the first
        // record's code and tag.
        EXPECT_LE(std::strtoull(cut, nullptr, 10), c.Form.size() - 13) << cut;
        EXPECT_EQ(std::string(cut).find('\n'), std::string::npos);
        // The line is shown once, in the last record's block.
        const std::u16string line = u"\n| cut: ";
        EXPECT_EQ(text.find(line), text.rfind(line));
        EXPECT_NE(text.find(line), std::u16string::npos);
    }
}

// A chain the tool keeps (a value of a store or of an object) reads back whole, however many
// records and bytes it has and however long its raise sites are: written again, it gives the
// same bytes, where a peer's chain of the same bytes is cut.
TEST(ErrorTextTest, StoredChainsReadBackWhole) {
    struct Case {
        const char* Name;
        Bytes Form;
        size_t Records;
        bool PeerReadsWhole = false;  // within a peer's bounds too
    };
    const Case cases[] = {
        {"100,000 records of 14 bytes", Records(100000, "", ""), 100000},
        {"200 records of 1,000-byte messages and 300-byte raise sites",
         Records(200, std::string(1000, 'm'), std::string(300, 'f')), 200},
        {"a message of 256 KiB", OneRecord([](Writer& w) { w.Str(std::string(256u << 10, 'm')); }),
         1},
        {"64 parameters of 4 KiB", OneRecord([](Writer& w) {
             w.Str("m");
             for (int i = 0; i < 64; ++i)
                 w.Text("p" + std::to_string(i), 'A', std::string(4096, 'v'));
         }),
         1},
        {"a parameter value of 256 KiB",
         OneRecord([](Writer& w) { w.Str("m").Text("p", 'W', std::string(256u << 10, 'v')); }), 1},
        // The raise site's three entries and the parameters together pass a peer's bound on
        // the entries of one record from 62 parameters on.
        {"61 parameters and a raise site", RaisedWithParameters(61), 2, true},
        {"62 parameters and a raise site", RaisedWithParameters(62), 2},
        {"64 parameters and a raise site", RaisedWithParameters(64), 2},
        {"65 parameters and a raise site", RaisedWithParameters(65), 2},
        {"200 parameters and a raise site", RaisedWithParameters(200), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::unique_ptr<uint8_t[]> copy(new uint8_t[c.Form.size()]);
        std::memcpy(copy.get(), c.Form.data(), c.Form.size());
        const Error back =
            Common::DeserializeStoredError(copy.get(), static_cast<uint32_t>(c.Form.size()));
        size_t count = 0;
        for (const Common::ErrorInfo* r = back.GetInfo(); r != nullptr; r = r->SubError)
            ++count;
        EXPECT_EQ(count, c.Records);
        EXPECT_TRUE(Serialize(back) == c.Form);
        EXPECT_EQ(Serialize(Deserialize(c.Form)) == c.Form, c.PeerReadsWhole);
    }
}

// A kept value is whole or damaged: whole chains (of any number of parameters) pass; every cut
// that does not fall between records, a garbled record and bytes after the last record do not,
// although the readers would make an error of each.
TEST(ErrorTextTest, DamagedStoredChainsAreToldFromWholeOnes) {
    const Bytes raised = RaisedWithParameters(200);
    const Bytes example = Serialize(ExampleChain());
    const Bytes head = Serialize(Error(0x00FC0001, u"DML: Store not available.", HeadSite));
    // Each chain with the sizes at which its records end: a cut there leaves a whole chain.
    const struct {
        Bytes Whole;
        std::set<size_t> Ends;
    } chains[] = {
        {Serialize(Error()), {1}},
        {example, {1, head.size(), example.size()}},
        // The last record is 12 bytes of code and tag, "after" and its end byte.
        {raised, {1, raised.size() - 19, raised.size()}},
        {Records(3, "m", "f"), {1, Records(1, "m", "f").size(), Records(2, "m", "f").size(),
                                Records(3, "m", "f").size()}},
    };
    for (const auto& chain : chains) {
        const Bytes& whole = chain.Whole;
        for (size_t size = 0; size <= whole.size(); ++size) {
            std::unique_ptr<uint8_t[]> cut(new uint8_t[size ? size : 1]);
            std::memcpy(cut.get(), whole.data(), size);
            EXPECT_EQ(Common::IsWholeErrorBytes(cut.get(), static_cast<uint32_t>(size)),
                      chain.Ends.count(size) != 0)
                << size << " of " << whole.size();
        }
        Bytes longer = whole;
        longer.push_back(0x7F);
        EXPECT_FALSE(Common::IsWholeErrorBytes(longer.data(), static_cast<uint32_t>(longer.size())));
    }
    Bytes garbled = RaisedWithParameters(62);
    garbled[garbled.size() - 29] = 'Q';  // the kind byte of the raise site's line
    EXPECT_FALSE(Common::IsWholeErrorBytes(garbled.data(), static_cast<uint32_t>(garbled.size())));
}

// A raise site read back is interned only while it is short and the pool small: a peer's long
// or ever new file names are not kept for the life of the process.
TEST(ErrorTextTest, RaiseSitesReadBackAreInternedWithinBounds) {
    const auto withFile = [](const std::string& file) {
        return Writer().Byte(1).Le(0x00AD0003, 4).Le(5, 8).Str("m").Text("$file", 'A', file).Byte(0).Out;
    };
    EXPECT_STREQ(Deserialize(withFile(std::string(256, 'f'))).GetInfo()->File,
                 std::string(256, 'f').c_str());
    EXPECT_EQ(Deserialize(withFile(std::string(257, 'f'))).GetInfo()->File, nullptr);
    for (int i = 0; i < 5000; ++i)
        Deserialize(withFile("peer/file" + std::to_string(i) + ".cpp"));
    const Error late = Deserialize(withFile("peer/late.cpp"));
    EXPECT_EQ(late.GetInfo()->File, nullptr);
    EXPECT_EQ(late.GetMessage(), u"m");
}

TEST(ErrorTextTest, InternPoolKeepsOneCopyPerText) {
    std::string text = "src/some/file.cpp";
    const char* first = Common::InternText(text.c_str());
    EXPECT_NE(first, text.c_str());
    EXPECT_STREQ(first, "src/some/file.cpp");
    EXPECT_EQ(Common::InternText("src/some/file.cpp"), first);
    EXPECT_NE(Common::InternText("src/other.cpp"), first);
    EXPECT_EQ(Common::InternText(nullptr), nullptr);
}

TEST(ErrorTextTest, DynamicBufferAppendsOverwritesAndHandsOver) {
    Common::DynamicBuffer buffer;
    std::string expected;
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(buffer.Append("abc", 3));
        ASSERT_TRUE(buffer.Append(nullptr, 2));
        expected += std::string("abc") + '\0' + '\0';
    }
    buffer.WriteAt(1, "XY", 2);
    expected.replace(1, 2, "XY");
    buffer.WriteAt(buffer.GetSize() - 1, "ZZ", 2);  // beyond the end: nothing written
    EXPECT_EQ(buffer.GetSize(), expected.size());
    uint32_t size = 0;
    uint8_t* data = buffer.Detach(size);
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), expected);
    delete[] data;
    EXPECT_EQ(buffer.GetSize(), 0u);
}

}  // namespace
