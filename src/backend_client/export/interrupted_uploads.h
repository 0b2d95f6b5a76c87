#pragma once
// The saves whose upload to the backend had begun when the program last
// ended (a quit nobody could refuse, a logout, a crash), so that the next
// start goes on with them instead of losing them in silence. An entry is
// written as the save reaches each step (the file is complete, the video is
// registered, the storage's upload session is open) and removed when the save
// is done or the user cancels it.
//
// The entries live in the secure preference store: the address of an upload
// session lets whoever holds it write the video, so it is never kept in the
// clear settings or written to the log.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pm {

class SecurePreferences;

struct InterruptedUpload {
    std::filesystem::path file;  // the movie being uploaded
    std::string clipName;
    std::uint64_t size = 0;                 // the file's size when the save began
    std::optional<std::string> videoId;     // once the backend registered the video
    std::optional<std::string> sessionURL;  // once the storage opened the upload session
    bool operator==(const InterruptedUpload&) const = default;
};

class InterruptedUploads {
public:
    // Over `store`, or the shared secure store when none.
    explicit InterruptedUploads(SecurePreferences* store = nullptr) : store_(store) {}

    std::vector<InterruptedUpload> all() const;
    std::optional<InterruptedUpload> find(const std::filesystem::path& file) const;
    // Adds the entry, or replaces the one of the same file. False when the
    // store could not keep it (a locked keyring).
    bool remember(const InterruptedUpload& upload);
    void forget(const std::filesystem::path& file);
    void forgetAll();

    // The secure store's key of the list.
    static constexpr const char* kKey = "interruptedUploads";

private:
    SecurePreferences& store() const;
    bool write(const std::vector<InterruptedUpload>& uploads);
    SecurePreferences* store_;
};

}  // namespace pm
