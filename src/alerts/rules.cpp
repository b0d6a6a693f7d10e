/*
 * Parses alert rules and webhooks from text and decides when a rule changes state, with no clock
 * or storage of its own. parseAlerts hands each line to parseStatement, which sends a rule through
 * parseRuleDefinition and readRule; the string they return is the problem, and an empty one means
 * accepted. The step functions take the current state and a time and return an AlertStep: a
 * default one for no change, or one filled by change(). The caller has to keep the step's next
 * state and pass it in again.
 */
#include "alerts/rules.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace {

std::vector<std::string> wordsOf(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// The ASCII ranges are spelled out, so the locale plays no part and the bytes of UTF-8 letters are
// refused.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

std::string nameProblem(const std::string& name) {
  if (name.empty()) return "rule without a name";
  if (name.size() > kRuleNameMaxBytes)
    return "rule name longer than " + std::to_string(kRuleNameMaxBytes) + " bytes";
  for (const char c : name) {
    if (!isNameByte(c))
      return "rule name '" + name + "' may hold only letters, digits, '-', '_' and '.'";
  }
  return std::string();
}

// A finite decimal number, sign and fraction allowed, nothing else.
bool parseNumber(const std::string& text, double& out) {
  if (text.empty() || text.size() > 32) return false;
  std::size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  std::size_t digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      ++digits;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // "5." and ".5" hold a digit and pass; "-" and "+." do not. An exponent such as 1e5 was already
  // refused in the loop.
  if (digits == 0) return false;
  out = std::strtod(text.c_str(), nullptr);
  return std::isfinite(out);
}

bool isQuantityName(const std::string& name) {
  return name == "airPressure" || name == "lumen" || name == "humidity";
}

std::string webhookProblem(const std::string& url) {
  if (url.size() > kWebhookMaxBytes)
    return "webhook URL longer than " + std::to_string(kWebhookMaxBytes) + " bytes";
  std::size_t hostStart = 0;
  if (url.rfind("http://", 0) == 0) {
    hostStart = 7;
  } else if (url.rfind("https://", 0) == 0) {
    hostStart = 8;
  } else {
    return "webhook '" + url + "' is not an http:// or https:// URL";
  }
  // A port stays in the host text, so the check for a leading ':' below catches a URL that has a
  // port but no host name.
  const std::size_t hostEnd = url.find('/', hostStart);
  const std::string host =
      url.substr(hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
  if (host.empty() || host[0] == ':') return "webhook '" + url + "' names no host";
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7F)
      return "webhook URL holds a space or control byte";
  }
  return std::string();
}

// Reads the settings of a rule (the words after its name) into `rule`.
std::string readRule(const std::vector<std::string>& words, std::size_t from, AlertRule& rule) {
  // The settings are collected first and judged afterwards, so their order on the line does not
  // matter.
  std::map<std::string, std::string> settings;
  bool silentWord = false;
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& word = words[i];
    const std::size_t eq = word.find('=');
    const std::string key = eq == std::string::npos ? word : word.substr(0, eq);
    if (eq == std::string::npos) {
      if (word != "silent") return "'" + word + "' is not a setting (expected key=value)";
      if (silentWord || settings.count("silent")) return "silent given twice";
      // The bare word stays out of the map, so has("silent") below means that a duration was
      // given.
      silentWord = true;
      continue;
    }
    static const char* const kKnown[] = {"node", "quantity", "above", "below",
                                         "for",  "clear",    "silent"};
    bool known = false;
    for (const char* k : kKnown) known = known || key == k;
    if (!known) return "unknown setting '" + key + "'";
    if (settings.count(key) || (key == "silent" && silentWord)) return key + " given twice";
    settings[key] = word.substr(eq + 1);
  }
  const auto has = [&settings](const char* key) { return settings.count(key) != 0; };
  if (!has("node")) return "rule '" + rule.name + "' without node=";
  rule.node = settings["node"];
  if (rule.node.empty()) return "node= is empty";
  if (rule.node.size() > kRulePatternMaxBytes)
    return "node= longer than " + std::to_string(kRulePatternMaxBytes) + " bytes";
  const bool silent = silentWord || has("silent");
  const bool threshold =
      has("quantity") || has("above") || has("below") || has("for") || has("clear");
  if (silent && threshold) return "rule '" + rule.name + "' mixes silent with threshold settings";
  if (silent) {
    rule.kind = AlertRule::Kind::silent;
    // 0 stands for the bare word, which names no window. An explicit silent=0s is refused below,
    // so the two cannot be confused.
    rule.silentMs = 0;
    if (has("silent")) {
      if (!parseDuration(settings["silent"], rule.silentMs) || rule.silentMs == 0)
        return "silent='" + settings["silent"] +
               "' is not a duration above 0 (whole digits and s, m or h)";
    }
    return std::string();
  }
  rule.kind = AlertRule::Kind::threshold;
  if (!has("quantity"))
    return "rule '" + rule.name + "' needs quantity= with above= or below=, or silent";
  rule.quantity = settings["quantity"];
  if (!isQuantityName(rule.quantity))
    return "quantity='" + rule.quantity + "' is not airPressure, lumen or humidity";
  if (has("above") == has("below"))
    return "rule '" + rule.name + "' needs exactly one of above= and below=";
  rule.above = has("above");
  const std::string limitKey = rule.above ? "above" : "below";
  if (!parseNumber(settings[limitKey], rule.limit))
    return limitKey + "='" + settings[limitKey] + "' is not a number";
  rule.clear = rule.limit;
  if (has("clear") && !parseNumber(settings["clear"], rule.clear))
    return "clear='" + settings["clear"] + "' is not a number";
  // clear= must lie on the limit or on its quiet side: with above=80, 75 and 80 pass and 85 is
  // refused; with below=10, 12 passes and 8 is refused.
  if (rule.above ? rule.clear > rule.limit : rule.clear < rule.limit)
    return std::string("clear=") + settings["clear"] + " is " + (rule.above ? "above" : "below") +
           " the limit " + settings[limitKey] + "; it would never clear";
  // 0 makes thresholdStep fire on the first reading past the limit, without pending; for=0s gives
  // the same.
  rule.forMs = 0;
  if (has("for") && !parseDuration(settings["for"], rule.forMs))
    return "for='" + settings["for"] + "' is not a duration (whole digits and s, m or h)";
  return std::string();
}

