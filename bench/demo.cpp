// kiv-demo: a handful of make-believe sensor nodes for showing the server to
// people. Registers the nodes through "/BindName", then posts one plausible
// reading per node every second through "/postData", with a progress line,
// until Ctrl-C (or --count rounds).
//
//   kiv-demo [host:port] [--nodes N] [--count ROUNDS]
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Polled by the posting loop before a round and about every 50 ms while it waits, but not between
// nodes, so a stop lets the current round finish.
std::atomic<bool> stopRequested{false};

// Sets the flag and nothing more; main prints the summary itself once its loop ends. A signal
// during registration takes effect when all nodes are registered: the loop is then skipped.
void requestStop(int) { stopRequested = true; }

struct Settings {
  std::string host = "127.0.0.1";
  int port = 8080;
  int nodes = 4;
  // Any negative value means no limit, while 0 registers the nodes and posts nothing.
  long rounds = -1;  // until stopped
};

// Bad numbers make stoi or stol throw, which main catches together with the errors thrown here. A
// flag given last, without its value, falls through to the other branches and is reported as an
// unknown argument.
Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--nodes" || arg == "--count") && i + 1 < argc) {
      if (arg == "--nodes") {
        s.nodes = std::stoi(argv[++i]);
      } else {
        s.rounds = std::stol(argv[++i]);
      }
    } else if (arg.find(':') != std::string::npos) {
      s.host = arg.substr(0, arg.rfind(':'));
      s.port = std::stoi(arg.substr(arg.rfind(':') + 1));
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (s.nodes < 1 || s.nodes > 64) throw std::invalid_argument("--nodes takes 1 to 64");
  return s;
}

// One node's readings drift slowly, as a real room's would.
struct Node {
  std::string name;
  double airPressure;
  double lumen;
  double humidity;
};

std::string oneDecimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// Advances the node in place, so a reading builds on the one before it; the clamps keep the random
// walks within plausible limits.
std::string readingBody(Node& node, std::mt19937& random, double dayPhase) {
  std::normal_distribution<double> step(0.0, 1.0);
  node.airPressure = std::clamp(node.airPressure + 0.05 * step(random), 980.0, 1040.0);
  // Swings between 50 and 750. With a phase of round / 60, a full cycle takes about 377 rounds, a
  // little over six minutes.
  const double daylight = 400.0 + 350.0 * std::sin(dayPhase);
  // Moves a tenth of the way towards daylight, plus noise: from 300 with daylight at 400, it
  // becomes 270 + 40 = 310 before the noise.
  node.lumen = std::clamp(0.9 * node.lumen + 0.1 * daylight + 5.0 * step(random), 0.0, 1000.0);
  node.humidity = std::clamp(node.humidity + 0.2 * step(random), 20.0, 90.0);
  return "Nodename=" + node.name + "&airPressure=" + oneDecimal(node.airPressure) +
         "&lumen=" + std::to_string(static_cast<int>(node.lumen)) +
         "&humidity=" + oneDecimal(node.humidity);
}

// The result is false when no HTTP reply arrived, so this must be tested before the status and
// body are read.
std::string describe(const httplib::Result& result) {
  if (!result) return "no reply (" + httplib::to_string(result.error()) + ")";
  return "status " + std::to_string(result->status) + ": " + result->body;
}

// Registers one node: asks for the next name, then binds it with the key.
// Returns the name; throws std::runtime_error when the server refuses.
std::string registerNode(httplib::Client& client, const std::string& key) {
  const auto name = client.Get("/NewName");
  if (!name || name->status != 200 || name->body.empty())
    throw std::runtime_error("/NewName: " + describe(name));
  const auto bound = client.Get(("/BindName?key=" + key).c_str());
  // A reply with status 200 but another body counts as a refusal too.
  if (!bound || bound->status != 200 || bound->body != "success")
    throw std::runtime_error("/BindName: " + describe(bound));
  return name->body;
}

// On a terminal the line is redrawn in place, and the escape sequence erases what a longer
// previous line left behind. Piped output gets one line per round.
void progress(bool terminal, const std::string& line) {
  if (terminal) {
    std::cout << "\r" << line << "\x1b[K" << std::flush;
  } else {
    std::cout << line << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  try {
    settings = parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\nusage: kiv-demo [host:port] [--nodes N] [--count ROUNDS]\n";
    return 2;
  }
  std::signal(SIGINT, requestStop);
  std::signal(SIGTERM, requestStop);
  const std::string target = settings.host + ":" + std::to_string(settings.port);
  httplib::Client client(settings.host, settings.port);
  client.set_connection_timeout(2);
  client.set_read_timeout(5);
  client.set_keep_alive(true);

  std::vector<Node> nodes;
  std::mt19937 random(std::random_device{}());
  try {
    const auto key = client.Get("/GetBindKey");
    if (!key || key->status != 200) throw std::runtime_error("/GetBindKey: " + describe(key));
    for (int i = 0; i < settings.nodes; ++i) {
      const std::string name = registerNode(client, key->body);
      std::uniform_real_distribution<double> spread(-1.0, 1.0);
      // Pressure starts between 1010 and 1016 and humidity between 35 and 55, well inside the
      // limits of readingBody.
      nodes.push_back({name, 1013.0 + 3 * spread(random), 300.0, 45.0 + 10 * spread(random)});
      std::cout << "[demo] registered " << name << " on " << target << std::endl;
    }
  } catch (const std::exception& e) {
    std::cerr << "[demo] cannot register the nodes on " << target << ": " << e.what() << "\n";
    return 1;
  }

  const bool terminal = ::isatty(STDOUT_FILENO) != 0;
  std::uint64_t posted = 0;
  std::uint64_t failed = 0;
  std::string lastProblem;
  auto next = std::chrono::steady_clock::now();
  for (long round = 0; !stopRequested && (settings.rounds < 0 || round < settings.rounds);
       ++round) {
    const double dayPhase = static_cast<double>(round) / 60.0;
    std::string last;
    for (Node& node : nodes) {
      const std::string body = readingBody(node, random, dayPhase);
      const auto reply = client.Post("/postData", body, "application/x-www-form-urlencoded");
      if (reply && reply->status == 200) {
        ++posted;
        last = body;
      } else {
        ++failed;
        // A failed reading is not sent again. Trailing newlines are cut from its message so that
        // the progress stays on one line.
        lastProblem = describe(reply);
        while (!lastProblem.empty() && lastProblem.back() == '\n') lastProblem.pop_back();
      }
    }
    std::string line = "[demo] " + target + ": " + std::to_string(posted) + " readings posted, " +
                       std::to_string(failed) + " failed";
    // The failure count never drops, so after a first failure the latest problem is shown for the
    // rest of the run.
    line += failed > 0 ? " (last: " + lastProblem + ")" : "; last " + last;
    progress(terminal, line);
    // Counts from the previous due time, not from now: a round that took 0.3 s is followed by a
    // wait of 0.7 s, and after an overrun the next rounds start at once until the schedule is
    // caught up.
    next += std::chrono::seconds(1);
    while (!stopRequested && std::chrono::steady_clock::now() < next)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Ends the line that was redrawn in place, so the summary does not overwrite it.
  if (terminal) std::cout << "\n";
  std::cout << "[demo] stopped: " << posted << " readings posted, " << failed << " failed"
            << std::endl;
  return 0;
}
