// The /postSetup echo over arbitrary bodies.
//
// Checked, with the positions found here on their own:
// - The form's rule: no byte of a form `password` value survives. A pair
//   starts at the body's start or after '&', and its value (from after the
//   first '=' up to the next '&' or the end) is a password value when the
//   text before that '=' is exactly "password".
// - The reader's rule: the echo, stored as config.txt and read as the next
//   start reads it (line ends left out, then the flat key-value reader),
//   holds no non-empty `password` or `adminPassword`.
// - Nothing else is lost: the echo keeps the bytes of the body in order
//   (a subsequence), and a body with none of the bytes that only the reader
//   treats specially (',', ':', line ends and the skipped bytes) and no
//   `adminPassword` pair is echoed by the form's rule alone, byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "json.h"
#include "tools.h"

namespace {

std::string formRuleEcho(const std::string& body) {
  std::vector<bool> secret(body.size(), false);
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::size_t equals = body.find('=', start);
    if (equals < end && body.compare(start, equals - start, "password") == 0) {
      for (std::size_t i = equals + 1; i < end; ++i) secret[i] = true;
    }
    start = end + 1;
  }
  std::string expected;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!secret[i]) expected += body[i];
  }
  return expected;
}

bool isSubsequence(const std::string& part, const std::string& whole) {
  std::size_t at = 0;
  for (const char c : whole) {
    if (at < part.size() && part[at] == c) ++at;
  }
  return at == part.size();
}

// config.txt as the next start reads it: a line feed, and a carriage return
// right before one, left out.
std::string joined(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') continue;
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  const std::string echo = setupEcho(body);
  const std::string formEcho = formRuleEcho(body);
  if (!isSubsequence(echo, formEcho)) std::abort();

  json reader;
  reader.json_to_map(joined(echo));
  for (const char* key : {"password", "adminPassword"}) {
    const auto it = reader.record.find(key);
    if (it != reader.record.end() && !it->second.empty()) std::abort();
  }

  if (body.find_first_of(std::string(",:\r\n{}[] '\"", 12)) == std::string::npos &&
      body.find("adminPassword") == std::string::npos && echo != formEcho)
    std::abort();
  return 0;
}
