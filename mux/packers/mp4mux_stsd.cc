// Sample descriptions of the MP4 writer: the entry chosen by stream type at
// creation, the codec configuration captured from the stream, and the bytes
// of "stsd" with its entries and "avcC", "hvcC" and "esds".
#include <string.h>

#include "mp4mux_context.h"

namespace qv::mp4mux {

namespace {

// Builds the "stsd" box of a track in steps that depend on their order. init_stsd_box clears the
// SampleDescription, picks the entry type and, for MPEG audio, derives the decoder configuration
// from sample rate and channel count. The fill functions then copy parameter sets or MPEG-4
// headers from the stream, a later one replacing an earlier one. build_stsd_box writes out what is
// stored at that moment, so configuration that arrives afterwards is not in the box.
const uint32_t kSampleRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};

// Stored as a length byte followed by the characters, without a terminator. The rest of the field
// stays zero from the memset in init_stsd_box, and a name has to leave room for the length byte.
void SetCompressor(SampleDescription* d, const char* name) {
  const size_t n = strlen(name);
  d->compressor[0] = static_cast<uint8_t>(n);
  memcpy(d->compressor + 1, name, n);
}

// Keeps a single set of each kind, so count is 1 however many have arrived. A set that is too long
// is refused before anything is copied, which leaves the previous one intact. The limit must not
// exceed the size of bytes and has to fit the 16-bit length.
uint32_t Replace(ParamSet* set, uint8_t* bytes, uint32_t limit, const uint8_t* nal, uint32_t length,
                 const char* what) {
  if (length > limit) {
    mp4mux_log("fill %s failed,len[%d]", what, static_cast<int>(length));
    return MP4MUX_E_INTERNAL;
  }
  memcpy(bytes, nal, length);
  set->length = static_cast<uint16_t>(length);
  set->count = 1;
  return MP4MUX_OK;
}

// ES descriptor sizes: four bytes for audio, one for video while the ES
// descriptor stays under 128 bytes. A longer MPEG-4 configuration (a VOL
// header with quantisation matrices) takes the four-byte form too: one byte
// would carry the continuation bit and cut or corrupt the configuration.
void DescriptorSize(BoxWriter* w, uint32_t size, bool long_form) {
  if (long_form) {
    // Seven bits a byte, the high bit marking that more follow: under 128
    // this is 0x80 0x80 0x80 and the size.
    w->U8(0x80 | ((size >> 21) & 0x7F));
    w->U8(0x80 | ((size >> 14) & 0x7F));
    w->U8(0x80 | ((size >> 7) & 0x7F));
  }
  w->U8(size & 0x7F);
}

// The descriptors nest and each size precedes its content, so the sizes are worked out from the
// inside before anything is written. For a 2-byte audio configuration they are 1 + 4 + 2 = 7, then
// 13 + 7 = 20, and for the whole ES descriptor 3 + 25 + 6 = 34.
void BuildEsds(const Track* t, BoxWriter* w) {
  const SampleDescription& d = t->stsd;
  const bool audio = t->handler == kSoun;
  const uint8_t* dsi = audio ? d.asc : d.config;
  const uint32_t dsi_length = audio ? d.asc_length : d.config_length;
  // The sum is the ES descriptor's size with one-byte sizes, 23 plus the configuration, so video
  // changes to the long form from 105 bytes on. It has to agree with the calculation of es below.
  const bool long_form = audio || 3 + (2 + 13 + 2 + dsi_length) + 3 > 127;
  const uint32_t size_bytes = long_form ? 4 : 1;
  uint32_t oti = 0x20;
  if (d.stream_type == 0x03 || d.stream_type == 0x04) oti = 0x69;
  if (d.stream_type == 0x0F) oti = 0x40;
  const uint32_t decoder_specific = 1 + size_bytes + dsi_length;
  const uint32_t decoder_config = 13 + decoder_specific;
  const uint32_t sl_config = 1 + size_bytes + 1;
  const uint32_t es = 3 + (1 + size_bytes + decoder_config) + sl_config;
  const uint32_t at = w->Begin(FourCc("esds"));
  w->FullBox(0);
  w->U8(0x03);
  DescriptorSize(w, es, long_form);
  w->U16(0);    // ES id
  w->U8(0x1F);  // no dependence, no URL, no OCR stream, priority 31
  w->U8(0x04);
  DescriptorSize(w, decoder_config, long_form);
  w->U8(oti);
  w->U8(audio ? 0x15 : 0x11);
  w->U8(0);  // buffer size (24 bits)
  w->U16(0);
  w->U32(0x800000);  // maximum bit rate
  w->U32(0);         // average bit rate
  w->U8(0x05);
  DescriptorSize(w, dsi_length, long_form);
  w->Bytes(dsi, dsi_length);
  w->U8(0x06);
  DescriptorSize(w, 1, long_form);
  w->U8(0x02);
  w->End(at);
}

void BuildAvcc(const SampleDescription& d, BoxWriter* w) {
  const uint32_t at = w->Begin(FourCc("avcC"));
  w->U8(0x01);
  // Profile, compatibility and level are repeated from the bytes after the SPS header byte; a
  // missing or very short SPS gives zeros instead of stale bytes.
  for (int i = 1; i <= 3; ++i) w->U8(d.sps.length > static_cast<uint16_t>(i) ? d.sps_bytes[i] : 0);
  // The low two bits hold the length-prefix size minus one: 3 stands for the four bytes that
  // process_nal_codec puts in front of each NAL unit.
  w->U8(0x03);
  w->U8(d.sps.count);
  w->U16(d.sps.length);
  w->Bytes(d.sps_bytes, d.sps.length);
  w->U8(d.pps.count);
  w->U16(d.pps.length);
  w->Bytes(d.pps_bytes, d.pps.length);
  w->End(at);
}

// The leading bytes are the same for every stream; only the three arrays come from the captured
// sets.
void BuildHvcc(const SampleDescription& d, BoxWriter* w) {
  static const uint8_t kFixed[23] = {0x01, 0x01, 0x00, 0x00, 0x00, 0x60, 0x90, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x5D, 0xF0, 0x00, 0xFC,
                                     0xFD, 0xF8, 0xF8, 0x00, 0x00, 0x0F, 0x03};
  const uint32_t at = w->Begin(FourCc("hvcC"));
  w->Bytes(kFixed, sizeof(kFixed));
  const struct {
    uint8_t type;
    const ParamSet* set;
    const uint8_t* bytes;
  } arrays[3] = {
      {0xA0, &d.vps, d.vps_bytes}, {0xA1, &d.sps, d.sps_bytes}, {0xA2, &d.pps, d.pps_bytes}};
  for (const auto& a : arrays) {
    w->U8(a.type);
    // High byte of the 16-bit NAL unit count; the set's count supplies the low byte.
    w->U8(0x00);
    w->U8(a.set->count);
    w->U16(a.set->length);
    w->Bytes(a.bytes, a.set->length);
  }
  w->End(at);
}

}  // namespace

