/*
 * Mixes and scales blocks of interleaved floats, keeping no state between calls. adaptChannels()
 * picks a copy, sum, fold or spread loop by the two channel counts, and the private adaptOther()
 * handles the pairs those loops don't cover. Gain is a separate step that works in place:
 * rampSamples() moves it across a block and hands over to scaleSamples() when it stays constant.
 * Buffer sizes are not checked, so callers must pass counts that fit.
 */
#include "host/engine/graph/mix_kernels.h"

#include <cstring>

namespace halvix::engine::graph::kernels {

void copySamples(float* __restrict dst, const float* __restrict src, int n) {
    // A negative n cast to size_t would become a huge byte count, so the test has to come before
    // the cast.
    if (n > 0) std::memcpy(dst, src, sizeof(float) * std::size_t(n));
}

void addSamples(float* __restrict dst, const float* __restrict src, int n) {
    for (int i = 0; i < n; ++i) dst[i] += src[i];
}

void foldToMono(float* __restrict dst, const float* __restrict stereo, int frames) {
    // * 0.5f rounds exactly like / 2.0f.
    for (int f = 0; f < frames; ++f) dst[f] = (stereo[2 * f] + stereo[2 * f + 1]) * 0.5f;
}

void addFoldedToMono(float* __restrict dst, const float* __restrict stereo, int frames) {
    for (int f = 0; f < frames; ++f) dst[f] += (stereo[2 * f] + stereo[2 * f + 1]) * 0.5f;
}

void spreadToStereo(float* __restrict dst, const float* __restrict mono, int frames) {
    for (int f = 0; f < frames; ++f) {
        dst[2 * f] = mono[f];
        dst[2 * f + 1] = mono[f];
    }
}

void addSpreadToStereo(float* __restrict dst, const float* __restrict mono, int frames) {
    for (int f = 0; f < frames; ++f) {
        dst[2 * f] += mono[f];
        dst[2 * f + 1] += mono[f];
    }
}

namespace {

// Layouts beyond mono and stereo: mono is the average of every channel; a
// wider destination takes each source channel it has and the first for the
// rest.
void adaptOther(const float* __restrict src, int srcCh, float* __restrict dst, int dstCh, int frames, bool add) {
    for (int f = 0; f < frames; ++f) {
        const float* s = src + f * srcCh;
        float* d = dst + f * dstCh;
        if (dstCh == 1) {
            float mono = 0.0f;
            for (int c = 0; c < srcCh; ++c) mono += s[c];
            mono /= float(srcCh);
            d[0] = add ? d[0] + mono : mono;
        } else {
            for (int c = 0; c < dstCh; ++c) {
                // Two channels into four gives s0, s1, s0, s0; four into two keeps s0 and s1 and
                // drops the other two.
                const float v = s[c < srcCh ? c : 0];
                d[c] = add ? d[c] + v : v;
            }
        }
    }
}

} // namespace

void adaptChannels(const float* __restrict src, int srcCh, float* __restrict dst, int dstCh, int frames, bool add) {
    if (srcCh == dstCh) {
        // The sample loops count floats, not frames: 480 stereo frames are 960 samples.
        if (add) addSamples(dst, src, frames * srcCh);
        else copySamples(dst, src, frames * srcCh);
    } else if (srcCh == 2 && dstCh == 1) {
        if (add) addFoldedToMono(dst, src, frames);
        else foldToMono(dst, src, frames);
    } else if (srcCh == 1 && dstCh == 2) {
        if (add) addSpreadToStereo(dst, src, frames);
        else spreadToStereo(dst, src, frames);
    } else {
        adaptOther(src, srcCh, dst, dstCh, frames, add);
    }
}

void scaleSamples(float* data, int n, float gain) {
    if (gain == 1.0f) return;
    for (int i = 0; i < n; ++i) data[i] *= gain;
}

void rampSamples(float* data, int frames, int channels, float from, float to) {
    if (from == to) {
        scaleSamples(data, frames * channels, to);
        return;
    }
    // With 4 frames from 0 to 1 the step is 0.25 and the gains are 0.25, 0.5, 0.75 and 1.
    const float step = (to - from) / float(frames);
    switch (channels) {
    case 1:
        for (int f = 0; f < frames; ++f) data[f] *= from + step * float(f + 1);
        break;
    case 2:
        for (int f = 0; f < frames; ++f) {
            // Worked out once per frame, so both sides get the same gain and the stereo balance
            // holds during the ramp.
            const float g = from + step * float(f + 1);
            data[2 * f] *= g;
            data[2 * f + 1] *= g;
        }
        break;
    default:
        for (int f = 0; f < frames; ++f) {
            const float g = from + step * float(f + 1);
            for (int c = 0; c < channels; ++c) data[f * channels + c] *= g;
        }
        break;
    }
}

} // namespace halvix::engine::graph::kernels
