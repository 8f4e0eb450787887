// The comfort-noise operation: feeds SID packets to the active comfort-noise
// decoder and produces blocks of noise, cross-faded into the end of the sync
// buffer at the start of each comfort-noise period.
#ifndef QV_NETEQ_COMFORT_NOISE_H_
#define QV_NETEQ_COMFORT_NOISE_H_

#include <cstddef>

namespace qvrtc_webrtc {

class AudioMultiVector;
class DecoderDatabase;
class SyncBuffer;
struct Packet;

class ComfortNoise {
 public:
  enum ReturnCodes {
    kOK = 0,
    kUnknownPayloadType = 1,
    kInternalError = 2,
    kMultiChannelNotSupported = 3,
  };

  ComfortNoise(int fs_hz, DecoderDatabase* decoder_database, SyncBuffer* sync_buffer);
  ComfortNoise(const ComfortNoise&) = delete;
  ComfortNoise& operator=(const ComfortNoise&) = delete;

  // The next block starts a new period (with a cross-fade).
  void Reset();
  int UpdateParameters(const Packet& packet);
  int Generate(size_t requested_length, AudioMultiVector* output);
  int internal_error_code() const { return internal_error_code_; }

 private:
  const int fs_hz_;
  bool first_call_ = true;
  const size_t overlap_length_;
  DecoderDatabase* const decoder_database_;
  SyncBuffer* const sync_buffer_;
  int internal_error_code_ = 0;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_COMFORT_NOISE_H_
