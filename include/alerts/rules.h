// Alert rules and their states, as plain values: the provisioning file
// `alerts.txt` (one statement a line: `webhook URL` or `rule NAME ...`) read
// by a pure parser, the match of a rule's node pattern, and the state
// machine of one rule on one node (ok, pending, firing, resolved).
//
// Nothing here touches the database, the network or the clock: every time
// is passed in, so the whole module is tested by tables of cases.
//
// Thread safety: every function is pure; values may be shared read-only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The longest rule name, node pattern and webhook URL accepted.
inline constexpr std::size_t kRuleNameMaxBytes = 64;
inline constexpr std::size_t kRulePatternMaxBytes = 255;
inline constexpr std::size_t kWebhookMaxBytes = 512;
// The longest duration accepted in `for=` and `silent=` (30 days).
inline constexpr std::int64_t kRuleMaxDurationMs = 30LL * 24 * 3600 * 1000;

struct AlertRule {
  enum class Kind { threshold, silent };
  std::string name;
  // A node name, or a pattern in which `*` stands for any run of bytes.
  std::string node;
  Kind kind = Kind::threshold;
  // Threshold: airPressure, lumen or humidity; fires when the value is past
  // `limit` (above it when `above`, else below it) for at least `forMs`, and
  // clears only once the value is back past `clear`.
  std::string quantity;
  bool above = true;
  double limit = 0;
  double clear = 0;
  std::int64_t forMs = 0;
  // Silent: the window without readings; 0 takes the node's own silent
  // window from the health model.
  std::int64_t silentMs = 0;
  // Whether the rule came from alerts.txt (and is changed only there).
  bool provisioned = false;
  // The statement's words after the name, as given, single-spaced: the form
  // kept in the database and read back by parseRuleDefinition.
  std::string definition;
};

// What a whole file says.
struct AlertsFile {
  std::vector<std::string> webhooks;
  std::vector<AlertRule> rules;
};

struct AlertsParse {
  bool ok = false;
  AlertsFile file;
  // For a refused file: the 1-based number of the first bad line and why.
  std::size_t line = 0;
  std::string reason;
  // "line N: reason" (empty when ok).
  std::string message() const;
};

// Reads a whole provisioning file. `#` starts a comment (to the line's end),
// blank lines are ignored, a line may end in CR LF. Refuses the whole file at
// its first bad line, naming the line and the reason (unknown statement, a
// missing, repeated, unknown or bad setting, a rule name used twice, a
// webhook that is not an http:// or https:// URL, ...); a refused parse
// carries no rules. Rules read here are marked provisioned.
AlertsParse parseAlerts(const std::string& text);

// Reads one statement (a line without its comment) into `into`, appending a
// webhook or a rule. Returns the empty text, or the reason it is refused
// (then `into` is unchanged). A rule whose name `into` holds already is
// refused.
std::string parseStatement(const std::string& line, AlertsFile& into);

// Reads a stored rule: its name and its definition (the words after the
// name). Returns the reason it is refused, or the empty text with `rule`
// filled (provisioned left false).
std::string parseRuleDefinition(const std::string& name, const std::string& definition,
                                AlertRule& rule);

// Returns whether `node` matches `pattern` (`*` matches any run of bytes,
// every other byte itself).
bool nodeMatches(const std::string& pattern, const std::string& node);

// Reads a duration: whole digits followed by s, m or h ("0s", "90s", "5m",
// "2h"). Returns false for any other text or one over kRuleMaxDurationMs.
bool parseDuration(const std::string& text, std::int64_t& ms);

// The state of one rule on one node, as stored.
struct AlertState {
  enum class State { ok, pending, firing, resolved };
  State state = State::ok;
  // When the state began (ms since the epoch).
  std::int64_t since = 0;
  // The reading that caused it (hasValue false for silence).
  bool hasValue = false;
  double value = 0;
  std::int64_t valueTime = 0;
  // State changes so far: each change is number seq + 1, which decides a
  // change once when several servers attempt it.
  std::int64_t seq = 0;
};

// Returns "ok", "pending", "firing" or "resolved".
const char* stateName(AlertState::State state);
// Reads a state name; unknown text gives ok.
AlertState::State stateOf(const std::string& name);

// A state change worked out by the state machine.
struct AlertStep {
  bool changed = false;
  AlertState next;
  // Whether the change is notified (firing or resolved); `time` is the
  // event's time: the reading's, or the moment silence began.
  bool notify = false;
  std::int64_t time = 0;
};

// The step of a threshold rule on a reading of `value` at `time`. From ok or
// resolved a value past the limit goes to firing at once (forMs 0) or to
// pending; pending goes back to ok on a value not past the limit, and to
// firing on a value past it once forMs has passed since pending began;
// firing goes to resolved only on a value back past `clear`. Any other
// reading changes nothing.
AlertStep thresholdStep(const AlertRule& rule, const AlertState& current, double value,
                        std::int64_t time);

// The step of a threshold rule at `now` without a reading: pending whose
// forMs has passed goes to firing with the value that began it.
AlertStep thresholdTick(const AlertRule& rule, const AlertState& current, std::int64_t now);

// The step of a silent rule for a node whose last reading was at `lastMs`,
// with the silent window `windowMs`, at `now`: quiet for longer than the
// window goes to firing (time: lastMs + windowMs); firing goes to resolved
// once a reading within the window is there (time: lastMs).
AlertStep silentStep(const AlertState& current, std::int64_t lastMs, std::int64_t windowMs,
                     std::int64_t now);
