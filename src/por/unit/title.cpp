/*
 * Builds titles from run-time text and hashes a title's text on demand.
 */
#include "por/unit/title.h"

namespace Por {

Title::Title(const Common::String& text) : Storage(Common::ToUtf8(text)), Text(Storage->c_str()) {}

Title::Title(const char16_t* text) : Storage(Common::ToUtf8(text)), Text(Storage->c_str()) {}

Title::Title(std::string text) : Storage(std::move(text)), Text(Storage->c_str()) {}

uint64_t HashTitle(const Title& title) {
    const char* text = title.GetText();
    // The NUL counts, as in a literal's N: "ab" hashes 3 bytes.
    return HashName(text, static_cast<int32_t>(std::strlen(text) + 1));
}

}  // namespace Por
