/*
 * Measures how fast readings are taken in through one server on a standalone database and through
 * the first one, two or more servers of a cluster, within one call. readCluster turns the cluster
 * folder into nodes, from which one Config per number of servers is built. Every slice then
 * snapshots cumulative counters, posts load through postThrough and adds the differences to its
 * Config, so both snapshots must bracket the same run. The Configs carry the sums from round to
 * round, and the two tables are built from them at the end. configs[0] must stay the standalone
 * one: it is the base of the ratios and is left out of the per-node table.
 */
#include "cluster.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "groupcommit.h"
#include "load.h"
#include "serverproc.h"
#include "stats.h"

namespace {

struct ClusterNode {
  DbAccount account;
  int serverPort = 0;
  int pid = 0;
};

// A file that is missing or does not start with a number gives 0 rather than an error.
int pidIn(const std::string& file) {
  std::ifstream in(file);
  int pid = 0;
  in >> pid;
  return pid;
}

// Reads each line of `nodes` as six numbers by position; group, sst and ist are read just to reach
// the HTTP port behind them. All nodes share the one user and password from `account`. Throws when
// no node or no user was read, so the caller may rely on nodes[0].
std::vector<ClusterNode> readCluster(const std::string& dir) {
  std::ifstream nodes(dir + "/nodes"), account(dir + "/account");
  std::string user, password;
  account >> user >> password;
  std::vector<ClusterNode> out;
  for (std::string line; std::getline(nodes, line);) {
    std::istringstream fields(line);
    int number = 0, db = 0, group = 0, sst = 0, ist = 0, http = 0;
    fields >> number >> db >> group >> sst >> ist >> http;
    ClusterNode node;
    node.account = {"127.0.0.1", static_cast<unsigned int>(db), user, password};
    node.serverPort = http;
    node.pid = pidIn(dir + "/n" + std::to_string(number) + "/db.pid");
    out.push_back(node);
  }
  if (out.empty() || user.empty()) throw std::runtime_error("no cluster in " + dir);
  return out;
}

long long status(DirectConnection& db, const std::string& name) {
  const std::string value = db.scalar(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
      "WHERE VARIABLE_NAME = '" +
      name + "'");
  // An empty answer counts as 0, because std::stoll would throw on it.
  return value.empty() ? 0 : std::stoll(value);
}

// One configuration: the servers that get the load, and what the database
// processes behind them spent.
struct Config {
  std::string name;
  std::vector<int> ports;
  // A cluster configuration lists the processes of all nodes, also those whose servers get no
  // load, since Galera makes every node apply the write sets of the others.
  std::vector<int> databasePids;
  LoadResult load;
  std::vector<std::uint32_t> latencies;
  double cpu = 0;  // CPU seconds of all database processes
  // This and the other per-node vectors stay empty for the standalone database, which is how the
  // slice loop tells the two kinds apart.
  std::vector<double> nodeCpu;
  std::vector<double> pausedSeconds;  // flow control, per node
  // Per node: transactions of this node refused by certification, and local
  // transactions aborted for another node's write set.
  std::vector<long long> certFailures, bfAborts;
  // Rows stored by the slices minus their replies 200: 0 when every 200 is
  // stored exactly once and nothing else is.
  long long rowsOver200 = 0;
  // The servers' group commits: readings and batches (one transaction each).
  std::uint64_t batchedReadings = 0, batches = 0;
};

// Runs `clients` posting clients, spread evenly over `ports`, for `seconds`.
LoadResult postThrough(const std::vector<int>& ports, int clients, double seconds, int threads) {
  // Sized before the threads start, so each thread writes its own slot and no lock is needed.
  std::vector<std::unique_ptr<LoadResult>> results(ports.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // The index is captured by value because the loop changes `i` while the threads run.
    runs.emplace_back([&, i] {
      LoadPlan plan;
      plan.port = ports[i];
      // The remainder goes to the first ports, one client each: 50 clients over 3 ports become 17,
      // 17 and 16. `ports` must not be empty, as its size is the divisor.
      plan.clients = clients / static_cast<int>(ports.size()) +
                     (static_cast<int>(i) < clients % static_cast<int>(ports.size()) ? 1 : 0);
      plan.keepAlive = true;
      plan.maxRequests = 5000000;
      plan.maxSeconds = seconds;
      plan.timeoutMs = 10000;
      plan.threads = threads;
      const int port = ports[i];
      plan.request = [port](std::uint64_t n, bool keep) { return readingRequest(port, n, keep); };
      results[i] = std::make_unique<LoadResult>(runLoad(plan));
    });
  }
  // The threads hold references to locals of this function, and the results are complete only
  // after the join.
  for (std::thread& t : runs) t.join();
  LoadResult all = *results[0];
  // The runs went side by side: their replies add up, their time does not.
  for (std::size_t i = 1; i < results.size(); ++i) {
    const double seconds = all.seconds;
    all.add(*results[i]);
    // Runs of 5.0 s and 5.2 s count as 5.2 s, so the rate is that of all ports together.
    all.seconds = std::max(seconds, results[i]->seconds);
  }
  return all;
}

}  // namespace

