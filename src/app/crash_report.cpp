/*
 * Records a crash to disk from a signal handler and hands it over on the next start.
 * prepareSignalState fixes every identifying field and path in static buffers and warms the
 * unwinder, then installHandlers routes the fatal signals to onFatalSignal. The handler packs one
 * CrashReport message through the hand-written protobuf-c descriptor into a fixed buffer, writes
 * it to pending.crash.tmp and renames it to pending.crash. CrashReporter::start sends any pending
 * report before installing handlers: it decodes the report, lets the delegate veto it or add an
 * attachment, re-encodes it into the sent folder and prunes that folder.
 */
#include "app/crash_report.h"

#include <protobuf-c/protobuf-c.h>

#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/files.h"
#include "platform/folders.h"
#include "support/formats.h"
#include "support/log.h"

namespace pm {
namespace {

// ---- The message as protobuf-c sees it (hand-written descriptor). ----

struct PbCrashReport {
    // protobuf-c reads the struct through this leading ProtobufCMessage, so it must stay first;
    // each later member is located by the offsetof entries in kFields.
    ProtobufCMessage base;
    char* app_identifier;
    char* app_version;
    char* short_version;
    int32_t signal;
    char* signal_name;
    int64_t crash_time;
    int32_t process_id;
    // Quantifier of the repeated frames field: kFields names its offset so protobuf-c knows how
    // many values frames points to.
    size_t n_frames;
    uint64_t* frames;
    char* os_name;
    char* attachment_name;
    ProtobufCBinaryData attachment_text;
    uint64_t module_load_address;
    char* module_build_id;
    char* module_path;
    uint64_t module_size;
};

// Declared ahead because kDescriptor names it as its initializer, while it in turn stores
// &kDescriptor.
void initReport(ProtobufCMessage* message);

// A string field with no label and protobuf_c_empty_string as its default, so unset strings are
// never null.
#define PM_STRING_FIELD(NAME, ID)                                                                            \
    {                                                                                                        \
#NAME, ID, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_STRING, 0, offsetof(PbCrashReport, NAME), nullptr, \
            &protobuf_c_empty_string, 0, 0, nullptr, nullptr                                                 \
    }

// Must equal the entries of kFields and kFieldsByName; the fields sit in id order 1 to 15, which
// the single range below relies on.
constexpr unsigned kFieldCount = 15;
const ProtobufCFieldDescriptor kFields[kFieldCount] = {
    PM_STRING_FIELD(app_identifier, 1),
    PM_STRING_FIELD(app_version, 2),
    PM_STRING_FIELD(short_version, 3),
    {"signal", 4, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_INT32, 0, offsetof(PbCrashReport, signal), nullptr, nullptr, 0,
     0, nullptr, nullptr},
    PM_STRING_FIELD(signal_name, 5),
    {"crash_time", 6, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_INT64, 0, offsetof(PbCrashReport, crash_time), nullptr,
     nullptr, 0, 0, nullptr, nullptr},
    {"process_id", 7, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_INT32, 0, offsetof(PbCrashReport, process_id), nullptr,
     nullptr, 0, 0, nullptr, nullptr},
    {"frames", 8, PROTOBUF_C_LABEL_REPEATED, PROTOBUF_C_TYPE_UINT64, offsetof(PbCrashReport, n_frames),
     offsetof(PbCrashReport, frames), nullptr, nullptr, PROTOBUF_C_FIELD_FLAG_PACKED, 0, nullptr, nullptr},
    PM_STRING_FIELD(os_name, 9),
    PM_STRING_FIELD(attachment_name, 10),
    {"attachment_text", 11, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_BYTES, 0, offsetof(PbCrashReport, attachment_text),
     nullptr, nullptr, 0, 0, nullptr, nullptr},
    {"module_load_address", 12, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_UINT64, 0,
     offsetof(PbCrashReport, module_load_address), nullptr, nullptr, 0, 0, nullptr, nullptr},
    PM_STRING_FIELD(module_build_id, 13),
    PM_STRING_FIELD(module_path, 14),
    {"module_size", 15, PROTOBUF_C_LABEL_NONE, PROTOBUF_C_TYPE_UINT64, 0, offsetof(PbCrashReport, module_size), nullptr,
     nullptr, 0, 0, nullptr, nullptr},
};
#undef PM_STRING_FIELD

// Field indices in the order of their names.
const unsigned kFieldsByName[kFieldCount] = {0, 1, 9, 10, 5, 7, 12, 11, 13, 14, 8, 6, 2, 3, 4};
// One range: ids from 1 map to kFields index 0, so id 7 is index 6; the closing entry carries the
// total field count.
const ProtobufCIntRange kFieldRanges[2] = {{1, 0}, {0, kFieldCount}};

// Shared by the handler, encodeCrashReport and decodeCrashReport, so all three read and write the
// same wire layout.
const ProtobufCMessageDescriptor kDescriptor = {
    PROTOBUF_C__MESSAGE_DESCRIPTOR_MAGIC,
    "pelmarot.CrashReport",
    "CrashReport",
    "Pelmarot__CrashReport",
    "pelmarot",
    sizeof(PbCrashReport),
    kFieldCount,
    kFields,
    kFieldsByName,
    1,
    kFieldRanges,
    initReport,
    nullptr,
    nullptr,
    nullptr,
};

// Zeroes every number and count, then points each string at the shared empty string, so a field
// left unset packs as its default.
void initReport(ProtobufCMessage* message) {
    auto* r = reinterpret_cast<PbCrashReport*>(message);
    std::memset(r, 0, sizeof *r);
    r->base.descriptor = &kDescriptor;
    char* empty = const_cast<char*>(protobuf_c_empty_string);
    r->app_identifier = r->app_version = r->short_version = r->signal_name = empty;
    r->os_name = r->attachment_name = empty;
    r->module_build_id = r->module_path = empty;
}

// Borrows the string's buffer without copying; the result is valid only while `s` lives unchanged,
// and packing only reads it.
char* cstr(const std::string& s) { return const_cast<char*>(s.c_str()); }

// Turns a null field from an unpacked message into an empty string.
std::string text(const char* s) { return s ? std::string(s) : std::string(); }

// ---- State the signal handler reads: fixed at install time. ----

constexpr std::size_t kFieldMax = 256;
// Frames the handler walks; backtrace stops at this many.
constexpr int kMaxFrames = 64;
// Static buffers because the handler must not allocate; each is filled before the handler is
// installed.
char gIdentifier[kFieldMax];
char gVersion[kFieldMax];
char gShortVersion[kFieldMax];
char gOsName[kFieldMax];
char gModuleBuildId[kFieldMax];
char gModulePath[4096];
uint64_t gModuleLoadAddress = 0;
uint64_t gModuleSize = 0;
// The report is written to gTempPath and renamed to gPendingPath, so a reader never sees half a
// report.
char gPendingPath[4096];
char gTempPath[4096];
// The packed report must fit here; writeReportFromSignal checks the size before packing.
unsigned char gPackBuffer[16384];
void* gFrames[kMaxFrames];
uint64_t gFrameValues[kMaxFrames];
// Alternate stack, so a SIGSEGV from stack overflow can still run the handler.
char gAltStack[65536];
// Set by the first handler entry; later fatal signals skip writing and go straight to their
// ending.
volatile sig_atomic_t gHandling = 0;

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// What each of them did before ours was installed (a sanitizer's report, or
// the default action), indexed by the signal's number.
struct sigaction gPrevious[NSIG];

// Returns only string literals, nothing allocated; any other signal is named "SIGNAL".
const char* signalName(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "SIGNAL";
    }
}

// Copies at most size - 1 bytes and always terminates: a 300-character value in a 256-byte field
// keeps its first 255.
void copyField(char* dest, const std::string& value, std::size_t size = kFieldMax) {
    std::strncpy(dest, value.c_str(), size - 1);
    dest[size - 1] = 0;
}

struct ProgramModule {
    uint64_t loadAddress = 0;
    uint64_t size = 0;
    std::string buildId;
};

// The running program (the first module the dynamic linker lists): its load
// address, the span of its loaded segments and its GNU build id.
ProgramModule programModule() {
    ProgramModule module;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) -> int {
            auto* m = static_cast<ProgramModule*>(data);
            m->loadAddress = info->dlpi_addr;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& ph = info->dlpi_phdr[i];
                // The module's span is the highest end of a PT_LOAD segment: segments ending at
                // 0x1500 and 0x3200 give a size of 0x3200.
                if (ph.p_type == PT_LOAD) m->size = std::max<uint64_t>(m->size, ph.p_vaddr + ph.p_memsz);
                if (ph.p_type != PT_NOTE) continue;
                // Note segments are read in memory at the load address plus their virtual address.
                const auto* at = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
                const auto* end = at + ph.p_memsz;
                while (at + sizeof(ElfW(Nhdr)) <= end) {
                    const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(at);
                    const auto* name = at + sizeof(ElfW(Nhdr));
                    // The name is padded to 4 bytes: "GNU" with its terminator has n_namesz 4, so
                    // the descriptor starts 4 bytes after the name.
                    const auto* desc = name + ((note->n_namesz + 3) & ~3u);
                    // A note that runs past its segment ends the scan of that segment.
                    if (desc + note->n_descsz > end) break;
                    if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0) {
                        static const char* digits = "0123456789abcdef";
                        for (unsigned k = 0; k < note->n_descsz; ++k) {
                            // Each build-id byte becomes two lower-case hex digits, 0x3f giving
                            // "3f".
                            m->buildId += digits[desc[k] >> 4];
                            m->buildId += digits[desc[k] & 15];
                        }
                    }
                    // The next note follows the descriptor, padded to 4 bytes as well.
                    at = desc + ((note->n_descsz + 3) & ~3u);
                }
            }
            // A non-zero return stops dl_iterate_phdr after the first object it lists.
            return 1;  // the program only
        },
        &module);
    return module;
}

