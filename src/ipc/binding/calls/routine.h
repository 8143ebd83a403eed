#pragma once
// The serving side of one remote call and the descriptions of remote interfaces:
// - Core::Routine and its base Binding::Detail::RoutineBase: runs one incoming call, writes the
//   reply element ("reply_<interface>_<method>": "result", then on success the out-parameters)
//   and hands it to the request's completion handler, which it holds only weakly (a reply whose
//   handler has gone is dropped); CheckAccess asks a Binding::ServerRole;
// - Binding::Detail::RoutineImpl, the typed routine over a component object and one of its
//   member functions, reading the parameters from the request element;
// - Core::ComponentStub, which builds the routine of a method index;
// - Core::ComponentInfo / Core::MethodInfo and the process-wide component registry, filled by
//   the stub files before main.
// Routines run on the thread that delivered the request; the registry is guarded by its lock.
#include "common/error.h"
#include "common/non_copyable.h"
#include "ipc/binding/calls/access_point.h"
#include "ipc/binding/calls/request_impl.h"
#include "serialize/serializer.h"
#include "serialize/xml_packet_deserializer.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Core {

inline constexpr uint32_t ErrorRoutineException = 0x00AD000F;
inline constexpr uint32_t ErrorRoutineSerialization = 0x00AD0010;
inline constexpr uint32_t ErrorAccessDenied = 0x00B9001A;
inline constexpr uint32_t ErrorBadMethodIndex = 0x00B9000C;

// Sends the reply of one request.
class CompletionHandler : public Common::NonCopyable {
public:
    virtual ~CompletionHandler() = default;
    virtual void Complete(const Common::Error& result, const void* data, size_t size) = 0;
};

class Routine : public Common::NonCopyable {
public:
    virtual ~Routine() = default;
    virtual Common::Error Run() = 0;
    // Returns normally when the role allows the call, else throws ErrorAccessDenied.
    virtual void CheckAccess(const Binding::ServerRole& role) = 0;
};

struct MethodInfo {
    uint32_t First = 0;
    uint32_t Second = 0;
};

// The description of one remote interface.
class ComponentInfo : public Common::NonCopyable {
public:
    virtual ~ComponentInfo() = default;
    virtual uint32_t GetID() const = 0;
    virtual uint32_t GetFlags() const = 0;
    // The entry of a 1-based method index; ErrorBadMethodIndex and the record untouched outside.
    virtual Common::Error GetMethodInfo(uint32_t index, MethodInfo& info) const = 0;
    virtual uint32_t GetVersion() const = 0;
    virtual uint32_t GetMinVersion() const = 0;
    virtual uint32_t GetFeatures() const = 0;
};

// Builds the routine of one call of a served component.
class ComponentStub : public Common::NonCopyable {
public:
    virtual ~ComponentStub() = default;
    virtual const ComponentInfo& GetComponentInfo() = 0;
    // data/size: the request's XML packet; no routine for a method index the stub does not know.
    virtual void GetRoutine(std::unique_ptr<Routine>& routine, uint32_t methodIndex,
                            const void* data, size_t size, uint64_t version,
                            const std::shared_ptr<CompletionHandler>& handler) = 0;
};

}  // namespace Core

namespace Binding {

// Enters the description under its GetID; a second one for the same id replaces the first. The
// description is not owned and must live to the end of the process.
void RegisterComponentInfo(const Core::ComponentInfo* info);
// The registered description of a component, or null.
const Core::ComponentInfo* FindComponentInfo(uint32_t componentId);

namespace Detail {

struct RoutineInfo {
    std::string InterfaceName;
    std::string MethodName;
    uint64_t Version = 0;  // the version agreed for this call
};

class RoutineBase : public Core::Routine {
public:
    RoutineBase(const RoutineInfo& info, const std::shared_ptr<Core::CompletionHandler>& handler);

    // Invokes the method (a thrown Common::Error becomes ErrorRoutineException caused by it),
    // writes the reply (a failure becomes ErrorRoutineSerialization caused by it, without
    // bytes) and completes the handler when it still exists. Answers the result.
    Common::Error Run() override;
    void CheckAccess(const Binding::ServerRole& role) override;

protected:
    // Calls the component's method with the parameters read from the request.
    virtual Common::Error Invoke() = 0;
    // Writes the method's out-parameters.
    virtual void WriteResult(Serialization::Serializer& serializer) = 0;

    const RoutineInfo& GetRoutineInfo() const { return Info; }

private:
    RoutineInfo Info;
    std::weak_ptr<Core::CompletionHandler> Handler;
};

template <typename Component, typename Signature>
class RoutineImpl;

// The typed routine of Common::Error (Component::*)(Args...). Parameters are held by value and
// read from the request element by name in signature order (a parameter the request leaves out
// keeps its default); the non-const reference parameters are the out-parameters.
template <typename Component, typename... Args>
class RoutineImpl<Component, Common::Error(Args...)> final : public RoutineBase {
public:
    using Method = Common::Error (Component::*)(Args...);
    static constexpr size_t Count = sizeof...(Args);

    RoutineImpl(const RoutineInfo& info, const std::shared_ptr<Core::CompletionHandler>& handler,
                Component& component, Method method, const std::array<const char*, Count>& names)
        : RoutineBase(info, handler), Target(component), Call(method), Names(names) {}

    // Reads the request element "request_<interface>_<method>" from an XML packet; raises what
    // reading raises.
    void ReadRequest(const void* data, size_t size) {
        auto reader = Serialization::CreateXMLPacketDeserializer(
            data, size, static_cast<uint32_t>(GetRoutineInfo().Version));
        const Serialization::MetaInfo element(
            ("request_" + GetRoutineInfo().InterfaceName + "_" + GetRoutineInfo().MethodName)
                .c_str());
        reader->StartReadMetaInfo(element);
        ReadEach(*reader, std::index_sequence_for<Args...>());
        reader->FinishReadMetaInfo(element);
    }

    std::tuple<std::remove_cvref_t<Args>...>& GetValues() { return Values; }

protected:
    Common::Error Invoke() override {
        return std::apply([&](auto&... value) { return (Target.*Call)(value...); }, Values);
    }

    void WriteResult(Serialization::Serializer& serializer) override {
        WriteEach(serializer, std::index_sequence_for<Args...>());
    }

private:
    template <typename Arg>
    static constexpr bool IsOut =
        std::is_lvalue_reference_v<Arg> && !std::is_const_v<std::remove_reference_t<Arg>>;

    template <size_t... I>
    void ReadEach(Serialization::Deserializer& reader, std::index_sequence<I...>) {
        (ReadOne(reader, Names[I], std::get<I>(Values)), ...);
    }

    template <typename T>
    static void ReadOne(Serialization::Deserializer& reader, const char* name, T& value) {
        if (IsNextElement(reader, name))
            ReadParameter(reader, name, value);
    }

    template <size_t... I>
    void WriteEach(Serialization::Serializer& serializer, std::index_sequence<I...>) {
        (WriteOne<Args>(serializer, Names[I], std::get<I>(Values)), ...);
    }

    template <typename Arg, typename T>
    static void WriteOne(Serialization::Serializer& serializer, const char* name, const T& value) {
        if constexpr (IsOut<Arg>)
            WriteParameter(serializer, name, value);
    }

    Component& Target;
    Method Call;
    std::array<const char*, Count> Names;
    std::tuple<std::remove_cvref_t<Args>...> Values;
};

}  // namespace Detail
}  // namespace Binding