std::string joined(const std::vector<std::string>& words, std::size_t from) {
  std::string text;
  for (std::size_t i = from; i < words.size(); ++i) {
    if (!text.empty()) text += ' ';
    text += words[i];
  }
  return text;
}

// Matches the rest of s against the rest of p, where '*' stands for a run of bytes, even an empty
// one. Only the latest star is retried: for a*b and acbb the star first takes c, the b after it
// matches with one byte left over, and the star then grows to cb so that the last b fits.
bool matchFrom(const std::string& p, std::size_t pi, const std::string& s, std::size_t si) {
  // Iterative glob with one backtrack point: linear in practice.
  std::size_t star = std::string::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

// seq goes one above that of the state passed in as current. `time` is the moment reported with
// the step and may differ from `since`, as in thresholdTick.
AlertStep change(AlertState::State state, std::int64_t since, bool hasValue, double value,
                 std::int64_t valueTime, const AlertState& current, bool notify,
                 std::int64_t time) {
  AlertStep step;
  step.changed = true;
  step.next.state = state;
  step.next.since = since;
  step.next.hasValue = hasValue;
  step.next.value = value;
  step.next.valueTime = valueTime;
  step.next.seq = current.seq + 1;
  step.notify = notify;
  step.time = time;
  return step;
}

}  // namespace

std::string AlertsParse::message() const {
  return ok ? std::string() : "line " + std::to_string(line) + ": " + reason;
}

// Reads whole digits and one unit letter: 90s gives 90 * 1000 = 90000 ms, while 1h30m and 1.5h are
// refused. ms is written only on success.
bool parseDuration(const std::string& text, std::int64_t& ms) {
  if (text.size() < 2 || text.size() > 12) return false;
  std::int64_t n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  std::int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1000;
      break;
    case 'm':
      unit = 60 * 1000;
      break;
    case 'h':
      unit = 3600 * 1000;
      break;
    default:
      return false;
  }
  // Compared by division, so the product is formed only once it is known to fit.
  if (n > kRuleMaxDurationMs / unit) return false;
  ms = n * unit;
  return true;
}

// The whole name has to match, case included: lab* takes lab and lab-2 but not mylab.
bool nodeMatches(const std::string& pattern, const std::string& node) {
  return matchFrom(pattern, 0, node, 0);
}

// Parses into a local rule and moves it out at the end, so `rule` keeps its old content when a
// problem is returned. The stored definition has its blanks reduced to single spaces.
std::string parseRuleDefinition(const std::string& name, const std::string& definition,
                                AlertRule& rule) {
  if (const std::string problem = nameProblem(name); !problem.empty()) return problem;
  AlertRule read;
  read.name = name;
  const std::vector<std::string> words = wordsOf(definition);
  if (const std::string problem = readRule(words, 0, read); !problem.empty()) return problem;
  read.definition = joined(words, 0);
  rule = std::move(read);
  return std::string();
}

// Takes one line with its comment already cut off; a blank line is accepted and adds nothing.
// `into` grows only after the checks have passed.
std::string parseStatement(const std::string& line, AlertsFile& into) {
  const std::vector<std::string> words = wordsOf(line);
  if (words.empty()) return std::string();
  if (words[0] == "webhook") {
    if (words.size() != 2) return "webhook takes one URL";
    if (const std::string problem = webhookProblem(words[1]); !problem.empty()) return problem;
    for (const std::string& url : into.webhooks) {
      if (url == words[1]) return "webhook " + url + " given twice";
    }
    into.webhooks.push_back(words[1]);
    return std::string();
  }
  if (words[0] != "rule") return "unknown statement '" + words[0] + "' (expected webhook or rule)";
  if (words.size() < 2) return "rule without a name";
  AlertRule rule;
  // The words are joined and split again so that a rule in the file passes the same checks as a
  // definition handed in as text.
  if (const std::string problem = parseRuleDefinition(words[1], joined(words, 2), rule);
      !problem.empty())
    return problem;
  for (const AlertRule& other : into.rules) {
    if (other.name == rule.name) return "rule '" + rule.name + "' given twice";
  }
  into.rules.push_back(std::move(rule));
  return std::string();
}

