#pragma once
// A runtime folder of the test's own ($XDG_RUNTIME_DIR, 0700) for as long as
// it lives, in /tmp itself: another account's way to what is in it passes
// only the folders a test opens to it. The variable is put back after.
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace pm::test {

class RuntimeFolder {
public:
    RuntimeFolder() {
        if (const char* before = std::getenv("XDG_RUNTIME_DIR")) kept_ = before;
        char pattern[] = "/tmp/pelmarot-runtime-XXXXXX";
        if (::mkdtemp(pattern)) path_ = pattern;
        ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
    }
    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    ~RuntimeFolder() {
        if (kept_)
            ::setenv("XDG_RUNTIME_DIR", kept_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::optional<std::string> kept_;
    std::filesystem::path path_;
};

}  // namespace pm::test
