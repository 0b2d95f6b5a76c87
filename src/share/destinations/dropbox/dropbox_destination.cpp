/*
 * Opens Dropbox as a share destination: a DropboxDestination owns one DropboxClient over the
 * context's keyring and settings, and a DropboxAuthenticator over that client, and its uploads are
 * DropboxShare uploads that read that client's credentials.
 */
#include "share/destinations/dropbox/dropbox_destination.h"

#include "share/destinations/dropbox/dropbox_account.h"
#include "share/destinations/dropbox/dropbox_share.h"

namespace pm {

std::shared_ptr<SharableClipType> makeDropboxUpload(UploadTarget target, const DropboxClient& client) {
    return DropboxShare::make(std::move(target.file), client);
}

namespace {

class DropboxDestination final : public OpenDestination {
public:
    explicit DropboxDestination(const DestinationContext& context) : client_(context.keys, context.settings) {
        account_.openURL = context.openURL;
    }
    Authenticator& account() override { return account_; }
    std::shared_ptr<SharableClipType> makeUpload(UploadTarget target) const override {
        return makeDropboxUpload(std::move(target), client_);
    }

private:
    DropboxClient client_;
    // Declared after client_ so that client_ is built first, since the authenticator keeps a
    // reference to it.
    DropboxAuthenticator account_{client_};
};

}  // namespace

std::unique_ptr<OpenDestination> openDropboxDestination(const DestinationContext& context) {
    return std::make_unique<DropboxDestination>(context);
}

}  // namespace pm
