/*
 * Applies the fixed settings to an encoder the caller has already created; the bitrate constant is
 * the one opusFmtpParameters announces in the SDP.
 */
#include <opus.h>

#include "host/publisher/opus_tuning.h"

namespace halvix {

void tuneOpusEncoder(OpusEncoder* encoder) {
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(kMaxAudioBitrate));
    opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
    opus_encoder_ctl(encoder, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND));
    opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(1));
    opus_encoder_ctl(encoder, OPUS_SET_DTX(0));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(10));
}

} // namespace halvix