// The position in the table is the index the audio configuration stores, so the order of the table
// must not change. 44100 gives 4, and a rate that is not listed gets the index of 16000.
uint32_t get_samplerate_index(uint32_t rate) {
  for (uint32_t i = 0; i < sizeof(kSampleRates) / sizeof(kSampleRates[0]); ++i) {
    if (kSampleRates[i] == rate) return i;
  }
  return 8;  // 16000
}

uint32_t init_stsd_box(Context* c, Track* t, uint32_t stream_type) {
  SampleDescription* d = &t->stsd;
  // Also wipes any captured configuration, so this has to come before the first fill call for the
  // track.
  memset(d, 0, sizeof(*d));
  d->entry_count = 1;
  d->stream_type = stream_type;
  if (t->handler == kVide) {
    d->width = static_cast<uint16_t>(c->media.width);
    d->height = static_cast<uint16_t>(c->media.height);
    switch (stream_type) {
      case 0x1B:
        d->entry_type = FourCc("avc1");
        SetCompressor(d, "AVC Coding");
        break;
      case 0x24:
        d->entry_type = FourCc("hvc1");
        SetCompressor(d, "HEVC Coding");
        break;
      case 0x10:
        d->entry_type = FourCc("mp4v");
        SetCompressor(d, "MPEG4Coding");
        break;
      default:
        return MP4MUX_E_UNSUPPORTED;
    }
    return MP4MUX_OK;
  }
  if (t->handler == kSoun) {
    d->channels = static_cast<uint16_t>(c->media.audio_channels_minus_one + 1);
    d->sample_size = 16;
    // The rate sits in the upper half of a 16.16 fixed-point number: 44100 becomes 0xAC440000.
    d->sample_rate_16 = c->media.audio_sample_rate << 16;
    switch (stream_type) {
      case 0x03:
      case 0x04:
      case 0x0F: {
        d->entry_type = FourCc("mp4a");
        const uint32_t object = stream_type == 0x03 ? 32 : stream_type == 0x04 ? 33 : 2;
        const uint32_t index = get_samplerate_index(c->media.audio_sample_rate);
        const uint32_t ch = d->channels;
        if (object < 31) {
          // Five bits of object type, four of rate index and four of channels, packed across the
          // bytes. Object 2 at 44100 Hz (index 4) in stereo gives 0x12 0x10.
          d->asc[0] = static_cast<uint8_t>(object << 3 | index >> 1);
          d->asc[1] = static_cast<uint8_t>((index & 1) << 7 | ((ch << 3) & 0x78));
          d->asc_length = 2;
        } else {
          // Types from 32 on do not fit in five bits: five ones are written first, then the type
          // minus 32 in six bits, which shifts the rest into a third byte. Object 33 at 44100 Hz
          // in stereo gives 0xF8 0x28 0x40.
          d->asc[0] = static_cast<uint8_t>(0xF8 | (((object - 32) >> 3) & 7));
          d->asc[1] = static_cast<uint8_t>(((object - 32) << 5 | index << 1) & 0xFF);
          d->asc[2] = static_cast<uint8_t>((ch << 5) & 0xFF);
          d->asc_length = 3;
        }
        return MP4MUX_OK;
      }
      case 0x90:
        d->entry_type = FourCc("alaw");
        return MP4MUX_OK;
      case 0x91:
        d->entry_type = FourCc("ulaw");
        return MP4MUX_OK;
      default:
        return MP4MUX_E_UNSUPPORTED;
    }
  }
  // The stream type plays no part here: whatever is not video, audio or hint becomes a text entry.
  d->entry_type = t->handler == kHint ? FourCc("rtp ") : FourCc("text");
  return MP4MUX_OK;
}

