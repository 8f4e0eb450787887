// The TS packer. PES headers carry a PTS only, on the first PES of a unit;
// the first TS packet of every call carries an adaptation field with the
// frame number as private data (and the PCR on the PCR stream), and every
// PES ends at the end of a TS packet.
#include "tsmux.h"

#include <stddef.h>
#include <string.h>

#include <algorithm>

#include "mx_bytes.h"

namespace {

using qv::mux::PutBe16;

// State of one elementary stream, kept between calls. `continuity` runs modulo 16 across units,
// and `remaining` lets a unit be spread over several calls. The two switches are one-shot:
// `pts_switch` is set when a unit starts and cleared after its first PES, `pcr_switch` is set per
// call and cleared by the packet that carries the PCR.
struct StreamRecord {
  uint32_t pid;
  uint32_t stream_type;
  uint32_t continuity;
  uint32_t stream_id;
  uint32_t pts_switch;
  uint32_t pcr_switch;
  uint32_t unit_length;
  uint32_t remaining;  // of the unit, not yet packed
  uint32_t payload;    // of the PES being built
};

// Lives in memory the caller supplies and holds plain values only, so TSMUX_Process can save and
// restore it by assignment. The descriptor arrays are filled when the stream info is set and
// copied into each PMT from there.
struct Context {
  uint32_t program_number;
  uint32_t pmt_pid;
  uint32_t version;
  uint32_t pcr_pid;
  uint32_t pat_continuity;
  uint32_t pmt_continuity;
  uint32_t stream_flags;
  uint32_t max_pes_size;
  uint32_t tail_bits;
  uint32_t clip_switch;
  uint32_t descriptor_flags;
  StreamRecord video, audio, priv;
  uint8_t device_dsc[20];
  uint8_t video_dsc[16];
  uint8_t audio_dsc[12];
  uint8_t clip_dsc[12];
  uint32_t large_pes;
  uint32_t reserved;
};
// Callers allocate by the constant, not by sizeof, so a field added to Context must keep the two
// equal.
static_assert(sizeof(Context) == TSMUX_CONTEXT_SIZE);

// Room after the four header bytes: 184 in a 188-byte packet. The literals 181 and 182 in EsToTs
// are derived from it.
constexpr uint32_t kPayload = TSMUX_PACKET_SIZE - 4;
// A PES_packet_length holds at most 65,535 bytes after itself.
constexpr uint32_t kLongestCountedPes = 65540;

Context* Ctx(void* handle) { return static_cast<Context*>(handle); }

bool HasVideo(const Context* c) { return (c->stream_flags & TSMUX_STREAM_VIDEO) != 0; }
bool HasAudio(const Context* c) { return (c->stream_flags & TSMUX_STREAM_AUDIO) != 0; }
bool HasPrivate(const Context* c) { return (c->stream_flags & TSMUX_STREAM_PRIVATE) != 0; }
bool VideoDsc(const Context* c) {
  return HasVideo(c) && (c->descriptor_flags & TSMUX_DSC_VIDEO) != 0;
}
bool ClipDsc(const Context* c) { return HasVideo(c) && c->clip_switch != 0; }
bool AudioDsc(const Context* c) {
  return HasAudio(c) && (c->descriptor_flags & TSMUX_DSC_AUDIO) != 0;
}

// Writes the four header bytes and returns the position after them. The counter advances once per
// packet, which suits this packer because each packet it makes carries payload.
uint8_t* TsHeader(uint8_t* p, uint32_t pid, bool unit_start, bool adaptation,
                  uint32_t* continuity) {
  p[0] = 0x47;
  p[1] = static_cast<uint8_t>((unit_start ? 0x40 : 0) | ((pid >> 8) & 0x1F));
  p[2] = static_cast<uint8_t>(pid);
  // 0x30 announces an adaptation field followed by payload, 0x10 payload alone. The low four bits
  // are the counter.
  p[3] = static_cast<uint8_t>((adaptation ? 0x30 : 0x10) | (*continuity & 0x0F));
  *continuity = (*continuity + 1) & 0x0F;
  return p + 4;
}

// Appends the CRC big-endian right after the `length` bytes it covers, so the section needs four
// more bytes of room.
void PutCrc(uint8_t* section, uint32_t length) {
  const uint32_t crc = TSMUX_mpeg2_crc(section, length);
  for (int i = 0; i < 4; ++i) section[length + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
}

// A PSI packet whose section of `length` bytes ends at the packet's end.
uint8_t* PsiPacket(uint8_t* out, uint32_t pid, uint32_t* continuity, uint32_t length) {
  uint8_t* p = TsHeader(out, pid, true, true, continuity);
  // The PAT has length 16, so the field is 184 - 2 - 16 = 166 bytes and 4 + 1 + 166 + 1 + 16 =
  // 188. The length must not exceed 182 or the subtraction wraps; the longest PMT built here is
  // 107.
  const uint32_t field = kPayload - 2 - length;  // after the length byte and pointer_field
  *p++ = static_cast<uint8_t>(field);
  // A field of length 0 has no flags byte, so nothing may be written for it.
  if (field > 0) {
    *p++ = 0;  // flags
    memset(p, 0xFF, field - 1);
    p += field - 1;
  }
  *p++ = 0;  // pointer_field
  return p;
}

// Twelve bytes of section and four of CRC. The section length 0x0D counts what follows it: nine
// bytes and the CRC.
void WritePat(Context* c, uint8_t* out) {
  uint8_t* s = PsiPacket(out, 0, &c->pat_continuity, 16);
  s[0] = 0x00;
  s[1] = 0xB0;
  s[2] = 0x0D;
  PutBe16(s + 3, 1);  // transport_stream_id
  // The version sits in bits 1 to 5, and the lowest bit marks the table as currently valid.
  s[5] = static_cast<uint8_t>(0xC1 | (c->version & 0x1F) << 1);
  s[6] = 0;
  s[7] = 0;
  PutBe16(s + 8, c->program_number);
  PutBe16(s + 10, 0xE000 | c->pmt_pid);
  PutCrc(s, 12);
}

// Writes the five-byte entry and moves the cursor past it. The caller must then append exactly
// `info_length` bytes of descriptors.
void StreamEntry(uint8_t** p, uint32_t type, uint32_t pid, uint32_t info_length) {
  uint8_t* e = *p;
  e[0] = static_cast<uint8_t>(type);
  PutBe16(e + 1, 0xE000 | pid);
  PutBe16(e + 3, 0xF000 | info_length);
  *p = e + 5;
}

// Sizes are summed before anything is written, because PsiPacket needs the length to place the
// section against the packet's end. The conditions used for the sums must stay the same as those
// that guard the writes below.
void WritePmt(Context* c, const TSMUX_PROCESS_PARAM* rec, uint8_t* out) {
  const bool basic = (c->descriptor_flags & TSMUX_DSC_BASIC) != 0;
  const bool device = (c->descriptor_flags & TSMUX_DSC_DEVICE) != 0;
  const uint32_t program_info = (basic ? 16 : 0) + (device ? 20 : 0);
  const uint32_t video_info = (VideoDsc(c) ? 16 : 0) + (ClipDsc(c) ? 12 : 0);
  const uint32_t audio_info = AudioDsc(c) ? 12 : 0;
  const uint32_t length = 16 + program_info + (HasVideo(c) ? 5 + video_info : 0) +
                          (HasAudio(c) ? 5 + audio_info : 0) + (HasPrivate(c) ? 5 : 0);
  uint8_t* s = PsiPacket(out, c->pmt_pid, &c->pmt_continuity, length);
  s[0] = 0x02;
  // The section length leaves out its own first three bytes. Video alone without descriptors gives
  // 16 + 5 = 21, stored as 18.
  PutBe16(s + 1, 0xB000 | (length - 3));
  PutBe16(s + 3, c->program_number);
  s[5] = static_cast<uint8_t>(0xC1 | (c->version & 0x1F) << 1);
  // Raised after the byte above is built, so this PMT and the PAT written just before it share a
  // version and the next pair gets a new one.
  if (c->large_pes != 0) c->version = (c->version + 1) & 0x1F;
  s[6] = 0;
  s[7] = 0;
  PutBe16(s + 8, 0xE000 | c->pcr_pid);
  PutBe16(s + 10, 0xF000 | program_info);
  uint8_t* p = s + 12;
  // The cursor moves by the returned size, which has to be the 16 bytes counted in `program_info`.
  if (basic) p += TSDSC_fill_basic_descriptor(p, rec, c->tail_bits);
  if (device) {
    memcpy(p, c->device_dsc, sizeof(c->device_dsc));
    p += sizeof(c->device_dsc);
  }
  if (HasVideo(c)) {
    StreamEntry(&p, c->video.stream_type, c->video.pid, video_info);
    if (VideoDsc(c)) p = std::copy(c->video_dsc, c->video_dsc + sizeof(c->video_dsc), p);
    if (ClipDsc(c)) p = std::copy(c->clip_dsc, c->clip_dsc + sizeof(c->clip_dsc), p);
  }
  if (HasAudio(c)) {
    StreamEntry(&p, c->audio.stream_type, c->audio.pid, audio_info);
    if (AudioDsc(c)) p = std::copy(c->audio_dsc, c->audio_dsc + sizeof(c->audio_dsc), p);
  }
  if (HasPrivate(c)) StreamEntry(&p, c->priv.stream_type, c->priv.pid, 0);
  PutCrc(s, length - 4);
}

// 33-bit PTS in its 5-byte form behind the '0010' prefix.
void PutPts(uint8_t* p, uint64_t pts) {
  // Bits 32 to 30 go here, 29 to 15 and 14 to 0 into the two words below, each group closed by a
  // marker bit of 1. A PTS of 90000 becomes 21 00 05 BF 21.
  p[0] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));
  PutBe16(p + 1, static_cast<uint32_t>(((pts >> 14) & 0xFFFE) | 1));
  PutBe16(p + 3, static_cast<uint32_t>(((pts << 1) & 0xFFFE) | 1));
}