std::vector<CellTable> clusterIngestTables(const ClusterBench& b) {
  const std::vector<ClusterNode> nodes = readCluster(b.clusterDir);
  // A local of the whole function, so this server stays up through all rounds. The cluster's
  // servers are expected to be listening already.
  ServerUnderTest standaloneServer(
      b.serverBinary,
      "serverPort=" + std::to_string(b.standalonePort) +
          "&SQLserverip=127.0.0.1&SQLserverPort=" + std::to_string(b.standalone.port) +
          "&username=" + b.standalone.user + "&password=" + b.standalone.password,
      b.standalonePort);

  std::vector<Config> configs;
  Config standalone;
  standalone.name = "1 server, standalone database";
  standalone.ports = {b.standalonePort};
  standalone.databasePids = {pidIn(b.standalonePidFile)};
  configs.push_back(standalone);
  // Configuration k loads the servers of the first k nodes, while its database figures cover all
  // nodes.
  for (std::size_t k = 1; k <= nodes.size(); ++k) {
    Config c;
    c.name = std::to_string(k) + (k == 1 ? " server" : " servers") + ", " +
             std::to_string(nodes.size()) + "-node cluster";
    for (std::size_t i = 0; i < k; ++i) c.ports.push_back(nodes[i].serverPort);
    for (const ClusterNode& n : nodes) c.databasePids.push_back(n.pid);
    c.nodeCpu.assign(nodes.size(), 0);
    c.pausedSeconds.assign(nodes.size(), 0);
    c.certFailures.assign(nodes.size(), 0);
    c.bfAborts.assign(nodes.size(), 0);
    configs.push_back(c);
  }

  std::vector<std::unique_ptr<DirectConnection>> nodeLinks;
  for (const ClusterNode& n : nodes)
    nodeLinks.push_back(std::make_unique<DirectConnection>(n.account));
  DirectConnection standaloneLink(b.standalone);
  // The counts on node 1 wait until it has applied everything committed
  // before them anywhere in the cluster.
  nodeLinks[0]->exec("SET SESSION wsrep_sync_wait = 1");
  // Cluster counts must use this very connection, since wsrep_sync_wait was set for its session
  // alone.
  const auto rows = [&](bool onCluster) {
    return std::stoll(
        (onCluster ? *nodeLinks[0] : standaloneLink).scalar("SELECT COUNT(*) FROM kiv.nodedata"));
  };
  // Taking turns in short slices, so that every configuration sees the same
  // shared machine.
  for (int round = 0; round < b.rounds; ++round) {
    // Taken by reference, as the sums of all rounds gather in the Config itself.
    for (Config& c : configs) {
      // The sizes match for cluster configurations, whose vectors were assigned one entry per
      // node.
      const bool onCluster = c.nodeCpu.size() == nodes.size() && !c.nodeCpu.empty();
      std::vector<double> cpuBefore, pausedBefore;
      std::vector<long long> certBefore, abortsBefore;
      for (int pid : c.databasePids) cpuBefore.push_back(cpuSeconds(pid));
      if (onCluster) {
        for (auto& link : nodeLinks) {
          pausedBefore.push_back(status(*link, "WSREP_FLOW_CONTROL_PAUSED_NS") / 1e9);
          certBefore.push_back(status(*link, "WSREP_LOCAL_CERT_FAILURES"));
          abortsBefore.push_back(status(*link, "WSREP_LOCAL_BF_ABORTS"));
        }
      }
      // The table is not emptied between slices, so a slice is judged by the growth of the count.
      const long long rowsBefore = rows(onCluster);
      std::vector<CommitCounts> commitsBefore;
      // The servers' commit counts also run on across slices, hence one snapshot per port, in the
      // order of c.ports.
      for (int port : c.ports) commitsBefore.push_back(fetchCommitCounts(port));
      LoadResult run = postThrough(c.ports, b.clients, b.sliceSeconds, b.loadThreads);
      for (std::size_t i = 0; i < c.ports.size(); ++i) {
        const CommitCounts d = fetchCommitCounts(c.ports[i]).since(commitsBefore[i]);
        c.batchedReadings += d.readings;
        c.batches += d.batches;
      }
      // With 1002 new rows and 1000 replies 200 this adds 2, rows stored without a 200 reaching
      // the client. A negative share means replies 200 without a counted row.
      c.rowsOver200 += rows(onCluster) - rowsBefore - static_cast<long long>(run.count(200));
      // For a cluster, databasePids and nodeLinks are both in node order, so one index serves the
      // process, its link and its snapshots.
      for (std::size_t i = 0; i < c.databasePids.size(); ++i) {
        const double used = cpuSeconds(c.databasePids[i]) - cpuBefore[i];
        c.cpu += used;
        if (onCluster) {
          c.nodeCpu[i] += used;
          // The counter is in nanoseconds; dividing by 1e9 gives seconds, like the snapshot.
          c.pausedSeconds[i] +=
              status(*nodeLinks[i], "WSREP_FLOW_CONTROL_PAUSED_NS") / 1e9 - pausedBefore[i];
          c.certFailures[i] += status(*nodeLinks[i], "WSREP_LOCAL_CERT_FAILURES") - certBefore[i];
          c.bfAborts[i] += status(*nodeLinks[i], "WSREP_LOCAL_BF_ABORTS") - abortsBefore[i];
        }
      }
      c.latencies.insert(c.latencies.end(), run.latencyMicros.begin(), run.latencyMicros.end());
      if (round == 0) {
        c.load = run;
      } else {
        c.load.add(run);
      }
    }
    std::cerr << "[bench] cluster round " << round + 1 << " of " << b.rounds << " done"
              << std::endl;
  }
  standaloneLink.exec("DELETE FROM kiv.nodedata");
  // One DELETE on node 1 empties the table on all nodes, because Galera replicates it.
  nodeLinks[0]->exec("DELETE FROM kiv.nodedata");

  const double base = configs[0].load.perSecond();
  CellTable table{
      {"configuration", "clients", "readings/s", "vs standalone", "p50 ms", "p99 ms", "non-200",
       "broken connections", "time-outs", "rows - replies 200", "readings per transaction",
       "transactions/s", "database CPU s per 1000 readings"},
      {}};
  for (Config& c : configs) {
    const LatencySummary s = summarize(c.latencies);
    // Costs are set against replies 200: 12 CPU seconds for 60000 of them show as 0.200 per 1000.
    // Without any such reply the cell is a dash, which avoids a division by zero.
    const double stored = static_cast<double>(c.load.count(200));
    table.rows.push_back(
        {c.name, std::to_string(b.clients), fixed(c.load.perSecond(), 0),
         ratio(c.load.perSecond(), base), fixed(s.p50Ms, 1), fixed(s.p99Ms, 1),
         std::to_string(c.load.non200()), std::to_string(c.load.failures),
         std::to_string(c.load.timeouts), std::to_string(c.rowsOver200),
         c.batches > 0
             ? fixed(static_cast<double>(c.batchedReadings) / static_cast<double>(c.batches), 2)
             : "-",
         fixed(static_cast<double>(c.batches) / c.load.seconds, 0),
         stored > 0 ? fixed(c.cpu / stored * 1000, 3) : "-"});
  }
  CellTable perNode{{"configuration", "node", "CPU s per 1000 readings", "CPU share of the run",
                     "flow control paused", "certification failures", "aborted by others"},
                    {}};
  // Starts at 1 because the standalone configuration has no per-node figures to index.
  for (std::size_t k = 1; k < configs.size(); ++k) {
    const Config& c = configs[k];
    const double stored = static_cast<double>(c.load.count(200));
    // Uses the planned time of all slices, such as 5 s times 3 rounds = 15 s. A node that spent 30
    // CPU seconds then shows 2.00 cores, and 1.5 s of pause shows as 10 %.
    const double seconds = b.sliceSeconds * b.rounds;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      perNode.rows.push_back({c.name, std::to_string(i + 1),
                              stored > 0 ? fixed(c.nodeCpu[i] / stored * 1000, 3) : "-",
                              fixed(c.nodeCpu[i] / seconds, 2) + " cores",
                              fixed(100 * c.pausedSeconds[i] / seconds, 0) + " %",
                              std::to_string(c.certFailures[i]), std::to_string(c.bfAborts[i])});
    }
  }
  return {table, perNode};
}
