#pragma once
// The pictures of the grid's cells: read off the main thread (a stored file,
// or an https address of the cloud library; http only on this computer),
// cut to what the cell shows of them, scaled down (never up) to the cell, and
// kept in a bounded memory cache so that scrolling back shows them without
// reading them again. A failed address is remembered and not asked again.
// Main thread only.
#include <QHash>
#include <QImage>
#include <QObject>
#include <QSet>
#include <QSize>
#include <QString>

#include <cstddef>
#include <list>
#include <memory>

namespace pm::http {
class Session;
}

namespace pm {

class Queue;

class ThumbnailCache : public QObject {
    Q_OBJECT
public:
    // At most `maxBytes` of decoded pictures stay in memory; the addresses
    // of the cloud library are asked through `session`; files are read and
    // pictures decoded on `workers`.
    ThumbnailCache(http::Session& session, Queue& workers, std::size_t maxBytes = std::size_t{96} * 1024 * 1024,
                   QObject* parent = nullptr);
    ~ThumbnailCache() override;

    // The largest picture kept: the cell's picture area (228 x 138) at twice
    // its size.
    static QSize pictureSize() { return {456, 276}; }
    // The largest file or reply read.
    static constexpr std::size_t kMaxSourceBytes = std::size_t{16} * 1024 * 1024;
    // The largest picture decoded: a side longer than this, or more pixels
    // than an 8K picture has, is refused (a few bytes can claim any size).
    static constexpr int kMaxSourceSide = 16384;
    static constexpr qint64 kMaxSourcePixels = qint64{7680} * 4320;
    // The most scans of a JPEG decoded (a progressive one has about ten).
    static constexpr int kMaxJpegScans = 100;

    // The picture of an address when it is in memory; otherwise a null
    // image, and the address is read once (loaded() follows).
    QImage image(const QString& address);
    bool contains(const QString& address) const { return entries_.contains(address); }
    bool failed(const QString& address) const { return failed_.contains(address); }
    int loadsStarted() const { return loadsStarted_; }
    std::size_t bytes() const { return bytes_; }
    int count() const { return static_cast<int>(entries_.size()); }

    // Whether an address may be read: an absolute file path, an https
    // address, or an http address on the loopback interface.
    static bool isReadableAddress(const QString& address);
    // Decodes the part of a picture that its cell shows (the middle of it
    // with the cell's shape), at most pictureSize(); a null image when the
    // bytes are no picture or claim an absurd size (any thread).
    static QImage decode(const QByteArray& bytes);

signals:
    void loaded(const QString& address);

private:
    void start(const QString& address);
    void finish(const QString& address, QImage image);
    void touch(const QString& address);

    struct Entry {
        QImage image;
        std::list<QString>::iterator order;
    };
    http::Session& session_;
    Queue& workers_;
    QHash<QString, Entry> entries_;
    std::list<QString> order_;  // most recent first
    QSet<QString> loading_;
    QSet<QString> failed_;
    std::size_t maxBytes_;
    std::size_t bytes_ = 0;
    int loadsStarted_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pm
