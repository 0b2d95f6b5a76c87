#pragma once
// The accounts of the share destinations and the makers of their uploads, for
// one run of the program: main makes them once (each destination's client
// with them) and hands them to the saves (ClipSaveServices), to the URL
// handlers that finish a browser sign-in, to the sign-out and to the studio.
// Tests make their own.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "share/share_destination.h"

namespace pm {

class ShareAccounts {
public:
    // Opens every destination of shareDestinations(): their credentials are
    // kept in `keys` (the program hands the desktop's keyring), their keys
    // and addresses read from `settings`. `openURL`: the browser a
    // destination's sign-in opens its page in; none (tests): a sign-in opens
    // nothing.
    ShareAccounts(KeyStore& keys, const UserDefaults& settings,
                  std::function<bool(const std::string& url)> openURL = {});
    ShareAccounts(const ShareAccounts&) = delete;
    ShareAccounts& operator=(const ShareAccounts&) = delete;

    // The account of the destination `id` (shareDestinations()); none for an
    // id the list does not hold.
    Authenticator* account(std::string_view id);
    // An upload of the target's file to the destination `id`; none for an id
    // the list does not hold.
    std::shared_ptr<SharableClipType> makeUpload(std::string_view id, UploadTarget target) const;
    // Unlinks every destination's account in the list's order, one after the
    // other (a sign-out), then runs `done`.
    void unlinkAll(std::function<void()> done);

private:
    // The opened destination `id`; none for an id the list does not hold.
    OpenDestination* find(std::string_view id) const;
    void unlinkFrom(std::size_t index, std::function<void()> done);

    // In the order of shareDestinations(); none where an entry opens nothing.
    std::vector<std::unique_ptr<OpenDestination>> open_;
};

}  // namespace pm
