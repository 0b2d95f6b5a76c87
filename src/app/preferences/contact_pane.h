#pragma once
// The contact pane of the preferences: the user's question, whether the
// newest log goes with it, and the send button. The message goes through the
// backend client's contact sender while an overlay blocks the window. With
// the local backend the pane says that the message stays on this computer.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/preferences/preference_window.h"
#include "uikit/windows.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTemporaryDir;

namespace pm {

class ContactQuerySender;
class PlaceHolderTextView;
class Progress;
class Queue;
class TimerFactory;

class ContactUsPreferenceViewController : public EventIgnorableView, public PreferencePane {
    Q_OBJECT
public:
    struct Environment {
        // The newest log file of the logging facility, if any.
        std::function<std::optional<std::filesystem::path>()> newestLogFile;
        // Texts that must not leave the computer in the log (the device
        // token, the account's e-mail address).
        std::function<std::vector<std::string>()> knownSecrets;
        // Makes the sender (default: the backend client's, made on first use).
        std::function<std::unique_ptr<ContactQuerySender>()> makeSender;
        // Whether the backend in use is the local one, which keeps the
        // message on this computer and sends it to no one (default: the
        // configured backend is the local backend's address).
        std::function<bool()> keptOnThisComputer;
        TimerFactory* timers = nullptr;  // the progress overlay's (required)
        Queue* workers = nullptr;        // where the log's copy is written (required)
    };
    // Over the handed logger, account, timers and worker queue.
    static Environment defaultEnvironment(const PreferenceServices& services);

    explicit ContactUsPreferenceViewController(Environment env, QWidget* parent = nullptr);
    ~ContactUsPreferenceViewController() override;

    // PreferencePane.
    std::string paneIdentifier() const override { return PreferencePaneIdentifier::contactUs(); }
    QString paneTitle() const override;
    QString toolbarImageName() const override { return QStringLiteral("info"); }
    QWidget* paneView() override { return this; }
    void viewWillAppear() override;
    void viewWillDisappear() override;

    PlaceHolderTextView* question() const { return question_; }
    QCheckBox* attachlogs() const { return attachlogs_; }
    QPushButton* sendButton() const { return send_; }
    // The outcome of the last message ("sent", "not sent and why").
    QLabel* statusLine() const { return status_; }
    // What the pane says of where the message goes.
    QLabel* intro() const { return intro_; }
    Progress* progress() const { return progress_.get(); }
    ContactQuerySender* contactQuerySender();

public slots:
    void send();

private:
    // Sends once the log's copy is written (none: it could not be, `error` says why).
    void sendWithAttachment(const std::string& description, bool attach,
                            const std::optional<std::filesystem::path>& copy, const std::string& error);
    void finished(bool ok, const QString& why);
    bool keptOnThisComputer() const;

    Environment env_;
    PlaceHolderTextView* question_ = nullptr;
    QLabel* intro_ = nullptr;
    QCheckBox* attachlogs_ = nullptr;
    QPushButton* send_ = nullptr;
    QLabel* status_ = nullptr;
    std::unique_ptr<Progress> progress_;
    std::unique_ptr<ContactQuerySender> contactQuerySender_;
    // The redacted log of the message under way; removed with the next
    // message or the pane.
    std::unique_ptr<QTemporaryDir> attachmentFolder_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pm
