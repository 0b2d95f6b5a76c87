#pragma once
// The backend as a destination: the account is the user's own, signed in
// with the program, and a clip goes to its cloud storage by resumable upload
// (PelmarotCloudShare).
#include <memory>

#include "share/share_destination.h"

namespace pm {

// Always connected: state 2; nothing to sign in to or to unlink.
class PelemarotAuthenticator final : public Authenticator {
public:
    void setup() override {}
    void handleRedirect(const std::string&) override {}
    void logIn(QObject*, std::function<void()>) override {}
    void unlink(std::function<void()> completion) override {
        if (completion) completion();
    }
    int state() const override { return 2; }
};

// An upload of the target's file to the storage of its registered video.
std::shared_ptr<SharableClipType> makeBackendUpload(UploadTarget target);

// Its account for one run: always connected.
std::unique_ptr<OpenDestination> openBackendDestination(const DestinationContext& context);

// Its entry of shareDestinations(): the studio's clips go here; an
// unfinished save is kept for the next start, and "My videos" plays its
// videos from the backend.
inline constexpr ShareDestination kBackendShareDestination{
    .id = kBackendDestination,
    .name = "Pelmarot",
    .redirectScheme = "",
    .analyticsEvent = "PelmarotExport",
    .keepsUnfinished = true,
    .keptAtBackend = true,
    .open = &openBackendDestination,
};

}  // namespace pm
