#pragma once
// The share sheet's field of e-mail tokens.
#include <QStringList>
#include <QWidget>

#include <functional>

class QHBoxLayout;

namespace pm {

class CustomTokenField;

// The address field: typed text becomes a token at a comma, at Return and
// when the field loses focus; Backspace in an empty field removes the last
// token. A token that is a valid address shows as a rounded token, any other
// as plain text. Its value is the tokens followed by the text being typed.
class ShareTokenField : public QWidget {
    Q_OBJECT
public:
    explicit ShareTokenField(QWidget* parent = nullptr);
    ~ShareTokenField() override;
    // Decides a token's look: true for the rounded token.
    std::function<bool(const QString&)> isRoundedToken;

    QStringList value() const;
    // Replaces the tokens (and clears the text being typed).
    void setValue(const QStringList& tokens);
    QStringList tokens() const { return tokens_; }
    // Whether the token at `index` shows as a rounded token.
    bool isRounded(int index) const;
    CustomTokenField* editor() const { return editor_; }
    // Types text as the keyboard would (commas make tokens).
    void typeText(const QString& text);
    // Turns the text being typed into a token.
    void commitText();

signals:
    void valueChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void rebuildTokens();
    void onTextEdited(const QString& text);

    QStringList tokens_;
    QHBoxLayout* tokenLayout_ = nullptr;
    QWidget* tokenArea_ = nullptr;
    CustomTokenField* editor_ = nullptr;
};

}  // namespace pm
