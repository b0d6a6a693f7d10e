// The alert rules on their own: the provisioning file's reader (good files,
// and every kind of bad line refused with its number and reason), the node
// patterns, and the state machine through values that hover at the limits.
#include "alerts/rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row of the parser table. Lines count from 1, which leaves 0 free to mean that the text must
// parse; reason is then not looked at.
struct FileCase {
  const char* name;
  std::string text;
  std::size_t line;    // 0: accepted
  std::string reason;  // for a refused file: a part of the reason
};

// A refusal must be total: the rows "rule twice" and "first bad line wins" start with a valid
// rule, and even that one must not be handed out.
TEST(ParseAlerts, AcceptsTheFileFormAndRefusesEachBadLineByNumber) {
  const std::string good =
      "# greenhouse\n"
      "webhook http://127.0.0.1:9000/hook\n"
      "\n"
      "rule humid-high node=ESP* quantity=humidity above=90 for=60s clear=85\n"
      "rule too-cold node=ESP3 quantity=airPressure below=950 for=0s clear=955  # cold\r\n"
      "rule quiet node=* silent\n"
      "rule quiet-fast node=ESP7 silent=30s\n";
  const std::vector<FileCase> cases = {
      {"the example file", good, 0, ""},
      {"empty file", "", 0, ""},
      {"comments and blanks only", "# nothing\n   \n\t# more\n", 0, ""},
      {"for and clear may be left out", "rule a node=x quantity=lumen above=5\n", 0, ""},
      {"unknown statement", good + "alert x node=y silent\n", 8, "unknown statement 'alert'"},
      {"rule without a name", "rule\n", 1, "rule without a name"},
      {"bad name", "rule hum!d node=x silent\n", 1, "hum!d"},
      {"no node", "rule a quantity=humidity above=1\n", 1, "rule 'a' without node="},
      {"empty node", "rule a node= silent\n", 1, "node= is empty"},
      {"unknown quantity", "rule a node=x quantity=rain above=1\n", 1, "quantity='rain'"},
      {"both above and below", "rule a node=x quantity=lumen above=1 below=0\n", 1,
       "exactly one of above= and below="},
      {"neither above nor below", "rule a node=x quantity=lumen\n", 1, "exactly one"},
      {"limit not a number", "rule a node=x quantity=lumen above=9O\n", 1, "above='9O'"},
      {"limit infinite", "rule a node=x quantity=lumen above=1" + std::string(400, '0') + "\n", 1,
       "is not a number"},
      {"clear on the wrong side", "rule a node=x quantity=humidity above=90 clear=95\n", 1,
       "never clear"},
      {"clear on the wrong side below", "rule a node=x quantity=lumen below=10 clear=5\n", 1,
       "never clear"},
      {"duration without unit", "rule a node=x quantity=lumen above=1 for=60\n", 1, "for='60'"},
      {"duration unit unknown", "rule a node=x quantity=lumen above=1 for=5d\n", 1, "for='5d'"},
      {"duration too long", "rule a node=x quantity=lumen above=1 for=721h\n", 1, "for='721h'"},
      {"silent window zero", "rule a node=x silent=0s\n", 1, "silent='0s'"},
      {"silent mixed with threshold", "rule a node=x silent quantity=lumen above=1\n", 1,
       "mixes silent"},
      {"setting twice", "rule a node=x node=y silent\n", 1, "node given twice"},
      {"unknown setting", "rule a node=x silent colour=red\n", 1, "unknown setting 'colour'"},
      {"bare word", "rule a node=x loud\n", 1, "'loud' is not a setting"},
      {"rule twice", "rule a node=x silent\nrule a node=y silent\n", 2, "rule 'a' given twice"},
      {"webhook not http", "webhook ftp://h/x\n", 1, "not an http:// or https:// URL"},
      {"webhook without host", "webhook http:///x\n", 1, "names no host"},
      {"webhook twice", "webhook http://h/x\nwebhook http://h/x\n", 2, "given twice"},
      {"webhook with two URLs", "webhook http://a/ http://b/\n", 1, "one URL"},
      {"control byte", "rule a node=x\x01 silent\n", 1, "control byte"},
      {"first bad line wins", "rule a node=x silent\nbad\nworse\n", 2, "unknown statement 'bad'"},
  };
  for (const FileCase& c : cases) {
    // All rows share the checks below, so a failure could not be told apart without the row's
    // name.
    SCOPED_TRACE(c.name);
    const AlertsParse parse = parseAlerts(c.text);
    if (c.line == 0) {
      EXPECT_TRUE(parse.ok) << parse.message();
      EXPECT_EQ(parse.message(), "");
      continue;
    }
    EXPECT_FALSE(parse.ok);
    EXPECT_EQ(parse.line, c.line);
    // Matched as a part, so a row pins down only the words that identify its reason.
    EXPECT_NE(parse.reason.find(c.reason), std::string::npos) << parse.reason;
    EXPECT_EQ(parse.message().rfind("line " + std::to_string(c.line) + ": ", 0), 0u);
    EXPECT_TRUE(parse.file.rules.empty() && parse.file.webhooks.empty());
  }
}

