/*
 * Joins each line and its newline into one buffer for a single fwrite, then flushes.
 */
#include "util/log.h"

void ConsoleLog::line(const std::string& text) { writeLine(out_, text); }

LogSink& standardOutput() {
  static ConsoleLog console(stdout);
  return console;
}

void writeLine(std::FILE* out, const std::string& line) {
  std::string whole;
  whole.reserve(line.size() + 1);
  whole += line;
  whole += '\n';
  std::fwrite(whole.data(), 1, whole.size(), out);
  std::fflush(out);
}
