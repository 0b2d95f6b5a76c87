/*
 * Backs the account preferences pane: a display-free model reads the signed-in address, device
 * name, version, export folder and login autostart from an injected environment, and a Qt view
 * controller shows those fields and turns clicks into model calls. defaultEnvironment builds that
 * environment from the program's services and wraps them in a PreferencesAccount adapter. Choosing
 * an export folder runs through LocationPopupView, which asks the model's exportFolderRefusal
 * before the model stores the folder; a write probe in folderAcceptsNewFiles decides whether a
 * folder is accepted. Sign-out records analytics, asks about removing saved clips only when some
 * exist, and then hands the answer to the executor.
 */
#include "app/preferences/account_pane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <spdlog/spdlog.h>
#include <atomic>
#include <cerrno>

#include "app/action_executor.h"
#include "app/preferences/preference_strings.h"
#include "app/user_preference.h"
#include "backend_client/licensing_manager.h"
#include "platform/errno_text.h"
#include "support/analytics.h"
#include "support/formats.h"
#include "support/unwrap.h"
#include "support/util.h"
#include "uikit/localized.h"
#include "uikit/modal_alert.h"

namespace pm {

namespace fs = std::filesystem;

// ---- AccountPreferenceModel ----

namespace {

// The program's account for the pane: the signed-in user's address, this
// computer's name, the build's version, the analytics event, the settings'
// saved clips, the question in our windows' stack and the executor's sign-out.
class DesktopPreferencesAccount final : public PreferencesAccount {
public:
    // Keeps the service pointers as handed, and any of them may be null; each accessor that uses a
    // pointer checks it, so a missing service gives an empty answer or no action. Only the
    // settings are held by reference and must outlive this object.
    DesktopPreferencesAccount(const PreferenceServices& services, UserPreference& settings)
        : account_(services.account),
          device_(services.device),
          executor_(services.executor),
          windows_(services.windows),
          settings_(settings) {}

