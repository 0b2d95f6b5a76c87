#include "library/browser/ui/thumbnail_cache.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QUrl>

#include <algorithm>

#include "platform/dispatch.h"
#include "platform/http/http_client.h"
#include "support/log.h"

namespace pm {

namespace {
std::size_t imageBytes(const QImage& image) { return static_cast<std::size_t>(image.sizeInBytes()); }

// The scans of a JPEG (its start-of-scan markers), counted up to its end
// marker, at most `most + 1`: a progressive picture refines the whole
// picture with each scan, so a few hundred bytes of repeated scans cost as
// much as a picture each. Entropy-coded data and stray bytes are passed to
// the next marker as the decoder does; every other segment by its length.
int jpegScans(const QByteArray& bytes, int most) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    const auto n = static_cast<std::size_t>(bytes.size());
    int scans = 0;
    std::size_t i = 2;  // after the start-of-image marker
    while (scans <= most) {
        // A marker: 0xff (and any fill bytes 0xff), then a code other than 0.
        while (i + 1 < n && !(p[i] == 0xff && p[i + 1] != 0x00 && p[i + 1] != 0xff)) ++i;
        if (i + 1 >= n) break;
        const unsigned code = p[i + 1];
        i += 2;
        if (code == 0xd9) break;                                       // end of image
        if ((code >= 0xd0 && code <= 0xd8) || code == 0x01) continue;  // no length
        if (i + 2 > n) break;
        if (code == 0xda) ++scans;
        i += std::max<std::size_t>(2, (std::size_t{p[i]} << 8) | p[i + 1]);
    }
    return scans;
}

bool isJpeg(const QByteArray& bytes) { return bytes.startsWith(QByteArrayLiteral("\xff\xd8")); }
}  // namespace

ThumbnailCache::ThumbnailCache(http::Session& session, Queue& workers, std::size_t maxBytes, QObject* parent)
    : QObject(parent), session_(session), workers_(workers), maxBytes_(maxBytes) {}

ThumbnailCache::~ThumbnailCache() { *alive_ = false; }

bool ThumbnailCache::isReadableAddress(const QString& address) {
    if (address.isEmpty()) return false;
    if (address.startsWith(QLatin1Char('/'))) return true;
    const std::string text = address.toStdString();
    return http::isPermittedURL(text);
}

QImage ThumbnailCache::decode(const QByteArray& bytes) {
    // A decoder's work must follow from the picture's size: a JPEG of more
    // scans than any encoder writes is refused before it is decoded.
    if (isJpeg(bytes) && jpegScans(bytes, kMaxJpegScans) > kMaxJpegScans) return {};
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // A vector picture's drawing costs what its contents ask (and it may hold
    // pictures of its own): the cells' pictures are photographs.
    if (reader.format().startsWith("svg")) return {};
    reader.setAutoTransform(true);
    // What the decoders may allocate (in MiB): a picture of the largest size
    // taken, four bytes a pixel.
    reader.setAllocationLimit(static_cast<int>(kMaxSourcePixels * 4 / (qint64{1} << 20)) + 1);
    // The size the header claims, before anything is decoded.
    const QSize stored = reader.size();
    if (!stored.isValid() || stored.width() > kMaxSourceSide || stored.height() > kMaxSourceSide ||
        qint64{stored.width()} * stored.height() > kMaxSourcePixels)
        return {};
    // The cell shows the middle of the picture with the cell's shape: only
    // that part is kept, scaled down to the cell when it is larger; a
    // smaller one is kept as it is (painting scales it up). The clip and
    // the scaled size are in the picture's stored orientation, which the
    // reader turns upright last.
    QSize cell = pictureSize();
    if (reader.transformation() & QImageIOHandler::TransformationRotate90) cell.transpose();
    const QSize shown = cell.scaled(stored, Qt::KeepAspectRatio).expandedTo(QSize(1, 1)).boundedTo(stored);
    reader.setClipRect(
        QRect(QPoint((stored.width() - shown.width()) / 2, (stored.height() - shown.height()) / 2), shown));
    if (shown.width() > cell.width() || shown.height() > cell.height()) reader.setScaledSize(cell);
    QImage image = reader.read();
    if (image.isNull()) return {};
    // A reader that decoded more than it was asked for is not trusted either.
    if (image.width() > pictureSize().width() || image.height() > pictureSize().height())
        image = image.scaled(pictureSize(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QImage ThumbnailCache::image(const QString& address) {
    auto it = entries_.find(address);
    if (it != entries_.end()) {
        touch(address);
        return it->image;
    }
    if (!loading_.contains(address) && !failed_.contains(address)) start(address);
    return {};
}

void ThumbnailCache::touch(const QString& address) {
    auto it = entries_.find(address);
    if (it == entries_.end()) return;
    order_.erase(it->order);
    order_.push_front(address);
    it->order = order_.begin();
}

void ThumbnailCache::start(const QString& address) {
    if (!isReadableAddress(address)) {
        failed_.insert(address);
        return;
    }
    loading_.insert(address);
    ++loadsStarted_;
    std::weak_ptr<bool> alive = alive_;
    auto done = [this, alive, address](QImage image) {
        mainQueue().async([this, alive, address, image = std::move(image)]() mutable {
            if (alive.lock()) finish(address, std::move(image));
        });
    };
    if (address.startsWith(QLatin1Char('/'))) {
        workers_.async([address, done] {
            QFile file(address);
            QImage image;
            if (file.open(QIODevice::ReadOnly) && file.size() <= static_cast<qint64>(kMaxSourceBytes))
                image = decode(file.read(static_cast<qint64>(kMaxSourceBytes)));
            done(std::move(image));
        });
        return;
    }
    http::Request request;
    request.url = address.toStdString();
    request.maxReplyBytes = kMaxSourceBytes;
    request.timeoutSeconds = 30;
    session_.send(std::move(request), [done, workers = &workers_](const http::Response& response) {
        if (!response.status || *response.status != 200 || response.body.empty()) {
            done({});
            return;
        }
        auto bytes = std::make_shared<QByteArray>(reinterpret_cast<const char*>(response.body.data()),
                                                  static_cast<qsizetype>(response.body.size()));
        workers->async([bytes, done] { done(decode(*bytes)); });
    });
}

void ThumbnailCache::finish(const QString& address, QImage image) {
    loading_.remove(address);
    if (image.isNull()) {
        // The first failure is told, then one in a hundred: a library whose
        // pictures are all out of reach would fill the log otherwise.
        if (failed_.size() % 100 == 0)
            spdlog::info("[MediaBrowser] A thumbnail could not be read ({} so far)", failed_.size() + 1);
        failed_.insert(address);
        emit loaded(address);
        return;
    }
    const std::size_t size = imageBytes(image);
    // The least recently shown pictures make room.
    while (!order_.empty() && bytes_ + size > maxBytes_) {
        const QString oldest = order_.back();
        order_.pop_back();
        auto it = entries_.find(oldest);
        if (it != entries_.end()) {
            bytes_ -= imageBytes(it->image);
            entries_.erase(it);
        }
    }
    order_.push_front(address);
    entries_.insert(address, Entry{std::move(image), order_.begin()});
    bytes_ += size;
    emit loaded(address);
}

}  // namespace pm
