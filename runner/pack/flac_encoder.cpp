/*
 * Drives libFLAC's stream encoder and gathers the stream header apart from the frames. Samples
 * passed to encode come back through the write callback as finished frames, which go to the
 * caller's writer; finish flushes the last block and makes libFLAC deliver the final stream
 * information, which the metadata callback serializes and stores. Callbacks reach the object
 * through the raw pointer given at initialization, so it stays at one heap address, and the writer
 * must outlive it. A failed write is remembered in the object, because libFLAC only learns that a
 * callback failed.
 */
#include "runner/pack/flac_encoder.hpp"

#include <FLAC/stream_encoder.h>

namespace lk::upload {

struct FlacCallbacks {
  static FLAC__StreamEncoderWriteStatus write(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                              uint32_t samples, uint32_t, void* data) {
    auto* self = static_cast<FlacEncoder*>(data);
    // Metadata writes (samples == 0) are dropped: the header is written once, at the end.
    if (samples == 0) return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    if (auto r = self->out_.write(buffer, bytes); !r) {
      // Kept so that encode and finish can return the real system error instead of the encoder's
      // general state text.
      self->write_error_ = r.error();
      return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
  }
  static void metadata(const FLAC__StreamEncoder*, const FLAC__StreamMetadata* m, void* data) {
    auto* self = static_cast<FlacEncoder*>(data);
    // Only STREAMINFO is wanted; it arrives while the encoder finishes, when the frame sizes,
    // sample total and MD5 are known.
    if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& si = m->data.stream_info;
    self->header_ = serialize_streaminfo(si.min_blocksize, si.max_blocksize, si.min_framesize, si.max_framesize,
                                         si.sample_rate, si.channels, si.bits_per_sample, si.total_samples, si.md5sum);
  }
};

namespace {
// The header holds the encoder as a void pointer, so files including it need no libFLAC headers.
FLAC__StreamEncoder* E(void* p) { return static_cast<FLAC__StreamEncoder*>(p); }
}  // namespace

Result<std::unique_ptr<FlacEncoder>> FlacEncoder::create(uint32_t sample_rate, uint32_t channels, uint32_t bits,
                                                         BufferedWriter& out) {
  std::unique_ptr<FlacEncoder> self(new FlacEncoder(out));
  FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
  if (!enc) return fail("could not allocate the encoder");
  self->enc_ = enc;
  // The compression level is a preset that overwrites several other settings, so it must come
  // before the LPC order, precision, window and stereo calls. The chain stops at the first setter
  // that refuses.
  bool ok = FLAC__stream_encoder_set_streamable_subset(enc, false) &&
            FLAC__stream_encoder_set_verify(enc, false) &&
            FLAC__stream_encoder_set_compression_level(enc, 5) &&
            FLAC__stream_encoder_set_channels(enc, channels) &&
            FLAC__stream_encoder_set_bits_per_sample(enc, bits) &&
            FLAC__stream_encoder_set_sample_rate(enc, sample_rate) &&
            FLAC__stream_encoder_set_blocksize(enc, kFlacBlockFrames) &&
            FLAC__stream_encoder_set_max_lpc_order(enc, 10) &&
            FLAC__stream_encoder_set_qlp_coeff_precision(enc, 15) &&
            FLAC__stream_encoder_set_apodization(enc, "tukey(0.4)") &&
            FLAC__stream_encoder_set_do_mid_side_stereo(enc, channels == 2) &&
            FLAC__stream_encoder_set_loose_mid_side_stereo(enc, false);
  if (!ok) return fail(self->encoder_error());
  // The two null arguments are the seek and tell callbacks. Without them libFLAC cannot go back to
  // fill in the header, so the final values come through the metadata callback alone.
  FLAC__StreamEncoderInitStatus st = FLAC__stream_encoder_init_stream(
      enc, &FlacCallbacks::write, nullptr, nullptr, &FlacCallbacks::metadata, self.get());
  if (st != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
    // For this status the actual cause is in the encoder's state; the others have a text of their
    // own.
    if (st == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR) return fail(self->encoder_error());
    return fail(FLAC__StreamEncoderInitStatusString[st]);
  }
  return self;
}

FlacEncoder::~FlacEncoder() {
  if (enc_) FLAC__stream_encoder_delete(E(enc_));
}

Error FlacEncoder::encoder_error() const {
  return Error(FLAC__stream_encoder_get_resolved_state_string(E(enc_)));
}

Result<> FlacEncoder::encode(const int32_t* samples, uint32_t frames) {
  if (!FLAC__stream_encoder_process_interleaved(E(enc_), samples, frames)) {
    // A write error is the cause of the encoder's failure, so it takes precedence over the state
    // text.
    if (write_error_) return fail(*write_error_);
    return fail(encoder_error());
  }
  return {};
}

Result<FlacHeader> FlacEncoder::finish() {
  bool ok = FLAC__stream_encoder_finish(E(enc_));
  // Finishing encodes the last, possibly shorter, block and so can still fail in the writer.
  if (write_error_) return fail(*write_error_);
  if (!ok && !header_) return fail(encoder_error());
  if (!header_) return fail("the encoder gave no stream information");
  return *header_;
}

FlacHeader serialize_streaminfo(uint32_t min_block, uint32_t max_block, uint32_t min_frame, uint32_t max_frame,
                                uint32_t sample_rate, uint32_t channels, uint32_t bits, uint64_t total_samples,
                                const unsigned char md5[16]) {
  FlacHeader h{};
  h[0] = 'f';
  h[1] = 'L';
  h[2] = 'a';
  h[3] = 'C';
  h[4] = 0x80;  // last metadata block, type STREAMINFO
  h[5] = 0;
  h[6] = 0;
  h[7] = 34;
  // The 4-byte marker and 4-byte block header come first; the 34 bytes of STREAMINFO then fill the
  // array to 42. Numbers are big-endian: a block size of 4096 is stored as 0x10 0x00.
  unsigned char* p = h.data() + 8;
  p[0] = static_cast<unsigned char>(min_block >> 8);
  p[1] = static_cast<unsigned char>(min_block);
  p[2] = static_cast<unsigned char>(max_block >> 8);
  p[3] = static_cast<unsigned char>(max_block);
  p[4] = static_cast<unsigned char>(min_frame >> 16);
  p[5] = static_cast<unsigned char>(min_frame >> 8);
  p[6] = static_cast<unsigned char>(min_frame);
  p[7] = static_cast<unsigned char>(max_frame >> 16);
  p[8] = static_cast<unsigned char>(max_frame >> 8);
  p[9] = static_cast<unsigned char>(max_frame);
  // 20 bits rate, 3 bits channels-1, 5 bits bits-1, 36 bits total samples.
  uint64_t packed = (uint64_t{sample_rate} & 0xFFFFF) << 44 | (uint64_t{channels - 1} & 0x7) << 41 |
                    (uint64_t{bits - 1} & 0x1F) << 36 | (total_samples & 0xFFFFFFFFFull);
  // Writes the 64 bits with the highest byte first. For 44100 Hz, 2 channels, 16 bits and fewer
  // than 2^32 samples, the first four bytes are 0A C4 42 F0.
  for (int i = 0; i < 8; ++i) p[10 + i] = static_cast<unsigned char>(packed >> (56 - 8 * i));
  for (int i = 0; i < 16; ++i) p[18 + i] = md5[i];
  return h;
}

}  // namespace lk::upload