// Only the header is stored; the payload stays in the caller's unit and TakePes joins the two. The
// longest header is 9 + 5 + 4 = 18 bytes.
struct Pes {
  uint8_t header[32];
  uint32_t header_length;
  uint32_t payload;
  bool starts_unit;
  bool ends_unit;
};

// The PES header for what is left of the unit; a PES that would outgrow
// the largest size is cut to exactly that size.
void CreatePesHeader(const Context* c, const StreamRecord* s, const TSMUX_PROCESS_PARAM* rec,
                     bool starts_unit, Pes* pes) {
  const uint32_t p = s->pts_switch != 0 ? 5 : 0;
  const uint32_t remaining = s->remaining;
  // A PES holds its header and a byte of payload at the least.
  uint32_t max = std::max(c->max_pes_size, 32u);
  // These streams need a real length in the header, while 0xE0 writes 0 under `large_pes` and may
  // exceed the 16-bit field.
  if (c->large_pes != 0 && s->stream_id != 0xE0) max = std::min(max, kLongestCountedPes);
  // Gives 1 to 4, not 0, and rounds the whole PES up to a multiple of four. With a PTS and 100
  // bytes left, 114 % 4 = 2, so two stuffing bytes make 116.
  uint32_t stuffing = 4 - (p + 9 + remaining) % 4;
  uint32_t payload = remaining;
  // The whole rest only when it fits with its stuffing: a PES one byte over
  // the largest size would otherwise slip through when four stuffing bytes
  // are due.
  if (static_cast<uint64_t>(9) + p + stuffing + remaining > max) {
    stuffing = 4 - (p + 9) % 4;
    // Holding back one byte keeps a cut PES from looking like the end of the unit. With a limit of
    // 34, a PTS and 18 bytes left, the whole would need 36; the cut has room for 18 but takes 17,
    // so another PES follows.
    payload = std::min(max - 9 - p - stuffing, remaining - 1);
  }
  pes->payload = payload;
  pes->starts_unit = starts_unit;
  pes->ends_unit = payload == remaining;
  uint8_t* h = pes->header;
  h[0] = 0;
  h[1] = 0;
  h[2] = 1;
  h[3] = static_cast<uint8_t>(s->stream_id);
  // The length counts what follows the field itself: three more fixed header bytes, the PTS, the
  // stuffing and the payload.
  const uint32_t pes_length =
      c->large_pes != 0 && s->stream_id == 0xE0 ? 0 : p + stuffing + payload + 3;
  PutBe16(h + 4, pes_length);
  h[6] = static_cast<uint8_t>(0x80 | (rec->scrambling & 3) << 4 |
                              (rec->frame_kind != TSMUX_FRAME_B ? 0x08 : 0) |
                              (starts_unit ? 0x04 : 0));
  h[7] = p != 0 ? 0x80 : 0;
  h[8] = static_cast<uint8_t>(p + stuffing);
  uint32_t at = 9;
  if (p != 0) {
    // Widened before doubling, so the product can fill the 33 bits of the field.
    PutPts(h + at, static_cast<uint64_t>(rec->pts) * 2);
    at += 5;
  }
  memset(h + at, 0xFF, stuffing - 1);
  at += stuffing - 1;
  // The last stuffing byte marks the unit's borders with cleared bits: 0xFC for a unit in one PES,
  // 0xFD for its first PES, 0xFE for its last and 0xFF for one between. It relies on the stuffing
  // being at least 1.
  h[at++] = static_cast<uint8_t>(0xFF & ~(starts_unit ? 2 : 0) & ~(pes->ends_unit ? 1 : 0));
  pes->header_length = at;
}

