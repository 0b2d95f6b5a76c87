/*
 * Implements the share sheet as a dimmed, full-size overlay holding a centred panel, and its side
 * of the exchange with ShareViewModel. User actions (copy, send, remove, close, Escape) call into
 * the model, and the model calls back through Bridge, which forwards to the sheet only while the
 * sheet exists. Closing runs the completion once through runCompletion, then dismiss fades the
 * sheet out and deletes it; dismissing_ keeps a late fade-in or show event from undoing that. The
 * invitee list mirrors the model's emails vector row for row. It is patched by index where it can
 * be and rebuilt whole otherwise.
 */
#include "library/share_view/share_sheet.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>

#include "share/sheet/email_parser.h"
#include "support/event_listener.h"
#include "uikit/auto_hide.h"
#include "uikit/kit.h"
#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {

namespace {

constexpr int kFadeMilliseconds = 250;
constexpr int kRowHeight = 48;

}  // namespace

// Holds the sheet through a QPointer, so a model callback that arrives after the sheet is deleted
// does nothing.
class ShareViewController::Bridge final : public ShareViewModelToView {
public:
    explicit Bridge(ShareViewController* sheet) : sheet_(sheet) {}
    void showProgress() override {
        if (sheet_) sheet_->showProgress();
    }
    void hideProgress() override {
        if (sheet_) sheet_->hideProgress();
    }
    void updateEmailList(const ShareRowSet& inserted, const ShareRowSet& removed) override {
        if (sheet_) sheet_->updateEmailList(inserted, removed);
    }
    void didSendInvitations() override {
        if (sheet_) sheet_->didSendInvitations();
    }

private:
    QPointer<ShareViewController> sheet_;
};

ShareViewController::ShareViewController(std::shared_ptr<ShareViewModel> shareViewModel, QWidget* parent,
                                         TimerFactory& timers)
    : QWidget(parent),
      shareViewModel_(std::move(shareViewModel)),
      bridge_(std::make_shared<Bridge>(this)),
      timers_(timers) {
    // A null model aborts here, before buildViews reads keptOnThisComputer from it.
    if (!shareViewModel_) std::abort();  // a sheet runs on its model
    buildViews();
    installKeyListener();
}

// dismiss normally stops the listener earlier; this covers a sheet deleted without being
// dismissed, so the application-wide handler does not keep running.
ShareViewController::~ShareViewController() {
    if (appEventListener_) appEventListener_->stop();
}

