#pragma once
// A peer's words are data. Whatever text comes from the other end of a connection (a computer
// name it announced, the message of an error it answered with, a text inside a reply) is shown
// on the console and in the verbose log only through ShowPeerText (QuotePeerText where the line
// shows it in double quotes): every character that could move a terminal's cursor, start an
// escape sequence, end a line or turn the text's direction is written as a visible escape, and
// the text is cut to a bounded number of characters. The result holds no control character
// whatever the input; no state, any thread.
#include "common/error.h"
#include "common/string.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace Common {

// The characters of a peer's text that are shown before it is cut.
inline constexpr size_t PeerTextLimit = 200;

// The text with C0 controls (CR "\r", LF "\n", tab "\t", the rest "\x1b" and the like), DEL,
// C1 controls, line and paragraph separators, direction marks, embeddings and isolates
// ("\u202e"), unpaired surrogates ("\ud800") and the backslash itself ("\\") escaped; after
// limit characters it ends in "… (N more characters)".
String ShowPeerText(std::u16string_view text, size_t limit = PeerTextLimit);
// The same for UTF-8 bytes: a byte that is not part of a well-formed sequence is "\xNN".
String ShowPeerText(std::string_view utf8, size_t limit = PeerTextLimit);

// A peer's text shown between double quotes, the quotes included ("srv"): ShowPeerText's
// escapes and cut, and a double quote of the text's own as "\"", so that nothing the peer
// sends ends the quotes and reads as the line's own words after them.
String QuotePeerText(std::u16string_view text, size_t limit = PeerTextLimit);

// An error chain a peer sent (a reply's error part, an error a reply carries), as lines may
// show it: a chain of the same codes, tags, line numbers and number parameters whose every
// text is the peer's made safe: messages and text parameters through ShowPeerText; parameter
// names and the raise site's file and function, which lines show byte by byte, as printable
// ASCII and well-formed UTF-8 with every other byte (and the backslash, and a character
// ShowPeerText escapes) escaped, cut at 64 and about 250 bytes.
// At most MaxPeerErrorRecords records are kept, as a chain read from bytes is bounded; the last
// of a longer one answers the text parameter "cut" with how many were left out. Whatever the
// chain, its text form (ErrorToText16) holds no control character but the line feeds it puts
// between its own lines, and none of its lines is longer than a few thousand characters.
inline constexpr size_t MaxPeerErrorRecords = 64;
Error ShowPeerError(const Error& chain);

// A chain a peer sent in the byte form (common/error_text.h), read within DeserializeError's
// bounds and shown as ShowPeerError shows it; a message or text that is not UTF-8 does not end
// the chain there: each byte of it that is not part of a well-formed sequence is shown as
// "\xNN" and the records are kept.
Error ReadPeerError(const void* data, uint32_t size);
// Whether a peer's bytes are the byte form of a chain as ReadPeerError reads it
// (IsWellFormedErrorBytes, a text that is not UTF-8 being a text).
bool IsPeerErrorBytes(const void* data, uint32_t size);

// The tool's record telling a peer's answer to a call: the code the peer answered with, the
// message (the tool's words, the peer's shown as data), the call ("Component.Method") as the
// text parameter "answered", ErrorOrigin::PeerAnswer, and the peer's chain (as ShowPeerError
// made it) as its cause. Without memory for the record the answer is the out-of-memory record
// (ErrorInfo::GetFallback()), as every record kind's is: the peer's code never stands in a
// record of the tool's own.
inline constexpr const char* AnsweredCallParameter = "answered";
Error MakePeerAnswer(uint32_t code, const String& message, const std::string& call,
                     const Error& peerChain, LineTag tag);
// The call a record MakePeerAnswer made names; empty for any other record.
std::string PeerAnsweredCall(const Error& record);

// The first of the chain's own records (ErrorOrigin::Own: those above the first record that
// came from a peer or tells a peer's answer) that accepts answers true for; success when none.
// Whatever a peer's chain holds, the tool's codes are looked for here, never in it: what the
// tool says about its own links comes from its own records.
template <typename Accepts>
Error FindOwnRecord(const Error& chain, Accepts&& accepts) {
    for (Error link = chain; !link.IsSuccess() && link.GetOrigin() == ErrorOrigin::Own;
         link = link.GetSubError())
        if (accepts(link))
            return link;
    return Error();
}
inline Error FindOwnRecord(const Error& chain, uint32_t code) {
    return FindOwnRecord(chain, [code](const Error& link) { return link.GetCode() == code; });
}
// The first record of the chain telling a peer's answer (ErrorOrigin::PeerAnswer) below only
// the tool's own; success when none.
inline Error FindPeerAnswer(const Error& chain) {
    Error link = chain;
    while (!link.IsSuccess() && link.GetOrigin() == ErrorOrigin::Own)
        link = link.GetSubError();
    return link.GetOrigin() == ErrorOrigin::PeerAnswer ? link : Error();
}

// The first record with the code of what the peer answered: the answer FindPeerAnswer finds and
// the peer's chain under it; success when the chain holds no answer or the answer no such code.
// What the peer said is asked here (a refusal of the credentials, say), never among the tool's
// own records.
inline Error FindPeerRecord(const Error& chain, uint32_t code) {
    for (Error link = FindPeerAnswer(chain); !link.IsSuccess(); link = link.GetSubError())
        if (link.GetCode() == code)
            return link;
    return Error();
}

// Only the escapes of ShowPeerText that a line needs to stay one line of plain characters, the
// backslash and line feeds kept and nothing cut: the last guard of the writers of lines (the
// console and the verbose log), applied to every text they write.
String EscapeControls(std::u16string_view text);

}  // namespace Common
