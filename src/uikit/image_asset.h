#pragma once
// The image catalogue: every image a screen shows by name, and the image
// operations screens share (tinting, resizing).
#include <QImage>
#include <QSize>
#include <QString>

#include <optional>
#include <vector>

namespace pm {

// The catalogue's image names; the case names follow the images' names.
enum class ImageAsset {
#define PM_IMAGE_ASSET(name) name,
#include "uikit/image_asset_names.inc"
#undef PM_IMAGE_ASSET
};

// The image name of a case.
QString rawValue(ImageAsset asset);
// The case whose name equals `name` exactly (case-sensitive), else none.
std::optional<ImageAsset> imageAssetFromRawValue(const QString& name);
// Every case, in case order.
const std::vector<ImageAsset>& allImageAssets();

// The resource path of a case's drawing (":/uikit/...svg").
QString imageAssetPath(ImageAsset asset);
// The size of a case's image in points; an empty size when the catalogue
// lacks the image.
QSize imageAssetSize(ImageAsset asset);
// The image drawn at its own size in points for the given device pixel ratio
// (the QImage carries that ratio). A null image when the catalogue lacks it.
QImage loadAssetImage(ImageAsset asset, qreal devicePixelRatio = 1.0);
// As loadAssetImage, by name. A name that is not a case, or a case whose image
// the catalogue lacks, is a programming error: the program stops.
QImage requireAssetImage(const QString& name, qreal devicePixelRatio = 1.0);

// The image's shape filled flat with `color` (its alpha as the mask).
// A null image comes back unchanged.
QImage tinted(const QImage& image, const QColor& color);
// A new image of `size` points into which the image is drawn stretched;
// none when the image is null.
std::optional<QImage> resized(const QImage& image, const QSize& size);
// Resized keeping the aspect ratio so that it covers `size` in both
// directions: ratio = max(w'/w, h'/h), size = floor of the scaled size.
std::optional<QImage> resizedToFill(const QImage& image, const QSize& size);
// The image's size in points (pixels over its device pixel ratio).
QSizeF imagePointSize(const QImage& image);

// The image named `name` filled (source-atop) with `tint`, for use as the
// picture of a layer-like widget, at the screen's backing scale. A missing
// image writes "Image named <name> doesn't exist" to standard output and
// gives a null image.
QImage makeLayerImage(const QString& name, const std::optional<QColor>& tint, qreal backingScale = 1.0);

}  // namespace pm