// The sheet itself is only the backdrop painted in paintEvent. The 480-wide panel carries every
// control, and the outer layout's two stretches centre it vertically, with AlignHCenter centring
// it across.
void ShareViewController::buildViews() {
    setObjectName(QStringLiteral("shareView"));
    setAutoFillBackground(false);

    panel_ = new QWidget(this);
    panel_->setObjectName(QStringLiteral("sharePanel"));
    panel_->setAttribute(Qt::WA_StyledBackground);
    panel_->setStyleSheet(QStringLiteral("#sharePanel { background: #f6f6f6; border-radius: 8px; }"));
    panel_->setFixedWidth(480);

    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(8);

    auto* titleRow = new QHBoxLayout;
    auto* title = new QLabel(QStringLiteral("Share"), panel_);
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() + 3);
    titleFont.setBold(true);
    title->setFont(titleFont);
    close_ = new QPushButton(QStringLiteral("Close"), panel_);
    titleRow->addWidget(title, 1);
    titleRow->addWidget(close_);
    column->addLayout(titleRow);

    column->addWidget(new QLabel(QStringLiteral("Link to the video"), panel_));
    auto* linkRow = new QHBoxLayout;
    shareLink_ = new QLineEdit(panel_);
    shareLink_->setReadOnly(true);
    copy_ = new QPushButton(QStringLiteral("Copy link"), panel_);
    linkRow->addWidget(shareLink_, 1);
    linkRow->addWidget(copy_);
    column->addLayout(linkRow);
    copiedToClipboard_ = new QPushButton(QStringLiteral("Copied to the clipboard"), panel_);
    copiedToClipboard_->setFlat(true);
    copiedToClipboard_->setFocusPolicy(Qt::NoFocus);
    copiedToClipboard_->setStyleSheet(
        QStringLiteral("QPushButton { color: #1f7a35; text-align: left; border: none; }"));
    column->addWidget(copiedToClipboard_);
    // Runs in the constructor body, after timers_ has been bound in the initialiser list, so the
    // handler receives a valid factory.
    copiedToClipboardAutoHideHandler_ = std::make_unique<ViewAutoHideHandler>(copiedToClipboard_, timers_);
    // The confirmation fades with an effect of its own; while the whole
    // sheet fades it is left out (a fading child of a fading widget is
    // painted twice at once, which Qt refuses), its place kept.
    QSizePolicy keepConfirmationPlace = copiedToClipboard_->sizePolicy();
    keepConfirmationPlace.setRetainSizeWhenHidden(true);
    copiedToClipboard_->setSizePolicy(keepConfirmationPlace);

    column->addWidget(new QLabel(QStringLiteral("Invite people by e-mail"), panel_));
    auto* inviteRow = new QHBoxLayout;
    email_ = new ShareTokenField(panel_);
    // The field asks the sheet which tokens are addresses, so tokens that EmailParser accepts are
    // drawn rounded and any other entry is drawn as plain text.
    email_->isRoundedToken = [this](const QString& token) { return tokenStyleIsRounded(token); };
    send_ = new QPushButton(QStringLiteral("Send"), panel_);
    progress_ = new ActivityIndicator(panel_);
    progress_->setFixedSize(20, 20);
    // Shown only while a request runs; its place stays.
    QSizePolicy keepPlace = progress_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    progress_->setSizePolicy(keepPlace);
    progress_->hide();
    inviteRow->addWidget(email_, 1);
    inviteRow->addWidget(send_);
    inviteRow->addWidget(progress_);
    column->addLayout(inviteRow);
    // With the local backend nobody receives an invitation: said before
    // anyone is invited, as the contact pane says it of a message.
    keptHere_ = new QLabel(QStringLiteral("Pelmarot uses the local backend on this computer: invitations are kept "
                                          "here, in its database, and no e-mail is sent. Its links open only on "
                                          "this computer. A backend on a server shares with others."),
                           panel_);
    keptHere_->setObjectName(QStringLiteral("keptOnThisComputer"));
    keptHere_->setWordWrap(true);
    keptHere_->setStyleSheet(QStringLiteral("color: #7f7f7f;"));
    // Decided once, when the views are built, from the model's backend.
    keptHere_->setVisible(shareViewModel_->keptOnThisComputer());
    column->addWidget(keptHere_);

    column->addWidget(new QLabel(QStringLiteral("Shared with"), panel_));
    emailList_ = new QListWidget(panel_);
    emailList_->setSelectionMode(QAbstractItemView::NoSelection);
    emailList_->setFocusPolicy(Qt::NoFocus);
    // Three rows, 3 × 48 = 144 pixels, so the list never shrinks below that; the placeholder below
    // uses the same minimum so the panel keeps its height when they swap.
    emailList_->setMinimumHeight(3 * kRowHeight);
    column->addWidget(emailList_, 1);
    // An empty list says so in its place instead of showing a blank box.
    noInvitees_ = new QLabel(QStringLiteral("Nobody has been invited to this video yet."), panel_);
    noInvitees_->setObjectName(QStringLiteral("noInvitees"));
    noInvitees_->setAlignment(Qt::AlignCenter);
    noInvitees_->setWordWrap(true);
    noInvitees_->setMinimumHeight(3 * kRowHeight);
    noInvitees_->setStyleSheet(QStringLiteral("color: #7f7f7f; border: 1px solid #d6d5d6;"));
    column->addWidget(noInvitees_, 1);
    noInvitees_->hide();

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    outer->addWidget(panel_, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    connect(copy_, &QPushButton::clicked, this, [this] { copy(); });
    connect(close_, &QPushButton::clicked, this, [this] { close(); });
    connect(send_, &QPushButton::clicked, this, [this] { invite(); });
    connect(email_, &ShareTokenField::valueChanged, this, [this] { updateSendButton(); });
    // The field is empty at this point, so Send starts disabled.
    updateSendButton();
}

// The handler holds the sheet weakly, because it can still be called between the sheet's deletion
// and the listener being stopped.
void ShareViewController::installKeyListener() {
    QPointer<ShareViewController> weak(this);
    appEventListener_ = EventListener::withAppEventHandler(
        kEventMaskKeyDown, [weak](std::optional<Event> event) -> std::optional<Event> {
            // Events that are not a key-down of Escape, including an absent event, are returned
            // unchanged so they carry on to their windows.
            if (!event || event->type != EventType::KeyDown || event->keyCode != Qt::Key_Escape) return event;
            // Escape anywhere in the application closes the sheet; no window sees it.
            if (weak) weak->close();
            return std::nullopt;
        });
    appEventListener_->startLocal();
}

