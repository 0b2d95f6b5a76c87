// The local backend under load: 50 resumable uploads at once, and a slow
// upload that stalls in the middle of a piece, while three clients stream a
// 1 GiB video from it. The backend runs as its own program, as users run it.
// Goals: every sha256 read back matches what was sent; the backend's peak
// resident memory stays under 100 MB; no reader waits more than 100 ms for
// its next bytes (the gap between two arrivals, and the first byte).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend_program.h"
#include "bench_smoke.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The test run's start of it: a video of 16 MiB and 4 uploads.
const std::uint64_t kBigSize = pm::bench::smokeRun() ? 16ull << 20 : 1ull << 30;  // the streamed video
// With kPiece at 2 MiB, each upload is three PUTs: the first two are answered 308 and the last
// 200.
constexpr std::uint64_t kSmallSize = 6 * 1024 * 1024;                             // each of the uploads
const int kUploads = pm::bench::smokeRun() ? 4 : 50;
constexpr int kReaders = 3;
// This is the size of each PUT in upload. The stalled upload announces exactly one such piece
// (2097152 bytes).
constexpr std::uint64_t kPiece = 2 * 1024 * 1024;

// Incremental SHA-256 over an OpenSSL digest context: feed it with add, then call hex once, since
// hex finishes the digest.
struct Sha {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx); }
    void add(const char* d, size_t n) { EVP_DigestUpdate(ctx, d, n); }
    std::string hex() {
        unsigned char out[32];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx, out, &n);
        static const char* digits = "0123456789abcdef";
        std::string s;
        // Each of the 32 digest bytes becomes two lowercase hex digits, high nibble first, giving
        // a 64-character string.
        for (unsigned i = 0; i < n; ++i) s += {digits[out[i] >> 4], digits[out[i] & 15]};
        return s;
    }
};

// Deterministic bytes of a file, piece by piece.
std::string pieceOf(unsigned seed, std::uint64_t offset, std::uint64_t size) {
    // The generator is seeded from the file's seed and the piece's offset, so any piece can be
    // rebuilt on its own. The bytes depend on the piece boundaries, and upload always asks for
    // pieces at multiples of kPiece.
    std::mt19937_64 rng(seed * 1000003ull + offset);
    std::string s(size, '\0');
    for (std::uint64_t i = 0; i < size; i += 8) {
        const auto v = rng();
        // One 64-bit draw fills 8 bytes, and the last draw is cut to what remains: size 10 copies
        // 8 bytes, then 2.
        std::memcpy(&s[i], &v, std::min<std::uint64_t>(8, size - i));
    }
    return s;
}

// Reads VmHWM, the peak resident set in KiB, from the process's status file. stol skips the spaces
// after the label and stops at the kB unit. Returns -1 when the file or the line is missing, so it
// must run before the process is reaped.
long peakResidentKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct Target {
    int port = 0;
    std::string path;
    static Target of(const std::string& url) {
        const auto host = url.find("://") + 3;
        const auto colon = url.find(':', host), slash = url.find('/', host);
        return {std::stoi(url.substr(colon + 1, slash - colon - 1)), url.substr(slash)};
    }
};

struct Backend : pm::bench::BackendProgram {
    bool start(const fs::path& folder) { return BackendProgram::start(PELMAROT_BACKEND_BINARY, folder); }
    // Returns the new video's videoId, or an empty string when the request fails or is not
    // answered 200.
    std::string createVideo() const {
        httplib::Client c("127.0.0.1", port);
        auto r = c.Post("/v1/videos", auth(), R"({"name":"bench"})", "application/json");
        return r && r->status == 200 ? nlohmann::json::parse(r->body).value("videoId", "") : "";
    }
    // Takes two requests. The backend first hands out an upload URL, then a POST with
    // x-goog-resumable: start to that path opens a resumable session, whose URL comes back in
    // Location on a 201. Returns empty on any failure.
    std::string sessionFor(const std::string& video) const {
        httplib::Client c("127.0.0.1", port);
        auto u = c.Get("/v1/videos/" + video + "/upload/video_url", auth());
        if (!u || u->status != 200) return "";
        const Target t = Target::of(nlohmann::json::parse(u->body).value("url", ""));
        auto s = c.Post(t.path, {{"x-goog-resumable", "start"}}, "", "video/mp4");
        return s && s->status == 201 ? s->get_header_value("Location") : "";
    }
};

