/*
 * Judges stored readings against alert rules and posts the resulting events to webhooks, with the
 * database as the common ground between servers. Request threads only queue readings; the
 * evaluator thread loads rules and states, computes steps, and commits a changed state together
 * with its event and outbox rows. The delivery thread claims due outbox rows, posts them, and
 * deletes or reschedules them. rules_, ruleIndex_, matches_ and states_ are touched by the
 * evaluator alone and have no lock, while queue_, counts_ and the wake flags are guarded by lock_.
 * API calls write to the tables and raise reloadsAsked_, which makes the evaluator read again.
 */
#include "alerts/alerts.h"

#include <mysqld_error.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <random>
#include <sstream>

#include "pages/escape.h"
#include "pages/webview.h"
#include "store/lease.h"
#include "store/statements.h"
#include "tools.h"
#include "util/workers.h"

namespace {

std::int64_t wallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string number(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value);
  return std::string(text, result.ptr);
}

std::string literal(const std::string& text) { return hexLiteral(text); }

// The position of a name here is the index used in Queued::values and Match::quantity, so the
// order must agree with the order of the quantities in a StoredReading.
const char* const kQuantities[3] = {"airPressure", "lumen", "humidity"};

// Returns -1 for a name that is no quantity; rulesOf has to turn that into a usable index.
int quantityIndex(const std::string& name) {
  for (int i = 0; i < 3; ++i) {
    if (name == kQuantities[i]) return i;
  }
  return -1;
}

// Keeps the characters that a URL may carry unescaped and writes every other byte as %XX, so "a b"
// gives "a%20b" and a two-byte UTF-8 letter gives two escapes.
std::string percentEncoded(const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and the shift
    // below would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

// The chart of the node around `time`: half an hour each side.
std::string chartLink(const std::string& base, const AlertRule& rule, const std::string& node,
                      std::int64_t time) {
  // A silent rule watches no quantity, so its link shows the humidity chart.
  const std::string quantity = rule.kind == AlertRule::Kind::threshold ? rule.quantity : "humidity";
  return base + "/GetGraph?Nodename=" + percentEncoded(node) + "&DATAname=" + quantity +
         "&from=" + std::to_string(time - 1800000) + "&to=" + std::to_string(time + 1800000);
}

// A key no other event shares: 128 random bits.
std::string newEventKey() {
  // One generator per thread needs no lock and is seeded once, at the first key that the thread
  // makes.
  thread_local std::mt19937_64 random = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  static const char* const kHex = "0123456789abcdef";
  std::string key;
  for (int word = 0; word < 2; ++word) {
    // One 64-bit word gives 16 hexadecimal digits, lowest four bits first, so two words make a key
    // of 32 characters.
    std::uint64_t bits = random();
    for (int i = 0; i < 16; ++i, bits >>= 4) key += kHex[bits & 15];
  }
  return key;
}

// NULL becomes the empty text, which atoll and atoi then read as 0; columns where NULL has a
// meaning of its own are tested through row[i] directly.
std::string field(MYSQL_ROW row, int i) { return row[i] == nullptr ? std::string() : row[i]; }

// A webhook URL split for the client: "http://host:port" and the path.
bool splitUrl(const std::string& url, std::string& origin, std::string& path) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  const std::size_t slash = url.find('/', scheme + 3);
  origin = url.substr(0, slash);
  path = slash == std::string::npos ? "/" : url.substr(slash);
  return origin.size() > scheme + 3;
}

// Posts `body` once; returns the status (0: no answer).
int post(const std::string& url, const std::string& body) {
  std::string origin, path;
  if (!splitUrl(url, origin, path)) return 0;
  httplib::Client client(origin);
  // The delivery thread posts one event at a time, so a webhook that accepts the connection and
  // then stays quiet must not hold up the others for longer than these 5 seconds.
  client.set_connection_timeout(5, 0);
  client.set_read_timeout(5, 0);
  client.set_write_timeout(5, 0);
  client.set_keep_alive(false);
  const httplib::Result result = client.Post(path.c_str(), body, "application/json");
  return result ? result->status : 0;
}

// Doubles the wait with each failed attempt: 0 gives 250 ms, 1 gives 500 ms, 6 gives 16000 ms, and
// from 7 on the 32000 ms are cut to 30000. Limiting the shift to 7 keeps it from overflowing
// however many attempts there were.
std::int64_t backoffMs(int attempts) {
  return std::min<std::int64_t>(30000, 250LL << std::min(attempts, 7));
}

}  // namespace

std::string jsonQuoted(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "\"";
  // The loop header does not advance `i`; each branch must move it past what it consumed, or the
  // loop never ends.
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += text[i++];
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      ++i;
    } else if (byte < 0x80) {
      out += text[i++];
    } else {
      const std::size_t n = utf8SequenceLength(text, i);
      // A byte that starts no valid sequence is replaced on its own and reading resumes at the
      // next byte, so the output stays valid UTF-8 whatever a node calls itself.
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
    }
  }
  return out + "\"";
}

// Builds the webhook body. settle stores this text with the event and deliverRound sends it
// unchanged at every attempt and to every webhook, so the key in it lets a receiver recognise an
// event that arrives twice.
std::string eventJson(const std::string& key, const AlertRule& rule, const std::string& node,
                      const AlertStep& step, const std::string& linkBase) {
  std::string json = "{\"key\":" + jsonQuoted(key) + ",\"rule\":" + jsonQuoted(rule.name) +
                     ",\"node\":" + jsonQuoted(node);
  if (rule.kind == AlertRule::Kind::threshold) json += ",\"quantity\":" + jsonQuoted(rule.quantity);
  json += std::string(",\"state\":\"") + stateName(step.next.state) + "\"";
  if (step.next.hasValue) json += ",\"value\":" + number(step.next.value);
  json += ",\"time\":" + std::to_string(step.time);
  json += ",\"url\":" + jsonQuoted(chartLink(linkBase, rule, node, step.time)) + "}";
  return json;
}

