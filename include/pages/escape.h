// Text made safe for the place it goes: node names inside the dashboard's
// script, and request data inside console lines.
//
// Every function is pure and returns a new text; ordinary text (printable
// ASCII letters, digits and the like) comes back unchanged, so pages and
// console lines of ordinary requests stay byte for byte as they were.
//
// Thread safety: safe to call from any worker thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Returns `text` escaped for the inside of a double-quoted script string in
// an HTML script element: backslash, double and single quote, '<' and '>'
// (so no "</script>" or "<!--" can end or change the element), control bytes
// and DEL as \xNN, U+2028 and U+2029 as \u2028 and \u2029. A byte that is not
// part of a well-formed UTF-8 sequence becomes \uFFFD, the replacement
// character a browser would show for it.
std::string scriptStringBody(const std::string& text);

// Returns `text` with '&', '<', '>', '"' and '\'' replaced by character
// references, for HTML text and double-quoted attribute values.
std::string htmlText(const std::string& text);

// Returns the dashboard's node-name list: every name as a double-quoted
// script string, joined by ",". The dashboard writes each name into its
// markup (as text and as id), so a string holds the name as HTML text
// (htmlText) escaped as a script string (scriptStringBody); the browser turns
// the references back into the name, so ids, clicks and chart addresses see
// the name itself. An empty vector gives the empty text.
std::string dashboardNodeList(const std::vector<std::string>& names);

// Returns the length of the well-formed UTF-8 sequence that starts at `at`
// (1 for an ASCII byte), or 0 when the bytes there start none: overlong
// forms, surrogates, code points past U+10FFFF and a sequence cut short by
// the end of `text` are not well formed.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at);

// Returns whether `text` holds a control byte (0x00 to 0x1F, or DEL).
bool holdsControlByte(const std::string& text);

// Returns `text` for a console line: control bytes (0x00 to 0x1F, DEL) and
// the UTF-8 forms of the C1 controls (U+0080 to U+009F) are shown as \xNN per
// byte, so a line can neither end early nor send terminal escape codes. Every
// other byte stays, a backslash included.
std::string visibleControls(const std::string& text);
