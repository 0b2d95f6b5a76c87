#pragma once
// The account pane of the preferences: who is signed in, on which computer
// and with which version; the export folder; starting at login; sign-out.
//
// AccountPreferenceModel holds the pane's rules over injected services and
// is tested without a display; AccountPreferenceViewController shows them.
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/preferences/preference_window.h"
#include "support/account_state.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace pm {

// What the pane shows, as refreshFields() fills it.
struct AccountFields {
    bool signoutHidden = true;
    std::string account;     // the e-mail address, or "-"
    std::string computer;    // the device name (the host name)
    std::string version;     // "v" + the build's version
    std::string exportPath;  // empty without an export folder
    bool startup = false;
};

// The account as the account pane shows it and signs it out: who is signed
// in, on which computer and with which version, the clips saved into the
// export folder, the question before removing them and the sign-out itself.
// The program's is made by AccountPreferenceModel::defaultEnvironment; the
// pane's tests hand a fake.
class PreferencesAccount {
public:
    virtual ~PreferencesAccount() = default;

    // The account's e-mail address (none: nobody's).
    virtual std::optional<std::string> email() const = 0;
    virtual std::string deviceName() const = 0;
    virtual std::string bundleVersion() const = 0;
    // The analytics event "Signout".
    virtual void trackSignout() = 0;
    // The clips the application saved into the export folder (and that are
    // unchanged since): a sign-out asks before it removes them.
    virtual std::vector<std::filesystem::path> savedClips() const = 0;
    // Asks the question (the title "SignOutSavedClipsTitle" over `message`)
    // whether to remove the saved clips; true only when the user chose to
    // remove them.
    virtual bool askRemoveSavedClips(const std::string& message) = 0;
    // The executor's sign-out that quits, removing the saved clips or not.
    virtual void signOut(bool removeSavedClips) = 0;
};

class AccountPreferenceModel {
public:
    struct Environment {
        std::shared_ptr<const AccountState> account;
        // The user's settings: the export folder shown and stored, and the
        // autostart entry (none: no folder, not started at login, nothing
        // stored; it outlives the pane).
        UserPreference* settings = nullptr;
        // Who is signed in and the sign-out (none: no address, device or
        // version shown, no saved clips, and a sign-out does nothing).
        std::shared_ptr<PreferencesAccount> session;
        // Our windows' stack, where the pane's alerts take their level
        // (required by the pane).
        WindowStack* windows = nullptr;
    };
    // Over the handed account, device and executor, and the application's settings.
    static Environment defaultEnvironment(const PreferenceServices& services);
    explicit AccountPreferenceModel(Environment env) : env_(std::move(env)) {}

    AccountFields fields() const;
    // Flips starting at login from the entry's current state (not from the
    // check box). Returns the state the entry has afterwards; `failed` is
    // set when it could not be written.
    bool launchOnStartup(bool* failed = nullptr);
    void signout();
    // Why a chosen folder cannot take the clips (a localised sentence), or
    // none when it can: it must exist, be a folder and accept a new file.
    std::optional<std::string> exportFolderRefusal(const std::filesystem::path& folder) const;
    // Stores a chosen folder (the pop-up's change). False when not stored.
    bool storeExportFolder(const std::filesystem::path& folder);

private:
    // The export folder of the settings (none without settings or folder).
    std::optional<std::filesystem::path> exportFolder() const;

    Environment env_;
};

// What the sign-out question says of `count` saved clips (at least one) in
// `folder`: how many, and the folder's name as it stands.
std::string signOutSavedClipsMessage(std::size_t count, const std::filesystem::path& folder);

// Whether a new file can be made in the folder: tried by making (and
// removing) a uniquely named empty file. `reason` names the failure.
bool folderAcceptsNewFiles(const std::filesystem::path& folder, std::string* reason = nullptr);

// The export folder's pop-up: the folder (tag -1), a separator, "Other..."
// (tag 0). Choosing "Other..." runs the folder chooser and then shows the
// folder item again.
class LocationPopupView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kFolderTag = -1;
    static constexpr int kOtherTag = 0;

    // Its alert takes its level in `stack`, our windows' stack.
    explicit LocationPopupView(WindowStack& stack, QWidget* parent = nullptr);

    QComboBox* popup() const { return popup_; }
    std::optional<QString> path() const { return path_; }
    // Rebuilds the menu.
    void setPath(const std::optional<QString>& path);

    // Called after the user chose a new folder (once per choice).
    std::function<void()> locationChange;
    // Refuses a chosen folder with a sentence saying why (none: accepted).
    // A refused folder leaves the path and the setting as they were.
    std::function<std::optional<QString>(const QString& path)> refuseFolder;
    // Shows a refusal (default: a warning alert).
    std::function<void(const QString& message)> showRefusal;
    // The folder dialog (default: the desktop's folder chooser, prompt
    // "Select"); none when cancelled.
    std::function<std::optional<QString>(QWidget* parent, const QString& start)> folderDialog;

    void chooseFolder();

public slots:
    void selectionChanged(int index);

private:
    QComboBox* popup_ = nullptr;
    std::optional<QString> path_;
};

class AccountPreferenceViewController : public QWidget, public PreferencePane {
    Q_OBJECT
public:
    // Stops where it is made without the windows' stack of its alerts.
    explicit AccountPreferenceViewController(AccountPreferenceModel::Environment env, QWidget* parent = nullptr);

    // PreferencePane.
    std::string paneIdentifier() const override { return PreferencePaneIdentifier::account(); }
    QString paneTitle() const override;
    QString toolbarImageName() const override { return QStringLiteral("user"); }
    QWidget* paneView() override { return this; }
    void viewWillAppear() override { refreshFields(); }

    void refreshFields();

    QLabel* account() const { return account_; }
    QLabel* computer() const { return computer_; }
    QPushButton* signoutButton() const { return signout_; }
    QLabel* version() const { return version_; }
    LocationPopupView* locationPopup() const { return locationPopup_; }
    QCheckBox* startup() const { return startup_; }
    AccountPreferenceModel& model() { return model_; }
    // Tells the user that the autostart entry could not be changed
    // (default: a warning alert).
    std::function<void(const QString& message)> showFailure;

public slots:
    void launchOnStartup();
    void signout();

private:
    WindowStack& stack_;
    AccountPreferenceModel model_;
    QLabel* account_ = nullptr;
    QLabel* computer_ = nullptr;
    QPushButton* signout_ = nullptr;
    QLabel* version_ = nullptr;
    LocationPopupView* locationPopup_ = nullptr;
    QCheckBox* startup_ = nullptr;
};

}  // namespace pm
