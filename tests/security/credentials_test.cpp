// Encrypted credential files: a pair written by an independent implementation, the lock shared
// with other processes, and documents of every wrong shape.
#include "security/credentials.h"
#include "referee.h"
#include "security_test_util.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using SecurityTest::CaughtError;
using SecurityTest::Function;
using SecurityTest::Hex;
using SecurityTest::Message;
using SecurityTest::Quote;
using SecurityTest::Referee;

namespace {

// Each test works on files named "cred" in the directory Dir: cred.masterkey with the master key,
// cred.secjson with the encrypted pair, and cred.seclock for the lock. WritePair has to run before
// the other helpers, since they use the keys it stores.
class CredentialFiles : public TestSupport::TempDirTest {
protected:
    // A pair written by the referee under a fresh master key and one data key.
    void WritePair(const std::string& user, const std::string& password) {
        // The user name and password are passed as hex, so that '$', quotes and bytes outside
        // ASCII reach the script unchanged.
        std::string keys = Referee("files " + Quote(Dir.Path()) + " cred " + Quote(Hex(user)) +
                                   " " + Quote(Hex(password)));
        // The referee prints two keys of 64 hex digits with a space between them, 129 characters
        // in all. A failed assertion leaves just this helper, which is why it returns void; the
        // test that called it goes on.
        ASSERT_EQ(keys.size(), 64u + 1u + 64u) << keys;
        MasterHex = keys.substr(0, 64);
        // Position 64 is the space, so the data key starts at 65.
        DataKeyHex = keys.substr(65);
        DataKeyId = Referee("keyid " + DataKeyHex);
    }

    // Quote keeps the argument in place when plain is empty. Each call draws a new IV, so two
    // texts for the same plain text differ.
    std::string EncryptWithDataKey(const std::string& plain) {
        return Referee("enc " + DataKeyHex + " " + Quote(Hex(plain)));
    }
    // The data key encrypted under the master key, as it stands in the "keys" object of the
    // document.
    std::string DataKeyText() { return Referee("enc " + MasterHex + " " + DataKeyHex); }
    // Returns the file as it is, with the JSON quotes around the key, so a test can write it back
    // or place it inside another document.
    std::string MasterKeyText() { return TestSupport::TempDir::Read(Dir.File("cred.masterkey")); }

    // Replaces the document alone. The master key file from WritePair stays, so texts made with
    // the helpers above still belong to it.
    void WriteDocument(const std::string& json) { Dir.Write("cred.secjson", json); }

    FileUtils::Credentials Read() {
        return FileUtils::DecryptCredentials(Common::FromUtf8(Dir.Path()), u"cred");
    }
    Common::Error ReadError() {
        return CaughtError([&] { Read(); });
    }

    // Empty until WritePair has filled them. The two keys are kept as hex, the form in which the
    // referee takes them.
    std::string MasterHex, DataKeyHex, DataKeyId;
};

// Whether another process can take the lock of the lock file right now.
bool LockIsFree(const std::string& path) {
    // The probe has to be a process of its own, because POSIX record locks do not conflict within
    // one process. It asks for the first byte without waiting and lets go when it ends. The script
    // opens the file with 'r+', which does not create it, so a missing lock file prints nothing
    // and counts as not free.
    return SecurityTest::Shell("/usr/bin/python3 -c " +
                   Quote("import fcntl, sys\n"
                         "f = open(sys.argv[1], 'r+')\n"
                         "try:\n"
                         "    fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                         "    print('free')\n"
                         "except OSError:\n"
                         "    print('held')\n") +
                   " " + Quote(path)) == "free";
}

}  // namespace

