// The private descriptors of the TS program map. They are the PS map's
// descriptors byte for byte, so the writers of the demux library do the
// work; these adapt the TS packer's records to them.
#include <string.h>

#include "private_descriptors.h"
#include "tsmux.h"

extern "C" {

// Translates the TS packer's records into the PS structures and forwards them to the PSDSC
// writers, returning their results unchanged. The functions keep no state and can be called in any
// order. The out pointer is passed through untouched, so its size and null handling rest with the
// writers.
uint32_t TSDSC_fill_basic_descriptor(uint8_t* out, const TSMUX_PROCESS_PARAM* p,
                                     uint32_t tail_bits) {
  const PSDSC_TIME t{p->year, p->month, p->day, p->hour, p->minute, p->second, p->millisecond};
  // The layout is cut to its low byte, and the version is fixed at 0x0100.
  return PSDSC_fill_basic_descriptor(out, &t, tail_bits, p->company_mark, p->stream_layout & 0xFF,
                                     0x0100);
}

uint32_t TSDSC_fill_device_descriptor(uint8_t* out, const uint8_t device_id[16]) {
  return PSDSC_fill_device_descriptor(out, device_id);
}

uint32_t TSDSC_fill_video_descriptor(uint8_t* out, const TSMUX_VIDEO_INFO* v) {
  // Zeroed first, so fields without a TS counterpart reach the writer as 0 rather than as stack
  // contents.
  PSMUX_VIDEO_INFO ps{};
  ps.producer_code = v->encoder_version;
  ps.year = v->year;
  ps.month = v->month;
  ps.day = v->day;
  ps.width = v->width;
  ps.height = v->height;
  ps.attr_a = v->attr_present;
  ps.attr_b = v->reorder_depth;
  ps.attr_c = v->attr_bit;
  ps.attr_d = v->lean_coding;
  ps.attr_e = v->coding_kind;
  ps.attr_i = v->rate_mode;
  ps.attr_j = 3;  // byte 12 all ones
  ps.attr_k = v->marker;
  ps.frame_interval = v->frame_duration;
  return PSDSC_fill_video_descriptor(out, &ps);
}

uint32_t TSDSC_fill_audio_descriptor(uint8_t* out, const TSMUX_AUDIO_INFO* a) {
  PSMUX_AUDIO_INFO ps{};
  ps.attribute = a->attribute;
  ps.channels_minus1 = a->channels_minus1;
  ps.sample_rate = a->sample_rate;
  ps.bit_rate = a->bit_rate;
  return PSDSC_fill_audio_descriptor(out, &ps);
}

uint32_t TSDSC_fill_video_clip_descriptor(uint8_t* out, const uint32_t clip[4]) {
  // The array order is x, y, width, height; the other fields stay 0.
  PSMUX_VIDEO_INFO ps{};
  ps.clip_x = clip[0];
  ps.clip_y = clip[1];
  ps.clip_width = clip[2];
  ps.clip_height = clip[3];
  return PSDSC_fill_video_clip_descriptor(out, &ps);
}

uint32_t TSDSC_fill_stream_descriptor(uint8_t* out, uint32_t a, uint32_t b, uint32_t value) {
  return PSDSC_fill_stream_descriptor(out, a, b, value);
}

uint32_t TSDSC_fill_timing_hrd_descriptor(uint8_t* out, uint32_t frame_rate, uint32_t a,
                                          uint32_t b) {
  return PSDSC_fill_timing_hrd_descriptor(out, frame_rate, a, b);
}

}  // extern "C"
