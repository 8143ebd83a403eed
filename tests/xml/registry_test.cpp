// Registry handles, values, files, mounts and the one-call functions, over a registry whose
// file-system root is a temporary directory (CORVANE_REGISTRY_ROOT).
#include "support/assertion_guard.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "xml/registry/registry.h"
#include "xml/registry/registry_helpers.h"
#include "xml/registry/registry_value_text.h"

#include <gtest/gtest.h>

#include "common/posix_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using Common::RegKey;
using Common::RegistryValue;
using Common::RegValue;
using Common::String;

namespace {

class RegistryTest : public TestSupport::TempDirTest {
protected:
    // The variable has to be set before a test body opens a hive, because it decides which
    // directory the registry's files are placed under; TearDown removes it so that it cannot reach
    // later tests.
    void SetUp() override { ::setenv("CORVANE_REGISTRY_ROOT", Dir.Path().c_str(), 1); }
    void TearDown() override { ::unsetenv("CORVANE_REGISTRY_ROOT"); }

    // With no name this is the directory itself; Etc("KRV.config") is etc/Corvane/KRV.config below
    // the temporary root.
    std::string Etc(const std::string& name = "") const {
        return Dir.Path() + "/etc/Corvane" + (name.empty() ? "" : "/" + name);
    }

    static std::unique_ptr<RegKey> Open(uint32_t hive = Common::HiveLocalMachine) {
        std::unique_ptr<RegKey> key;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and so does not
        // compile in a function that returns a key.
        EXPECT_EQ(OpenRegistry(key, hive, true).GetCode(), 0u);
        return key;
    }
    static std::unique_ptr<RegKey> Create(RegKey& from, const char16_t* path) {
        std::unique_ptr<RegKey> key;
        EXPECT_EQ(from.CreateSubkey(path, key).GetCode(), 0u);
        return key;
    }
    // A failed ASSERT leaves Set but not the test that called it; the test still counts as failed.
    // The new value is visible to other handles at once, but it reaches the disk when the handles
    // are released.
    static void Set(RegKey& key, const char16_t* name, const RegistryValue& value) {
        std::unique_ptr<RegValue> handle;
        ASSERT_EQ(key.CreateValue(name, handle).GetCode(), 0u);
        ASSERT_EQ(handle->SetValue(value).GetCode(), 0u);
    }
    static String ReadText(const char16_t* path, const char16_t* name) {
        String text = u"<none>";
        RegistryReadValue(Common::HiveLocalMachine, path, name, text, false);
        return text;
    }
};

const char16_t* SettingsKey = u"Software\\Corvane\\KRV\\Settings";

TEST_F(RegistryTest, SettingWrittenAsGoldenFileAndReadBack) {
    {
        // The handles must be gone before the file is compared, since their release is what saves
        // it.
        std::unique_ptr<RegKey> root = Open();
        std::unique_ptr<RegKey> settings = Create(*root, SettingsKey);
        Set(*settings, u"KrvDmlDbProtocol", String(u"sqlite-v2"));
    }
    // The path splits at the file: Software\Corvane is the directory, KRV becomes KRV.config and
    // the name of the root element, and Settings is a key element inside it. The byte order mark,
    // CRLF line ends and tabs are part of the expected bytes.
    const std::string golden =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
        "<registry name=\"KRV\">\r\n"
        "\t<key name=\"Settings\">\r\n"
        "\t\t<value name=\"KrvDmlDbProtocol\" type=\"TString\">\"sqlite-v2\"</value>\r\n"
        "\t</key>\r\n"
        "</registry>\r\n";
    EXPECT_EQ(TestSupport::TempDir::Read(Etc("KRV.config")), golden);
    EXPECT_EQ(std::system(("xmllint --noout " + Etc("KRV.config")).c_str()), 0);

    bool exists = false;
    EXPECT_EQ(
        RegistryValueExists(Common::HiveLocalMachine, SettingsKey, u"KrvDmlDbProtocol", exists)
            .GetCode(),
        0u);
    EXPECT_TRUE(exists);
    EXPECT_EQ(ReadText(SettingsKey, u"KrvDmlDbProtocol"), u"sqlite-v2");
    // Key path and value name are both matched without regard to case.
    EXPECT_EQ(ReadText(u"software\\CORVANE\\krv\\settings", u"krvdmldbprotocol"), u"sqlite-v2");

    // Reading text into a number is refused, and the 7 shows that the output is not touched by a
    // refused read.
    uint32_t number = 7;
    EXPECT_EQ(RegistryReadValue(Common::HiveLocalMachine, SettingsKey, u"KrvDmlDbProtocol", number,
                                false).GetCode(), Common::ErrorRegistryTypeMismatch);
    EXPECT_EQ(number, 7u);

    // A missing key and a missing value both count as success with a false answer. The flag is set
    // to true before each call, so the false has to come from the call.
    for (auto [path, name] : {std::pair{u"Software\\Corvane\\KRV\\Missing", u"KrvDmlDbProtocol"},
                              std::pair{SettingsKey, u"Other"}}) {
        exists = true;
        EXPECT_EQ(RegistryValueExists(Common::HiveLocalMachine, path, name, exists).GetCode(), 0u);
        EXPECT_FALSE(exists);
    }
    String text = u"kept";
    EXPECT_EQ(RegistryReadValue(Common::HiveLocalMachine, SettingsKey, u"Other", text, false)
                  .GetCode(), Common::ErrorRegistryValueNotFound);
    EXPECT_EQ(text, u"kept");
}

TEST_F(RegistryTest, HandlesOfDeletedKeys) {
    Create(*Open(), SettingsKey);  // a new file key is written, and listed, once released
    std::unique_ptr<RegKey> root = Open();
    std::unique_ptr<RegKey> settings = Create(*root, SettingsKey);
    Set(*settings, u"A", uint32_t{1});
    std::unique_ptr<RegValue> a;
    // Opened before the deletion, so that the read further down goes through a handle whose value
    // has been deleted under it.
    ASSERT_EQ(settings->OpenValue(u"a", a).GetCode(), 0u);
    std::unique_ptr<RegKey> inner = Create(*settings, u"Inner");
    // The key is deleted through the root while settings, a and inner are still held. The handles
    // stay usable as objects, and the checks below fix what each operation answers from then on.
    ASSERT_EQ(root->DeleteSubkey(u"Software\\Corvane\\KRV\\Settings").GetCode(), 0u);

    String name;
    settings->GetName(name);
    EXPECT_EQ(name, u"Settings");
    std::unique_ptr<RegValue> value;
    // On a deleted key a lookup answers as if the value had never existed, and the key iterator is
    // a null pointer, not an empty iterator, so callers have to test it before use. Creating
    // something has its own error code.
    EXPECT_EQ(settings->OpenValue(u"A", value).GetCode(), Common::ErrorRegistryValueNotFound);
    EXPECT_EQ(settings->GetKeyIterator(), nullptr);
    EXPECT_EQ(settings->CreateValue(u"B", value).GetCode(), Common::ErrorRegistryDeletedItems);
    std::unique_ptr<RegKey> key;
    // Deleting a key takes its subkeys along: inner was not named in the deletion, yet it refuses
    // new subkeys as well.
    EXPECT_EQ(inner->CreateSubkey(u"X", key).GetCode(), Common::ErrorRegistryDeletedItems);
    RegistryValue read;
    EXPECT_EQ(a->GetValue(read, false).GetCode(), Common::ErrorRegistryReadValue);
    EXPECT_EQ(root->OpenSubkey(SettingsKey, key).GetCode(), Common::ErrorRegistryKeyNotFound);
}

TEST_F(RegistryTest, ValuesThroughHandles) {
    Create(*Open(), SettingsKey);
    std::unique_ptr<RegKey> root = Open();
    std::unique_ptr<RegKey> settings = Create(*root, SettingsKey);
    Set(*settings, u"Port", uint32_t{42});
    std::unique_ptr<RegValue> value;
    // CreateValue on an existing value changes nothing.
    ASSERT_EQ(settings->CreateValue(u"PORT", value).GetCode(), 0u);
    RegistryValue read;
    ASSERT_EQ(value->GetValue(read, false).GetCode(), 0u);
    EXPECT_TRUE(read == RegistryValue(uint32_t{42}));
    // A name with a backslash can be created and listed but not opened.
    ASSERT_EQ(settings->CreateValue(u"a\\b", value).GetCode(), 0u);
    EXPECT_EQ(settings->OpenValue(u"a\\b", value).GetCode(), Common::ErrorRegistryValueNotFound);
    std::vector<String> names;
    // Values are listed in the order they were created, and "Port" keeps its first spelling
    // although the later CreateValue asked for "PORT".
    for (auto itr = settings->GetValueIterator(); itr->IsValid(); itr->Next()) {
        String name;
        itr->OpenCurrent()->GetName(name);
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<String>{u"Port", u"a\\b"}));
    // A second handle of the same key sees the change at once.
    std::unique_ptr<RegKey> again;
    ASSERT_EQ(root->OpenSubkey(SettingsKey, again).GetCode(), 0u);
    Set(*again, u"Port", uint32_t{43});
    EXPECT_EQ(RegKeyReadValue(*settings, u"Port", read, false).GetCode(), 0u);
    EXPECT_TRUE(read == RegistryValue(uint32_t{43}));
    // Deletion ignores case too, and a second deletion is an error, not a silent success.
    EXPECT_EQ(settings->DeleteValue(u"port").GetCode(), 0u);
    EXPECT_EQ(settings->DeleteValue(u"port").GetCode(), Common::ErrorRegistryValueNotFound);
}