TEST_F(CredentialFiles, ReadsAPairWrittenByTheReferee) {
    // The password holds two letters of two UTF-8 bytes each and ends in '$'. Below it is compared
    // as UTF-16, where each of these letters is a single unit.
    WritePair("db_admin", "p\xC3\xA4ss w\xC3\xB6rd$");
    // Makes sure there is no lock file yet. Otherwise the stat call below would not show that
    // reading created it.
    ASSERT_FALSE(std::ifstream(Dir.File("cred.seclock")).good());
    FileUtils::Credentials credentials = Read();
    EXPECT_EQ(credentials.UserName, u"db_admin");
    EXPECT_EQ(credentials.Password, u"p\u00E4ss w\u00F6rd$");
    // The missing lock file was created and stays.
    struct stat status {};
    EXPECT_EQ(stat(Dir.File("cred.seclock").c_str(), &status), 0);
    // The file outlives the call, but the lock on it must not: the next reader would wait for it.
    EXPECT_TRUE(LockIsFree(Dir.File("cred.seclock")));
    // A directory given with a trailing slash names the same files.
    EXPECT_EQ(FileUtils::DecryptCredentials(Common::FromUtf8(Dir.Path() + "/"), u"cred").UserName,
              u"db_admin");
}

TEST_F(CredentialFiles, TextEndsAtNulOrAtTheEndOfTheBytes) {
    WritePair("u", "p");
    // The user name is the encryption of an empty text, which has to come back as an empty name
    // and not as an error.
    WriteDocument("{\"keys\": {\"" + DataKeyId + "\": \"" + DataKeyText() +
                  "\"},\n \"username\": \"" + EncryptWithDataKey("") + "\",\n \"password\": \"" +
                  EncryptWithDataKey(std::string("before\0after", 12)) + "\"}");
    // The password was built with an explicit length of 12, 6 + 1 + 5, because a string made from
    // the bare literal would already stop at the NUL. All twelve bytes are encrypted, and reading
    // has to cut them at the NUL.
    FileUtils::Credentials credentials = Read();
    EXPECT_EQ(credentials.UserName, u"");
    EXPECT_EQ(credentials.Password, u"before");

    // Invalid UTF-8 becomes U+FFFD; comments in both documents are accepted.
    Dir.Write("cred.masterkey", "/* the master key */\n" + MasterKeyText());
    WriteDocument("// credentials\n{\"keys\": {\"" + DataKeyId + "\": \"" + DataKeyText() +
                  "\"}, \"username\": \"" + EncryptWithDataKey("a\xFF") +
                  "\", \"password\": \"" + EncryptWithDataKey("x") + "\", \"other\": 1}");
    // The byte 0xFF does not occur in valid UTF-8, so it is replaced while the 'a' before it
    // stays. The unknown member "other" in the document does no harm.
    EXPECT_EQ(Read().UserName, u"a\uFFFD");
}

TEST_F(CredentialFiles, WaitsWhileAnotherProcessHoldsTheLock) {
    WritePair("waiting", "secret");
    // The holder opens the lock file with 'r+', which fails if the file is missing, so it has to
    // exist before the script starts.
    Dir.Write("cred.seclock", "");
    // The line "locked" must be flushed at once. Python buffers output to a pipe, so it would
    // otherwise arrive when the script ends, and by then the lock is gone.
    const std::string script = "import fcntl, sys, time\n"
                               "f = open(sys.argv[1], 'r+')\n"
                               "fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)\n"
                               "print('locked', flush=True)\n"
                               "time.sleep(1.5)\n"
                               "open(sys.argv[1] + '.releasing', 'w').close()\n";
    FILE* holder = popen(("/usr/bin/python3 -c " + Quote(script) + " " +
                          Quote(Dir.File("cred.seclock")))
                             .c_str(),
                         "r");
    ASSERT_NE(holder, nullptr);
    char line[16] = {};
    // Blocks until the holder has printed its line, so the lock is sure to be held when Read
    // starts. Without this the read could win the race and the test would prove nothing.
    ASSERT_NE(fgets(line, sizeof line, holder), nullptr);
    ASSERT_STREQ(line, "locked\n");
    // The holder sleeps for 1.5 seconds with the lock, so this call has to wait and then succeed
    // instead of giving up.
    FileUtils::Credentials credentials = Read();
    // The holder makes this file just before it ends and so lets go of the lock.
    const bool released = ::access((Dir.File("cred.seclock") + ".releasing").c_str(), F_OK) == 0;
    // Comes after the check for the marker file. pclose waits for the holder to end, and by then
    // the marker exists whether or not Read waited.
    pclose(holder);
    EXPECT_EQ(credentials.UserName, u"waiting");
    EXPECT_TRUE(released) << "read while the other process held the lock";
}

