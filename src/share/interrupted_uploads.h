#pragma once
// The saves the program had under way when it last ended (a quit, a logout,
// a crash), so that the next start finishes them, or says plainly that it
// cannot, instead of losing them in silence. An entry is written the moment
// the user saves and kept up to date as the save reaches each step (the clip
// is whole in its place, the video is registered, the storage's upload
// session is open, the share exists); it is removed when the user cancels the
// save, and a little while after the save is done (the share link lives on
// the clipboard only as long as the program: one that ends right after a save
// says the link again at the next start).
//
// The entries live in the secure preference store: the address of an upload
// session lets whoever holds it write the video, so it is never kept in the
// clear settings or written to the log.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backend_client/secure_preferences.h"
#include "model/export_range.h"
#include "model/video_clip.h"
#include "share/share_destination.h"

namespace pm {

// A file's size and modification time (nanoseconds since 1970; none when it
// cannot be read), as noted at some moment, so that a file replaced or
// rewritten since is told from it.
struct FileStamp {
    std::uint64_t size = 0;
    std::optional<std::int64_t> modified;
    // The file's stamp now; none when the file cannot be read.
    static std::optional<FileStamp> of(const std::filesystem::path& file);
    bool operator==(const FileStamp&) const = default;
};

struct InterruptedUpload {
    std::filesystem::path file;  // the clip: the movie that is saved and uploaded
    std::string clipName;
    // The id of the destination the save goes to (share/share_destination.h);
    // entries written by earlier versions name none: theirs is the backend.
    std::string destination = kBackendDestination;
    std::uint64_t size = 0;  // the file's size once it is whole in its place
    // Its modification time then (nanoseconds since 1970), so that a file
    // replaced by another of the same size is not taken for it. Entries
    // written by earlier versions have none: their size alone is compared.
    std::optional<std::int64_t> modified;
    // While the clip is being made (rendered, or placed as it was recorded):
    // the recordings it is made of, and the stretch of them rendered (none:
    // the first recording is placed as it is). Empty once the file is whole.
    std::vector<VideoClipPtr> recordings;
    // Each recording's movie as it was when the user saved, in the order of
    // `recordings`: a recording rewritten or replaced since is not rendered.
    // Entries written by earlier versions have none.
    std::vector<FileStamp> recordingStamps;
    std::optional<ExportRange> range;
    bool registering = false;               // the video's registration was asked for, not yet answered
    std::optional<std::string> videoId;     // once the backend registered the video
    std::optional<std::string> sessionURL;  // once the storage opened the upload session
    std::optional<std::string> shareId;     // once the share exists
    // A video registered for the file as it was before it changed (its
    // storage may hold the old bytes): deleted at the backend before the
    // file as it is now is registered as a video of its own.
    std::optional<std::string> replacedVideoId;
    bool done = false;  // the save ended: link and record were handed out

    // The file is whole in its place (nothing more to render or place).
    bool isMade() const { return recordings.empty(); }
    // Whether the file, of this size and modification time now, is no
    // longer the one noted.
    bool fileChanged(std::uint64_t sizeNow, std::optional<std::int64_t> modifiedNow) const {
        return sizeNow != size || (modified && modifiedNow != modified);
    }
    // Notes each recording's stamp as it is now (none when one cannot be read).
    void stampRecordings();
    // The first recording whose movie is no longer the one noted (replaced,
    // rewritten or gone); none when all are, or nothing was noted.
    std::optional<std::filesystem::path> changedRecording() const;
    bool operator==(const InterruptedUpload& other) const;
};

// A file's modification time in nanoseconds since 1970; none when it cannot
// be read.
std::optional<std::int64_t> modificationTime(const std::filesystem::path& file);

// A video a save registered at the backend and did not finish, whose
// deletion (asked when the save was cancelled or retried) the backend has
// not answered yet.
struct UnansweredDeletion {
    std::string videoId;
    // A video whose movie is whole at the backend ("uploaded") is kept; a
    // video registered for a file as it was before it changed goes in any case.
    bool unlessUploaded = true;
    bool operator==(const UnansweredDeletion&) const = default;
};

class NeededRecordings;

class InterruptedUploads {
public:
    // Over `store` (required: one made without it stops the program there).
    // `needed`: the program's own list keeps the recordings of the saves not
    // yet made from the periodic sweep, in the application's needed
    // recordings, as it reads or writes; a list of a store of its own (none)
    // notes nothing.
    explicit InterruptedUploads(SecurePreferences* store, NeededRecordings* needed = nullptr);

    std::vector<InterruptedUpload> all() const;
    std::optional<InterruptedUpload> find(const std::filesystem::path& file) const;
    // Adds the entry, or replaces the one of the same file. False when the
    // store could not keep it (a locked keyring).
    bool remember(const InterruptedUpload& upload);
    // Hands `change` the entry of `file` (an empty one when there is none)
    // and remembers what it made of it, as remember() does, with one read and
    // at most one write of the store (each is a trip to the keyring). False
    // when the store could not keep it.
    bool update(const std::filesystem::path& file, const std::function<void(InterruptedUpload&)>& change);
    void forget(const std::filesystem::path& file);
    // Forgets the saves of this video: the user deleted it, so no later
    // start goes on with them (which would upload the deleted clip anew).
    void forgetVideo(const std::string& videoId);
    void forgetAll();

    // The deletions the backend has not answered yet: asked again until it
    // does (kept in the secure store under kUnansweredDeletionsKey).
    std::vector<UnansweredDeletion> unansweredDeletions() const;
    // Notes a deletion before it is asked for; once more is a no-op.
    void noteDeletion(const UnansweredDeletion& deletion);
    // The backend answered the deletion of this video.
    void deletionAnswered(const std::string& videoId);

    // The secure store's key of the list.
    static constexpr const char* kKey = kInterruptedUploadsKey;
    // Its name among the holders of needed recordings.
    static constexpr const char* kSavesHolder = "unfinished saves";

private:
    SecurePreferences& store() const;
    bool write(const std::vector<InterruptedUpload>& uploads);
    // The recordings the saves not yet made are made from stay out of the
    // periodic sweep (the program's own list, read or written).
    void noteNeededRecordings(const std::vector<InterruptedUpload>& uploads) const;
    SecurePreferences* store_;
    NeededRecordings* needed_;
};

}  // namespace pm
