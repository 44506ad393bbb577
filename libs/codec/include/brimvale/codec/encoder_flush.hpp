#pragma once
// Draining an H.264 encoder at the end of a finite run, so that the frames it still holds come
// out as packets too. Owned by the caller's thread, like the encoder itself.

#include <vector>

#include "brimvale/codec/h264_encoder.hpp"

namespace brimvale::codec {

// Ends the stream of an opened encoder context and returns every packet it still held, in the
// order received, each with its own copy of the bytes and FFmpeg's key flag; packets without
// data are skipped. An error while receiving ends the drain with what was collected. Throws
// Error "avcodec_send_frame failed" over FFmpeg's text when the end of the stream cannot be
// sent, which is the case for a context already drained ("End of file"). Afterwards the
// context accepts no further frames.
std::vector<EncodedPacket> flush_codec_context(AVCodecContext& context);

}  // namespace brimvale::codec
