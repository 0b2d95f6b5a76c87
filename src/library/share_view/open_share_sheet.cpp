/*
 * Builds what the share sheet needs from a library record, then lays a new sheet over a host
 * widget. shareMediaInfo copies the record's identifiers and derives the link. openShareSheet
 * creates the model and the sheet and hands the model the sheet's bridge before showing it. A
 * small event filter, owned by the sheet, keeps the sheet's geometry equal to the host's rect on
 * every host resize.
 */
#include "library/share_view/open_share_sheet.h"

#include <QEvent>
#include <QPointer>

#include <cstdlib>

#include "backend_client/requests.h"
#include "library/library_store.h"
#include "library/share_view/share_sheet.h"

namespace pm {

namespace {

// Keeps the sheet the size of its host.
class FollowHostSize final : public QObject {
public:
    // Being a child of the sheet, the filter is deleted with it; its destructor unhooks from the
    // host only if the host still exists, which the QPointer reports.
    FollowHostSize(QWidget* host, QWidget* sheet) : QObject(sheet), host_(host), sheet_(sheet) {
        host->installEventFilter(this);
    }
    ~FollowHostSize() override {
        if (host_) host_->removeEventFilter(this);
    }

protected:
    // Returns false so the host still handles its own resize event; only the sheet's geometry
    // follows it.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == host_ && event->type() == QEvent::Resize && sheet_) sheet_->setGeometry(host_->rect());
        return false;
    }

private:
    QPointer<QWidget> host_;
    QPointer<QWidget> sheet_;
};

}  // namespace

ShareMediaInfo shareMediaInfo(const UserDefaults& settings, const SharedVideo& record) {
    ShareMediaInfo info;
    info.shareId = record.shareIdValue;
    info.videoId = record.identifier;
    // The link is derived only for a present, non-empty identifier; otherwise shareLink stays
    // unset and the sheet later shows an empty link field.
    if (record.shareIdValue && !record.shareIdValue->empty())
        info.shareLink = shareLinkURL(settings, *record.shareIdValue);
    return info;
}

ShareViewController* openShareSheet(QWidget* host, const ShareMediaInfo& media, const ShareSheetServices& services,
                                    TimerFactory& timers, std::function<void()> completion) {
    if (!host) std::abort();  // the sheet needs the window content it covers
    auto model = std::make_shared<ShareViewModel>(media, services);
    auto* sheet = new ShareViewController(model, host, timers);
    // The view must be set before show(): the show event reads the model's view to decide whether
    // to fill the link field, and then fetches the share info.
    model->setView(sheet->modelView());
    sheet->setGeometry(host->rect());
    new FollowHostSize(host, sheet);
    sheet->fadeIn();
    sheet->completion = std::move(completion);
    // Raised so the sheet sits above the host's other children and receives the clicks meant for
    // the area it covers.
    sheet->raise();
    sheet->show();
    return sheet;
}

}  // namespace pm
