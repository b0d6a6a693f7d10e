/*
 * Checks text for ASCII digits byte by byte; only the length-limited check refuses empty text.
 */
#include "util/digits.h"

bool allDigits(std::string_view text) {
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool isDigits(std::string_view text, std::size_t maxDigits) {
  return !text.empty() && text.size() <= maxDigits && allDigits(text);
}