// Copies the next `count` bytes of the PES (its header, then the unit).
void TakePes(const Pes& pes, const uint8_t* unit, uint32_t* sent, uint8_t* to, uint32_t count) {
  // `sent` is an offset into header and payload taken as one run, so a packet that spans the
  // border needs two passes.
  while (count > 0) {
    if (*sent < pes.header_length) {
      const uint32_t n = std::min(count, pes.header_length - *sent);
      memcpy(to, pes.header + *sent, n);
      to += n;
      *sent += n;
      count -= n;
    } else {
      const uint32_t n = count;
      memcpy(to, unit + (*sent - pes.header_length), n);
      *sent += n;
      count = 0;
    }
  }
}

// Cuts one PES into TS packets at `out`; -1 (TSMUX_E_SPACE) when they do
// not fit in `space` bytes.
uint32_t EsToTs(StreamRecord* s, const TSMUX_PROCESS_PARAM* rec, const Pes& pes,
                const uint8_t* unit, uint8_t* out, uint32_t space, uint32_t* written) {
  const uint32_t total = pes.header_length + pes.payload;
  uint32_t sent = 0;
  uint32_t used = 0;
  bool first = true;
  while (sent < total) {
    // Checked before each packet, so nothing is written past `space`. Earlier packets and counter
    // steps remain on failure; TSMUX_Process restores the context.
    if (space - used < TSMUX_PACKET_SIZE) return TSMUX_E_SPACE;
    uint8_t* pkt = out + used;
    const uint32_t n_left = total - sent;
    uint32_t payload = 0;
    if (first) {
      const bool pcr = s->pcr_switch != 0;
      // Bytes of the field before stuffing: length, flags, private length and four of frame number
      // make 7, and the PCR adds 6.
      const uint32_t n = pcr ? 13 : 7;
      uint8_t* p = TsHeader(pkt, s->pid, true, true, &s->continuity);
      uint8_t* field_length = p++;
      uint8_t flags = 0x02 | (pcr ? 0x10 : 0);
      // A key frame sets the random access bit, and also the priority bit when the unit goes on in
      // another PES.
      if (rec->key_frame != 0) flags |= pes.ends_unit ? 0x40 : 0x60;
      *p++ = flags;
      if (pcr) {
        // A 33-bit base in big-endian order, then six reserved bits and a nine-bit extension of
        // zero.
        const uint64_t base = static_cast<uint64_t>(rec->pcr) * 2;
        p[0] = static_cast<uint8_t>(base >> 25);
        p[1] = static_cast<uint8_t>(base >> 17);
        p[2] = static_cast<uint8_t>(base >> 9);
        p[3] = static_cast<uint8_t>(base >> 1);
        p[4] = static_cast<uint8_t>((base & 1) << 7 | 0x7E);
        p[5] = 0;
        p += 6;
        // Later PES packets of the same call also start with an adaptation field, but without a
        // PCR.
        s->pcr_switch = 0;
      }
      *p++ = 4;
      p[0] = static_cast<uint8_t>(rec->frame_number >> 24);
      p[1] = static_cast<uint8_t>(rec->frame_number >> 16);
      p[2] = static_cast<uint8_t>(rec->frame_number >> 8);
      p[3] = static_cast<uint8_t>(rec->frame_number);
      p += 4;
      uint32_t stuffing;
      if (pes.ends_unit) {
        // The packet that finishes a unit must hold a stuffing byte 0xFE. On an exact fit there is
        // no room for it, so one payload byte moves to a further packet: with a PCR the room is
        // 171, and 171 bytes left are sent as 170 and 1.
        const int32_t st = static_cast<int32_t>(kPayload - n) - static_cast<int32_t>(n_left);
        if (st > 0) {
          stuffing = static_cast<uint32_t>(st);
          payload = n_left;
        } else if (st == 0) {
          stuffing = 1;
          payload = kPayload - 1 - n;
        } else {
          stuffing = 0;
          payload = kPayload - n;
        }
        if (stuffing > 0) {
          p[0] = st > 0 ? 0xFE : 0xFF;
          memset(p + 1, 0xFF, stuffing - 1);
        }
      } else {
        // A PES inside the unit needs no end mark, so an exact fit is taken whole.
        payload = std::min(n_left, kPayload - n);
        stuffing = kPayload - n - payload;
        memset(p, 0xFF, stuffing);
      }
      p += stuffing;
      *field_length = static_cast<uint8_t>(n - 1 + stuffing);
      TakePes(pes, unit, &sent, p, payload);
      first = false;
    } else if (n_left > kPayload || (n_left == kPayload && !pes.ends_unit)) {
      // Full packets go without an adaptation field. Exactly 184 bytes left qualify only when the
      // unit continues, since the end mark needs a field.
      uint8_t* p = TsHeader(pkt, s->pid, false, false, &s->continuity);
      TakePes(pes, unit, &sent, p, kPayload);
    } else {
      uint8_t* p = TsHeader(pkt, s->pid, false, true, &s->continuity);
      uint32_t field;  // adaptation_field_length
      if (pes.ends_unit) {
        // 182 is the room beside the length and flags bytes. With 181 left, one byte remains for
        // the 0xFE mark and the packet ends the unit. With 182 left, 181 are sent, and with 183 or
        // 184 left, 182 are sent; the rest goes into another packet that can hold the mark.
        const int32_t st = 182 - static_cast<int32_t>(n_left);
        if (st > 0) {
          field = static_cast<uint32_t>(st) + 1;
          payload = n_left;
          p[0] = static_cast<uint8_t>(field);
          p[1] = 0;
          p[2] = 0xFE;
          memset(p + 3, 0xFF, field - 2);
        } else if (st == 0) {
          field = 2;
          payload = 181;
          p[0] = 2;
          p[1] = 0;
          p[2] = 0xFF;
        } else {
          field = 1;
          payload = 182;
          p[0] = 1;
          p[1] = 0;
        }
      } else {
        // The cap leaves the field its flags byte, so `field` is at least 1 and the fill length
        // below cannot wrap.
        payload = std::min(n_left, 182u);
        field = kPayload - 1 - payload;
        p[0] = static_cast<uint8_t>(field);
        p[1] = 0;
        memset(p + 2, 0xFF, field - 1);
      }
      TakePes(pes, unit, &sent, p + 1 + field, payload);
    }
    used += TSMUX_PACKET_SIZE;
  }
  *written = used;
  return TSMUX_OK;
}

