#pragma once
// The obscurer turns a text into an unreadable but reversible text and back; remote requests use
// it for the text parameters their descriptions mark as encrypted. The one implementation is
// Blowfish in 64-bit cipher feedback mode under a built-in key, with the ciphertext in base64.
// It holds no state (every call builds its key schedule anew), so any number of threads may use
// it at once. Nothing throws: input that cannot be unobscured gives an empty result.
#include "common/non_copyable.h"
#include "common/string.h"

#include <cstdint>
#include <vector>

namespace Serialization {

class Obscurer : public Common::NonCopyable {
public:
    // The base64 form of the encrypted prefix and text; 4 * ceil((22 + 2n) / 3) characters for
    // a text of n units, also for the empty text.
    virtual Common::String Obscure(const Common::String& text) const = 0;
    // The text Obscure was given; empty for text that is not base64, does not decrypt to whole
    // UTF-16 units or does not start with the prefix.
    virtual Common::String Unobscure(const Common::String& text) const = 0;
    // The bare cipher, without prefix or base64; empty for empty input.
    virtual std::vector<uint8_t> ObscureNarrow(const std::vector<uint8_t>& bytes) const = 0;
    virtual std::vector<uint8_t> UnobscureNarrow(const std::vector<uint8_t>& bytes) const = 0;
};

// Use the calling thread's obscurer when one is set, else the process default.
Common::String Obscure(const Common::String& text);
Common::String Unobscure(const Common::String& text);

// The obscurer the free functions use on the calling thread.
const Obscurer& GetCurrentObscurer();
// Sets the calling thread's obscurer (null: back to the default); the caller keeps it alive while
// it is set.
void SetThreadObscurer(const Obscurer* obscurer);

namespace Detail {
// The built-in constants; every side that exchanges obscured text uses the same ones. The key is
// the 16 characters followed by a 0 byte (17 bytes); the initialisation vector is the first 8
// characters. The prefix goes in front of every text before it is encrypted.
inline constexpr char ObscurerKeyText[17] = "3fA9c04E7b12D85e";
inline constexpr char16_t ObscurerPrefix[12] = u"9C4E07B1A53";
inline constexpr size_t ObscurerPrefixUnits = 11;
}  // namespace Detail

}  // namespace Serialization
