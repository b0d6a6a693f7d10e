// Decimal digits in texts from outside (config.txt, requests, names): the
// one check that the readers of numbers share before they convert.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string_view>

// Whether every byte of `text` is a decimal digit '0'-'9' (true for the
// empty text).
bool allDigits(std::string_view text);

// Whether `text` is 1 to `maxDigits` decimal digits and nothing else.
bool isDigits(std::string_view text, std::size_t maxDigits);
