#pragma once
// One-call access to registry settings: open a key by hive and path, read one typed value, or
// ask whether a value exists. Each call builds its own registry instance (OpenRegistry) and
// releases it before returning, so nothing stays open; callable from any thread.
#include "xml/registry/registry.h"
#include "xml/registry/registry_value_text.h"

#include <boost/variant/get.hpp>

#include <memory>

// OpenRegistry with the hive, then OpenSubkey of path into key.
Common::Error RegistryOpenKey(uint32_t hive, const char16_t* path,
                              std::unique_ptr<Common::RegKey>& key, bool unused);

// OpenValue of name on key, then its GetValue into value.
Common::Error RegKeyReadValue(Common::RegKey& key, const char16_t* name,
                              Common::RegistryValue& value, bool unused);

// RegistryOpenKey, then RegKeyReadValue.
Common::Error RegistryQueryValue(uint32_t hive, const char16_t* path, const char16_t* name,
                                 Common::RegistryValue& value, bool unused);

// exists answers whether the value is there; a missing key or value is success with false.
Common::Error RegistryValueExists(uint32_t hive, const char16_t* path, const char16_t* name,
                                  bool& exists);

namespace Common::Registry::Detail {
template <typename T>
Common::Error TakeAlternative(const Common::RegistryValue& value, T& out) {
    if (const T* held = boost::get<T>(&value)) {
        out = *held;
        return Common::Error();
    }
    return MakeRegError(Common::ErrorRegistryTypeMismatch, COMMON_LINE_TAG, "RegistryReadValue");
}
}  // namespace Common::Registry::Detail

// Reads the value as type T (an alternative of Common::RegistryValue). A value of another type
// is 0xBE0083; on any failure out is left as it was.
template <typename T>
Common::Error RegistryReadValue(uint32_t hive, const char16_t* path, const char16_t* name, T& out,
                                bool unused) {
    Common::RegistryValue value;
    Common::Error error = RegistryQueryValue(hive, path, name, value, unused);
    if (!error.IsSuccess())
        return error;
    return Common::Registry::Detail::TakeAlternative(value, out);
}

template <typename T>
Common::Error RegistryReadValue(Common::RegKey& key, const char16_t* name, T& out, bool unused) {
    Common::RegistryValue value;
    Common::Error error = RegKeyReadValue(key, name, value, unused);
    if (!error.IsSuccess())
        return error;
    return Common::Registry::Detail::TakeAlternative(value, out);
}