AlertOptions alertOptionsOf(const Settings& settings) {
  AlertOptions options;
  const std::string host =
      settings.listenAddress == "0.0.0.0" ? "127.0.0.1" : settings.listenAddress;
  options.giveUpMs = static_cast<std::int64_t>(settings.alertGiveUpSeconds) * 1000;
  options.linkBase = !settings.alertLinkBase.empty() ? settings.alertLinkBase
                                                     : "http://" + host + ":" + settings.serverPort;
  while (!options.linkBase.empty() && options.linkBase.back() == '/') options.linkBase.pop_back();
  // gethostname may leave a truncated name without a terminator; passing one byte less than the
  // zeroed buffer holds keeps the last byte 0.
  char name[256] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) name[0] = 0;
  // The owner marks this server's claims in the outbox. It must be the same after a restart,
  // because deliver releases old claims by it, and different for servers that run at the same
  // time.
  options.owner = std::string(name) + ":" + settings.serverPort;
  options.keepDays = settings.keepDays;
  return options;
}

// Starts both threads as its last work, when the members they use have been initialised. The
// options are moved in, so the body and the threads must use options_ and not the parameter.
Alerts::Alerts(SQLconnectPool& pool, HealthModel& health, AlertOptions options, LogSink& log)
    : pool_(pool), health_(health), options_(std::move(options)), log_(log) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (pthread_attr_setstacksize(&attributes, Workers::kStackBytes) == 0) {
    // The two lambdas capture nothing, which lets them convert to the plain function pointer that
    // pthread_create takes; the object travels as the argument.
    const auto run = [](void* self) -> void* {
      static_cast<Alerts*>(self)->evaluate();
      return nullptr;
    };
    const auto send = [](void* self) -> void* {
      static_cast<Alerts*>(self)->deliver();
      return nullptr;
    };
    // The results are kept because a handle may be joined only when its thread was really created;
    // the destructor tests them.
    evaluating_ = pthread_create(&evaluator_, &attributes, run, this) == 0;
    delivering_ = pthread_create(&deliverer_, &attributes, send, this) == 0;
  }
  pthread_attr_destroy(&attributes);
  if (!evaluating_ || !delivering_)
    log_.line("[alerts]a thread could not start: alerts are not checked or not sent");
}

// Stops and joins both threads. The evaluator looks at stopping_ between rounds and the deliverer
// also before each due event, so this waits for the work in hand, which can include one webhook
// post.
Alerts::~Alerts() {
  {
    // Set under the lock, so that a thread which has just tested its wait condition but does not
    // sleep yet cannot miss the notification.
    const std::lock_guard<std::mutex> hold(lock_);
    stopping_ = true;
  }
  evaluateWake_.notify_all();
  deliverWake_.notify_all();
  if (evaluating_) pthread_join(evaluator_, nullptr);
  if (delivering_) pthread_join(deliverer_, nullptr);
}

// Called from request threads. It must neither throw nor wait for the database, so it only copies
// the readings into the queue that evaluate empties.
void Alerts::readingsStored(const StoredReading* readings, std::size_t count) noexcept {
  // With no rules in force nothing is queued, unless the rules are to be
  // read again: a rule made through the API a moment ago (its reply sent,
  // the evaluator not yet round, or reading the rules right now) applies to
  // the readings stored after it, which the evaluator checks after it has
  // put the new rules in force.
  if (activeRules_.load(std::memory_order_relaxed) == 0 &&
      reloadsDone_.load() == reloadsAsked_.load())
    return;
  try {
    // Copied before the lock, so that request threads hold it only to
    // append.
    std::vector<Queued> copies(count);
    for (std::size_t i = 0; i < count; ++i) {
      // The reading holds pointers to texts of the caller, so the texts themselves are copied for
      // use after this call has returned.
      copies[i].node = *readings[i].Nodename;
      copies[i].time = readings[i].receiveTime;
      for (int k = 0; k < 3; ++k) copies[i].values[k] = *readings[i].quantities[k];
    }
    bool wake = false;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      // A batch that does not fit is dropped whole and counted, so the queue never holds part of a
      // batch.
      if (queue_.size() + count > kQueueLimit) {
        counts_.dropped += count;
        return;
      }
      queue_.insert(queue_.end(), std::make_move_iterator(copies.begin()),
                    std::make_move_iterator(copies.end()));
      // Only a sleeping evaluator is woken: one wake per round at most.
      wake = evaluatorWaiting_;
      // Cleared here as well as by the evaluator, so that further batches stored before it gets
      // the lock send no second wake.
      evaluatorWaiting_ = false;
    }
    // Notified after the lock is released, so that the evaluator does not wake only to block on
    // it.
    if (wake) evaluateWake_.notify_one();
  } catch (const std::exception&) {
    // Out of memory: these readings go unchecked, ingest goes on.
  }
}

// Sleeps up to `ms` milliseconds and returns whether the object is stopping. `woken` is set under
// the same lock, so a wake that came while the thread was still working ends the next sleep at
// once instead of being lost. It is cleared here for the next use.
bool Alerts::pause(std::condition_variable& cv, bool& woken, int ms) {
  std::unique_lock<std::mutex> hold(lock_);
  cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return stopping_ || woken; });
  woken = false;
  return stopping_;
}

Alerts::Counts Alerts::counts() {
  const std::lock_guard<std::mutex> hold(lock_);
  return counts_;
}

// ---------------------------------------------------------------- rules

bool Alerts::reload(bool all, std::int64_t now) {
  // Returns false when the rules or the states could not be read; what is held in memory then
  // stays in use. New rules come into force even when the states that follow fail to load.
  ConnectionLease lease(pool_);
  unsigned int code = 0;
  QueryResult rules = queryText(
      lease.get(), "SELECT name, definition, provisioned FROM kiv.alertrules ORDER BY name", code);
  if (!rules) {
    if (isConnectionError(code)) lease.reopen();
    return false;
  }
  std::vector<AlertRule> read;
  while (MYSQL_ROW row = mysql_fetch_row(rules.get())) {
    AlertRule rule;
    // A definition that does not parse leaves out that one rule and does not keep the others from
    // loading.
    if (!parseRuleDefinition(field(row, 0), field(row, 1), rule).empty()) continue;
    rule.provisioned = field(row, 2) == "1";
    read.push_back(std::move(rule));
  }
  // The comparison goes position by position and relies on ORDER BY name giving both lists the
  // same order.
  const bool same = read.size() == rules_.size() &&
                    std::equal(read.begin(), read.end(), rules_.begin(),
                               [](const AlertRule& a, const AlertRule& b) {
                                 return a.name == b.name && a.definition == b.definition &&
                                        a.provisioned == b.provisioned;
                               });
  if (!same) {
    rules_ = std::move(read);
    // matches_ and ruleIndex_ hold positions in rules_, so both must be emptied whenever the list
    // is replaced. states_ is kept: a rule whose definition changed goes on from the state it had.
    matches_.clear();
    ruleIndex_.clear();
    for (std::size_t i = 0; i < rules_.size(); ++i) ruleIndex_[rules_[i].name] = i;
    // readingsStored reads this count without the lock to decide whether readings are worth
    // queueing.
    activeRules_.store(rules_.size());
  }
  return reloadStates(all, now);
}

