/*
 * Turns one record of the videos grid into what its cell shows and where each part lies, without
 * painting anything. `mediaThumbnailContent` fills a `MediaThumbnailContent` from the record, its
 * selection and its save in the export queue. The save comes either from the record's own
 * `exporting()` through `MediaExportState::of` or from the caller. `MediaThumbnailLayout::in`
 * places the parts inside a cell rectangle, so the content and the layout can be combined by a
 * painter in any order.
 */
#include "library/browser/ui/media_thumbnail.h"

#include <algorithm>

#include "library/browser/ui/media_browser_strings.h"
#include "support/formats.h"
#include "uikit/localized.h"

namespace pm {

// The identifiers returned are the enum values as text, so a chosen entry's identifier maps back
// to its `MediaMenu` value.
MediaMenuOption MediaMenuOption::make(MediaMenu entry) {
    addMediaBrowserStrings();
    switch (entry) {
        case MediaMenu::Share: return {QStringLiteral("1"), localized("Share")};
        case MediaMenu::Delete: return {QStringLiteral("2"), localized("Delete")};
        case MediaMenu::Finder: return {QStringLiteral("3"), localized("Finder")};
    }
    // Reached only for a value outside the enum; the option then has an empty identifier and
    // title.
    return {};
}

std::vector<MediaMenuOption> mediaMenuOptions(bool sharedWithUser) {
    // A video shared with the user offers Delete alone, while an own video gets all three entries
    // in the order Share, Delete, Finder.
    if (sharedWithUser) return {MediaMenuOption::make(MediaMenu::Delete)};
    return {MediaMenuOption::make(MediaMenu::Share), MediaMenuOption::make(MediaMenu::Delete),
            MediaMenuOption::make(MediaMenu::Finder)};
}

std::optional<MediaExportState> MediaExportState::of(const DisplayableMedia& media) {
    auto item = media.exporting();
    // No export attached to the record means no overlay in the cell.
    if (!item) return std::nullopt;
    return MediaExportState{item->progress(), item->error().has_value(), item->shareLocation(),
                            item->pace() == ProgressPace::slower};
}

MediaThumbnailContent mediaThumbnailContent(const DisplayableMedia* media, bool selected) {
    // A null record passes no export state, since there is nothing to ask.
    return mediaThumbnailContent(media, selected, media ? MediaExportState::of(*media) : std::nullopt);
}

MediaThumbnailContent mediaThumbnailContent(const DisplayableMedia* media, bool selected,
                                            const std::optional<MediaExportState>& exporting) {
    addMediaBrowserStrings();
    MediaThumbnailContent c;
    // The selection alone decides the background and the menu button's width, so an empty selected
    // cell still turns blue and keeps its button.
    c.background = selected ? QColor(57, 64, 224) : QColor(Qt::transparent);
    c.menuButtonWidth = selected ? kMediaMenuButtonWidth : 0;
    if (!media) {
        // An empty cell has no sharer, so a selected one gets the own-video menu.
        if (selected) c.menu = mediaMenuOptions(false);
        return c;
    }
    c.name = QString::fromStdString(media->name());
    c.created = QString::fromStdString(media->createdDate());
    c.picture = QString::fromStdString(media->thumbnailPath());
    const auto sharer = media->sharedBy();
    if (sharer) c.from = localized("SharedBy").arg(QString::fromStdString(*sharer));
    if (exporting) {
        c.overlay = true;
        // Progress outside 0 to 1 is clamped so the percentage and the bar's fill stay within the
        // bar.
        c.progress = std::clamp(exporting->progress, 0.0, 1.0);
        if (exporting->failed) {
            c.progressTitle = localized("FailedVideoUpload");
        } else {
            // The cast truncates, so 0.426 shows as "42%" and 0.999 shows as "99%"; a failed save
            // shows only its title, with no text or bar.
            c.progressText = QString::number(static_cast<int>(c.progress * 100)) + QStringLiteral("%");
            // A render that encodes every picture again says so: it takes
            // minutes where a copy takes seconds.
            c.progressTitle = exporting->slower ? localized("ExportReencoding")
                                                : QString::fromStdString(uploadingMessage(exporting->destination));
            c.progressBar = true;
        }
    }
    if (selected) {
        c.duration = QString::fromStdString(durationText(media->duration()));
        // A shared record, marked by a sharer, gets only Delete.
        c.menu = mediaMenuOptions(sharer.has_value());
    }
    return c;
}

MediaThumbnailLayout MediaThumbnailLayout::in(const QRect& cell) {
    MediaThumbnailLayout l;
    const int x = cell.x(), y = cell.y(), w = cell.width();
    // For a cell at (0,0), 244 wide: picture (8,8,228,138); name width 244-20-35 = 189, leaving
    // room for the menu button at x = 244-8-35 = 201; duration box at (235-70, 145-26) =
    // (165,119), inside the picture's bottom right.
    l.picture = QRect(x + 8, y + 8, w - 16, 138);
    l.overlay = l.picture;
    l.name = QRect(x + 10, y + 152, w - 20 - kMediaMenuButtonWidth, 20);
    l.created = QRect(x + 10, y + 172, w - 20, 16);
    l.from = QRect(x + 10, y + 188, w - 20, 16);
    l.duration = QRect(l.picture.right() - 70, l.picture.bottom() - 26, 64, 20);
    l.menuButton = QRect(x + w - 8 - kMediaMenuButtonWidth, y + 150, kMediaMenuButtonWidth, 24);
    return l;
}

}  // namespace pm
