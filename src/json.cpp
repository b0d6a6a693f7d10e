#include "json.h"

void json::json_to_map(std::string data) {
  // Position data.size() holds no byte; it is the end of the text, which
  // ends the last pair exactly as ',' does.
  for (std::size_t i = 0; i <= data.size(); ++i) {
    const char c = i < data.size() ? data[i] : ',';
    switch (c) {
      case ':':
      case '=':
        key_done = true;
        break;
      case ',':
      case '&':
        key_done = false;
        if (repeated.empty() && !key.empty() && record.count(key) != 0) repeated = key;
        record[key] = value;
        key.clear();
        value.clear();
        break;
      case '{':
      case '}':
      case '[':
      case ']':
      case ' ':
      case '\'':
      case '"':
        break;
      default:
        (key_done ? value : key).push_back(c);
    }
  }
}
