// The flat key-value reader.
//
// One reader serves both inputs that carry name/value pairs: the bodies that
// sensor nodes post and the content of config.txt. It parses no grammar: each
// byte is classified by a small fixed table (key end, pair end, skipped,
// content) and all structure is ignored, so a flat JSON-like object and a
// form-urlencoded body give the same record. It never fails.
//
// Thread safety: an object is used by one thread at a time.
#pragma once

#include <map>
#include <string>

// An ordered map from field name to text value; keys compare byte by byte as
// unsigned values, so capital letters sort before small ones.
using Record = std::map<std::string, std::string>;

class json {
 public:
  // Adds every pair of `data` to `record`, replacing the value of a key that is
  // already there. Never empties `record`; every text (the empty one too) adds
  // or replaces at least one entry. Nothing is decoded or unescaped.
  void json_to_map(std::string data);

  Record record;
  // The first non-empty key that a pair named while `record` held it already
  // (named twice in one text, or again in a later one); empty when none. The
  // record keeps the last value either way.
  std::string repeated;

 private:
  std::string key;
  std::string value;
  bool key_done = false;
};
