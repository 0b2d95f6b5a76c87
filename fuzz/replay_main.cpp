// The harnesses' main in the ordinary build (libFuzzer brings its own in the
// fuzzing build): runs the harness once over an empty input and once over
// each file named, a folder's files in name order. A harness that aborts or
// crashes ends the run; without a single file the run fails too (a corpus
// went missing). One line per input on standard output, with the time it
// took.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size);

namespace {

int runOne(const std::string& name, const std::vector<char>& bytes) {
    const auto start = std::chrono::steady_clock::now();
    // A copy of its own, exactly as long as the input (as libFuzzer hands
    // it), so that a read past the end is a read past the allocation.
    std::vector<std::uint8_t> input(bytes.begin(), bytes.end());
    const int result = LLVMFuzzerTestOneInput(input.data(), input.size());
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("%8.1f ms  %s (%zu bytes)\n", ms, name.c_str(), bytes.size());
    std::fflush(stdout);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            std::vector<std::filesystem::path> inside;
            for (const auto& entry : std::filesystem::directory_iterator(arg))
                if (entry.is_regular_file()) inside.push_back(entry.path());
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "%s: no inputs (usage: %s FILE|FOLDER...)\n", argv[0], argv[0]);
        return 2;
    }
    runOne("(empty input)", {});
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "%s: cannot read %s\n", argv[0], file.c_str());
            return 2;
        }
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        runOne(file.filename().string(), bytes);
    }
    std::printf("%zu inputs\n", files.size() + 1);
    return 0;
}
