#pragma once
// The pieces every remote-interface stub file is made of, written once:
// - ComponentInfoImpl<N>: the description of interface N, answering fixed values and a method
//   table whose every entry is {0, 2};
// - ComponentRegistrar: registers a description while the stub file's statics are built;
// - MakeRequest: a request creator's body (a Common::Error met while building is traced at
//   level 1 and gives an empty request);
// - CallProxy: a proxy method's body (create, then Binding::RunRequest on the access point).
#include "common/error.h"
#include "common/trace.h"
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/calls/request_impl.h"
#include "ipc/binding/calls/routine.h"

#include <cstdint>
#include <memory>
#include <utility>

namespace Binding::Detail {

struct ComponentValues {
    uint32_t Flags = 0;
    uint32_t MethodCount = 0;
    uint32_t Version = 0;
    uint32_t MinVersion = 0;
    uint32_t Features = 0;
};

template <uint32_t N>
class ComponentInfoImpl final : public Core::ComponentInfo {
public:
    // tag: the call site named by the error of an index outside the method table.
    ComponentInfoImpl(const ComponentValues& values, const Common::LineTag& tag)
        : Values(values), Tag(tag) {}

    uint32_t GetID() const override { return N; }
    uint32_t GetFlags() const override { return Values.Flags; }
    Common::Error GetMethodInfo(uint32_t index, Core::MethodInfo& info) const override {
        if (index - 1 >= Values.MethodCount)
            return Common::Error(Core::ErrorBadMethodIndex, Tag);
        info = Core::MethodInfo{0, 2};
        return Common::Success;
    }
    uint32_t GetVersion() const override { return Values.Version; }
    uint32_t GetMinVersion() const override { return Values.MinVersion; }
    uint32_t GetFeatures() const override { return Values.Features; }

private:
    const ComponentValues Values;
    const Common::LineTag Tag;
};

struct ComponentRegistrar {
    explicit ComponentRegistrar(const Core::ComponentInfo& info) { RegisterComponentInfo(&info); }
};

// What build() makes, or an empty request when building raised a Common::Error (traced at
// level 1).
template <typename Build>
std::unique_ptr<Request> MakeRequest(Build&& build) {
    try {
        return build();
    } catch (const Common::Error& error) {
        Common::TraceError(1, error);
        return nullptr;
    }
}

// Runs the request create() makes on the access point; a Common::Error thrown by create() is
// the result.
template <typename Create>
Common::Error CallProxy(AccessPoint& accessPoint, Create&& create) {
    std::unique_ptr<Request> request;
    try {
        request = create();
    } catch (const Common::Error& error) {
        return error;
    }
    return RunRequest(accessPoint, std::move(request));
}

}  // namespace Binding::Detail
