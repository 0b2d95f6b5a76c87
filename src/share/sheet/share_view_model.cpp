/*
 * Drives the share sheet of one video against the backend. fetchShareInfo lists who has access,
 * invite checks the addresses before share posts them, revokeAccess deletes one address's access,
 * and copyLink puts the link on the clipboard. Each request goes through the account's HTTP
 * session with its authorization headers. Each reply handler holds a shared pointer to the model,
 * updates emails_, tells the weakly held view which rows changed, and clears the busy flag that
 * invite checks.
 */
#include "share/sheet/share_view_model.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "backend_client/backend_config.h"
#include "backend_client/requests.h"
#include "backend_client/video_records.h"
#include "share/sheet/email_parser.h"
#include "support/analytics.h"
#include "support/unwrap.h"

namespace pm {

namespace {

// An identifier that is a path's dot segment would name another resource
// once the address is normalised; no request is made with one.
bool isDotSegment(const std::string& id) { return id == "." || id == ".."; }

// A refused invitation is a warning: nothing was sent. It shows in the
// shell's alert handed in with the account's hooks.
void showRefusal(const RequestAccount& account, const char* messageKey) {
    backendShowAlert(account.errorState().hooks(), AlertStyle::warning, localizedString("InviteByEmailFailed"),
                     localizedString(messageKey));
}

}  // namespace

// The reply is rejected as a whole when the body is not a JSON object, when any of the three texts
// is missing, when sharedEmails is missing or not an array, or when any one entry of that array is
// not a text.
std::optional<ShareVideoInfo> ShareVideoInfo::decode(const http::Bytes& body) {
    const auto object = parseJSONObject(body);
    if (!object) return std::nullopt;
    const auto videoId = requiredString(*object, "videoId");
    const auto shareId = requiredString(*object, "shareId");
    const auto status = requiredString(*object, "status");
    const auto emails = object->find("sharedEmails");
    if (!videoId || !shareId || !status || emails == object->end() || !emails->is_array()) return std::nullopt;
    ShareVideoInfo info{*videoId, *shareId, *status, {}};
    for (const auto& e : *emails) {
        if (!e.is_string()) return std::nullopt;
        info.sharedEmails.push_back(e.get<std::string>());
    }
    return info;
}

nlohmann::ordered_json RevokeAccessInfo::toJSON() const {
    nlohmann::ordered_json j;
    j["email"] = email;
    // The key is left out when there is no device name. revokeAccess always passes one, since the
    // services hold the name as a plain text.
    if (deviceName) j["deviceName"] = *deviceName;
    return j;
}

ShareViewModel::ShareViewModel(ShareMediaInfo media, ShareSheetServices services)
    : media_(std::move(media)), services_(std::move(services)) {
    // Every request below dereferences the account without a further check, so its absence stops
    // the program here instead.
    if (!services_.account)
        fatalError("The share sheet was made without the account whose video it shares: ShareSheetServices::account");
}

std::optional<std::string> ShareViewModel::shareIdentifier() const {
    // An absent or empty identifier logs nothing, and the callers then make no request.
    if (!media_.shareId || media_.shareId->empty()) return std::nullopt;
    if (isDotSegment(*media_.shareId)) {
        spdlog::error("[PelmarotShare] the share identifier is not usable in a request");
        return std::nullopt;
    }
    return media_.shareId;
}

void ShareViewModel::setBusy(bool busy) {
    operationInProgress_ = busy;
    // The flag changes even without a view, so invite still refuses while a request runs after the
    // view is gone.
    if (auto v = view()) {
        if (busy)
            v->showProgress();
        else
            v->hideProgress();
    }
}

void ShareViewModel::appendEmails(const std::vector<std::string>& received) {
    // Addresses already listed are skipped, and the new rows are the appended tail. With [a]
    // listed and [b, a] received, the list becomes [a, b] and row 1 is reported as inserted.
    const std::vector<std::string> before = emails_;
    const std::size_t oldCount = emails_.size();
    for (const auto& e : received)
        if (std::find(before.begin(), before.end(), e) == before.end()) emails_.push_back(e);
    // When nothing was added, the view is not told.
    if (emails_.size() == oldCount) return;
    ShareRowSet inserted;
    for (std::size_t i = oldCount; i < emails_.size(); ++i) inserted.insert(i);
    if (auto v = view()) v->updateEmailList(inserted, {});
}

void ShareViewModel::fetchShareInfo() {
    const auto shareId = shareIdentifier();
    if (!shareId) return;
    http::Request request;
    request.url = shareInfoURL(services_.account->settings(), *shareId);
    request.headers = authorizationHeaders(*services_.account);
    // The reply handlers hold this shared pointer, which keeps the model alive until the reply
    // arrives. shared_from_this requires the model to be owned by a shared_ptr.
    auto self = shared_from_this();
    services_.account->httpSession().send(std::move(request), [self](const http::Response& response) {
        afValidateReply<ShareVideoInfo>(
            *self->services_.account, ProcessType::SharedEmail(), true, response,
            [self](const ShareVideoInfo& info) {
                self->appendEmails(info.sharedEmails);
                self->setBusy(false);
            },
            [self](const ProcessType&, const PelmarotError&) { self->setBusy(false); });
    });
    // Set after send: the reply comes on the main queue, so it cannot clear the flag before this
    // line has run.
    setBusy(true);
}

void ShareViewModel::revokeAccess(const std::string& email) {
    const auto shareId = shareIdentifier();
    if (!shareId) return;
    setBusy(true);
    http::Request request;
    request.method = "DELETE";
    request.url = backendURL(services_.account->settings(), {"shares", *shareId});
    request.headers = authorizationHeaders(*services_.account);
    setJSONBody(request, RevokeAccessInfo{email, services_.deviceName}.toJSON());
    auto self = shared_from_this();
    services_.account->httpSession().send(std::move(request), [self, email](const http::Response& response) {
        afValidateReply<RevokeAccessResult>(
            *self->services_.account, ProcessType::RemoveAccess(), true, response,
            [self, email](const RevokeAccessResult&) {
                // The row goes only after the backend accepts the request. On failure the list
                // stays as it was and only the busy flag clears.
                self->removeEmail(email);
                self->setBusy(false);
            },
            [self](const ProcessType&, const PelmarotError&) { self->setBusy(false); });
    });
}

void ShareViewModel::removeEmail(const std::string& email) {
    const auto it = std::find(emails_.begin(), emails_.end(), email);
    if (it == emails_.end()) return;
    // The row is taken before the erase, so removing b from [a, b, c] reports row 1.
    const auto row = static_cast<std::size_t>(it - emails_.begin());
    emails_.erase(it);
    if (auto v = view()) v->updateEmailList({}, {row});
}

void ShareViewModel::invite(const std::vector<std::string>& emails) {
    // A running fetch, invitation or revocation blocks a new invitation, so two posts never
    // overlap.
    if (operationInProgress_) return;
    // An invitation of nobody sends nothing.
    if (emails.empty()) return;
    if (!validate(emails)) return;
    // The request carries the addresses as they were checked.
    std::vector<std::string> trimmed;
    trimmed.reserve(emails.size());
    for (const auto& e : emails) trimmed.push_back(EmailParser::trimmed(e));
    // An absent video identifier is sent as an empty text.
    share(media_.videoId.value_or(std::string()), trimmed);
    // The event is tracked once the request has gone out, whether or not it later succeeds.
    UsageAnalytics::track(AnalyticsEvent::didSendToEmail);
}

bool ShareViewModel::validate(const std::vector<std::string>& emails) {
    // The own address is refused while a user record is kept; the form of
    // every address is checked in any case.
    if (const auto own = services_.ownEmail ? services_.ownEmail() : std::nullopt) {
        const bool ownAddress = std::any_of(emails.begin(), emails.end(),
                                            [&](const std::string& e) { return EmailParser::trimmed(e) == *own; });
        if (ownAddress) {
            // Without a view nothing is shown, but the answer is still false.
            if (view()) showRefusal(*services_.account, "SendYourselfError");
            return false;
        }
    }
    const EmailParser parser;
    // validEmails answers an empty list on any failure, so equal sizes mean every address passed.
    // An empty input also passes here, though invite never gets this far with one.
    if (parser.validEmails(emails).size() == emails.size()) return true;
    if (view()) showRefusal(*services_.account, "InvalidEmalSend");
    return false;
}

void ShareViewModel::share(const std::string& videoId, const std::vector<std::string>& emails) {
    setBusy(true);
    ShareVideo body{videoId, "Shared", std::string("email"), emails, services_.deviceName};
    http::Request request;
    request.method = "POST";
    request.url = backendURL(services_.account->settings(), {"shares"});
    request.headers = authorizationHeaders(*services_.account);
    setJSONBody(request, body.toJSON());
    auto self = shared_from_this();
    // The handler captures the checked addresses, so on success exactly those are offered to
    // appendEmails, which skips ones already listed.
    services_.account->httpSession().send(std::move(request), [self, emails](const http::Response& response) {
        afValidateReply<ShareResponse>(
            *self->services_.account, ProcessType::InviteByEmail(), true, response,
            [self, emails](const ShareResponse&) {
                self->appendEmails(emails);
                // The view empties its field before the busy flag drops.
                if (auto v = self->view()) v->didSendInvitations();
                self->setBusy(false);
            },
            [self](const ProcessType&, const PelmarotError&) { self->setBusy(false); });
    });
}

bool ShareViewModel::copyLink() {
    // Without a non-empty link nothing is copied and no event is tracked.
    if (!media_.shareLink || media_.shareLink->empty()) return false;
    const auto& pasteboard = services_.pasteboard;
    if (!pasteboard) {
        spdlog::error("[PelmarotShare] no clipboard to copy the share link to");
        return false;
    }
    pasteboard->clearContents();
    pasteboard->setString(*media_.shareLink);
    UsageAnalytics::track(AnalyticsEvent::didCopyUrl);
    return true;
}

}  // namespace pm
