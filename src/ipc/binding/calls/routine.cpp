/*
 * Runs requests as jobs on an access point and, for the routine that carries out a method, turns
 * the outcome into an XML reply for a completion handler. A failed invocation still yields a reply
 * element, holding the result alone, while a failed encoding yields an error without bytes. Beside
 * this stands a process-wide table of component descriptions, looked up by id.
 */
#include "ipc/binding/calls/routine.h"

#include "common/error_params.h"
#include "serialize/xml_packet_serializer.h"

#include <map>
#include <mutex>
#include <new>
#include <vector>

namespace Binding {
namespace {

// Keeps bare pointers and owns nothing, so a registered description must outlive its use through
// Find. Registering an id again replaces the earlier entry. The lock guards the map, not the
// descriptions.
class ComponentRegistry {
public:
    void Register(const Core::ComponentInfo* info) {
        std::lock_guard<std::recursive_mutex> lock(Guard);
        Entries[info->GetID()] = info;
    }
    const Core::ComponentInfo* Find(uint32_t id) {
        std::lock_guard<std::recursive_mutex> lock(Guard);
        auto found = Entries.find(id);
        return found == Entries.end() ? nullptr : found->second;
    }

private:
    std::recursive_mutex Guard;
    std::map<uint32_t, const Core::ComponentInfo*> Entries;
};

ComponentRegistry& Registry() {
    // Built on first use, so registrations made during static initialization work in whatever
    // order the files are initialized.
    static ComponentRegistry registry;
    return registry;
}

Common::Error OutOfMemory(Common::LineTag tag) {
    return Common::Error(Core::ErrorRoutineSerialization,
                         u"Routine has failed to serialize result.", tag)
        .SetSubError(Common::Error(2, u"Not enough memory.", tag));
}

}  // namespace

void RegisterComponentInfo(const Core::ComponentInfo* info) {
    if (info != nullptr)
        Registry().Register(info);
}

const Core::ComponentInfo* FindComponentInfo(uint32_t componentId) {
    return Registry().Find(componentId);
}

Common::Error RunRequest(AccessPoint& accessPoint, std::unique_ptr<Request> request) {
    std::unique_ptr<JobManagement::Job> job;
    Common::Error created = accessPoint.CreateJob(request, job);
    // Must come before the run, since job starts out null and is dereferenced below.
    if (!created.IsSuccess())
        return created;
    return job->Run(nullptr);
}

namespace Detail {

RoutineBase::RoutineBase(const RoutineInfo& info,
                         const std::shared_ptr<Core::CompletionHandler>& handler)
    : Info(info), Handler(handler) {}

Common::Error RoutineBase::Run() {
    Common::Error result;
    try {
        result = Invoke();
    } catch (const Common::Error& thrown) {
        // A thrown error is wrapped as a sub-error, whereas one returned by Invoke is passed on
        // unchanged.
        result = Common::Error(Core::ErrorRoutineException, u"An unhandled routine exception.",
                               COMMON_LINE_TAG)
                     .SetSubError(thrown);
    }
    std::vector<uint8_t> bytes;
    try {
        auto serializer = Serialization::CreateXMLPacketSerializer(3, 0);
        const Serialization::MetaInfo element(
            ("reply_" + Info.InterfaceName + "_" + Info.MethodName).c_str());
        serializer->BeginMeta(element);
        serializer->Write(Serialization::MetaInfo("result"), result);
        if (result.IsSuccess())
            WriteResult(*serializer);
        serializer->EndMeta(element);
        serializer->GetData(bytes);
    } catch (const Common::Error& thrown) {
        // Drops whatever was already encoded, so the handler gets a null pointer and size 0 with
        // the error, even when the method itself succeeded.
        bytes.clear();
        result = Common::Error(Core::ErrorRoutineSerialization,
                               u"Routine has failed to serialize result.", COMMON_LINE_TAG)
                     .SetSubError(thrown);
    } catch (const std::bad_alloc&) {
        bytes.clear();
        result = OutOfMemory(COMMON_LINE_TAG);
    }
    // The handler may be gone by now; then the outcome is only returned. The locked pointer keeps
    // it alive during the call.
    if (auto handler = Handler.lock()) {
        try {
            handler->Complete(result, bytes.empty() ? nullptr : bytes.data(), bytes.size());
        } catch (const std::bad_alloc&) {
            result = OutOfMemory(COMMON_LINE_TAG);
            // Tries again without the reply bytes, so a handler can see a second Complete for one
            // run.
            handler->Complete(result, nullptr, 0);
        }
    }
    return result;
}

void RoutineBase::CheckAccess(const Binding::ServerRole& role) {
    if (role.IsMethodAllowed(Info.InterfaceName, Info.MethodName))
        return;
    const std::string method = Info.InterfaceName + "::" + Info.MethodName;
    // Thrown from within Invoke, this reaches the caller as the sub-error of
    // ErrorRoutineException.
    throw Common::MakeParameterError(Core::ErrorAccessDenied, u"Access is denied.", COMMON_LINE_TAG,
                                     {Common::TextParameter("Method", method.c_str())});
}

}  // namespace Detail
}  // namespace Binding
