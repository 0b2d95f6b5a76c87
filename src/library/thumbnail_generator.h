#pragma once
// The two JPEG thumbnails of a saved clip: "thumbnail.jpg" at the movie's size
// and "thumbnail_small.jpg" 260 pixels high, in a private temporary folder of
// the generator (removed with it).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "share/share_services.h"

class QImage;

namespace pm {

class Queue;

struct PixelSize {
    double width = 0;
    double height = 0;
    bool operator==(const PixelSize&) const = default;
};

// The displayed size of the movie's first video track; zero without one.
PixelSize videoSize(const std::filesystem::path& movie);

// The image scaled down to fit: the target is maxWidth for a landscape image,
// maxHeight otherwise; never enlarged. None for an empty image.
std::optional<QImage> scaledImage(const QImage& image, double maxWidth, double maxHeight);

class ThumbnailGenerator : public ThumbnailMaker, public std::enable_shared_from_this<ThumbnailGenerator> {
public:
    // The frame is read and the pictures written on `workers`.
    static std::shared_ptr<ThumbnailGenerator> make(std::filesystem::path movie, Queue& workers);
    ~ThumbnailGenerator() override;

    void generate(
        double seconds,
        std::function<void(double actual, const std::string& large, const std::string& small)> completion) override;

    PixelSize dimension() const { return dimension_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    ThumbnailGenerator(std::filesystem::path movie, Queue& workers);
    std::filesystem::path movie_;
    Queue& workers_;
    PixelSize dimension_;
    std::filesystem::path folder_;
};

}  // namespace pm
