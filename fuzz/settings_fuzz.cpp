// The settings file as found at start: loaded, every value read, written back.
#include <cstdint>
#include <cstdlib>

#include "fuzz_files.h"
#include "platform/defaults.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool quiet = [] {
        pm::UserDefaults::setWarningReceiver([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    const auto file = pm::fuzz::writeScratch("defaults.json", data, size);
    pm::UserDefaults defaults(file);
    for (const auto& key : defaults.keys()) (void)defaults.object(key);
    // A write keeps what was read, known or not (every other input: a write
    // waits for the disk).
    if (size % 2) return 0;
    defaults.set("fuzz.written", std::int64_t{1});
    pm::UserDefaults again(file);
    if (!again.contains("fuzz.written")) std::abort();
    for (const auto& key : defaults.keys())
        if (!again.contains(key)) std::abort();
    return 0;
}