std::string programPath() {
    char exe[4096];
    // readlink leaves no terminator, so the string is built from its length; a failure gives an
    // empty path.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string();
}

// Only async-signal-safe calls from here on (the frame walker is warmed up
// before the handler is installed).
bool writeReportFromSignal(int sig) {
    PbCrashReport report;
    initReport(&report.base);
    // The report points straight at the static buffers; nothing is copied.
    report.app_identifier = gIdentifier;
    report.app_version = gVersion;
    report.short_version = gShortVersion;
    report.os_name = gOsName;
    report.module_load_address = gModuleLoadAddress;
    report.module_size = gModuleSize;
    report.module_build_id = gModuleBuildId;
    report.module_path = gModulePath;
    report.signal = sig;
    report.signal_name = const_cast<char*>(signalName(sig));
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    report.crash_time = now.tv_sec;
    report.process_id = static_cast<int32_t>(getpid());
    // Fills the static arrays; the values are widened to uint64_t to match the frames field.
    const int n = backtrace(gFrames, kMaxFrames);
    for (int i = 0; i < n; ++i) gFrameValues[i] = reinterpret_cast<uintptr_t>(gFrames[i]);
    report.n_frames = n > 0 ? static_cast<size_t>(n) : 0;
    report.frames = gFrameValues;
    // An oversize report is cut to its 8 innermost frames; if it still does not fit, nothing is
    // written.
    if (protobuf_c_message_get_packed_size(&report.base) > sizeof gPackBuffer) {
        report.n_frames = std::min<size_t>(report.n_frames, 8);
        if (protobuf_c_message_get_packed_size(&report.base) > sizeof gPackBuffer) return false;
    }
    const size_t size = protobuf_c_message_pack(&report.base, gPackBuffer);
    // The temporary file is readable only by the owner and emptied first, so an earlier leftover
    // cannot mix in.
    const int fd = open(gTempPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        const ssize_t w = write(fd, gPackBuffer + done, size - done);
        // An error or a zero-byte write stops the loop; done then differs from size, the rename is
        // skipped and false is returned.
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // Flushed before the rename so pending.crash holds the full bytes once it appears.
    fsync(fd);
    close(fd);
    return done == size && rename(gTempPath, gPendingPath) == 0;
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
    // Only the first entry writes; a fault while writing cannot start a second report.
    if (!gHandling) {
        gHandling = 1;
        writeReportFromSignal(sig);
    }
    // A positive si_code means the kernel raised the signal for a faulting instruction; SIGABRT is
    // excluded because it is raised by abort, which ends the process only through the path below.
    if (info && info->si_code > 0 && sig != SIGABRT) {
        // A fault of an instruction: it runs again once this handler
        // returns, and faults again into what handled it before ours (a
        // sanitizer reports it with the faulting stack; by default the
        // process ends with a core dump and the signal's exit status).
        sigaction(sig, &gPrevious[sig], nullptr);
        return;
    }
    // Sent (raise, kill, abort): the default action ends the process.
    signal(sig, SIG_DFL);
    // Re-raised with the default action, so the process ends with this signal's status.
    raise(sig);
}

// Runs outside any handler, so it may allocate, read /proc and walk the ELF headers.
void prepareSignalState(const std::filesystem::path& folder) {
    const auto& info = appInfo();
    copyField(gIdentifier, info.bundleIdentifier);
    copyField(gVersion, info.version);
    copyField(gShortVersion, info.shortVersion);
    copyField(gOsName, "Linux");
    const auto module = programModule();
    gModuleLoadAddress = module.loadAddress;
    gModuleSize = module.size;
    copyField(gModuleBuildId, module.buildId);
    // The path gets its own larger buffer instead of the 256-byte field size.
    copyField(gModulePath, programPath(), sizeof gModulePath);
    const std::string pending = (folder / "pending.crash").string();
    const std::string temp = (folder / "pending.crash.tmp").string();
    // The globals start zeroed and only size - 1 bytes are copied, so the last byte always stays a
    // terminator.
    std::strncpy(gPendingPath, pending.c_str(), sizeof gPendingPath - 1);
    std::strncpy(gTempPath, temp.c_str(), sizeof gTempPath - 1);
    // The first walk loads the unwinder; it must not happen inside the handler.
    backtrace(gFrames, kMaxFrames);
}

void installHandlers() {
    stack_t ss{};
    ss.ss_sp = gAltStack;
    ss.ss_size = sizeof gAltStack;
    // sigaltstack applies to the calling thread only; handlers running on other threads use their
    // own stack.
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_sigaction = onFatalSignal;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND resets the disposition on entry, so a fault inside the handler takes the
    // default action instead of recursing.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int sig : kFatalSignals) {
        struct sigaction previous {};
        sigaction(sig, &sa, &previous);
        // Installed again (a second start), ours is not what came before.
        if (previous.sa_sigaction != onFatalSignal) gPrevious[sig] = previous;
    }
}

}  // namespace

