// Routines (the reply a call writes, its failures, the access check), the component registry,
// running a request on an access point, and the built-in schemas of previous-generation services.
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/calls/routine.h"
#include "ipc/binding/calls/rtm_metadata.h"
#include "ipc/binding/calls/service_calls_manager.h"
#include "ipc/binding/calls/request_test_util.h"
#include "serialize/xml_packet_deserializer.h"
#include "support/loopback_peer/fake_access_point.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace RequestTest;

// Counts completions and keeps the last one. The bytes are copied, so a test can read them after
// the routine has finished with its buffer.
class CapturingHandler final : public Core::CompletionHandler {
public:
    void Complete(const Common::Error& result, const void* data, size_t size) override {
        ++Calls;
        Result = result;
        // Kept apart from Body, which is empty both for null data and for data of size zero.
        HadData = data != nullptr;
        const auto* bytes = static_cast<const uint8_t*>(data);
        // With null data the size is ignored and the range is empty, so Body is cleared without
        // reading anything.
        Body.assign(bytes, bytes + (data ? size : 0));
    }
    int Calls = 0;
    Common::Error Result;
    bool HadData = false;
    Bytes Body;
};

// A routine whose invocation and result writing the test supplies.
class ScriptedRoutine final : public Binding::Detail::RoutineBase {
public:
    ScriptedRoutine(const std::shared_ptr<Core::CompletionHandler>& handler,
                    std::function<Common::Error()> invoke,
                    std::function<void(Serialization::Serializer&)> write)
        : RoutineBase({"Progresses", "SetProgress", 1}, handler), InvokeBody(std::move(invoke)),
          WriteBody(std::move(write)) {}

    bool ResultWritten = false;

protected:
    Common::Error Invoke() override { return InvokeBody(); }
    // The flag is set before the supplied writer runs, so it is true even if that writer throws.
    void WriteResult(Serialization::Serializer& serializer) override {
        ResultWritten = true;
        WriteBody(serializer);
    }

private:
    std::function<Common::Error()> InvokeBody;
    std::function<void(Serialization::Serializer&)> WriteBody;
};

// The names of the nodes of a reply element after its "result", and the result itself.
struct ReplyContent {
    Common::Error Result;
    std::vector<std::string> Rest;
};

// The element name joins the component and method that ScriptedRoutine passes to its base, so this
// reads only replies of that routine. The result has to be read first; the loop then collects the
// names of what follows until an empty name marks the end. Each extra node is read as a number
// merely to step past it, which suits the "count" that the success case writes.
ReplyContent ReadReplyBody(const Bytes& body) {
    auto reader = Serialization::CreateXMLPacketDeserializer(body.data(), body.size(), 0);
    const Serialization::MetaInfo element("reply_Progresses_SetProgress");
    reader->StartReadMetaInfo(element);
    ReplyContent content;
    reader->Read(Serialization::MetaInfo("result"), content.Result);
    for (auto next = reader->GetNextMeta(); !next.Name.empty(); next = reader->GetNextMeta()) {
        content.Rest.push_back(next.Name);
        uint32_t skipped = 0;
        reader->Read(next, skipped);
    }
    return content;
}

Common::Error Failure(uint32_t code) { return Common::Error(code, u"method failed", COMMON_LINE_TAG); }

