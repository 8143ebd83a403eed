// Two registry instances in one process saving the same file from two threads at once: the
// file locks serialise the saves and the merge keeps both changes.
#include "support/temp_dir.h"
#include "xml/registry/registry.h"
#include "xml/registry/registry_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace {

TEST(RegistryMt, TwoInstancesSavingOneFileKeepBothChanges) {
    TestSupport::TempDir dir;
    ::setenv("CORVANE_REGISTRY_ROOT", dir.Path().c_str(), 1);
    const char16_t* path = u"Software\\Corvane\\KRV\\Settings";
    {
        // The scope ends before the first round, so the new key has been saved to its file by
        // then; the writers call OpenSubkey, which does not create a key.
        std::unique_ptr<Common::RegKey> root;
        ASSERT_EQ(OpenRegistry(root, Common::HiveLocalMachine, true).GetCode(), 0u);
        std::unique_ptr<Common::RegKey> key;
        ASSERT_EQ(root->CreateSubkey(path, key).GetCode(), 0u);
    }
    for (int round = 0; round < 10; ++round) {
        // Each call opens a root of its own, so the two threads share no handle. The locals go in
        // reverse order, value handle, key, then root, as the lambda returns, so the save is over
        // before join returns.
        auto writer = [&](const char16_t* name, uint32_t value) {
            std::unique_ptr<Common::RegKey> root;
            std::unique_ptr<Common::RegKey> key;
            std::unique_ptr<Common::RegValue> handle;
            if (OpenRegistry(root, Common::HiveLocalMachine, true).IsSuccess() &&
                root->OpenSubkey(path, key).IsSuccess() &&
                key->CreateValue(name, handle).IsSuccess())
                handle->SetValue(value);
        };
        std::thread first(writer, u"First", static_cast<uint32_t>(round));
        std::thread second(writer, u"Second", static_cast<uint32_t>(round + 100));
        first.join();
        second.join();
        // The numbers change with the round: round 3 writes 3 and 103, so a change lost in the
        // merge would show as 2 or 102 from round 2. A writer that could not open the key is
        // noticed here too, since the lambda itself reports nothing.
        uint32_t value = 0;
        EXPECT_EQ(RegistryReadValue(Common::HiveLocalMachine, path, u"First", value, false)
                      .GetCode(), 0u);
        EXPECT_EQ(value, static_cast<uint32_t>(round));
        EXPECT_EQ(RegistryReadValue(Common::HiveLocalMachine, path, u"Second", value, false)
                      .GetCode(), 0u);
        EXPECT_EQ(value, static_cast<uint32_t>(round + 100));
    }
    EXPECT_EQ(std::system(("xmllint --noout " + dir.Path() + "/etc/Corvane/KRV.config").c_str()),
              0);
    ::unsetenv("CORVANE_REGISTRY_ROOT");
}

}  // namespace