TEST(ParseAlerts, ReadsEverySettingOfTheExample) {
  const AlertsParse parse = parseAlerts(
      "webhook http://127.0.0.1:9000/hook\n"
      "webhook https://chat.example/in\n"
      "rule humid-high node=ESP* quantity=humidity above=90 for=60s clear=85\n"
      "rule too-cold  node=ESP3 quantity=airPressure below=950 for=2m clear=955\n"
      "rule quiet node=* silent\n"
      "rule quiet-fast node=ESP7 silent=1h\n");
  ASSERT_TRUE(parse.ok) << parse.message();
  EXPECT_EQ(parse.file.webhooks,
            (std::vector<std::string>{"http://127.0.0.1:9000/hook", "https://chat.example/in"}));
  // An ASSERT, because the indexing below would run past the end of a shorter list.
  ASSERT_EQ(parse.file.rules.size(), 4u);
  const AlertRule& humid = parse.file.rules[0];
  EXPECT_EQ(humid.name, "humid-high");
  EXPECT_EQ(humid.node, "ESP*");
  EXPECT_EQ(humid.kind, AlertRule::Kind::threshold);
  EXPECT_EQ(humid.quantity, "humidity");
  EXPECT_TRUE(humid.above);
  EXPECT_EQ(humid.limit, 90);
  EXPECT_EQ(humid.clear, 85);
  // Durations are held in milliseconds: 60s is 60 * 1000, and the 2m and 1h below become 120000
  // and 3600000.
  EXPECT_EQ(humid.forMs, 60000);
  EXPECT_TRUE(humid.provisioned);
  const AlertRule& cold = parse.file.rules[1];
  EXPECT_FALSE(cold.above);
  EXPECT_EQ(cold.forMs, 120000);
  // The definition begins at the first setting and leaves the name out, which is why parsing it
  // again needs the name passed beside it.
  EXPECT_EQ(cold.definition, "node=ESP3 quantity=airPressure below=950 for=2m clear=955");
  EXPECT_EQ(parse.file.rules[2].kind, AlertRule::Kind::silent);
  // A bare "silent" is stored as 0. That cannot be confused with a written window, since silent=0s
  // is refused.
  EXPECT_EQ(parse.file.rules[2].silentMs, 0);
  EXPECT_EQ(parse.file.rules[3].silentMs, 3600000);
  // The stored form reads back to the same rule.
  AlertRule again;
  // parseRuleDefinition returns the reason for a refusal, so empty text means success.
  ASSERT_EQ(parseRuleDefinition(cold.name, cold.definition, again), "");
  EXPECT_EQ(again.limit, 950);
  EXPECT_EQ(again.clear, 955);
  // Only the reader of the whole file marks rules as provisioned; the same definition parsed alone
  // stays unmarked.
  EXPECT_FALSE(again.provisioned);
}

// The pattern must cover the whole name and case counts. A star stands for any run of characters,
// also an empty one, and may occur several times and at either end.
TEST(NodeMatches, NamesAndStarPatterns) {
  struct Case {
    const char* pattern;
    const char* node;
    bool match;
  };
  for (const Case& c : std::vector<Case>{{"ESP3", "ESP3", true},
                                         {"ESP3", "ESP31", false},
                                         {"ESP*", "ESP31", true},
                                         {"ESP*", "ESP", true},
                                         {"ESP*", "esp1", false},
                                         {"*", "", true},
                                         {"*house*", "greenhouse-2", true},
                                         {"a*b*c", "aXbYbZc", true},
                                         {"a*b*c", "aXbYbZ", false},
                                         {"*3", "ESP13", true},
                                         {"*3", "ESP31", false}}) {
    EXPECT_EQ(nodeMatches(c.pattern, c.node), c.match) << c.pattern << " " << c.node;
  }
}

// Runs readings (value, time) through a threshold rule and returns the
// notified states, in order.
std::vector<std::string> notified(const AlertRule& rule,
                                  const std::vector<std::pair<double, std::int64_t>>& readings,
                                  AlertState& state) {
  std::vector<std::string> events;
  for (const auto& [value, time] : readings) {
    const AlertStep step = thresholdStep(rule, state, value, time);
    // A reading that changes nothing leaves the state alone, seq included.
    if (!step.changed) continue;
    // Every change raises seq by exactly one, also those that notify nobody, such as ok to
    // pending.
    EXPECT_EQ(step.next.seq, state.seq + 1);
    if (step.notify) {
      events.push_back(std::string(stateName(step.next.state)) + "@" + std::to_string(time));
      EXPECT_EQ(step.time, time);
      EXPECT_EQ(step.next.value, value);
    }
    // Taken over last, because the seq check above needs the state from before the step. The
    // caller sees the final state through the reference.
    state = step.next;
  }
  return events;
}

