/*
 * Implements the stopping paths for missing required values and uncaught exceptions, and the
 * bridge that turns a PlatformException into a PlatformError. Each stopping path first writes its
 * text to standard error and flushes it, then logs it at critical level and flushes the logger, so
 * the reason survives even with no log sink attached.
 */
#include "support/unwrap.h"

#include <spdlog/spdlog.h>

#include <cstdio>

namespace pm {

bool ExceptionBridge::catchException(const std::function<void()>& block, PlatformError* error) {
    try {
        block();
        return true;
    } catch (const PlatformException& e) {
        // The code is always 0; only the name and the user information carry over.
        if (error) *error = PlatformError{e.name(), 0, e.userInfo()};
        return false;
    }
}

void raiseUncaught(const PlatformException& exception) {
    const std::string text =
        "Terminating app due to uncaught exception '" + exception.name() + "', reason: '" + exception.reason() + "'";
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    if (auto logger = spdlog::default_logger()) {
        logger->critical("{}", text);
        logger->flush();
    }
    std::terminate();
}

void fatalError(const std::string& message) {
    std::fprintf(stderr, "Fatal error: %s\n", message.c_str());
    std::fflush(stderr);
    if (auto logger = spdlog::default_logger()) {
        logger->critical("Fatal error: {}", message);
        logger->flush();
    }
    std::abort();
}

std::string requiredValueReason(const std::string& file, unsigned line, const std::optional<std::string>& hint) {
    std::string reason = "Required value was nil in " + file + ", at line " + std::to_string(line);
    if (hint) reason += ". Debugging hint: " + *hint;
    return reason;
}

void raiseRequiredValueMissing(const char* file, unsigned line, const DebugHint& hint) {
    std::optional<std::string> h;
    // The hint runs only here, and its result may still be none.
    if (hint) h = hint();
    // A null file name becomes empty text.
    raiseUncaught(PlatformException(kInvalidArgumentException, requiredValueReason(file ? file : "", line, h)));
}

}  // namespace pm