// Clearing `remaining` makes the next call on this stream start a new unit.
void ResetStream(StreamRecord* s, uint32_t pid, uint32_t stream_id) {
  *s = StreamRecord{};
  s->pid = pid;
  s->stream_id = stream_id;
}

}  // namespace

extern "C" {

uint32_t TSMUX_GetMemSize(TSMUX_PARAM* param) {
  if (param == nullptr) return TSMUX_E_NULL;
  param->memory_size = TSMUX_CONTEXT_SIZE;
  return TSMUX_OK;
}

// The handle is the caller's own memory, which must be aligned for Context and outlive the handle.
// Nothing is allocated here.
uint32_t TSMUX_Create(TSMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->memory == nullptr ||
      param->stream_info == nullptr) {
    return TSMUX_E_NULL;
  }
  if (param->memory_size < TSMUX_CONTEXT_SIZE) return TSMUX_E_ARGUMENT;
  if ((param->stream_info->stream_flags & 7) == 0) return TSMUX_E_STREAM;
  Context* c = static_cast<Context*>(param->memory);
  memset(c, 0, sizeof(*c));
  c->program_number = TSMUX_PROGRAM_NUMBER;
  c->pmt_pid = TSMUX_PMT_PID;
  ResetStream(&c->video, TSMUX_VIDEO_PID, 0xE0);
  ResetStream(&c->audio, TSMUX_AUDIO_PID, 0xC0);
  ResetStream(&c->priv, TSMUX_PRIVATE_PID, 0xBD);
  c->large_pes = param->large_pes;
  // Comes after the stream resets, because the PCR PID is picked from the PIDs they store.
  TSMUX_ResetStreamInfo(c, param->stream_info);
  *handle = c;
  return TSMUX_OK;
}

