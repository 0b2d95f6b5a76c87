#pragma once
// The tests' one log sink: keeps every line the logging facility writes, with
// its level, for the tests to look at.
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace pm::test {

class LogLines : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Every line as "<level> <text>" (levels: trace, debug, info, warning, error, critical).
    std::vector<std::string> lines() {
        std::lock_guard lock(this->mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_) out.push_back(levelName(e.level) + " " + e.text);
        return out;
    }
    // Everything as the log file shows it: "[<level>] <text>" a line.
    std::string text() {
        std::lock_guard lock(this->mutex_);
        std::string out;
        for (const auto& e : entries_) out += "[" + levelName(e.level) + "] " + e.text + "\n";
        return out;
    }
    // A line "<level> <text>" exactly as given, and how many.
    bool hasLine(const std::string& line) { return countLines(line) > 0; }
    std::size_t countLines(const std::string& line) {
        const auto l = lines();
        return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
    }
    // The lines' texts without their levels, of `minimum` and above.
    std::vector<std::string> messages(spdlog::level::level_enum minimum = spdlog::level::trace) {
        std::lock_guard lock(this->mutex_);
        std::vector<std::string> out;
        for (const auto& e : entries_)
            if (e.level >= minimum) out.push_back(e.text);
        return out;
    }
    // A line whose text is exactly `text`, at any level.
    bool hasMessage(const std::string& text) {
        const auto m = messages();
        return std::find(m.begin(), m.end(), text) != m.end();
    }
    // A part of text(), and how many times it occurs.
    bool contains(const std::string& part) { return count(part) > 0; }
    std::size_t count(const std::string& part) {
        const std::string t = text();
        std::size_t n = 0;
        for (auto p = t.find(part); p != std::string::npos; p = t.find(part, p + 1)) ++n;
        return n;
    }
    void clear() {
        std::lock_guard lock(this->mutex_);
        entries_.clear();
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        entries_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    struct Entry {
        spdlog::level::level_enum level;
        std::string text;
    };
    static std::string levelName(spdlog::level::level_enum level) {
        const auto name = spdlog::level::to_string_view(level);
        return std::string(name.data(), name.size());
    }
    std::vector<Entry> entries_;
};

// What the process writes to its standard error while `work` runs.
template <class Work>
std::string standardErrorOf(Work work) {
    std::fflush(stderr);
    FILE* file = std::tmpfile();
    if (!file) return "(no file for standard error)";
    const int saved = ::dup(2);
    ::dup2(::fileno(file), 2);
    work();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    std::rewind(file);
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, n);
    std::fclose(file);
    return text;
}

}  // namespace pm::test
