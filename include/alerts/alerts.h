// Alerts: the rules of include/alerts/rules.h put to work on a server.
//
// Thresholds are checked as readings are stored: the ingest layer hands each
// committed batch to readingsStored() (a ReadingListener), which only queues
// the readings and wakes the alerts' own thread when any threshold rule
// exists; that thread matches them against the rules (kept in memory and
// read again from the database every second), and silence is checked by the
// same thread once a second from the node health model (time in the number
// of nodes). A state change is written in one transaction with its history
// row and, for firing and resolved, one outbox row per webhook; a second
// owned thread delivers the outbox: it claims a row (a lease that only one
// server's commit can win), posts the event, and deletes the row after a
// 2xx reply. Failures are tried again with a growing pause, in order per
// rule, node and webhook, until they succeed or are older than the give-up
// age ("given up" on the console). The provisioning file is read at start
// and again within a second or two of a change.
//
// Thread safety: readingsStored() and the public functions may be called
// from any thread at once; the object owns its two threads, started by the
// constructor and joined by the destructor (before the pool ends). A thread
// that cannot be started (no memory) leaves its part undone: no rules are
// checked, or nothing is delivered until a restart.
#pragma once

#include <httplib.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alerts/rules.h"
#include "config/settings.h"
#include "health/health.h"
#include "ingest/reading_listener.h"
#include "util/log.h"

class SQLconnectPool;

struct AlertOptions {
  // The provisioning file (relative to the folder the server starts in).
  std::string filePath = "alerts.txt";
  // This server's name in outbox claims; the same after a restart, different
  // for every server of a cluster (host name and port).
  std::string owner;
  // The start of the chart links in the events ("http://host:port").
  std::string linkBase;
  // How old an undelivered event may grow before it is given up.
  std::int64_t giveUpMs = 24LL * 3600 * 1000;
  // The readings' retention (keepDays); history older is trimmed. 0: kept.
  int keepDays = 0;
};

// The options of a server with `settings` (alertGiveUp, alertLinkBase,
// keepDays, its address and port; this machine's host name).
AlertOptions alertOptionsOf(const Settings& settings);

// The event document posted to a webhook (see docs/ALERTS.md): key, rule,
// node, quantity (threshold rules only), state, value (readings only), time,
// url. Pure.
std::string eventJson(const std::string& key, const AlertRule& rule, const std::string& node,
                      const AlertStep& step, const std::string& linkBase);

// Returns `text` as a JSON string literal (quotes included): quote,
// backslash and control bytes escaped, bytes outside well-formed UTF-8 as
// \ufffd. Pure.
std::string jsonQuoted(const std::string& text);

class Alerts : public ReadingListener {
 public:
  // Readings waiting to be checked at most; more are dropped with a
  // console line (the database is far behind).
  static constexpr std::size_t kQueueLimit = 200000;
  // How long a claim of an outbox row lasts: longer than a post may take.
  static constexpr std::int64_t kLeaseMs = 30000;
  // How often the states that other servers changed are read again.
  static constexpr std::int64_t kStatesRefreshMs = 250;

  // Starts both threads; reads alerts.txt at once. `pool`, `health` and
  // `log` (where the console lines go) must outlive the object.
  Alerts(SQLconnectPool& pool, HealthModel& health, AlertOptions options, LogSink& log);
  // Stops and joins both threads; a post under way ends within its 5 s
  // time-out. Readings still queued are not checked.
  ~Alerts() override;
  Alerts(const Alerts&) = delete;
  Alerts& operator=(const Alerts&) = delete;

  void readingsStored(const StoredReading* readings, std::size_t count) noexcept override;

  // Stores one statement of the file's form made in the dashboard or the
  // API ("rule NAME ..." or "webhook URL"), replacing a rule of that name
  // that was not provisioned. Returns "" or the reason it is refused (a bad
  // statement, a provisioned rule, the database unavailable).
  std::string addStatement(const std::string& line);
  // Deletes a rule made in the dashboard, or a webhook URL (the rule or URL
  // is `name`). Returns "" or the reason (none such, provisioned, database).
  std::string remove(const std::string& name);
  // The rules and webhooks as JSON: {"rules":[{"name","definition","kind",
  // "provisioned"}],"webhooks":[{"url","provisioned"}]}; false when the
  // database failed.
  bool rulesJson(std::string& out);
  // The states as JSON (see docs/ALERTS.md): {"firing":N,"alerts":[...the
  // firing ones...],"states":[...every state not ok...]}; false when the
  // database failed.
  bool alertsJson(std::string& out);

  // Readings checked, state changes written and events delivered since the
  // start (for tests and the benchmark).
  struct Counts {
    std::uint64_t checked = 0, changes = 0, delivered = 0, dropped = 0;
  };
  Counts counts();

