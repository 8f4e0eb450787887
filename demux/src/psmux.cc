// PS mux engine (ISO/IEC 13818-1 program streams): pack and system headers,
// the program stream map with our private descriptors, PES packets.
#include "psmux.h"

#include <stddef.h>
#include <string.h>

#include "byte_order.h"
#include "crc32_mpeg2.h"
#include "pack_number.h"

namespace {

using qv::demux::Crc32Mpeg2;
using qv::demux::Put16;
using qv::demux::Put32;

constexpr int32_t kOk = PSMUX_OK;
constexpr int32_t kArgument = static_cast<int32_t>(PSMUX_E_ARGUMENT);
constexpr int32_t kOutput = static_cast<int32_t>(PSMUX_E_OUTPUT);
constexpr int32_t kFrame = static_cast<int32_t>(PSMUX_E_FRAME);

// 14 fixed bytes, two 0xFF stuffing bytes and a four-byte number field. PackHeader adds a byte
// when the pack number takes five.
constexpr uint32_t kPackHeader = 20;
constexpr uint32_t kSystemHeader = 24;
constexpr uint32_t kPrivateHeader = 12;
// Below this a PES packet could not carry a payload.
constexpr uint32_t kMinPacketSize = 64;

// Lives at the start of the memory the caller hands to PSMUX_Create, so its size is part of the
// interface: PSMUX_GetMemSize reports PSMUX_STATE_SIZE, and the assertion below stops the build
// when a changed field makes the two differ.
struct State {
  uint32_t video_ids[PSMUX_MAX_STREAMS];
  uint32_t audio_ids[PSMUX_MAX_STREAMS];
  uint32_t private_id;
  uint32_t map_version;
  uint32_t stream_flags;
  uint32_t mux_rate;
  // Target size of a whole PES packet, start code included. ResetStreamInfo keeps it a multiple of
  // four and at least 52.
  uint32_t max_pes;
  uint32_t encrypt_flag;
  uint32_t clip_forced;
  uint32_t descriptor_flags;
  uint32_t forced_pack_header;
  uint32_t private_signalling;
  uint32_t video_type;
  uint32_t audio_type;
  uint32_t private_type;
  // The PES state of the frame being packed.
  uint32_t pes_stream_id;
  uint32_t pts_pending;
  uint32_t frame_length;
  uint32_t bytes_left;
  uint32_t payload_length;
  uint32_t private_nibble;
  uint8_t device[20];
  uint8_t video[16];
  uint8_t audio[12];
  uint8_t clip[12];
  uint8_t timing[12];
  // The opening 12 bytes of the current private frame, kept because PesPackets repeats them in
  // front of the payload of later packets.
  uint8_t private_header[kPrivateHeader];
  uint32_t version2;
  uint32_t basic_version;
  uint32_t video_count;
  uint32_t audio_count;
};
static_assert(sizeof(State) == PSMUX_STATE_SIZE, "the mux state is 304 bytes");

// Zero and counts above PSMUX_MAX_STREAMS both become 1, so loops over the id arrays stay in
// bounds.
uint32_t StreamCount(uint32_t n) { return n >= 1 && n <= PSMUX_MAX_STREAMS ? n : 1; }

// Picks the private frames whose header is patched and repeated per packet. It reads two bytes
// without a length check, so it may run only after PSMUX_Process has required 12 bytes of a
// private frame.
bool PrivateHeaderRules(const uint8_t* frame) {
  return (frame[0] == 0x00 && frame[1] == 0x0D) || (frame[0] == 0x08 && frame[1] == 0x04) ||
         (frame[0] == 0x01 && frame[1] == 0x01);
}

bool PictureFrame(const uint8_t* frame) { return frame[0] == 0x00 && frame[1] == 0x0D; }

uint8_t TypeCode(uint32_t frame_type) {
  static const uint8_t kCodes[6] = {0x42, 0x41, 0x72, 0x40, 0x51, 0x63};
  return frame_type < 6 ? kCodes[frame_type] : static_cast<uint8_t>(frame_type | 0x70);
}

// Writes (out non-null) or measures one frame's output.
class Packer {
 public:
  // A null out makes each method return its size without writing or changing any state.
  // PSMUX_Process relies on both passes taking the same decisions, so a new branch must affect the
  // measured size and the written bytes alike.
  Packer(State* s, PSMUX_PROCESS_PARAM* f, uint8_t* out) : s_(s), f_(f), out_(out) {}

