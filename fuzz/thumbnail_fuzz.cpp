// A picture of the grid's cells as the backend or a stored file hands it
// over (any format Qt reads): decoded to at most the cell's pixels, in
// bounded time and memory (scripts/fuzz.sh's -timeout and -rss_limit_mb).
#include <QByteArray>
#include <QGuiApplication>
#include <QImage>

#include <cstdint>
#include <cstdlib>

#include "library/browser/ui/thumbnail_cache.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    // The image plugins (JPEG, GIF, ...) are found through the application.
    static int argc = 1;
    static char name[] = "thumbnail_fuzz";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // The readers' complaints about damaged pictures would fill the log.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        return new QGuiApplication(argc, argv);
    }();
    (void)app;
    const QImage image =
        pm::ThumbnailCache::decode(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    if (image.isNull()) return 0;
    const QSize most = pm::ThumbnailCache::pictureSize();
    if (image.width() > most.width() || image.height() > most.height()) std::abort();
    if (image.format() != QImage::Format_ARGB32_Premultiplied) std::abort();
    return 0;
}
