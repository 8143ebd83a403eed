/*
 * Checks which languages a process picks and how resources are found, read and refused in zip
 * archives. LocalizedResourcesTest builds the archives with shell tools in its temporary
 * directory; the tests open them with OpenResourceArchive and read entries by tag, through a file
 * handle, or by best language. Tests that depend on the chosen language or on the callback list
 * run through InChild, since that state belongs to the process. Their lambda prints what it saw
 * and returns 0 or 1, so the parent judges by the exit code and shows the output on a mismatch.
 */
#include "file/localized_resources.h"

#include "common/error_text.h"
#include "file_test_util.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

using namespace FileTest;

namespace {

// A comma goes in once out holds text, so zh_TW and zh give "zh_TW,zh" and an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& list) {
    std::string out;
    for (const std::string& item : list)
        out += (out.empty() ? "" : ",") + item;
    return out;
}

// The languages are chosen once per process, so every case that needs them runs in a child
// of its own; a mismatch is printed there.
TestSupport::ChildResult InChild(const std::string& i18nFile,
                                 const std::optional<std::string>& lang,
                                 const std::function<int()>& body) {
    return TestSupport::RunInChild(
        [&] {
            // The language file must be set before the body asks for languages, because the first
            // answer stays for the life of the process.
            Common::Detail::SetSystemLanguageFile(i18nFile.c_str());
            return body();
        },
        {{"LANG", lang}});
}

// Adds archive building to the temporary directory. Paths and names go into shell commands without
// quotes of their own, so they must not contain spaces or shell characters.
class LocalizedResourcesTest : public TestSupport::TempDirTest {
protected:
    // An archive of files given as name/content pairs (names may have folders).
    std::string MakeArchive(const std::string& name,
                            const std::vector<std::pair<std::string, std::string>>& files) {
        // The tree lies beside the archive, r.zip.tree next to r.zip, so two archives of different
        // names do not mix their files.
        const std::string tree = Dir.File(name + ".tree");
        std::string names;
        for (const auto& [file, content] : files) {
            // For de/msg this makes the folder r.zip.tree/de, for msg the tree itself. The folder
            // must exist before the file is written, and the tree before the cd below.
            RunCommand("mkdir -p \"$(dirname " + tree + "/" + file + ")\"");
            Dir.Write(name + ".tree/" + file, content);
            names += " " + file;
        }
        const std::string zip = Dir.File(name);
        // Running zip inside the tree stores entries under relative names such as de/msg; from
        // elsewhere the path of the temporary directory would become part of them.
        RunCommand("cd " + tree + " && zip -q " + zip + names);
        return zip;
    }
};

// Each row pairs a system language file with a LANG value and the list expected from both. Order
// matters: zh_HK expects zh_TW before the general zh, while es_ES expects es first. The part after
// the dot, such as .Big5, leaves no trace in the result.
TEST_F(LocalizedResourcesTest, LanguagesFromLangAndFromTheSystemSetting) {
    // This file is not created, so the rows that name it are decided by LANG alone.
    const std::string missing = Dir.File("no-i18n");
    const std::string system = Dir.Write("i18n", "LANG=de_DE.UTF-8");
    const struct {
        std::string File;
        std::optional<std::string> Lang;
        const char* Expected;
    } cases[] = {
        {missing, "zh_HK.Big5", "zh_TW,zh"},
        {missing, "zh_TW.UTF-8", "zh_TW,zh"},
        {missing, "zh_MO", "zh_TW,zh"},
        {missing, "zh_Hant_TW", "zh_TW,zh"},
        {missing, "zh_CN.UTF-8", "zh"},
        {missing, "pt_BR.UTF-8", "pt_BR,pt"},
        {missing, "pt_PT", "pt"},
        {missing, "es_ES", "es,es_ES"},
        {missing, "es_MX", "es_MX"},
        {missing, "en_UK", "en_GB"},
        {missing, "en_GB.UTF-8", "en_GB"},
        {missing, "de_DE.UTF-8", "de"},
        {missing, "POSIX", "PO"},
        {missing, "C", "en"},
        {missing, "", "en"},
        {missing, std::nullopt, "en"},
        {system, "zh_TW.UTF-8", "de"},  // the system setting wins over LANG
    };
    for (const auto& c : cases) {
        auto result = InChild(c.File, c.Lang, [&] {
            const std::string got = Join(Common::Detail::ResourceLanguages());
            std::printf("%s", got.c_str());
            // The comparison happens in the child because the list itself does not come back, just
            // the exit code and the printed text.
            return got == c.Expected ? 0 : 1;
        });
        EXPECT_EQ(result.ExitCode, 0) << "LANG " << c.Lang.value_or("<unset>") << " gave "
                                      << result.Out << ", expected " << c.Expected;
    }
    // The conversion takes the locale as an argument and needs no child. Null and a single letter
    // both give an empty tag.
    EXPECT_EQ(Common::LanguageTagFromLocale(nullptr), "");
    EXPECT_EQ(Common::LanguageTagFromLocale("d"), "");
}