uint32_t fill_sps(Track* t, const uint8_t* nal, uint32_t length) {
  return Replace(&t->stsd.sps, t->stsd.sps_bytes, kMaxSps, nal, length, "sps");
}
uint32_t fill_pps(Track* t, const uint8_t* nal, uint32_t length) {
  return Replace(&t->stsd.pps, t->stsd.pps_bytes, kMaxPps, nal, length, "pps");
}
uint32_t fill_hevc_vps(Track* t, const uint8_t* nal, uint32_t length) {
  return Replace(&t->stsd.vps, t->stsd.vps_bytes, kMaxVps, nal, length, "vps");
}
uint32_t fill_hevc_sps(Track* t, const uint8_t* nal, uint32_t length) {
  return Replace(&t->stsd.sps, t->stsd.sps_bytes, kMaxSps, nal, length, "sps");
}
uint32_t fill_hevc_pps(Track* t, const uint8_t* nal, uint32_t length) {
  return Replace(&t->stsd.pps, t->stsd.pps_bytes, kMaxPps, nal, length, "pps");
}

// An oversized configuration is refused and the stored one kept. The limit has to stay within 255,
// as the length is held in eight bits.
uint32_t fill_mpeg4_param(Track* t, const uint8_t* config, uint32_t length) {
  if (length > kMaxMpeg4Config) return MP4MUX_E_MEMORY;
  memcpy(t->stsd.config, config, length);
  t->stsd.config_length = static_cast<uint8_t>(length);
  return MP4MUX_OK;
}

uint32_t build_stsd_box(const Track* t, BoxWriter* w) {
  const SampleDescription& d = t->stsd;
  const uint32_t stsd = w->Begin(FourCc("stsd"));
  w->FullBox(0);
  w->U32(d.entry_count);
  const uint32_t entry = w->Begin(d.entry_type);
  if (t->handler == kSoun) {
    w->Zeros(6);
    w->U16(1);  // data reference index
    w->Zeros(8);
    w->U16(d.channels);
    w->U16(d.sample_size);
    w->Zeros(4);
    w->U32(d.sample_rate_16);
    // The A-law and mu-law entries end here, since they have no decoder configuration to describe.
    if (d.entry_type == FourCc("mp4a")) BuildEsds(t, w);
  } else {
    // Visual sample entry, also for "text" and "rtp " (size and name zero).
    w->Zeros(6);
    w->U16(1);
    w->Zeros(16);
    w->U16(d.width);
    w->U16(d.height);
    w->U32(0x480000);
    w->U32(0x480000);
    w->Zeros(4);
    w->U16(1);  // frame count
    w->Bytes(d.compressor, sizeof(d.compressor));
    w->U16(0x0018);
    w->U16(0xFFFF);
    // The configuration box is written before the entry is ended, so that it lies inside the entry
    // and counts towards its size. Text and hint entries match none of these types and get none.
    if (d.entry_type == FourCc("avc1")) {
      BuildAvcc(d, w);
    } else if (d.entry_type == FourCc("hvc1")) {
      BuildHvcc(d, w);
    } else if (d.entry_type == FourCc("mp4v")) {
      BuildEsds(t, w);
    }
  }
  w->End(entry);
  w->End(stsd);
  return w->overflow ? MP4MUX_E_MEMORY : MP4MUX_OK;
}

}  // namespace qv::mp4mux