    std::optional<std::string> email() const override {
        // A missing licensing manager and missing user info both mean no address, which fields()
        // shows as "-".
        if (!account_) return std::nullopt;
        const auto& info = account_->userInfo();
        if (!info) return std::nullopt;
        return info->email;
    }
    std::string deviceName() const override { return device_ ? device_->deviceName : std::string(); }
    std::string bundleVersion() const override { return appInfo().version; }
    void trackSignout() override { UsageAnalytics::track(AnalyticsEvent::Signout); }
    // The list may be empty, and then signout() asks no question.
    std::vector<fs::path> savedClips() const override { return Util::removableExportedFiles(settings_.defaults()); }
    bool askRemoveSavedClips(const std::string& message) override {
        if (!windows_) return false;
        registerPreferenceStrings();
        // Keeping them is the default: Return and Escape keep them.
        const int answer = runModalAlert(*windows_, AlertStyle::warning, localized("SignOutSavedClipsTitle"),
                                         QString::fromStdString(message), QStringLiteral("SignOutKeepClips"),
                                         QStringLiteral("SignOutRemoveClips"), true);
        return answer == kAlertFirstButtonReturn;
    }
    void signOut(bool removeSavedClips) override {
        // Without an executor the sign-out does nothing at all.
        if (executor_) executor_->signOut(true, nullptr, removeSavedClips);
    }

private:
    LicensingManager* account_;
    const DeviceInfo* device_;
    PelmarotActionExecutor* executor_;
    WindowStack* windows_;
    UserPreference& settings_;
};

}  // namespace

// A missing licensing manager leaves the account state empty, which hides the sign-out button.
// Missing settings stop the program, because the adapter made below binds a reference to them.
AccountPreferenceModel::Environment AccountPreferenceModel::defaultEnvironment(const PreferenceServices& services) {
    Environment env;
    if (LicensingManager* account = services.account) env.account = heldAccountState(*account);
    if (!services.settings)
        fatalError("The account pane was made without the user's settings: PreferenceServices::settings");
    env.settings = services.settings;
    env.session = std::make_shared<DesktopPreferencesAccount>(services, *services.settings);
    env.windows = services.windows;
    return env;
}

AccountFields AccountPreferenceModel::fields() const {
    AccountFields f;
    // The button shows only when an account state is present and reports a signed-in user.
    f.signoutHidden = !(env_.account && env_.account->isSignedIn());
    const auto email = env_.session ? env_.session->email() : std::nullopt;
    f.account = email ? *email : "-";
    f.computer = env_.session ? env_.session->deviceName() : std::string();
    // Without a session the version reads just "v".
    f.version = "v" + (env_.session ? env_.session->bundleVersion() : std::string());
    const auto folder = exportFolder();
    f.exportPath = folder ? folder->string() : std::string();
    // The autostart query is static, so env_.settings only gates it: without settings the box
    // shows unchecked.
    f.startup = env_.settings && UserPreference::isLaunchAtLoginHelperEnabled();
    return f;
}

std::optional<fs::path> AccountPreferenceModel::exportFolder() const {
    return env_.settings ? env_.settings->exportDefaultLocation() : std::nullopt;
}

bool AccountPreferenceModel::launchOnStartup(bool* failed) {
    // From the entry's state now, not from the check box: two clicks before
    // the pane shows again flip the entry twice.
    const bool enable = !(env_.settings && UserPreference::isLaunchAtLoginHelperEnabled());
    // Without settings nothing is written, and that counts as a failure.
    const bool written = env_.settings && UserPreference::setLaunchAtLoginHelperEnabled(enable);
    if (!written) spdlog::error("[Preferences] starting at login could not be turned {}", enable ? "on" : "off");
    if (failed) *failed = !written;
    // The entry is read back instead of returning `enable`, so a failed write reports the
    // unchanged state: for example, a failed attempt to turn it off while it is on returns true.
    return env_.settings && UserPreference::isLaunchAtLoginHelperEnabled();
}

// The analytics event goes first, then the question, then the executor's sign-out, which quits.
void AccountPreferenceModel::signout() {
    if (!env_.session) return;
    env_.session->trackSignout();
    bool removeSavedClips = false;
    const auto clips = env_.session->savedClips();
    if (!clips.empty()) {
        const auto folder = exportFolder();
        // The message names the export folder or, when none is set, the folder holding the first
        // clip.
        removeSavedClips = env_.session->askRemoveSavedClips(
            signOutSavedClipsMessage(clips.size(), folder ? *folder : clips.front().parent_path()));
        spdlog::info("[Preferences] Sign out: {} saved clip(s) {}", clips.size(),
                     removeSavedClips ? "are removed" : "stay");
    }
    env_.session->signOut(removeSavedClips);
}

// Expects a count of at least one. A count of 1 picks the singular text with only the folder; for
// example, 3 clips fill the plural text with "3" and the folder's name.
std::string signOutSavedClipsMessage(std::size_t count, const fs::path& folder) {
    registerPreferenceStrings();
    const QString name = folderText(QString::fromStdString(folder.string()));
    // One pass over the text: a folder whose name holds "%1" stays as it is.
    const QString message = count == 1 ? localized("SignOutSavedClipMessage").arg(name)
                                       : localized("SignOutSavedClipsMessage").arg(QString::number(count), name);
    return message.toStdString();
}

// Returns none when the probe succeeds. Otherwise the sentence names the chosen folder and the
// reason. When a different folder is stored, the sentence also names that folder; choosing the
// stored folder again, or having none, uses the shorter text.
std::optional<std::string> AccountPreferenceModel::exportFolderRefusal(const fs::path& folder) const {
    std::string reason;
    if (folderAcceptsNewFiles(folder, &reason)) return std::nullopt;
    const auto current = exportFolder();
    const QString name = QString::fromStdString(folder.string());
    if (current && *current != folder)
        return localized("ExportFolderNotWritable")
            .arg(name, QString::fromStdString(reason), QString::fromStdString(current->string()))
            .toStdString();
    return localized("ExportFolderNotWritableNoFolder").arg(name, QString::fromStdString(reason)).toStdString();
}

bool AccountPreferenceModel::storeExportFolder(const fs::path& folder) {
    // The folder is checked again here, so a refused folder is not stored even when the pop-up has
    // no refuseFolder hook.
    if (exportFolderRefusal(folder)) return false;
    const bool stored = env_.settings && env_.settings->setExportDefaultLocation(folder);
    if (stored)
        spdlog::info("[Preferences] clips are saved to the chosen folder");
    else
        spdlog::error("[Preferences] the chosen export folder could not be stored");
    return stored;
}

namespace {

// Why a folder that exists takes no new file, in the user's words: the
// system's own text names a missing file for /proc and the like.
std::string folderRefusalReason(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
        case EINVAL: return "this folder does not take new files";
        case EACCES:
        case EPERM: return "you have no permission to write there";
        case EROFS: return "it is on a read-only disk";
        case ENOSPC:
        case EDQUOT: return "the disk is full";
        // Any other code keeps the system's own text, in parentheses after a general sentence.
        default: return "a new file could not be made there (" + errnoText(err) + ")";
    }
}

}  // namespace

