#pragma once
#include <vector>

namespace halvix::ingest {

// Frequency (Hz) of the strongest bin of a Hann-windowed spectrum of
// `samples` (length a power of two), refined by parabolic interpolation.
// 0 for silence or an unusable length.
double dominantFrequency(const std::vector<float>& samples, double sampleRate);

} // namespace halvix::ingest
