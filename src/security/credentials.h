#pragma once
// Encrypted credential files: a database user name and password kept encrypted in a pair of
// JSON files beside a lock file, all sharing one base name in one directory:
//   <base>.masterkey  a JSON text: the master key, 32 bytes in base64
//   <base>.secjson    a JSON object: "keys" {key ID: key under the master key}, "username" and
//                     "password" (cipher texts under one of those keys; other members ignored)
//   <base>.seclock    the lock file; writers and readers hold its exclusive lock around their
//                     file accesses, so the two files are read as one consistent pair
// Only reading is supported. Each call reads, decrypts and forgets; calls may run on any thread.
#include "common/error.h"
#include "common/string.h"
#include "file/file_utils.h"

#include <json/json.h>

namespace FileUtils {

struct Credentials {
    Common::String UserName;
    Common::String Password;
};

// Reads and decrypts the credentials of base name in directory. Failures: the file layer's
// errors (lock file, reading), 0x25E0018 "Serialization format is malformed." for documents of
// the wrong shape, and the encryptor's 0x2740001 errors. Nothing is returned on failure.
Credentials DecryptCredentials(const Common::String& directory, const Common::String& baseName);

// Parses the buffer as one JSON document (comments allowed and collected, any value at the
// root); a parse failure raises 0x25E0018.
void JsonFromSizedBuffer(const FileUtils::SizedBuffer& buffer, Json::Value& value);

// 0x25E0018 "Serialization format is malformed." with the given raise site.
Common::Error MakeMalformedFormatError(Common::LineTag tag);

}  // namespace FileUtils
