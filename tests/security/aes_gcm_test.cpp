// AES-256-GCM: agreement with an independent implementation in both directions, the known
// answer for an empty plain text, the cipher-text form, key activation and export, and every
// malformed input.
#include "security/aes_gcm.h"
#include "referee.h"
#include "security_test_util.h"

#include <gtest/gtest.h>

#include <cstring>

using SecurityTest::CaughtError;
using SecurityTest::FromHex;
using SecurityTest::Function;
using SecurityTest::Hex;
using SecurityTest::Message;
using SecurityTest::Quote;
using SecurityTest::Referee;

namespace {

// Allocates one byte more than the text needs and zeroes it all, while Size keeps the true length.
// An empty string therefore still gives memcpy a real destination, with a count of 0.
AesGcm::SizedBuffer Buffer(const std::string& bytes) {
    AesGcm::SizedBuffer buffer;
    buffer.Data = boost::shared_array<uint8_t>(new uint8_t[bytes.size() + 1]());
    std::memcpy(buffer.Data.get(), bytes.data(), bytes.size());
    buffer.Size = bytes.size();
    return buffer;
}

// The size is tested before the pointer is touched, so a default-made buffer of size 0 gives an
// empty string without its Data being read.
std::string Bytes(const AesGcm::SizedBuffer& buffer) {
    return buffer.Size == 0 ? std::string()
                            : std::string(reinterpret_cast<const char*>(buffer.Data.get()),
                                          static_cast<size_t>(buffer.Size));
}

// Plain RFC 4648 with padding, written out here so that test inputs do not depend on the code
// under test.
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes three bytes at a time as a 24-bit group and writes it as four 6-bit digits. The one byte
// "k" (0x6B) gives the group 0x6B0000, whose first two digits are 26 and 48, so the text is
// "aw==": the positions that no input byte reaches become '='.
std::string Base64(const std::string& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // The cast to an unsigned byte comes first. A plain char of 0x80 or more can be negative,
        // and its sign bits would then spill over the rest of the group.
        uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            group |= static_cast<uint8_t>(bytes[i + 2]);
        text += Alphabet[(group >> 18) & 63];
        text += Alphabet[(group >> 12) & 63];
        text += i + 1 < bytes.size() ? Alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < bytes.size() ? Alphabet[group & 63] : '=';
    }
    return text;
}

// Collects six bits per character and gives out a byte whenever eight or more are waiting. For
// "aw==" the digits 26 and 48 make 0x6B0 with 12 bits; shifting right by 4 gives 0x6B, and the 4
// bits left over are dropped.
std::string FromBase64(const std::string& text) {
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const char* found = std::strchr(Alphabet, c);
        // Padding and characters outside the alphabet add no bits, so they do not shift the ones
        // already collected.
        if (c == '=' || found == nullptr)
            continue;
        bits = (bits << 6) | static_cast<uint32_t>(found - Alphabet);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return bytes;
}

std::string RandomBytes(size_t count) { return Bytes(AesGcm::RandRead(count)); }

// Splits at every '$' and keeps empty pieces: "a$$b" gives "a", "" and "b", and a text with three
// '$' gives four pieces. An empty text gives one empty piece, so the result has at least one
// element.
std::vector<std::string> Pieces(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (true) {
        size_t end = text.find('$', start);
        // At the last piece end is npos, so the count is far too large; substr cuts it to what is
        // left of the text.
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            return pieces;
        start = end + 1;
    }
}

// An encryptor with one data key whose bytes the test knows (taken back from the export
// through the referee).
struct KeyedEncryptor {
    // The members are initialised in the order they are declared, and each one uses those above
    // it: Master opens Session, Session makes KeyId, and all three are needed for Key. Moving a
    // member up would read one that is not yet set.
    std::string Master = RandomBytes(32);
    std::unique_ptr<AesGcm::EncryptionSession> Session =
        AesGcm::CreateEncryptorAES256(Base64(Master));
    std::string KeyId = Session->GenerateEncryptionKey();
    // The export maps key IDs to texts encrypted under the master key. The referee decrypts the
    // entry with Master and prints hex, which FromHex turns back into the raw data key.
    std::string Key = FromHex(
        Referee("dec " + Hex(Master) + " " + Quote(Session->ExportEncryptionKeys().at(KeyId))));
};

