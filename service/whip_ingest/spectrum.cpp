/*
 * Estimates the strongest tone in a block of samples: windows a local copy, transforms it in
 * place, picks the largest bin between DC and half the sample rate, and refines that bin from its
 * two neighbours.
 */
#include "service/whip_ingest/spectrum.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace halvix::ingest {

double dominantFrequency(const std::vector<float>& samples, double sampleRate) {
    const std::size_t n = samples.size();
    if (n < 64 || (n & (n - 1)) != 0) return 0.0;
    std::vector<std::complex<double>> x(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / (n - 1));
        x[i] = samples[i] * w;
    }
    // Iterative radix-2 FFT.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        // j runs through i with its bits mirrored: for n = 64, i = 1, 2, 3 gives j = 32, 16, 48.
        // Swapping only when i < j keeps a pair from being swapped back.
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2.0 * std::numbers::pi / static_cast<double>(len);
        const std::complex<double> wl(std::cos(ang), std::sin(ang));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = x[i + k];
                const auto v = x[i + k + len / 2] * w;
                x[i + k] = u + v;
                x[i + k + len / 2] = u - v;
                w *= wl;
            }
        }
    }
    std::size_t best = 1;
    double bestMag = 0.0;
    for (std::size_t k = 1; k < n / 2; ++k) {
        const double m = std::abs(x[k]);
        if (m > bestMag) {
            bestMag = m;
            best = k;
        }
    }
    if (bestMag < 1e-6) return 0.0;
    double offset = 0.0;
    // Both neighbours must lie in the searched range 1 to n/2 - 1.
    if (best > 1 && best + 1 < n / 2) {
        const double a = std::log(std::abs(x[best - 1]) + 1e-12);
        const double b = std::log(bestMag + 1e-12);
        const double c = std::log(std::abs(x[best + 1]) + 1e-12);
        const double d = a - 2.0 * b + c;
        // The vertex lies towards the louder neighbour: a = -1, b = 0, c = -2 gives d = -3 and
        // offset -0.17.
        if (d != 0.0) offset = 0.5 * (a - c) / d;
    }
    return (static_cast<double>(best) + offset) * sampleRate / static_cast<double>(n);
}

} // namespace halvix::ingest
