// The export's output file (see muxer.h). Runs on the export path's thread.
#include "media/export/muxer.h"

namespace pm::media_export {

// Closes the file only if open got as far as opening it, then frees the context; without finish no
// trailer is written, so an unfinished file stays on disk as it is.
Muxer::~Muxer() {
    if (oc_) {
        if (oc_->pb) avio_closep(&oc_->pb);
        avformat_free_context(oc_);
    }
}

int Muxer::open(const std::string& path) {
    // The format is named as "mp4", so the path's extension does not choose the muxer.
    int ret = avformat_alloc_output_context2(&oc_, nullptr, "mp4", path.c_str());
    if (ret < 0) return ret;
    return avio_open(&oc_->pb, path.c_str(), AVIO_FLAG_WRITE);
}

int Muxer::addStream(const AVCodecParameters* par, AVRational tb) {
    AVStream* st = avformat_new_stream(oc_, nullptr);
    if (!st) return AVERROR(ENOMEM);
    int ret = avcodec_parameters_copy(st->codecpar, par);
    if (ret < 0) return ret;
    // A tag copied from the source container might not suit MP4; 0 lets the muxer choose one.
    st->codecpar->codec_tag = 0;
    // Only a request: avformat_write_header may change it, so write rescales to the stream's time
    // base as it stands then.
    st->time_base = tb;
    src_.push_back(tb);
    last_.push_back(AV_NOPTS_VALUE);
    return st->index;
}

int Muxer::writeHeader(bool faststart) {
    AVDictionary* opts = nullptr;
    if (faststart) av_dict_set(&opts, "movflags", "+faststart", 0);
    oc_->max_interleave_delta = 0;  // interleave by time, however far apart the streams are written
    int ret = avformat_write_header(oc_, &opts);
    av_dict_free(&opts);
    return ret;
}

int Muxer::write(AVPacket* pkt, int index, AVRational tb) {
    pkt->stream_index = index;
    av_packet_rescale_ts(pkt, tb, oc_->streams[index]->time_base);
    std::int64_t& last = last_[index];
    if (pkt->dts == AV_NOPTS_VALUE) pkt->dts = pkt->pts;
    // Decoding times must rise strictly: a last dts of 100 turns a packet's dts of 100 or 90 into
    // 101.
    if (last != AV_NOPTS_VALUE && pkt->dts <= last) pkt->dts = last + 1;
    // A showing time before the decoding time is raised to it, so no picture is shown before it is
    // decoded.
    if (pkt->pts != AV_NOPTS_VALUE && pkt->pts < pkt->dts) pkt->pts = pkt->dts;
    last = pkt->dts;
    pkt->pos = -1;
    return av_interleaved_write_frame(oc_, pkt);
}

int Muxer::finish() {
    int ret = av_write_trailer(oc_);
    // Read before avio_closep, which frees the I/O context; the trailer's error is reported first,
    // then a write error, then the close's.
    int ioErr = oc_->pb ? oc_->pb->error : 0;
    int closeRet = oc_->pb ? avio_closep(&oc_->pb) : 0;
    if (ret < 0) return ret;
    if (ioErr < 0) return ioErr;
    return closeRet;
}

}  // namespace pm::media_export
