#pragma once
// Localized resources of a module. A zip archive beside the module ("<module>.dat"), or carried
// inside the module itself, holds each resource at its top level in the default language and
// under "<tag>/" in another language ("zh_TW/name"). The process chooses its languages once,
// from /etc/i18n or else LANG, with fallbacks; a lookup without a tag takes the first language
// that has the resource and ends at the default one. Names and tags are UTF-8.
//
// The archive handle (si_dir) and file handles (si_file) belong to the caller and are released
// with CloseResourceArchive and CloseResource. All functions may be called from any thread; a
// handle is used by one thread at a time. They report through null and 0 results and the file's
// last error (TakeResourceError); none throws, except what a language callback throws.
#include "file/dir.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Common {

// The archive of a module: its path with the extension of the last component replaced by
// ".dat", or else the module file itself. Null when neither holds a readable archive.
si_dir* OpenResourceArchive(const char16_t* modulePath);
void CloseResourceArchive(si_dir* archive);

// With a tag: that language only ("en" is the top level, an empty tag gives null); without
// one: the best language of the process. The file may carry a failure in its last error.
si_file* OpenResource(si_dir* archive, const char* name, const char* language);
// The whole resource as a new array (freed by the caller with delete[]) and its size; null
// when it is missing, empty or unreadable.
uint8_t* LoadResource(si_dir* archive, const char* name, const char* language, uint32_t* size);

// 1 on success, 0 when the handle is null, already holds a failure, or the operation fails.
// Archive entries cannot be rewound.
int GetResourceSize(si_file* file, uint64_t* size);
int RewindResource(si_file* file);
int ReadResource(si_file* file, void* buffer, uint32_t size, uint32_t* count);
// Takes the file's last error out in its byte form (SerializeError; freed with delete[]);
// null for a null handle.
uint8_t* TakeResourceError(si_file* file, uint32_t* length);
void CloseResource(si_file* file);

// Callbacks run once, when registered (under the catalogue's lock, so they may register
// further callbacks); a function already registered is not registered or run again.
using LanguageCallback = void (*)();
void AddLanguageCallback(LanguageCallback callback);
void RemoveLanguageCallback(LanguageCallback callback);

// The language tag of a locale text: "zh_HK.Big5" gives "zh_TW", "de_DE.UTF-8" gives "de";
// empty for null or a text of at most one character.
std::string LanguageTagFromLocale(const char* locale);

// Opens the resource in the first language of the process that has it, else the top-level
// one; the tag used ("en" for the top level) is copied into language (length bytes with the
// terminator; nothing when null).
si_file* OpenLocalizedFile(si_dir* archive, const char* name, char* language, size_t length);

namespace Detail {
// Reads path instead of "/etc/i18n" (tests); only before the languages are first needed.
void SetSystemLanguageFile(const char* path);
// The languages of the process, most wanted first (builds them when needed).
std::vector<std::string> ResourceLanguages();
// The registered language callbacks in their order.
std::vector<LanguageCallback> LanguageCallbacks();
}  // namespace Detail

}  // namespace Common
