// What every end-to-end helper leans on: the waits, and reading the texts
// the program leaves (its log, its analytics, its files).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace pm::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the test desktop is shared by several test programs and the
// machine may be busy building.
constexpr auto kLaunch = 60s;
constexpr auto kStep = 30s;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// How often `part` occurs in `text` (lines of a log, events of the analytics).
inline std::size_t countOf(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace pm::e2e