bool folderAcceptsNewFiles(const fs::path& folder, std::string* reason) {
    std::error_code ec;
    // A relative path is refused before the disk is touched, since its meaning would depend on the
    // working directory.
    if (!folder.is_absolute()) {
        if (reason) *reason = "not an absolute path";
        return false;
    }
    // An error from is_directory, such as a parent folder that cannot be searched, goes into ec
    // and counts as not a folder.
    if (!fs::is_directory(folder, ec)) {
        if (reason) *reason = "it is not a folder";
        return false;
    }
    // Making a file is the only test that holds for root, read-only mounts
    // and access lists alike.
    static std::atomic<unsigned> counter{0};
    // The process id plus a per-process counter give each probe its own name; the atomic increment
    // keeps two threads from drawing the same number.
    const fs::path probe =
        folder / (".pelmarot-write-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // O_EXCL makes the call fail rather than open a file that already has this name; O_CLOEXEC
    // keeps the descriptor out of child processes.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // errno is read straight after the failed open, before another call can change it.
        if (reason) *reason = folderRefusalReason(errno);
        return false;
    }
    ::close(fd);
    // A failed removal is ignored: creating the file has already shown that the folder takes new
    // files.
    fs::remove(probe, ec);
    return true;
}

// ---- LocationPopupView ----

LocationPopupView::LocationPopupView(WindowStack& stack, QWidget* parent) : QWidget(parent) {
    registerPreferenceStrings();
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    popup_ = new QComboBox(this);
    popup_->setObjectName(QStringLiteral("locationPopup"));
    popup_->setMinimumWidth(220);
    layout->addWidget(popup_);
    // QComboBox emits activated only for a user's choice, not for setCurrentIndex, so rebuilding
    // the menu never opens the dialog.
    connect(popup_, qOverload<int>(&QComboBox::activated), this, &LocationPopupView::selectionChanged);
    // The stack is captured by reference and must outlive this view.
    showRefusal = [&stack](const QString& message) {
        runModalAlert(stack, AlertStyle::warning, localized("ExportFolderRefusedTitle"), message);
    };
    // The default chooser, replaceable through the public member; it returns none when the dialog
    // is cancelled or nothing is selected.
    folderDialog = [](QWidget* parent, const QString& start) -> std::optional<QString> {
        QFileDialog dialog(parent);
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
        dialog.setLabelText(QFileDialog::Accept, localized("Select"));
        if (!start.isEmpty()) dialog.setDirectory(start);
        if (dialog.exec() != QDialog::Accepted) return std::nullopt;
        const auto files = dialog.selectedFiles();
        if (files.isEmpty()) return std::nullopt;
        // Links resolved: the folder itself is stored.
        const QString resolved = QFileInfo(files.first()).canonicalFilePath();
        // canonicalFilePath is empty for a path that does not exist, and then the raw selection is
        // kept.
        return resolved.isEmpty() ? files.first() : resolved;
    };
    // Starts with the "Other..." item alone.
    setPath(std::nullopt);
}

// With a path, item 0 is the folder, tagged kFolderTag and with the full path as its tooltip, item
// 1 is a separator and item 2 is "Other...". Without a path, "Other..." is item 0. An empty string
// still gets a folder item, with an empty title and no icon.
void LocationPopupView::setPath(const std::optional<QString>& path) {
    path_ = path;
    // Signals stay blocked while the menu is cleared and refilled, so no handler sees the passing
    // selections.
    QSignalBlocker block(popup_);
    popup_->clear();
    if (path_) {
        const QFileInfo info(*path_);
        QString title = info.fileName();
        if (title.isEmpty() && !path_->isEmpty()) title = *path_;  // "/" has no last component
        QIcon icon;
        if (!path_->isEmpty()) {
            // One provider is made on first use and reused for every later call.
            static QFileIconProvider provider;
            icon = provider.icon(info);
        }
        popup_->addItem(icon, title, kFolderTag);
        popup_->setItemData(0, *path_, Qt::ToolTipRole);
        popup_->insertSeparator(1);
    }
    popup_->addItem(localized("Other..."), kOtherTag);
    popup_->setIconSize(QSize(15, 15));
    popup_->setCurrentIndex(0);
}

void LocationPopupView::selectionChanged(int index) {
    if (index < 0) return;
    // Choosing the folder item again does nothing.
    if (popup_->itemData(index).toInt() == kFolderTag) return;
    // Also runs when "Other..." is the only item, that is, when there is no path.
    chooseFolder();
    // The button always shows the folder.
    const int folderItem = popup_->findData(kFolderTag);
    QSignalBlocker block(popup_);
    popup_->setCurrentIndex(folderItem >= 0 ? folderItem : 0);
}

void LocationPopupView::chooseFolder() {
    if (!folderDialog) return;
    // The dialog opens at the current folder, or at its own default when there is none.
    const auto chosen = folderDialog(window(), path_.value_or(QString()));
    if (!chosen) return;  // cancelled: nothing changes
    if (refuseFolder) {
        // A refusal leaves path_ and the menu untouched, so the earlier folder stays selected.
        if (auto why = refuseFolder(*chosen)) {
            spdlog::info("[Preferences] the chosen export folder was refused");
            if (showRefusal) showRefusal(*why);
            return;
        }
    }
    setPath(*chosen);
    // locationChange runs after setPath, so it reads the new folder through path().
    if (locationChange) locationChange();
}

