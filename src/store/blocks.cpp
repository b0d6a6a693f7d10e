#include "store/blocks.h"

#include <mysqld_error.h>
#include <zlib.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "store/statements.h"

namespace {

constexpr std::int64_t kPowers[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
// Plain decimals of at most this many digits are exact as doubles and as
// scaled integers.
constexpr int kMaxDigits = 15;

// Reads `text` as a plain decimal ("-12.5", no exponent, no plus sign) with
// at most kMaxBlockScale places and kMaxDigits digits: its places and its
// value times 10^places. False for anything else.
bool plainDecimal(const std::string& text, int& places, std::int64_t& scaled) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  std::int64_t value = 0;
  int digits = 0;
  places = -1;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && places < 0 && digits > 0) {
      places = 0;
      continue;
    }
    if (c < '0' || c > '9' || ++digits > kMaxDigits) return false;
    value = value * 10 + (c - '0');
    if (places >= 0) ++places;
  }
  if (digits == 0 || places == 0) return false;
  if (places < 0) places = 0;
  if (places > kMaxBlockScale) return false;
  scaled = negative ? -value : value;
  return true;
}

// The database's text of the value `scaled` / 10^scale: the shortest plain
// decimal, without trailing zeros or a lone point.
std::string scaledText(std::int64_t scaled, int scale) {
  const bool negative = scaled < 0;
  std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(scaled) : static_cast<std::uint64_t>(scaled);
  const auto power = static_cast<std::uint64_t>(kPowers[scale]);
  std::uint64_t whole = magnitude / power, fraction = magnitude % power;
  int places = scale;
  while (places > 0 && fraction % 10 == 0) {
    fraction /= 10;
    --places;
  }
  std::string text = negative && magnitude != 0 ? "-" : "";
  text += std::to_string(whole);
  if (places > 0) {
    std::string digits = std::to_string(fraction);
    text += '.';
    text.append(static_cast<std::size_t>(places) - digits.size(), '0');
    text += digits;
  }
  return text;
}

// The scale a quantity's values can all be kept at, or -1.
int blockScale(const std::vector<BlockReading>& readings, int q) {
  int scale = 0;
  for (const BlockReading& r : readings) {
    int places = 0;
    std::int64_t scaled = 0;
    if (!plainDecimal(r.values[q], places, scaled)) return -1;
    scale = std::max(scale, places);
  }
  // Every value must come back as its own text ("-0" would not).
  for (const BlockReading& r : readings) {
    int places = 0;
    std::int64_t scaled = 0;
    plainDecimal(r.values[q], places, scaled);
    if (scaledText(scaled * kPowers[scale - places], scale) != r.values[q]) return -1;
  }
  return scale;
}

void appendNumber(std::string& out, std::int64_t n) {
  char buffer[24];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  out.append(buffer, end);
}

// MariaDB's COMPRESS(): the length of the text in 4 bytes (low first), then
// the zlib stream of it.
std::string compressed(const std::string& text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(4 + size, '\0');
  const auto length = static_cast<std::uint32_t>(text.size());
  for (int b = 0; b < 4; ++b) out[b] = static_cast<char>((length >> (8 * b)) & 0xff);
  compress2(reinterpret_cast<Bytef*>(&out[4]), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 6);
  out.resize(4 + size);
  return out;
}

bool uncompressed(const std::string& bytes, std::string& text) {
  if (bytes.size() < 5) return false;
  std::uint32_t length = 0;
  for (int b = 0; b < 4; ++b)
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[b])) << (8 * b);
  length &= 0x3fffffff;
  text.assign(length, '\0');
  uLongf size = length;
  if (uncompress(reinterpret_cast<Bytef*>(text.data()), &size,
                 reinterpret_cast<const Bytef*>(bytes.data() + 4),
                 static_cast<uLong>(bytes.size() - 4)) != Z_OK ||
      size != length) {
    return false;
  }
  return true;
}

