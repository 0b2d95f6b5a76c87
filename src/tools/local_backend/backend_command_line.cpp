/*
 * Turns the backend's argument list into a BackendCommandLine by scanning it from left to right.
 * -h/--help or -v/--version returns at once with the text to print, and anything after it is
 * ignored. The three options that take a value consume the next argument. Any other argument, a
 * missing value or a value out of range ends the scan with an error text that names the problem
 * and points to --help. Defaults (port 8765, the given database, no storage delay) stay unless
 * overridden, and a repeated option keeps its last value.
 */
#include "tools/local_backend/backend_command_line.h"

#include <cstdlib>

namespace pm::localbackend {

namespace {

constexpr const char* kProgram = "pelmarot-backend";

// A whole decimal number in [low, high]; false for anything else.
bool wholeNumber(const std::string& text, long low, long high, int& out) {
    // Only digits, and at most nine of them, so strtol cannot overflow and a sign, space or empty
    // text is refused here: "+80" fails here, while "65536" passes here and fails the range check
    // below.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) return false;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < low || value > high) return false;
    // Nine digits or fewer already fit an int, so after the range check the cast loses nothing.
    out = static_cast<int>(value);
    return true;
}

BackendCommandLine failed(const std::string& why) {
    BackendCommandLine result;
    result.action = BackendCommandLine::Action::error;
    result.text = std::string(kProgram) + ": " + why + "\nTry '" + kProgram + " --help' for more information.\n";
    return result;
}

std::string helpText(const std::filesystem::path& defaultDatabase) {
    return std::string("Usage: ") + kProgram +
           " [options]\n"
           "The local backend of the Pelmarot screen recorder: sign-in, videos, uploads and share pages on\n"
           "127.0.0.1, for the programs of the account that runs it.\n"
           "\n"
           "Options:\n"
           "  --port <port>               The port of its pages and interface (8765).\n"
           "  --database <file>           Its database; the uploaded files are kept beside it\n"
           "                              (" +
           defaultDatabase.string() +
           ").\n"
           "  --storage-delay-ms <ms>     Answer every uploaded piece that much later: a slow\n"
           "                              storage, for tests.\n"
           "  -h, --help                  Show this help and exit.\n"
           "  -v, --version               Show the version and exit.\n";
}

}  // namespace

BackendCommandLine parseBackendCommandLine(const std::vector<std::string>& arguments,
                                           const std::filesystem::path& defaultDatabase, const std::string& version) {
    BackendCommandLine result;
    result.database = defaultDatabase;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        if (arg == "-h" || arg == "--help") {
            result.action = BackendCommandLine::Action::help;
            result.text = helpText(defaultDatabase);
            return result;
        }
        if (arg == "-v" || arg == "--version") {
            result.action = BackendCommandLine::Action::version;
            result.text = std::string(kProgram) + " " + version + "\n";
            return result;
        }
        // Help and version were handled above, so any other argument must be one of these three;
        // "--port=80" is refused as unknown because values are never split off at '='.
        const bool takesValue = arg == "--port" || arg == "--database" || arg == "--storage-delay-ms";
        if (!takesValue) return failed("unknown argument '" + arg + "'");
        if (i + 1 >= arguments.size()) return failed(arg + " needs a value");
        // The ++i consumes the value so the loop resumes after it; "--port --help" takes "--help"
        // as the port and then fails the number check.
        const std::string& value = arguments[++i];
        if (arg == "--port") {
            if (!wholeNumber(value, 1, 65535, result.port)) return failed("the port must be between 1 and 65535");
        } else if (arg == "--database") {
            if (value.empty()) return failed("--database needs a file");
            result.database = value;
        } else if (!wholeNumber(value, 0, 3600000, result.storageDelayMs)) {
            return failed("--storage-delay-ms must be a whole number of milliseconds");
        }
    }
    return result;
}

}  // namespace pm::localbackend