// Uploads `size` bytes of file `seed` in pieces; its sha256, or "" on failure.
std::string upload(const Backend& b, const std::string& video, unsigned seed, std::uint64_t size) {
    const std::string session = b.sessionFor(video);
    if (session.empty()) return "";
    const Target t = Target::of(session);
    httplib::Client c("127.0.0.1", t.port);
    // Under load a single piece can take long to be answered, and the 120 s timeouts keep slow
    // answers from counting as failures.
    c.set_read_timeout(120, 0);
    c.set_write_timeout(120, 0);
    Sha sha;
    for (std::uint64_t at = 0; at < size; at += kPiece) {
        const auto n = std::min(kPiece, size - at);
        const std::string data = pieceOf(seed, at, n);
        sha.add(data.data(), data.size());
        // Each PUT names its byte range and the total: the first piece of a 6 MiB upload is bytes
        // 0-2097151/6291456.
        auto r = c.Put(t.path,
                       {{"Content-Range", "bytes " + std::to_string(at) + "-" + std::to_string(at + n - 1) + "/" +
                                              std::to_string(size)}},
                       data, "application/octet-stream");
        // Every piece but the last must be answered 308 and the last one 200. Anything else ends
        // the upload with an empty hash.
        if (!r || r->status != (at + n == size ? 200 : 308)) return "";
    }
    return sha.hex();
}

// Timings of one read: firstByteMs is the wait from the request to the first chunk, and
// longestGapMs is the largest wait between two chunks.
struct Read {
    std::string sha;
    double firstByteMs = 0, longestGapMs = 0;
};

Read stream(const Backend& b, const std::string& video) {
    Read out;
    httplib::Client c("127.0.0.1", b.port);
    c.set_follow_location(true);
    c.set_read_timeout(120, 0);
    Sha sha;
    const auto start = Clock::now();
    auto last = start;
    bool first = true;
    // The receiver runs once per chunk. The first call records the wait since the request, later
    // calls record the gap since the previous chunk, and returning true keeps the download going.
    auto r = c.Get("/storage/videos/" + video, [&](const char* d, size_t n) {
        const auto now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last).count();
        if (first)
            out.firstByteMs = gap;
        else
            out.longestGapMs = std::max(out.longestGapMs, gap);
        first = false;
        last = now;
        sha.add(d, n);
        return true;
    });
    // The hash is kept only on a 200, so a failed read leaves sha empty and later counts as a
    // mismatch.
    if (r && r->status == 200) out.sha = sha.hex();
    return out;
}

// A client that announces a piece, sends a little of it and stalls.
std::thread slowUpload(const Backend& b, const std::string& video, std::atomic<bool>& stop) {
    // The session is opened on the calling thread. The thread gets the target by value but stop by
    // reference, so stop must outlive the join.
    const Target t = Target::of(b.sessionFor(video));
    return std::thread([t, &stop] {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(t.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // The head promises 2097152 bytes but only 1000 follow, which leaves the backend
            // waiting on an incomplete body.
            const std::string head = "PUT " + t.path +
                                     " HTTP/1.1\r\nHost: x\r\nContent-Range: bytes 0-2097151/2097152\r\n"
                                     "Content-Length: 2097152\r\n\r\n" +
                                     std::string(1000, 's');
            ::send(s, head.data(), head.size(), MSG_NOSIGNAL);
            // A few bytes now and then, so the connection stays open the
            // whole time.
            while (!stop) {
                // Because of this sleep, setting stop takes up to 500 ms to end the thread.
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                ::send(s, "s", 1, MSG_NOSIGNAL);
            }
        }
        ::close(s);
    });
}