bool Alerts::reloadStates(bool all, std::int64_t now) {
  ConnectionLease lease(pool_);
  unsigned int code = 0;
  std::string sql =
      "SELECT ruleName, Nodename, state, since, value, valueTime, seq FROM kiv.alertstates";
  // A partial reload reads only rows whose changedAt lies within the last 10 seconds. The full
  // reload, which evaluate asks for every 60 seconds, picks up what that window missed.
  if (!all) sql += " WHERE changedAt >= " + std::to_string(now - 10000);
  QueryResult states = queryText(lease.get(), sql, code);
  if (!states) {
    if (isConnectionError(code)) lease.reopen();
    return false;
  }
  while (MYSQL_ROW row = mysql_fetch_row(states.get())) {
    AlertState s;
    s.state = stateOf(field(row, 2));
    s.since = std::atoll(field(row, 3).c_str());
    s.hasValue = row[4] != nullptr;
    s.value = s.hasValue ? std::strtod(row[4], nullptr) : 0;
    s.valueTime = std::atoll(field(row, 5).c_str());
    s.seq = std::atoll(field(row, 6).c_str());
    AlertState& mine = states_[field(row, 0)][field(row, 1)];
    // seq numbers the changes of one state. A row with a lower number than the copy in memory is
    // older than what this server already knows and must not overwrite it.
    if (s.seq >= mine.seq) mine = s;
  }
  return true;
}

