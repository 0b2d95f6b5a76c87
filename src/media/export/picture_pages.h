#pragma once
// The decoded pictures of a cut point's decoder, each in one block of memory
// mapped for it and asked to lie on pages of 2 MiB (where the system grants
// them), handed round again as the decoder frees them. A 1080p picture takes
// some 3 MB: on pages of 4 KiB the decoder's first pictures cost some 2,400
// page faults (each page zeroed twice, by the kernel and by the allocator),
// on a virtual machine about a third of the time spent decoding the pictures
// before a cut. Pictures are laid out as FFmpeg's own allocator lays them
// out; only where they lie changes. The blocks are unmapped once the decoder
// and every picture it handed out are gone. One decoder per object; the
// object must outlive the decoder (not the pictures).
#include <array>
#include <cstddef>

#include "media/ffmpeg_util.h"

namespace pm::media_export {

class PicturePages {
public:
    PicturePages() = default;
    ~PicturePages();
    PicturePages(const PicturePages&) = delete;
    PicturePages& operator=(const PicturePages&) = delete;

    // Makes `dec` (before it is opened) take its pictures from here; pictures
    // of a kind this does not lay out (audio, paletted or hardware formats)
    // come from FFmpeg's own allocator.
    void serve(AVCodecContext* dec);

    // How many blocks have been mapped (for tests).
    std::size_t blocksMapped() const { return mapped_; }

private:
    static int getBuffer(AVCodecContext* dec, AVFrame* frame, int flags);
    // Lays out pictures of `frame`'s format and size; false when it cannot.
    bool layOut(AVCodecContext* dec, const AVFrame* frame);
    static AVBufferRef* mapBlock(void* opaque, std::size_t size);

    AVBufferPool* pool_ = nullptr;
    int format_ = -1, width_ = 0, height_ = 0;
    int planes_ = 0;
    std::array<int, 4> linesize_{};
    std::array<std::size_t, 4> offset_{};
    std::size_t mapped_ = 0;
};

}  // namespace pm::media_export
