// A recording opened for its index, as the export opens it, and its samples
// read from that index alone (the copy's reader): every sample handed out
// lies whole in the file, has a size and belongs to one of its streams.
// The open is limited in time as the export's is; an input that takes
// longer than scripts/fuzz.sh's -timeout is a finding.
#include <cstdint>
#include <cstdlib>

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz_files.h"
#include "media/indexed_movie.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    static const bool quiet = (av_log_set_level(AV_LOG_QUIET), true);
    (void)quiet;
    pm::fuzz::emptyScratch();
    const auto file = pm::fuzz::writeScratch("recording.mp4", data, size);
    int err = 0;
    auto movie = pm::ff::IndexedMovie::open(file.string(), &err);
    if (!movie || !movie->indexTellsAll()) return 0;
    pm::ff::SampleCursor cursor(*movie);
    const unsigned streams = movie->movie()->nb_streams;
    pm::ff::PacketPtr pkt = pm::ff::makePacket();
    int read = 0;
    while (cursor.next(pkt.get()) >= 0) {
        if (pkt->size <= 0 || pkt->pos < 0 || pkt->pos > movie->fileSize() - pkt->size) std::abort();
        if (pkt->stream_index < 0 || static_cast<unsigned>(pkt->stream_index) >= streams) std::abort();
        // The first samples' bytes, as a cut point reads them.
        if (++read <= 8 && movie->fill(pkt.get()) < 0) std::abort();
        av_packet_unref(pkt.get());
    }
    return 0;
}