TEST_F(CredentialFiles, FileFailuresComeFromTheFileLayerAndFreeTheLock) {
    WritePair("u", "p");
    // The key file is removed while the directory stays, so the lock can still be taken and the
    // failure comes after it.
    ASSERT_EQ(std::remove(Dir.File("cred.masterkey").c_str()), 0);
    Common::Error missing = ReadError();
    EXPECT_EQ(missing.GetCode(), 0x025E000Bu) << Message(missing);
    EXPECT_EQ(Message(missing), "Cannot open file.");
    // The error has to give the lock back too; otherwise one failed read would block other
    // processes while this one lives.
    EXPECT_TRUE(LockIsFree(Dir.File("cred.seclock")));

    // A missing directory fails already at the lock file.
    Common::Error noDirectory = CaughtError([&] {
        FileUtils::DecryptCredentials(Common::FromUtf8(Dir.File("absent")), u"cred");
    });
    EXPECT_FALSE(noDirectory.IsSuccess());
    // Compares just the upper 16 bits of the code, so 0x00040002 would pass as well as 0x00040003.
    // The exact error in the lower half is left open.
    EXPECT_EQ(noDirectory.GetCode() >> 16, 0x4u) << Message(noDirectory);
}

TEST_F(CredentialFiles, DocumentsOfTheWrongShape) {
    WritePair("u", "p");
    // The three parts carry their own braces and quotes, so the cases can join them, leave one out
    // or put something else in its place.
    const std::string keys = "{\"" + DataKeyId + "\": \"" + DataKeyText() + "\"}";
    const std::string user = "\"" + EncryptWithDataKey("u") + "\"";
    const std::string password = "\"" + EncryptWithDataKey("p") + "\"";
    const std::string master = MasterKeyText();
    // Function separates two kinds of failure. JsonFromSizedBuffer means that a text was not
    // accepted as JSON at all; DecryptCredentials means that it was read but a member is missing
    // or has the wrong type. The 5000 nested brackets are balanced, so it is their depth that is
    // refused.
    struct Case {
        std::string MasterKey;
        std::string Document;
        const char* Function;
    } cases[] = {
        {master, "[" + keys + "]", "DecryptCredentials"},
        {master, "{\"username\": " + user + ", \"password\": " + password + "}",
         "DecryptCredentials"},
        {master, "{\"keys\": " + keys + ", \"password\": " + password + "}",
         "DecryptCredentials"},
        {master, "{\"keys\": " + keys + ", \"username\": " + user + "}", "DecryptCredentials"},
        {master, "{\"keys\": [], \"username\": " + user + ", \"password\": " + password + "}",
         "DecryptCredentials"},
        {master, "{\"keys\": " + keys + ", \"username\": {}, \"password\": " + password + "}",
         "DecryptCredentials"},
        {master, "{\"keys\": " + keys + ", \"username\": " + user + ", \"password\": [1]}",
         "DecryptCredentials"},
        {master,
         "{\"keys\": {\"abcdef\": {}}, \"username\": " + user + ", \"password\": " + password +
             "}",
         "DecryptCredentials"},
        {"{\"key\": " + master + "}",
         "{\"keys\": " + keys + ", \"username\": " + user + ", \"password\": " + password + "}",
         "DecryptCredentials"},
        {master, "{\"keys\": ", "JsonFromSizedBuffer"},
        {master, "", "JsonFromSizedBuffer"},
        {master, std::string(5000, '[') + std::string(5000, ']'), "JsonFromSizedBuffer"},
        {"not json", "{}", "JsonFromSizedBuffer"},
    };
    for (const Case& c : cases) {
        // Both files are written again for each case, so a case with a bad master key does not
        // affect the next one.
        Dir.Write("cred.masterkey", c.MasterKey);
        WriteDocument(c.Document);
        Common::Error error = ReadError();
        // The document is cut to 200 characters in the failure text, since one case has 10000.
        EXPECT_EQ(error.GetCode(), 0x025E0018u) << c.Document.substr(0, 200);
        EXPECT_EQ(Message(error), "Serialization format is malformed.");
        EXPECT_EQ(Function(error), c.Function) << c.Document.substr(0, 200);
    }
}

