/*
 * Builds uploads to the backend and opens the backend as a share destination. makeBackendUpload
 * stops the program when the target lacks settings or an account. Otherwise it hands the file,
 * video, account and settings to the cloud uploader and passes on the target's session-opened
 * callback. The destination's account always reports itself connected.
 */
#include "share/destinations/backend/backend_destination.h"

#include "share/destinations/backend/cloud_share.h"
#include "support/unwrap.h"

namespace pm {

std::shared_ptr<SharableClipType> makeBackendUpload(UploadTarget target) {
    if (!target.settings) fatalError("An upload to the backend was made without the settings: UploadTarget::settings");
    // A programming error: the upload would go without a token.
    if (!target.account) fatalError("An upload to the backend was made without its account: UploadTarget::account");
    auto upload =
        PelmarotCloudShare::make(std::move(target.file), std::move(target.video), *target.account, *target.settings);
    // The callback is set right after make() and before the caller can start the upload, so it is
    // in place by the time a session address arrives.
    upload->sessionOpened = std::move(target.sessionOpened);
    return upload;
}

namespace {

class BackendDestination final : public OpenDestination {
public:
    Authenticator& account() override { return account_; }
    std::shared_ptr<SharableClipType> makeUpload(UploadTarget target) const override {
        return makeBackendUpload(std::move(target));
    }

private:
    PelemarotAuthenticator account_;
};

}  // namespace

std::unique_ptr<OpenDestination> openBackendDestination(const DestinationContext&) {
    return std::make_unique<BackendDestination>();
}

}  // namespace pm