 private:
  struct Queued {
    std::string node;
    std::int64_t time = 0;
    std::string values[3];
  };

  void evaluate();
  void deliver();
  // Reads the rules (and, `all`, every state; else the states changed
  // lately) from the database; false when it failed.
  bool reload(bool all, std::int64_t now);
  bool reloadStates(bool all, std::int64_t now);
  void checkFile(std::int64_t now);
  std::string applyFile(const AlertsFile& file, std::int64_t now);
  // Works out and writes the steps of one reading; false when the database
  // failed (the reading is then checked again later).
  bool check(const Queued& reading);
  bool tick(std::int64_t now);
  bool silencePass(std::int64_t now);
  // Works out the step of `rule` on `node` by `stepOf` (a function of the
  // state) from the state in memory and, when that changes it, again from
  // the stored state under its row lock, and writes the change with its
  // history and outbox rows in one transaction; a conflict with another
  // server is worked out again. Returns false when the database failed.
  template <typename StepOf>
  // `known`: the state's place in memory when the caller has it.
  bool settle(const AlertRule& rule, const std::string& node, StepOf stepOf,
              AlertState* known = nullptr);
  struct Match {
    std::size_t rule;
    int quantity;  // index of the rule's quantity in a reading (threshold rules)
    AlertState* state;
  };
  // The rules that match `node`, with their states, worked out once per
  // node and set of rules.
  const std::vector<Match>& rulesOf(const std::string& node);
  void trimHistory(std::int64_t now);
  // One delivery round: 1 when something was posted, 0 when nothing was
  // due, -1 when the database failed.
  int deliverRound(std::int64_t now);
  bool pause(std::condition_variable& cv, bool& woken, int ms);

  SQLconnectPool& pool_;
  HealthModel& health_;
  const AlertOptions options_;
  LogSink& log_;

  std::mutex lock_;  // guards the queue, the wake flags, stopping_ and counts_
  std::condition_variable evaluateWake_, deliverWake_;
  std::vector<Queued> queue_;
  bool evaluatorWaiting_ = false, deliverWoken_ = false;
  bool stopping_ = false;
  Counts counts_;
  // Rules in force: readings are queued only when there are any.
  std::atomic<std::size_t> activeRules_{0};
  // Re-reads of the rules asked for (a change through the API or the file)
  // and the last one the evaluator has put in force: while they differ the
  // rules are about to change, and readings are queued for the rules read
  // next even when none is in force now.
  std::atomic<std::uint64_t> reloadsAsked_{0}, reloadsDone_{0};

  // The evaluating thread's own state.
  std::vector<AlertRule> rules_;
  std::unordered_map<std::string, std::size_t> ruleIndex_;
  // By rule name, then node name.
  std::unordered_map<std::string, std::unordered_map<std::string, AlertState>> states_;
  std::unordered_map<std::string, std::vector<Match>> matches_;
  std::int64_t fileStamp_ = -1;
  std::int64_t lastTrim_ = 0;
  std::int64_t lastDrop_ = 0;

  // The delivering thread's own state: posts answered 2xx whose row is not
  // deleted yet (the database failed meanwhile).
  std::set<std::pair<std::string, std::string>> delivered_;

  // Both threads run on a worker's small stack (util/workers.h), so that
  // they take little of a capped address space.
  pthread_t evaluator_{};
  pthread_t deliverer_{};
  bool evaluating_ = false, delivering_ = false;
};

// The handlers of the alert routes (rows of the route table, which asks for
// the admin password on all but GET "/GetAlerts" and refuses other sites'
// pages on the POSTs). Replies are JSON; the database unavailable is 503
// {"error":"database unavailable"}.
// GET "/GetAlerts": alertsJson.
void answerAlerts(Alerts& alerts, const httplib::Request& req, httplib::Response& res);
// GET "/GetAlertRules": rulesJson.
void answerAlertRules(Alerts& alerts, const httplib::Request& req, httplib::Response& res);
// POST "/postAlertRule", the body one statement (text/plain): 200
// {"ok":true}, or 400 {"error":"..."} naming what is refused.
void answerAlertStatement(Alerts& alerts, const httplib::Request& req, httplib::Response& res);
// POST "/deleteAlertRule?name=NAME" (a rule's name or a webhook URL): as
// above.
void answerAlertDelete(Alerts& alerts, const httplib::Request& req, httplib::Response& res);
// GET "/alerts.html": the page that lists the states, rules and webhooks and
// adds and deletes them (web/alerts/alerts.html).
void answerAlertsPage(Alerts& alerts, const httplib::Request& req, httplib::Response& res);
