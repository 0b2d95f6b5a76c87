/*
 * Implements the key store over libsecret's synchronous Secret Service calls. Each password is one
 * item under a single schema, whose two string attributes are the service and the account. Every
 * call first creates a slow-call notice that reports a keyring prompt keeping the call waiting. It
 * then calls libsecret and maps a GError or a null result to Ok, NotFound or Unavailable. A lookup
 * that returns nothing without an error runs a second search for locked items, so a locked keyring
 * is reported as Unavailable rather than NotFound.
 */
#include <libsecret/secret.h>

#include <spdlog/spdlog.h>

#include <chrono>

#include "platform/desktop_notification.h"
#include "platform/keychain/keychain.h"
#include "platform/slow_call.h"

namespace pm {
namespace {

// One schema serves every read, write and removal, built once as a function-local static. Items
// match on both attributes, so one service with two accounts holds two separate passwords.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.pelmarot.Password",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SecretSchemaAttributeType(0)},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// A keyring that is locked, or that does not exist yet, has the desktop ask
// its user for a password (to unlock it, or for the new one) while the call
// waits, at the start too: what is awaited is said, in the log and by a
// notification, instead of a start that hangs in silence.
constexpr std::chrono::milliseconds kKeyringWait{1500};

// The returned notice lives in a local for the length of one libsecret call. The first callback
// logs and posts a desktop notification, and the second logs the seconds waited. Both lambdas
// capture the pointer what, so callers pass string literals that outlive the notice.
SlowCallNotice keyringWaitNotice(const char* what) {
    return SlowCallNotice(
        kKeyringWait,
        [what] {
            spdlog::warn(
                "[Keychain] Waiting for the desktop's keyring ({}): it asks for its password (or for a new "
                "one) before Pelmarot can go on",
                what);
            postDesktopNotification("Pelmarot is waiting for the keyring",
                                    "The desktop asks for the password of its keyring, where Pelmarot keeps its "
                                    "keys. Pelmarot goes on once it is answered.");
        },
        [what](double seconds) { spdlog::info("[Keychain] The keyring answered ({}) after {:.0f} s", what, seconds); });
}

// Turns a GError into text and frees it, so callers must not touch the error afterwards. A null
// error yields a fixed text, as when a store call returns false without setting one.
std::string takeError(GError* error) {
    std::string text = error && error->message ? error->message : "unknown keyring error";
    if (error) g_error_free(error);
    return text;
}

class SecretServiceKeyStore final : public KeyStore {
public:
    KeyStoreLookup password(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        // Held until return, so the notice spans both the lookup and any locked-item search that
        // follows it.
        const auto wait = keyringWaitNotice("reading a key");
        gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
        KeyStoreLookup result;
        // An error counts as Unavailable even if a value came back; that value is freed unread.
        if (error) {
            result.status = KeyStoreStatus::Unavailable;
            result.error = takeError(error);
            if (value) secret_password_free(value);
            return result;
        }
        if (!value) {
            // No item, or an item in a locked collection that could not be
            // unlocked: libsecret answers both without an error. Tell them
            // apart by searching for locked items with these attributes.
            result.status = hasLockedItem(service, account) ? KeyStoreStatus::Unavailable : KeyStoreStatus::NotFound;
            if (result.status == KeyStoreStatus::Unavailable) result.error = "the keyring is locked";
            return result;
        }
        result.status = KeyStoreStatus::Ok;
        // Copied into the std::string before the libsecret buffer is freed.
        result.value = value;
        secret_password_free(value);
        return result;
    }

    KeyStoreStatus setPassword(const std::string& service, const std::string& account,
                               const std::string& password) override {
        GError* error = nullptr;
        // The label is only what a keyring viewer shows; the two attributes alone identify the
        // item.
        const std::string label = "Pelmarot: " + service;
        const auto wait = keyringWaitNotice("keeping a key");
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), password.c_str(), nullptr,
                                       &error, "service", service.c_str(), "account", account.c_str(), nullptr);
        // A false result with no GError is also reported as Unavailable, with the fixed error text
        // in the log.
        if (error || !ok) {
            spdlog::warn("[Keychain] storing a password failed: {}", takeError(error));
            return KeyStoreStatus::Unavailable;
        }
        return KeyStoreStatus::Ok;
    }

    KeyStoreStatus deletePassword(const std::string& service, const std::string& account) override {
        GError* error = nullptr;
        const auto wait = keyringWaitNotice("removing a key");
        const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                            "account", account.c_str(), nullptr);
        if (error) {
            spdlog::warn("[Keychain] removing a password failed: {}", takeError(error));
            return KeyStoreStatus::Unavailable;
        }
        // A false result with no error means no item matched, which is NotFound.
        return removed ? KeyStoreStatus::Ok : KeyStoreStatus::NotFound;
    }

private:
    // Searches with SECRET_SEARCH_ALL so that locked items are listed too, and answers true if any
    // match is locked. A failure to reach the service or to search leaves locked false, so an
    // unreachable service then reads as NotFound.
    bool hasLockedItem(const std::string& service, const std::string& account) {
        GHashTable* attributes =
            secret_attributes_build(schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
        GError* error = nullptr;
        SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
        bool locked = false;
        if (svc) {
            GList* items = secret_service_search_sync(svc, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
            for (GList* l = items; l; l = l->next)
                if (secret_item_get_locked(SECRET_ITEM(l->data))) locked = true;
            g_list_free_full(items, g_object_unref);
            g_object_unref(svc);
        }
        // Errors from connecting or searching are dropped here; only a locked item that was
        // actually found counts.
        if (error) g_error_free(error);
        g_hash_table_unref(attributes);
        return locked;
    }
};

}  // namespace

// Each call builds an independent store that holds no state of its own.
std::unique_ptr<KeyStore> makeSecretServiceKeyStore() { return std::make_unique<SecretServiceKeyStore>(); }

}  // namespace pm
