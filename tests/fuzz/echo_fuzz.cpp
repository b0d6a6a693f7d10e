// The /postSetup echo over arbitrary bodies.
//
// Checked: no byte of a `password` value survives and every other byte does,
// in order. The positions of password values are found here on their own:
// a pair starts at the body's start or after '&', and its value (from after
// the first '=' up to the next '&' or the end) is a password value when the
// text before that '=' is exactly "password".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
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
  if (setupEcho(body) != expected) std::abort();
  return 0;
}