// A reader of the block's text: numbers and the array's punctuation.
struct Scanner {
  const char* at;
  const char* end;
  bool take(char c) {
    if (at == end || *at != c) return false;
    ++at;
    return true;
  }
  bool integer(std::int64_t& n) {
    const auto result = std::from_chars(at, end, n);
    if (result.ec != std::errc()) return false;
    at = result.ptr;
    return true;
  }
  // A JSON number as its text.
  bool token(std::string& text) {
    const char* start = at;
    while (at != end && *at != ',' && *at != ']') ++at;
    if (at == start) return false;
    text.assign(start, at);
    return true;
  }
};

}  // namespace

EncodedBlock encodeBlock(const std::vector<BlockReading>& readings) {
  EncodedBlock block;
  block.readings = readings.size();
  if (readings.empty()) return block;
  block.firstTime = readings.front().time;
  block.lastTime = readings.back().time;
  for (int q = 0; q < 3; ++q) block.scales[q] = blockScale(readings, q);
  std::string text = "[";
  text.reserve(readings.size() * 20);
  std::int64_t time = 0, id = 0, before[3] = {0, 0, 0};
  for (const BlockReading& r : readings) {
    if (text.size() > 1) text += ',';
    text += '[';
    // Differences wrap like the unsigned numbers they are, so that any two
    // ids (62 bits or 64) have one.
    appendNumber(text, static_cast<std::int64_t>(static_cast<std::uint64_t>(r.time) -
                                                 static_cast<std::uint64_t>(time)));
    text += ',';
    appendNumber(text, static_cast<std::int64_t>(static_cast<std::uint64_t>(r.id) -
                                                 static_cast<std::uint64_t>(id)));
    time = r.time;
    id = r.id;
    for (int q = 0; q < 3; ++q) {
      text += ',';
      if (block.scales[q] < 0) {
        text += r.values[q];
        continue;
      }
      int places = 0;
      std::int64_t scaled = 0;
      plainDecimal(r.values[q], places, scaled);
      scaled *= kPowers[block.scales[q] - places];
      appendNumber(text, scaled - before[q]);
      before[q] = scaled;
    }
    text += ']';
  }
  text += ']';
  block.bytes = compressed(text);
  return block;
}

bool decodeBlock(const std::string& bytes, const int (&scales)[3], std::vector<BlockReading>& out,
                 const BlockWindow& window) {
  for (const int s : scales)
    if (s < -1 || s > kMaxBlockScale) return false;
  std::string text;
  if (!uncompressed(bytes, text)) return false;
  Scanner in{text.data(), text.data() + text.size()};
  const std::size_t start = out.size();
  auto fail = [&]() {
    out.resize(start);
    return false;
  };
  if (!in.take('[')) return fail();
  std::uint64_t time = 0, id = 0;
  std::int64_t values[3] = {0, 0, 0};
  std::size_t read = 0, taken = 0;
  while (!in.take(']')) {
    if (read++ > 0 && !in.take(',')) return fail();
    std::int64_t dt = 0, di = 0;
    if (!in.take('[') || !in.integer(dt) || !in.take(',') || !in.integer(di)) return fail();
    time += static_cast<std::uint64_t>(dt);
    id += static_cast<std::uint64_t>(di);
    BlockReading r;
    r.time = static_cast<std::int64_t>(time);
    r.id = static_cast<std::int64_t>(id);
    // The readings are in order: past the window's end nothing more is
    // wanted (the stream's checksum has vouched for all of it already).
    if (r.time > window.to) return true;
    // Before the window only the running values move on; no text is made.
    const bool wanted = r.time > window.from || (r.time == window.from && r.id > window.afterId);
    for (int q = 0; q < 3; ++q) {
      if (!in.take(',')) return fail();
      if (scales[q] < 0) {
        if (!in.token(r.values[q])) return fail();
        continue;
      }
      std::int64_t d = 0;
      if (!in.integer(d)) return fail();
      values[q] += d;
      if (wanted) r.values[q] = scaledText(values[q], scales[q]);
    }
    if (!in.take(']')) return fail();
    if (!wanted) continue;
    out.push_back(std::move(r));
    if (++taken == window.limit) return true;
  }
  if (in.at != in.end) return fail();
  return true;
}