Common::Error DecryptError(AesGcm::EncryptionSession& session, const std::string& text) {
    return CaughtError([&] { session.Decrypt(text); });
}

}  // namespace

// The literal fixes the ID of 32 zero bytes without help from the referee. The random key then
// shows that both sides derive the same six hex digits from other keys too.
TEST(AesGcm, KeyIdIsTheStartOfTheSha256Digest) {
    EXPECT_EQ(AesGcm::MakeKeyId(Buffer(std::string(32, '\0'))), "66687a");
    std::string key = RandomBytes(32);
    EXPECT_EQ(AesGcm::MakeKeyId(Buffer(key)), Referee("keyid " + Hex(key)));
}

TEST(AesGcm, AgreesWithTheReferenceImplementation) {
    // One session and one data key serve all sizes below; what varies from round to round is the
    // plain text.
    KeyedEncryptor e;
    ASSERT_EQ(e.Key.size(), 32u);
    // The exported key text is valid under the master key and the ID names the key.
    EXPECT_EQ(Referee("keyid " + Hex(e.Key)), e.KeyId);
    // The sizes lie on and around multiples of the 16-byte AES block, where a mistake in handling
    // a partial last block would show. Zero leaves the tag alone, and 1000 runs over many blocks.
    for (size_t size : {0, 1, 15, 16, 17, 31, 32, 33, 1000}) {
        std::string plain = RandomBytes(size);
        std::string ours = e.Session->Encrypt(e.KeyId, Buffer(plain));
        // The referee answers in hex, so the plain text is compared as hex. Quote is needed
        // because the text contains '$', which the shell would otherwise expand.
        EXPECT_EQ(Referee("dec " + Hex(e.Key) + " " + Quote(ours)), Hex(plain)) << size;
        // For size 0 the hex is an empty string. Quote turns it into a pair of quotes, so the
        // script still receives its third argument.
        std::string theirs = Referee("enc " + Hex(e.Key) + " " + Quote(Hex(plain)));
        EXPECT_EQ(Bytes(e.Session->Decrypt(theirs)), plain) << size;
    }
}

TEST(AesGcm, KnownAnswerForAnEmptyPlainText) {
    // All-zero key and IV, no plain text: the GCM tag 530f8afbc74536b9a963b4f1c4cb738b.
    std::string master = RandomBytes(32);
    // The session gets a random master key, since the zero key of the known answer is a data key
    // and has to be activated under some master.
    auto session = AesGcm::CreateEncryptorAES256(Base64(master));
    session->ActivateEncryptionKey(
        "66687a", Referee("enc " + Hex(master) + " " + Hex(std::string(32, '\0'))));
    // Sixteen 'A' characters decode to 12 zero bytes, the IV. The last piece is the 16-byte tag
    // with no data before it.
    AesGcm::SizedBuffer plain =
        session->Decrypt("AES-256-GCM$66687a$AAAAAAAAAAAAAAAA$Uw+K+8dFNrmpY7TxxMtziw==");
    EXPECT_EQ(plain.Size, 0u);
    // The last digit before the padding goes from 'w' (48) to 'g' (32), which turns the final tag
    // byte from 0x8B into 0x8A. One wrong bit has to be enough for the tag check to fail.
    Common::Error changed = DecryptError(
        *session, "AES-256-GCM$66687a$AAAAAAAAAAAAAAAA$Uw+K+8dFNrmpY7TxxMtzig==");
    EXPECT_EQ(Message(changed), "EVP_DecryptFinal_ex");
}

