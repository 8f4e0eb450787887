/*
 * Writes and parses the framing around AAC-LD raw blocks. A reader calls ReadMuxHeader once per
 * element, then ReadPayloadLength before each payload; the bit position carries over between these
 * steps, since nothing is byte-aligned until the element ends. The writing and reading functions
 * mirror each other field by field, so a change to one side needs the same change on the other.
 * Reading also accepts forms that are not written here, such as mux version 1 and an explicit
 * sample rate.
 */
#include "latm.h"

#include "aac_syntax.h"
#include "aac_tables.h"

namespace qv::aacld {
namespace {

constexpr int kFrameLengthTypeBytes = 0;  // payload lengths in bytes
constexpr uint32_t kBufferFullnessVbr = 0xFF;

void WriteAudioSpecificConfig(aac::BitWriter& bw, const LdConfig& c) {
  bw.Put(kAudioObjectTypeErAacLd, 5);
  bw.Put(static_cast<uint32_t>(c.sf_index), 4);
  bw.Put(static_cast<uint32_t>(c.channels), 4);
  // GASpecificConfig.
  bw.Put(c.frame_length == 480 ? 1 : 0, 1);  // frameLengthFlag
  bw.Put(0, 1);                              // dependsOnCoreCoder
  bw.Put(1, 1);                              // extensionFlag: ER fields follow
  bw.Put(0, 3);  // section, scale-factor and spectral data resilience off
  bw.Put(0, 1);  // extensionFlag3
  bw.Put(0, 2);  // epConfig: no error protection
}

void WriteStreamMuxConfig(aac::BitWriter& bw, const LdConfig& c) {
  bw.Put(0, 1);  // audioMuxVersion
  bw.Put(1, 1);  // allStreamsSameTimeFraming
  // Stored minus one, so 1 to 64 sub-frames fill the six bits as 0 to 63.
  bw.Put(static_cast<uint32_t>(c.sub_frames - 1), 6);
  bw.Put(0, 4);  // numProgram - 1
  bw.Put(0, 3);  // numLayer - 1
  WriteAudioSpecificConfig(bw, c);
  bw.Put(kFrameLengthTypeBytes, 3);
  bw.Put(kBufferFullnessVbr, 8);
  bw.Put(0, 1);  // otherDataPresent
  bw.Put(0, 1);  // crcCheckPresent
}

// Two bits give the number of bytes less one, then the bytes follow, highest first: 01, 0x01, 0x2C
// reads as 300. Four bytes at most just fill the result.
uint32_t LatmGetValue(aac::BitReader& br) {
  const int extra = static_cast<int>(br.Get(2));
  uint32_t v = 0;
  for (int i = 0; i <= extra; ++i) v = (v << 8) | br.Get(8);
  return v;
}

int32_t ReadAudioSpecificConfig(aac::BitReader& br, LdConfig* c) {
  int aot = static_cast<int>(br.Get(5));
  if (aot == 31) aot = 32 + static_cast<int>(br.Get(6));
  if (aot != kAudioObjectTypeErAacLd) return kErrUnsupportedConfig;
  int sf_index = static_cast<int>(br.Get(4));
  // LdConfig keeps only a table index, so a rate spelled out in 24 bits is mapped to one; the
  // range check below covers both forms.
  if (sf_index == 15) sf_index = aac::SampleRateIndex(static_cast<int>(br.Get(24)));
  if (sf_index < 0 || sf_index >= aac::kNumSampleRates) return kErrUnsupportedConfig;
  c->sf_index = sf_index;
  c->channels = static_cast<int>(br.Get(4));
  c->frame_length = br.GetBit() ? 480 : 512;
  if (br.GetBit()) return kErrUnsupportedConfig;     // dependsOnCoreCoder
  if (!br.GetBit()) return kErrUnsupportedConfig;    // ER object types set extensionFlag
  if (br.Get(3) != 0) return kErrUnsupportedConfig;  // resilience tools
  br.Skip(1);                                        // extensionFlag3
  if (br.Get(2) != 0) return kErrUnsupportedConfig;  // epConfig
  // This also tests sub_frames, so the caller must fill that field before calling.
  return IsSupportedConfig(*c) ? aac::kOk : kErrUnsupportedConfig;
}

}  // namespace

// The decoder runs its loops by these fields, and its sample array has two rows, so widening a
// limit here needs changes there too.
bool IsSupportedConfig(const LdConfig& c) {
  if (c.channels != 1 && c.channels != 2) return false;
  if (c.frame_length != 480 && c.frame_length != 512) return false;
  if (c.sub_frames < 1 || c.sub_frames > kMaxSubFrames) return false;
  // 48000 down to 8000 Hz (indices 3 to 11).
  return c.sf_index >= 3 && c.sf_index < aac::kNumSampleRates;
}

void WriteAudioMuxElement(aac::BitWriter& bw, const LdConfig& config, bool with_config,
                          const uint8_t* const* blocks, const size_t* block_bytes) {
  bw.Put(with_config ? 0 : 1, 1);  // useSameStreamMux
  if (with_config) WriteStreamMuxConfig(bw, config);
  for (int i = 0; i < config.sub_frames; ++i) {
    size_t n = block_bytes[i];
    // A byte of 255 means more follows, so 600 is written as 255, 255, 90, and exactly 255 needs a
    // closing 0.
    while (n >= 255) {
      bw.Put(255, 8);
      n -= 255;
    }
    bw.Put(static_cast<uint32_t>(n), 8);
    // A header with configuration takes 51 bits, one without takes 1, so payload bytes straddle
    // byte boundaries and must go through the bit writer.
    for (size_t b = 0; b < block_bytes[i]; ++b) bw.Put(blocks[i][b], 8);
  }
  bw.ByteAlign();
}

// Parses into a local copy and commits it only after the last check, so a failed header leaves the
// previous configuration in force.
int32_t ReadMuxHeader(aac::BitReader& br, LdConfig* config, bool* have_config) {
  if (br.GetBit()) {  // useSameStreamMux
    return *have_config ? aac::kOk : kErrNoConfig;
  }
  LdConfig c;
  const int version = static_cast<int>(br.Get(1));
  if (version == 1 && br.GetBit()) return kErrUnsupportedConfig;  // audioMuxVersionA
  if (version == 1) LatmGetValue(br);                             // taraBufferFullness
  if (!br.GetBit()) return kErrUnsupportedConfig;                 // allStreamsSameTimeFraming
  c.sub_frames = static_cast<int>(br.Get(6)) + 1;
  if (br.Get(4) != 0 || br.Get(3) != 0) return kErrUnsupportedConfig;  // one program, one layer
  if (version == 1) {
    const uint32_t asc_bits = LatmGetValue(br);
    const int64_t start = br.BitsUsed();
    const int32_t r = ReadAudioSpecificConfig(br, &c);
    if (r != aac::kOk) return r;
    // Version 1 states the configuration's length in bits, which lets unknown trailing bits be
    // passed over: 30 stated and 22 read skips 8.
    const int64_t used = br.BitsUsed() - start;
    if (used > asc_bits || asc_bits - used > br.BitsLeft()) return kErrLatmSyntax;
    br.Skip(static_cast<int>(asc_bits - used));
  } else {
    const int32_t r = ReadAudioSpecificConfig(br, &c);
    if (r != aac::kOk) return r;
  }
  if (br.Get(3) != kFrameLengthTypeBytes) return kErrUnsupportedConfig;
  br.Skip(8);  // latmBufferFullness
  if (br.GetBit()) {
    // otherDataPresent: its length is known only here and the data sit
    // behind the payloads; nothing of this system sends them.
    return kErrUnsupportedConfig;
  }
  if (br.GetBit()) br.Skip(8);  // crcCheckSum
  // The fields above are read without testing for the packet's end, so this test must precede the
  // commit.
  if (br.Overrun()) return kErrLatmSyntax;
  *config = c;
  *have_config = true;
  return aac::kOk;
}

// Adds bytes up to and including the first below 255. The overrun test also ends the loop when
// data run out. Whether the payload fits the packet is left to the caller.
int32_t ReadPayloadLength(aac::BitReader& br, uint32_t* bytes) {
  uint32_t n = 0;
  uint32_t tmp;
  do {
    tmp = br.Get(8);
    n += tmp;
  } while (tmp == 255 && !br.Overrun());
  if (br.Overrun()) return kErrLatmSyntax;
  *bytes = n;
  return aac::kOk;
}

}  // namespace qv::aacld
