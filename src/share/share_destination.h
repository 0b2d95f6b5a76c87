#pragma once
// The places a saved clip can go. What is fixed about each is one entry of
// shareDestinations(): its id (the storage mode the backend's record of the
// video names), its name (what the user reads: "Uploading to <name>...",
// where the notification says the clip went), the start of its browser
// sign-in's redirects, the analytics event a finished save reports, whether
// its unfinished saves are kept, and how its account is opened. Each
// destination writes its entry in its own folder under share/destinations/;
// the list in share_destination.cpp names each entry once. The accounts
// opened for one run and the makers of their uploads are the program's
// ShareAccounts (share/share_accounts.h), made once by main and handed to the
// saves, the URL handlers and the sign-out.
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "backend_client/errors.h"
#include "backend_client/video_records.h"
#include "platform/defaults.h"
#include "share/sharable.h"

class QObject;

namespace pm {

class KeyStore;

// The connection to a destination's account.
class Authenticator {
public:
    virtual ~Authenticator() = default;
    virtual void setup() = 0;
    // Whether the address is this account's redirect.
    virtual bool isRedirect(const std::string& url) const { return false; }
    virtual void handleRedirect(const std::string& url) = 0;
    // `from`: the view the sign-in starts from (unused by the browser flow).
    virtual void logIn(QObject* from, std::function<void()> didLogin) = 0;
    // Forgets the account here; the completion runs once that is done.
    virtual void unlink(std::function<void()> completion) = 0;
    // 0 signed out, 1 sign-in under way, 2 signed in.
    virtual int state() const = 0;
    // What a save to a destination that is not connected fails with.
    virtual PelmarotError notConnectedError() const { return PelmarotError::known(ServerErrorCode::AccessForbidden); }
};

// What one upload is made for: the clip's file, the video the backend
// registered for it and the account it registered it for, and who is told
// the address of an upload session as soon as one is open (the save keeps it
// for the next start).
struct UploadTarget {
    std::filesystem::path file;
    CreateVideoResult video;
    std::function<void(const std::string& sessionURL)> sessionOpened;
    RequestAccount* account = nullptr;
    // The user's settings (the backend upload's retry delay). Required by the
    // backend's uploads.
    const UserDefaults* settings = nullptr;
};

// What a destination's account is opened over, the same for every
// destination.
struct DestinationContext {
    // Where its credentials are kept (the program hands the desktop's
    // keyring).
    KeyStore& keys;
    // Its keys and the addresses of its services.
    const UserDefaults& settings;
    // The browser its sign-in opens its page in; none (tests): a sign-in
    // opens nothing.
    std::function<bool(const std::string& url)> openURL;
};

// A destination opened for one run: its account and the maker of its
// uploads.
class OpenDestination {
public:
    virtual ~OpenDestination() = default;
    virtual Authenticator& account() = 0;
    // An upload of the target's file to this destination.
    virtual std::shared_ptr<SharableClipType> makeUpload(UploadTarget target) const = 0;
};

// What is fixed about a destination, the same in every run.
struct ShareDestination {
    std::string_view id;
    std::string_view name;
    // The start of the addresses its browser sign-in comes back to: the
    // program takes them as its own. Empty: it signs in otherwise.
    std::string_view redirectScheme;
    std::string_view analyticsEvent;
    // Its unfinished saves are kept for the next start, which goes on with
    // them (SharableClipType::resume).
    bool keepsUnfinished = false;
    // Its videos are kept in the backend's own storage (the service this
    // computer may run): "My videos" plays them from there, and a save that
    // got no answer asks whether that service is down.
    bool keptAtBackend = false;
    // Opens its account for one run (ShareAccounts does, once).
    std::unique_ptr<OpenDestination> (*open)(const DestinationContext& context) = nullptr;
};

// The backend's own storage: where the studio's clips go.
inline constexpr const char* kBackendDestination = "pelmarot";

// Every destination once, the backend first.
std::span<const ShareDestination> shareDestinations();
// The entry of `id`; none for an id the list does not hold.
const ShareDestination* findShareDestination(std::string_view id);
// Whether the videos of destination `id` are kept in the backend's own
// storage; true for an id the list does not hold (the backend's videos of
// earlier versions name none).
bool keptAtBackend(std::string_view id);
// "Uploading to " + the destination's name + "..." (its id when unknown).
std::string uploadingMessage(const std::string& destination);

}  // namespace pm