namespace {

std::int64_t numberOf(const char* text) {
  return text == nullptr ? 0 : std::strtoll(text, nullptr, 10);
}

std::string blockRange(const std::string& node, std::int64_t from, std::int64_t to) {
  // A block starts and ends in one day: one that holds a time in the range
  // starts at most a day before it.
  const std::int64_t earliest = from < std::numeric_limits<std::int64_t>::min() + kBlockDayMs
                                    ? std::numeric_limits<std::int64_t>::min()
                                    : from - kBlockDayMs;
  return " FROM kiv.nodeblocks WHERE Nodename = " + hexLiteral(node) + " AND firstTime BETWEEN " +
         std::to_string(earliest) + " AND " + std::to_string(to) +
         " AND lastTime >= " + std::to_string(from) + " ORDER BY firstTime";
}

}  // namespace

bool forEachBlock(MYSQL* conn, const std::string& node, std::int64_t from, std::int64_t to,
                  const std::function<bool(const StoredBlock&)>& each, bool lock) {
  const std::string sql =
      "SELECT firstTime, lastTime, readings, scaleAirPressure, scaleLumen, scaleHumidity, block, "
      "finest" +
      blockRange(node, from, to) + (lock ? " FOR UPDATE" : "");
  if (mysql_real_query(conn, sql.data(), static_cast<unsigned long>(sql.size())) != 0)
    return mysql_errno(conn) == ER_NO_SUCH_TABLE;
  // One block at a time: a chart over months holds no more than one.
  QueryResult result(mysql_use_result(conn));
  if (!result) return false;
  bool ok = true;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    if (!ok) continue;  // the rest of the result is read off the link
    const unsigned long* lengths = mysql_fetch_lengths(result.get());
    StoredBlock block;
    block.firstTime = numberOf(row[0]);
    block.lastTime = numberOf(row[1]);
    block.readings = numberOf(row[2]);
    for (int q = 0; q < 3; ++q) block.scales[q] = static_cast<int>(numberOf(row[3 + q]));
    block.bytes.assign(row[6] == nullptr ? "" : row[6], row[6] == nullptr ? 0 : lengths[6]);
    block.finest = numberOf(row[7]) != 0;
    ok = each(block);
  }
  return ok && mysql_errno(conn) == 0;
}

bool readArchived(MYSQL* conn, const std::string& node, std::int64_t from, std::int64_t to,
                  std::vector<BlockReading>& out, std::size_t limit, bool lock) {
  std::vector<BlockReading> decoded;
  bool damaged = false;
  std::size_t taken = 0;
  const bool read = forEachBlock(
      conn, node, from, to,
      [&](const StoredBlock& block) {
        if (limit != 0 && taken >= limit) return false;
        decoded.clear();
        BlockWindow window;
        window.from = from;
        window.afterId = std::numeric_limits<std::int64_t>::min();
        window.to = to;
        window.limit = limit == 0 ? 0 : limit - taken;
        if (!decodeBlock(block.bytes, block.scales, decoded, window)) {
          damaged = true;
          return false;
        }
        for (BlockReading& r : decoded) {
          r.finest = block.finest;
          out.push_back(std::move(r));
          ++taken;
        }
        return true;
      },
      lock);
  return !damaged && (read || (limit != 0 && taken >= limit && mysql_errno(conn) == 0));
}

bool archivedSpans(MYSQL* conn, const std::string& node, std::int64_t from, std::int64_t to,
                   std::vector<std::pair<std::int64_t, std::int64_t>>& out,
                   std::vector<std::pair<std::int64_t, std::int64_t>>* withoutFinest, bool lock) {
  unsigned int code = 0;
  const QueryResult result = queryText(conn,
                                       "SELECT firstTime, lastTime, finest" +
                                           blockRange(node, from, to) + (lock ? " FOR UPDATE" : ""),
                                       code);
  if (!result) return code == ER_NO_SUCH_TABLE;
  while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
    out.emplace_back(numberOf(row[0]), numberOf(row[1]));
    if (withoutFinest != nullptr && numberOf(row[2]) == 0) withoutFinest->push_back(out.back());
  }
  return true;
}
