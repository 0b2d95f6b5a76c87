// Placing pictures on the output picture (see placer.h). Runs on the
// re-encode's picture thread.
#include "media/export/placer.h"

extern "C" {
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace pm::media_export {
using namespace ff;

void Placer::setup(const PartTransform& t, int w, int h, AVPixelFormat fmt, int RW, int RH) {
    w_ = w;
    h_ = h;
    fmt_ = fmt;
    RW_ = RW;
    RH_ = RH;
    // A scale of zero or less is treated as 1, so the picture is placed at its own size.
    const double r = t.scale > 0 ? t.scale : 1;
    // Output rectangle covered by the scaled picture, clipped to the output.
    double x0 = std::max(0.0, t.tx), y0 = std::max(0.0, t.ty);
    double x1 = std::min<double>(RW, t.tx + w * r), y1 = std::min<double>(RH, t.ty + h * r);
    // Origins are rounded down to even values so that the half-size chroma planes of YUV420P start
    // on whole samples; x0 and y0 are never negative, so the mask is safe.
    dx_ = static_cast<int>(std::floor(x0)) & ~1;
    dy_ = static_cast<int>(std::floor(y0)) & ~1;
    // The width is rounded up to even. A picture lying wholly left of or above the output gives a
    // negative size, which max turns into 0 so that empty() reports it.
    dw_ = std::max(0, (static_cast<int>(std::ceil(x1)) - dx_ + 1) & ~1);
    dh_ = std::max(0, (static_cast<int>(std::ceil(y1)) - dy_ + 1) & ~1);
    // Rounding up can pass the output's right or bottom edge, so the size is cut back to what
    // remains from the origin.
    dw_ = std::min(dw_, RW - dx_);
    dh_ = std::min(dh_, RH - dy_);
    // Source rectangle that lands there.
    sx_ = std::clamp(static_cast<int>(std::floor((dx_ - t.tx) / r)), 0, w) & ~1;
    sy_ = std::clamp(static_cast<int>(std::floor((dy_ - t.ty) / r)), 0, h) & ~1;
    sw_ = std::clamp(static_cast<int>(std::lround(dw_ / r)), 0, w - sx_) & ~1;
    sh_ = std::clamp(static_cast<int>(std::lround(dh_ / r)), 0, h - sy_) & ~1;
    // When the picture fills the whole output, no black border has to be drawn.
    covers_ = dx_ == 0 && dy_ == 0 && dw_ == RW && dh_ == RH;
    // No scaling (the crop is the output size) and no format change: place() can then share the
    // decoded buffers and only move the plane pointers.
    direct_ = covers_ && sw_ == RW && sh_ == RH && fmt == AV_PIX_FMT_YUV420P;
}

FramePtr Placer::place(const AVFrame* src, int* err) {
    if (direct_) {
        FramePtr out(av_frame_clone(src));
        if (!out) {
            *err = AVERROR(ENOMEM);
            return nullptr;
        }
        // The clone references the source's buffers. Moving each plane pointer to the crop's
        // origin turns the source into the output picture without copying; chroma offsets are
        // halved for 4:2:0.
        const std::ptrdiff_t row = sy_, chromaRow = sy_ / 2;
        out->data[0] += row * out->linesize[0] + sx_;
        out->data[1] += chromaRow * out->linesize[1] + sx_ / 2;
        out->data[2] += chromaRow * out->linesize[2] + sx_ / 2;
        out->width = RW_;
        out->height = RH_;
        // Width and height now describe the crop, so any crop fields are cleared to keep it from
        // being applied a second time.
        out->crop_top = out->crop_bottom = out->crop_left = out->crop_right = 0;
        return out;
    }
    FramePtr out = makeFrame();
    out->format = AV_PIX_FMT_YUV420P;
    out->width = RW_;
    out->height = RH_;
    if ((*err = av_frame_get_buffer(out.get(), 0)) < 0) return nullptr;
    if (!covers_) {
        // Black in limited range: luma 16, chroma 128. The border is needed only where the scaled
        // picture leaves output uncovered.
        for (std::ptrdiff_t y = 0; y < RH_; ++y) std::memset(out->data[0] + y * out->linesize[0], 16, RW_);
        for (std::ptrdiff_t y = 0; y < RH_ / 2; ++y) {
            std::memset(out->data[1] + y * out->linesize[1], 128, RW_ / 2);
            std::memset(out->data[2] + y * out->linesize[2], 128, RW_ / 2);
        }
    }
    // The cached context is reused while the sizes and formats stay the same. It scales the sw×sh
    // crop to dw×dh.
    sws_ = sws_getCachedContext(sws_, sw_, sh_, static_cast<AVPixelFormat>(src->format), dw_, dh_, AV_PIX_FMT_YUV420P,
                                SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!sws_) {
        *err = AVERROR(EINVAL);
        return nullptr;
    }
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(src->format));
    const uint8_t* sp[4] = {nullptr};
    int sl[4] = {0};
    // Each source plane pointer is moved to the crop's origin. Chroma offsets are reduced by the
    // format's subsampling shifts, and planar offsets are multiplied by the bytes per sample.
    for (int k = 0; k < 4 && src->data[k]; ++k) {
        const bool chroma = k == 1 || k == 2;
        const std::ptrdiff_t xs = chroma ? (sx_ >> d->log2_chroma_w) : sx_;
        const std::ptrdiff_t ys = chroma ? (sy_ >> d->log2_chroma_h) : sy_;
        const int bpp = d->comp[k < d->nb_components ? k : 0].step;
        sp[k] = src->data[k] + ys * src->linesize[k] + xs * (d->flags & AV_PIX_FMT_FLAG_PLANAR ? bpp : 1);
        sl[k] = src->linesize[k];
        // In a packed format, all components share plane 0, so its offset uses the step of a whole
        // pixel.
        if (!(d->flags & AV_PIX_FMT_FLAG_PLANAR) && k == 0)
            sp[k] = src->data[0] + std::ptrdiff_t{sy_} * src->linesize[0] + std::ptrdiff_t{sx_} * d->comp[0].step;
    }
    const std::ptrdiff_t row = dy_, chromaRow = dy_ / 2;
    // Destination pointers start at the placed rectangle's corner; dx_ and dy_ are even, so
    // halving them for chroma is exact.
    uint8_t* dp[4] = {out->data[0] + row * out->linesize[0] + dx_,
                      out->data[1] + chromaRow * out->linesize[1] + dx_ / 2,
                      out->data[2] + chromaRow * out->linesize[2] + dx_ / 2, nullptr};
    sws_scale(sws_, sp, sl, 0, sh_, dp, out->linesize);
    out->color_range = src->color_range;
    return out;
}

}  // namespace pm::media_export
