#include "share/share_destination.h"

#include "share/destinations/backend/backend_destination.h"
#include "share/destinations/dropbox/dropbox_destination.h"

namespace pm {

const std::vector<ShareDestination>& shareDestinations() {
    // id, name, account, upload maker, analytics event, unfinished saves kept.
    static const std::vector<ShareDestination> destinations = {
        {kBackendDestination, "Pelmarot", &backendAccount, &makeBackendUpload, "PelmarotExport", true},
        {kDropboxDestination, "Dropbox", &dropboxAccount, &makeDropboxUpload, "DropboxExport", false},
    };
    return destinations;
}

const ShareDestination* findShareDestination(const std::string& id) {
    for (const auto& d : shareDestinations())
        if (d.id == id) return &d;
    return nullptr;
}

std::string uploadingMessage(const std::string& destination) {
    const auto* d = findShareDestination(destination);
    return "Uploading to " + (d ? d->name : destination) + "...";
}

namespace {
void unlinkFrom(std::size_t index, std::function<void()> done) {
    const auto& destinations = shareDestinations();
    if (index >= destinations.size()) {
        if (done) done();
        return;
    }
    destinations[index].authenticator().unlink(
        [index, done = std::move(done)]() mutable { unlinkFrom(index + 1, std::move(done)); });
}
}  // namespace

void unlinkShareAccounts(std::function<void()> done) { unlinkFrom(0, std::move(done)); }

}  // namespace pm