// Animates a new opacity effect from 0 to 1 over kFadeMilliseconds (250 ms). setGraphicsEffect
// deletes any effect already installed, so a fade-in and a fade-out never stack.
void ShareViewController::fadeIn() {
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0);
    copiedToClipboard_->setVisible(false);
    setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", this);
    animation->setDuration(kFadeMilliseconds);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    // At rest the sheet draws without the effect.
    QPointer<ShareViewController> self(this);
    connect(animation, &QPropertyAnimation::finished, this, [self] {
        // If dismiss began before the fade-in ended, the fade-out's effect is left in place and
        // the confirmation stays hidden.
        if (!self || self->dismissing_) return;
        self->setGraphicsEffect(nullptr);
        self->copiedToClipboard_->setVisible(true);
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// dismissing_ makes a second close, Escape or hide a no-op. The key listener stops first, so an
// Escape pressed during the fade-out reaches the application instead of closing again.
void ShareViewController::dismiss() {
    if (dismissing_) return;
    dismissing_ = true;
    if (appEventListener_) appEventListener_->stop();
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(1);
    copiedToClipboard_->setVisible(false);
    setGraphicsEffect(effect);
    auto* animation = new QPropertyAnimation(effect, "opacity", this);
    animation->setDuration(kFadeMilliseconds);
    animation->setStartValue(1.0);
    animation->setEndValue(0.0);
    QPointer<ShareViewController> self(this);
    connect(animation, &QPropertyAnimation::finished, this, [self] {
        if (!self) return;
        // Off the window at once; the object goes when the loop gets to it.
        self->hide();
        self->setParent(nullptr);
        self->deleteLater();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// closed_ lets the completion run at most once, whichever close path fires first. It is called
// through a copy, so the completion may replace or clear the sheet's completion member while it
// runs.
void ShareViewController::runCompletion() {
    if (closed_) return;
    closed_ = true;
    if (completion) {
        auto done = completion;
        done();
    }
}

// The completion runs before the fade starts, so the caller hears of the close about 250 ms before
// the sheet is gone.
void ShareViewController::close() {
    runCompletion();
    dismiss();
}

void ShareViewController::copy() {
    // The confirmation shows only when a link was put on the clipboard.
    if (shareViewModel_->copyLink()) copiedToClipboardAutoHideHandler_->show(kCopiedConfirmationSeconds);
}

void ShareViewController::invite() {
    std::vector<std::string> emails;
    // Addresses go to the model lower-cased; the field keeps the casing the user typed.
    for (const auto& token : email_->value()) emails.push_back(token.toLower().toStdString());
    shareViewModel_->invite(emails);
    // Refused for an entry that is no address: the addresses stay as tokens,
    // the other entries go back into the text to be corrected.
    if (shareViewModel_->operationInProgress()) return;
    QStringList valid, invalid;
    for (const auto& token : email_->value()) (tokenStyleIsRounded(token) ? valid : invalid).push_back(token);
    if (invalid.isEmpty()) return;
    email_->setValue(valid);
    email_->editor()->setText(invalid.join(QStringLiteral(", ")));
    email_->editor()->selectAll();
    email_->editor()->setFocus();
    updateSendButton();
}

// value() includes any non-blank typed text, so Send is enabled as soon as something is typed,
// before it becomes a token.
void ShareViewController::updateSendButton() { send_->setEnabled(!email_->value().isEmpty()); }

// A token counts as an address only when EmailParser returns a non-empty list of valid addresses;
// no result or an empty list counts as not one.
bool ShareViewController::tokenStyleIsRounded(const QString& token) const {
    EmailParser parser;
    parser.parse(token.toStdString());
    return parser.validEmails() && !parser.validEmails()->empty();
}

void ShareViewController::showProgress() {
    progress_->show();
    progress_->startAnimation();
}

// The empty-list placeholder is held back while a request runs, so it is rechecked when the
// progress ends.
void ShareViewController::hideProgress() {
    progress_->stopAnimation();
    progress_->hide();
    updateNoInvitees();
}

// For example, with zero rows the list stays shown as an empty box while the fetch is in progress;
// once nothing is running, the placeholder replaces it.
void ShareViewController::updateNoInvitees() {
    // Only once the list is known: not while it is being read.
    const bool empty = emailList_->count() == 0 && !shareViewModel_->operationInProgress();
    emailList_->setVisible(!empty);
    noInvitees_->setVisible(empty);
}

// Inserted indices are applied in the set's order, each against the list as it grows. Removed
// indices are walked in reverse, so for an ascending set the higher rows go first and the lower
// indices stay valid. An insertion that does not fit falls back to a full reload.
void ShareViewController::updateEmailList(const ShareRowSet& inserted, const ShareRowSet& removed) {
    const auto& emails = shareViewModel_->emails();
    // An empty list or an empty model is rebuilt whole, which also covers the first load: zero
    // rows and three addresses give three new rows.
    if (emailList_->count() < 1 || emails.empty()) {
        reloadEmailList();
        return;
    }
    for (const auto row : inserted) {
        // row == count appends. A row past the end of the list, or past the model's emails, means
        // the set does not match the view.
        if (row > static_cast<std::size_t>(emailList_->count()) || row >= emails.size()) {
            reloadEmailList();
            return;
        }
        auto* item = new QListWidgetItem;
        item->setSizeHint(QSize(0, kRowHeight));
        emailList_->insertItem(static_cast<int>(row), item);
        emailList_->setItemWidget(item, makeEmailCell(static_cast<int>(row)));
    }
    for (auto it = removed.rbegin(); it != removed.rend(); ++it) {
        // A removal beyond the current rows is skipped, not treated as a mismatch.
        if (*it >= static_cast<std::size_t>(emailList_->count())) continue;
        delete emailList_->takeItem(static_cast<int>(*it));
    }
    updateNoInvitees();
}

// clear() deletes every item first; then one 48-high row is built per address, in the model's
// order.
void ShareViewController::reloadEmailList() {
    emailList_->clear();
    const auto& emails = shareViewModel_->emails();
    for (std::size_t i = 0; i < emails.size(); ++i) {
        auto* item = new QListWidgetItem(emailList_);
        item->setSizeHint(QSize(0, kRowHeight));
        emailList_->setItemWidget(item, makeEmailCell(static_cast<int>(i)));
    }
    updateNoInvitees();
}

ShareEmailCell* ShareViewController::makeEmailCell(int row) {
    auto* cell = new ShareEmailCell;
    // at() throws for a row past emails; both callers keep rows inside emails.size() before
    // calling.
    const QString address = QString::fromStdString(shareViewModel_->emails().at(static_cast<std::size_t>(row)));
    cell->shareImage()->setEmail(address);
    cell->email()->setText(address);
    QPointer<ShareViewController> weak(this);
    // The sheet is held weakly, so a click delivered after the sheet has gone does nothing.
    cell->didRemove = [weak](const std::string& email) {
        // No revocation while another request runs.
        if (!weak || weak->shareViewModel_->operationInProgress()) return;
        weak->shareViewModel_->revokeAccess(email);
    };
    return cell;
}

ShareEmailCell* ShareViewController::emailCell(int row) const {
    auto* item = emailList_->item(row);
    // Returns nullptr for a row with no item, or whose widget is not a ShareEmailCell.
    return item ? qobject_cast<ShareEmailCell*>(emailList_->itemWidget(item)) : nullptr;
}

void ShareViewController::didSendInvitations() {
    // Clears both the tokens and the typed text once the model reports the invitations sent, which
    // leaves Send disabled.
    email_->setValue({});
    updateSendButton();
}

// Runs on each show unless a dismissal is under way. The link is filled only once the model has a
// view, and fetchShareInfo then loads the invitees.
void ShareViewController::viewWillAppear() {
    if (shareViewModel_->view()) {
        shareLink_->setText(QString::fromStdString(shareViewModel_->media().shareLink.value_or(std::string())));
        updateSendButton();
    }
    shareViewModel_->fetchShareInfo();
    updateNoInvitees();
}

void ShareViewController::viewWillDisappear() {
    // When dismiss's own hide() leads here, both calls return at once, through closed_ and
    // dismissing_.
    runCompletion();
    dismiss();
}

void ShareViewController::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!dismissing_) viewWillAppear();
}

void ShareViewController::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A minimised window is not the sheet going away.
    if (!event->spontaneous()) viewWillDisappear();
}

void ShareViewController::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // Dims whatever lies under the sheet with black at alpha 110 of 255; the panel paints its own
    // background over it.
    p.fillRect(rect(), QColor(0, 0, 0, 110));
}

void ShareViewController::mousePressEvent(QMouseEvent* event) { event->accept(); }
void ShareViewController::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }
void ShareViewController::mouseDoubleClickEvent(QMouseEvent* event) { event->accept(); }
void ShareViewController::wheelEvent(QWheelEvent* event) { event->accept(); }

}  // namespace pm