TEST(RoutineTest, TheReplyCarriesTheOutcomeAndOutParametersOnlyOnSuccess) {
    const auto writeCount = [](Serialization::Serializer& s) {
        s.Write(Serialization::MetaInfo("count"), uint32_t(3));
    };
    struct Case {
        const char* Name;
        std::function<Common::Error()> Invoke;
        std::function<void(Serialization::Serializer&)> Write;
        // Expected in three places: the error Run returns, the one the handler receives and, where
        // there is a body, the result inside it.
        uint32_t Code;
        const char* Message;
        // Code of the nested error, 0 where nothing was wrapped.
        uint32_t CauseCode;
        bool Body;
        std::vector<std::string> Rest;
    };
    // An error the method returns passes through unchanged, while a thrown one is wrapped:
    // Failure(5) comes out as 0x00AD000F with 5 as its sub-error, and a body is still sent. If
    // writing the result throws, the outcome turns from success into 0x00AD0010 with 0x00FCFE11
    // beneath it, and the handler gets the error with no data.
    const Case cases[] = {
        {"success", [] { return Common::Success; }, writeCount, 0, "", 0, true, {"count"}},
        {"method error", [] { return Failure(0x00FCFE10); }, writeCount, 0x00FCFE10,
         "method failed", 0, true, {}},
        {"thrown error", []() -> Common::Error { throw Failure(5); }, writeCount, 0x00AD000F,
         "An unhandled routine exception.", 5, true, {}},
        {"failing serialization", [] { return Common::Success; },
         [](Serialization::Serializer&) { throw Failure(0x00FCFE11); }, 0x00AD0010,
         "Routine has failed to serialize result.", 0x00FCFE11, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        auto handler = std::make_shared<CapturingHandler>();
        ScriptedRoutine routine(handler, c.Invoke, c.Write);
        const Common::Error result = routine.Run();
        EXPECT_EQ(result.GetCode(), c.Code);
        EXPECT_EQ(Common::ToUtf8(result.GetMessage()), c.Message);
        EXPECT_EQ(result.GetSubError().GetCode(), c.CauseCode);
        // Failures must complete the handler exactly once too. The assertion stops the test here
        // because the checks below read what that call stored.
        ASSERT_EQ(handler->Calls, 1);
        EXPECT_EQ(handler->Result.GetCode(), c.Code);
        EXPECT_EQ(handler->HadData, c.Body);
        if (c.Body) {
            const ReplyContent reply = ReadReplyBody(handler->Body);
            EXPECT_EQ(reply.Result.GetCode(), c.Code);
            // Both failing cases with a body expect an empty list: writeCount is supplied to them
            // as well, yet no "count" may appear after a failed result.
            EXPECT_EQ(reply.Rest, c.Rest);
        }
    }
}

TEST(RoutineTest, AReplyWhoseHandlerHasGoneIsDropped) {
    auto handler = std::make_shared<CapturingHandler>();
    ScriptedRoutine routine(handler, [] { return Common::Success; },
                            [](Serialization::Serializer&) {});
    // Releases the test's own reference before Run. The routine must still invoke the method,
    // write the result and report success, although nobody is left to receive the reply.
    handler.reset();
    EXPECT_TRUE(routine.Run().IsSuccess());
    EXPECT_TRUE(routine.ResultWritten);
}

// With method calls allowed in general, the exclusion list works as a list of denials. No handler
// is needed, since the routine is checked but never run.
TEST(RoutineTest, CheckAccessNamesTheExcludedMethod) {
    Core::AccessControlList acl;
    acl.AllowMethodCalls = true;
    acl.MethodExclusions = {{"Progresses", "SetProgress"}};
    const Binding::ClientAccessControl role(acl);
    ScriptedRoutine routine(nullptr, [] { return Common::Success; },
                            [](Serialization::Serializer&) {});
    try {
        routine.CheckAccess(role);
        // FAIL leaves the test function, so the second half runs only if access was denied first.
        FAIL() << "access was granted";
    } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 0x00B9001Au);
        EXPECT_EQ(Common::ToUtf8(error.GetMessage()), "Access is denied.");
        // The record is reached through the caught error, so it is used only inside this block.
        // Its parameters are read through the record's own Ops table, which takes the record as
        // first argument.
        const Common::ErrorInfo* record = error.GetInfo();
        const char* method = record->Ops->GetTextParameter(record, "Method");
        ASSERT_NE(method, nullptr);
        EXPECT_STREQ(method, "Progresses::SetProgress");
        // The parameter holds text, and asking for it as a number yields 0.
        EXPECT_EQ(record->Ops->GetNumberParameter(record, "Method"), 0u);
    }

    // A new access control is built from the changed list, so the result does not depend on
    // whether role would notice a later change to acl.
    acl.MethodExclusions.clear();
    EXPECT_NO_THROW(routine.CheckAccess(Binding::ClientAccessControl(acl)));
}

// Both instances report ID 271 and so compete for one registry entry. The test tells them apart by
// address, not by flags.
class TestComponentInfo final : public Core::ComponentInfo {
public:
    explicit TestComponentInfo(uint32_t flags) : Flags(flags) {}
    uint32_t GetID() const override { return 271; }
    uint32_t GetFlags() const override { return Flags; }
    Common::Error GetMethodInfo(uint32_t, Core::MethodInfo&) const override { return {}; }
    uint32_t GetVersion() const override { return 1; }
    uint32_t GetMinVersion() const override { return 1; }
    uint32_t GetFeatures() const override { return 0; }

private:
    uint32_t Flags;
};