// Every pointer borrows from `d` or the local frames vector, both alive until packing ends; an
// empty frame list packs as a null array with count 0.
std::string encodeCrashReport(const CrashReportData& d) {
    PbCrashReport r;
    initReport(&r.base);
    r.app_identifier = cstr(d.appIdentifier);
    r.app_version = cstr(d.appVersion);
    r.short_version = cstr(d.shortVersion);
    r.signal = d.signal;
    r.signal_name = cstr(d.signalName);
    r.crash_time = d.crashTime;
    r.process_id = d.processId;
    std::vector<uint64_t> frames(d.frames.begin(), d.frames.end());
    r.n_frames = frames.size();
    r.frames = frames.empty() ? nullptr : frames.data();
    r.os_name = cstr(d.osName);
    r.attachment_name = cstr(d.attachmentName);
    // Bytes, not a C string: the length travels alongside, so embedded zeros survive.
    r.attachment_text.len = d.attachmentText.size();
    r.attachment_text.data = reinterpret_cast<uint8_t*>(const_cast<char*>(d.attachmentText.data()));
    r.module_load_address = d.moduleLoadAddress;
    r.module_build_id = cstr(d.moduleBuildId);
    r.module_path = cstr(d.modulePath);
    r.module_size = d.moduleSize;
    // The packed size is measured first and the string sized to it, so packing fills it exactly.
    std::string out(protobuf_c_message_get_packed_size(&r.base), '\0');
    protobuf_c_message_pack(&r.base, reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

// Malformed bytes make unpack return null and give nullopt; otherwise every field is copied out
// before the message is freed.
std::optional<CrashReportData> decodeCrashReport(const std::string& bytes) {
    ProtobufCMessage* m =
        protobuf_c_message_unpack(&kDescriptor, nullptr, bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()));
    if (!m) return std::nullopt;
    auto* r = reinterpret_cast<PbCrashReport*>(m);
    CrashReportData d;
    d.appIdentifier = text(r->app_identifier);
    d.appVersion = text(r->app_version);
    d.shortVersion = text(r->short_version);
    d.signal = r->signal;
    d.signalName = text(r->signal_name);
    d.crashTime = r->crash_time;
    d.processId = r->process_id;
    d.frames.assign(r->frames, r->frames + r->n_frames);
    d.osName = text(r->os_name);
    d.attachmentName = text(r->attachment_name);
    // The data pointer may be null when the field is absent; the attachment then stays empty.
    if (r->attachment_text.data) {
        d.attachmentText.assign(reinterpret_cast<const char*>(r->attachment_text.data), r->attachment_text.len);
    }
    d.moduleLoadAddress = r->module_load_address;
    d.moduleBuildId = text(r->module_build_id);
    d.modulePath = text(r->module_path);
    d.moduleSize = r->module_size;
    protobuf_c_message_free_unpacked(m, nullptr);
    return d;
}

CrashReporter::CrashReporter(std::filesystem::path folder) : folder_(std::move(folder)) {
    // An empty folder means a "crashes" folder beside the log directory.
    if (folder_.empty()) folder_ = folders::logDirectory().parent_path() / "crashes";
}

// The old pending report is sent before the handler is installed, so a new crash cannot overwrite
// it first; with installHandler false only sending happens.
void CrashReporter::start(bool installHandler) {
    std::error_code ec;
    folders::makePrivateDirectory(folder_);
    sendPendingReport();
    if (installHandler) {
        prepareSignalState(folder_);
        installHandlers();
    }
}

// Writes a report for `signal` through the handler's own path, replacing any pending.crash.
bool CrashReporter::writePendingReport(int signal) {
    std::error_code ec;
    folders::makePrivateDirectory(folder_);
    prepareSignalState(folder_);
    return writeReportFromSignal(signal);
}

bool CrashReporter::sendPendingReport() {
    const auto pending = pendingReportFile();
    std::error_code ec;
    if (!std::filesystem::exists(pending, ec)) return false;
    std::string bytes;
    // A file that cannot be read or decoded is deleted rather than retried.
    auto report = readFile(pending, bytes) ? decodeCrashReport(bytes) : std::nullopt;
    auto delegate = delegate_.lock();
    if (!report) {
        spdlog::warn("[Debug] Dropped an unreadable crash report");
        std::filesystem::remove(pending, ec);
        return false;
    }
    // A delegate that declines leaves pending.crash in place for a later start.
    if (delegate && !delegate->crashReporterShouldProcess()) return false;
    if (delegate) {
        if (auto attachment = delegate->attachments(*report)) {
            report->attachmentName = attachment->fileName;
            report->attachmentText = attachment->text;
        }
    }
    const auto sent = sentFolder();
    folders::makePrivateDirectory(sent);
    // Named by crash time and process id, e.g. crash-100-42.pb for time 100 and process 42.
    const auto target =
        sent / ("crash-" + std::to_string(report->crashTime) + "-" + std::to_string(report->processId) + ".pb");
    // On a failed write pending.crash stays and only the delegate is told.
    if (!writeFileAtomically(target, encodeCrashReport(*report))) {
        if (delegate) delegate->crashReporterDidFail();
        return false;
    }
    std::filesystem::remove(pending, ec);
    // Keep the newest reports only.
    std::vector<std::filesystem::directory_entry> entries;
    for (const auto& e : std::filesystem::directory_iterator(sent, ec)) entries.push_back(e);
    // Newest first by modification time; a file whose time cannot be read sorts as oldest.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        std::error_code e1, e2;
        return a.last_write_time(e1) > b.last_write_time(e2);
    });
    // Entries past the first kMaxSentReports, the oldest ones, are deleted.
    for (std::size_t i = kMaxSentReports; i < entries.size(); ++i) std::filesystem::remove(entries[i].path(), ec);
    if (delegate) delegate->crashReporterDidSend();
    return true;
}

}  // namespace pm
