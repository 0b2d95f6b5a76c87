#include "share/destinations/backend/backend_destination.h"

#include "share/destinations/backend/cloud_share.h"

namespace pm {

std::shared_ptr<SharableClipType> makeBackendUpload(UploadTarget target) {
    auto upload = PelmarotCloudShare::make(std::move(target.file), std::move(target.video), std::move(target.account));
    upload->sessionOpened = std::move(target.sessionOpened);
    return upload;
}

}  // namespace pm