  uint32_t PackHeader(uint32_t at, bool system_header);
  uint32_t Map(uint32_t at);
  // All PES packets of the frame (one with single_pes); returns the bytes.
  uint32_t PesPackets(uint32_t at, uint32_t stream_id);

 private:
  uint8_t* At(uint32_t at) { return out_ + at; }

  State* s_;
  PSMUX_PROCESS_PARAM* f_;
  uint8_t* out_;
};

// Returns the size of the pack header plus, on request, the system header directly behind it. The
// number is encoded even when only measuring, because its length decides the size.
uint32_t Packer::PackHeader(uint32_t at, bool system_header) {
  uint8_t number[5];
  const uint32_t number_bytes =
      s_->private_signalling ? qv::demux::PackNumberBytes(f_->private_value, number) : 4;
  const uint32_t pack = kPackHeader + number_bytes - 4;
  const uint32_t size = pack + (system_header ? kSystemHeader : 0);
  if (out_ == nullptr) return size;
  uint8_t* p = At(at);
  // The SCR base counts 90 kHz ticks and the input is doubled, so the caller's value counts 45 kHz
  // ticks. Working in 64 bits keeps bit 32, which goes into p[4]. An input of 45000 becomes 90000
  // and bytes 4 to 8 come out as 44 00 16 FC 84, marker bits included.
  const uint64_t scr = 2ull * f_->scr;
  p[0] = 0;
  p[1] = 0;
  p[2] = 1;
  p[3] = 0xBA;
  p[4] = static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 0x03));
  p[5] = static_cast<uint8_t>(scr >> 20);
  p[6] = static_cast<uint8_t>(((scr >> 12) & 0xF8) | 0x04 | ((scr >> 13) & 0x03));
  p[7] = static_cast<uint8_t>(scr >> 5);
  p[8] = static_cast<uint8_t>(((scr << 3) & 0xF8) | 0x04);
  p[9] = 0x01;
  // The field counts units of 50 bytes per second. Adding one keeps a mux_rate of 0 from giving
  // the forbidden value 0; 1000000 gives 20001.
  const uint32_t rate = (s_->mux_rate / 50 + 1) & 0x3FFFFF;
  p[10] = static_cast<uint8_t>(rate >> 14);
  p[11] = static_cast<uint8_t>(rate >> 6);
  p[12] = static_cast<uint8_t>((rate << 2) | 0x03);
  // With a four-byte number pack is 20 and the length is 6 (0xFE); with five bytes it is 7 (0xFF),
  // the most this three-bit field can hold.
  p[13] = static_cast<uint8_t>(0xF8 | (pack - 14));  // the stuffing length
  p[14] = 0xFF;
  p[15] = 0xFF;
  if (s_->private_signalling) {
    memcpy(p + 16, number, number_bytes);
  } else {
    memset(p + 16, 0xFF, 4);
  }
  if (!system_header) return size;
  uint8_t* h = p + pack;
  // The length 18 counts what follows the first six bytes. The rate is the pack header's 22-bit
  // value, shifted to sit between two marker bits. The last 12 bytes are four entries of three
  // bytes, a stream id and its buffer bound, for E0, C0, BD and BF.
  const uint8_t system[kSystemHeader] = {0,
                                         0,
                                         1,
                                         0xBB,
                                         0,
                                         18,
                                         static_cast<uint8_t>(0x80 | (rate >> 15)),
                                         static_cast<uint8_t>(rate >> 7),
                                         static_cast<uint8_t>((rate << 1) | 1),
                                         0x04,  // audio_bound 1, fixed 0, CSPS 0
                                         0xE1,  // audio and video lock, video_bound 1
                                         0x7F,
                                         0xE0,
                                         0xE0,
                                         0x80,
                                         0xC0,
                                         0xC0,
                                         0x08,
                                         0xBD,
                                         0xE0,
                                         0x80,
                                         0xBF,
                                         0xE0,
                                         0x80};
  memcpy(h, system, kSystemHeader);
  return size;
}