TEST_F(LocalizedResourcesTest, ArchiveOfAModule) {
    const std::string zip =
        MakeArchive("res.zip", {{"text", "top"}});
    RunCommand("mkdir -p " + Dir.File("lib") + " " + Dir.File("x.d"));
    // The .dat name replaces what follows the last dot of the file name: libfoo.so gives
    // libfoo.dat and .hidden gives .dat. The dot in the folder x.d does not count, so x.d/tool
    // gives x.d/tool.dat.
    const struct {
        std::string Module;
        std::string Archive;  // where the archive is put; empty: appended to the module
    } cases[] = {
        {Dir.File("lib/libfoo.so"), Dir.File("lib/libfoo.dat")},
        {Dir.File("x.d/tool"), Dir.File("x.d/tool.dat")},
        {Dir.File(".hidden"), Dir.File(".dat")},
        {Dir.File("carrier.bin"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Module);
        if (c.Archive.empty()) {
            // With 5000 random bytes in front, the zip data does not begin at the start of the
            // file, and opening must cope with that.
            RunCommand("head -c 5000 /dev/urandom > " + c.Module + " && cat " + zip + " >> " +
                       c.Module);
        } else {
            // Dir.Write takes a name relative to the temporary directory, so the directory and its
            // slash are cut off, leaving lib/libfoo.so. The module's text is no zip, so a
            // successful open must come from the .dat file.
            Dir.Write(c.Module.substr(Dir.Path().size() + 1), "not an archive");
            RunCommand("cp " + zip + " " + c.Archive);
        }
        std::unique_ptr<si_dir> archive(Common::OpenResourceArchive(U16(c.Module).c_str()));
        ASSERT_TRUE(archive);
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> bytes(Common::LoadResource(archive.get(), "text", "en", &size));
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.get()), size), "top");
        // Removed so that the first check after the loop finds libfoo.so without an archive beside
        // it.
        if (!c.Archive.empty())
            std::remove(c.Archive.c_str());
    }
    // Three ways to have no archive, each answered with null: a module with none inside or beside
    // it, a module that does not exist, and a null name.
    EXPECT_FALSE(Common::OpenResourceArchive(U16(Dir.File("lib/libfoo.so")).c_str()));
    EXPECT_FALSE(Common::OpenResourceArchive(U16(Dir.File("nothing")).c_str()));
    EXPECT_FALSE(Common::OpenResourceArchive(nullptr));
}

TEST_F(LocalizedResourcesTest, ResourcesByTagAndHandleOperations) {
    // English entries lie at the top level, other languages in a folder named by their tag.
    const std::string zip = MakeArchive(
        "r.zip", {{"msg", "english"}, {"de/msg", "deutsch"}, {"empty", ""}, {"only", "top"}});
    std::unique_ptr<si_dir> archive(Common::OpenResourceArchive(U16(zip).c_str()));
    ASSERT_TRUE(archive);

    // Turns a null result into "<null>", which keeps a refused resource apart from an empty text.
    auto text = [&](const char* name, const char* tag) {
        uint32_t size = 0;
        std::unique_ptr<uint8_t[]> bytes(Common::LoadResource(archive.get(), name, tag, &size));
        return bytes ? std::string(reinterpret_cast<char*>(bytes.get()), size) : "<null>";
    };
    EXPECT_EQ(text("msg", "en"), "english");
    EXPECT_EQ(text("msg", "de"), "deutsch");
    // An empty tag does not mean English, and the next line shows that an explicit tag does not
    // fall back to the top level. An entry without bytes is answered like a missing one.
    EXPECT_EQ(text("msg", ""), "<null>");
    EXPECT_EQ(text("only", "de"), "<null>");
    EXPECT_EQ(text("empty", "en"), "<null>");

    si_file* file = Common::OpenResource(archive.get(), "msg", "de");
    ASSERT_TRUE(file);
    uint64_t size = 0;
    EXPECT_EQ(Common::GetResourceSize(file, &size), 1);
    EXPECT_EQ(size, 7u);
    char buffer[16];
    uint32_t count = 0;
    // The buffer has room for 16 bytes and the entry has 7, so count tells how much of it is
    // valid.
    EXPECT_EQ(Common::ReadResource(file, buffer, sizeof buffer, &count), 1);
    EXPECT_EQ(std::string(buffer, count), "deutsch");
    EXPECT_EQ(Common::RewindResource(file), 0);  // entries move only forward
    // The failed rewind is held by the file, so this read fails until the error is taken.
    EXPECT_EQ(Common::ReadResource(file, buffer, sizeof buffer, &count), 0);
    uint32_t length = 0;
    std::unique_ptr<uint8_t[]> error(Common::TakeResourceError(file, &length));
    ASSERT_TRUE(error);
    EXPECT_EQ(Common::DeserializeError(error.get(), length).GetCode(), 0x4000Eu);
    EXPECT_EQ(Common::ReadResource(file, buffer, sizeof buffer, &count), 1);  // error taken
    // The rewind did not move the position, so the read succeeds at the end of the entry with zero
    // bytes.
    EXPECT_EQ(count, 0u);
    Common::CloseResource(file);
    EXPECT_EQ(Common::TakeResourceError(nullptr, &length), nullptr);
    EXPECT_EQ(Common::ReadResource(nullptr, buffer, 1, &count), 0);
}