TEST(ComponentRegistryTest, ASecondRegistrationReplacesTheFirst) {
    // The registry outlives this test, so an entry that is already there is remembered and put
    // back at the end. It may be null if nothing is registered under 271.
    const Core::ComponentInfo* before = Binding::FindComponentInfo(271);
    // The registry hands back the very pointers it was given, so these objects must outlive the
    // test: without an earlier entry, second stays registered afterwards.
    static const TestComponentInfo first(7), second(8);
    Binding::RegisterComponentInfo(&first);
    Binding::RegisterComponentInfo(&second);
    EXPECT_EQ(Binding::FindComponentInfo(271), &second);
    if (before)
        Binding::RegisterComponentInfo(before);
    // Replacing the entry for 271 must leave other components alone, such as the one under 198.
    EXPECT_EQ(Binding::FindComponentInfo(198), &Core::GetServiceCallsManagerComponentInfo());
}

TEST(RunRequestTest, AFailingCreateJobIsReturnedAndNothingRuns) {
    LoopbackPeer::ServiceLayer peer;
    LoopbackPeer::FakeAccessPoint accessPoint(peer);
    // The error stays in force until it is replaced by Success below. RunRequest has to return it
    // with its code unchanged and not throw.
    accessPoint.FailCreateJob(Common::Error(0x00AD0003, u"no connection", COMMON_LINE_TAG));
    Core::AccessControlList acl;
    EXPECT_EQ(Binding::RunRequest(accessPoint, Core::CreateGetAclRequest(acl)).GetCode(),
              0x00AD0003u);
    EXPECT_EQ(accessPoint.CallsServed(), 0u);

    accessPoint.FailCreateJob(Common::Success);
    // The job failure is cleared first, as it could otherwise hide the error for an empty request.
    EXPECT_EQ(Binding::RunRequest(accessPoint, nullptr).GetCode(), Binding::ErrorEmptyRequest);
    EXPECT_EQ(accessPoint.CallsServed(), 0u);
    EXPECT_TRUE(Binding::RunRequest(accessPoint, Core::CreateGetAclRequest(acl)).IsSuccess());
    // The counter runs over the whole test, so 1 shows that neither the failed job nor the null
    // request reached the peer.
    EXPECT_EQ(accessPoint.CallsServed(), 1u);
}

// For a known service the old content is replaced, not extended: service 34 ends with 14 entries,
// not 16. Service 45 is unknown, so the code is 0x00AD0004 and the two starting entries remain,
// the last with ID 7. The error carries no message in either case.
TEST(LegacySchemaTest, KnownServicesGetTheirListsOthersLeaveTheVectorAlone) {
    struct Case {
        uint32_t Service;
        uint32_t Code;
        size_t Count;
        uint32_t Last;
    };
    const Case cases[] = {{34, 0, 14, 149}, {33, 0, 19, 154}, {35, 0, 28, 187},
                          {43, 0, 1, 198},  {46, 0, 1, 198},  {45, 0x00AD0004, 2, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Service);
        std::vector<ServiceManagement::InterfaceInfo> schema = {{5, 6, 7, 8}, {7, 7, 7, 7}};
        const Common::Error result = Binding::GetRTMSchema(c.Service, schema);
        EXPECT_EQ(result.GetCode(), c.Code);
        EXPECT_TRUE(result.GetMessage().empty());
        ASSERT_EQ(schema.size(), c.Count);
        EXPECT_EQ(schema.back().ID, c.Last);
        // For an unknown service the vector still holds the test's own entries, which would not
        // meet the checks below.
        if (c.Code != 0)
            continue;
        EXPECT_EQ(schema.front().ID, 198u);
        for (const auto& entry : schema) {
            EXPECT_EQ(entry.Version, 1u);
            EXPECT_EQ(entry.MinVersion, 1u);
            EXPECT_EQ(entry.Features, 0u);
            // Components 221, 271 and 274 must not appear in these lists, though other tests here
            // use those IDs.
            EXPECT_NE(entry.ID, 221u);
            EXPECT_NE(entry.ID, 271u);
            EXPECT_NE(entry.ID, 274u);
        }
    }
}

}  // namespace