// ---- AccountPreferenceViewController ----

namespace {

// Lets the constructor bind stack_ before model_ takes env by move; a missing stack stops the
// program.
WindowStack& requireWindows(const AccountPreferenceModel::Environment& env) {
    if (!env.windows) fatalError("The account pane was made without the windows' stack");
    return *env.windows;
}

}  // namespace

AccountPreferenceViewController::AccountPreferenceViewController(AccountPreferenceModel::Environment env,
                                                                 QWidget* parent)
    : QWidget(parent), stack_(requireWindows(env)), model_(std::move(env)) {
    registerPreferenceStrings();
    setObjectName(QStringLiteral("AccountPreferenceViewController"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 20, 24, 20);
    auto* form = new QFormLayout();
    form->setLabelAlignment(Qt::AlignRight);
    account_ = new QLabel(this);
    account_->setObjectName(QStringLiteral("account"));
    account_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    signout_ = new QPushButton(localized("SignOut"), this);
    signout_->setObjectName(QStringLiteral("signout"));
    auto* accountRow = new QHBoxLayout();
    accountRow->addWidget(account_, 1);
    accountRow->addWidget(signout_);
    form->addRow(localized("AccountSignedInAs"), accountRow);
    computer_ = new QLabel(this);
    computer_->setObjectName(QStringLiteral("computer"));
    form->addRow(localized("AccountComputer"), computer_);
    version_ = new QLabel(this);
    version_->setObjectName(QStringLiteral("version"));
    form->addRow(localized("AccountVersion"), version_);
    // The pop-up gets the same stack for its refusal alert.
    locationPopup_ = new LocationPopupView(stack_, this);
    form->addRow(localized("AccountExportFolder"), locationPopup_);
    startup_ = new QCheckBox(localized("AccountStartAtLogin"), this);
    startup_->setObjectName(QStringLiteral("startup"));
    form->addRow(QString(), startup_);
    outer->addLayout(form);
    outer->addStretch(1);

    connect(startup_, &QCheckBox::clicked, this, &AccountPreferenceViewController::launchOnStartup);
    connect(signout_, &QPushButton::clicked, this, &AccountPreferenceViewController::signout);
    // The pop-up asks the model, so its refusal and the check in storeExportFolder use the same
    // test.
    locationPopup_->refuseFolder = [this](const QString& path) -> std::optional<QString> {
        if (auto why = model_.exportFolderRefusal(path.toStdString())) return QString::fromStdString(*why);
        return std::nullopt;
    };
    locationPopup_->locationChange = [this] {
        const auto path = locationPopup_->path();
        if (!path || path->isEmpty()) return;
        // Empty paths are ignored. When storing fails, the fields are reloaded so that the pop-up
        // goes back to the stored folder instead of the one just picked.
        if (!model_.storeExportFolder(path->toStdString())) refreshFields();  // show what is stored
    };
    // Captures the stack, which lives as long as this controller, by reference.
    showFailure = [&stack = stack_](const QString& message) {
        runModalAlert(stack, AlertStyle::warning, std::nullopt, message);
    };
}

QString AccountPreferenceViewController::paneTitle() const { return localized("Account"); }

// Runs at each showing and reloads every field from the model, so nothing shown is carried over
// between showings.
void AccountPreferenceViewController::refreshFields() {
    const auto f = model_.fields();
    signout_->setHidden(f.signoutHidden);
    account_->setText(QString::fromStdString(f.account));
    account_->setToolTip(QString::fromStdString(f.account));
    computer_->setText(QString::fromStdString(f.computer));
    version_->setText(QString::fromStdString(f.version));
    // An empty export path still becomes a folder item, because an empty QString is a present
    // optional.
    locationPopup_->setPath(QString::fromStdString(f.exportPath));
    startup_->setChecked(f.startup);
    // No address in the log: whether one is shown is enough to follow it.
    spdlog::info("[Preferences] account pane: account shown {}, computer {}, version {}, export folder {}",
                 f.account != "-" ? "yes" : "no", f.computer, f.version,
                 f.exportPath.empty() ? std::string("(none)") : f.exportPath);
}

void AccountPreferenceViewController::launchOnStartup() {
    bool failed = false;
    // The model flips the entry from its own state, not from the box, which the click has already
    // toggled.
    const bool on = model_.launchOnStartup(&failed);
    // The box shows what the entry holds, also when writing it failed.
    QSignalBlocker block(startup_);
    startup_->setChecked(on);
    // When showFailure is empty, no alert is shown.
    if (failed && showFailure) showFailure(localized("StartAtLoginFailed"));
}

void AccountPreferenceViewController::signout() { model_.signout(); }

}  // namespace pm
