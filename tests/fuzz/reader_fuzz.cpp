// The flat key-value reader over arbitrary bytes. The first byte splits the
// rest into two texts read one after the other.
//
// Checked: the record is never empty after a call; no key or value holds a
// separator (',' '&' ':' '=') or a skipped byte (blank, quotes, brackets,
// braces); the same text read twice, into one reader or into two, gives the
// same record; a second text adds to the first as if read alone, its pairs
// replacing equal keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "json.h"

namespace {

bool clean(const std::string& text) {
  return text.find_first_of(",&:={}[] '\"") == std::string::npos;
}

void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string all(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = data[0] <= all.size() ? data[0] : all.size();
  const std::string first = all.substr(0, cut), second = all.substr(cut);

  json once;
  once.json_to_map(first);
  require(!once.record.empty());
  for (const auto& entry : once.record) require(clean(entry.first) && clean(entry.second));

  json again;
  again.json_to_map(first);
  require(again.record == once.record);
  again.json_to_map(first);
  require(again.record == once.record);

  json alone;
  alone.json_to_map(second);
  json both;
  both.json_to_map(first);
  both.json_to_map(second);
  Record merged = alone.record;
  merged.insert(once.record.begin(), once.record.end());
  require(both.record == merged);
  return 0;
}
