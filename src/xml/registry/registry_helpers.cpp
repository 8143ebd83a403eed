/*
 * Chains the registry steps: a hive and path give a key, the key gives a value handle, and the
 * handle gives the typed value. The first step that fails ends the call and its error is passed on
 * unchanged. Only the existence check treats two failures, a missing key and a missing value, as
 * answers.
 */
#include "xml/registry/registry_helpers.h"

Common::Error RegistryOpenKey(uint32_t hive, const char16_t* path,
                              std::unique_ptr<Common::RegKey>& key, bool unused) {
    std::unique_ptr<Common::RegKey> hiveKey;
    Common::Error error = OpenRegistry(hiveKey, hive, unused);
    if (!error.IsSuccess())
        return error;
    // The opened key keeps the instance alive through its parents.
    return hiveKey->OpenSubkey(path, key);
}

Common::Error RegKeyReadValue(Common::RegKey& key, const char16_t* name,
                              Common::RegistryValue& value, bool unused) {
    std::unique_ptr<Common::RegValue> handle;
    Common::Error error = key.OpenValue(name, handle);
    if (!error.IsSuccess())
        return error;
    return handle->GetValue(value, unused);
}

Common::Error RegistryQueryValue(uint32_t hive, const char16_t* path, const char16_t* name,
                                 Common::RegistryValue& value, bool unused) {
    std::unique_ptr<Common::RegKey> key;
    Common::Error error = RegistryOpenKey(hive, path, key, true);
    if (!error.IsSuccess())
        return error;
    return RegKeyReadValue(*key, name, value, unused);
}

Common::Error RegistryValueExists(uint32_t hive, const char16_t* path, const char16_t* name,
                                  bool& exists) {
    // Set first, so each early return below, error or not, leaves false.
    exists = false;
    std::unique_ptr<Common::RegKey> key;
    Common::Error error = RegistryOpenKey(hive, path, key, true);
    // This test must stay ahead of the general one, which would pass a missing key on as an error.
    if (error.GetCode() == Common::ErrorRegistryKeyNotFound)
        return Common::Error();
    if (!error.IsSuccess())
        return error;
    std::unique_ptr<Common::RegValue> value;
    error = key->OpenValue(name, value);
    if (error.GetCode() == Common::ErrorRegistryValueNotFound)
        return Common::Error();
    if (!error.IsSuccess())
        return error;
    exists = true;
    return Common::Error();
}
