#pragma once
// Por::Title is the name of a property or trait: a pointer to NUL-terminated UTF-8 text that
// either points at text living for the whole run (a literal, a vocabulary entry) or into the
// title's own Storage, plus the name hash (0 when not computed). A literal title holds no
// storage at all, so it can be made at compile time. Titles order and compare by
// strcmp of the text only; the hash never decides equality. A title is a plain value: copying
// it copies the text only when the source owns it. Not synchronised; copies are independent.
#include "common/string.h"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace Por {

// The 64-bit name hash: h = h ^ ((h << 6) + (h >> 2) + 0x9E3779B9 + byte) over the range, which
// callers take to include the name's terminating NUL. A length of 0 gives 0.
constexpr uint64_t HashName(const char* bytes, int32_t length) {
    uint64_t h = 0;
    for (int32_t i = 0; i < length; ++i)
        h ^= (h << 6) + (h >> 2) + 0x9E3779B9ull + static_cast<unsigned char>(bytes[i]);
    return h;
}

class Title {
public:
    // A title without text (Text is null); it compares like the empty name.
    Title() = default;

    // A literal: its text is referenced and its hash taken over all N bytes, the NUL included.
    // Only a constant array can lie behind this pointer for the whole run, so the constructor
    // is evaluated at compile time: a buffer filled at run time (char name[16]) does not
    // compile here and must be passed as Title(std::string(name)), which copies it.
    template <size_t N>
    consteval Title(const char (&literal)[N])
        : Text(literal), Hash(HashName(literal, static_cast<int32_t>(N))) {}

    // Run-time text: converted to UTF-8 into the title's own storage; the hash stays 0.
    explicit Title(const Common::String& text);
    explicit Title(const char16_t* text);
    explicit Title(std::string text);

    // Text that outlives every title made from it (a constant of the program or an interned
    // vocabulary entry): referenced, not copied; the hash is the given one.
    static Title Reference(const char* text, uint64_t hash) {
        Title title;
        title.Text = text;
        title.Hash = hash;
        return title;
    }

    Title(const Title& other) : Hash(other.Hash) { CopyTextFrom(other); }
    Title(Title&& other) noexcept : Hash(other.Hash) { MoveTextFrom(other); }
    Title& operator=(const Title& other) {
        if (this != &other) {
            Hash = other.Hash;
            CopyTextFrom(other);
        }
        return *this;
    }
    Title& operator=(Title&& other) noexcept {
        if (this != &other) {
            Hash = other.Hash;
            MoveTextFrom(other);
        }
        return *this;
    }

    // The text, never null ("" for a title without text).
    const char* GetText() const { return Text ? Text : ""; }
    bool OwnsText() const { return Storage && Text == Storage->c_str(); }

    // Empty for a title made from a literal; a title that references its text may hold unused
    // storage from an earlier text.
    std::optional<std::string> Storage;
    const char* Text = nullptr;
    uint64_t Hash = 0;

private:
    // A title that stops owning its text keeps its (emptied) storage, so that a title reused
    // for many names allocates once.
    void CopyTextFrom(const Title& other) {
        if (other.OwnsText()) {
            if (Storage)
                Storage->assign(*other.Storage);
            else
                Storage.emplace(*other.Storage);
            Text = Storage->c_str();
        } else {
            if (Storage)
                Storage->clear();
            Text = other.Text;
        }
    }
    void MoveTextFrom(Title& other) {
        if (other.OwnsText()) {
            Storage = std::move(other.Storage);
            Text = Storage->c_str();
            other.Text = other.Storage->c_str();
        } else {
            if (Storage)
                Storage->clear();
            Text = other.Text;
        }
    }
};

// HashName over the title's text up to and including its NUL.
uint64_t HashTitle(const Title& title);

// strcmp of the two texts (a title without text counts as the empty name).
inline int CompareTitles(const Title& a, const Title& b) {
    return std::strcmp(a.GetText(), b.GetText());
}
inline int CompareTitles(const Title& a, const char* b) { return std::strcmp(a.GetText(), b); }

inline bool operator==(const Title& a, const Title& b) { return CompareTitles(a, b) == 0; }
inline bool operator!=(const Title& a, const Title& b) { return CompareTitles(a, b) != 0; }
inline bool operator<(const Title& a, const Title& b) { return CompareTitles(a, b) < 0; }

}  // namespace Por