// Sizes come first, since the two length fields in front of the descriptors need them. The 16
// covers ten bytes up to the first descriptor, the two-byte stream map length and the four-byte
// CRC. With basic and device descriptors and one video stream without any, info is 36, es_map is 4
// and size is 56.
uint32_t Packer::Map(uint32_t at) {
  const bool basic = s_->descriptor_flags & PSMUX_DSC_BASIC;
  const bool device = s_->descriptor_flags & PSMUX_DSC_DEVICE;
  // One zero among e1 to e4 drops the encrypt descriptor from the map, even when its flag is set.
  const bool encrypt =
      (s_->descriptor_flags & PSMUX_DSC_ENCRYPT) && f_->e1 && f_->e2 && f_->e3 && f_->e4;
  const uint32_t info = (basic ? 16 : 0) + (device ? 20 : 0) + (encrypt ? 8 : 0);
  const bool video_dsc = s_->descriptor_flags & PSMUX_DSC_VIDEO;
  const bool clip_dsc = (s_->descriptor_flags & PSMUX_DSC_VIDEO_CLIP) || s_->clip_forced;
  const bool timing_dsc = s_->descriptor_flags & PSMUX_DSC_TIMING_HRD;
  const bool audio_dsc = s_->descriptor_flags & PSMUX_DSC_AUDIO;
  const uint32_t video_es = (video_dsc ? 16 : 0) + (clip_dsc ? 12 : 0) + (timing_dsc ? 12 : 0);
  const uint32_t audio_es = audio_dsc ? 12 : 0;
  uint32_t es_map = 0;
  if (s_->stream_flags & PSMUX_STREAM_VIDEO) es_map += s_->video_count * (4 + video_es);
  if (s_->stream_flags & PSMUX_STREAM_AUDIO) es_map += s_->audio_count * (4 + audio_es);
  if (s_->stream_flags & PSMUX_STREAM_PRIVATE) es_map += 4;
  const uint32_t size = 16 + info + es_map;
  if (out_ == nullptr) return size;

  uint8_t* p = At(at);
  p[0] = 0;
  p[1] = 0;
  p[2] = 1;
  p[3] = 0xBC;
  Put16(p + 4, static_cast<uint16_t>(size - 6));
  p[6] = static_cast<uint8_t>(0xE0 | (s_->map_version & 0x1F));
  // Advances only when a map is really written, as the measuring pass has already returned. The
  // field keeps the low five bits, so 31 is followed by 0.
  ++s_->map_version;
  p[7] = 0xFF;
  Put16(p + 8, static_cast<uint16_t>(info));
  uint32_t w = 10;
  if (basic) {
    const PSDSC_TIME t = {f_->year,   f_->month,  f_->day,        f_->hour,
                          f_->minute, f_->second, f_->millisecond};
    uint32_t version = s_->basic_version;
    // When the top two bits of byte 12 of the stored video descriptor are 01, the low version byte
    // becomes 3, for example 0x0102 becomes 0x0103.
    if ((s_->video[12] >> 6) == 1) version = (version & 0xFF00) | 3;
    // The write position follows the returned length, which has to be the 16 counted in info;
    // otherwise the length fields and the CRC position no longer match. The same holds for the
    // encrypt descriptor and its 8 bytes.
    w += PSDSC_fill_basic_descriptor(p + w, &t, s_->encrypt_flag, f_->company_mark, f_->system_type,
                                     version);
  }
  if (device) {
    memcpy(p + w, s_->device, 20);
    w += 20;
  }
  if (encrypt) w += PSDSC_fill_encrypt_descriptor(p + w, f_->e1, f_->e2, f_->e3, f_->e4);
  Put16(p + w, static_cast<uint16_t>(es_map));
  w += 2;
  if (s_->stream_flags & PSMUX_STREAM_VIDEO) {
    // Streams of one kind differ only in their id; they share one type and one set of descriptors.
    for (uint32_t i = 0; i < s_->video_count; ++i) {
      p[w] = static_cast<uint8_t>(s_->video_type);
      p[w + 1] = static_cast<uint8_t>(s_->video_ids[i]);
      Put16(p + w + 2, static_cast<uint16_t>(video_es));
      w += 4;
      if (video_dsc) {
        memcpy(p + w, s_->video, 16);
        w += 16;
      }
      if (clip_dsc) {
        memcpy(p + w, s_->clip, 12);
        w += 12;
      }
      if (timing_dsc) {
        memcpy(p + w, s_->timing, 12);
        w += 12;
      }
    }
  }
  if (s_->stream_flags & PSMUX_STREAM_AUDIO) {
    for (uint32_t i = 0; i < s_->audio_count; ++i) {
      p[w] = static_cast<uint8_t>(s_->audio_type);
      p[w + 1] = static_cast<uint8_t>(s_->audio_ids[i]);
      Put16(p + w + 2, static_cast<uint16_t>(audio_es));
      w += 4;
      if (audio_dsc) {
        memcpy(p + w, s_->audio, 12);
        w += 12;
      }
    }
  }
  if (s_->stream_flags & PSMUX_STREAM_PRIVATE) {
    p[w] = static_cast<uint8_t>(s_->private_type);
    p[w + 1] = 0xBD;
    p[w + 2] = 0;
    p[w + 3] = 0;
    w += 4;
  }
  // The CRC covers the map from its start code up to here and fills the last four bytes, so it
  // must come after every other write.
  Put32(p + w, Crc32Mpeg2(p, w));
  return size;
}

