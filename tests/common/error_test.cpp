// Error values and record kinds: sharing, success, fallback on allocation failure, cause
// chains, parameters and block layouts.
#include "common/error.h"
#include "common/error_params.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace {

using Common::Error;
using Common::ErrorInfo;
using Common::LineTag;

// The two sites differ in every field, so a test can tell which one a record was made with.
const LineTag SiteA{0xA000000000000011ull, "src/a/first.cpp", "First", 17};
const LineTag SiteB{0xB000000000000022ull, "src/b/second.cpp", "Second", 34};

// Reads the count through the record pointer, so the value must hold a record; a success value has
// none.
int64_t Count(const Error& error) { return error.GetInfo()->RefCount; }

// This and the three look-ups below go through the function table of the record, so each kind of
// record answers in its own way.
std::string List(const Error& error) {
    return error.GetInfo()->Ops->GetParameterList(error.GetInfo());
}

const char* Text(const Error& error, const char* name) {
    return error.GetInfo()->Ops->GetTextParameter(error.GetInfo(), name);
}

const char16_t* Text16(const Error& error, const char* name) {
    return error.GetInfo()->Ops->GetText16Parameter(error.GetInfo(), name);
}

uint64_t Number(const Error& error, const char* name) {
    return error.GetInfo()->Ops->GetNumberParameter(error.GetInfo(), name);
}

// Reads eight bytes at a byte offset into the record block. memcpy avoids any demand on alignment
// or type, but the offset must lie within the block.
uint64_t At64(const Error& error, size_t offset) {
    uint64_t value;
    std::memcpy(&value, reinterpret_cast<const char*>(error.GetInfo()) + offset, 8);
    return value;
}

TEST(ErrorTest, CopiesShareTheRecordAndSuccessHasNone) {
    Error original(0x00FC0001, u"DML: Object not found.", SiteA);
    {
        Error copy = original;
        Error assigned;
        assigned = copy;
        EXPECT_EQ(copy.GetInfo(), original.GetInfo());
        EXPECT_EQ(assigned.GetInfo(), original.GetInfo());
        // One each for the original, the copy and the assigned value.
        EXPECT_EQ(Count(original), 3);
        // A move hands over its reference, so the count stays at 3 and the source is left without
        // a record.
        Error moved = std::move(copy);
        EXPECT_EQ(copy.GetInfo(), nullptr);
        EXPECT_EQ(Count(original), 3);
    }
    EXPECT_EQ(Count(original), 1);

    // Code 0 is success whatever the message; no record is made.
    for (const Error& success :
         {Error(0, u"not an error", SiteA), Error(0, "narrow", SiteA), Error(0, SiteA),
          Common::MakeTraceLevelError(0, u"x", 1, SiteA),
          Common::MakeParameterError(0, u"x", SiteA, {Common::NumberParameter("n", 1)})}) {
        EXPECT_EQ(success.GetInfo(), nullptr);
        EXPECT_TRUE(success.IsSuccess());
        EXPECT_EQ(success, Common::Success);
        EXPECT_TRUE(success.GetMessage().empty());
    }
    EXPECT_EQ(Common::Success.GetInfo(), nullptr);

    // Equality looks at codes only.
    EXPECT_EQ(Error(0x00AC0005, u"one", SiteA), Error(0x00AC0005, "two", SiteB));
    EXPECT_NE(Error(0x00AC0005, u"one", SiteA), Error(0x00AC0006, u"one", SiteA));
    EXPECT_NE(Error(0x00AC0005, SiteA), Common::Success);
}

