// What a cell of the "My videos" grid shows of a record: the overlay of a
// save under way or failed, the duration and the menu of a selected cell.
#include <gtest/gtest.h>

#include "library/browser/ui/media_browser_strings.h"
#include "library/browser/ui/media_thumbnail.h"
#include "share/destinations/dropbox/dropbox_destination.h"
#include "support/formats.h"
#include "support/scratch_settings.h"
#include "uikit/localized.h"

namespace pm {
namespace {

// Builds a SharedVideo with a fixed creation time, so that only the name, the optional duration
// and the optional sharer differ between the records the tests make.
SharedVideo video(const std::string& name, std::optional<double> duration = std::nullopt,
                  std::optional<std::string> sharedBy = std::nullopt) {
    SharedVideo v;
    v.nameValue = name;
    v.durationValue = duration;
    v.sharedByValue = std::move(sharedBy);
    v.createdAtValue = "2026-03-01T10:00:00.000+0000";
    return v;
}

// Flattens each menu option to "identifier:title", so one equality check compares identifiers,
// titles and their order together, e.g. {"1:Share", "2:Delete"}.
std::vector<QString> titles(const std::vector<MediaMenuOption>& options) {
    std::vector<QString> out;
    for (const auto& o : options) out.push_back(o.identifier + ":" + o.title);
    return out;
}

TEST(MediaThumbnail, OverlayShowsTheProgressOfARunningSaveOrItsFailure) {
    addMediaBrowserStrings();
    // Each case gives an optional progress (none means no export state is passed at all), the
    // failed and slower flags, and the overlay, percent text, title and bar it expects.
    struct Case {
        const char* name;
        std::optional<double> progress;  // none: no export
        bool failed;
        bool slower;
        bool overlay;
        std::optional<QString> progressText;
        QString progressTitle;
        bool bar;
    };
    const QString uploading = QString::fromStdString(uploadingMessage(kBackendDestination));
    const QString reencoding = localized("ExportReencoding");
    // The percent is truncated, not rounded: 0.425 is expected as "42%" and 0.999 as "99%". A
    // failed state shows neither a percent nor a bar, whatever its progress or slower flag, and
    // its title is the failure text rather than the re-encoding one.
    const std::vector<Case> cases = {
        {"no export", std::nullopt, false, false, false, std::nullopt, QString(), false},
        {"just started", 0.0, false, false, true, QStringLiteral("0%"), uploading, true},
        {"under way, truncated", 0.425, false, false, true, QStringLiteral("42%"), uploading, true},
        {"almost done", 0.999, false, false, true, QStringLiteral("99%"), uploading, true},
        {"encoded again, slower", 0.2, false, true, true, QStringLiteral("20%"), reencoding, true},
        {"failed", 0.6, true, false, true, std::nullopt, localized("FailedVideoUpload"), false},
        {"failed while encoding again", 0.6, true, true, true, std::nullopt, localized("FailedVideoUpload"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayableMediaItem item(video("Clip"), test::scratchSettings());
        std::optional<MediaExportState> state;
        // A state is built only when a progress is given, so the "no export" case hands nullopt
        // and expects no overlay and an empty title.
        if (c.progress) state = MediaExportState{*c.progress, c.failed, kBackendDestination, c.slower};
        const auto content = mediaThumbnailContent(&item, false, state);
        EXPECT_EQ(content.overlay, c.overlay);
        EXPECT_EQ(content.progressText, c.progressText);
        EXPECT_EQ(content.progressTitle, c.progressTitle);
        EXPECT_EQ(content.progressBar, c.bar);
    }
    // These pin the English wording, because the cases above compare against the same localized
    // values and so would pass with any wording.
    EXPECT_EQ(uploading, QStringLiteral("Uploading to Pelmarot..."));
    EXPECT_EQ(reencoding, QStringLiteral("Re-encoding, slower..."));
    // A record's own export: a save that has not begun shows 0%.
    DisplayableMediaItem item(video("Clip"), test::scratchSettings());
    // Here no state is handed to mediaThumbnailContent; the ExportItem set on the record itself is
    // expected to give 0% and the upload message of its own destination, Dropbox here rather than
    // the backend.
    item.setExporting(std::make_shared<ExportItem>(std::vector<VideoClipPtr>{}, std::nullopt, "/tmp/x.mp4",
                                                   kDropboxDestination, "x", ExportIdentifier{}, true));
    const auto own = mediaThumbnailContent(&item, false);
    EXPECT_EQ(own.progressText, QStringLiteral("0%"));
    EXPECT_EQ(own.progressTitle, QString::fromStdString(uploadingMessage(kDropboxDestination)));
    EXPECT_EQ(localized("FailedVideoUpload"), QStringLiteral("Failed to upload the video"));
}

TEST(MediaThumbnail, SelectedCellsShowTheDurationAndTheirMenu) {
    // 3725 seconds is 1 h 2 min 5 s, expected below as " 1:02:05 ". The shared record's 65 seconds
    // is expected as " 1:05 ", with no hour field.
    DisplayableMediaItem own(video("Mine", 3725), test::scratchSettings());
    DisplayableMediaItem shared(video("Theirs", 65, "ana@example.com"), test::scratchSettings());

    // An unselected cell shows its name only: no duration, an empty menu, a zero-width menu
    // button, no sharer line and a fully transparent background.
    const auto plain = mediaThumbnailContent(&own, false);
    EXPECT_EQ(plain.name, QStringLiteral("Mine"));
    EXPECT_FALSE(plain.duration);
    EXPECT_TRUE(plain.menu.empty());
    EXPECT_EQ(plain.menuButtonWidth, 0);
    EXPECT_FALSE(plain.from);
    EXPECT_EQ(plain.background.alpha(), 0);

    const auto selected = mediaThumbnailContent(&own, true);
    EXPECT_EQ(selected.duration, QStringLiteral(" 1:02:05 "));
    EXPECT_EQ(selected.menuButtonWidth, 35);
    EXPECT_EQ(selected.background, QColor(57, 64, 224));
    // The own record's menu has identifiers 1 to 3 for Share, Delete and Finder. The shared record
    // below keeps only Delete, still numbered 2, so identifiers are not renumbered when options
    // drop out.
    EXPECT_EQ(titles(selected.menu), (std::vector<QString>{QStringLiteral("1:") + localized("Share"),
                                                           QStringLiteral("2:") + localized("Delete"),
                                                           QStringLiteral("3:") + localized("Finder")}));

    const auto theirs = mediaThumbnailContent(&shared, true);
    EXPECT_EQ(theirs.duration, QStringLiteral(" 1:05 "));
    EXPECT_EQ(theirs.from, QStringLiteral("Shared by ana@example.com"));
    EXPECT_EQ(titles(theirs.menu), std::vector<QString>{QStringLiteral("2:") + localized("Delete")});

    // A selected record without a duration shows kMissingDurationText in place of a formatted
    // time.
    DisplayableMediaItem noDuration(video("None"), test::scratchSettings());
    EXPECT_EQ(mediaThumbnailContent(&noDuration, true).duration, QString::fromUtf8(kMissingDurationText));
}

TEST(MediaThumbnail, ARecordWithoutAPictureShowsNone) {
    SharedVideo v = video("Clip");
    DisplayableMediaItem none(v, test::scratchSettings());
    EXPECT_TRUE(mediaThumbnailContent(&none, false).picture.isEmpty());
    // With both pictures set the small one is expected; with neither, the picture is empty.
    v.thumbnailPath = "https://cdn.example/large.jpg";
    v.smallThumbnailPath = "https://cdn.example/small.jpg";
    DisplayableMediaItem both(v, test::scratchSettings());
    EXPECT_EQ(mediaThumbnailContent(&both, false).picture, QStringLiteral("https://cdn.example/small.jpg"));
}

}  // namespace
}  // namespace pm
