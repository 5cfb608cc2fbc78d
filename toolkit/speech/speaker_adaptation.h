#pragma once
// Adapting the acoustic model to one voice (speaker enrolment) with Debian's
// sphinxtrain: the speaker reads a short script; its recordings and words
// give sphinx_fe features, bw statistics against the stock model, and
// map_adapt a model of that voice (MAP re-estimation of means, variances,
// mixture weights and transitions). Measured on synthetic voices, MAP from
// about two minutes of speech took a Scottish espeak-ng voice from almost no
// words right to most of them; MLLR from the same statistics gained little.
//
// The stock model ships its mixture weights only as PocketSphinx's quantised
// `sendump` and its model definition only in binary; bw and map_adapt read
// neither, so both are converted once into the profiles folder.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "toolkit/speech/sphinx_decoder.h"

namespace toolkit::speech {

// One line of the script as the speaker read it: 16 kHz mono samples.
struct EnrolmentClip {
    std::string words; // lower case, words of the pronunciation dictionary
    std::vector<std::int16_t> samples;
};

// The lines the speaker reads (about two minutes): book names, numbers and
// references as preachers announce them.
const std::vector<std::string>& enrolmentScript();

// Where sphinxtrain's programs are; empty fields mean Debian's places.
struct AdaptationTools {
    std::string sphinxFe = "sphinx_fe";
    std::string mdefConvert = "pocketsphinx_mdef_convert";
    std::string bw = "/usr/lib/sphinxtrain/bw";
    std::string mapAdapt = "/usr/lib/sphinxtrain/map_adapt";
    // Whether every program is there; `why` names the first one missing.
    bool available(std::string* why = nullptr) const;
};

using AdaptationProgress = std::function<void(double fraction, const std::string& step)>;

// Adapts `base` (its acoustic model, dictionaries) to the voice of `clips`
// and writes the adapted acoustic model to `modelDir` (created; replaced if
// there). `cacheDir` keeps the converted stock model between enrolments.
// Progress runs from 0 to 1. Throws std::runtime_error naming the step that
// failed (with the end of its log); a set `cancelled` stops it between steps.
void adaptToSpeaker(const SphinxModelPaths& base, const std::vector<EnrolmentClip>& clips, const std::string& modelDir,
                    const std::string& cacheDir, const AdaptationProgress& progress = {},
                    const std::atomic<bool>* cancelled = nullptr, const AdaptationTools& tools = {});

// PocketSphinx's `sendump` (quantised mixture weights) as sphinxtrain's
// `mixture_weights` file. Throws std::runtime_error on a file it cannot read.
void writeMixtureWeights(const std::string& sendump, const std::string& mixtureWeights);

// Writes 16 kHz mono s16 samples as a WAV file.
void writeWav16kMono(const std::string& path, const std::vector<std::int16_t>& samples);

} // namespace toolkit::speech