// Stops at the first problem and returns its line, counted from 1, with an empty file, so a caller
// never gets half of the rules.
AlertsParse parseAlerts(const std::string& text) {
  AlertsParse parse;
  std::size_t start = 0, number = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Cut before the byte check, so control bytes inside a comment are ignored. A '#' starts a
    // comment wherever it stands, even inside a webhook URL.
    const std::size_t hash = line.find('#');
    if (hash != std::string::npos) line.resize(hash);
    for (const char c : line) {
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
        parse.line = number;
        parse.reason = "control byte in the line";
        parse.file = AlertsFile();
        return parse;
      }
    }
    const std::string problem = parseStatement(line, parse.file);
    if (!problem.empty()) {
      parse.line = number;
      parse.reason = problem;
      parse.file = AlertsFile();
      return parse;
    }
  }
  for (AlertRule& rule : parse.file.rules) rule.provisioned = true;
  parse.ok = true;
  return parse;
}

const char* stateName(AlertState::State state) {
  switch (state) {
    case AlertState::State::ok:
      return "ok";
    case AlertState::State::pending:
      return "pending";
    case AlertState::State::firing:
      return "firing";
    case AlertState::State::resolved:
      return "resolved";
  }
  return "ok";
}

AlertState::State stateOf(const std::string& name) {
  if (name == "pending") return AlertState::State::pending;
  if (name == "firing") return AlertState::State::firing;
  if (name == "resolved") return AlertState::State::resolved;
  return AlertState::State::ok;
}

// Advances a threshold rule by one reading. With above=80, clear=75 and for=5m, 82 starts pending,
// 81 five minutes later fires, 78 keeps it firing and 74 resolves it. The gap between limit and
// clear keeps a value that hovers at the limit from firing again and again.
AlertStep thresholdStep(const AlertRule& rule, const AlertState& current, double value,
                        std::int64_t time) {
  using State = AlertState::State;
  // Both tests are strict: a value equal to the limit is not past it, and one equal to clear does
  // not clear.
  const bool past = rule.above ? value > rule.limit : value < rule.limit;
  const bool cleared = rule.above ? value < rule.clear : value > rule.clear;
  switch (current.state) {
    case State::ok:
    case State::resolved:
      if (!past) return AlertStep();
      if (rule.forMs == 0)
        return change(State::firing, time, true, value, time, current, true, time);
      return change(State::pending, time, true, value, time, current, false, time);
    case State::pending:
      // One reading back within the limit ends the wait without a notification, and the next one
      // past it starts the full time anew.
      if (!past) return change(State::ok, time, true, value, time, current, false, time);
      if (time - current.since >= rule.forMs)
        return change(State::firing, time, true, value, time, current, true, time);
      return AlertStep();
    case State::firing:
      if (!cleared) return AlertStep();
      return change(State::resolved, time, true, value, time, current, true, time);
  }
  return AlertStep();
}

// Fires a pending rule whose time has run out although no further reading came to drive
// thresholdStep.
AlertStep thresholdTick(const AlertRule& rule, const AlertState& current, std::int64_t now) {
  if (current.state != AlertState::State::pending || now - current.since < rule.forMs)
    return AlertStep();
  // The firing is dated to the end of the wait, not to the tick: since 1000 and forMs 60000 give
  // 61000 even when now is 65000. Value and reported time stay those of the reading that began the
  // wait.
  const std::int64_t at = current.since + rule.forMs;
  return change(AlertState::State::firing, at, current.hasValue, current.value, current.valueTime,
                current, true, current.valueTime);
}

// Fires once lastMs is more than windowMs old and resolves when it no longer is; pending is not
// used. With lastMs 100000 and windowMs 60000, now 160000 is still in time, while 160001 fires,
// dated 160000. Resolving is dated to lastMs, the reading that broke the silence.
AlertStep silentStep(const AlertState& current, std::int64_t lastMs, std::int64_t windowMs,
                     std::int64_t now) {
  using State = AlertState::State;
  const bool quiet = now - lastMs > windowMs;
  if (current.state == State::firing) {
    if (quiet) return AlertStep();
    return change(State::resolved, lastMs, false, 0, lastMs, current, true, lastMs);
  }
  if (!quiet) return AlertStep();
  const std::int64_t began = lastMs + windowMs;
  return change(State::firing, began, false, 0, lastMs, current, true, began);
}
