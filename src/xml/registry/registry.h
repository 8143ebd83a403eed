#pragma once
// The Windows-style registry as clients see it: key handles (`Common::RegKey`), value handles
// (`Common::RegValue`), their iterators and the typed value `Common::RegistryValue`. On Linux the
// keys are emulated: hive keys and a few keys below them live in memory, keys below those are
// ".config" files and keys and values inside a file are its XML elements. Every handle an
// operation hands out belongs to the caller alone; a handle keeps the entries above it alive and
// the last handle into a file writes the file's changes when released. Handles may be used from
// several threads: each operation takes the lock of the entry it works on.
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/string.h"

#include <boost/variant.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace Common {

// The registry's error codes (module 0x00BE).
inline constexpr uint32_t ErrorRegistryNotSupported = 0xBE0060;   // "This operation on Linux registry is not supported."
inline constexpr uint32_t ErrorRegistryInitializer = 0xBE0061;    // "The registry directory initializer is invalid."
inline constexpr uint32_t ErrorRegistryReadValue = 0xBE0062;      // "Failed to read the registry value."
inline constexpr uint32_t ErrorRegistryValueType = 0xBE0063;      // "Invalid type of value."
inline constexpr uint32_t ErrorRegistryDeletedItems = 0xBE0064;   // "Cannot get access to deleted registry items."
inline constexpr uint32_t ErrorRegistryDeletedEntry = 0xBE0065;   // "There is an attempt to dereference ..."
inline constexpr uint32_t ErrorRegistryCreateDir = 0xBE0066;      // "Failed to create the directory."
inline constexpr uint32_t ErrorRegistryRemoveTag = 0xBE0068;      // "Failed to remove the tag."
inline constexpr uint32_t ErrorRegistryKeyNotFound = 0xBE0081;    // "The subkey cannot be found."
inline constexpr uint32_t ErrorRegistryValueNotFound = 0xBE0082;  // "The value cannot be found."
inline constexpr uint32_t ErrorRegistryTypeMismatch = 0xBE0083;   // "The specified registry value type is mismatched."

// The hive identifiers of OpenRegistry.
inline constexpr uint32_t HiveClassesRoot = 0x80000000;  // HKEY_CLASSES_ROOT
inline constexpr uint32_t HiveCurrentUser = 0x80000001;  // HKEY_CURRENT_USER
inline constexpr uint32_t HiveLocalMachine = 0x80000002; // HKEY_LOCAL_MACHINE
inline constexpr uint32_t HiveUsers = 0x80000003;        // HKEY_USERS

// Bytes with a 32-bit type of their own ("TTypedBinaryValue").
struct RegistryTypedBinary {
    uint32_t Type = 0;
    std::vector<uint8_t> Data;
    friend bool operator==(const RegistryTypedBinary& a, const RegistryTypedBinary& b) {
        return a.Type == b.Type && a.Data == b.Data;
    }
};

// The kind of a value is the index of its alternative (which()):
//   0 "TString", 1 "TMultiString", 2 "Tdword", 3 "Tqword", 4 "TBinaryValue",
//   5 "TTypedBinaryValue". Default-constructed it holds an empty text.
using RegistryValue = boost::variant<String, std::vector<String>, uint32_t, uint64_t,
                                     std::vector<uint8_t>, RegistryTypedBinary>;

class RegValue : public NonCopyable {
public:
    ~RegValue() override = default;
    // Reads the stored type and text into value; on failure value is left as it was. The bool
    // has no effect here.
    virtual Error GetValue(RegistryValue& value, bool unused) = 0;
    // Stores the value's type and its text form, replacing both.
    virtual Error SetValue(const RegistryValue& value) = 0;
    // The value's own name. Always succeeds.
    virtual Error GetName(String& name) = 0;
};

class RegKey : public NonCopyable {
public:
    class Iterator : public NonCopyable {
    public:
        ~Iterator() override = default;
        // Moves to the next entry of the iterator's kind.
        virtual void Next() = 0;
        // True while standing on an entry; false at the end and once the key is deleted.
        virtual bool IsValid() = 0;
    };
    class KeyIterator : public Iterator {
    public:
        // A new handle for the current subkey; null when it cannot be opened.
        virtual std::unique_ptr<RegKey> OpenCurrent() = 0;
        // The same as OpenCurrent.
        virtual std::unique_ptr<RegKey> Open() = 0;
    };
    class ValueIterator : public Iterator {
    public:
        // A new handle for the current value; null when it cannot be opened.
        virtual std::unique_ptr<RegValue> OpenCurrent() = 0;
        // The same as OpenCurrent.
        virtual std::unique_ptr<RegValue> Open() = 0;
    };

    ~RegKey() override = default;
    // The hive name for a hive key, else the spelling found in storage (or given at creation).
    virtual Error GetName(String& name) = 0;
    // Iterators standing on the first value or subkey; null once the key has been deleted.
    virtual std::unique_ptr<ValueIterator> GetValueIterator() = 0;
    virtual std::unique_ptr<KeyIterator> GetKeyIterator() = 0;
    // Opens the value, creating it ("TString", empty) when absent. The name is taken whole.
    virtual Error CreateValue(const char16_t* name, std::unique_ptr<RegValue>& value) = 0;
    virtual Error OpenValue(const char16_t* name, std::unique_ptr<RegValue>& value) = 0;
    virtual Error DeleteValue(const char16_t* name) = 0;
    // Opens every component of the backslash path in turn, creating the missing ones.
    virtual Error CreateSubkey(const char16_t* path, std::unique_ptr<RegKey>& key) = 0;
    virtual Error OpenSubkey(const char16_t* path, std::unique_ptr<RegKey>& key) = 0;
    // Deletes the key at the path with everything below it.
    virtual Error DeleteSubkey(const char16_t* path) = 0;
    virtual Error DeleteSubkeyTree(const char16_t* path) = 0;
};

}  // namespace Common

// Builds a new registry instance and hands out its hive key (HiveClassesRoot ... HiveUsers).
// Instances share nothing in memory; they meet only through the registry files. The mount
// directories ("/etc/Corvane" and the user's home) lie below the file-system root, or below the
// directory named by the environment variable CORVANE_REGISTRY_ROOT when it is set. The bool has
// no effect here.
Common::Error OpenRegistry(std::unique_ptr<Common::RegKey>& key, uint32_t hive, bool unused);
