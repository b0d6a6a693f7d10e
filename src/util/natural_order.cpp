/*
 * Compares texts byte by byte, except that digit runs met on both sides compare as numbers, so
 * "a9" sorts before "a10".
 */
#include "util/natural_order.h"

#include <cstddef>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

int naturalCompare(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  // The first difference in leading zeros, for equal texts otherwise.
  int zeros = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t zi = i;
      std::size_t zj = j;
      while (zi < a.size() && a[zi] == '0') ++zi;
      while (zj < b.size() && b[zj] == '0') ++zj;
      std::size_t ei = zi;
      std::size_t ej = zj;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // More significant digits: the larger number.
      if (ei - zi != ej - zj) return ei - zi < ej - zj ? -1 : 1;
      // The runs are equally long here, so the first differing digit decides; nothing is
      // converted, so no length overflows.
      for (std::size_t k = 0; k < ei - zi; ++k) {
        if (a[zi + k] != b[zj + k]) return a[zi + k] < b[zj + k] ? -1 : 1;
      }
      // Kept only as a tie-break: "a1" sorts before "a01", yet "a01" before "a2".
      if (zeros == 0 && zi - i != zj - j) zeros = zi - i < zj - j ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    // Unsigned, so that bytes above 127 sort after ASCII even where char is signed.
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca != cb) return ca < cb ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return zeros;
}

bool naturalLess(std::string_view a, std::string_view b) { return naturalCompare(a, b) < 0; }
