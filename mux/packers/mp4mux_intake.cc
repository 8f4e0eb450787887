// Frame intake of the MP4 writer: each frame becomes one sample in the
// caller's output buffer (H.264/H.265 from start codes to length prefixes,
// MPEG-4 part 2 without its configuration headers, audio and private data as
// they are, subtitles with a length prefix), its codec configuration goes to
// the sample description, and the sample is recorded in the tables or the
// open fragment.
#include <stdint.h>
#include <string.h>

#include <algorithm>

#include "avc_header_reader.h"
#include "mp4mux_context.h"

namespace qv::mp4mux {

// The 00 00 01 of the next start code: the demultiplexer's search, which
// steps over lone zero bytes sixteen places at a time, finds a 4-byte code
// at its first zero. (A frame never nears 2 GiB; the search takes an int.)
const uint8_t* next_start_code(const uint8_t* p, const uint8_t* end) {
  const int32_t at = _RAW_DATA_AVC_PARSE_DEMUX_NAMESPACE_::H264_SearchStartCode(
      p, static_cast<int32_t>(std::min<ptrdiff_t>(end - p, INT32_MAX)));
  if (at < 0) return end;
  const uint8_t* code = p + at;
  return code[2] == 1 ? code : code + 1;
}

namespace {

struct Output {
  uint8_t* data;
  uint32_t capacity;
  uint32_t* length;

