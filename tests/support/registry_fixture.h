#pragma once
// Fixture for tests that read the emulated registry: each test gets an empty registry below its
// own temporary directory (CORVANE_REGISTRY_ROOT) and writes values into it.
#include "support/temp_dir.h"
#include "xml/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace TestSupport {

class RegistryTest : public TempDirTest {
protected:
    void SetUp() override { ::setenv("CORVANE_REGISTRY_ROOT", Dir.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("CORVANE_REGISTRY_ROOT"); }

    // Writes the value under HKEY_LOCAL_MACHINE's key path, making the key when needed.
    static void Set(const char16_t* path, const char16_t* name, const Common::RegistryValue& v) {
        std::unique_ptr<Common::RegKey> root;
        ASSERT_TRUE(OpenRegistry(root, Common::HiveLocalMachine, true).IsSuccess());
        std::unique_ptr<Common::RegKey> key;
        ASSERT_TRUE(root->CreateSubkey(path, key).IsSuccess());
        std::unique_ptr<Common::RegValue> value;
        ASSERT_TRUE(key->CreateValue(name, value).IsSuccess());
        ASSERT_TRUE(value->SetValue(v).IsSuccess());
    }
    static void SetText(const char16_t* path, const char16_t* name, const char16_t* text) {
        Set(path, name, Common::RegistryValue(Common::String(text)));
    }
};

}  // namespace TestSupport