TEST_F(CredentialFiles, KeysAndTextsThatDoNotDecrypt) {
    WritePair("u", "p");
    const std::string keys = "{\"" + DataKeyId + "\": \"" + DataKeyText() + "\"}";
    const std::string user = "\"" + EncryptWithDataKey("u") + "\"";
    const std::string password = "\"" + EncryptWithDataKey("p") + "\"";
    const std::string master = MasterKeyText();
    // These documents have an acceptable shape, so the errors come from the encryptor and carry
    // its code. The cases are an empty key list, a master key of 5 bytes, a user name encrypted
    // under the master key, a key ID of three characters, and a boolean in place of a cipher text.
    // The boolean is treated as a text that cannot be taken apart.
    struct Case {
        std::string MasterKey;
        std::string Document;
        std::string Message;
    } cases[] = {
        {master, "{\"keys\": {}, \"username\": " + user + ", \"password\": " + password + "}",
         "Can't find encryption key by ID: '" + DataKeyId + "'."},
        {"\"c2hvcnQ=\"",
         "{\"keys\": " + keys + ", \"username\": " + user + ", \"password\": " + password + "}",
         "Got malformed encryption key"},
        {master,
         "{\"keys\": {\"" + DataKeyId + "\": \"" + DataKeyText() +
             "\"}, \"username\": \"" + Referee("enc " + MasterHex + " 75") +
             "\", \"password\": " + password + "}",
         "Can't find encryption key by ID: '" + Referee("keyid " + MasterHex) + "'."},
        {master,
         "{\"keys\": {\"abc\": \"" + DataKeyText() + "\"}, \"username\": " + user +
             ", \"password\": " + password + "}",
         "Got unsuppored value of encryption key ID."},
        {master,
         "{\"keys\": " + keys + ", \"username\": true, \"password\": " + password + "}",
         "Got malformed cipher text"},
    };
    for (const Case& c : cases) {
        Dir.Write("cred.masterkey", c.MasterKey);
        WriteDocument(c.Document);
        Common::Error error = ReadError();
        // A different code from the one for wrong shapes, so a caller can tell a damaged document
        // from a key that does not fit.
        EXPECT_EQ(error.GetCode(), 0x2740001u) << c.Document;
        EXPECT_EQ(Message(error), c.Message) << c.Document;
    }

    // Numbers where texts belong end in an error, whichever one, never in a foreign exception.
    for (const std::string& document :
         {"{\"keys\": " + keys + ", \"username\": 12345, \"password\": " + password + "}",
          "{\"keys\": {\"" + DataKeyId + "\": 1.5}, \"username\": " + user +
              ", \"password\": " + password + "}"}) {
        // Puts the right master key back, so that the number in the document is the one thing
        // wrong.
        Dir.Write("cred.masterkey", master);
        WriteDocument(document);
        Common::Error error = ReadError();
        // Either of the two codes will do: what is fixed is that the failure arrives as a
        // Common::Error.
        EXPECT_TRUE(error.GetCode() == 0x2740001u || error.GetCode() == 0x025E0018u)
            << std::hex << error.GetCode();
    }
    // The number 42 is valid JSON but not a key text. This is the same check as above, made on the
    // other file.
    Dir.Write("cred.masterkey", "42");
    WriteDocument("{\"keys\": {}, \"username\": " + user + ", \"password\": " + password + "}");
    Common::Error number = ReadError();
    EXPECT_TRUE(number.GetCode() == 0x2740001u || number.GetCode() == 0x025E0018u);
}
