/*
 * Keeps one opened destination per entry of shareDestinations(), in its order, finds them by id,
 * and unlinks them one after another, each completion starting the next.
 */
#include "share/share_accounts.h"

namespace pm {

ShareAccounts::ShareAccounts(KeyStore& keys, const UserDefaults& settings,
                             std::function<bool(const std::string& url)> openURL) {
    const DestinationContext context{keys, settings, std::move(openURL)};
    // An entry without an opener keeps a null slot, so positions still match the list.
    for (const auto& d : shareDestinations()) open_.push_back(d.open ? d.open(context) : nullptr);
}

OpenDestination* ShareAccounts::find(std::string_view id) const {
    const auto destinations = shareDestinations();
    // Positions in open_ match the list's; the open_.size() bound guards a list longer than open_.
    for (std::size_t i = 0; i < destinations.size() && i < open_.size(); ++i)
        if (destinations[i].id == id) return open_[i].get();
    return nullptr;
}

Authenticator* ShareAccounts::account(std::string_view id) {
    auto* destination = find(id);
    return destination ? &destination->account() : nullptr;
}

std::shared_ptr<SharableClipType> ShareAccounts::makeUpload(std::string_view id, UploadTarget target) const {
    const auto* destination = find(id);
    return destination ? destination->makeUpload(std::move(target)) : nullptr;
}

void ShareAccounts::unlinkAll(std::function<void()> done) { unlinkFrom(0, std::move(done)); }

void ShareAccounts::unlinkFrom(std::size_t index, std::function<void()> done) {
    if (index >= open_.size()) {
        if (done) done();
        return;
    }
    if (!open_[index]) {
        unlinkFrom(index + 1, std::move(done));
        return;
    }
    // The next account is unlinked only from this one's completion, so done runs once, after the
    // last.
    open_[index]->account().unlink(
        [this, index, done = std::move(done)]() mutable { unlinkFrom(index + 1, std::move(done)); });
}

}  // namespace pm
