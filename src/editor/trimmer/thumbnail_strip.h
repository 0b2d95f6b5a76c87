#pragma once
// The strip of thumbnails under the trimmer's handles. Given a movie it widens
// its content in proportion to the movie's length and fills a row of slots
// with pictures taken at even intervals. Pictures are read off the main
// thread by the installed reader and placed on the main thread; a new movie,
// or the strip going away, cancels the reads still pending.
#include <QImage>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "editor/trimmer/trimmer_geometry.h"

namespace pm {

// What the strip needs to know of a movie.
struct StripMovie {
    std::filesystem::path path;
    double durationSeconds = 0;
    double pictureWidth = 0;  // after rotation
    double pictureHeight = 0;
};

// Reads the picture at `seconds`, scaled to at most `maxSize`; runs off the main thread.
using StripFrameReader =
    std::function<std::optional<QImage>(const std::filesystem::path&, double seconds, QSize maxSize)>;

class AssetVideoScrollView : public QWidget {
    Q_OBJECT
public:
    explicit AssetVideoScrollView(QWidget* parent = nullptr);
    ~AssetVideoScrollView() override;

    double maxDuration = 15;
    void setFrameReader(StripFrameReader reader) { reader_ = std::move(reader); }
    // Rebuilds the row for the movie; false (row kept) when it has no picture size.
    bool loadThumbnails(const StripMovie& movie);
    // The horizontal scroll offset (the studio never scrolls it).
    double contentOffsetX() const { return 0; }
    double contentWidth() const { return layout_ ? layout_->contentWidth : width(); }
    const std::optional<StripLayout>& stripLayout() const { return layout_; }
    const std::vector<QImage>& thumbnails() const { return slots_; }
    int delivered() const { return delivered_; }
    // Stops the reads still pending (also done on destruction).
    void cancel();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void deliver(int generation, const QImage& image);
    StripFrameReader reader_;
    std::optional<StripLayout> layout_;
    std::vector<QImage> slots_;
    int delivered_ = 0;
    int generation_ = 0;
    std::shared_ptr<std::atomic<bool>> cancelled_;
    std::thread worker_;
};

}  // namespace pm
