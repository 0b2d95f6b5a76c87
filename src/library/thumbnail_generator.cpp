/*
 * Makes a large and a small JPEG thumbnail from one frame of a movie. The generator reads the
 * movie's video size and creates a unique temporary folder once, when it is made. generate copies
 * those values into a task on the worker queue, reads the frame there, scales it twice with
 * scaledImage and writes both files. It then hands the frame's actual time and the two paths to
 * the completion on the main queue. The destructor deletes the folder with its contents.
 */
#include "library/thumbnail_generator.h"

#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <QImage>

#include "media/movie_frames.h"
#include "platform/dispatch.h"
#include "platform/folders.h"

namespace pm {

PixelSize videoSize(const std::filesystem::path& movie) {
    const QSize size = movieVideoSize(movie);
    return PixelSize{static_cast<double>(size.width()), static_cast<double>(size.height())};
}

// Worked case, a 1920×1080 frame: the large call gets factor 1 and returns the image unscaled. The
// small call gets maxWidth 1920×260/1080 ≈ 462.2 as its landscape target, so a factor of about
// 0.241 gives roughly 462×260. A 1080×1920 frame takes the portrait target 260 and gives about
// 146×260.
std::optional<QImage> scaledImage(const QImage& image, double maxWidth, double maxHeight) {
    if (image.isNull()) return std::nullopt;
    const float w = static_cast<float>(image.width());
    const float h = static_cast<float>(image.height());
    const float target = static_cast<float>(w > h ? maxWidth : maxHeight);
    // Capping the factor at 1 leaves a frame smaller than its target at its own size.
    const float factor = std::min(1.0f, target / std::max(w, h));
    const int nw = static_cast<int>(w * factor);
    const int nh = static_cast<int>(h * factor);
    // A very thin image can truncate to zero in one dimension, which yields none rather than an
    // empty picture.
    if (nw <= 0 || nh <= 0) return std::nullopt;
    if (nw == image.width() && nh == image.height()) return image;
    return image.scaled(nw, nh, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

std::shared_ptr<ThumbnailGenerator> ThumbnailGenerator::make(std::filesystem::path movie, Queue& workers) {
    return std::shared_ptr<ThumbnailGenerator>(new ThumbnailGenerator(std::move(movie), workers));
}

ThumbnailGenerator::ThumbnailGenerator(std::filesystem::path movie, Queue& workers)
    : movie_(std::move(movie)), workers_(workers) {
    dimension_ = videoSize(movie_);
    std::string pattern = (folders::temporaryDirectory() / "pelmarot-thumbnails-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the folder; if it fails, folder_ stays empty
    // and every generate call reports empty paths.
    if (char* made = ::mkdtemp(pattern.data())) folder_ = made;
}

ThumbnailGenerator::~ThumbnailGenerator() {
    std::error_code ec;
    // Errors go to ec, so a missing or undeletable folder does not throw from the destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

void ThumbnailGenerator::generate(double seconds,
                                  std::function<void(double, const std::string&, const std::string&)> completion) {
    std::weak_ptr<ThumbnailGenerator> weak = weak_from_this();
    // The members are copied so that the worker task reads its own values and not this object's.
    const auto movie = movie_;
    const auto dimension = dimension_;
    const auto folder = folder_;
    workers_.async([weak, movie, dimension, folder, seconds, completion] {
        double actual = seconds;
        std::string large, small;
        // Every return path calls finish, so the completion runs once, on the main queue, with
        // empty paths on any failure; actual and the paths are captured by value at that call.
        auto finish = [&] {
            mainQueue().async([completion, actual, large, small] {
                if (completion) completion(actual, large, small);
            });
        };
        // The lock only checks that the generator still exists when the work begins.
        if (!weak.lock() || folder.empty() || dimension.width <= 0 || dimension.height <= 0) return finish();
        auto frame = readFrame(movie, seconds, &actual);
        if (!frame) return finish();
        auto big = scaledImage(*frame, dimension.width, dimension.height);
        auto little = scaledImage(*frame, dimension.width * 260.0 / dimension.height, 260.0);
        if (!big || !little) return finish();
        const auto largePath = folder / "thumbnail.jpg";
        const auto smallPath = folder / "thumbnail_small.jpg";
        std::error_code ec;
        // Old files are removed first, so a failed save leaves no earlier picture behind in the
        // folder.
        std::filesystem::remove(largePath, ec);
        std::filesystem::remove(smallPath, ec);
        if (big->save(QString::fromStdString(largePath.string()), "JPEG")) large = largePath.string();
        if (little->save(QString::fromStdString(smallPath.string()), "JPEG")) small = smallPath.string();
        // The two paths are returned together or not at all: one failed save empties both.
        if (large.empty() || small.empty()) {
            large.clear();
            small.clear();
        }
        finish();
    });
}

}  // namespace pm
