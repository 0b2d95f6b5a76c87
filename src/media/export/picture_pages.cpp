// Decoded pictures on pages of 2 MiB (see picture_pages.h). Runs on the
// decoder's threads.
#include "media/export/picture_pages.h"

#include <sys/mman.h>

#include <cstdint>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace pm::media_export {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// As FFmpeg's own allocator: each plane starts on this alignment and has
// this much room after it (the decoders' vector code reads a little past
// a row's end).
constexpr std::size_t kAlign = 64;
constexpr std::size_t kPlaneSlack = 16 + kAlign - 1;

void unmapBlock(void* opaque, std::uint8_t* data) { ::munmap(data, reinterpret_cast<std::uintptr_t>(opaque)); }

}  // namespace

PicturePages::~PicturePages() { av_buffer_pool_uninit(&pool_); }

void PicturePages::serve(AVCodecContext* dec) {
    dec->opaque = this;
    dec->get_buffer2 = &PicturePages::getBuffer;
}

AVBufferRef* PicturePages::mapBlock(void* opaque, std::size_t size) {
    // A whole number of huge pages, starting on one: mapped with a huge
    // page to spare, the parts before and after the aligned block unmapped.
    const std::size_t bytes = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* area = ::mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(area);
    const std::uintptr_t aligned = (at + kHugePage - 1) / kHugePage * kHugePage;
    if (aligned > at) ::munmap(area, aligned - at);
    if (const std::size_t after = at + bytes + kHugePage - (aligned + bytes); after > 0)
        ::munmap(reinterpret_cast<void*>(aligned + bytes), after);
    auto* block = reinterpret_cast<std::uint8_t*>(aligned);
    // Only a wish: without it (or without huge pages at all) the block is
    // made of ordinary pages.
    ::madvise(block, bytes, MADV_HUGEPAGE);
    AVBufferRef* buffer =
        av_buffer_create(block, size, unmapBlock, reinterpret_cast<void*>(static_cast<std::uintptr_t>(bytes)), 0);
    if (!buffer) {
        ::munmap(block, bytes);
        return nullptr;
    }
    ++static_cast<PicturePages*>(opaque)->mapped_;
    return buffer;
}

bool PicturePages::layOut(AVCodecContext* dec, const AVFrame* frame) {
    const auto format = static_cast<AVPixelFormat>(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM)))
        return false;
    // The rows as FFmpeg's allocator makes them: the size the decoder needs,
    // widened until every row's length is a multiple of its alignment.
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(dec, &w, &h, align);
    int linesize[4] = {};
    for (bool aligned = false; !aligned;) {
        if (av_image_fill_linesizes(linesize, format, w) < 0) return false;
        w += w & ~(w - 1);
        aligned = true;
        for (int i = 0; i < 4; ++i)
            if (align[i] > 0 && linesize[i] % align[i] != 0) aligned = false;
    }
    ptrdiff_t widths[4];
    for (int i = 0; i < 4; ++i) widths[i] = linesize[i];
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, h, widths) < 0) return false;
    std::size_t total = 0;
    planes_ = 0;
    for (int i = 0; i < 4 && sizes[i] > 0; ++i) {
        offset_[static_cast<std::size_t>(i)] = total;
        linesize_[static_cast<std::size_t>(i)] = linesize[i];
        total += (sizes[i] + kPlaneSlack + kAlign - 1) / kAlign * kAlign;
        planes_ = i + 1;
    }
    if (planes_ == 0) return false;
    av_buffer_pool_uninit(&pool_);
    pool_ = av_buffer_pool_init2(total, this, &PicturePages::mapBlock, nullptr);
    if (!pool_) return false;
    format_ = frame->format;
    width_ = frame->width;
    height_ = frame->height;
    return true;
}

int PicturePages::getBuffer(AVCodecContext* dec, AVFrame* frame, int flags) {
    auto* self = static_cast<PicturePages*>(dec->opaque);
    if (!self || dec->codec_type != AVMEDIA_TYPE_VIDEO || !dec->codec ||
        !(dec->codec->capabilities & AV_CODEC_CAP_DR1) || dec->hw_frames_ctx || frame->width <= 0 || frame->height <= 0)
        return avcodec_default_get_buffer2(dec, frame, flags);
    const bool laidOut =
        self->pool_ && frame->format == self->format_ && frame->width == self->width_ && frame->height == self->height_;
    if (!laidOut && !self->layOut(dec, frame)) return avcodec_default_get_buffer2(dec, frame, flags);
    frame->buf[0] = av_buffer_pool_get(self->pool_);
    if (!frame->buf[0]) return AVERROR(ENOMEM);
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        const bool plane = i < self->planes_;
        frame->data[i] = plane ? frame->buf[0]->data + self->offset_[static_cast<std::size_t>(i)] : nullptr;
        frame->linesize[i] = plane ? self->linesize_[static_cast<std::size_t>(i)] : 0;
    }
    frame->extended_data = frame->data;
    return 0;
}

}  // namespace pm::media_export