// zh_HK leads to the list zh_TW, zh. The archive has no zh_TW folder, so msg comes from zh, while
// only exists just at the top level and is reported as en.
TEST_F(LocalizedResourcesTest, BestLanguageFallsBackToTheTopLevel) {
    const std::string zip = MakeArchive(
        "r.zip", {{"msg", "english"}, {"zh/msg", "chinese"}, {"only", "top"}});
    auto result = InChild(Dir.File("none"), "zh_HK.UTF-8", [&] {
        std::unique_ptr<si_dir> archive(Common::OpenResourceArchive(U16(zip).c_str()));
        // The question mark would show up in the output if the call left the buffer alone.
        char language[8] = "?";
        std::unique_ptr<si_file> zh(
            Common::OpenLocalizedFile(archive.get(), "msg", language, sizeof language));
        std::string got = std::string(language) + ":";
        got += zh ? std::to_string(zh->GetSize()) : "null";
        std::unique_ptr<si_file> top(
            Common::OpenLocalizedFile(archive.get(), "only", language, sizeof language));
        got += std::string(" ") + language + ":" + (top ? std::to_string(top->GetSize()) : "null");
        // Two bytes hold one letter and the final zero, so zh is cut to z.
        char small[2];
        std::unique_ptr<si_file> cut(
            Common::OpenLocalizedFile(archive.get(), "msg", small, sizeof small));
        got += std::string(" ") + small;
        uint32_t size = 0;
        // A null tag asks for the best language and gives the Chinese text, unlike the empty tag,
        // which finds nothing.
        std::unique_ptr<uint8_t[]> bytes(Common::LoadResource(archive.get(), "msg", nullptr, &size));
        got += " " + std::string(reinterpret_cast<char*>(bytes.get()), size);
        std::printf("%s", got.c_str());
        return got == "zh:7 en:3 z chinese" ? 0 : 1;
    });
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
}

// Run counts of the callbacks A, B and C, in that order. They are changed in the child, so the
// parent's copy stays at zero.
int Runs[3];
void CallbackA();
void CallbackB() { ++Runs[1]; }
void CallbackC() { ++Runs[2]; }
void CallbackA() {
    ++Runs[0];
    Common::AddLanguageCallback(CallbackB);
}

TEST_F(LocalizedResourcesTest, CallbacksRunOnceWhenRegistered) {
    auto result = InChild(Dir.File("none"), "C", [&] {
        Common::AddLanguageCallback(CallbackC);
        Common::AddLanguageCallback(CallbackA);  // registers B during its first run
        Common::AddLanguageCallback(CallbackA);
        Common::AddLanguageCallback(CallbackB);
        // A runs before it enters the list, and B enters during that run, which gives C, B, A.
        // Registering A and B once more neither runs them nor adds a second entry.
        std::vector<Common::LanguageCallback> order = Common::Detail::LanguageCallbacks();
        const bool ok = Runs[0] == 1 && Runs[1] == 1 && Runs[2] == 1 &&
                        order == std::vector<Common::LanguageCallback>{CallbackC, CallbackB,
                                                                       CallbackA};
        Common::RemoveLanguageCallback(CallbackB);
        order = Common::Detail::LanguageCallbacks();
        std::printf("%d %d %d %zu", Runs[0], Runs[1], Runs[2], order.size());
        return ok && order == std::vector<Common::LanguageCallback>{CallbackC, CallbackA} ? 0 : 1;
    });
    EXPECT_EQ(result.ExitCode, 0) << result.Out << result.Err;
}

}  // namespace