TEST(ErrorTest, RecordBlocksKeepTheirLayout) {
    Error plain(0x00040001, SiteA);
    // 72 bytes is the bare header; the kinds that carry a message append their data after it.
    EXPECT_EQ(plain.GetInfo()->Size, 72u);
    EXPECT_EQ(plain.GetInfo()->Code, 0x00040001u);
    EXPECT_EQ(plain.GetInfo()->Tag, SiteA.Tag);
    EXPECT_STREQ(plain.GetInfo()->File, SiteA.File);
    EXPECT_STREQ(plain.GetInfo()->Function, SiteA.Function);
    EXPECT_EQ(plain.GetInfo()->Line, 17u);
    EXPECT_EQ(plain.GetInfo()->SubError, nullptr);
    EXPECT_TRUE(plain.GetMessage().empty());

    Error wide(1, u"abc", SiteA);
    // The header is followed by an 8-byte text offset at 72, and the text starts at 80. "abc" and
    // its terminator take 4 units of 2 bytes, so the block has 88 bytes.
    EXPECT_EQ(wide.GetInfo()->Size, 80u + 2 * 4);
    EXPECT_EQ(At64(wide, 72), 80u);
    EXPECT_EQ(wide.GetMessage(), u"abc");

    Error narrow(1, "abc", SiteA);
    // The same layout with one-byte characters: 80 + 3 + 1 for the terminator is 84.
    EXPECT_EQ(narrow.GetInfo()->Size, 81u + 3);
    EXPECT_EQ(At64(narrow, 72), 80u);
    EXPECT_STREQ(reinterpret_cast<const char*>(narrow.GetInfo()) + 80, "abc");

    for (const Error& noText : {Error(1, static_cast<const char*>(nullptr), SiteA),
                                Error(1, static_cast<const char16_t*>(nullptr), SiteA)}) {
        EXPECT_EQ(noText.GetInfo()->Size, 80u);
        // A null message keeps the offset field but stores 0 there, and it reads back as an empty
        // text.
        EXPECT_EQ(At64(noText, 72), 0u);
        EXPECT_TRUE(noText.GetMessage().empty());
    }

    Error traced = Common::MakeTraceLevelError(0x01290000, u"Not implemented", 4, SiteA);
    // The trace level takes the 8 bytes at 80, which moves the text to 88. "Not implemented" is 15
    // characters and a terminator, so 32 bytes follow.
    EXPECT_EQ(traced.GetInfo()->Size, 88u + 2 * 16);
    EXPECT_EQ(At64(traced, 72), 88u);
    EXPECT_EQ(At64(traced, 80), 4u);
    EXPECT_EQ(traced.GetMessage(), u"Not implemented");
    EXPECT_EQ(Number(traced, "TraceLevel"), 4u);
    // Parameter names are case-sensitive, and an unknown number reads as 0.
    EXPECT_EQ(Number(traced, "tracelevel"), 0u);
    Error tracedNoText = Common::MakeTraceLevelError(0x01290000, nullptr, 1, SiteA);
    EXPECT_EQ(tracedNoText.GetInfo()->Size, 88u);
    EXPECT_TRUE(tracedNoText.GetMessage().empty());
}

TEST(ErrorTest, NarrowMessagesDecodeUtf8AndFallBackToLatin1) {
    EXPECT_EQ(Error(1, "caf\xC3\xA9", SiteA).GetMessage(), u"caf\u00E9");
    // The byte E9 would start a three-byte UTF-8 sequence, but a space follows it. The text is
    // therefore not valid UTF-8, and each byte is taken as one Latin-1 character.
    EXPECT_EQ(Error(1, "caf\xE9 ok", SiteA).GetMessage(), u"caf\u00E9 ok");
    EXPECT_EQ(Error(1, "\xF0\x9F\x98\x80", SiteA).GetMessage(), u"\U0001F600");
}

