#pragma once
// Dropbox as a destination: the account is linked in the browser
// (DropboxAuthenticator), and a clip goes to its folder with a shared link
// (DropboxShare).
#include <memory>

#include "share/share_destination.h"

namespace pm {

class DropboxClient;

inline constexpr const char* kDropboxDestination = "dropbox";
// The start of the sign-in's redirects: "db-" + the app key + "://".
inline constexpr const char* kDropboxRedirectScheme = "db-";

// An upload of the target's file to the account linked through `client`
// (which outlives the upload).
std::shared_ptr<SharableClipType> makeDropboxUpload(UploadTarget target, const DropboxClient& client);

// Its account for one run: the Dropbox client over the context's keyring and
// settings, its sign-in opening its page with the context's browser.
std::unique_ptr<OpenDestination> openDropboxDestination(const DestinationContext& context);

// Its entry of shareDestinations(): linked in the browser, its unfinished
// saves not kept, its videos not in the backend's storage.
inline constexpr ShareDestination kDropboxShareDestination{
    .id = kDropboxDestination,
    .name = "Dropbox",
    .redirectScheme = kDropboxRedirectScheme,
    .analyticsEvent = "DropboxExport",
    .keepsUnfinished = false,
    .keptAtBackend = false,
    .open = &openDropboxDestination,
};

}  // namespace pm
