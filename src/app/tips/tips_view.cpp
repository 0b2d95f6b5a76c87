/*
 * Builds the tips area as a widget: a stack of TipPage widgets, one per tip, and a change button
 * on the right. TipsViewController owns the TipsViewModel and a Bridge that the model reaches
 * through its weak delegate. The bridge turns model calls into page rebuilds, height changes,
 * button state and forward steps. Link taps travel from LinkField through TipPage to the view
 * model with the index on screen. The button asks the model for the next tip or, once tagged 1,
 * closes the area.
 */
#include "app/tips/tips_view.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "uikit/custom_button.h"
#include "uikit/link_field.h"

namespace pm {

namespace {
constexpr int kTipsHeight = 105;
}

TipPage::TipPage(Tip tip, QWidget* parent) : QWidget(parent), tip_(std::move(tip)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 44, 12);
    tipDescription_ = new LinkField(this);
    tipDescription_->setWordWrap(true);
    tipDescription_->setText(QString::fromStdString(tip_.description));
    tipDescription_->setLink(QString::fromStdString(tip_.link));
    if (tip_.icon) tipDescription_->iconName = QString::fromStdString(*tip_.icon);
    tipDescription_->setLinkPhrase(QString::fromStdString(tip_.linkPhrase));
    // Built last, so the text, link, icon and phrase set above are all in place.
    tipDescription_->setAttributedText(tipDescription_->makeAttributedText());
    // QPointer empties when the page is deleted, so a late tap does nothing.
    QPointer<TipPage> weak(this);
    tipDescription_->didTapLink = [weak](const QString& link) {
        if (weak && weak->didTapLink) weak->didTapLink(link.toStdString());
    };
    // The words sit in the middle of the band, level with the change button,
    // whatever their number of lines.
    layout->addStretch(1);
    layout->addWidget(tipDescription_);
    layout->addStretch(1);
}

class TipsViewController::Bridge final : public TipsViewModelToViewController {
public:
    explicit Bridge(TipsViewController* c) : c_(c) {}
    void showTips(const std::vector<Tip>& tips, std::size_t activePage) override {
        if (c_) c_->show(tips, activePage);
    }
    void setTipsHeight(int height) override {
        if (c_) c_->setHeight(height);
    }
    void setChangeButton(int tag, bool on) override {
        if (!c_) return;
        // The tag written here is what changeTip reads to choose between next and close.
        c_->tipChangeButton_->setProperty("tag", tag);
        c_->tipChangeButton_->setToggleState(on);
        c_->tipChangeButton_->updateAppearance();
    }
    void navigateForward() override {
        if (c_) c_->forward();
    }

private:
    // The view model holds the bridge only weakly and the controller may go first, so each call
    // checks c_.
    QPointer<TipsViewController> c_;
};

TipsViewController::TipsViewController(TipsViewModel::Environment env, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(env)) {
    setObjectName(QStringLiteral("TipsView"));
    // Needed for the style sheet's background to paint on a plain QWidget subclass.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#TipsView { background: rgb(251, 247, 230); }"));
    pages_ = new QStackedWidget(this);
    tipChangeButton_ = new CustomButton(this);
    tipChangeButton_->setOn(QStringLiteral("Close"));
    tipChangeButton_->setOff(QStringLiteral("tipButton"));
    tipChangeButton_->setProperty("tag", 0);
    tipChangeButton_->updateAppearance();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 8, 0);
    layout->addWidget(pages_, 1);
    layout->addWidget(tipChangeButton_, 0, Qt::AlignVCenter);
    connect(tipChangeButton_, &QAbstractButton::clicked, this, &TipsViewController::changeTip);
    bridge_ = std::make_shared<Bridge>(this);
    // Starts collapsed and hidden until the view model asks for tips.
    setHeight(0);
}

TipsViewController::~TipsViewController() = default;

void TipsViewController::viewWillAppear() {
    // The delegate is set first because loadTips reports to it at once.
    viewModel_.delegate = bridge_;
    viewModel_.loadTips();
}

void TipsViewController::setHeight(int height) {
    height_ = height;
    setFixedHeight(height);
    // Hidden at zero height. Below, window() returns this widget itself when it has no parent,
    // hence the top != this check.
    setVisible(height > 0);
    // The popover grows or shrinks with the tips, so nothing below them is cut.
    if (QWidget* top = window(); top != this && top->isVisible()) top->adjustSize();
}

void TipsViewController::show(const std::vector<Tip>& tips, std::size_t activePage) {
    setHeight(kTipsHeight);
    tips_ = tips;
    // removeWidget only detaches, so each old page is also scheduled for deletion.
    while (pages_->count() > 0) {
        auto* w = pages_->widget(0);
        pages_->removeWidget(w);
        w->deleteLater();
    }
    QPointer<TipsViewController> weak(this);
    for (const auto& tip : tips_) {
        auto* page = new TipPage(tip, pages_);
        page->didTapLink = [weak](const std::string& link) {
            // The page index is read from the stack at tap time, not taken from the loop.
            if (weak) weak->viewModel_.didTapLink(link, weak->selectedIndex());
        };
        pages_->addWidget(page);
    }
    if (activePage < tips_.size()) pages_->setCurrentIndex(static_cast<int>(activePage));
}

void TipsViewController::forward() {
    // Stops at the last page rather than wrapping.
    if (pages_->currentIndex() + 1 < pages_->count()) pages_->setCurrentIndex(pages_->currentIndex() + 1);
}

TipPage* TipsViewController::currentPage() const { return qobject_cast<TipPage*>(pages_->currentWidget()); }

int TipsViewController::selectedIndex() const { return pages_->currentIndex(); }

void TipsViewController::changeTip() {
    // A nonzero tag means the last tip: it is marked shown and the area collapses here, not
    // through the view model.
    if (tipChangeButton_->property("tag").toInt() != 0) {
        viewModel_.markActiveTipShown();
        setHeight(0);
    } else {
        viewModel_.showNextTip();
    }
}

}  // namespace pm