// Replaces the description but keeps the counters, the version, `large_pes` and any unfinished
// unit, so a running stream goes on without a gap.
uint32_t TSMUX_ResetStreamInfo(void* handle, const TSMUX_STREAM_INFO* info) {
  if (handle == nullptr || info == nullptr) return TSMUX_E_NULL;
  Context* c = Ctx(handle);
  c->stream_flags = info->stream_flags;
  c->max_pes_size = info->max_pes_size;
  c->tail_bits = info->basic_tail_bits;
  c->clip_switch = info->clip_switch;
  c->descriptor_flags = info->descriptor_flags;
  c->video.stream_type = info->video_stream_type;
  c->audio.stream_type = info->audio_stream_type;
  c->priv.stream_type = info->private_stream_type;
  if (info->descriptor_flags & TSMUX_DSC_DEVICE) {
    TSDSC_fill_device_descriptor(c->device_dsc, info->device_id);
  }
  // These tests read the flags from the context, so the assignments above have to come first.
  if (AudioDsc(c)) TSDSC_fill_audio_descriptor(c->audio_dsc, &info->audio);
  if (VideoDsc(c)) TSDSC_fill_video_descriptor(c->video_dsc, &info->video);
  if (ClipDsc(c)) TSDSC_fill_video_clip_descriptor(c->clip_dsc, info->clip);
  // The last match wins: video before audio before private data.
  if (HasPrivate(c)) c->pcr_pid = c->priv.pid;
  if (HasAudio(c)) c->pcr_pid = c->audio.pid;
  if (HasVideo(c)) c->pcr_pid = c->video.pid;
  return TSMUX_OK;
}