// Applies the rules file when it has changed. A file that is not there changes nothing, so the
// rules it provisioned earlier stay in force.
void Alerts::checkFile(std::int64_t now) {
  struct stat info {};
  if (::stat(options_.filePath.c_str(), &info) != 0) return;
  // Mixes the modification time in nanoseconds with the size, so a change of size is noticed even
  // when the time stays the same: 3 bytes more move the stamp by 21.
  const std::int64_t stamp = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 +
                             info.st_mtim.tv_nsec + static_cast<std::int64_t>(info.st_size) * 7;
  if (stamp == fileStamp_) return;
  std::ifstream in(options_.filePath, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const AlertsParse parse = parseAlerts(text.str());
  if (!parse.ok) {
    // Remembering the stamp of a refused file makes the message appear once per change of the file
    // and not once a second.
    fileStamp_ = stamp;
    log_.line("[alerts]" + options_.filePath + " refused, " + visibleControls(parse.message()) +
              "; the rules in force stay");
    return;
  }
  const std::string problem = applyFile(parse.file, now);
  if (!problem.empty()) return;  // read again next second
  fileStamp_ = stamp;
  // evaluate took its copy of this count before it called checkFile, so the raised count brings
  // one more reload in the next round, and until then readingsStored queues readings even if no
  // rule was in force.
  ++reloadsAsked_;
  log_.line("[alerts]" + options_.filePath + ": " + std::to_string(parse.file.rules.size()) +
            " rules, " + std::to_string(parse.file.webhooks.size()) + " webhooks in force");
}

// Makes the provisioned rules and webhooks equal to the file in one transaction, so another server
// reads either the old set or the new one. Returns the empty text on success. Once a statement has
// failed, `code` makes the remaining ones be skipped on the way to the rollback.
std::string Alerts::applyFile(const AlertsFile& file, std::int64_t now) {
  ConnectionLease lease(pool_);
  Retries conflicts(kStatementRetry);
  for (;;) {
    MYSQL* c = lease.get();
    unsigned int code = runText(c, "START TRANSACTION");
    // The list starts with an empty literal because SQL does not accept NOT IN with an empty list.
    // Rules a and b give X'',X'61',X'62'; a file without rules gives X'' alone, and every
    // provisioned rule with a name is deleted.
    std::string names = "X''";
    for (const AlertRule& rule : file.rules) names += "," + literal(rule.name);
    if (code == 0)
      code = runText(
          c, "DELETE FROM kiv.alertrules WHERE provisioned = 1 AND name NOT IN (" + names + ")");
    for (const AlertRule& rule : file.rules) {
      if (code != 0) break;
      // MySQL carries out these assignments from left to right, so changedAt has to come first:
      // after definition has been assigned, the comparison would see the new text on both sides
      // and never find a change. A rule of the same name made through the API becomes a
      // provisioned one.
      code = runText(c,
                     "INSERT INTO kiv.alertrules (name, definition, provisioned, changedAt) "
                     "VALUES (" +
                         literal(rule.name) + "," + literal(rule.definition) + ",1," +
                         std::to_string(now) +
                         ") ON DUPLICATE KEY UPDATE changedAt = IF(definition = "
                         "VALUES(definition) AND provisioned = 1, changedAt, "
                         "VALUES(changedAt)), definition = VALUES(definition), "
                         "provisioned = 1");
    }
    // Webhooks are cleared and inserted again within the transaction, so no other connection sees
    // the list empty. A URL that was added through the API and now stands in the file becomes
    // provisioned.
    if (code == 0) code = runText(c, "DELETE FROM kiv.alerthooks WHERE provisioned = 1");
    for (const std::string& url : file.webhooks) {
      if (code != 0) break;
      code = runText(c, "INSERT INTO kiv.alerthooks (url, provisioned) VALUES (" + literal(url) +
                            ",1) ON DUPLICATE KEY UPDATE provisioned = 1");
    }
    if (code == 0) code = runText(c, "COMMIT");
    if (code == 0) return std::string();
    runText(c, "ROLLBACK");
    if (isConnectionError(code)) lease.reopen();
    // After a dropped link the call gives up here; checkFile has not stored the stamp then and
    // tries again in a later round. Only transient conflicts repeat the transaction, as often as
    // `conflicts` allows.
    if (!isTransientConflict(code)) return "database unavailable";
    if (!conflicts.again(lease, code)) return "database busy";
  }
}

// Takes one rule or webhook statement and stores it as not provisioned. Returns the empty text on
// success, otherwise the message for the client, which answer turns into a status code.
std::string Alerts::addStatement(const std::string& line) {
  AlertsFile file;
  const std::string problem = parseStatement(line, file);
  if (!problem.empty()) return problem;
  if (file.rules.empty() && file.webhooks.empty()) return "empty statement";
  ConnectionLease lease(pool_);
  std::string sql;
  if (!file.rules.empty()) {
    const AlertRule& rule = file.rules.front();
    unsigned int code = 0;
    QueryResult held = queryText(
        lease.get(), "SELECT provisioned FROM kiv.alertrules WHERE name = " + literal(rule.name),
        code);
    if (!held) return "database unavailable";
    MYSQL_ROW row = mysql_fetch_row(held.get());
    if (row != nullptr && field(row, 0) == "1")
      return "rule '" + rule.name + "' is provisioned by alerts.txt; change it there";
    // The IF repeats the check made above, because the file may have provisioned the name between
    // the SELECT and this statement; the file's definition then stays.
    sql = "INSERT INTO kiv.alertrules (name, definition, provisioned, changedAt) VALUES (" +
          literal(rule.name) + "," + literal(rule.definition) + ",0," + std::to_string(wallMs()) +
          ") ON DUPLICATE KEY UPDATE definition = IF(provisioned = 1, definition, "
          "VALUES(definition)), changedAt = VALUES(changedAt)";
  } else {
    // With IGNORE, a URL that is registered already is left as it is, provisioned or not, and the
    // call still succeeds.
    sql = "INSERT IGNORE INTO kiv.alerthooks (url, provisioned) VALUES (" +
          literal(file.webhooks.front()) + ",0)";
  }
  if (runText(lease.get(), sql) != 0) return "database unavailable";
  // Raised only after the row is written: the evaluator copies the count before it reads the
  // rules, so a reload that covers this request also sees the row. No notification is sent, since
  // the evaluator's wait runs out by itself after a fraction of a second.
  ++reloadsAsked_;
  return std::string();
}

std::string Alerts::remove(const std::string& name) {
  ConnectionLease lease(pool_);
  // A name with "://" in it is taken for a webhook's URL, anything else for a rule's name. Table
  // and column are therefore one of two fixed pairs, and the client's text enters the SQL only as
  // a literal.
  const bool url = name.find("://") != std::string::npos;
  const std::string table = url ? "kiv.alerthooks" : "kiv.alertrules";
  const std::string key = url ? "url" : "name";
  unsigned int code = 0;
  QueryResult held =
      queryText(lease.get(),
                "SELECT provisioned FROM " + table + " WHERE " + key + " = " + literal(name), code);
  if (!held) return "database unavailable";
  MYSQL_ROW row = mysql_fetch_row(held.get());
  if (row == nullptr) return std::string(url ? "no webhook " : "no rule ") + "'" + name + "'";
  if (field(row, 0) == "1") return "'" + name + "' is provisioned by alerts.txt; change it there";
  // The condition on provisioned protects a row that the file took over after the check above.
  if (runText(lease.get(), "DELETE FROM " + table + " WHERE " + key + " = " + literal(name) +
                               " AND provisioned = 0") != 0)
    return "database unavailable";
  // Rows in kiv.alertstates are not deleted with the rule. tick and alertsJson pass over them
  // because they find no rule of that name.
  ++reloadsAsked_;
  return std::string();
}

bool Alerts::rulesJson(std::string& out) {
  ConnectionLease lease(pool_);
  unsigned int code = 0;
  QueryResult rules = queryText(
      lease.get(), "SELECT name, definition, provisioned FROM kiv.alertrules ORDER BY name", code);
  // The second statement runs only when the first gave a result; `out` is not written until both
  // have succeeded.
  QueryResult hooks =
      rules
          ? queryText(lease.get(), "SELECT url, provisioned FROM kiv.alerthooks ORDER BY url", code)
          : QueryResult();
  if (!rules || !hooks) return false;
  out = "{\"rules\":[";
  bool first = true;
  while (MYSQL_ROW row = mysql_fetch_row(rules.get())) {
    AlertRule rule;
    // The outcome is ignored on purpose of listing: a stored definition that does not parse is
    // still shown with its text, although reload leaves it out.
    parseRuleDefinition(field(row, 0), field(row, 1), rule);
    if (!first) out += ",";
    first = false;
    out += "{\"name\":" + jsonQuoted(field(row, 0)) +
           ",\"definition\":" + jsonQuoted(field(row, 1)) + ",\"kind\":\"" +
           (rule.kind == AlertRule::Kind::silent ? "silent" : "threshold") +
           "\",\"provisioned\":" + (field(row, 2) == "1" ? "true" : "false") + "}";
  }
  out += "],\"webhooks\":[";
  first = true;
  while (MYSQL_ROW row = mysql_fetch_row(hooks.get())) {
    if (!first) out += ",";
    first = false;
    out += "{\"url\":" + jsonQuoted(field(row, 0)) +
           ",\"provisioned\":" + (field(row, 1) == "1" ? "true" : "false") + "}";
  }
  out += "]}";
  return true;
}

// Builds two lists in one pass: "alerts" holds the firing rows and "states" every row that is not
// ok. One firing and one resolved row give "firing":1, one entry in "alerts" and two in "states".
// The join drops states whose rule has been removed.
bool Alerts::alertsJson(std::string& out) {
  ConnectionLease lease(pool_);
  unsigned int code = 0;
  QueryResult rows = queryText(
      lease.get(),
      "SELECT s.ruleName, s.Nodename, s.state, s.since, s.value, s.valueTime, r.definition "
      "FROM kiv.alertstates s JOIN kiv.alertrules r ON r.name = s.ruleName "
      "WHERE s.state <> 'ok' ORDER BY s.ruleName, s.Nodename",
      code);
  if (!rows) return false;
  std::string firing, states;
  std::size_t count = 0;
  while (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
    AlertRule rule;
    parseRuleDefinition(field(row, 0), field(row, 6), rule);
    const std::string state = field(row, 2);
    const std::int64_t since = std::atoll(field(row, 3).c_str());
    std::string item = "{\"rule\":" + jsonQuoted(field(row, 0)) +
                       ",\"node\":" + jsonQuoted(field(row, 1)) + ",\"kind\":\"" +
                       (rule.kind == AlertRule::Kind::silent ? "silent" : "threshold") + "\"";
    if (rule.kind == AlertRule::Kind::threshold)
      item += ",\"quantity\":" + jsonQuoted(rule.quantity);
    item += ",\"state\":" + jsonQuoted(state) + ",\"since\":" + std::to_string(since);
    // The database's own number text is used as it comes, unquoted; a NULL leaves the member out.
    if (row[4] != nullptr) item += std::string(",\"value\":") + row[4];
    item +=
        ",\"url\":" + jsonQuoted(chartLink(options_.linkBase, rule, field(row, 1), since)) + "}";
    if (state == "firing") {
      if (count++ > 0) firing += ",";
      firing += item;
    }
    if (!states.empty()) states += ",";
    states += item;
  }
  out = "{\"firing\":" + std::to_string(count) + ",\"alerts\":[" + firing + "],\"states\":[" +
        states + "]}";
  return true;
}

// ---------------------------------------------------------------- states

template <typename StepOf>
bool Alerts::settle(const AlertRule& rule, const std::string& node, StepOf stepOf,
                    AlertState* known) {
  // Works in two stages: stepOf is first tried on the state in memory, which costs no statement
  // when nothing changes, and then on the row locked in the database, which decides. stepOf can
  // therefore run several times on different states and must have no side effects. Callers that
  // hold a pointer to the state pass it as `known` and save the two lookups.
  AlertState& mine = known != nullptr ? *known : states_[rule.name][node];
  if (!stepOf(mine).changed) return true;
  const std::int64_t now = wallMs();
  ConnectionLease lease(pool_);
  Retries conflicts(kStatementRetry);
  for (;;) {
    MYSQL* c = lease.get();
    unsigned int code = runText(c, "START TRANSACTION");
    const std::string where =
        " WHERE ruleName = " + literal(rule.name) + " AND Nodename = " + literal(node);
    QueryResult row;
    // FOR UPDATE holds the row until the commit, so two connections cannot both work out a step
    // from the same stored state. When there is no row yet, the loser of two inserts gets a
    // duplicate key error and goes round again.
    if (code == 0)
      row = queryText(
          c,
          "SELECT state, since, value, valueTime, seq FROM kiv.alertstates" + where + " FOR UPDATE",
          code);
    if (code == 0 && row) {
      AlertState stored;
      bool exists = false;
      if (MYSQL_ROW r = mysql_fetch_row(row.get())) {
        exists = true;
        stored.state = stateOf(field(r, 0));
        stored.since = std::atoll(field(r, 1).c_str());
        stored.hasValue = r[2] != nullptr;
        stored.value = stored.hasValue ? std::strtod(r[2], nullptr) : 0;
        stored.valueTime = std::atoll(field(r, 3).c_str());
        stored.seq = std::atoll(field(r, 4).c_str());
      }
      row.reset();
      const AlertStep step = stepOf(stored);
      // Another server has already made this change and written its event. Taking over the stored
      // state without an event of our own is what keeps one change from being announced twice.
      if (!step.changed) {
        runText(c, "ROLLBACK");
        mine = stored;
        return true;
      }
      const AlertState& n = step.next;
      const std::string value = n.hasValue ? number(n.value) : "NULL";
      const std::string state = std::string("'") + stateName(n.state) + "'";
      if (exists) {
        code = runText(c, "UPDATE kiv.alertstates SET state = " + state +
                              ", since = " + std::to_string(n.since) + ", value = " + value +
                              ", valueTime = " + std::to_string(n.valueTime) +
                              ", seq = " + std::to_string(n.seq) +
                              ", changedAt = " + std::to_string(now) + where);
      } else {
        code =
            runText(c,
                    "INSERT INTO kiv.alertstates (ruleName, Nodename, state, since, value, "
                    "valueTime, seq, changedAt) VALUES (" +
                        literal(rule.name) + "," + literal(node) + "," + state + "," +
                        std::to_string(n.since) + "," + value + "," + std::to_string(n.valueTime) +
                        "," + std::to_string(n.seq) + "," + std::to_string(now) + ")");
      }
      const std::string key = newEventKey();
      // The event is part of the state's transaction, so a state never changes without its history
      // entry. A step that is not to be announced gets a NULL body and no outbox rows.
      if (code == 0)
        code =
            runText(c,
                    "INSERT INTO kiv.alertevents (eventKey, ruleName, Nodename, seq, state, value, "
                    "eventTime, createdAt, body) VALUES (" +
                        literal(key) + "," + literal(rule.name) + "," + literal(node) + "," +
                        std::to_string(n.seq) + "," + state + "," + value + "," +
                        std::to_string(step.time) + "," + std::to_string(now) + "," +
                        (step.notify ? literal(eventJson(key, rule, node, step, options_.linkBase))
                                     : std::string("NULL")) +
                        ")");
      // The SELECT writes one outbox row per webhook registered at this moment: two webhooks give
      // two rows with the same key, due at once and unclaimed. A webhook added later does not
      // receive this event.
      if (code == 0 && step.notify)
        code = runText(c,
                       "INSERT INTO kiv.alertoutbox (eventKey, url, ruleName, Nodename, seq, "
                       "createdAt, nextTry, attempts, owner, leaseUntil) SELECT " +
                           literal(key) + ", url, " + literal(rule.name) + "," + literal(node) +
                           "," + std::to_string(n.seq) + "," + std::to_string(now) + "," +
                           std::to_string(now) + ", 0, NULL, 0 FROM kiv.alerthooks");
      if (code == 0) code = runText(c, "COMMIT");
      if (code == 0) {
        // Memory follows only after the commit. If the transaction fails, the old state stays here
        // and the same reading or tick leads to the same step again.
        mine = n;
        std::string line = "[alerts]" + rule.name + " " + visibleControls(node) + ": " +
                           stateName(stored.state) + " -> " + stateName(n.state);
        if (n.hasValue && rule.kind == AlertRule::Kind::threshold)
          line += " (" + rule.quantity + " " + number(n.value) + ")";
        log_.line(line);
        {
          const std::lock_guard<std::mutex> hold(lock_);
          ++counts_.changes;
          // Set under the lock that pause uses, so the wake is kept even if the delivery thread is
          // busy with a round right now.
          if (step.notify) deliverWoken_ = true;
        }
        if (step.notify) deliverWake_.notify_one();
        return true;
      }
    }
    runText(c, "ROLLBACK");
    // The link is renewed for the next user, but a dropped link is not in itself a reason to
    // repeat the loop; on false the evaluator keeps the reading and comes back to it.
    if (isConnectionError(code)) lease.reopen();
    // Another server changed the state first (a lost certification, a
    // repeated change number): work the step out again from what it wrote.
    if (!isTransientConflict(code) && code != ER_DUP_ENTRY) return false;
    if (!conflicts.again(lease, code)) return false;
  }
}

// Finds the rules for a node once and remembers them, an empty list included, until reload changes
// the rules. The returned reference must not be kept beyond that.
const std::vector<Alerts::Match>& Alerts::rulesOf(const std::string& node) {
  const auto found = matches_.find(node);
  if (found != matches_.end()) return found->second;
  std::vector<Match> matching;
  // A silent rule has no quantity, so its index -1 is raised to 0; check handles silent rules
  // before it looks at the index. Taking the address creates the state when there is none, in its
  // default form.
  for (std::size_t i = 0; i < rules_.size(); ++i) {
    // A state's place in the map stays put, so the match keeps a pointer
    // and a reading looks up no rule or state by name.
    if (nodeMatches(rules_[i].node, node))
      matching.push_back(
          {i, std::max(0, quantityIndex(rules_[i].quantity)), &states_[rules_[i].name][node]});
  }
  return matches_.emplace(node, std::move(matching)).first->second;
}

// Returns false when a step could not be stored. The caller then offers the whole reading again
// later, and rules already settled by it find no further change, since their states have moved on.
bool Alerts::check(const Queued& reading) {
  double values[3];
  bool valid[3];
  for (int q = 0; q < 3; ++q) {
    char* end = nullptr;
    const std::string& text = reading.values[q];
    values[q] = std::strtod(text.c_str(), &end);
    // The whole text has to be a finite number: "12.5" counts, while "", "12.5x" and "nan" do not,
    // and rules on that quantity are skipped for this reading.
    valid[q] = !text.empty() && end == text.c_str() + text.size() && std::isfinite(values[q]);
  }
  for (const Match& match : rulesOf(reading.node)) {
    const AlertRule& rule = rules_[match.rule];
    const AlertState::State now = match.state->state;
    if (rule.kind == AlertRule::Kind::silent) {
      // Only an alert that is firing can be ended by a reading; the start of a silence is found by
      // silencePass.
      if (now != AlertState::State::firing) continue;
      // A reading ends a silence at once, without waiting for the pass.
      const auto step = [&reading](const AlertState& s) {
        // Last reading and present are given as the same moment, so the silence has lasted 0 ms.
        return silentStep(s, reading.time, 0, reading.time);
      };
      if (!settle(rule, reading.node, step, match.state)) return false;
      continue;
    }
    const int q = match.quantity;
    if (!valid[q]) continue;
    // For a rule above 30 that clears at 28, a quiet node passes at 29 and is stepped at 31, and a
    // firing one passes at 29 and is stepped at 27. In states other than ok, resolved and firing,
    // every valid value goes to thresholdStep.
    const double value = values[q];
    // The common case in a few comparisons: quiet and not past the limit,
    // or firing and not back past clear.
    if ((now == AlertState::State::ok || now == AlertState::State::resolved) &&
        !(rule.above ? value > rule.limit : value < rule.limit))
      continue;
    if (now == AlertState::State::firing && !(rule.above ? value < rule.clear : value > rule.clear))
      continue;
    const auto step = [&rule, value, &reading](const AlertState& s) {
      return thresholdStep(rule, s, value, reading.time);
    };
    if (!settle(rule, reading.node, step, match.state)) return false;
  }
  return true;
}

// Makes the steps of threshold rules that come from time passing alone, without a new reading.
// Candidates are gathered first and settled after the walk, so states_ is not written to while it
// is being iterated.
bool Alerts::tick(std::int64_t now) {
  std::vector<std::pair<std::size_t, std::string>> due;
  for (const auto& [name, nodes] : states_) {
    const auto rule = ruleIndex_.find(name);
    // States of removed rules, or of rules that did not parse, are still in the map and have no
    // index.
    if (rule == ruleIndex_.end()) continue;
    const AlertRule& r = rules_[rule->second];
    if (r.kind != AlertRule::Kind::threshold) continue;
    for (const auto& [node, state] : nodes) {
      if (thresholdTick(r, state, now).changed) due.emplace_back(rule->second, node);
    }
  }
  for (const auto& [i, node] : due) {
    // The step is worked out with the same `now` as in the walk above, so what was due there is
    // still due here unless the state has changed.
    const AlertRule& rule = rules_[i];
    if (!settle(rule, node,
                [&rule, now](const AlertState& s) { return thresholdTick(rule, s, now); }))
      return false;
  }
  return true;
}

// Compares the last reading of every node with the window of each silent rule that matches it. The
// health model is not read at all when no such rule is in force.
bool Alerts::silencePass(std::int64_t now) {
  bool anySilent = false;
  for (const AlertRule& rule : rules_)
    anySilent = anySilent || rule.kind == AlertRule::Kind::silent;
  if (!anySilent) return true;
  std::vector<NodeHealth> nodes;
  if (!health_.read(now, nodes)) return false;
  for (const AlertRule& rule : rules_) {
    if (rule.kind != AlertRule::Kind::silent) continue;
    for (const NodeHealth& node : nodes) {
      // A negative time means there is no reading to count a silence from.
      if (node.lastReading < 0 || !nodeMatches(rule.node, node.name)) continue;
      // A rule without a duration of its own uses the node's: with silentMs 0 and silentAfter
      // 90000 the node counts as silent by the 90-second window.
      const std::int64_t window = rule.silentMs > 0 ? rule.silentMs : node.silentAfter;
      const std::int64_t last = node.lastReading;
      if (!settle(rule, node.name, [last, window, now](const AlertState& s) {
            return silentStep(s, last, window, now);
          }))
        return false;
    }
  }
  return true;
}

void Alerts::trimHistory(std::int64_t now) {
  if (options_.keepDays <= 0 || now - lastTrim_ < 3600 * 1000) return;
  // Set before the statement runs, so a failed deletion is not repeated until an hour later.
  lastTrim_ = now;
  // The cast is needed because 30 days are 2592000000 ms, more than a 32-bit int holds.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(options_.keepDays) * 86400000;
  ConnectionLease lease(pool_);
  // Events that still wait in the outbox are kept whatever their age, because deliverRound takes
  // the body from them. The limit keeps one statement short; a larger backlog goes over several
  // hours.
  runText(lease.get(),
          "DELETE FROM kiv.alertevents WHERE createdAt < " + std::to_string(cutoff) +
              " AND eventKey NOT IN (SELECT eventKey FROM kiv.alertoutbox) LIMIT 10000");
}

// Each round brings rules and states up to date first, then checks the queued readings in order,
// then makes the steps due by time. The order matters: readings must meet the current rules, and
// tick must see the states the readings left.
void Alerts::evaluate() {
  // Readings taken from the queue stay here until they have been checked, so a failed round loses
  // none and keeps their order.
  std::deque<Queued> held;
  std::int64_t nextSecond = 0, nextFull = 0, nextStates = 0;
  bool databaseFailed = false;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(lock_);
      evaluatorWaiting_ = true;
      // After a failure the wait is 500 ms and only stopping ends it early; otherwise a queue that
      // keeps filling would make the loop spin against a database that is away.
      const bool woken =
          evaluateWake_.wait_for(hold, std::chrono::milliseconds(databaseFailed ? 500 : 100), [&] {
            return stopping_ ||
                   (!databaseFailed && (!queue_.empty() || reloadsAsked_ != reloadsDone_));
          });
      evaluatorWaiting_ = false;
      if (stopping_) return;
      if (woken && !queue_.empty()) {
        // Lets the readings of a few more commits gather: one round takes
        // them all, and ingest pays for few wake-ups.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    // A round that throws (out of memory, a server with a capped address
    // space) ends like one whose database failed: its readings stay held and
    // the next round tries again. Left to end the thread, the exception would
    // end the whole server.
    try {
      databaseFailed = false;
      const std::int64_t now = wallMs();
      // Taken before the rules are read: a change asked for while they are
      // being read is read in the next round.
      const std::uint64_t asked = reloadsAsked_.load();
      if (now >= nextSecond || asked != reloadsDone_.load()) {
        checkFile(now);
        const bool all = now >= nextFull;
        if (reload(all, now)) {
          // Moved only on success, so a full reload that failed is still due in the next round
          // that reloads.
          if (all) nextFull = now + 60000;
          // Stores the count read at the start and not the present one: if it was 3 and an API
          // call raised it to 4 during the reload, 3 and 4 differ and the next round reads again.
          reloadsDone_.store(asked);
        } else {
          databaseFailed = true;
        }
        if (!databaseFailed && !silencePass(now)) databaseFailed = true;
        // Moves on after a failure too. Unless a change was asked for, the next round then works
        // with the rules already held.
        nextSecond = now + 1000;
      }
      if (!databaseFailed && now >= nextStates) {
        // What other servers changed, so that a node's readings that move to
        // this server are judged on the state they left.
        if (!reloadStates(false, now)) databaseFailed = true;
        nextStates = now + kStatesRefreshMs;
      }
      std::vector<Queued> taken;
      {
        const std::lock_guard<std::mutex> hold(lock_);
        // Swapping takes the whole queue in one step, so request threads wait for the lock only
        // briefly while the checks run without it.
        taken.swap(queue_);
      }
      held.insert(held.end(), std::make_move_iterator(taken.begin()),
                  std::make_move_iterator(taken.end()));
      std::uint64_t checked = 0;
      while (!held.empty() && !databaseFailed) {
        // A reading leaves `held` only after every rule has dealt with it; at the first failure it
        // stays in front and later readings wait behind it.
        if (!check(held.front())) {
          databaseFailed = true;
          break;
        }
        held.pop_front();
        ++checked;
      }
      if (checked > 0) {
        const std::lock_guard<std::mutex> hold(lock_);
        counts_.checked += checked;
      }
      if (!databaseFailed && !tick(now)) databaseFailed = true;
      trimHistory(now);
    } catch (const std::exception&) {
      databaseFailed = true;
    }
  }
}

// ---------------------------------------------------------------- delivery

int Alerts::deliverRound(std::int64_t now) {
  // Returns 1 when something was posted, 0 when not (or when stopping) and -1 when the database
  // failed; deliver picks its pause by this.
  ConnectionLease lease(pool_);
  MYSQL* c = lease.get();
  // delivered_ holds events that a webhook has accepted but whose outbox row could not be deleted.
  // They are cleared before new work is looked up, or this server would send them a second time
  // once their lease ran out.
  for (auto it = delivered_.begin(); it != delivered_.end();) {
    if (runText(c, "DELETE FROM kiv.alertoutbox WHERE eventKey = " + literal(it->first) +
                       " AND url = " + literal(it->second)) != 0) {
      lease.reopen();
      return -1;
    }
    it = delivered_.erase(it);
  }
  unsigned int code = 0;
  // Selects what is due and not claimed. The NOT EXISTS part keeps the order for one rule, node
  // and webhook: while change 5 is still waiting for its retry, change 6 is not picked, but other
  // nodes and webhooks go on.
  QueryResult rows = queryText(
      c,
      "SELECT o.eventKey, o.url, o.createdAt, o.attempts, e.body, o.ruleName, o.Nodename "
      "FROM kiv.alertoutbox o JOIN kiv.alertevents e ON e.eventKey = o.eventKey "
      "WHERE o.nextTry <= " +
          std::to_string(now) + " AND o.leaseUntil < " + std::to_string(now) +
          " AND NOT EXISTS (SELECT 1 FROM kiv.alertoutbox p WHERE p.ruleName = o.ruleName AND "
          "p.Nodename = o.Nodename AND p.url = o.url AND p.seq < o.seq) "
          "ORDER BY o.createdAt, o.seq LIMIT 64",
      code);
  if (!rows) {
    if (isConnectionError(code)) lease.reopen();
    return -1;
  }
  struct Due {
    std::string key, url, body, rule, node;
    std::int64_t createdAt;
    int attempts;
  };
  std::vector<Due> due;
  while (MYSQL_ROW row = mysql_fetch_row(rows.get())) {
    due.push_back({field(row, 0), field(row, 1), field(row, 4), field(row, 5), field(row, 6),
                   std::atoll(field(row, 2).c_str()), std::atoi(field(row, 3).c_str())});
  }
  // The rows have been copied out, so the result need not be kept through the posts, which can
  // take seconds each.
  rows.reset();
  bool sent = false;
  for (const Due& d : due) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return 0;
    }
    const std::string where =
        " WHERE eventKey = " + literal(d.key) + " AND url = " + literal(d.url);
    // Read anew for each event, because earlier posts may have used up seconds and a lease counted
    // from the start of the round would end too soon.
    const std::int64_t at = wallMs();
    // Giving up deletes the row, which also lets later changes for the same webhook through. The
    // lease condition spares a row that another server is posting, and the count of one makes only
    // the server that deleted it print the line.
    if (at - d.createdAt > options_.giveUpMs) {
      if (runText(c, "DELETE FROM kiv.alertoutbox" + where + " AND leaseUntil < " +
                         std::to_string(at)) == 0 &&
          mysql_affected_rows(c) == 1)
        log_.line("[alerts]given up: event " + d.key + " of " + d.rule + " " +
                  visibleControls(d.node) + " to " + visibleControls(d.url) + " after " +
                  std::to_string(d.attempts) + " attempts");
      continue;
    }
    // The claim: only one server's update of the lease can commit.
    code = runText(c, "UPDATE kiv.alertoutbox SET owner = " + literal(options_.owner) +
                          ", leaseUntil = " + std::to_string(at + kLeaseMs) + where +
                          " AND leaseUntil < " + std::to_string(at));
    if (code != 0) {
      if (isConnectionError(code)) {
        lease.reopen();
        return -1;
      }
      // A failure that leaves the link intact, such as a lost conflict, skips only this event; it
      // stays due for a later round.
      continue;
    }
    // No row changed means that another server claimed the event after the SELECT, or that it is
    // gone.
    if (mysql_affected_rows(c) != 1) continue;
    const int status = post(d.url, d.body);
    sent = true;
    // Only a 2xx status counts as delivered; a redirect, an error status or no answer (0) leads to
    // another attempt.
    if (status >= 200 && status < 300) {
      {
        const std::lock_guard<std::mutex> hold(lock_);
        ++counts_.delivered;
      }
      if (runText(c, "DELETE FROM kiv.alertoutbox" + where) != 0) {
        // The webhook has the event, so it must not go through the retry below; the deletion is
        // made up for at the start of the next round.
        delivered_.insert({d.key, d.url});
        lease.reopen();
        return -1;
      }
      continue;
    }
    // d.attempts is the count before this failure, so the first failure waits 250 ms and the
    // second 500 ms. The update applies only while the claim is still ours: a server that took
    // over after the lease ran out keeps its own.
    const std::int64_t retryAt = wallMs() + backoffMs(d.attempts);
    if (runText(c, "UPDATE kiv.alertoutbox SET attempts = attempts + 1, nextTry = " +
                       std::to_string(retryAt) + ", owner = NULL, leaseUntil = 0" + where +
                       " AND owner = " + literal(options_.owner)) != 0) {
      lease.reopen();
      return -1;
    }
  }
  return sent ? 1 : 0;
}

