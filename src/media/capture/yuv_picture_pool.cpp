#include "media/capture/yuv_picture_pool.h"

extern "C" {
#include <libavutil/frame.h>
}

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace pm::capture_detail {

namespace {

constexpr int kRowAlign = 64;

int alignedRow(int bytes) { return (bytes + kRowAlign - 1) / kRowAlign * kRowAlign; }

// A picture's memory in whole huge pages, which the kernel may map 2 MB at a
// time: a 1080p picture first touched page by page cost ~760 faults (10-20 us
// each on a virtual machine), two or so this way.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

void freePicture(void*, std::uint8_t* data) { std::free(data); }

AVBufferRef* allocatePicture(std::size_t size) {
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    void* data = nullptr;
    if (posix_memalign(&data, kHugePage, rounded) != 0) return nullptr;
    // Advice only: where the kernel has no huge pages the picture has small ones.
    madvise(data, rounded, MADV_HUGEPAGE);
    AVBufferRef* buffer = av_buffer_create(static_cast<std::uint8_t*>(data), size, freePicture, nullptr, 0);
    if (!buffer) std::free(data);
    return buffer;
}

}  // namespace

YuvPicturePool::~YuvPicturePool() { av_buffer_pool_uninit(&pool_); }

FramePtr YuvPicturePool::get(int width, int height) {
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0) return nullptr;
    const int lumaRow = alignedRow(width), chromaRow = alignedRow(width / 2);
    const std::size_t luma = static_cast<std::size_t>(lumaRow) * height;
    const std::size_t chroma = static_cast<std::size_t>(chromaRow) * (height / 2);
    if (!pool_ || width != width_ || height != height_) {
        av_buffer_pool_uninit(&pool_);
        pool_ = av_buffer_pool_init(luma + 2 * chroma, allocatePicture);
        if (!pool_) return nullptr;
        width_ = width;
        height_ = height;
    }
    FramePtr f(av_frame_alloc());
    if (!f) return nullptr;
    f->buf[0] = av_buffer_pool_get(pool_);
    if (!f->buf[0]) return nullptr;
    std::uint8_t* base = f->buf[0]->data;
    f->data[0] = base;
    f->data[1] = base + luma;
    f->data[2] = base + luma + chroma;
    f->linesize[0] = lumaRow;
    f->linesize[1] = chromaRow;
    f->linesize[2] = chromaRow;
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    return f;
}

}  // namespace pm::capture_detail
