// The read-ahead brings the ranges' pages into the page cache in order, never
// further than its window ahead of the reader, and passes over files that
// are not there. Seen through mincore() on files whose pages were dropped
// first (skipped where the file system keeps them: tmpfs).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/read_ahead.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

class ReadAheadTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("pm-read-ahead-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A file of `mib` MiB whose pages are not in memory; empty when they
    // cannot be dropped here.
    fs::path coldFile(const std::string& name, std::uint64_t mib) {
        const fs::path p = dir_ / name;
        {
            std::ofstream out(p, std::ios::binary);
            std::vector<char> block(kMiB, 'x');
            for (std::uint64_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return {};
        ::fdatasync(fd);
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
        if (residentMiB(p, 0, mib) != 0) return {};
        return p;
    }

    // How many of the MiB [from, to) of the file are wholly in memory.
    static std::uint64_t residentMiB(const fs::path& p, std::uint64_t from, std::uint64_t to) {
        const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 0;
        const std::size_t length = static_cast<std::size_t>(to * kMiB);
        void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map == MAP_FAILED) return 0;
        const long page = ::sysconf(_SC_PAGESIZE);
        std::vector<unsigned char> in(length / static_cast<std::size_t>(page));
        ::mincore(map, length, in.data());
        ::munmap(map, length);
        const std::size_t perMiB = kMiB / static_cast<std::size_t>(page);
        std::uint64_t whole = 0;
        for (std::uint64_t m = from; m < to; ++m) {
            bool all = true;
            for (std::size_t k = 0; k < perMiB; ++k) all = all && (in[m * perMiB + k] & 1);
            if (all) ++whole;
        }
        return whole;
    }

    // Waits (up to a generous bound) until `ok` holds.
    template <typename F>
    static bool eventually(F ok) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!ok()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    fs::path dir_;
};

TEST_F(ReadAheadTest, StaysWithinItsWindowAheadOfTheReader) {
    const fs::path a = coldFile("a.mp4", 8), b = coldFile("b.mp4", 8);
    if (a.empty() || b.empty()) GTEST_SKIP() << "this file system keeps the pages of its files in memory";
    // From 2 MiB into the first file to 6 MiB into the second (12 MiB), a
    // window of 4 MiB in steps of 1 MiB, a missing file between the two.
    pm::ReadAhead ahead(
        {{a.string(), 2 * kMiB, UINT64_MAX}, {(dir_ / "gone.mp4").string(), 0, UINT64_MAX}, {b.string(), 0, 6 * kMiB}},
        4 * kMiB, kMiB);
    // Nothing read yet: the window's 4 MiB from the range's start, nothing
    // before it, nothing after it.
    ASSERT_TRUE(eventually([&] { return residentMiB(a, 2, 6) == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(residentMiB(a, 0, 2), 0u);
    EXPECT_EQ(residentMiB(a, 6, 8), 0u);
    EXPECT_EQ(residentMiB(b, 0, 8), 0u);

    // The reader at the first file's end: the window reaches 4 MiB into the
    // second (the missing one holds no bytes).
    ahead.reached(0, 8 * kMiB);
    ASSERT_TRUE(eventually([&] { return residentMiB(b, 0, 4) == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(residentMiB(b, 4, 8), 0u);

    // The reader 3 MiB into it: the rest of the range, and not past its end.
    ahead.reached(2, 3 * kMiB);
    ASSERT_TRUE(eventually([&] { return residentMiB(b, 0, 6) == 6; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(residentMiB(b, 6, 8), 0u);
}

TEST_F(ReadAheadTest, EndsAtOnceWhenTheReaderStopsEarly) {
    const fs::path a = coldFile("a.mp4", 8);
    if (a.empty()) GTEST_SKIP() << "this file system keeps the pages of its files in memory";
    const auto from = std::chrono::steady_clock::now();
    {
        pm::ReadAhead ahead({{a.string(), 0, UINT64_MAX}}, 2 * kMiB, kMiB);
        ASSERT_TRUE(eventually([&] { return residentMiB(a, 0, 2) == 2; }));
    }
    // Destroyed while waiting for the reader: it returns without reading on.
    EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(5));
    EXPECT_EQ(residentMiB(a, 2, 8), 0u);
}

}  // namespace