TEST(AesGcm, CipherTextForm) {
    KeyedEncryptor e;
    // A default-made buffer is accepted as an empty plain text, so the last piece holds no
    // encrypted data.
    std::string empty = e.Session->Encrypt(e.KeyId, AesGcm::SizedBuffer());
    std::vector<std::string> pieces = Pieces(empty);
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[0], "AES-256-GCM");
    EXPECT_EQ(pieces[1], e.KeyId);
    // A 12-byte IV fills four base64 groups exactly: 16 characters and no padding. The 16-byte tag
    // below needs six groups, which makes 24 characters with two '='.
    EXPECT_EQ(pieces[2].size(), 16u);
    EXPECT_EQ(pieces[3].size(), 24u);  // the tag alone
    EXPECT_EQ(e.Session->Decrypt(empty).Size, 0u);

    std::string plain = "same plain text";
    // The same key and the same plain text are used twice, so a differing IV is what makes the two
    // results differ. GCM depends on this: an IV used twice under one key repeats the key stream.
    std::vector<std::string> first = Pieces(e.Session->Encrypt(e.KeyId, Buffer(plain)));
    std::vector<std::string> second = Pieces(e.Session->Encrypt(e.KeyId, Buffer(plain)));
    EXPECT_NE(first[2], second[2]);
    EXPECT_NE(first[3], second[3]);
}

TEST(AesGcm, MalformedCipherTexts) {
    KeyedEncryptor e;
    std::string good = e.Session->Encrypt(e.KeyId, Buffer("secret"));
    // The cases below are put together from these pieces, so each one differs from a working text
    // in one respect.
    std::vector<std::string> p = Pieces(good);
    const std::string iv = p[2], data = p[3];
    // Six bytes of text and a 16-byte tag make 22 bytes, which encode to 32 characters ending in
    // two '='. Removing them leaves 30.
    std::string unpadded = data;
    while (!unpadded.empty() && unpadded.back() == '=')
        unpadded.pop_back();
    ASSERT_NE(unpadded, data) << "10 bytes of data encode with padding";

    // Function tells which stage refuses the text. UnmarshalAES256GCMEncryptionResult rejects a
    // wrong marker, a wrong number of pieces, an empty piece or a bad IV; AES256GCMDecrypt rejects
    // data too short to hold a tag; GetKeyByID rejects an ID that is not filed. Twenty 'A'
    // characters decode to 15 bytes, one fewer than the tag.
    struct Case {
        std::string Text;
        const char* Message;
        const char* Function;
    } cases[] = {
        {good + "$x", "Got malformed cipher text", "UnmarshalAES256GCMEncryptionResult"},
        {"aes-256-gcm$" + e.KeyId + "$" + iv + "$" + data, "Got malformed cipher text",
         "UnmarshalAES256GCMEncryptionResult"},
        {"AES-256-GCM$$" + iv + "$" + data, "Got malformed cipher text",
         "UnmarshalAES256GCMEncryptionResult"},
        {"AES-256-GCM$" + e.KeyId + "$$" + data, "Got malformed cipher text",
         "UnmarshalAES256GCMEncryptionResult"},
        {"AES-256-GCM$" + e.KeyId + "$" + iv + "$", "Got malformed cipher text",
         "UnmarshalAES256GCMEncryptionResult"},
        {"AES-256-GCM$" + e.KeyId + "$" + iv + data, "Got malformed cipher text",
         "UnmarshalAES256GCMEncryptionResult"},
        {"", "Got malformed cipher text", "UnmarshalAES256GCMEncryptionResult"},
        // An IV of 9 bytes, and one that is not base64.
        {"AES-256-GCM$" + e.KeyId + "$AAAAAAAAAAAA$" + data, "Got malformed cipher text",
         "UnmarshalAES256GCMEncryptionResult"},
        {"AES-256-GCM$" + e.KeyId + "$AAAAAAAAAAA*AAAA$" + data, "Got malformed cipher text",
         "UnmarshalAES256GCMEncryptionResult"},
        // Data without padding decodes to nothing; data shorter than a tag.
        {"AES-256-GCM$" + e.KeyId + "$" + iv + "$" + unpadded,
         "Got malformed size of encrypted data", "AES256GCMDecrypt"},
        {"AES-256-GCM$" + e.KeyId + "$" + iv + "$AAAAAAAAAAAAAAAAAAAA",
         "Got malformed size of encrypted data", "AES256GCMDecrypt"},
        {"AES-256-GCM$" + e.KeyId + "$" + iv + "$" + data + "AAAA==",
         "Got malformed size of encrypted data", "AES256GCMDecrypt"},
        {"AES-256-GCM$abcdef$" + iv + "$" + data, "Can't find encryption key by ID: 'abcdef'.",
         "GetKeyByID"},
    };
    for (const Case& c : cases) {
        Common::Error error = DecryptError(*e.Session, c.Text);
        // The code is the same for all the cases, so the message and the function name are what
        // tell the failures apart.
        EXPECT_EQ(error.GetCode(), 0x2740001u) << c.Text;
        EXPECT_EQ(Message(error), c.Message) << c.Text;
        EXPECT_EQ(Function(error), c.Function) << c.Text;
    }

    // Every changed byte of the data or the tag is caught by the tag check.
    std::string raw = FromBase64(data);
    ASSERT_EQ(raw.size(), 6u + 16u);
    // The first 6 rounds change the encrypted text and the other 16 change the tag.
    for (size_t i = 0; i < raw.size(); ++i) {
        std::string changed = raw;
        // XOR with 1 flips the lowest bit, so the byte is sure to differ from the original
        // whatever its value was.
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        // The changed bytes are encoded again with padding. Without it the text would fail at the
        // size check and would not get as far as the tag.
        Common::Error error =
            DecryptError(*e.Session, "AES-256-GCM$" + e.KeyId + "$" + iv + "$" + Base64(changed));
        EXPECT_EQ(Message(error), "EVP_DecryptFinal_ex") << i;
        EXPECT_EQ(Function(error), "AES256GCMDecrypt");
    }
    // Another IV fails the same way.
    EXPECT_EQ(Message(DecryptError(*e.Session, "AES-256-GCM$" + e.KeyId + "$AAAAAAAAAAAAAAAA$" +
                                                   data)),
              "EVP_DecryptFinal_ex");

    // White space inside base64 is skipped: the same pieces over several lines decode.
    std::string folded = "AES-256-GCM$" + e.KeyId + "$" + iv.substr(0, 8) + "\n" +
                         iv.substr(8) + "$" + data.substr(0, 4) + "\r\n " + data.substr(4);
    // Both breaks fall between groups of four characters: after 8 of the IV's 16 and after 4 of
    // the data's 32. The IV is broken by a line feed, the data by a carriage return, a line feed
    // and a space.
    EXPECT_EQ(Bytes(e.Session->Decrypt(folded)), "secret");
}