TEST(ThresholdStep, AValueHoveringAtTheLimitFiresOnceAndClearsOnce) {
  AlertRule rule;
  ASSERT_EQ(parseRuleDefinition("h", "node=* quantity=humidity above=90 for=10s clear=85", rule),
            "");
  AlertState state;
  const std::vector<std::pair<double, std::int64_t>> readings = {
      {91, 1000},  {89, 2000},                             // pending, then back to ok before 10 s
      {92, 3000},  {93, 9000},                             // pending again
      {91, 13000},                                         // 10 s above: firing
      {89, 14000}, {91, 15000}, {86, 16000}, {95, 17000},  // hovers: stays firing
      {84, 18000},                                         // back past clear: resolved
      {86, 19000}, {89, 20000}, {84, 21000}, {90, 22000},  // never past the limit again
  };
  // The second pending began at 3000, so the reading at 13000 completes the 10 s exactly, and that
  // is enough to fire. While firing, 89 and 86 lie between the two limits and change nothing; only
  // 84 is past clear=85. Afterwards 90 equals the limit without exceeding it, so nothing new
  // begins.
  EXPECT_EQ(notified(rule, readings, state),
            (std::vector<std::string>{"firing@13000", "resolved@18000"}));
  // The state rests at resolved after the last readings; it does not fall back to ok by itself.
  EXPECT_EQ(state.state, AlertState::State::resolved);

  // Without a duration the first value past the limit fires; below-limits
  // mirror above-limits.
  AlertRule cold;
  ASSERT_EQ(parseRuleDefinition("c", "node=* quantity=airPressure below=950 clear=955", cold), "");
  // A fresh state, since a state carries the history of one rule.
  AlertState coldState;
  // 949 fires at once. 954 is back above the limit but short of clear, and 955 only equals clear,
  // so the alert holds until 955.5.
  EXPECT_EQ(
      notified(cold, {{951, 1}, {949, 2}, {954, 3}, {949.5, 4}, {955, 5}, {955.5, 6}}, coldState),
      (std::vector<std::string>{"firing@2", "resolved@6"}));
}

// A tick carries no reading, only the current time, so a pending alert can fire although its node
// sends nothing more.
TEST(ThresholdTick, PendingFiresOnceItsDurationHasPassedWithoutAReading) {
  AlertRule rule;
  ASSERT_EQ(parseRuleDefinition("h", "node=* quantity=lumen above=10 for=5s", rule), "");
  AlertState state;
  const AlertStep pending = thresholdStep(rule, state, 12, 1000);
  ASSERT_TRUE(pending.changed);
  // Entering pending is a change to be stored, but not one to notify.
  EXPECT_FALSE(pending.notify);
  state = pending.next;
  // Pending since 1000 with for=5s is due at 6000: one millisecond earlier nothing happens, and at
  // 6000 itself it fires.
  EXPECT_FALSE(thresholdTick(rule, state, 5999).changed);
  const AlertStep firing = thresholdTick(rule, state, 6000);
  ASSERT_TRUE(firing.changed);
  EXPECT_TRUE(firing.notify);
  EXPECT_EQ(firing.next.state, AlertState::State::firing);
  EXPECT_EQ(firing.next.value, 12);
  // The event keeps the time and value of the reading that began the pending state, not the time
  // of the tick.
  EXPECT_EQ(firing.time, 1000);
  // Further ticks leave a firing alert as it is, so it is not notified again.
  EXPECT_FALSE(thresholdTick(rule, firing.next, 9000).changed);
}

// The arguments after the state are the time of the last reading, the window and the current time,
// all in milliseconds.
TEST(SilentStep, FiresAfterTheWindowAndResolvesOnTheNextReading) {
  AlertState state;
  // The window ends at 1000 + 30000 = 31000 and must be exceeded, unlike a threshold's duration,
  // which need only be reached.
  EXPECT_FALSE(silentStep(state, 1000, 30000, 31000).changed);  // exactly the window: not yet
  const AlertStep firing = silentStep(state, 1000, 30000, 31001);
  ASSERT_TRUE(firing.changed);
  EXPECT_TRUE(firing.notify);
  // No reading causes this event, so there is no value to report.
  EXPECT_FALSE(firing.next.hasValue);
  EXPECT_EQ(firing.time, 31000);  // the moment silence began
  // Still the same last reading at 1000: continued silence does not fire a second time.
  EXPECT_FALSE(silentStep(firing.next, 1000, 30000, 90000).changed);
  // The new reading at 95000 is only 500 ms old at the check, well within the window. The event
  // takes the reading's time, not that of the check.
  const AlertStep back = silentStep(firing.next, 95000, 30000, 95500);
  ASSERT_TRUE(back.changed);
  EXPECT_EQ(back.next.state, AlertState::State::resolved);
  EXPECT_EQ(back.time, 95000);
  // Firing and resolving were the two changes; the calls that changed nothing did not count.
  EXPECT_EQ(back.next.seq, 2);
}

}  // namespace
