#include "peers.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "load.h"
#include "serverproc.h"
#include "stats.h"
#include "workload.h"

namespace {

// A peer database run as a child in a temporary folder of its own, output
// to files there; stopped with SIGTERM (SIGKILL after 20 s) and its folder
// removed when destroyed.
class PeerProcess {
 public:
  PeerProcess(const std::string& dir, const std::vector<std::string>& argv, int port) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      const int in = ::open("/dev/null", O_RDONLY);
      const int out = ::open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      LoadPlan probe;
      probe.port = port;
      probe.maxRequests = 1;
      probe.timeoutMs = 500;
      probe.request = [port](std::uint64_t, bool keep) { return getRequest(port, "/ping", keep); };
      if (runLoad(probe).completed == 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream out(dir_ + "/output.txt");
    std::stringstream text;
    text << out.rdbuf();
    stop();
    throw std::runtime_error(argv[0] + " did not come up; its output:\n" + text.str());
  }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 2000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = -1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
  pid_t pid_ = -1;
};

std::string makeDir(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + ".XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string influxLine(const Sample& s) {
  // Nanoseconds, the line protocol's default precision, which both peers
  // read.
  return "nodedata,Nodename=ESP" + std::to_string(s.node) + " airPressure=" + s.air +
         ",lumen=" + s.lumen + ",humidity=" + s.humidity + " " + std::to_string(s.timeMs) +
         "000000\n";
}

// One system under comparison.
struct System {
  std::string name;
  std::string durability;
  int port = 0;
  int okStatus = 200;
  std::vector<pid_t> pids;  // whose CPU counts
  // The request carrying readings [first, first + count).
  std::function<std::string(std::uint64_t first, int count, bool keep)> request;
  std::unique_ptr<ServerUnderTest> kiv;
  std::unique_ptr<PeerProcess> peer;
};

struct Workload {
  std::string name;
  int clients;
  int perRequest;
};

struct Tally {
  LoadResult load;
  double cpu = 0;
};

}  // namespace

