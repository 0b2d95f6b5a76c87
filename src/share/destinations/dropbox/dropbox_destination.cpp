#include "share/destinations/dropbox/dropbox_destination.h"

#include "share/destinations/dropbox/dropbox_account.h"
#include "share/destinations/dropbox/dropbox_share.h"

namespace pm {

Authenticator& dropboxAccount() {
    static DropboxAuthenticator account(DropboxClient::shared());
    return account;
}

std::shared_ptr<SharableClipType> makeDropboxUpload(UploadTarget target) {
    return DropboxShare::make(std::move(target.file), DropboxClient::shared());
}

}  // namespace pm
