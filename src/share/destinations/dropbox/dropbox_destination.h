#pragma once
// Dropbox as a destination: the account is linked in the browser
// (DropboxAuthenticator), and a clip goes to its folder with a shared link
// (DropboxShare).
#include <memory>

#include "share/share_destination.h"

namespace pm {

inline constexpr const char* kDropboxDestination = "dropbox";

// The one of the process, over the shared Dropbox client.
Authenticator& dropboxAccount();
// An upload of the target's file to the linked account.
std::shared_ptr<SharableClipType> makeDropboxUpload(UploadTarget target);

}  // namespace pm