BenchSection peersBench(const PeersSetup& s) {
  BenchSection section;
  section.title = "Side by side with InfluxDB and VictoriaMetrics";
  // The workload's readings start two days ago.
  const std::int64_t startMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() -
                               2 * 24 * 3600 * 1000LL;
  const pid_t dbPid = databasePid(s.bench);
  std::vector<std::unique_ptr<System>> systems;
  std::vector<std::string> binaries = {s.serverBinary};
  binaries.insert(binaries.end(), s.compared.begin(), s.compared.end());
  for (std::size_t i = 0; i < binaries.size(); ++i) {
    auto sys = std::make_unique<System>();
    sys->name = i == 0 ? "this server" : "kiv-server " + binaries[i];
    sys->durability = "reply after the InnoDB commit, redo log fsync per commit";
    sys->port = freeLoopbackPort();
    sys->kiv = std::make_unique<ServerUnderTest>(binaries[i], s.config(sys->port), sys->port);
    sys->pids = {sys->kiv->pid(), dbPid};
    const int port = sys->port;
    sys->request = [port, startMs](std::uint64_t first, int count, bool keep) {
      std::string body;
      for (int k = 0; k < count; ++k) {
        const Sample x = sampleOf(first + static_cast<std::uint64_t>(k), startMs);
        if (count == 1) {
          // A single reading is stamped with its arrival time.
          std::string line = kivLine(x);
          line.erase(line.find("&time="));
          return postRequest(port, "/postData", "application/x-www-form-urlencoded", line, keep);
        }
        body += kivLine(x);
      }
      return postRequest(port, "/postBatch", "text/plain", body, keep);
    };
    systems.push_back(std::move(sys));
  }
  std::string missing;
  if (::access(s.influxd.c_str(), X_OK) == 0) {
    auto sys = std::make_unique<System>();
    sys->name = "InfluxDB 1.6";
    sys->durability = "WAL fsync per write (wal-fsync-delay 0s, its default)";
    sys->port = freeLoopbackPort();
    sys->okStatus = 204;
    const std::string dir = makeDir("kiv-bench-influxdb");
    std::ofstream(dir + "/influxdb.conf")
        << "reporting-disabled = true\nbind-address = \"127.0.0.1:" << freeLoopbackPort()
        << "\"\n[meta]\n  dir = \"" << dir << "/meta\"\n[data]\n  dir = \"" << dir
        << "/data\"\n  wal-dir = \"" << dir
        << "/wal\"\n  wal-fsync-delay = \"0s\"\n  query-log-enabled = false\n"
           "[monitor]\n  store-enabled = false\n[http]\n  bind-address = \"127.0.0.1:"
        << sys->port << "\"\n  log-enabled = false\n[continuous_queries]\n  enabled = false\n";
    sys->peer = std::make_unique<PeerProcess>(
        dir, std::vector<std::string>{s.influxd, "-config", dir + "/influxdb.conf"}, sys->port);
    sys->pids = {sys->peer->pid()};
    LoadPlan create;
    create.port = sys->port;
    create.maxRequests = 1;
    create.keepAlive = false;  // its answer is chunked: read to the end of the stream
    const int port = sys->port;
    create.request = [port](std::uint64_t, bool keep) {
      return postRequest(port, "/query", "application/x-www-form-urlencoded",
                         "q=CREATE+DATABASE+kiv", keep);
    };
    if (runLoad(create).count(200) != 1)
      throw std::runtime_error("InfluxDB: CREATE DATABASE failed");
    sys->request = [port, startMs](std::uint64_t first, int count, bool keep) {
      std::string body;
      for (int k = 0; k < count; ++k)
        body += influxLine(sampleOf(first + static_cast<std::uint64_t>(k), startMs));
      return postRequest(port, "/write?db=kiv", "text/plain", body, keep);
    };
    systems.push_back(std::move(sys));
  } else {
    missing += " " + s.influxd;
  }
  if (::access(s.victoriaMetrics.c_str(), X_OK) == 0) {
    auto sys = std::make_unique<System>();
    sys->name = "VictoriaMetrics 1.79";
    sys->durability = "no fsync per write: on disk about 1 s later";
    sys->port = freeLoopbackPort();
    sys->okStatus = 204;
    const std::string dir = makeDir("kiv-bench-victoria");
    sys->peer = std::make_unique<PeerProcess>(
        dir,
        std::vector<std::string>{s.victoriaMetrics, "-storageDataPath=" + dir + "/data",
                                 "-httpListenAddr=127.0.0.1:" + std::to_string(sys->port),
                                 "-loggerLevel=ERROR", "-retentionPeriod=100y"},
        sys->port);
    sys->pids = {sys->peer->pid()};
    const int port = sys->port;
    sys->request = [port, startMs](std::uint64_t first, int count, bool keep) {
      std::string body;
      for (int k = 0; k < count; ++k)
        body += influxLine(sampleOf(first + static_cast<std::uint64_t>(k), startMs));
      return postRequest(port, "/write", "text/plain", body, keep);
    };
    systems.push_back(std::move(sys));
  } else {
    missing += " " + s.victoriaMetrics;
  }

  const std::vector<Workload> workloads = {{"batches of 1,000 readings, 8 clients", 8, 1000},
                                           {"one reading per request, 1 client", 1, 1},
                                           {"one reading per request, 8 clients", 8, 1},
                                           {"one reading per request, 64 clients", 64, 1}};
  const int rounds = s.quick ? 3 : 6;
  const double slice = s.quick ? 1.0 : 2.0;
  // Every system gets readings of its own numbers, so no two requests of a
  // run carry the same reading.
  std::vector<std::uint64_t> next(systems.size(), 0);
  std::vector<std::vector<std::string>> rows;
  for (const Workload& w : workloads) {
    progress("peers: " + w.name + ", " + std::to_string(systems.size()) + " systems in turns");
    std::vector<Tally> tallies(systems.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < systems.size(); ++i) {
        // Alternate the order too, so that no system always follows another.
        const std::size_t k = round % 2 == 0 ? i : systems.size() - 1 - i;
        System& sys = *systems[k];
        LoadPlan p;
        p.port = sys.port;
        p.clients = w.clients;
        p.keepAlive = true;
        p.maxRequests = 50000000;
        p.maxSeconds = slice;
        p.timeoutMs = 10000;
        p.threads = s.loadThreads;
        const std::uint64_t base = next[k];
        const int per = w.perRequest;
        auto build = sys.request;
        p.request = [base, per, build](std::uint64_t n, bool keep) {
          return build(base + n * static_cast<std::uint64_t>(per), per, keep);
        };
        double before = 0;
        for (const pid_t pid : sys.pids) before += cpuSeconds(pid);
        const LoadResult result = runLoad(p);
        double after = 0;
        for (const pid_t pid : sys.pids) after += cpuSeconds(pid);
        next[k] += (result.completed + result.timeouts + result.failures + 16) *
                   static_cast<std::uint64_t>(per);
        tallies[k].load.add(result);
        tallies[k].cpu += after - before;
      }
    }
    double influxRate = 0;
    std::vector<double> rates(systems.size());
    for (std::size_t k = 0; k < systems.size(); ++k) {
      const Tally& t = tallies[k];
      rates[k] = t.load.count(systems[k]->okStatus) * static_cast<double>(w.perRequest) /
                 (t.load.seconds > 0 ? t.load.seconds : 1);
      if (systems[k]->name.rfind("InfluxDB", 0) == 0) influxRate = rates[k];
    }
    for (std::size_t k = 0; k < systems.size(); ++k) {
      Tally& t = tallies[k];
      const double stored = t.load.count(systems[k]->okStatus) * static_cast<double>(w.perRequest);
      const LatencySummary latency = summarize(t.load.latencyMicros);
      rows.push_back({w.name, systems[k]->name, fixed(rates[k], 0), ratio(rates[k], influxRate),
                      stored > 0 ? fixed(t.cpu / stored * 1e6, 1) : "n/a", fixed(latency.p99Ms, 1),
                      std::to_string(t.load.completed - t.load.count(systems[k]->okStatus) +
                                     t.load.timeouts + t.load.failures),
                      systems[k]->durability});
      if (k == 0 && w.perRequest == 1000) {
        section.verdicts.push_back({"batches of 1000 at 8 clients >= InfluxDB's rate",
                                    ratio(rates[k], influxRate) + "x",
                                    influxRate > 0 && rates[k] >= influxRate});
        const double micros = stored > 0 ? t.cpu / stored * 1e6 : 1e9;
        section.verdicts.push_back(
            {"batches of 1000 at 8 clients <= 15 us of server and "
             "database CPU per reading",
             fixed(micros, 1) + " us", micros <= 15});
      }
    }
  }
  std::string header =
      "Each system alone in its turn (" + std::to_string(rounds) + " rounds of " + fixed(slice, 0) +
      " s per workload, the order alternated), the same load generator and readings (100 nodes, "
      "two-decimal values with drift and noise, times with jitter), the same CPUs. CPU is user "
      "plus system time of the system's processes during its turns (for kiv-server: the server "
      "and its MariaDB together) over the readings stored in them.\n\n";
  if (!missing.empty()) header += "Not measured, not installed:" + missing + "\n\n";
  const std::vector<std::string> titles = {"work",           "system", "readings/s", "× InfluxDB",
                                           "CPU µs/reading", "p99 ms", "not stored", "durability"};
  std::string table = "|";
  for (const std::string& t : titles) table += " " + t + " |";
  table += "\n|";
  for (std::size_t i = 0; i < titles.size(); ++i) table += "---|";
  table += "\n";
  for (const auto& r : rows) {
    table += "|";
    for (const std::string& c : r) table += " " + c + " |";
    table += "\n";
  }
  section.markdown = header + table;
  return section;
}
