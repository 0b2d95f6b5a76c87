#pragma once
// Pictures read out of a movie file into images: a still at a time, the
// movie's size, or every picture of a short movie.
#include <QImage>
#include <QSize>
#include <QString>
#include <filesystem>
#include <optional>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace pm {

// Converts `source` with `sws` (set up for `size` and the AVPixelFormat `format`) into a new
// image of `imageFormat`; a null image when memory runs out.
QImage convertedImage(SwsContext* sws, const AVFrame* source, QSize size, int format, QImage::Format imageFormat);

// The size of the movie's first video track; empty without one.
QSize movieVideoSize(const std::filesystem::path& movie);

// Reads the picture shown at `seconds` (the first frame at or after it).
std::optional<QImage> readFrame(const std::filesystem::path& movie, double seconds, double* actual = nullptr);

// Decodes every picture of a movie file, scaled to fit `box`. Empty when the
// file cannot be read.
std::vector<QImage> decodeMovieFrames(const QString& file, const QSize& box, double* frameDuration = nullptr);

}  // namespace pm
