#pragma once
// Binding::Detail::RequestImpl<Signature>: the typed request of one method, made by a service
// proxy for each call. It holds one ParameterHolder per argument in signature order; each holder
// keeps a copy of the argument (what is written) and the place a returned value goes to (the
// caller's variable for a non-const reference argument, the holder's own copy for a unit passed
// by value). The caller's variables must outlive the request.
//
// Values travel in the forms of Serialization::Generated::WriteField / ReadField. Returned
// parameters are read in signature order, each only when it is the next element of the reply:
// a parameter the reply leaves out keeps its variable and the later ones are still read, while
// one that is present but cannot be read fails the whole call (a reply that breaks off must not
// pass for a complete one).
#include "common/assertion.h"
#include "ipc/binding/calls/request.h"
#include "serialize/generated/fields.h"
#include "serialize/obscurer.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace Binding::Detail {

// Reports the encrypted mode given to a parameter that is not UTF-16 text.
void ReportNotEncryptable(uint32_t line);

// Whether the next element of the reply is the one named: read in order, a returned parameter
// must be the next element, so any other next element means it was left out.
bool IsNextElement(Serialization::Deserializer& deserializer, const char* name);

// A structure parameter (a type with its own WriteValue) travels as a plain node under the
// parameter's name, without version or traits, holding the structure's fields; every other
// parameter in the form of Serialization::Generated::WriteField.
template <typename T>
concept StructureParameter =
    !std::is_same_v<T, Serialization::Generated::UnitPtr> &&
    requires(Serialization::Serializer& serializer, const T& value) {
        WriteValue(serializer, value);
    };

template <typename T>
void WriteParameter(Serialization::Serializer& serializer, const char* name, const T& value) {
    if constexpr (StructureParameter<T>) {
        Serialization::MetaScope node(serializer, Serialization::MetaInfo(name));
        WriteValue(serializer, value);
    } else {
        Serialization::Generated::WriteField(serializer, name, value);
    }
}

// Reads the parameter, which must be the next node; raises what reading raises.
template <typename T>
void ReadParameter(Serialization::Deserializer& deserializer, const char* name, T& value) {
    const Serialization::MetaInfo meta(name, 0, nullptr, nullptr, true);
    if constexpr (StructureParameter<T>) {
        Serialization::ReadMetaScope node(deserializer, meta);
        ReadValue(deserializer, value);
    } else {
        Serialization::Generated::ReadField(deserializer, meta, value);
    }
}

template <typename Arg>
class ParameterHolder {
public:
    using Value = std::remove_cvref_t<Arg>;
    // Non-const references come back into the caller's variable, unit pointers passed by value
    // into the holder's own copy; everything else is only sent.
    static constexpr bool IsReturned =
        (std::is_lvalue_reference_v<Arg> && !std::is_const_v<std::remove_reference_t<Arg>>) ||
        (!std::is_reference_v<Arg> && std::is_same_v<Value, Serialization::Generated::UnitPtr>);

    ParameterHolder(const char* name, Arg argument, ParameterMode mode = 0)
        : Copy(argument), Name(name), Mode(mode) {
        if constexpr (std::is_lvalue_reference_v<Arg> &&
                      !std::is_const_v<std::remove_reference_t<Arg>>)
            External = &argument;
        else
            Own = Copy;
    }

    void Write(Serialization::Serializer& serializer) const {
        if (!IsModeWritten(Mode))
            return;
        if (!IsModeEncrypted(Mode)) {
            WriteParameter(serializer, Name.c_str(), Copy);
        } else if constexpr (std::is_same_v<Value, Common::String>) {
            serializer.Write(Serialization::MetaInfo(Name.c_str()),
                             Serialization::Obscure(Copy));
        } else {
            ReportNotEncryptable(__LINE__);
        }
    }

    void Read(Serialization::Deserializer& deserializer) {
        if constexpr (IsReturned) {
            if (!IsModeRead(Mode))
                return;
            if (IsModeEncrypted(Mode) && !std::is_same_v<Value, Common::String>) {
                ReportNotEncryptable(__LINE__);
                return;
            }
            if (!IsNextElement(deserializer, Name.c_str()))
                return;
            // Read aside, so that a value that fails half-way leaves the variable as it was.
            Value read = FreshValue();
            ReadParameter(deserializer, Name.c_str(), read);
            if constexpr (std::is_same_v<Value, Common::String>) {
                if (IsModeEncrypted(Mode))
                    read = Serialization::Unobscure(read);
            }
            *ResultPlace() = std::move(read);
        }
    }

    const Value& GetValue() const { return Copy; }
    // Where a returned value is put.
    Value* ResultPlace() { return External ? External : &Own; }
    const std::string& GetName() const { return Name; }
    ParameterMode GetMode() const { return Mode; }

private:
    Value FreshValue() {
        // Containers are filled from empty; a structure starts from the value it has, so that
        // fields the reply leaves out keep theirs.
        if constexpr (Serialization::Generated::Detail::IsVector<Value> ||
                      Serialization::Generated::Detail::IsSet<Value>)
            return Value{};
        else
            return *ResultPlace();
    }

    Value Copy;
    Value* External = nullptr;
    Value Own{};
    std::string Name;
    ParameterMode Mode;
};

template <typename Signature>
class RequestImpl;

template <typename... Args>
class RequestImpl<void(Args...)> final : public RequestBase {
public:
    RequestImpl(const RequestInfo& info, ParameterHolder<Args>... holders)
        : RequestBase(info), Holders(std::move(holders)...) {}

    void WriteParameters(Serialization::Serializer& serializer) override {
        std::apply([&](auto&... holder) { (holder.Write(serializer), ...); }, Holders);
    }

    void ReadParameters(Serialization::Deserializer& deserializer) override {
        std::apply([&](auto&... holder) { (holder.Read(deserializer), ...); }, Holders);
    }

    template <size_t I>
    auto& GetHolder() {
        return std::get<I>(Holders);
    }

private:
    std::tuple<ParameterHolder<Args>...> Holders;
};

}  // namespace Binding::Detail
