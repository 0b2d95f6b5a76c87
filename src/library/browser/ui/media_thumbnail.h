#pragma once
// One cell of the "My videos" grid (244 x 210): the record's picture, name,
// creation date and, for a video shared with the user, who shared it; while
// the record is being saved, an overlay with the upload's progress or its
// failure. A selected cell turns blue and shows the duration and a menu
// button (Share, Delete, Finder; only Delete for a shared video).
#include <QColor>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library/media_list.h"
#include "share/share_destination.h"

namespace pm {

// The entries of a cell's menu; the value is the entry's identifier.
enum class MediaMenu { Share = 1, Delete = 2, Finder = 3 };

struct MediaMenuOption {
    QString identifier;  // "1", "2", "3"
    QString title;
    static MediaMenuOption make(MediaMenu entry);
    bool operator==(const MediaMenuOption&) const = default;
};

// Share, Delete and Finder for an own video; Delete only for a shared one.
std::vector<MediaMenuOption> mediaMenuOptions(bool sharedWithUser);

// What a cell shows of a record.
struct MediaThumbnailContent {
    QString name;
    QString created;
    QString picture;                      // the address to load; empty hides the picture
    std::optional<QString> from;          // "Shared by ..." for a video shared with the user
    bool overlay = false;                 // an export of the record is in the queue
    std::optional<QString> progressText;  // "42%" while it runs
    QString progressTitle;                // "Uploading to ..." or the failure
    bool progressBar = false;
    double progress = 0;
    std::optional<QString> duration;    // selected cells only
    std::vector<MediaMenuOption> menu;  // selected cells only
    int menuButtonWidth = 0;            // 35 when selected
    QColor background;
};

inline constexpr int kMediaThumbnailWidth = 244;
inline constexpr int kMediaThumbnailHeight = 210;
inline constexpr int kMediaMenuButtonWidth = 35;

// What the cell shows of the record's save while it is in the export queue.
struct MediaExportState {
    double progress = 0;  // 0 to 1
    bool failed = false;
    std::string destination = kBackendDestination;  // its id (share/share_destination.h)
    bool slower = false;  // the clip is being encoded again, which takes longer
    static std::optional<MediaExportState> of(const DisplayableMedia& media);
};

// The cell of a record (none: an empty cell); the save shown is the record's
// attached export unless one is given.
MediaThumbnailContent mediaThumbnailContent(const DisplayableMedia* media, bool selected);
MediaThumbnailContent mediaThumbnailContent(const DisplayableMedia* media, bool selected,
                                            const std::optional<MediaExportState>& exporting);

// Where the parts of a cell lie, within the cell's rectangle.
struct MediaThumbnailLayout {
    QRect picture, name, created, from, duration, menuButton, overlay;
    static MediaThumbnailLayout in(const QRect& cell);
};

}  // namespace pm