void Alerts::deliver() {
  // Claims this server held before a restart are its own again at once.
  bool released = false;
  for (;;) {
    int round = -1;
    // As in evaluate(): a round that throws is a failed round.
    try {
      // No round runs until this has succeeded. Without it, events claimed just before a restart
      // would wait until their old lease ran out.
      if (!released) {
        ConnectionLease lease(pool_);
        released = runText(lease.get(),
                           "UPDATE kiv.alertoutbox SET owner = NULL, leaseUntil = 0 "
                           "WHERE owner = " +
                               literal(options_.owner)) == 0;
        if (!released) lease.reopen();
      }
      if (released) round = deliverRound(wallMs());
    } catch (const std::exception&) {
      round = -1;
    }
    // After a post the next round follows at once, since a delivered event may have made its
    // successor due. This path skips pause, so it has to look at stopping_ itself.
    if (round == 1) {
      const std::lock_guard<std::mutex> hold(lock_);
      if (stopping_) return;
      continue;
    }
    // The timed wait is also what finds retries, whose nextTry passes without any notification.
    if (pause(deliverWake_, deliverWoken_, round < 0 ? 500 : 250)) return;
  }
}

// ---------------------------------------------------------------- routes

namespace {

void unavailable(httplib::Response& res) {
  res.status = 503;
  res.set_content("{\"error\":\"database unavailable\"}", "application/json");
}

// Turns the text returned by addStatement and remove into a reply: empty is success, the exact
// text "database unavailable" gives 503, and anything else is the client's mistake with 400. Those
// functions must keep that wording.
void answer(httplib::Response& res, const std::string& problem) {
  if (problem.empty()) return res.set_content("{\"ok\":true}", "application/json");
  if (problem == "database unavailable") return unavailable(res);
  res.status = 400;
  res.set_content("{\"error\":" + jsonQuoted(problem) + "}", "application/json");
}

}  // namespace

// The page is a fixed file and shows no alert data by itself, so it is served even while the
// database is away.
void answerAlertsPage(Alerts&, const httplib::Request&, httplib::Response& res) {
  // web/alerts/alerts.html, embedded by the build (pages/webview.h).
  const WebFile page = webFile("alerts/alerts.html");
  res.set_content(page.bytes.data(), page.bytes.size(), "text/html");
}

void answerAlerts(Alerts& alerts, const httplib::Request&, httplib::Response& res) {
  std::string json;
  if (!alerts.alertsJson(json)) return unavailable(res);
  res.set_content(json, "application/json");
}

void answerAlertRules(Alerts& alerts, const httplib::Request&, httplib::Response& res) {
  std::string json;
  if (!alerts.rulesJson(json)) return unavailable(res);
  res.set_content(json, "application/json");
}

void answerAlertStatement(Alerts& alerts, const httplib::Request& req, httplib::Response& res) {
  answer(res, alerts.addStatement(req.body));
}

// A request without `name` gives the empty text, which remove looks up as a rule's name.
void answerAlertDelete(Alerts& alerts, const httplib::Request& req, httplib::Response& res) {
  answer(res, alerts.remove(req.get_param_value("name")));
}
