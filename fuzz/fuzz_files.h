#pragma once
// A private scratch folder for harnesses whose parser reads a file.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace pm::fuzz {

// Made once per process, below $TMPDIR (the script points it at a RAM disk
// when it can), and removed at a normal exit (libFuzzer ends without one;
// scripts/fuzz.sh removes its run's folder). Never destroyed before that.
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path* dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pelmarot-fuzz-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        auto* made = new std::filesystem::path(pattern);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratchFolder(), ec);
        });
        return made;
    }();
    return *dir;
}

inline void emptyScratch() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(scratchFolder(), ec))
        std::filesystem::remove_all(entry.path(), ec);
}

inline std::filesystem::path writeScratch(const std::string& name, const std::uint8_t* data, size_t size) {
    const auto path = scratchFolder() / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

}  // namespace pm::fuzz