// Splits the frame into packets of at most one PTS, stuffing, an optional repeated private header
// and payload. An empty frame gives no packet and returns 0. Both passes run the same loop, but
// only the writing one reports back through f_.
uint32_t Packer::PesPackets(uint32_t at, uint32_t stream_id) {
  const uint8_t* frame = f_->frame;
  const uint32_t length = f_->frame_length;
  // The type test comes first so that the frame's bytes are read only for private frames; an empty
  // frame of another type may have a null pointer.
  const bool rules = f_->frame_type == PSMUX_FRAME_PRIVATE && PrivateHeaderRules(frame);
  bool pts_pending = f_->frame_start && f_->with_pack_header;
  uint32_t private_first = f_->private_first;
  uint32_t left = length;
  uint32_t done = 0;
  uint32_t w = at;
  bool first = true;
  while (left > 0) {
    const uint32_t p_len = pts_pending ? 5 : 0;
    const uint32_t m = left + p_len + 11;
    const uint32_t o = m % 4;
    // Stuffing rounds the packet up to a multiple of four when the rest of the frame fits: 2 to 5
    // bytes, or 6 to 9 with version2, which needs room for its two info bytes. For 100 bytes left
    // and no PTS, m is 111 and o is 3, so s is 3 and the packet has 112 bytes; with version2, s is
    // 7 and it has 116.
    const uint32_t s = s_->version2 ? (o == 0 ? 6 : 10 - o) : (o == 0 ? 2 : 6 - o);
    const uint32_t extra = rules && !first ? kPrivateHeader : 0;
    uint32_t payload = left;
    // A full packet comes to exactly max_pes bytes. The PTS is only in the first packet and the
    // repeated header only in later ones, so even the smallest max_pes of 52 leaves at least 22
    // payload bytes; the subtraction cannot wrap and the loop always advances.
    if (m > s_->max_pes) payload = s_->max_pes - 9 - (p_len + s) - extra;
    if (payload > left) payload = left;
    // The length inside the private header counts four-byte units, so payloads are cut to whole
    // units. A tail of one to three bytes is left as it is, or the loop would never finish.
    if (rules && payload >= 4) payload &= ~3u;
    const bool last = payload == left;
    // These flags are active low: bit 1 is cleared on the first packet after a pack header
    // request, bit 0 on the last packet with an end mark, and bit 2 as well with end_mark_c. A
    // one-packet frame with the first two gives 0xFC.
    uint8_t flags = 0xFF;
    if (first && f_->with_pack_header) flags = 0xFD;
    if (last && f_->end_mark) {
      flags &= static_cast<uint8_t>(~1);
      if (f_->end_mark_c) flags &= static_cast<uint8_t>(~4);
    }
    const uint32_t header = 9 + p_len + s;
    if (out_ != nullptr) {
      uint8_t* p = At(w);
      p[0] = 0;
      p[1] = 0;
      p[2] = 1;
      p[3] = static_cast<uint8_t>(stream_id);
      Put16(p + 4, static_cast<uint16_t>(3 + p_len + s + extra + payload));
      // Sets the scrambling bits from the low two bits of e2, priority for everything but B
      // frames, and data alignment when flag bit 1 was cleared above.
      p[6] = static_cast<uint8_t>(0x80 | ((f_->e2 & 3) << 4) |
                                  (f_->frame_type != PSMUX_FRAME_B ? 0x08 : 0) |
                                  ((flags & 2) == 0 ? 0x04 : 0));
      p[7] = pts_pending ? 0x80 : 0;
      p[8] = static_cast<uint8_t>(p_len + s);
      uint8_t* q = p + 9;
      if (pts_pending) {
        // Doubled to 90 kHz ticks like the SCR, then split into 3, 15 and 15 bits with a marker
        // bit behind each part.
        const uint64_t v = 2ull * f_->pts;
        q[0] = static_cast<uint8_t>(0x21 | ((v >> 29) & 0x0E));
        q[1] = static_cast<uint8_t>(v >> 22);
        q[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
        q[3] = static_cast<uint8_t>(v >> 7);
        q[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
        q += 5;
      }
      // Fills the stuffing first, then the private bytes overwrite parts of it. With version2 s is
      // at least 6, so the two bytes at the front never meet the flags in the last byte.
      memset(q, 0xFF, s);
      if (s_->version2) {
        q[0] = static_cast<uint8_t>(TypeCode(f_->frame_type) | (private_first ? 8 : 0) |
                                    (f_->end_mark_c && last ? 4 : 0));
        q[1] = static_cast<uint8_t>((f_->private_nibble << 4) | (f_->private_low_nibble & 0x0F));
      }
      if (s_->private_signalling) q[s - 1] = flags;
      uint8_t* body = p + header;
      if (extra) {
        memcpy(body, s_->private_header, kPrivateHeader);
        // Counts the four-byte units behind the first four bytes of header plus payload: 476
        // payload bytes give (476 + 8) / 4 = 121. The first packet subtracts 4 instead, because
        // its payload already contains the header.
        Put16(body + 2, static_cast<uint16_t>((payload + 8) / 4));
        body += kPrivateHeader;
      }
      memcpy(body, frame + done, payload);
      if (rules && first && payload >= kPrivateHeader) {
        // The patched header goes into the output, never into the caller's frame.
        Put16(body + 2, static_cast<uint16_t>((payload - 4) / 4));
        // A picture frame (type 13) has no info header: its bytes 7 and 8 are the picture's
        // placement, not room for the packet count.
        if (!PictureFrame(frame)) {
          body[7] = static_cast<uint8_t>(length / s_->max_pes + 1);
          body[8] = 0;
        }
      }
    }
    w += header + extra + payload;
    done += payload;
    left -= payload;
    pts_pending = false;
    // Only the first packet carries the private_first bit. The change stays in a local until the
    // end, so the measuring pass does not use it up.
    if (s_->version2) private_first = 0;
    first = false;
    // The caller continues from consumed, which then covers just this one packet.
    if (f_->single_pes) break;
  }
  if (out_ != nullptr) {
    if (s_->version2) f_->private_first = private_first;
    f_->consumed = done;
  }
  return w - at;
}

}  // namespace

extern "C" {

int32_t PSMUX_GetMemSize(uint32_t* size) {
  if (size == nullptr) return kArgument;
  *size = PSMUX_STATE_SIZE;
  return kOk;
}

// Can be called again on a running mux: map_version and the stream ids stay, and descriptors or
// counts whose flags are not set keep their former values.
int32_t PSMUX_ResetStreamInfo(void* handle, PSMUX_STREAM_INFO* info) {
  if (handle == nullptr || info == nullptr) return kArgument;
  State* s = static_cast<State*>(handle);
  s->stream_flags = info->stream_flags;
  s->mux_rate = info->mux_rate;
  // The clamp is written back, so the caller sees the packet size in use. A value that is too
  // small is raised only internally.
  if (info->max_packet_size > PSMUX_MAX_PACKET) info->max_packet_size = PSMUX_MAX_PACKET;
  const uint32_t packet =
      info->max_packet_size < kMinPacketSize ? kMinPacketSize : info->max_packet_size;
  // Holds back 12 bytes and rounds down to a multiple of four: 1002 gives 990, then 988.
  s->max_pes = (packet - 12) & ~3u;
  s->video_type = info->video_stream_type;
  s->audio_type = info->audio_stream_type;
  s->private_type = info->private_stream_type;
  s->descriptor_flags = info->descriptor_flags;
  s->forced_pack_header = info->forced_pack_header;
  s->private_signalling = info->private_signalling;
  s->encrypt_flag = info->encrypt_flag & 7;
  s->clip_forced = info->video.clip_forced;
  s->version2 = info->version2;
  if (info->version2) {
    s->basic_version = 0x0102;
  } else if (info->video.attr_j == 1 || info->video.attr_j == 2) {
    s->basic_version = 0x0101;
  } else {
    s->basic_version = 0x0100;
  }
  if (info->descriptor_flags & PSMUX_DSC_DEVICE) {
    PSDSC_fill_device_descriptor(s->device, info->device_id);
  }
  if (info->stream_flags & PSMUX_STREAM_VIDEO) {
    if (info->descriptor_flags & PSMUX_DSC_VIDEO)
      PSDSC_fill_video_descriptor(s->video, &info->video);
    if ((info->descriptor_flags & PSMUX_DSC_VIDEO_CLIP) || info->video.clip_forced) {
      PSDSC_fill_video_clip_descriptor(s->clip, &info->video);
    }
    if (info->descriptor_flags & PSMUX_DSC_TIMING_HRD) {
      const uint32_t interval = info->video.frame_interval;
      // The interval is in 90 kHz ticks, so 3600 gives 25 frames per second; 0 also gives 25 and
      // avoids the division by zero.
      PSDSC_fill_timing_hrd_descriptor(s->timing, interval == 0 ? 25 : 90000 / interval,
                                       info->video.width, info->video.height);
    }
    // Set only when video is enabled. After Create the count is otherwise still 0, and
    // PSMUX_Process then refuses every video frame.
    s->video_count = StreamCount(info->video_count);
  }
  if (info->stream_flags & PSMUX_STREAM_AUDIO) {
    if (info->descriptor_flags & PSMUX_DSC_AUDIO)
      PSDSC_fill_audio_descriptor(s->audio, &info->audio);
    s->audio_count = StreamCount(info->audio_count);
  }
  return kOk;
}

int32_t PSMUX_Create(PSMUX_PARAM* param, void** handle) {
  if (param == nullptr || param->memory == nullptr || handle == nullptr) return kArgument;
  if (param->stream_info.video_count > PSMUX_MAX_STREAMS ||
      param->stream_info.audio_count > PSMUX_MAX_STREAMS ||
      reinterpret_cast<uintptr_t>(param->memory) % alignof(State) != 0) {
    return 0;
  }
  State* s = static_cast<State*>(param->memory);
  // Must precede the reset, which fills only the parts selected by the flags and leaves the rest
  // as it finds it.
  memset(s, 0, sizeof(*s));
  PSMUX_ResetStreamInfo(s, &param->stream_info);
  s->map_version = 0;
  for (uint32_t i = 0; i < PSMUX_MAX_STREAMS; ++i) {
    s->video_ids[i] = 0xE0 + i;
    s->audio_ids[i] = 0xC0 + i;
  }
  s->private_id = 0xBD;
  *handle = s;
  return kOk;
}

// Appends one frame at f->written: optional pack and system header, optional map, then the PES
// packets. When the output is too small, written, private_first and map_version are unchanged, so
// the call can be repeated with more room.
int32_t PSMUX_Process(void* handle, PSMUX_PROCESS_PARAM* f) {
  if (handle == nullptr || f == nullptr || f->output == nullptr ||
      (f->frame == nullptr && f->frame_length != 0)) {
    return kArgument;
  }
  State* s = static_cast<State*>(handle);
  uint32_t stream_id = 0;
  if (f->frame_type <= PSMUX_FRAME_I) {
    if (f->stream_index >= s->video_count) return kFrame;
    stream_id = s->video_ids[f->stream_index];
  } else if (f->frame_type == PSMUX_FRAME_AUDIO) {
    if (f->stream_index >= s->audio_count) return kFrame;
    stream_id = s->audio_ids[f->stream_index];
  } else if (f->frame_type == PSMUX_FRAME_PRIVATE) {
    // A private frame opens with its 12-byte header.
    if (f->frame_length < kPrivateHeader) return kFrame;
    memcpy(s->private_header, f->frame, kPrivateHeader);
    stream_id = s->private_id;
  } else {
    return kFrame;
  }
  const bool video = f->frame_type <= PSMUX_FRAME_I;
  bool pack_header = false;
  bool system_header = false;
  if (f->frame_start && f->with_pack_header) {
    system_header = f->with_map != 0;
    // A system header always brings a pack header, since PackHeader writes it directly behind one.
    // Without a map, video frames other than B get a pack header alone.
    pack_header = system_header || (video && f->frame_type != PSMUX_FRAME_B);
    // A forced pack header is the frame's only pack header.
    const uint32_t t = f->frame_type;
    if (s->forced_pack_header && (t == 0 || t == 2 || t == 4 || t == 5)) pack_header = true;
  }
  const bool map = f->frame_start && f->with_map;

  // Measure first: nothing is written unless the whole frame fits.
  Packer measure(s, f, nullptr);
  uint32_t need = 0;
  if (pack_header) need += measure.PackHeader(0, system_header);
  if (map) need += measure.Map(0);
  need += measure.PesPackets(0, stream_id);
  // Checking written first keeps the subtraction from wrapping; comparing with the remaining room
  // also avoids an overflow in written + need.
  if (f->written > f->output_size || need > f->output_size - f->written) return kOutput;

  Packer write(s, f, f->output);
  uint32_t w = f->written;
  if (pack_header) w += write.PackHeader(w, system_header);
  if (map) w += write.Map(w);
  w += write.PesPackets(w, stream_id);
  s->pes_stream_id = stream_id;
  s->frame_length = f->frame_length;
  // Valid only after the writing pass, which sets consumed. It is above zero when single_pes
  // stopped before the end of the frame.
  s->bytes_left = f->frame_length - f->consumed;
  f->written = w;
  return kOk;
}

}  // extern "C"
