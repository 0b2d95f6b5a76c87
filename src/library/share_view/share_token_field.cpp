#include "library/share_view/share_token_field.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>

#include "uikit/small_controls.h"
#include "uikit/small_views.h"

namespace pm {

ShareTokenField::ShareTokenField(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("shareTokenField"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#shareTokenField { background: white; border: 1px solid #b8b8b8; border-radius: 4px; }"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(4, 2, 4, 2);
    row->setSpacing(4);
    tokenArea_ = new QWidget(this);
    tokenLayout_ = new QHBoxLayout(tokenArea_);
    tokenLayout_->setContentsMargins(0, 0, 0, 0);
    tokenLayout_->setSpacing(4);
    editor_ = new CustomTokenField(this);
    editor_->setFrame(false);
    editor_->setPlaceholderText(QStringLiteral("name@example.com, ..."));
    editor_->installEventFilter(this);
    row->addWidget(tokenArea_);
    row->addWidget(editor_, 1);
    connect(editor_, &QLineEdit::textEdited, this, [this](const QString& text) { onTextEdited(text); });
    connect(editor_, &QLineEdit::returnPressed, this, [this] { commitText(); });
    // Leaving the field makes a token, once the focus change is over: the
    // focus also goes while the window is being deleted, and no token may be
    // made inside a window half gone (queued, it never arrives then).
    connect(
        editor_, &QLineEdit::editingFinished, this, [this] { commitText(); }, Qt::QueuedConnection);
}

// The editor loses the focus while it is being deleted with this field;
// its editingFinished must not reach a field that is half gone.
ShareTokenField::~ShareTokenField() { editor_->disconnect(this); }

QStringList ShareTokenField::value() const {
    QStringList v = tokens_;
    const QString typing = editor_->text().trimmed();
    if (!typing.isEmpty()) v.push_back(typing);
    return v;
}

void ShareTokenField::setValue(const QStringList& tokens) {
    tokens_ = tokens;
    editor_->clear();
    rebuildTokens();
    emit valueChanged();
}

bool ShareTokenField::isRounded(int index) const {
    auto* label = tokenArea_->findChild<QLabel*>(QStringLiteral("token%1").arg(index));
    return label && label->property("rounded").toBool();
}

void ShareTokenField::typeText(const QString& text) {
    editor_->insert(text);
    onTextEdited(editor_->text());
}

void ShareTokenField::commitText() {
    const QString typing = editor_->text().trimmed();
    if (typing.isEmpty()) return;
    tokens_.push_back(typing);
    editor_->clear();
    rebuildTokens();
    emit valueChanged();
}

void ShareTokenField::onTextEdited(const QString& text) {
    if (!text.contains(QLatin1Char(','))) {
        emit valueChanged();
        return;
    }
    // Every part before the last comma becomes a token; the rest stays typed.
    QStringList parts = text.split(QLatin1Char(','));
    const QString rest = parts.takeLast();
    for (const auto& part : parts) {
        const QString t = part.trimmed();
        if (!t.isEmpty()) tokens_.push_back(t);
    }
    editor_->setText(rest.trimmed().isEmpty() ? QString() : rest);
    rebuildTokens();
    emit valueChanged();
}

bool ShareTokenField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == editor_ && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Backspace && editor_->text().isEmpty() && !tokens_.isEmpty()) {
            tokens_.removeLast();
            rebuildTokens();
            emit valueChanged();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void ShareTokenField::rebuildTokens() {
    while (QLayoutItem* item = tokenLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (int i = 0; i < tokens_.size(); ++i) {
        auto* label = new QLabel(tokens_[i], tokenArea_);
        label->setObjectName(QStringLiteral("token%1").arg(i));
        const bool rounded = isRoundedToken ? isRoundedToken(tokens_[i]) : true;
        label->setProperty("rounded", rounded);
        // An entry that is no address shows as plain text.
        label->setStyleSheet(
            rounded ? QStringLiteral("QLabel { background: #dbe6fb; color: #1d3f8a; border: 1px solid "
                                     "#9db5ea; border-radius: 9px; padding: 1px 7px; }")
                    : QStringLiteral("QLabel { background: transparent; color: black; padding: 1px 2px; }"));
        tokenLayout_->addWidget(label);
    }
    tokenArea_->setVisible(!tokens_.isEmpty());
}

}  // namespace pm
