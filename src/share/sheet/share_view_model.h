#pragma once
// The model of the share sheet: who has access to one video of the user's
// cloud library, the invitation of further addresses by e-mail, the end of
// one address's access, and the copy of the video's share link. It tells its
// view what changed through ShareViewModelToView. Main thread only; the
// backend's replies arrive on the main queue.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http/http_client.h"
#include "share/share_services.h"

namespace pm {

// Row positions of the list of invited addresses.
using ShareRowSet = std::set<std::size_t>;

// What the share screen reads of one video: its share link (absent when the
// video has no share) and the share and video identifiers of its library
// record.
struct ShareMediaInfo {
    std::optional<std::string> shareLink;
    std::optional<std::string> shareId;
    std::optional<std::string> videoId;
};

// What the model asks of its view.
class ShareViewModelToView {
public:
    virtual ~ShareViewModelToView() = default;
    virtual void showProgress() = 0;
    virtual void hideProgress() = 0;
    // Rows inserted into and removed from the list since the last update.
    virtual void updateEmailList(const ShareRowSet& inserted, const ShareRowSet& removed) = 0;
    // Empties the address field and refreshes the send button.
    virtual void didSendInvitations() = 0;
};

// Reply of the share information request.
struct ShareVideoInfo {
    std::string videoId, shareId, status;
    std::vector<std::string> sharedEmails;
    static std::optional<ShareVideoInfo> decode(const http::Bytes& body);
};

// Body of the revoke request.
struct RevokeAccessInfo {
    std::string email;
    std::optional<std::string> deviceName;
    nlohmann::ordered_json toJSON() const;
};

// Reply of the revoke request: nothing of it is read.
struct RevokeAccessResult {
    static std::optional<RevokeAccessResult> decode(const http::Bytes&) { return RevokeAccessResult{}; }
};

// What the share screen uses besides the backend's requests; the
// application hands them in when it makes the screen's opener.
class RequestAccount;

struct ShareSheetServices {
    // The account whose video is shared: the requests carry its device token
    // and go through its HTTP session (required: a model made without it
    // stops the program).
    RequestAccount* account = nullptr;
    // Where Copy link puts the link (none: nothing is copied).
    std::shared_ptr<Pasteboard> pasteboard;
    // The signed-in user's address, refused as an invitee (none: no user
    // record is kept, and only the form of the addresses is checked).
    std::function<std::optional<std::string>()> ownEmail;
    // The device named with a revoked access and an invitation.
    std::string deviceName = "Unknown";
    // Whether the backend keeps the invitations on this computer (the local
    // backend: no e-mail goes out, and its links open only here); the sheet
    // then says so. None: a backend on a server.
    std::function<bool()> keptOnThisComputer;
};

class ShareViewModel : public std::enable_shared_from_this<ShareViewModel> {
public:
    ShareViewModel(ShareMediaInfo media, ShareSheetServices services);
    virtual ~ShareViewModel() = default;

    const ShareMediaInfo& media() const { return media_; }
    std::shared_ptr<ShareViewModelToView> view() const { return view_.lock(); }
    void setView(std::weak_ptr<ShareViewModelToView> view) { view_ = std::move(view); }
    const std::vector<std::string>& emails() const { return emails_; }
    bool operationInProgress() const { return operationInProgress_; }
    // The backend keeps invitations on this computer (see ShareSheetServices).
    bool keptOnThisComputer() const { return services_.keptOnThisComputer && services_.keptOnThisComputer(); }

    // Reads who the video is shared with and appends those addresses.
    virtual void fetchShareInfo();
    // Ends the access of one address; on success its row goes.
    virtual void revokeAccess(const std::string& email);
    // Sends the invitation of the (checked) addresses for the video.
    virtual void share(const std::string& videoId, const std::vector<std::string>& emails);
    // Removes the first row of the address and tells the view.
    virtual void removeEmail(const std::string& email);
    // True when the addresses may be sent; otherwise shows the reason (when
    // the view is there) and answers false.
    virtual bool validate(const std::vector<std::string>& emails);

    // Checks the addresses the user entered and invites them. Nothing
    // happens while a request runs or when the list is empty.
    void invite(const std::vector<std::string>& emails);
    // Puts the share link on the clipboard; false when the video has no
    // link and nothing was copied.
    bool copyLink();

private:
    void setBusy(bool busy);
    // Appends the addresses not already listed and reports their rows.
    void appendEmails(const std::vector<std::string>& received);
    // The share identifier, or none when absent or empty.
    std::optional<std::string> shareIdentifier() const;

    ShareMediaInfo media_;
    ShareSheetServices services_;
    std::weak_ptr<ShareViewModelToView> view_;
    std::vector<std::string> emails_;
    bool operationInProgress_ = false;
};

}  // namespace pm
