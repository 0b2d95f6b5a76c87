/*
 * Registers the English texts of the "My videos" window under their keys in the shared
 * localized-string table, so that localized() can look them up. The view controller's constructor
 * and deleteQuestion both call addMediaBrowserStrings, so the texts are present before either one
 * reads them.
 */
#include "library/browser/ui/media_browser_strings.h"

#include <QHash>
#include <QString>

#include "uikit/localized.h"

namespace pm {

void addMediaBrowserStrings() {
    // The function-local static runs the lambda on the first call only, and C++ makes that
    // initialisation happen once even when threads race, so repeated calls never add the table
    // twice.
    static const bool added = [] {
        // Keys are looked up exactly as written, odd spellings included, so renaming a key here
        // means renaming it wherever localized() is called with it. The %1 and %2 placeholders are
        // filled with QString::arg by deleteQuestion. Both empty-library descriptions end with the
        // same words as NocontentLink, which showEmptyMessage passes as the link phrase.
        addLocalizedStrings({
            {QStringLiteral("MyVideos"), QStringLiteral("My Videos")},
            {QStringLiteral("SharedWithMe"), QStringLiteral("Shared with me")},
            {QStringLiteral("SearchResults"), QStringLiteral("Search Results")},
            {QStringLiteral("SearchPlaceholder"), QStringLiteral("Search")},
            {QStringLiteral("NoVideosTitle"), QStringLiteral("Nothing here yet")},
            {QStringLiteral("NosearchresultDescription"), QStringLiteral("No videos match your search.")},
            {QStringLiteral("NoSharedVideosFound"), QStringLiteral("Nobody has shared a video with you yet.")},
            {QStringLiteral("NovideosFounds"),
             QStringLiteral("Your recording is waiting in the studio: save a clip and it shows up here. Open menu")},
            {QStringLiteral("NocontentDescription"),
             QStringLiteral("The videos you save show up here. Record your screen from the menu: Open menu")},
            {QStringLiteral("NocontentLink"), QStringLiteral("Open menu")},
            {QStringLiteral("DeleteSingleItemTitle"), QStringLiteral("Delete video?")},
            {QStringLiteral("DeleteSingleItemDescription"),
             QStringLiteral("It is removed from My Videos and from your cloud library.")},
            {QStringLiteral("DeleteSharedItemDescription"),
             QStringLiteral("It is removed from your list on this computer; it stays with the person who shared it.")},
            {QStringLiteral("DeleteItemsTitle"), QStringLiteral("Delete %1 videos?")},
            {QStringLiteral("DeleteItemsDescription"),
             QStringLiteral("They are removed from your lists, and your own ones from your cloud library.")},
            {QStringLiteral("DeleteSharedItemsDescription"),
             QStringLiteral("They are removed from your list on this computer; they stay with the people who shared "
                            "them.")},
            {QStringLiteral("DeleteFileStays"), QStringLiteral("The file \"%1\" stays in \"%2\" on this computer.")},
            {QStringLiteral("DeleteFilesStay"), QStringLiteral("Their %1 files stay in \"%2\" on this computer.")},
            {QStringLiteral("Delete"), QStringLiteral("Delete")},
            {QStringLiteral("Share"), QStringLiteral("Share")},
            {QStringLiteral("Finder"), QStringLiteral("Show in Files")},
            {QStringLiteral("SharedBy"), QStringLiteral("Shared by %1")},
            {QStringLiteral("FailedVideoUpload"), QStringLiteral("Failed to upload the video")},
            {QStringLiteral("ExportReencoding"), QStringLiteral("Re-encoding, slower...")},
            {QStringLiteral("MediaInfoPlaybackErrorTitle"), QStringLiteral("Unable to play the video")},
        });
        // The value only gives the static something to hold.
        return true;
    }();
    (void)added;
}

}  // namespace pm
