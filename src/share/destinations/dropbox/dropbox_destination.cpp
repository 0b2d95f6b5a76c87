#include "share/destinations/dropbox/dropbox_destination.h"

#include "share/destinations/dropbox/dropbox_share.h"

namespace pm {

std::shared_ptr<SharableClipType> makeDropboxUpload(UploadTarget target, const DropboxClient& client) {
    return DropboxShare::make(std::move(target.file), client);
}

}  // namespace pm
