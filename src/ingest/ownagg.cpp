/*
 * Sums a batch of readings per node in decimal and turns the totals into one upsert for
 * kiv.nodeagg. BatchTotals::add feeds a reading's three values to the node's DecimalSum objects,
 * and statement() later prints those sums into SQL without clearing them. A DecimalSum keeps the
 * whole and fractional parts as two 128-bit integers, which may differ in sign until text()
 * settles them, so the order of additions does not change the result.
 */
#include "ingest/ownagg.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "store/statements.h"

namespace {

constexpr long long kUnit = 1000000000000000LL;  // 1e15: the sums' scale

std::string digitsOf(UInt128 value) {
  // The loop below yields no digit for 0.
  if (value == 0) return "0";
  std::string text;
  while (value > 0) {
    text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return text;
}

// Needs 0 <= fraction < 1e15; a longer number would make the count of zeros wrap round. 25 becomes
// thirteen zeros and then 25.
std::string fifteen(long long fraction) {
  std::string text = std::to_string(fraction);
  return std::string(15 - text.size(), '0') + text;
}

}  // namespace

// Splits the shortest decimal text at its point, so 0.1 counts as exactly one tenth and not as its
// binary neighbour. 12.5 prints as 1.25e+01: digits 125, exponent 1, hence whole 12 and fraction
// 500000000000000. The value must be finite and its whole part must fit 128 bits; the 1e30 limit
// in BatchTotals::add keeps to that.
void DecimalSum::add(double value) {
  if (value == 0) return;
  // The shortest text that reads back as the same double, in scientific
  // form: d.ddd…e±x.
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                     std::chars_format::scientific);
  if (written.ec != std::errc()) throw std::logic_error("DecimalSum: value not printable");
  const std::string text(buffer, written.ptr);
  const std::size_t e = text.find('e');
  std::string digits = text.substr(0, e);
  if (digits.size() > 1) digits.erase(1, 1);  // the point
  const int exponent = std::atoi(text.c_str() + e + 1);
  if (exponent < -16) return;  // below half a unit of the 15th place
  std::string wholeDigits, fractionDigits;
  if (exponent >= 0) {
    const std::size_t before = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= before) {
      wholeDigits = digits + std::string(before - digits.size(), '0');
    } else {
      wholeDigits = digits.substr(0, before);
      fractionDigits = digits.substr(before);
    }
  } else {
    wholeDigits = "0";
    // 0.00125 is 1.25e-03, so two zeros go before 125.
    fractionDigits = std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
  }
  bool roundUp = false;
  if (fractionDigits.size() > 15) {
    // The sign is applied last, so a half rounds away from zero: 5e-16 becomes one unit of the
    // 15th place.
    roundUp = fractionDigits[15] >= '5';
    fractionDigits.resize(15);
  }
  fractionDigits.resize(15, '0');
  UInt128 whole = 0;
  for (const char c : wholeDigits) whole = whole * 10 + static_cast<unsigned>(c - '0');
  long long fraction = std::atoll(fractionDigits.c_str());
  // Fifteen nines rounded up make a whole: 0.9999999999999996 counts as 1.
  if (roundUp && ++fraction == kUnit) {
    fraction = 0;
    ++whole;
  }
  const int sign = value < 0 ? -1 : 1;
  whole_ += sign * static_cast<Int128>(whole);
  fraction_ += sign * static_cast<Int128>(fraction);
}

