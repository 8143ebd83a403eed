// Reading the encrypted credential files: both documents are read under the exclusive lock of
// the ".seclock" file, then parsed, checked and decrypted without it.
#include "security/credentials.h"

#include "common/string.h"
#include "file/file_errors.h"
#include "file/file_utils.h"
#include "file/file_write_lock.h"
#include "security/aes_gcm.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace FileUtils {
namespace {

constexpr uint32_t MalformedFormat = 0x025E0018;

Common::String BytesToText(const FileUtils::SizedBuffer& buffer) {
    Common::String text;
    if (buffer.Data && buffer.Size != 0) {
        // The text ends at its first NUL byte or at the end of the buffer.
        Common::Utf8ToUtf16(text, reinterpret_cast<const char*>(buffer.Data.get()),
                            static_cast<size_t>(buffer.Size));
    }
    return text;
}

}  // namespace

Common::Error MakeMalformedFormatError(Common::LineTag tag) {
    return Common::Error(MalformedFormat,
                         Common::LocalizeMessage(u"Serialization format is malformed."), tag);
}

void JsonFromSizedBuffer(const FileUtils::SizedBuffer& buffer, Json::Value& value) {
    const char* begin = buffer.Data ? reinterpret_cast<const char*>(buffer.Data.get()) : "";
    const char* end = begin + (buffer.Data ? buffer.Size : 0);
    bool parsed = false;
    try {
        Json::Reader reader;
        parsed = reader.parse(begin, end, value, true);
    } catch (const std::exception&) {
        parsed = false;  // e.g. nesting deeper than the reader allows
    }
    if (!parsed)
        Common::ThrowError(MakeMalformedFormatError(COMMON_LINE_TAG));
}

Credentials DecryptCredentials(const Common::String& directory, const Common::String& baseName) {
    const Common::String masterKeyPath = MakePath(directory, baseName + u".masterkey");
    const Common::String documentPath = MakePath(directory, baseName + u".secjson");
    const Common::String lockPath = MakePath(directory, baseName + u".seclock");

    FileUtils::SizedBuffer masterKeyBytes;
    FileUtils::SizedBuffer documentBytes;
    {
        FileLockHandle handle(lockPath);
        FileWriteLock lock(handle);
        masterKeyBytes = ReadBinaryFile(masterKeyPath);
        documentBytes = ReadBinaryFile(documentPath);
    }

    Json::Value masterKeyDocument;
    Json::Value document;
    JsonFromSizedBuffer(masterKeyBytes, masterKeyDocument);
    JsonFromSizedBuffer(documentBytes, document);

    // Step by step in the order of the checks, so that the first failure is the one reported.
    // jsoncpp reports misuse by exceptions; a value of an unexpected kind must end as an error
    // of this reader, never as a foreign exception.
    const Common::LineTag site = COMMON_LINE_TAG;
    auto readJson = [&site](auto&& step) {
        try {
            return step();
        } catch (const std::exception&) {
            Common::ThrowError(MakeMalformedFormatError(site));
        }
    };
    auto require = [&site](bool condition) {
        if (!condition)
            Common::ThrowError(MakeMalformedFormatError(site));
    };
    Json::Value keys, userName, password;
    std::string masterKey, userNameText, passwordText;
    std::vector<std::string> keyIds;
    readJson([&] {
        require(masterKeyDocument.isConvertibleTo(Json::stringValue));
        require(document.isObject());
        require(document.isMember("keys"));
        require(document.isMember("username"));
        require(document.isMember("password"));
        keys = document["keys"];
        userName = document["username"];
        password = document["password"];
        require(keys.isObject());
        require(userName.isConvertibleTo(Json::stringValue));
        require(password.isConvertibleTo(Json::stringValue));
        masterKey = masterKeyDocument.asString();
        userNameText = userName.asString();
        passwordText = password.asString();
        keyIds = keys.getMemberNames();
        return 0;
    });

    std::unique_ptr<AesGcm::EncryptionSession> encryptor =
        AesGcm::CreateEncryptorAES256(masterKey);
    for (const std::string& id : keyIds) {
        std::string keyText = readJson([&] {
            const Json::Value& value = keys[id];
            require(value.isConvertibleTo(Json::stringValue));
            return value.asString();
        });
        encryptor->ActivateEncryptionKey(id, keyText);
    }

    Credentials credentials;
    credentials.UserName = BytesToText(encryptor->Decrypt(userNameText));
    credentials.Password = BytesToText(encryptor->Decrypt(passwordText));
    return credentials;
}

}  // namespace FileUtils
