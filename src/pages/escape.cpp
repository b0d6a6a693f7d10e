/*
 * Turns untrusted text into forms fit for script strings, HTML and plain display. The script path
 * walks the text by UTF-8 sequence, using utf8SequenceLength to tell whole characters from broken
 * bytes, while the HTML and control-byte functions work on bytes. dashboardNodeList chains the
 * HTML and script steps, in that order.
 */
#include "pages/escape.h"

#include <cstddef>

namespace {

std::string hexByte(unsigned char byte) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\\x";
  out += kDigits[byte >> 4];
  out += kDigits[byte & 0x0F];
  return out;
}

}  // namespace

// Returns 1 for ASCII, 2 to 4 for a well-formed sequence and 0 for anything else. Reading past the
// end gives 0, which is no continuation byte, so a sequence cut short also returns 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
  };
  const unsigned int lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // Only the second byte has a narrower range: it shuts out overlong forms (E0, F0), surrogates
  // (ED) and code points above U+10FFFF (F4).
  unsigned int low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned int next = byte(at + i);
    if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// The result fits between single or double quotes. Angle brackets become \x3c and \x3e, so a name
// holding </script> cannot end the script element.
std::string scriptStringBody(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      out += "\\uFFFD";
      // Skipping one byte lets a valid character right after the broken one survive.
      ++at;
      continue;
    }
    if (length == 3 && byte == 0xE2 && text[at + 1] == '\x80' &&
        (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
      // Line terminators inside a script string in older script engines.
      out += text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029";
    } else if (length > 1) {
      out.append(text, at, length);
    } else if (byte == '\\' || byte == '"' || byte == '\'') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F || byte == '<' || byte == '>') {
      out += hexByte(byte);
    } else {
      out += static_cast<char>(byte);
    }
    at += length;
  }
  return out;
}

std::string htmlText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string dashboardNodeList(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) {
    if (!list.empty()) list += ',';
    list += '"';
    // HTML first, then script: a<b becomes a&lt;b and stays so once the script has read the
    // string. The other way round, the script would turn \x3c back into a bare bracket.
    list += scriptStringBody(htmlText(name));
    list += '"';
  }
  return list;
}

std::string visibleControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
      out += hexByte(byte);
    } else if (byte == 0xC2 && at + 1 < text.size() &&
               static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
      out += hexByte(byte);
      out += hexByte(static_cast<unsigned char>(text[at + 1]));
      ++at;
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

bool holdsControlByte(const std::string& text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass for control bytes
    // without this cast.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}
