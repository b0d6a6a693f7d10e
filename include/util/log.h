// Where the server's console lines go: a LogSink handed to the modules that
// print (the pool, retention, the routes, start-up), so that the server
// writes to its console and a test reads what was printed from a sink of
// its own.
//
// Thread safety: a sink's line() is safe to call from any thread; a line is
// always written whole, never interleaved with another.
#pragma once

#include <cstdio>
#include <string>

class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes `text` and a newline.
  virtual void line(const std::string& text) = 0;
};

// Lines to a stdio stream (standard output or standard error), each in one
// write, flushed.
class ConsoleLog : public LogSink {
 public:
  explicit ConsoleLog(std::FILE* out) : out_(out) {}
  void line(const std::string& text) override;

 private:
  std::FILE* const out_;
};

// The sink for standard output, for the modules that are handed none.
LogSink& standardOutput();

// Writes `line` and a newline to `out` in one call and flushes, so that lines
// from different threads never interleave.
void writeLine(std::FILE* out, const std::string& line);
