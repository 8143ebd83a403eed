/*
 * Runs a Python script in a process of its own and returns what it prints, which gives the tests a
 * second AES-256-GCM to compare with. A test turns its bytes into hex with Hex, protects words
 * with Quote, joins them into one argument string and passes that to Referee, which starts the
 * interpreter through Shell. The first word picks the mode, and the others are its input. Keys and
 * plain texts travel as hex in both directions, so any byte survives the command line; FromHex
 * turns an answer back into bytes.
 */
#pragma once
// The independent AES-256-GCM implementation the tests compare with: Python's `cryptography`
// package of the Debian system interpreter. Texts are in the encryptor's form
// "AES-256-GCM$<sha256(key)[:6]>$<base64 IV>$<base64 data+tag>".
#include "security_test_util.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace SecurityTest {

// In every mode that encrypts, the IV is 12 fresh random bytes, and AESGCM appends the 16-byte tag
// to the data. decrypt first asserts that the ID in the text belongs to the given key, so "dec"
// also checks the ID. "files" prints the master key first and then the data key, an order its
// callers rely on.
inline constexpr const char* RefereeScript = R"PY(
import base64, hashlib, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

def key_id(key):
    return hashlib.sha256(key).hexdigest()[:6]

def encrypt(key, plain):
    iv = os.urandom(12)
    data = AESGCM(key).encrypt(iv, plain, None)
    return "AES-256-GCM$%s$%s$%s" % (key_id(key), base64.b64encode(iv).decode(),
                                     base64.b64encode(data).decode())

def decrypt(key, text):
    marker, kid, iv, data = text.split("$")
    assert marker == "AES-256-GCM" and kid == key_id(key), text
    return AESGCM(key).decrypt(base64.b64decode(iv), base64.b64decode(data), None)

mode = sys.argv[1]
if mode == "enc":      # key hex, plain hex -> text
    print(encrypt(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])))
elif mode == "dec":    # key hex, text -> plain hex
    print(decrypt(bytes.fromhex(sys.argv[2]), sys.argv[3]).hex())
elif mode == "keyid":  # key hex -> key ID
    print(key_id(bytes.fromhex(sys.argv[2])))
elif mode == "files":  # directory, base name, user name hex, password hex: a credential pair
    directory, base = sys.argv[2], sys.argv[3]
    master, data_key = os.urandom(32), os.urandom(32)
    with open(os.path.join(directory, base + ".masterkey"), "w") as f:
        json.dump(base64.b64encode(master).decode(), f)
    with open(os.path.join(directory, base + ".secjson"), "w") as f:
        json.dump({"keys": {key_id(data_key): encrypt(master, data_key)},
                   "username": encrypt(data_key, bytes.fromhex(sys.argv[4])),
                   "password": encrypt(data_key, bytes.fromhex(sys.argv[5]))}, f, indent=2)
    print(master.hex(), data_key.hex())
)PY";

inline std::string Hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // Read as an unsigned byte, so both halves are between 0 and 15 and index the digits: 0x6B
        // gives "6b".
        uint8_t byte = static_cast<const uint8_t*>(data)[i];
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}
inline std::string Hex(const std::string& bytes) { return Hex(bytes.data(), bytes.size()); }

// Reads two digits per byte, so "6b" gives 0x6B. An empty text gives no bytes, and a single digit
// at the end is ignored.
inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// Runs the referee with the arguments (each passed as one shell word); its standard output.
inline std::string Referee(const std::string& arguments, int* status = nullptr) {
    // The script lives in a file of its own for the life of the test program.
    struct ScriptFile {
        // Set once the whole script has been written; the destructor removes the file only if this
        // is set.
        std::string Path;
        ScriptFile() {
            // An array and not a pointer to the literal, because mkstemp writes the chosen name
            // over the six X characters.
            char name[] = "/tmp/merrowick-referee-XXXXXX";
            int fd = mkstemp(name);
            if (fd < 0)
                return;
            std::string script = RefereeScript;
            bool complete = write(fd, script.data(), script.size()) ==
                            static_cast<ssize_t>(script.size());
            close(fd);
            if (complete)
                Path = name;
        }
        ~ScriptFile() {
            if (!Path.empty())
                unlink(Path.c_str());
        }
    };
    // Made at the first call and shared by the later ones, so the script is written once per
    // process. Its destructor removes the file at normal exit.
    static const ScriptFile script;
    const std::string& path = script.Path;
    return Shell("/usr/bin/python3 " + path + " " + arguments, status);
}

// Within single quotes the shell expands nothing, so '$' passes through. An apostrophe closes the
// quotes, is added escaped, and opens them again: it's becomes 'it'\''s'. An empty word becomes
// '', which still counts as an argument.
inline std::string Quote(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

}  // namespace SecurityTest
