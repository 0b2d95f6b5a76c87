#pragma once
// The application's error vocabulary: the backend's numeric codes, the
// operations under whose title errors are shown, and the one error type.
#include <optional>
#include <string>
#include <utility>

namespace pm {

namespace http {
struct ForeignListener;
}

enum class ServerErrorCode : int {
    UnknownServerError = 1000,
    FirebaseTokenExpired = 1001,
    FirebaseTokenInvalid = 1002,
    DeviceIdTokenInvalid = 1003,
    AccessForbidden = 1004,
    AdminAccessRequired = 1005,
    InvalidUser = 1006,
    InvalidVideo = 1007,
    EmailNotVerified = 1008,
    EmailParameterIsRequired = 1010,
    ShareNotFound = 1011,
    Userblocked = 1013,
    // What the backend keeps of one account is reached.
    VideoLimitReached = 1020,    // videos per account
    ShareLimitReached = 1021,    // shares per video
    PictureLimitReached = 1022,  // pictures per video
    UnknownClientError = 2000,
    DropboxinvalidAccessToken = 3000,
    DropboxinvalidSelectUser = 3001,
    DropboxinvalidSelectAdmin = 3002,
    DropboxuserSuspended = 3003,
    DropboxexpiredAccessToken = 3004,
    DropboxNoWritePermission = 3005,
    DropboxInsufficientSpace = 3006,
    DropboxDisallowedName = 3007,
};

// The code of a raw value; none for values outside the table (1009, 1012, ...).
std::optional<ServerErrorCode> serverErrorCodeFromRaw(int raw);
inline int rawValue(ServerErrorCode c) { return static_cast<int>(c); }
std::string localizationKey(ServerErrorCode code);
// Codes that mean this device's session is no longer valid.
bool isInvalidSessionCode(ServerErrorCode code);

enum class LoginErrorCode : int { unknown = 0 };

// How a video could not be played (the player's failure kinds).
enum class PlaybackFailure { notFound, unauthorized, authenticationError, forbidden, other };

class PelmarotError {
public:
    enum class Kind {
        known,
        unknown,
        httpError,
        underlying,
        export_,
        playback,
        noInternetConnection,
        loginError,
        readOnlyVolume,
        portTaken
    };

    static PelmarotError known(ServerErrorCode code);
    static PelmarotError unknown(int underlyingCode);
    static PelmarotError httpError(int httpCode, std::string message);
    static PelmarotError underlying(std::string message);
    static PelmarotError exportError(std::string message);
    static PelmarotError playback(PlaybackFailure failure);
    static PelmarotError noInternetConnection();
    static PelmarotError loginError(LoginErrorCode code);
    static PelmarotError readOnlyVolume();
    // Another account's program (or one that cannot be told) listens at the
    // loopback port where the user's own Pelmarot service belongs: nothing
    // was sent. `account` is its name; empty when it cannot be told.
    static PelmarotError portTaken(int port, std::string account);
    // The same for the listener a request was refused at (its account's name
    // when it can be told).
    static PelmarotError portTaken(const http::ForeignListener& holder);

    Kind kind() const { return kind_; }
    // known(code:)
    std::optional<ServerErrorCode> code() const;
    // unknown(underlyingCode:) or httpError(httpCode:); portTaken: the port
    int intValue() const { return int_; }
    // httpError, underlying, export; portTaken: the account
    const std::string& message() const { return message_; }
    PlaybackFailure playbackFailure() const { return playback_; }

    // The localised description shown to the user and written to the log.
    std::string description() const;
    bool operator==(const PelmarotError& other) const;

private:
    Kind kind_ = Kind::noInternetConnection;
    int int_ = 0;
    std::string message_;
    PlaybackFailure playback_ = PlaybackFailure::other;
};

// The operation on whose behalf a request was made; it titles the error alert.
struct ProcessType {
    enum class Case {
        VideoUpload,
        WebAppOpen,
        Support,
        Pulse,
        Delete,
        FileList,
        VideoPlayback,
        Login,
        SharedEmail,
        RemoveAccess,
        InviteByEmail,
        AppUpdate
    };
    Case value = Case::Login;
    // Only for VideoUpload: the id of the destination the clip went to
    // (share/share_destination.h).
    std::string destination;

    static ProcessType VideoUpload(std::string destination) { return {Case::VideoUpload, std::move(destination)}; }
    static ProcessType WebAppOpen() { return {Case::WebAppOpen, {}}; }
    static ProcessType Support() { return {Case::Support, {}}; }
    static ProcessType Pulse() { return {Case::Pulse, {}}; }
    static ProcessType Delete() { return {Case::Delete, {}}; }
    static ProcessType FileList() { return {Case::FileList, {}}; }
    static ProcessType VideoPlayback() { return {Case::VideoPlayback, {}}; }
    static ProcessType Login() { return {Case::Login, {}}; }
    static ProcessType SharedEmail() { return {Case::SharedEmail, {}}; }
    static ProcessType RemoveAccess() { return {Case::RemoveAccess, {}}; }
    static ProcessType InviteByEmail() { return {Case::InviteByEmail, {}}; }
    static ProcessType AppUpdate() { return {Case::AppUpdate, {}}; }

    std::string titleKey() const;
    std::string title() const;  // the localised text of the title key
    bool operator==(const ProcessType& o) const {
        return value == o.value && (value != Case::VideoUpload || destination == o.destination);
    }
};

}  // namespace pm
