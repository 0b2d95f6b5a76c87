#pragma once
// Required values and the bridge from platform exceptions to errors.
//
// unwrapOrRaise() gives the value of an optional (or a non-null pointer) that
// the caller's logic requires. A missing value is a programming error: the
// program stops with "Required value was nil in <file>, at line <line>".
//
// PlatformException stands for the exceptions that platform calls may raise;
// ExceptionBridge::catchException() turns one into a PlatformError value.
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace pm {

inline constexpr const char* kInvalidArgumentException = "NSInvalidArgumentException";

// An exception raised by a platform call: a name, a reason and optional user
// information (a JSON object).
class PlatformException : public std::exception {
public:
    PlatformException(std::string name, std::string reason, std::optional<nlohmann::json> userInfo = std::nullopt)
        : name_(std::move(name)), reason_(std::move(reason)), userInfo_(std::move(userInfo)) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const std::optional<nlohmann::json>& userInfo() const { return userInfo_; }
    const char* what() const noexcept override { return reason_.c_str(); }
    // Throws this exception.
    [[noreturn]] void raise() const { throw *this; }

private:
    std::string name_;
    std::string reason_;
    std::optional<nlohmann::json> userInfo_;
};

// An error made from a caught PlatformException.
struct PlatformError {
    std::string domain;  // the exception's name
    long code = 0;
    std::optional<nlohmann::json> userInfo;
};

class ExceptionBridge {
public:
    // Runs the block. True when it ran to its end (`error` untouched); false
    // when it raised a PlatformException, which is then stored in `error`.
    // Any other exception passes through.
    static bool catchException(const std::function<void()>& block, PlatformError* error);
};
using ExceptionCatcher = ExceptionBridge;

// Stops the program for an exception nothing may catch: prints the name and
// reason to standard error and to the log, then terminates.
[[noreturn]] void raiseUncaught(const PlatformException& exception);

// Stops the program for a programming error with the given message.
[[noreturn]] void fatalError(const std::string& message);

// The reason text of a missing required value.
std::string requiredValueReason(const std::string& file, unsigned line,
                                const std::optional<std::string>& hint = std::nullopt);

// An optional debugging hint, computed only when the value is missing.
using DebugHint = std::function<std::optional<std::string>()>;

[[noreturn]] void raiseRequiredValueMissing(const char* file, unsigned line, const DebugHint& hint);

// unwrapOrRaise(value[, file, line, hint]): the value, or the program stops.
template <class T>
T& unwrapOrRaise(std::optional<T>& value, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                 const DebugHint& hint = {}) {
    if (!value) raiseRequiredValueMissing(file, line, hint);
    return *value;
}

template <class T>
const T& unwrapOrRaise(const std::optional<T>& value, const char* file = __builtin_FILE(),
                       unsigned line = __builtin_LINE(), const DebugHint& hint = {}) {
    if (!value) raiseRequiredValueMissing(file, line, hint);
    return *value;
}

template <class T>
T unwrapOrRaise(std::optional<T>&& value, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                const DebugHint& hint = {}) {
    if (!value) raiseRequiredValueMissing(file, line, hint);
    return std::move(*value);
}

template <class T>
T& unwrapOrRaise(T* value, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE(),
                 const DebugHint& hint = {}) {
    if (!value) raiseRequiredValueMissing(file, line, hint);
    return *value;
}

template <class T>
std::shared_ptr<T> unwrapOrRaise(const std::shared_ptr<T>& value, const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE(), const DebugHint& hint = {}) {
    if (!value) raiseRequiredValueMissing(file, line, hint);
    return value;
}

// A weak reference must still lead to its object.
template <class T>
std::shared_ptr<T> unwrapOrRaise(const std::weak_ptr<T>& value, const char* file = __builtin_FILE(),
                                 unsigned line = __builtin_LINE(), const DebugHint& hint = {}) {
    auto strong = value.lock();
    if (!strong) raiseRequiredValueMissing(file, line, hint);
    return strong;
}

}  // namespace pm
