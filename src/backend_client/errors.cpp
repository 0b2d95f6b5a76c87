/*
 * Turns error values into the text shown to the user and sorts backend codes into groups.
 * serverErrorCodeFromRaw checks raw backend integers against the set of known codes, and each code
 * maps to a localisation key. PelmarotError's factories fill one of ten kinds plus a shared
 * integer slot, a message and a playback failure. description() reads those fields back according
 * to the kind. ProcessType maps each operation to the key of its alert title. Localised text is
 * fetched by key through localizedString: formatInt fills its "%d", and the portTaken case also
 * fills "%@".
 */
#include "backend_client/errors.h"

#include <cstdio>
#include <map>

#include "backend_client/backend_config.h"
#include "platform/http/http_client.h"
#include "platform/net/socket_owner.h"

namespace pm {

namespace {

// Only the first "%d" is replaced, by the value in decimal. A format without one comes back
// unchanged, so a translation that drops the placeholder loses the number instead of failing. For
// example, "Error %d" with 404 gives "Error 404".
std::string formatInt(const std::string& format, int value) {
    const auto pos = format.find("%d");
    if (pos == std::string::npos) return format;
    return format.substr(0, pos) + std::to_string(value) + format.substr(pos + 2);
}

}  // namespace

// Only raw values that name an enumerator are cast. The gaps (1009, 1012, 1014 to 1019, and so on)
// and every other value yield nullopt. A new ServerErrorCode needs its case added here too, or it
// will never be recognised.
std::optional<ServerErrorCode> serverErrorCodeFromRaw(int raw) {
    switch (raw) {
        case 1000:
        case 1001:
        case 1002:
        case 1003:
        case 1004:
        case 1005:
        case 1006:
        case 1007:
        case 1008:
        case 1010:
        case 1011:
        case 1013:
        case 1020:
        case 1021:
        case 1022:
        case 2000:
        case 3000:
        case 3001:
        case 3002:
        case 3003:
        case 3004:
        case 3005:
        case 3006:
        case 3007: return static_cast<ServerErrorCode>(raw);
        default: return std::nullopt;
    }
}

// Keys match the enumerator names, except Userblocked, whose key is "UserBlocked". The keys must
// exist in the localisation table as written.
std::string localizationKey(ServerErrorCode code) {
    switch (code) {
        case ServerErrorCode::UnknownServerError: return "UnknownServerError";
        case ServerErrorCode::FirebaseTokenExpired: return "FirebaseTokenExpired";
        case ServerErrorCode::FirebaseTokenInvalid: return "FirebaseTokenInvalid";
        case ServerErrorCode::DeviceIdTokenInvalid: return "DeviceIdTokenInvalid";
        case ServerErrorCode::AccessForbidden: return "AccessForbidden";
        case ServerErrorCode::AdminAccessRequired: return "AdminAccessRequired";
        case ServerErrorCode::InvalidUser: return "InvalidUser";
        case ServerErrorCode::InvalidVideo: return "InvalidVideo";
        case ServerErrorCode::EmailNotVerified: return "EmailNotVerified";
        case ServerErrorCode::EmailParameterIsRequired: return "EmailParameterIsRequired";
        case ServerErrorCode::ShareNotFound: return "ShareNotFound";
        case ServerErrorCode::Userblocked: return "UserBlocked";
        case ServerErrorCode::VideoLimitReached: return "VideoLimitReached";
        case ServerErrorCode::ShareLimitReached: return "ShareLimitReached";
        case ServerErrorCode::PictureLimitReached: return "PictureLimitReached";
        case ServerErrorCode::UnknownClientError: return "UnknownClientError";
        case ServerErrorCode::DropboxinvalidAccessToken: return "DropboxinvalidAccessToken";
        case ServerErrorCode::DropboxinvalidSelectUser: return "DropboxinvalidSelectUser";
        case ServerErrorCode::DropboxinvalidSelectAdmin: return "DropboxinvalidSelectAdmin";
        case ServerErrorCode::DropboxuserSuspended: return "DropboxuserSuspended";
        case ServerErrorCode::DropboxexpiredAccessToken: return "DropboxexpiredAccessToken";
        case ServerErrorCode::DropboxNoWritePermission: return "DropboxNoWritePermission";
        case ServerErrorCode::DropboxInsufficientSpace: return "DropboxInsufficientSpace";
        case ServerErrorCode::DropboxDisallowedName: return "DropboxDisallowedName";
    }
    // Reached only for a value outside the enumerators, such as a cast that skipped
    // serverErrorCodeFromRaw; it falls back to the generic key.
    return "UnknownServerError";
}

// Five codes count as a lost session: the two Firebase token failures, an invalid device token, an
// invalid user and a blocked user. Every other code returns false, AccessForbidden included.
bool isInvalidSessionCode(ServerErrorCode code) {
    switch (code) {
        case ServerErrorCode::FirebaseTokenExpired:
        case ServerErrorCode::FirebaseTokenInvalid:
        case ServerErrorCode::DeviceIdTokenInvalid:
        case ServerErrorCode::InvalidUser:
        case ServerErrorCode::Userblocked: return true;
        default: return false;
    }
}

// int_ keeps the raw code so that code() can cast it back; known(ServerErrorCode::InvalidVideo)
// stores 1007.
PelmarotError PelmarotError::known(ServerErrorCode code) {
    PelmarotError e;
    e.kind_ = Kind::known;
    e.int_ = rawValue(code);
    return e;
}
PelmarotError PelmarotError::unknown(int underlyingCode) {
    PelmarotError e;
    e.kind_ = Kind::unknown;
    e.int_ = underlyingCode;
    return e;
}
PelmarotError PelmarotError::httpError(int httpCode, std::string message) {
    PelmarotError e;
    e.kind_ = Kind::httpError;
    e.int_ = httpCode;
    e.message_ = std::move(message);
    return e;
}
PelmarotError PelmarotError::underlying(std::string message) {
    PelmarotError e;
    e.kind_ = Kind::underlying;
    e.message_ = std::move(message);
    return e;
}
PelmarotError PelmarotError::exportError(std::string message) {
    PelmarotError e;
    e.kind_ = Kind::export_;
    e.message_ = std::move(message);
    return e;
}
PelmarotError PelmarotError::playback(PlaybackFailure failure) {
    PelmarotError e;
    e.kind_ = Kind::playback;
    e.playback_ = failure;
    return e;
}
// A default-constructed error already has kind noInternetConnection, int_ 0 and an empty message,
// so nothing needs setting.
PelmarotError PelmarotError::noInternetConnection() { return PelmarotError(); }
PelmarotError PelmarotError::loginError(LoginErrorCode code) {
    PelmarotError e;
    e.kind_ = Kind::loginError;
    e.int_ = static_cast<int>(code);
    return e;
}
PelmarotError PelmarotError::readOnlyVolume() {
    PelmarotError e;
    e.kind_ = Kind::readOnlyVolume;
    return e;
}

// When the listener's uid is known it becomes an account name; without one the account stays
// empty, and description() then uses the owner-unknown text.
PelmarotError PelmarotError::portTaken(const http::ForeignListener& holder) {
    return portTaken(holder.port, holder.uid ? net::accountName(*holder.uid) : std::string());
}

PelmarotError PelmarotError::portTaken(int port, std::string account) {
    PelmarotError e;
    e.kind_ = Kind::portTaken;
    e.int_ = port;
    e.message_ = std::move(account);
    return e;
}

// nullopt for every kind except known, even though unknown, httpError and portTaken also keep a
// number in int_.
std::optional<ServerErrorCode> PelmarotError::code() const {
    if (kind_ != Kind::known) return std::nullopt;
    return static_cast<ServerErrorCode>(int_);
}

// All four fields are compared, so two httpErrors with the same status but different messages are
// unequal. Fields a kind does not use keep the defaults the factories leave.
bool PelmarotError::operator==(const PelmarotError& o) const {
    return kind_ == o.kind_ && int_ == o.int_ && message_ == o.message_ && playback_ == o.playback_;
}

std::string PelmarotError::description() const {
    switch (kind_) {
        // code() is always engaged here because the kind is known.
        case Kind::known: return localizedString(localizationKey(*code()));
        // The underlying code fills the "%d" of the localised "Unknown error" text.
        case Kind::unknown: return formatInt(localizedString("Unknown error"), int_);
        case Kind::httpError:
            // "Insufficient Storage": the backend has no room to keep what it was sent.
            if (int_ == 507) return localizedString("BackendDiskFull");
            // Any other status uses the "HTTPError" text plus a newline, with the status in its
            // "%d" (500 shows 500). The message passed to httpError is not part of the
            // description.
            return formatInt(localizedString("HTTPError") + "\n", int_);
        // The message is shown as given, after a fixed English prefix that is not localised.
        case Kind::underlying: return "Underlying Server Error, " + message_;
        case Kind::export_: return message_;
        case Kind::playback:
            switch (playback_) {
                case PlaybackFailure::notFound: return localizedString("PlaybackFileNotFound");
                case PlaybackFailure::unauthorized: return localizedString("PlaybackUnauthorized");
                case PlaybackFailure::authenticationError: return localizedString("PlaybackauthenticationError");
                case PlaybackFailure::forbidden: return localizedString("Playbackforbidden");
                case PlaybackFailure::other: return localizedString("Playbackunavailable");
            }
            return localizedString("Playbackunavailable");
        case Kind::noInternetConnection: return localizedString("NoInternet");
        // The LoginErrorCode kept in int_ is not shown; every login error reads as the generic
        // unknown text.
        case Kind::loginError: return localizedString("Unknown error");
        case Kind::readOnlyVolume: return localizedString("ReadOnlyVolume");
        case Kind::portTaken: {
            // The port fills "%d" first, then the account name replaces the first "%@". Port 8080
            // with account "builder" turns "%d … %@" into "8080 … builder". With an empty account,
            // the "PortOwnerUnknown" text is used, and any "%@" in it is replaced by nothing.
            std::string text = formatInt(localizedString(message_.empty() ? "PortOwnerUnknown" : "PortTaken"), int_);
            const auto at = text.find("%@");
            if (at != std::string::npos) text.replace(at, 2, message_);
            return text;
        }
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

// Each case has its own title key; Pulse errors are titled with "InvalidSession".
std::string ProcessType::titleKey() const {
    switch (value) {
        case Case::VideoUpload: return "FailedVideoUpload";
        case Case::WebAppOpen: return "FailedToOpenWebApp";
        case Case::Support: return "MessagFailed";
        case Case::Pulse: return "InvalidSession";
        case Case::Delete: return "DeleteFailed";
        case Case::FileList: return "FileListingFailed";
        case Case::VideoPlayback: return "MediaInfoPlaybackErrorTitle";
        case Case::Login: return "LoginFailed";
        case Case::SharedEmail: return "SharedEmailFailed";
        case Case::RemoveAccess: return "RevokeAccessFailed";
        case Case::InviteByEmail: return "InviteByEmailFailed";
        case Case::AppUpdate: return "CheckForUpdateFailed";
    }
    // Fallback for a value outside the enumerators: the Login title, matching the default value of
    // ProcessType.
    return "LoginFailed";
}

std::string ProcessType::title() const { return localizedString(titleKey()); }

}  // namespace pm