// Raises the table version, modulo 32, so that receivers notice the changed PMT. TSMUX_Create
// skips this step and starts at version 0.
uint32_t TSMUX_SetStreamInfo(void* handle, const TSMUX_STREAM_INFO* info) {
  if (handle == nullptr || info == nullptr) return TSMUX_E_NULL;
  Context* c = Ctx(handle);
  c->version = (c->version + 1) & 0x1F;
  return TSMUX_ResetStreamInfo(handle, info);
}

// Packs a unit, or with `one_pes` a single PES of it. In that mode the caller moves `unit` on by
// `consumed` and passes the shorter length next time, as reading restarts at `unit` in each call.
uint32_t TSMUX_Process(void* handle, TSMUX_PROCESS_PARAM* rec) {
  if (handle == nullptr || rec == nullptr || rec->output == nullptr) return TSMUX_E_NULL;
  if (rec->unit == nullptr && rec->unit_length != 0) return TSMUX_E_NULL;
  Context* c = Ctx(handle);
  StreamRecord* s;
  if (rec->frame_kind <= TSMUX_FRAME_I) {
    s = &c->video;
    s->pcr_switch = 1;
  } else if (rec->frame_kind == TSMUX_FRAME_AUDIO) {
    s = &c->audio;
    // Audio carries the PCR only when there is no video, in line with the choice of PCR PID.
    s->pcr_switch = HasVideo(c) ? 0 : 1;
  } else if (rec->frame_kind == TSMUX_FRAME_PRIVATE) {
    s = &c->priv;
    s->pcr_switch = 0;
  } else {
    return TSMUX_E_KIND;
  }
  const bool psi = rec->key_frame != 0 && rec->write_psi != 0;
  // Both tables are written without further checks, so the room for them is settled here.
  if (psi && rec->output_size < TSMUX_PSI_MIN_OUTPUT) return TSMUX_E_ARGUMENT;
  rec->written = 0;
  rec->consumed = 0;
  // A failure leaves the counters as they were: the caller drops the
  // packets, and the next call must continue the stream without a gap.
  const Context saved = *c;
  // A length equal to what is left means a continuation. After 400 of 1000 bytes, a call with 600
  // goes on with the unit; another length drops the rest and starts anew.
  const bool starts_unit = s->remaining == 0 || s->remaining != rec->unit_length;
  if (starts_unit) {
    s->unit_length = rec->unit_length;
    s->remaining = rec->unit_length;
    s->pts_switch = 1;
  }
  uint32_t used = 0;
  if (psi) {
    WritePat(c, rec->output);
    WritePmt(c, rec, rec->output + TSMUX_PACKET_SIZE);
    used = TSMUX_PSI_SIZE;
  }
  bool first_pes = true;
  // The body runs at least once, so an empty unit still yields a PES with a header and no payload.
  do {
    Pes pes;
    CreatePesHeader(c, s, rec, starts_unit && first_pes, &pes);
    uint32_t written = 0;
    if (EsToTs(s, rec, pes, rec->unit + rec->consumed, rec->output + used, rec->output_size - used,
               &written) != TSMUX_OK) {
      *c = saved;
      rec->written = 0;
      rec->consumed = 0;
      return TSMUX_E_SPACE;
    }
    used += written;
    // Cleared only after the packets fit, so a failed first PES keeps its PTS for the retry.
    s->pts_switch = 0;
    s->remaining -= pes.payload;
    rec->consumed += pes.payload;
    first_pes = false;
  } while (rec->one_pes == 0 && rec->consumed < rec->unit_length);
  rec->written = used;
  return TSMUX_OK;
}

// The MPEG-2 CRC: highest bit first, starting from all ones, with no final inversion. The table is
// built on the first call, and C++ makes that initialisation thread-safe.
uint32_t TSMUX_mpeg2_crc(const uint8_t* data, uint32_t length) {
  static const auto kTable = [] {
    struct T {
      uint32_t v[256];
    } t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      // Entry 1 is shifted up to the top bit in seven steps, and the eighth turns it into
      // 0x04C11DB7.
      for (int b = 0; b < 8; ++b) r = r & 0x80000000u ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t.v[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; ++i) crc = (crc << 8) ^ kTable.v[(crc >> 24) ^ data[i]];
  return crc;
}

}  // extern "C"
