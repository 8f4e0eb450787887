// LATM framing of AAC-LD (ISO/IEC 14496-3 1.7.3): AudioMuxElements with the
// StreamMuxConfig carried in band, one program and one layer whose
// AudioSpecificConfig names the ER AAC-LD object type, and one or more
// sub-frames per element with byte lengths.
#ifndef QV_AUDIO_CODECS_AACLD_LATM_H_
#define QV_AUDIO_CODECS_AACLD_LATM_H_

#include <cstddef>
#include <cstdint>

#include "bit_reader.h"
#include "bit_writer.h"

namespace qv::aacld {

inline constexpr int kAudioObjectTypeErAacLd = 23;
inline constexpr int kMaxSubFrames = 64;

// Transport and decoder errors of the low-delay core.
inline constexpr int32_t kErrLatmSyntax = static_cast<int32_t>(0x81F20001u);
inline constexpr int32_t kErrUnsupportedConfig = static_cast<int32_t>(0x81F20002u);
inline constexpr int32_t kErrNoConfig = static_cast<int32_t>(0x81F20003u);
inline constexpr int32_t kErrRawBlock = static_cast<int32_t>(0x81F20004u);

struct LdConfig {
  int sf_index = 0;  // sampling-frequency index of the standard's table
  int channels = 0;  // channel configuration 1 or 2
  int frame_length = 480;
  int sub_frames = 1;  // per AudioMuxElement
};

// Writes an AudioMuxElement holding the given raw data blocks (count =
// config.sub_frames); with_config puts the StreamMuxConfig in front.
void WriteAudioMuxElement(aac::BitWriter& bw, const LdConfig& config, bool with_config,
                          const uint8_t* const* blocks, const size_t* block_bytes);

// Reads the start of an AudioMuxElement: the StreamMuxConfig when present
// (into *config, *have_config set) or the use of the previous one.
int32_t ReadMuxHeader(aac::BitReader& br, LdConfig* config, bool* have_config);

// Reads one PayloadLengthInfo: the byte length of the next sub-frame.
int32_t ReadPayloadLength(aac::BitReader& br, uint32_t* bytes);

// Band layout and frame lengths the core supports for a configuration.
bool IsSupportedConfig(const LdConfig& config);

}  // namespace qv::aacld

#endif  // QV_AUDIO_CODECS_AACLD_LATM_H_
