// What a save that got no answer from the backend says: the local backend on
// this computer did not answer, and Retry starts it; a backend elsewhere is
// the network's business.
#include <gtest/gtest.h>

#include "app/local_backend_keeper.h"
#include "backend_client/backend_config.h"
#include "platform/defaults.h"

namespace pm {
namespace {

TEST(LocalBackendKeeperTest, NoAnswerIsTheLocalBackendsOnlyWhenTheBackendIsLocal) {
    auto& defaults = UserDefaults::standard();
    const std::string before = BackendSettings::string(BackendSettings::kBackendURL, "");
    struct Case {
        const char* url;
        std::int64_t port;  // the setting "LocalBackendPort"
        bool local;
    };
    const Case cases[] = {
        {"http://127.0.0.1:48123", 48123, true},
        {"http://localhost:48123/", 48123, true},
        {"http://127.0.0.1:48124", 48123, false},  // not the local backend's port
        {"https://backend.example.com", 48123, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        defaults.set(BackendSettings::kBackendURL, std::string(c.url));
        defaults.set(LocalBackendKeeper::kPortKey, c.port);
        const auto said = LocalBackendKeeper::unansweredMessage();
        if (c.local) {
            ASSERT_TRUE(said);
            EXPECT_EQ(*said, LocalBackendKeeper::stoppedMessage());
        } else {
            EXPECT_FALSE(said) << *said;
        }
    }
    const std::string text = LocalBackendKeeper::stoppedMessage();
    EXPECT_NE(text.find("local backend) is not answering"), std::string::npos) << text;
    EXPECT_NE(text.find("Retry starts it"), std::string::npos) << text;
    EXPECT_EQ(text.find("Internet"), std::string::npos) << text;
    defaults.remove(LocalBackendKeeper::kPortKey);
    defaults.set(BackendSettings::kBackendURL, before);
}

}  // namespace
}  // namespace pm