  bool Fits(uint32_t n) const { return n <= capacity - *length; }
};

// The next NAL unit of `in` (its start code first): [*nal, *nal + *size),
// and where the search for the one after it begins.
uint32_t find_nalu_by_startcode(const uint8_t* in, uint32_t remaining, const uint8_t** nal,
                                uint32_t* size, uint32_t* consumed) {
  if (remaining < 4 || in[0] != 0 || in[1] != 0) return MP4MUX_E_STREAM;
  uint32_t start;
  if (in[2] == 1) {
    start = 3;
  } else if (in[2] == 0 && in[3] == 1) {
    start = 4;
  } else {
    return MP4MUX_E_STREAM;
  }
  const uint8_t* p = in + start;
  const uint8_t* end = in + remaining;
  const uint8_t* code = next_start_code(p, end);
  if (code != end && code > p && code[-1] == 0) --code;  // a 4-byte start code follows
  const uint32_t length = static_cast<uint32_t>(code - p);
  *nal = p;
  *size = length;
  *consumed = start + length;
  return MP4MUX_OK;
}

uint32_t process_nal_codec(Track* t, const MP4MUX_PROCESS_PARAM* p, Output* out, bool hevc,
                           uint32_t* written) {
  const uint8_t* in = p->data;
  uint32_t remaining = p->length;
  uint32_t total = 0;
  while (remaining != 0) {
    const uint8_t* nal;
    uint32_t size, consumed;
    if (const uint32_t r = find_nalu_by_startcode(in, remaining, &nal, &size, &consumed);
        r != MP4MUX_OK) {
      return r;
    }
    if (size == 0) return MP4MUX_E_STREAM;
    uint32_t r = MP4MUX_OK;
    if (hevc) {
      const uint32_t type = (nal[0] >> 1) & 0x3F;
      if (type == 32) r = fill_hevc_vps(t, nal, size);
      if (type == 33) r = fill_hevc_sps(t, nal, size);
      if (type == 34) r = fill_hevc_pps(t, nal, size);
    } else {
      const uint32_t type = nal[0] & 0x1F;
      if (type == 7) r = fill_sps(t, nal, size);
      if (type == 8) r = fill_pps(t, nal, size);
    }
    if (r != MP4MUX_OK) return r;
    if (size > 0xFFFFFFFBu || !out->Fits(4 + size)) return MP4MUX_E_MEMORY;
    uint8_t* o = out->data + *out->length;
    PutBe32(o, size);
    memcpy(o + 4, nal, size);
    *out->length += 4 + size;
    total += 4 + size;
    in += consumed;
    remaining -= consumed;
  }
  *written = total;
  return MP4MUX_OK;
}

uint32_t process_mpeg4(Track* t, const MP4MUX_PROCESS_PARAM* p, Output* out, uint32_t* written) {
  const uint8_t* in = p->data;
  uint32_t from = 0;
  if (p->key_frame != 0) {
    if (p->length < 4) return MP4MUX_E_STREAM;
    // The headers in front of the first group of VOP or VOP are the
    // configuration and leave the sample; a key frame without either is
    // written whole.
    for (uint32_t i = 0; i + 4 <= p->length; ++i) {
      if (in[i] == 0 && in[i + 1] == 0 && in[i + 2] == 1 &&
          (in[i + 3] == 0xB3 || in[i + 3] == 0xB6)) {
        // A key frame that starts at its group of VOP keeps the stored
        // headers: an empty configuration would leave the track undecodable.
        if (i != 0) {
          if (const uint32_t r = fill_mpeg4_param(t, in, i); r != MP4MUX_OK) return r;
        }
        from = i;
        break;
      }
    }
  }
  const uint32_t n = p->length - from;
  if (!out->Fits(n)) return MP4MUX_E_MEMORY;
  if (n != 0) memcpy(out->data + *out->length, in + from, n);  // an empty frame may have no bytes
  *out->length += n;
  *written = n;
  return MP4MUX_OK;
}

uint32_t Copy(const MP4MUX_PROCESS_PARAM* p, Output* out, uint32_t* written) {
  if (!out->Fits(p->length)) return MP4MUX_E_MEMORY;
  if (p->length != 0) memcpy(out->data + *out->length, p->data, p->length);
  *out->length += p->length;
  *written = p->length;
  return MP4MUX_OK;
}

uint32_t CodecStep(Context* c, Track* t, const MP4MUX_PROCESS_PARAM* p, Output* out,
                   uint32_t* written) {
  if (t->handler == kVide) {
    switch (c->media.video_stream_type) {
      case 0x1B:
        return process_nal_codec(t, p, out, false, written);
      case 0x24:
        return process_nal_codec(t, p, out, true, written);
      case 0x10:
        return process_mpeg4(t, p, out, written);
      default:
        return MP4MUX_E_UNSUPPORTED;
    }
  }
  if (t->handler == kSoun) {
    switch (c->media.audio_stream_type) {
      case 0x0F:
      case 0x03:
      case 0x04:
      case 0x90:
      case 0x91:
        return Copy(p, out, written);
      default:
        return MP4MUX_E_UNSUPPORTED;
    }
  }
  if (t->handler == kHint) {
    if (const uint32_t r = Copy(p, out, written); r != MP4MUX_OK) return r;
    c->last_private_length = p->length;
    return MP4MUX_OK;
  }
  // Subtitles: a 16-bit length, then the text.
  if (p->length > 0xFFFF) return MP4MUX_E_ARGUMENT;
  if (!out->Fits(p->length + 2)) return MP4MUX_E_MEMORY;
  uint8_t* o = out->data + *out->length;
  o[0] = static_cast<uint8_t>(p->length >> 8);
  o[1] = static_cast<uint8_t>(p->length);
  if (p->length != 0) memcpy(o + 2, p->data, p->length);
  *out->length += p->length + 2;
  *written = p->length + 2;
  return MP4MUX_OK;
}

}  // namespace

uint32_t process_frame(Context* c, Track* t, MP4MUX_PROCESS_PARAM* p) {
  Output out{p->output, p->output_capacity, &p->output_length};
  if (p->output == nullptr) return MP4MUX_E_ARGUMENT;
  if (p->length != 0 && p->data == nullptr) return MP4MUX_E_ARGUMENT;
  if (p->output_length > p->output_capacity) return MP4MUX_E_MEMORY;
  const bool plain = c->mode == MP4MUX_MODE_PLAIN;
  const bool fragmented = c->mode >= MP4MUX_MODE_FRAGMENTED;
  const uint32_t header_at = p->output_length;
  if (plain) {
    if (!out.Fits(8)) return MP4MUX_E_MEMORY;
    PutBe32(p->output + header_at, 0);
    PutBe32(p->output + header_at + 4, FourCc("mdat"));
    p->output_length += 8;
    c->media_bytes += 8;
  }
  if (t->t.pending_offset == 0) t->t.pending_offset = c->media_bytes;
  uint32_t written = 0;
  if (const uint32_t r = CodecStep(c, t, p, &out, &written); r != MP4MUX_OK) return r;
  t->t.current_size += written;
  if (!fragmented) {
    if (const uint32_t r = fill_iso_base_mp4_index(c, t, p); r != MP4MUX_OK) return r;
  } else if (t->handler == kVide || t->handler == kSoun) {
    FragmentTrack* f = get_traf(c, t->handler);
    if (f == nullptr) return MP4MUX_E_INTERNAL;
    f->bytes += written;
    if (const uint32_t r =
            fill_dash_trun_box(c, t->handler, p->time_stamp, written, p->key_frame != 0);
        r != MP4MUX_OK) {
      return r;
    }
    if (t->handler == kVide) c->fragment_pending = 1;
    t->t.current_size = 0;
  }
  c->media_bytes += written;
  if (plain) {
    if (c->first_media_known == 0) {
      c->first_media_position = header_at;
      c->first_media_known = 1;
    }
    p->first_media_position = c->first_media_position;
    p->media_span = static_cast<uint32_t>(c->media_bytes - c->first_media_position);
    PutBe32(p->output + header_at, 8 + written);
  }
  return MP4MUX_OK;
}

}  // namespace qv::mp4mux