TEST(AesGcm, MasterKeyMustBe32Bytes) {
    // The texts stand for one byte too few, one too many, nothing at all, a text that is no key,
    // and a valid 44-character key followed by one stray character.
    for (const std::string& text :
         {Base64(std::string(31, 'k')), Base64(std::string(33, 'k')), std::string(),
          std::string("not base64 at all"), Base64(std::string(32, 'k')) + "x"}) {
        Common::Error error = CaughtError([&] { AesGcm::CreateEncryptorAES256(text); });
        EXPECT_EQ(error.GetCode(), 0x2740001u) << text;
        EXPECT_EQ(Message(error), "Got malformed encryption key") << text;
        EXPECT_EQ(Function(error), "AES256Key");
    }
    // A space before and a line feed after the key are accepted, so a key text that ends in a line
    // break can be used as it is.
    EXPECT_NO_THROW(AesGcm::CreateEncryptorAES256(" " + Base64(std::string(32, 'k')) + "\n"));
}

// One session runs through all the steps, so their order matters: the failures come first and must
// leave it empty, then one key is filed, and two generated ones bring the count to three.
TEST(AesGcm, ActivationOfDataKeys) {
    std::string master = RandomBytes(32);
    auto session = AesGcm::CreateEncryptorAES256(Base64(master));
    EXPECT_TRUE(session->ExportEncryptionKeys().empty());

    std::string key = RandomBytes(32);
    // This is the form in which a data key travels: encrypted under the master key, with the
    // master key's ID in its second piece.
    std::string keyText = Referee("enc " + Hex(master) + " " + Hex(key));
    std::string id = Referee("keyid " + Hex(key));

    // Five characters where an ID has six. The key text itself is good, so the length of the ID is
    // what is refused.
    Common::Error shortId = CaughtError([&] { session->ActivateEncryptionKey("abcde", keyText); });
    EXPECT_EQ(Message(shortId), "Got unsuppored value of encryption key ID.");
    EXPECT_EQ(Function(shortId), "ActivateEncryptionKey");

    std::string otherMaster = RandomBytes(32);
    Common::Error mismatch = CaughtError([&] {
        // The ID and the data key are right, but the text was made under another master key and
        // carries that key's ID.
        session->ActivateEncryptionKey(id, Referee("enc " + Hex(otherMaster) + " " + Hex(key)));
    });
    EXPECT_EQ(Message(mismatch), "Master key mismatch.");
    EXPECT_EQ(Function(mismatch), "MatchMasterKey");

    Common::Error shortKey = CaughtError([&] {
        // Dropping the first byte leaves a 31-byte key. The text itself is valid under the right
        // master key, so the refusal concerns the length of what it contains.
        session->ActivateEncryptionKey(id, Referee("enc " + Hex(master) + " " + Hex(key.substr(1))));
    });
    EXPECT_EQ(Message(shortKey), "Got malformed encryption key");
    EXPECT_EQ(Function(shortKey), "AES256Key");
    EXPECT_TRUE(session->ExportEncryptionKeys().empty());  // failures file nothing

    // The given ID is only checked for its length; the key is filed under its own ID, once.
    session->ActivateEncryptionKey("zzzzzz", keyText);
    // Activating the same key again is no error and adds no second entry, as the count of 1 below
    // shows.
    session->ActivateEncryptionKey(id, keyText);
    std::map<std::string, std::string> exported = session->ExportEncryptionKeys();
    ASSERT_EQ(exported.size(), 1u);
    EXPECT_EQ(exported.begin()->first, id);
    EXPECT_EQ(Referee("dec " + Hex(master) + " " + Quote(exported.at(id))), Hex(key));
    // Fresh IVs on every export.
    EXPECT_NE(session->ExportEncryptionKeys().at(id), exported.at(id));

    // A text under the master key is not for Decrypt.
    Common::Error underMaster = CaughtError([&] { session->Decrypt(keyText); });
    EXPECT_EQ(Message(underMaster),
              "Can't find encryption key by ID: '" + AesGcm::MakeKeyId(Buffer(master)) + "'.");

    // Generated keys survive export and activation into another encryptor of the same master.
    session->GenerateEncryptionKey();
    session->GenerateEncryptionKey();
    exported = session->ExportEncryptionKeys();
    ASSERT_EQ(exported.size(), 3u);
    auto restored = AesGcm::CreateEncryptorAES256(Base64(master));
    // The second session shares nothing with the first but the master key, so whatever it can
    // decrypt later has come through the exported texts.
    for (const auto& [keyId, text] : exported)
        restored->ActivateEncryptionKey(keyId, text);
    std::map<std::string, std::string> again = restored->ExportEncryptionKeys();
    ASSERT_EQ(again.size(), 3u);
    for (const auto& [keyId, text] : exported) {
        EXPECT_EQ(again.count(keyId), 1u);
        std::string plain = "text for " + keyId;
        // Encrypting in one session and decrypting in the other shows that the key bytes survived
        // the export, which equal IDs alone would not show.
        EXPECT_EQ(Bytes(restored->Decrypt(session->Encrypt(keyId, Buffer(plain)))), plain);
    }
    // Encrypt looks up its key with the same result as Decrypt: an ID that is not filed is an
    // error, and no key is made for it.
    Common::Error unknown =
        CaughtError([&] { session->Encrypt("qqqqqq", Buffer("x")); });
    EXPECT_EQ(Message(unknown), "Can't find encryption key by ID: 'qqqqqq'.");
}
