// The settings file as found at start: loaded, every value read, written back.
#include <cstdint>
#include <cstdlib>

#include "fuzz_files.h"
#include "platform/defaults.h"

// Durability is not under test here: writes need not wait for the disk.
extern "C" int fsync(int) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool quiet = [] {
        pm::UserDefaults::setWarningReceiver([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    // Unreadable files set aside by earlier inputs would pile up.
    pm::fuzz::emptyScratch();
    const auto file = pm::fuzz::writeScratch("defaults.json", data, size);
    pm::UserDefaults defaults(file);
    for (const auto& key : defaults.keys()) (void)defaults.object(key);
    // A write keeps what was read, known or not.
    defaults.set("fuzz.written", std::int64_t{1});
    pm::UserDefaults again(file);
    if (!again.contains("fuzz.written")) std::abort();
    for (const auto& key : defaults.keys())
        if (!again.contains(key)) std::abort();
    return 0;
}