TEST_F(RegistryTest, MountTableRules) {
    // The output parameter needs an object that can be bound to a non-const reference;
    // dereferencing the temporary unique_ptr supplies one that lives until the statement ends. The
    // hive number is one that OpenRegistry refuses.
    EXPECT_EQ(OpenRegistry(*std::make_unique<std::unique_ptr<RegKey>>(), 0x80000004, true)
                  .GetCode(), Common::ErrorRegistryInitializer);
    std::unique_ptr<RegKey> hklm = Open();
    std::unique_ptr<RegKey> key;
    // Outside the mounted paths nothing can be created, and opening reports a key that is not
    // found. A key on the way to a mount, such as Software, cannot be deleted, whatever its case.
    EXPECT_EQ(hklm->CreateSubkey(u"Hardware", key).GetCode(), Common::ErrorRegistryNotSupported);
    EXPECT_EQ(hklm->OpenSubkey(u"Hardware", key).GetCode(), Common::ErrorRegistryKeyNotFound);
    EXPECT_EQ(hklm->DeleteSubkey(u"software").GetCode(), Common::ErrorRegistryNotSupported);
    // Opening the mount creates its directory; the missing file is not found.
    EXPECT_EQ(hklm->OpenSubkey(SettingsKey, key).GetCode(), Common::ErrorRegistryKeyNotFound);
    struct stat status = {};
    EXPECT_EQ(::stat(Etc().c_str(), &status), 0);
    // The name comes from the mount table, not from the request: asking for "corvane" yields
    // "Corvane".
    ASSERT_EQ(hklm->OpenSubkey(u"SOFTWARE\\corvane", key).GetCode(), 0u);
    String name;
    key->GetName(name);
    EXPECT_EQ(name, u"Corvane");
    std::unique_ptr<RegValue> value;
    // The mount directory is a key without values. Creating one is refused, and the value iterator
    // exists but is invalid from the start.
    EXPECT_EQ(key->CreateValue(u"V", value).GetCode(), Common::ErrorRegistryNotSupported);
    EXPECT_EQ(key->GetValueIterator()->IsValid(), false);
    // A key name must not leave the mount directory.
    std::unique_ptr<RegKey> escaped;
    EXPECT_EQ(key->CreateSubkey(u"../x", escaped).GetCode(), Common::ErrorRegistryNotSupported);

    // Opening this hive is enough to create its directory, before any key is asked for.
    std::unique_ptr<RegKey> classes = Open(Common::HiveClassesRoot);
    EXPECT_EQ(::stat(Etc("ClassesRoot").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST_F(RegistryTest, CurrentUserLivesInTheHomeDirectory) {
    {
        std::unique_ptr<RegKey> hkcu = Open(Common::HiveCurrentUser);
        // The key returned by Create is a temporary that goes at the end of the statement; hkcu
        // goes with the scope, so the file can be read after it.
        Set(*Create(*hkcu, u"Prefs"), u"Name", String(u"x"));
    }
    const char* home = std::getenv("HOME");
    std::string path;
    Common::PasswdEntry entry;
    // The home directory is taken from the password entry, and HOME counts when there is no entry.
    // The result is appended to the registry root: a home of /home/u gives /home/u/.Corvane below
    // the temporary directory. An entry with an empty home leads to /etc/Corvane instead.
    if (Common::GetPasswdEntry(::getuid(), entry))
        path = entry.home.empty() ? "/etc/Corvane" : entry.home + "/.Corvane";
    else
        path = std::string(home) + "/.Corvane";
    const std::string text = TestSupport::TempDir::Read(Dir.Path() + path + "/.hkcu_Prefs.config");
    EXPECT_NE(text.find("<value name=\"Name\" type=\"TString\">\"x\"</value>"), std::string::npos)
        << text;
}

TEST_F(RegistryTest, ForeignEntriesAreListedButNeverWritten) {
    ::mkdir((Dir.Path() + "/etc").c_str(), 0755);
    ::mkdir(Etc().c_str(), 0755);
    // Three kinds of entry that cannot be loaded as a registry file: one without the .config
    // ending, one with XML that breaks off, and, below, a directory whose name ends in .config.
    const std::string notes = "plain text, not XML\n";
    const std::string broken = "<registry name=\"Broken\"><value";
    Dir.Write("etc/Corvane/notes.txt", notes);
    Dir.Write("etc/Corvane/Broken.config", broken);
    ::mkdir(Etc("Sub.config").c_str(), 0755);
    {
        std::unique_ptr<RegKey> corvane;
        // The root handle is a temporary that goes at the end of this statement; corvane has to
        // keep working without it.
        ASSERT_EQ(Open()->OpenSubkey(u"Software\\Corvane", corvane).GetCode(), 0u);
        std::vector<String> names;
        for (auto itr = corvane->GetKeyIterator(); itr->IsValid(); itr->Next()) {
            std::unique_ptr<RegKey> key = itr->OpenCurrent();
            ASSERT_TRUE(key);
            String name;
            key->GetName(name);
            names.push_back(name);
            // Setting a value succeeds even on these keys, as Set asserts, so a caller learns
            // nothing of the refusal here. It shows after the scope, when the release of the
            // handles has left the entries as they were.
            Set(*key, u"Added", String(u"x"));
        }
        // A directory is read in no particular order, hence the sort; capitals come before small
        // letters, which puts notes.txt last. The .config ending is dropped from a key name, while
        // other endings stay.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<String>{u"Broken", u"Sub", u"notes.txt"}));
        EXPECT_EQ(corvane->DeleteSubkey(u"notes.txt").GetCode(), Common::ErrorRegistryNotSupported);
        EXPECT_EQ(corvane->DeleteSubkey(u"Sub").GetCode(), Common::ErrorRegistryNotSupported);
    }
    EXPECT_EQ(TestSupport::TempDir::Read(Etc("notes.txt")), notes);
    EXPECT_EQ(TestSupport::TempDir::Read(Etc("Broken.config")), broken);
    struct stat status = {};
    // No temporary file may be left beside the entries either, and the directory must still be
    // there.
    EXPECT_NE(::stat(Etc("Broken.config.tmp").c_str(), &status), 0);
    EXPECT_NE(::stat(Etc("notes.txt.tmp").c_str(), &status), 0);
    EXPECT_NE(::stat(Etc("Sub.config.tmp").c_str(), &status), 0);
    EXPECT_EQ(::stat(Etc("Sub.config").c_str(), &status), 0);
}

TEST_F(RegistryTest, SavedFileKeepsTheModeOfTheFileItReplaces) {
    {
        std::unique_ptr<RegKey> root = Open();
        Set(*Create(*root, SettingsKey), u"A", String(u"1"));
    }
    // The mode is narrowed between two saves, so the second save meets a file whose mode differs
    // from what a new file would normally get.
    ASSERT_EQ(::chmod(Etc("KRV.config").c_str(), 0600), 0);
    {
        std::unique_ptr<RegKey> root = Open();
        Set(*Create(*root, SettingsKey), u"A", String(u"2"));
    }
    struct stat status = {};
    ASSERT_EQ(::stat(Etc("KRV.config").c_str(), &status), 0);
    // The mask removes the file type bits and leaves the permission bits together with
    // set-user-ID, set-group-ID and sticky.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    // The new value proves that the second save took place; without this check a save that never
    // happened would also keep the mode.
    EXPECT_EQ(ReadText(SettingsKey, u"A"), u"2");
}

// Runs body in a forked child that shares the registry root; waits for it.
template <typename Body>
int InChild(Body body) {
    // The child inherits copies of the parent's open handles with their unsaved changes. Leaving
    // through _exit runs no destructors for them, so the child does not save on the parent's
    // behalf; the handles that body itself opens are destroyed when body returns, before _exit,
    // and are saved.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives 128, which the bodies used here do not return themselves.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST_F(RegistryTest, MergeWithAnotherProcess) {
    {
        std::unique_ptr<RegKey> root = Open();
        std::unique_ptr<RegKey> settings = Create(*root, SettingsKey);
        // These three exist before either side starts, so the merge has a common starting point:
        // Both is changed by both sides, Theirs is changed by the child and Gone is deleted by it.
        Set(*settings, u"Both", String(u"0"));
        Set(*settings, u"Theirs", String(u"0"));
        Set(*settings, u"Gone", String(u"0"));
    }
    {
        // This process holds the file open while the other changes and saves it.
        std::unique_ptr<RegKey> root = Open();
        std::unique_ptr<RegKey> settings = Create(*root, SettingsKey);
        Set(*settings, u"Mine", String(u"m"));
        Set(*settings, u"Both", String(u"mine"));
        // The child has saved and exited when InChild returns, while this process still holds its
        // older view and saves at the end of the scope. The results 1 and 2 tell which open
        // failed.
        EXPECT_EQ(InChild([] {
                      std::unique_ptr<RegKey> other;
                      if (!OpenRegistry(other, Common::HiveLocalMachine, true).IsSuccess())
                          return 1;
                      std::unique_ptr<RegKey> key;
                      if (!other->OpenSubkey(SettingsKey, key).IsSuccess())
                          return 2;
                      std::unique_ptr<RegValue> value;
                      key->CreateValue(u"Added", value);
                      value->SetValue(String(u"a"));
                      key->CreateValue(u"Both", value);
                      value->SetValue(String(u"theirs"));
                      key->CreateValue(u"Theirs", value);
                      value->SetValue(String(u"t"));
                      key->DeleteValue(u"Gone");
                      return 0;
                  }),
                  0);
    }
    // The merge works value by value. Both ends as "mine" because this process saves last; Theirs
    // becomes "t" and Gone stays deleted because this process did not change them, so its older
    // "0" must not be written back.
    EXPECT_EQ(ReadText(SettingsKey, u"Mine"), u"m");
    EXPECT_EQ(ReadText(SettingsKey, u"Added"), u"a");
    EXPECT_EQ(ReadText(SettingsKey, u"Both"), u"mine");
    EXPECT_EQ(ReadText(SettingsKey, u"Theirs"), u"t");
    EXPECT_EQ(ReadText(SettingsKey, u"Gone"), u"<none>");
    EXPECT_EQ(std::system(("xmllint --noout " + Etc("KRV.config")).c_str()), 0);
}

// Whether /proc/locks shows a request waiting for a lock on the file with this inode (a line
// "N: -> OFDLCK ADVISORY WRITE pid major:minor:inode start end").
bool LockIsAwaited(ino_t inode) {
    // The file is opened anew on each call, so every poll sees the current list of locks.
    std::ifstream locks("/proc/locks");
    // The colon and the space mark both ends of the number: inode 12 is searched as ":12 " and
    // does not match 112 or 123. The device is not compared.
    const std::string file = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(file) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(RegistryTest, WriterThatWaitedForTheLockSeesTheReplacedFile) {
    {
        std::unique_ptr<RegKey> root = Open();
        Set(*Create(*root, SettingsKey), u"Start", String(u"s"));
    }
    const std::string path = Etc("KRV.config");
    // The inode is noted before the fork and before the replacement. The child looks for a request
    // waiting on this file, and after the rename the path leads to a different inode.
    struct stat status = {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // One pipe for each direction: go tells the child that the parent has loaded the file, locked
    // tells the parent that the child holds the lock.
    int locked[2];
    int go[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(go), 0);
    // Child: another writer that holds the first-byte lock while this process's save waits for
    // it, then replaces the file (with a value of its own added) and lets go. The waiting save
    // must merge against the replaced file, not the one it locked.
    const pid_t pid = ::fork();
    if (pid == 0) {
        char byte = 0;
        if (::read(go[0], &byte, 1) != 1)
            ::_exit(2);
        const int fd = ::open(path.c_str(), O_RDWR);
        // Zeroing the structure sets the start to 0, so a length of 1 covers the first byte, and
        // sets l_pid to 0, which open file description locks require.
        struct flock lock = {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 1;
        // F_OFD_SETLK does not wait, so a lock already held elsewhere is an error here. The byte
        // is written last, so the parent cannot go on to its save before the lock is held.
        if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &lock) != 0 || ::write(locked[1], &byte, 1) != 1)
            ::_exit(3);
        bool awaited = false;
        // Waits until the parent's save is really blocked, for up to 60000 sleeps of one
        // millisecond, about a minute at least. Replacing the file sooner would let the save open
        // the new file directly and miss the case under test.
        for (int i = 0; i < 60000 && !(awaited = LockIsAwaited(status.st_ino)); ++i)
            ::usleep(1000);
        std::string text = TestSupport::TempDir::Read(path);
        // Settings is the single key in the file, so the first closing tag at this depth is its
        // own, and the new line lands after its last value.
        const size_t end = text.find("\t</key>");
        if (!awaited || end == std::string::npos)
            ::_exit(4);
        text.insert(end, "\t\t<value name=\"Child\" type=\"TString\">\"c\"</value>\r\n");
        // The stream is a temporary, closed at the end of the statement, so the text is written
        // out before rename puts it in place of the old file in one step.
        std::ofstream(path + ".new", std::ios::binary) << text;
        if (::rename((path + ".new").c_str(), path.c_str()) != 0)
            ::_exit(5);
        ::_exit(0);  // closing the descriptor ends the lock
    }
    {
        // Loaded before the child takes the lock; saved when the handles go, while it holds it.
        std::unique_ptr<RegKey> root = Open();
        // The handles load the file without the child's value; the change made here and the go
        // byte come after that.
        std::unique_ptr<RegKey> settings = Create(*root, SettingsKey);
        Set(*settings, u"Parent", String(u"p"));
        char byte = 0;
        ASSERT_EQ(::write(go[1], &byte, 1), 1);
        ASSERT_EQ(::read(locked[0], &byte, 1), 1);
    }
    int childStatus = 0;
    ::waitpid(pid, &childStatus, 0);
    EXPECT_TRUE(WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) << childStatus;
    for (int fd : {locked[0], locked[1], go[0], go[1]})
        ::close(fd);
    // Child would be missing had the save merged with the file it first locked, Parent had its own
    // change been dropped, and Start shows that the older content survives both writers.
    EXPECT_EQ(ReadText(SettingsKey, u"Child"), u"c");
    EXPECT_EQ(ReadText(SettingsKey, u"Parent"), u"p");
    EXPECT_EQ(ReadText(SettingsKey, u"Start"), u"s");
}

}  // namespace
