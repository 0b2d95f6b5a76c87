#pragma once
// The program's console output: the lines it prints on standard output on
// purpose (what it reports to whoever started it from a terminal), apart
// from the log. Every such line goes through consoleOut, so a reader tells
// them from leftovers; each call is flushed at once. Any thread.
#include <string>

namespace pm {

// printf-style.
void consoleOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The text as it stands.
void consoleOut(const std::string& text);

}  // namespace pm
