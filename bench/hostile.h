// The hostile-clients benchmark: how fast a client from one loopback address
// (127.0.0.2) is served while another address (127.0.0.1) holds thousands of
// idle connections and hundreds that send a header line every 3 seconds,
// against the same client on the same server at rest, measured in the same
// run.
//
// Thread safety: one thread calls measureHostile; it runs its own attacker
// thread and joins it before returning.
#pragma once

#include <string>

class ServerUnderTest;

struct HostilePlan {
  int port = 0;
  int idle = 3000;  // connections that send nothing
  int slow = 300;   // connections sending a header line every slowEveryMs
  int slowEveryMs = 3000;
  int probes = 200;  // requests of the measured client, each on a new connection
  int probeGapMs = 20;
  double probeSeconds = 60;  // the probes end by then, however many were sent
  int timeoutMs = 5000;      // a probe without a reply by then counts as failed
  double rampSeconds = 3;    // attack before the probes start
};

struct HostileRow {
  std::string label;
  int sent = 0;
  int failed = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double maxMs = 0;
  long serverThreads = 0;
  long serverRssKb = 0;
  int serverFiles = 0;
  // Connections the attacker opened in all, and how many of them the server
  // refused or closed while the probes ran.
  long attackerConnections = 0;
  long attackerClosed = 0;
};

struct HostileResult {
  HostileRow rest;
  HostileRow attack;
};

// Measures the probes on `server` at rest, then under the attack. Every loop
// is bounded by its count and by time; all traffic goes to 127.0.0.1.
HostileResult measureHostile(const ServerUnderTest& server, const HostilePlan& plan);