TEST(ErrorTest, EveryKindListsModuleLastAndAnswersIt) {
    // Make builds the record inside the loop, so a failure while building it is reported under the
    // name of its case.
    struct Case {
        const char* Name;
        std::function<Error()> Make;
        const char* List;
    };
    const Case cases[] = {
        {"plain", [] { return Error(1, SiteA); }, "$module"},
        {"narrow", [] { return Error(1, "m", SiteA); }, "$module"},
        {"wide", [] { return Error(1, u"m", SiteA); }, "$module"},
        {"trace level", [] { return Common::MakeTraceLevelError(1, u"m", 1, SiteA); },
         "TraceLevel,$module"},
        {"posix", [] { return Error().AddPosixError(EACCES, SiteA); }, "code,$module"},
        {"parameters",
         [] {
             return Common::MakeParameterError(1, u"m", SiteA,
                                               {Common::Text16Parameter("path", u"/x")});
         },
         "path,$module"},
        {"fallback", [] { return Error(Common::ErrorInfo::GetFallback()); }, "$module"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Error error = c.Make();
        EXPECT_EQ(List(error), c.List);
        EXPECT_STREQ(Text(error, "$module"), "merrowick_lxa64_43043");
        EXPECT_EQ(Text(error, "$Module"), nullptr);
        EXPECT_EQ(Text(error, "other"), nullptr);
        // The module is a narrow text, so asking for it as UTF-16 gives null: a look-up answers
        // only for the kind that was stored.
        EXPECT_EQ(Text16(error, "$module"), nullptr);
        EXPECT_EQ(Number(error, "other"), 0u);
    }
}

TEST(ErrorTest, PosixCauseOnEmptyAndOnExistingValues) {
    Error alone;
    // With no record to attach to, the POSIX record becomes the value itself. On an existing
    // error, as below, it becomes the cause and the code of the head stays.
    alone.AddPosixError(ENOENT, SiteB);
    ASSERT_NE(alone.GetInfo(), nullptr);
    EXPECT_EQ(alone.GetCode(), 0xFFF1u);
    EXPECT_EQ(Count(alone), 1);
    EXPECT_EQ(Number(alone, "code"), static_cast<uint64_t>(ENOENT));
    // For this kind Size holds the errno and not the length of the block, so code that copies a
    // record must not rely on Size alone.
    EXPECT_EQ(alone.GetInfo()->Size, static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(alone.GetInfo()->Tag, SiteB.Tag);
    EXPECT_EQ(alone.GetMessage(), u"No such file or directory");

    Error raised(0x00040002, u"open failed", SiteA);
    raised.AddPosixError(EACCES);
    EXPECT_EQ(raised.GetCode(), 0x00040002u);
    Error cause = raised.GetSubError();
    EXPECT_EQ(cause.GetCode(), 0xFFF1u);
    EXPECT_EQ(Number(cause, "code"), static_cast<uint64_t>(EACCES));
    // Without a site argument the record names the function itself as its origin.
    EXPECT_STREQ(cause.GetInfo()->Function, "AddPosixError");
    EXPECT_EQ(Count(cause), 2);  // the link and this copy

    // A clone of a POSIX record keeps its errno (it lives in the Size field).
    Error shared = cause;
    // The record is held by the link, by cause and by shared, so setting a cause on it has to
    // clone it first.
    cause.SetSubError(Error(5, SiteA));
    EXPECT_NE(cause.GetInfo(), shared.GetInfo());
    EXPECT_EQ(Number(cause, "code"), static_cast<uint64_t>(EACCES));
    EXPECT_EQ(cause.GetMessage(), shared.GetMessage());
}

TEST(ErrorTest, SetSubErrorOnASharedHeadLeavesOtherCopiesAlone) {
    Error first(0x00FC0001, u"head", SiteA);
    Error oldCause(0x00FC0002, u"old cause", SiteB);
    first.SetSubError(oldCause);
    // The head now has two holders, which is what forces the clone in the next change.
    Error second = first;
    ErrorInfo* sharedHead = first.GetInfo();

    Error newCause(0x00FC0003, u"new cause", SiteB);
    first.SetSubError(newCause);
    EXPECT_NE(first.GetInfo(), sharedHead);
    EXPECT_EQ(second.GetInfo(), sharedHead);
    // The first value has moved to its clone and given up its reference, so the second is the only
    // holder of the old head.
    EXPECT_EQ(Count(second), 1);
    EXPECT_EQ(second.GetSubError().GetInfo(), oldCause.GetInfo());
    EXPECT_EQ(first.GetSubError().GetInfo(), newCause.GetInfo());
    EXPECT_EQ(first.GetMessage(), u"head");
    EXPECT_EQ(first.GetInfo()->Tag, SiteA.Tag);
    EXPECT_EQ(Count(first), 1);

    // The cause replaces the head's cause; the old chain is released, not appended to.
    Error deep(0x00FC0004, SiteB);
    first.SetSubError(deep);
    EXPECT_EQ(first.GetSubError().GetInfo(), deep.GetInfo());
    EXPECT_EQ(first.GetSubError().GetSubError().GetInfo(), nullptr);
    // The count was 2 while the head linked to it; replacing the cause dropped that reference.
    EXPECT_EQ(Count(newCause), 1);

    // A value without record takes the cause as its head; a success cause clears the cause.
    Error empty;
    empty.SetSubError(deep);
    EXPECT_EQ(empty.GetInfo(), deep.GetInfo());
    first.SetSubError(Common::Success);
    EXPECT_EQ(first.GetSubError().GetInfo(), nullptr);

    // A value made its own cause ends up as a new head over the old one, not a loop.
    Error self(0x00FC0005, u"self", SiteA);
    ErrorInfo* before = self.GetInfo();
    // Linking a record to itself would form a loop whose count could never fall to zero, so the
    // value has to receive a new record.
    self.SetSubError(self);
    EXPECT_NE(self.GetInfo(), before);
    EXPECT_EQ(self.GetSubError().GetInfo(), before);
}

TEST(ErrorTest, AllocationFailureGivesTheSharedFallback) {
    // One entry for each way of making a record, since each of them has to end at the same
    // fallback.
    const std::function<Error()> raises[] = {
        [] { return Error(0x00FC0001, u"message", SiteA); },
        [] { return Error(0x00FC0001, "message", SiteA); },
        [] { return Error(0x00FC0001, SiteA); },
        [] { return Common::MakeTraceLevelError(0x00FC0001, u"message", 1, SiteA); },
        [] {
            return Common::MakeParameterError(0x00FC0001, u"message", SiteA,
                                              {Common::NumberParameter("n", 1)});
        },
        [] { return Error().AddPosixError(ENOENT, SiteA); },
    };
    for (const auto& raise : raises) {
        // The fallback is shared by all failed allocations, so the test compares with the count
        // before and not with a fixed number.
        int64_t before = ErrorInfo::GetFallback()->RefCount;
        Common::Detail::FailErrorRecordAllocations(1);
        Error error = raise();
        // Switched back before any check, so that a failure here does not carry over to records
        // made later.
        Common::Detail::FailErrorRecordAllocations(0);
        ASSERT_EQ(error.GetInfo(), ErrorInfo::GetFallback());
        // The requested code is lost: the fallback reports its own code, with no message and no
        // site.
        EXPECT_EQ(error.GetCode(), 0xFFF2u);
        EXPECT_TRUE(error.GetMessage().empty());
        const ErrorInfo* record = error.GetInfo();
        EXPECT_EQ(record->Tag, 0u);
        EXPECT_EQ(record->File, nullptr);
        EXPECT_EQ(record->Function, nullptr);
        EXPECT_EQ(record->Line, 0u);
        EXPECT_EQ(record->Size, 72u);
        EXPECT_EQ(ErrorInfo::GetFallback()->RefCount, before + 1);
    }
    EXPECT_GE(ErrorInfo::GetFallback()->RefCount, 1);

    // A cause on a fallback head goes to a private clone; the shared record stays untouched.
    Error fallback(ErrorInfo::GetFallback());
    // The new cause is a temporary, so afterwards only the clone's link keeps it alive.
    fallback.SetSubError(Error(7, SiteA));
    EXPECT_NE(fallback.GetInfo(), ErrorInfo::GetFallback());
    EXPECT_EQ(fallback.GetCode(), 0xFFF2u);
    EXPECT_EQ(ErrorInfo::GetFallback()->SubError, nullptr);

    // When the clone of a shared head fails, the value stays as it was and the cause is let go.
    Error head(0x00FC0001, u"head", SiteA);
    Error other = head;
    Error cause(0x00FC0002, SiteB);
    // Both values hold the head, so setting a cause needs a clone, and that allocation is the one
    // made to fail.
    Common::Detail::FailErrorRecordAllocations(1);
    head.SetSubError(cause);
    Common::Detail::FailErrorRecordAllocations(0);
    EXPECT_EQ(head.GetInfo(), other.GetInfo());
    EXPECT_EQ(head.GetSubError().GetInfo(), nullptr);
    // Only the local variable still holds the cause; a higher count would mean a leaked reference.
    EXPECT_EQ(Count(cause), 1);
}

TEST(ErrorTest, ThrownValuesShareTheRecord) {
    Error raised(0x00FA000C, u"POR: Failed to merge object update.", SiteA);
    try {
        Common::ThrowError(raised);
        FAIL() << "nothing thrown";
    } catch (const Error& caught) {
        EXPECT_EQ(caught.GetInfo(), raised.GetInfo());
        // The second reference belongs to the exception object. Catching by const reference adds
        // none, and leaving the handler destroys the object, so the count is 1 again below.
        EXPECT_EQ(Count(raised), 2);
    }
    EXPECT_EQ(Count(raised), 1);
}

TEST(ErrorTest, ParameterRecordsAnswerTheirNamesByKind) {
    std::u16string path = u"/var/lib/caf\u00E9";
    Error error = Common::MakeParameterError(
        0x025E0003, u"Cannot open file.", SiteA,
        {Common::Text16Parameter("path", path), Common::NumberParameter("line", 12),
         Common::TextParameter("ServerName", "host.example"),
         Common::TextParameter("missing", nullptr), Common::Text16Parameter("p2", u"x")});
    EXPECT_EQ(error.GetMessage(), u"Cannot open file.");
    EXPECT_EQ(List(error), "path,line,ServerName,missing,p2,$module");
    ASSERT_NE(Text16(error, "path"), nullptr);
    EXPECT_EQ(std::u16string(Text16(error, "path")), path);
    // char16_t data needs an even address. "p2" comes after a narrow text of 12 characters and a
    // terminator, 13 bytes, so packing the texts without a gap could put it at an odd one.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Text16(error, "path")) % 2, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(Text16(error, "p2")) % 2, 0u);
    EXPECT_EQ(Text(error, "path"), nullptr);
    EXPECT_EQ(Number(error, "path"), 0u);
    EXPECT_EQ(Number(error, "line"), 12u);
    EXPECT_STREQ(Text(error, "ServerName"), "host.example");
    // A null text is still listed by name but answers null, just as an unknown name does.
    EXPECT_EQ(Text(error, "missing"), nullptr);
    // The whole name has to match; the beginning of "path" is not enough.
    EXPECT_EQ(Text(error, "pat"), nullptr);
    EXPECT_STREQ(Text(error, "$module"), "merrowick_lxa64_43043");

    // A clone is a byte copy that answers the same.
    Error other = error;
    // Sharing the record with the other value first makes this call clone it. The texts must then
    // be found in the new block as well.
    error.SetSubError(Error(1, SiteB));
    ASSERT_NE(error.GetInfo(), other.GetInfo());
    EXPECT_EQ(std::u16string(Text16(error, "path")), path);
    EXPECT_STREQ(Text(error, "ServerName"), "host.example");
    EXPECT_EQ(List(error), List(other));
}

}  // namespace
