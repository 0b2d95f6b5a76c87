#pragma once
// The thumbnail pictures of a movie and the system's clipboard, which the save
// jobs and the share screen use. The application makes them once and hands
// them to the job maker and the share screen.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace pm {

class ThumbnailMaker {
public:
    virtual ~ThumbnailMaker() = default;
    // Writes "thumbnail.jpg" and "thumbnail_small.jpg" of the frame at
    // `seconds`; the completion runs on the main queue with the actual time and
    // both paths (empty texts when nothing was written).
    virtual void generate(
        double seconds,
        std::function<void(double actual, const std::string& large, const std::string& small)> completion) = 0;
};

class Pasteboard {
public:
    virtual ~Pasteboard() = default;
    virtual void clearContents() = 0;
    virtual void setString(const std::string& text) = 0;
};

struct ShareServices {
    // Makes the thumbnail maker of one movie file.
    std::function<std::shared_ptr<ThumbnailMaker>(const std::filesystem::path& movie)> makeThumbnails;
    std::shared_ptr<Pasteboard> pasteboard;
    // Tells the user that a saved clip's share link is now on the clipboard
    // (the link and the clip's name); none: nobody is told.
    std::function<void(const std::string& link, const std::string& clipName)> linkCopied;
};

}  // namespace pm