std::string DecimalSum::text() const {
  Int128 whole = whole_;
  Int128 fraction = fraction_;
  // Bring the fraction into [0, 1e15), carrying into the whole part.
  Int128 carry = fraction / kUnit;
  fraction -= carry * kUnit;
  // Division truncates toward zero, so a negative sum can leave a negative remainder, and one
  // whole is borrowed. -2.25 is held as -2 and -0.25, becomes -3 and 0.75 here, and prints as
  // -2.25 below.
  if (fraction < 0) {
    fraction += kUnit;
    --carry;
  }
  whole += carry;
  if (whole < 0 && fraction > 0) {
    // -(|whole| - 1) - (1 - fraction): the magnitude is |whole| - 1 plus the
    // complement of the fraction.
    return "-" + digitsOf(static_cast<UInt128>(-whole - 1)) + "." +
           fifteen(static_cast<long long>(kUnit - fraction));
  }
  const bool negative = whole < 0;
  return (negative ? "-" : "") + digitsOf(static_cast<UInt128>(negative ? -whole : whole)) + "." +
         fifteen(static_cast<long long>(fraction));
}

void BatchTotals::add(const std::string& node, std::int64_t receiveTime, const double values[3]) {
  auto [it, fresh] = nodes_.try_emplace(node);
  Node& n = it->second;
  // The first reading sets both ends, whatever times a new Node starts with.
  if (fresh || receiveTime < n.earliest) n.earliest = receiveTime;
  if (fresh || receiveTime > n.latest) n.latest = receiveTime;
  ++n.readings;
  for (int q = 0; q < 3; ++q) {
    // NaN fails this comparison as well, so it lands in wide with infinities and huge values. The
    // reading itself still counts, and its other values are still summed.
    if (std::fabs(values[q]) < 1e30)
      n.sums[q].add(values[q]);
    else
      ++n.wide;
  }
}

std::string BatchTotals::statement() const {
  if (nodes_.empty()) return std::string();
  // The batch's rows as a derived table, so that the update can read each
  // node's earliest and latest time beside the stored levelsUpTo.
  std::string rows;
  for (const auto& [name, n] : nodes_) {
    const bool first = rows.empty();
    // A UNION takes its column names from the first SELECT, so the later ones need no aliases.
    const auto as = [first](const char* alias) {
      return first ? std::string(" AS ") + alias : std::string();
    };
    rows += first ? "SELECT " : " UNION ALL SELECT ";
    rows += hexLiteral(name) + as("n") + ", " + std::to_string(n.readings) + as("c") + ", " +
            n.sums[0].text() + as("a") + ", " + n.sums[1].text() + as("l") + ", " +
            n.sums[2].text() + as("h") + ", " + std::to_string(n.wide) + as("w") + ", " +
            std::to_string(n.earliest) + as("lo") + ", " + std::to_string(n.latest) + as("hi");
  }
  const std::string below = "b.lo < levelsUpTo";
  // Only times below levelsUpTo are marked as changed. With levelsUpTo 1000, a batch from 900 to
  // 1200 marks 900 to 999; one starting at 1000 marks nothing.
  const std::string last = "LEAST(b.hi, levelsUpTo - 1)";
  // The slot lies in 0..255: offset 2 and connection 21 give 1 * 8 + 5 = 13.
  return "INSERT INTO kiv.nodeagg (Nodename, slot, readings, sumAirPressure, sumLumen, "
         "sumHumidity, wide, changes) SELECT b.n, (@@GLOBAL.auto_increment_offset - 1) MOD 32 * 8 "
         "+ "
         "CONNECTION_ID() MOD 8, b.c, b.a, b.l, b.h, b.w, b.c FROM (" +
         rows +
         ") AS b ON DUPLICATE KEY UPDATE readings = readings + VALUES(readings), "
         "changes = changes + VALUES(changes), "
         "sumAirPressure = sumAirPressure + VALUES(sumAirPressure), "
         "sumLumen = sumLumen + VALUES(sumLumen), sumHumidity = sumHumidity + VALUES(sumHumidity), "
         "wide = wide + VALUES(wide), changedFrom = IF(" +
         below + ", LEAST(IFNULL(changedFrom, b.lo), b.lo), changedFrom), changedTo = IF(" + below +
         ", GREATEST(IFNULL(changedTo, " + last + "), " + last + "), changedTo)";
}
