#pragma once
// A small file system of its own (a tmpfs mounted on a folder), to fill up
// and see what a full disk does to recordings. Mounting needs the right to
// mount; without it the tests that need one are skipped.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace pm::test {

class SmallDisk {
public:
    // Mounts `kilobytes` of tmpfs on `folder` (made when missing).
    SmallDisk(std::filesystem::path folder, int kilobytes) : folder_(std::move(folder)) {
        std::filesystem::create_directories(folder_);
        const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
        if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
            mounted_ = true;
        } else {
            why_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& whyNot() const { return why_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Writes a filler file until no byte more fits.
    void fill() {
        std::ofstream out(folder_ / ".filler", std::ios::binary);
        const std::vector<char> block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) out.flush();
        out.close();
        // Whatever is left below one block.
        std::ofstream tail(folder_ / ".filler-tail", std::ios::binary);
        while (tail.put('x')) tail.flush();
    }
    // Gives the room back.
    void free() {
        std::error_code ec;
        std::filesystem::remove(folder_ / ".filler", ec);
        std::filesystem::remove(folder_ / ".filler-tail", ec);
    }

private:
    std::filesystem::path folder_;
    bool mounted_ = false;
    std::string why_;
};

}  // namespace pm::test
