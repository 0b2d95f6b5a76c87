/*
 * Maps catalogue cases to names and SVG resource paths, and renders them into QImages that carry a
 * device pixel ratio. The case list comes from the same names include as the enum, so a case's
 * integer value indexes names(). Lookup by name goes through a hash built on first use. The resize
 * and tint helpers work in points and keep the source's pixel ratio.
 */
#include "uikit/image_asset.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QSvgRenderer>

#include <cmath>

#include "support/console.h"
#include "uikit/kit.h"

namespace pm {
namespace {

// The PM_IMAGE_ASSET expansion lists the names in the enum's own order, which rawValue and both
// reverse tables depend on.
const std::vector<QString>& names() {
    static const std::vector<QString> list = {
#define PM_IMAGE_ASSET(name) QStringLiteral(#name),
#include "uikit/image_asset_names.inc"
#undef PM_IMAGE_ASSET
    };
    return list;
}

}  // namespace

// Uses vector::at, so a value outside the enum's range throws std::out_of_range.
QString rawValue(ImageAsset asset) { return names().at(static_cast<size_t>(asset)); }

std::optional<ImageAsset> imageAssetFromRawValue(const QString& name) {
    static const QHash<QString, ImageAsset> index = [] {
        QHash<QString, ImageAsset> h;
        for (size_t i = 0; i < names().size(); ++i) h.insert(names()[i], static_cast<ImageAsset>(i));
        return h;
    }();
    auto it = index.constFind(name);
    if (it == index.constEnd()) return std::nullopt;
    return *it;
}

const std::vector<ImageAsset>& allImageAssets() {
    static const std::vector<ImageAsset> all = [] {
        std::vector<ImageAsset> v;
        for (size_t i = 0; i < names().size(); ++i) v.push_back(static_cast<ImageAsset>(i));
        return v;
    }();
    return all;
}

QString imageAssetPath(ImageAsset asset) {
    return QStringLiteral(":/uikit/resources/images/") + rawValue(asset) + QStringLiteral(".svg");
}

QSize imageAssetSize(ImageAsset asset) {
    initUikitResources();
    QSvgRenderer renderer(imageAssetPath(asset));
    if (!renderer.isValid()) return {};
    return renderer.defaultSize();
}

QImage loadAssetImage(ImageAsset asset, qreal devicePixelRatio) {
    initUikitResources();
    QSvgRenderer renderer(imageAssetPath(asset));
    if (!renderer.isValid()) return {};
    const QSize points = renderer.defaultSize();
    if (points.isEmpty()) return {};
    const qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    QImage image(QSize(int(std::ceil(points.width() * dpr)), int(std::ceil(points.height() * dpr))),
                 QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        renderer.render(&p, QRectF(QPointF(0, 0), QSizeF(image.size())));
    }
    image.setDevicePixelRatio(dpr);
    return image;
}

QImage requireAssetImage(const QString& name, qreal devicePixelRatio) {
    const auto asset = imageAssetFromRawValue(name);
    if (!asset) uikitProgrammingError(QStringLiteral("No image named \"%1\" in the image catalogue").arg(name));
    QImage image = loadAssetImage(*asset, devicePixelRatio);
    if (image.isNull()) uikitProgrammingError(QStringLiteral("The image catalogue lacks \"%1\"").arg(name));
    return image;
}

QSizeF imagePointSize(const QImage& image) {
    const qreal dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1.0;
    return QSizeF(image.width() / dpr, image.height() / dpr);
}

// SourceIn keeps the colour only where the drawn image has alpha. The fill rectangle is in points
// because the painter scales by the image's pixel ratio, so it covers every pixel.
QImage tinted(const QImage& image, const QColor& color) {
    if (image.isNull()) return image;
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(image.devicePixelRatio());
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.drawImage(QPointF(0, 0), image);
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRectF(QPointF(0, 0), imagePointSize(image)), color);
    return out;
}

// size is in points. The pixel size is size × ratio, rounded up, so 50×50 at ratio 2 gives 100×100
// pixels. An empty size gives none.
std::optional<QImage> resized(const QImage& image, const QSize& size) {
    if (image.isNull() || size.isEmpty()) return std::nullopt;
    const qreal dpr = image.devicePixelRatio() > 0 ? image.devicePixelRatio() : 1.0;
    QImage out(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))),
               QImage::Format_ARGB32_Premultiplied);
    out.setDevicePixelRatio(dpr);
    out.fill(Qt::transparent);
    QPainter p(&out);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(QRectF(QPointF(0, 0), QSizeF(size)), image);
    return out;
}

// A 200×100-point image filling 50×50 gets ratio max(0.25, 0.5) = 0.5 and becomes 100×50, covering
// the target with the excess on the long side.
std::optional<QImage> resizedToFill(const QImage& image, const QSize& size) {
    if (image.isNull()) return std::nullopt;
    const QSizeF own = imagePointSize(image);
    const double ratio = std::max(size.width() / own.width(), size.height() / own.height());
    return resized(image, QSize(int(std::floor(own.width() * ratio)), int(std::floor(own.height() * ratio))));
}

// An unknown name and a catalogue file that does not load are handled the same way: a console line
// and a null image, never a stop.
QImage makeLayerImage(const QString& name, const std::optional<QColor>& tint, qreal backingScale) {
    const auto asset = imageAssetFromRawValue(name);
    QImage image = asset ? loadAssetImage(*asset, backingScale > 0 ? backingScale : 1.0) : QImage();
    if (image.isNull()) {
        consoleOut("Image named %s doesn't exist\n", name.toUtf8().constData());
        return {};
    }
    QPainter p(&image);
    // SourceAtop paints the tint only over pixels that already have alpha and keeps their alpha,
    // so the shape stays the same. With no tint the shape is filled black.
    p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    p.fillRect(QRectF(QPointF(0, 0), imagePointSize(image)), tint.value_or(QColor(Qt::black)));
    return image;
}

}  // namespace pm
