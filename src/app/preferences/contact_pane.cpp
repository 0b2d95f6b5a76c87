/*
 * Runs the Contact Us preferences pane: the user types a question, may attach the newest log, and
 * sends it through a ContactQuerySender that is made on first use. Sending shows a progress
 * overlay and makes a temporary folder. On the worker queue it writes a copy of the log with the
 * known secrets redacted, then hops back to the main queue to call the sender. Callbacks hold a
 * weak pointer to the pane's alive flag, so late results find the pane gone. finished() ends the
 * overlay, drops the temporary folder and reports the outcome in the status label.
 */
#include "app/preferences/contact_pane.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <spdlog/spdlog.h>

#include "app/local_backend_keeper.h"
#include "app/preferences/log_redaction.h"
#include "app/preferences/preference_strings.h"
#include "backend_client/licensing_manager.h"
#include "backend_client/pulse.h"
#include "platform/dispatch.h"
#include "platform/folders.h"
#include "support/log.h"
#include "support/unwrap.h"
#include "uikit/localized.h"
#include "uikit/progress_overlay.h"
#include "uikit/small_controls.h"
#include "uikit/text_fields.h"

namespace pm {

// A missing logger only leaves newestLogFile empty, and a missing account stops the program only
// when the first sender is made. A missing backend keeper, timer set or worker queue stops the
// program at once.
ContactUsPreferenceViewController::Environment ContactUsPreferenceViewController::defaultEnvironment(
    const PreferenceServices& services) {
    Environment env;
    if (FileLogger* logger = services.logger) env.newestLogFile = [logger] { return logger->newestLogFile(); };
    // Read at each send, so a token or address that appears after the pane is built is still
    // redacted.
    env.knownSecrets = [account = services.account] {
        std::vector<std::string> secrets;
        if (!account) return secrets;
        if (auto token = account->deviceToken()) secrets.push_back(*token);
        if (const auto& info = account->userInfo()) secrets.push_back(info->email);
        return secrets;
    };
    // The sender gets the logger's hook here; sendWithAttachment later points that hook at the
    // redacted copy.
    env.makeSender = [account = services.account, newestLogFile = env.newestLogFile] {
        if (!account)
            fatalError("The contact pane was made without the account it writes for: PreferenceServices::account");
        return std::make_unique<ContactQuerySender>(*account, newestLogFile);
    };
    const LocalBackendKeeper* localBackend = services.localBackend;
    if (!localBackend)
        fatalError("The contact pane was made without the local backend's keeper: PreferenceServices::localBackend");
    // A local backend port, when present, means messages stay on this computer.
    env.keptOnThisComputer = [localBackend] { return localBackend->localBackendPort().has_value(); };
    if (!services.timers) fatalError("The contact pane was made without the timers: PreferenceServices::timers");
    if (!services.workers)
        fatalError("The contact pane was made without the worker queue: PreferenceServices::workers");
    env.timers = services.timers;
    env.workers = services.workers;
    return env;
}

ContactUsPreferenceViewController::ContactUsPreferenceViewController(Environment env, QWidget* parent)
    : EventIgnorableView(parent), env_(std::move(env)) {
    // An environment built by hand, without defaultEnvironment, gets the same checks.
    if (!env_.timers) fatalError("The contact pane was made without the timers: Environment::timers");
    if (!env_.workers) fatalError("The contact pane was made without the worker queue: Environment::workers");
    registerPreferenceStrings();
    setObjectName(QStringLiteral("ContactUsPreferenceViewController"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    intro_ = new QLabel(localized("ContactUsIntro"), this);
    intro_->setObjectName(QStringLiteral("contactIntro"));
    intro_->setWordWrap(true);
    layout->addWidget(intro_);
    question_ = new PlaceHolderTextView(this);
    question_->setObjectName(QStringLiteral("question"));
    question_->setMinimumHeight(160);
    layout->addWidget(question_, 1);
    attachlogs_ = new QCheckBox(localized("AttachLogs"), this);
    attachlogs_->setObjectName(QStringLiteral("attachlogs"));
    // Logs are attached unless the user unchecks the box.
    attachlogs_->setChecked(true);
    layout->addWidget(attachlogs_);
    auto* row = new QHBoxLayout();
    status_ = new QLabel(this);
    status_->setObjectName(QStringLiteral("contactStatus"));
    status_->setWordWrap(true);
    row->addWidget(status_, 1);
    send_ = new QPushButton(localized("Send"), this);
    send_->setObjectName(QStringLiteral("send"));
    send_->setDefault(true);
    row->addWidget(send_);
    layout->addLayout(row);
    connect(send_, &QPushButton::clicked, this, &ContactUsPreferenceViewController::send);
}

ContactUsPreferenceViewController::~ContactUsPreferenceViewController() {
    *alive_ = false;
    // The overlay hands the pane its input back before the pane goes.
    progress_.reset();
}

QString ContactUsPreferenceViewController::paneTitle() const { return localized("Contact Us"); }

// Made on first use and kept; null when there is no factory.
ContactQuerySender* ContactUsPreferenceViewController::contactQuerySender() {
    if (!contactQuerySender_ && env_.makeSender) contactQuerySender_ = env_.makeSender();
    return contactQuerySender_.get();
}

void ContactUsPreferenceViewController::viewWillAppear() {
    // Every showing starts with an empty question.
    question_->setPlainText(QString());
    status_->clear();
    // Where the message goes, with the backend in use now.
    const bool local = keptOnThisComputer();
    intro_->setText(localized(local ? "ContactUsIntroLocal" : "ContactUsIntro"));
}

// False without the hook.
bool ContactUsPreferenceViewController::keptOnThisComputer() const {
    return env_.keptOnThisComputer && env_.keptOnThisComputer();
}

// Hiding the pane ends the overlay but not a send in progress; its callbacks still reach
// finished() later.
void ContactUsPreferenceViewController::viewWillDisappear() {
    if (progress_) progress_->complete();
}

void ContactUsPreferenceViewController::send() {
    // A new overlay replaces any earlier one, which the unique_ptr destroys.
    progress_ = std::make_unique<Progress>(*env_.timers);
    progress_->start(this, window());
    status_->clear();
    // The text as typed: no trimming, and an empty question goes too.
    const std::string description = question_->toPlainText().toStdString();
    const bool attach = attachlogs_->isChecked();

    // What goes with the message is a copy without the account's secrets.
    // The sender needs a file even when none is attached (it sends nothing
    // without one), so without a log, or without the box checked, an empty
    // copy stands in for it.
    attachmentFolder_ = std::make_unique<QTemporaryDir>(
        QString::fromStdString((folders::temporaryDirectory() / "pelmarot-contact-XXXXXX").string()));
    if (!attachmentFolder_->isValid()) {
        const std::string error = attachmentFolder_->errorString().toStdString();
        spdlog::error("[Support] the message is not sent: {}", error);
        finished(false, localized("ContactNoAttachment").arg(QString::fromStdString(error)));
        return;
    }
    // No log when the box is unchecked or there is no logger hook; writeRedactedLogCopy then makes
    // the empty copy.
    const auto log = attach && env_.newestLogFile ? env_.newestLogFile() : std::nullopt;
    const auto secrets = env_.knownSecrets ? env_.knownSecrets() : std::vector<std::string>{};
    const std::filesystem::path folder = attachmentFolder_->path().toStdString();
    // The lambdas capture everything by value except this, which is used only after alive is
    // checked on the main queue.
    std::weak_ptr<bool> alive = alive_;
    // A day's log takes a while to read through: off the main thread.
    env_.workers->async([this, alive, log, secrets, folder, description, attach] {
        std::string error;
        auto copy = writeRedactedLogCopy(log, folder, secrets, &error);
        mainQueue().async([this, alive, copy, error, description, attach] {
            if (alive.expired()) return;
            sendWithAttachment(description, attach, copy, error);
        });
    });
}

void ContactUsPreferenceViewController::sendWithAttachment(const std::string& description, bool attach,
                                                           const std::optional<std::filesystem::path>& copy,
                                                           const std::string& error) {
    auto* sender = contactQuerySender();
    // Without a copy or a sender nothing is sent, and the status shows the error text.
    if (!copy || !sender) {
        spdlog::error("[Support] the message is not sent: {}", error);
        finished(false, localized("ContactNoAttachment").arg(QString::fromStdString(error)));
        return;
    }
    // The sender reads the log through this hook, so pointing it at the redacted copy keeps the
    // original log out of the message.
    sender->newestLogFile = [copy] { return copy; };
    std::weak_ptr<bool> alive = alive_;
    sender->send(
        description, attach,
        [this, alive] {
            if (alive.expired()) return;
            finished(true, QString());
        },
        [this, alive] {
            if (alive.expired()) return;
            // The sender tells the user why in its own alert.
            finished(false, localized("ContactNotSent"));
        });
}

void ContactUsPreferenceViewController::finished(bool ok, const QString& why) {
    if (progress_) progress_->complete();
    // The temporary folder and the copy in it are removed only now, after the sender has finished
    // with them.
    attachmentFolder_.reset();
    if (ok) {
        question_->setPlainText(QString());
        // A successful send clears the question, and the status says whether the message stayed on
        // this computer.
        status_->setText(localized(keptOnThisComputer() ? "ContactKeptLocal" : "ContactSent"));
    } else {
        status_->setText(why);  // the question stays for another try
    }
}

}  // namespace pm
