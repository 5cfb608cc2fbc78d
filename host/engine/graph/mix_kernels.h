#pragma once
// The sample loops of the render cycle: copying, summing, channel folding and
// gain over interleaved float blocks. Each is a straight loop over contiguous
// arrays that do not overlap, with no branch per sample, so the compiler
// turns it into vector code; the file is built with -O3 for that.
namespace halvix::engine::graph::kernels {

// dst = src, n samples.
void copySamples(float* __restrict dst, const float* __restrict src, int n);
// dst += src, n samples.
void addSamples(float* __restrict dst, const float* __restrict src, int n);
// Stereo to mono as the average of both sides: dst[f] = (l + r) / 2.
void foldToMono(float* __restrict dst, const float* __restrict stereo, int frames);
void addFoldedToMono(float* __restrict dst, const float* __restrict stereo, int frames);
// Mono to stereo: both sides take the mono sample.
void spreadToStereo(float* __restrict dst, const float* __restrict mono, int frames);
void addSpreadToStereo(float* __restrict dst, const float* __restrict mono, int frames);

// Adds (`add`) or copies `frames` frames of `srcCh` channels into `dstCh`
// channels: equal layouts copy or sum, mono spreads to both sides, stereo
// folds to mono as the average; other layouts take the first channel.
void adaptChannels(const float* __restrict src, int srcCh, float* __restrict dst, int dstCh, int frames, bool add);

// data *= gain; a gain of exactly 1 leaves the data untouched.
void scaleSamples(float* data, int n, float gain);
// Scales interleaved frames from `from` to `to` in a straight line over the
// block: frame f takes from + (to - from) / frames * (f + 1), so the block
// ends on `to` and the next one starts from there.
void rampSamples(float* data, int frames, int channels, float from, float to);

} // namespace halvix::engine::graph::kernels
