#include "library/media_library.h"

#include <QGuiApplication>

#include "library/qt_pasteboard.h"
#include "library/thumbnail_generator.h"

namespace pm {

PelmarotMediaLibrary& PelmarotMediaLibrary::shared() {
    static PelmarotMediaLibrary* library = new PelmarotMediaLibrary();
    return *library;
}

PelmarotMediaLibrary::PelmarotMediaLibrary(std::optional<std::filesystem::path> storeFile) {
    installShareServices();
    localStorage_ = std::make_shared<CoreDataStorage>(std::move(storeFile));
    auto queue = ExportQueue::make(localStorage_);
    // Records of exports that were under way when the application last ended.
    localStorage_->flushTemporaryMedia();
    exportQueue_ = queue;
}

void PelmarotMediaLibrary::installShareServices() {
    auto& services = shareServices();
    if (!services.makeThumbnails)
        services.makeThumbnails = [](const std::filesystem::path& movie) -> std::shared_ptr<ThumbnailMaker> {
            return ThumbnailGenerator::make(movie);
        };
    if (!services.pasteboard && qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        services.pasteboard = std::make_shared<QtPasteboard>();
}

void PelmarotMediaLibrary::deleteItems(const std::vector<StorableItem>& items) { localStorage_->markDeleted(items); }

void PelmarotMediaLibrary::clean(std::function<void()> completion) { localStorage_->clean(std::move(completion)); }

}  // namespace pm
