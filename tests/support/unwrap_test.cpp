/*
 * Tests unwrapOrRaise and ExceptionBridge. unwrapOrRaise must return a reference to the value of a
 * present optional or the pointee of a non-null pointer. It must lock a weak_ptr, and it must end
 * the program with a file-and-line reason when the value is missing.
 * ExceptionBridge::catchException must turn a PlatformException into a PlatformError and let every
 * other exception through.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/unwrap.h"

using pm::ExceptionBridge;
using pm::PlatformError;
using pm::PlatformException;

TEST(UnwrapOrRaise, PresentValuesPassThroughUnchanged) {
    // False, zero and the empty string are present values, not missing ones.
    std::optional<bool> f = false;
    std::optional<int> zero = 0;
    std::optional<std::string> empty = std::string();
    EXPECT_EQ(pm::unwrapOrRaise(f), false);
    EXPECT_EQ(pm::unwrapOrRaise(zero), 0);
    EXPECT_EQ(pm::unwrapOrRaise(empty), "");
    EXPECT_EQ(pm::unwrapOrRaise(std::optional<int>(4)), 4);
    int x = 7;
    EXPECT_EQ(&pm::unwrapOrRaise(&x), &x);
    auto shared = std::make_shared<int>(3);
    EXPECT_EQ(pm::unwrapOrRaise(shared), shared);
    // A weak_ptr comes back as the shared_ptr it locks to.
    EXPECT_EQ(pm::unwrapOrRaise(std::weak_ptr<int>(shared)), shared);
    // The reference is the optional's own value.
    pm::unwrapOrRaise(zero) = 9;
    EXPECT_EQ(*zero, 9);
}

TEST(UnwrapOrRaise, ReasonText) {
    // The hint is added after a full stop as "Debugging hint: …".
    EXPECT_EQ(pm::requiredValueReason("F", 85), "Required value was nil in F, at line 85");
    EXPECT_EQ(pm::requiredValueReason("/a/F.cpp", 1, std::string("hint")),
              "Required value was nil in /a/F.cpp, at line 1. Debugging hint: hint");
}

TEST(UnwrapOrRaiseDeathTest, MissingValueStopsTheProgramWithTheReason) {
    // The threadsafe style re-runs the test binary for each death statement instead of forking a
    // process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::optional<std::string> none;
    EXPECT_DEATH(pm::unwrapOrRaise(none, "Some/File.cpp", 85),
                 "NSInvalidArgumentException.*Required value was nil in Some/File\\.cpp, at line 85");
    int* null = nullptr;
    // Here the hint comes from a callable that returns an optional string.
    EXPECT_DEATH(pm::unwrapOrRaise(null, "P.cpp", 3, [] { return std::optional<std::string>("why"); }),
                 "Required value was nil in P\\.cpp, at line 3\\. Debugging hint: why");
    // The caller's own file and line by default.
    EXPECT_DEATH(pm::unwrapOrRaise(std::optional<int>()), "unwrap_test\\.cpp, at line [0-9]+");
}

TEST(UnwrapOrRaiseDeathTest, TheBridgeDoesNotCatchAMissingValue) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A missing value must still end the process inside the bridge instead of being turned into a
    // PlatformError.
    EXPECT_DEATH(
        {
            PlatformError error;
            ExceptionBridge::catchException([] { pm::unwrapOrRaise(std::optional<int>(), "B.cpp", 2); }, &error);
        },
        "Required value was nil in B\\.cpp, at line 2");
}

TEST(ExceptionBridge, TurnsAPlatformExceptionIntoAnError) {
    PlatformError error{"untouched", 42, std::nullopt};
    bool ran = false;
    // A block that throws nothing returns true and leaves the error exactly as it was.
    EXPECT_TRUE(ExceptionBridge::catchException([&] { ran = true; }, &error));
    EXPECT_TRUE(ran);
    EXPECT_EQ(error.domain, "untouched");
    EXPECT_EQ(error.code, 42);

    const nlohmann::json info = {{"reason", "device busy"}};
    // Both raise() and a plain throw are caught. The code becomes 0 and userInfo is copied only
    // when one was given.
    EXPECT_FALSE(ExceptionBridge::catchException([&] { PlatformException("X", "why", info).raise(); }, &error));
    EXPECT_EQ(error.domain, "X");
    EXPECT_EQ(error.code, 0);
    EXPECT_EQ(error.userInfo, info);

    EXPECT_FALSE(ExceptionBridge::catchException([&] { throw PlatformException("Y", "no info"); }, &error));
    EXPECT_EQ(error.domain, "Y");
    EXPECT_EQ(error.userInfo, std::nullopt);
}

TEST(ExceptionBridge, OtherExceptionsPassThrough) {
    PlatformError error{"untouched", 1, std::nullopt};
    // A non-platform exception propagates, and the error is not written.
    EXPECT_THROW(ExceptionBridge::catchException([] { throw std::runtime_error("other"); }, &error),
                 std::runtime_error);
    EXPECT_EQ(error.domain, "untouched");
}
