#include "share/share_accounts.h"

#include "share/destinations/dropbox/dropbox_destination.h"

namespace pm {

Authenticator* ShareAccounts::account(std::string_view id) {
    if (id == kBackendDestination) return &backend_;
    if (id == kDropboxDestination) return &dropboxAccount_;
    return nullptr;
}

std::shared_ptr<SharableClipType> ShareAccounts::makeUpload(std::string_view id, UploadTarget target) const {
    if (id == kBackendDestination) return makeBackendUpload(std::move(target));
    if (id == kDropboxDestination) return makeDropboxUpload(std::move(target), dropbox_);
    return nullptr;
}

void ShareAccounts::unlinkAll(std::function<void()> done) { unlinkFrom(0, std::move(done)); }

void ShareAccounts::unlinkFrom(std::size_t index, std::function<void()> done) {
    const auto destinations = shareDestinations();
    if (index >= destinations.size()) {
        if (done) done();
        return;
    }
    Authenticator* next = account(destinations[index].id);
    if (!next) {
        unlinkFrom(index + 1, std::move(done));
        return;
    }
    next->unlink([this, index, done = std::move(done)]() mutable { unlinkFrom(index + 1, std::move(done)); });
}

}  // namespace pm