void BM_UploadsWhileStreaming(benchmark::State& state) {
    // mkdtemp replaces the six X's in place and creates the folder.
    char pattern[] = "/tmp/pelmarot-backend-bench-XXXXXX";
    if (!mkdtemp(pattern)) return state.SkipWithError("no temporary folder");
    const fs::path folder = pattern;
    Backend b;
    if (!b.start(folder)) {
        b.stop();
        return state.SkipWithError("the backend did not start");
    }
    // The big video first, on its own.
    const std::string big = b.createVideo();
    // Seed 7 marks the big video's bytes, and its hash is the one every reader's hash must match.
    const std::string bigSha = upload(b, big, 7, kBigSize);

    // A failed big upload counts as one mismatch up front.
    int mismatches = bigSha.empty() ? 1 : 0;
    // The reference: the same three readers with nothing else going on (what
    // the machine alone costs them).
    std::vector<Read> alone(kReaders);
    {
        std::vector<std::thread> threads;
        // Each thread writes only its own slot of alone, so no lock is needed.
        for (int i = 0; i < kReaders; ++i) threads.emplace_back([&, i] { alone[i] = stream(b, big); });
        for (auto& t : threads) t.join();
    }
    double aloneWait = 0;
    // The reference is the worst of every lone reader's first byte and longest gap.
    for (const auto& r : alone) aloneWait = std::max({aloneWait, r.longestGapMs, r.firstByteMs});
    std::vector<Read> reads(kReaders);
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::string> videos;
        // There is one more video than uploads, and the last one goes to the stalled upload.
        for (int i = 0; i < kUploads + 1; ++i) videos.push_back(b.createVideo());
        std::atomic<bool> stopSlow{false};
        std::thread slow = slowUpload(b, videos.back(), stopSlow);
        // This gives the stalled upload time to connect and send its head before the clock starts.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const auto start = Clock::now();
        std::vector<std::string> sent(kUploads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kUploads; ++i)
            threads.emplace_back([&, i] { sent[i] = upload(b, videos[i], 100 + i, kSmallSize); });
        // The readers run alongside the uploads, and the timing ends only when every thread has
        // joined.
        for (int i = 0; i < kReaders; ++i) threads.emplace_back([&, i] { reads[i] = stream(b, big); });
        for (auto& t : threads) t.join();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The stalled upload is stopped only after the timing, so its shutdown wait is not counted
        // in seconds.
        stopSlow = true;
        slow.join();
        state.SetIterationTime(seconds);
        // Every upload reads back as it was sent.
        for (int i = 0; i < kUploads; ++i) {
            // The read-back happens after the timed part, so it adds nothing to the iteration
            // time.
            const Read back = stream(b, videos[i]);
            if (sent[i].empty() || back.sha != sent[i]) ++mismatches;
        }
    }
    // reads holds the last iteration's results; with Iterations(1) that is the only iteration.
    double worstGap = 0, worstFirst = 0;
    for (const auto& r : reads) {
        if (r.sha != bigSha) ++mismatches;
        worstGap = std::max(worstGap, r.longestGapMs);
        worstFirst = std::max(worstFirst, r.firstByteMs);
    }
    // This is read before stop, since the status file is gone once the backend is reaped.
    const long peakKiB = peakResidentKiB(b.pid);
    b.stop();
    std::error_code ec;
    fs::remove_all(folder, ec);
    state.counters["sha256_mismatches"] = mismatches;
    // Converts KiB to decimal megabytes: 80000 KiB is 81.92 MB.
    state.counters["backend_peak_rss_MB"] = peakKiB * 1024.0 / 1e6;
    state.counters["longest_read_wait_ms"] = std::max(worstGap, worstFirst);
    state.counters["longest_read_wait_alone_ms"] = aloneWait;
    std::printf(
        "%d uploads of %.0f MB with a stalled upload beside %d readers of a %.0f MB video: %.1f s; sha256 "
        "mismatches %d (goal 0); backend peak resident %.1f MB (goal < 100); longest read wait %.1f ms, first "
        "byte %.1f ms (goal <= 100; the same readers alone: %.1f ms)\n",
        kUploads, kSmallSize / 1e6, kReaders, kBigSize / 1e6, seconds, mismatches, peakKiB * 1024.0 / 1e6, worstGap,
        worstFirst, aloneWait);
    // The counters are set first, so they are still reported when the run is marked as failed.
    if (mismatches) state.SkipWithError("a sha256 did not match");
}
// Runs one iteration, timed through SetIterationTime with the span of the concurrent uploads and
// reads.
BENCHMARK(BM_UploadsWhileStreaming)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
