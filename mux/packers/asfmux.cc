// The ASF packer in streaming mode. A packet is handed out only when a
// later payload needs space (or at the stop), so what the callback receives
// lags behind the frames put in.
#include "asfmux.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cmath>

#include "asf_guids.h"
#include "mx_bytes.h"

namespace {

using qv::demux::kAudioMediaGuid;
using qv::demux::kFilePropertiesGuid;
using qv::demux::kHeaderGuid;
using qv::demux::kStreamPropertiesGuid;
using qv::demux::kVideoMediaGuid;
using qv::mux::PutLe16;
using qv::mux::PutLe32;

// The GUIDs are kept in the byte order they have in the stream, so they are copied with memcpy and
// never swapped.
constexpr uint8_t kHeaderExtensionGuid[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                              0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t kReserved1Guid[16] = {0x11, 0xD2, 0xD3, 0xAB, 0xBA, 0xA9, 0xCF, 0x11,
                                        0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr uint8_t kNoErrorCorrectionGuid[16] = {0x00, 0x57, 0xFB, 0x20, 0x55, 0x5B, 0xCF, 0x11,
                                                0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr uint8_t kAudioSpreadGuid[16] = {0x50, 0xCD, 0xC3, 0xBF, 0x8F, 0x61, 0xCF, 0x11,
                                          0x8B, 0xB2, 0x00, 0xAA, 0x00, 0xB4, 0xE2, 0x20};
constexpr uint8_t kDataObjectGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                         0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

// Object sizes include the 24-byte head that ObjectHead writes and must match how far BuildHeader
// moves its pointer. Video, for example, is 24 + 54 + 11 + 40 = 129 and audio 24 + 54 + 18 + 8 =
// 104, both before codec data.
constexpr uint32_t kHeaderObject = 30;
constexpr uint32_t kFileProperties = 104;
constexpr uint32_t kHeaderExtension = 46;
constexpr uint32_t kVideoProperties = 129;
constexpr uint32_t kAudioProperties = 104;
constexpr uint32_t kDefaultMaxBitRate = 4096000;
// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kAsfEpochOffset = 116444736000000000ull;

ASFMUX_PARAM* Param(void* handle) { return static_cast<ASFMUX_PARAM*>(handle); }

void PutLe64(uint8_t* p, uint64_t v) {
  PutLe32(p, static_cast<uint32_t>(v));
  PutLe32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Compression id of a codec code: a four-character code (stored as its
// characters in order) for video, a format tag for audio.
uint32_t CodecTypeToCompressionID(uint32_t codec) {
  // The first character lands in the lowest byte, so "H264" becomes 0x34363248 and PutLe32 writes
  // the letters back in reading order.
  auto fourcc = [](const char* s) {
    return static_cast<uint32_t>(s[0]) | s[1] << 8 | s[2] << 16 | static_cast<uint32_t>(s[3]) << 24;
  };
  switch (codec) {
    case 1:
    case 0x100:
    case 0x110:
      return fourcc("H264");
    case 3:
      return fourcc("MP4V");
    case 4:
      return fourcc("MJPG");
    case 0x7110:
      return 7;
    case 0x7111:
      return 6;
    case 0x7221:
      return 101;
    case 0x7260:
      return 100;
    default:
      return 0;
  }
}

uint8_t* ObjectHead(uint8_t* p, const uint8_t guid[16], uint64_t size) {
  memcpy(p, guid, 16);
  PutLe64(p + 16, size);
  return p + 24;
}

// Writes the part that audio and video streams share and returns where the type-specific data
// begins. The caller must then write exactly `specific` bytes followed by `correction_length`
// bytes, and `size` has to cover all of it.
uint8_t* StreamPropertiesHead(uint8_t* p, uint32_t size, const uint8_t type[16],
                              const uint8_t correction[16], uint32_t specific,
                              uint32_t correction_length, uint32_t stream) {
  p = ObjectHead(p, kStreamPropertiesGuid, size);
  memcpy(p, type, 16);
  memcpy(p + 16, correction, 16);
  PutLe64(p + 32, 0);  // time offset
  PutLe32(p + 40, specific);
  PutLe32(p + 44, correction_length);
  PutLe16(p + 48, stream);
  PutLe32(p + 50, 0);
  return p + 54;
}

// The header objects and the Data Object head into the header buffer; false
// when they do not fit.
bool BuildHeader(ASFMUX_PARAM* a) {
  const bool audio = a->audio_stream != 0;
  const uint32_t video_size = kVideoProperties + a->video_codec_data_length;
  const uint32_t audio_size = audio ? kAudioProperties + a->audio_codec_data_length : 0;
  const uint32_t header =
      kHeaderObject + kFileProperties + kHeaderExtension + video_size + audio_size;
  // All sizes are known before the first byte is written, so a header that does not fit leaves the
  // buffer untouched.
  if (static_cast<uint64_t>(header) + ASFMUX_DATA_OBJECT_HEAD > a->header_buffer_size) return false;
  uint8_t* p = a->header_buffer + kHeaderObject;

  // File properties.
  p = ObjectHead(p, kFilePropertiesGuid, kFileProperties);
  memset(p, 0, 16);  // file id
  // Counts only the header and the Data Object head, since the length of a live stream is not
  // known here.
  PutLe64(p + 16, static_cast<uint64_t>(header) + ASFMUX_DATA_OBJECT_HEAD);
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);  // calendar time: the creation date
  PutLe64(p + 24, kAsfEpochOffset + static_cast<uint64_t>(now.tv_sec) * 10000000ull +
                      static_cast<uint64_t>(now.tv_nsec) / 100);
  // Still 0 at this point, because the header is built before the first packet is counted.
  PutLe64(p + 32, a->packet_count);
  PutLe64(p + 40, 0);  // play duration
  PutLe64(p + 48, 0);  // send duration
  PutLe64(p + 56, 0);  // preroll
  PutLe32(p + 64, 1);  // broadcast
  // Smallest and largest packet size are equal: FinishPacket pads each packet to the full size.
  PutLe32(p + 68, a->packet_size);
  PutLe32(p + 72, a->packet_size);
  PutLe32(p + 76, a->max_bit_rate != 0 ? a->max_bit_rate : kDefaultMaxBitRate);
  p += 80;

  // Header extension, empty.
  p = ObjectHead(p, kHeaderExtensionGuid, kHeaderExtension);
  memcpy(p, kReserved1Guid, 16);
  PutLe16(p + 16, 6);
  PutLe32(p + 18, 0);
  p += 22;

  // Video: stream 1 is always announced.
  const uint32_t vcd = a->video_codec_data_length;
  // Codec data follows the 40-byte bitmap header and is counted in three places. With 30 bytes of
  // it, the type-specific length is 81, the format length 70 and the bitmap header's own size
  // field 70.
  p = StreamPropertiesHead(p, video_size, kVideoMediaGuid, kNoErrorCorrectionGuid, 51 + vcd, 0, 1);
  PutLe32(p, a->width);
  PutLe32(p + 4, a->height);
  p[8] = 2;
  PutLe16(p + 9, 40 + vcd);
  uint8_t* bmp = p + 11;
  memset(bmp, 0, 40);
  PutLe32(bmp, 40 + vcd);
  PutLe32(bmp + 4, a->width);
  PutLe32(bmp + 8, a->height);
  PutLe16(bmp + 12, 1);
  PutLe16(bmp + 14, 24);
  PutLe32(bmp + 16, CodecTypeToCompressionID(a->video_codec));
  if (vcd != 0) memcpy(bmp + 40, a->video_codec_data, vcd);
  p = bmp + 40 + vcd;

  if (audio) {
    const uint32_t acd = a->audio_codec_data_length;
    p = StreamPropertiesHead(p, audio_size, kAudioMediaGuid, kAudioSpreadGuid, 18 + acd, 8,
                             a->audio_stream);
    PutLe16(p, CodecTypeToCompressionID(a->audio_codec));
    PutLe16(p + 2, a->channels);
    PutLe32(p + 4, a->sample_rate);
    // Bits to bytes per second: 64,000 becomes 8,000.
    PutLe32(p + 8, a->bit_rate / 8);
    PutLe16(p + 12, a->largest_audio_chunk);
    PutLe16(p + 14, a->bits_per_sample);
    PutLe16(p + 16, acd);
    if (acd != 0) memcpy(p + 18, a->audio_codec_data, acd);
    p += 18 + acd;
    // These last 8 bytes are the error correction data announced as correction_length above.
    p[0] = 1;  // span
    PutLe16(p + 1, a->largest_audio_chunk);
    PutLe16(p + 3, a->largest_audio_chunk);
    PutLe16(p + 5, 1);
    p[7] = 0;
    p += 8;
  }

  // The Header Object in front, with the total size and count.
  uint8_t* h = ObjectHead(a->header_buffer, kHeaderGuid, header);
  // The count covers file properties, header extension and video, plus audio when there is a
  // stream for it.
  PutLe32(h, audio ? 4 : 3);
  h[4] = 1;
  h[5] = 2;

  // Data Object head.
  p = ObjectHead(p, kDataObjectGuid, ASFMUX_DATA_OBJECT_HEAD);
  memset(p, 0, 16);
  PutLe64(p + 16, a->packet_count);
  p[24] = 1;
  p[25] = 1;
  // Two lengths are kept: Deliver reports the Header Object alone, while FinishPacket sends it
  // together with the Data Object head.
  a->header_object_length = header;
  a->header_length = header + ASFMUX_DATA_OBJECT_HEAD;
  a->header_built = 1;
  return true;
}

// Passes the packer's own buffer to the callback. The packet buffer is filled again as soon as
// packing goes on, so the callback has to use or copy the bytes before it returns. Without a
// callback the output is dropped, but packing and counting continue.
void Deliver(ASFMUX_PARAM* a, const uint8_t* data, uint32_t length, uint32_t type) {
  ASFMUX_OUTPUT out{};
  out.data = data;
  out.length = length;
  out.type = type;
  out.key_frame = a->key_frame;
  out.packet_count = a->packet_count;
  out.header_length = a->header_object_length;
  if (a->callback != nullptr) a->callback(&out, a->user);
}

// The rest of the open packet becomes zero padding.
void PadRest(ASFMUX_PARAM* a) {
  memset(a->packet_buffer + (a->packet_size - a->packet_left), 0, a->packet_left);
  // Setting packet_left to 0 marks the packet as full, which makes WriteObject call FinishPacket.
  // A second call on the same packet adds nothing, so the padding is not counted twice.
  a->padding += a->packet_left;
  a->packet_left = 0;
}

// Writes the open packet's header, pads it and hands it out; the first call
// hands out the ASF header instead. Opens a new packet.
void FinishPacket(ASFMUX_PARAM* a) {
  if (a->packet_open != 0) {
    uint8_t* p = a->packet_buffer;
    PadRest(a);
    const uint32_t padding = a->padding;
    p[0] = 0x82;
    p[1] = 0;
    p[2] = 0;
    p[3] = 0x91;
    p[4] = 0x5D;
    PutLe16(p + 5, padding);
    PutLe32(p + 7, a->send_time);
    PutLe16(p + 11, a->duration);
    // The payload count has six bits, which is why WriteObject closes a packet at 63 payloads.
    p[13] = static_cast<uint8_t>(0x80 | (a->payloads & 0x3F));
    ++a->packet_count;
    Deliver(a, p, a->packet_size, 1);
  } else if (a->header_delivered == 0) {
    // The header is counted too, so it is delivered with packet_count 1 and the first media packet
    // with 2. After ASFMux_Stop neither branch applies and a new packet is simply opened.
    ++a->packet_count;
    Deliver(a, a->header_buffer, a->header_length, 0);
    a->header_delivered = 1;
  }
  a->packet_open = 1;
  // One header byte, the payload flags at offset 13, stays in packet_left until the first payload
  // is placed; WriteObject takes it off then.
  a->packet_left = a->packet_size - (ASFMUX_PACKET_HEADER - 1);
  a->payloads = 0;
  a->padding = 0;
}

// One media object as payloads of at most whole multiples of `granule`.
void WriteObject(ASFMUX_PARAM* a, uint32_t stream, uint32_t object, const uint8_t* data,
                 uint32_t length, uint32_t granule, uint32_t presentation) {
  // Trace for a 1,500-byte video object and empty packets of 1,000 bytes: 987 bytes are left, 986
  // without the flags and 969 without the payload header. The first payload takes 969 bytes, the
  // second starts at offset 969 with 531, and its packet stays open with 438 bytes left for later
  // payloads.
  uint32_t placed = 0;
  while (placed < length) {
    // Either no packet is open yet or the current one is full. On the very first object this is
    // what sends the ASF header.
    if (a->packet_left == 0) {
      FinishPacket(a);
      continue;
    }
    uint32_t space = a->packet_left;
    if (a->payloads == 0) --space;  // the payload flags
    const uint32_t room = space > ASFMUX_PAYLOAD_HEADER ? space - ASFMUX_PAYLOAD_HEADER : 0;
    uint32_t take = std::min(length - placed, room);
    // With a granule of 1, video may be cut anywhere. Audio passes its whole length as granule, so
    // it is placed in one piece or not at all; that length must fit an empty packet, or the loop
    // would never end.
    take -= take % granule;
    if (take == 0 || a->payloads == 0x3F) {
      PadRest(a);  // full
      continue;
    }
    // The used part of the packet gives the write position. For the first payload one more byte is
    // skipped, the flags that FinishPacket fills in when the packet is closed.
    uint8_t* p = a->packet_buffer + (a->packet_size - a->packet_left) + (a->payloads == 0 ? 1 : 0);
    p[0] = static_cast<uint8_t>(stream | (a->key_frame != 0 ? 0x80 : 0));
    p[1] = static_cast<uint8_t>(object);
    // Each payload carries its offset within the object and the size of the whole object, which
    // lets a reader put the pieces together.
    PutLe32(p + 2, placed);
    p[6] = 8;
    PutLe32(p + 7, length);
    PutLe32(p + 11, presentation);
    PutLe16(p + 15, take);
    memcpy(p + ASFMUX_PAYLOAD_HEADER, data + placed, take);
    // `space` already excludes the flags byte for a first payload, so it is not subtracted again.
    a->packet_left = space - ASFMUX_PAYLOAD_HEADER - take;
    ++a->payloads;
    placed += take;
    // What is left cannot hold a payload header and one byte, so no later payload could use it.
    if (a->packet_left < ASFMUX_PAYLOAD_HEADER + 1) PadRest(a);
  }
}

// Goes through 64 bits because converting a double beyond the 32-bit range straight to uint32_t is
// undefined; this way a large time keeps its low 32 bits.
uint32_t Whole(double t) { return static_cast<uint32_t>(static_cast<uint64_t>(std::floor(t))); }

void PackVideo(ASFMUX_PARAM* a, const ASFMUX_PROCESS* f) {
  // Without a video stream the frame is ignored and ASFMux_Process still reports success.
  if (a->video_stream == 0) return;
  a->key_frame = f->frame_kind == ASFMUX_FRAME_I ? 1 : 0;
  a->send_time = Whole(a->video_time);
  a->duration = Whole(f->frame_interval) & 0xFFFF;
  // Object numbers occupy one byte in the payload header, so 255 is followed by 0.
  a->video_objects = (a->video_objects + 1) & 0xFF;
  WriteObject(a, a->video_stream, a->video_objects, f->data, f->length, 1, Whole(a->video_time));
  // The fraction of the old time is dropped before the interval is added: at 33.3 per frame the
  // stamps are 0, 33, 66 and 99. An empty frame writes no payload but still moves the time and the
  // object number on.
  a->video_time = std::floor(a->video_time) + f->frame_interval;
}

// Audio goes in chunks that always fit an empty packet, each a media object
// of its own that is never split between packets.
uint32_t PackAudio(ASFMUX_PARAM* a, const ASFMUX_PROCESS* f) {
  if (a->audio_stream == 0) return ASFMUX_OK;
  // An empty frame would make the chunk size 0 and the next division fail.
  if (f->length == 0) return ASFMUX_E_ARGUMENT;
  a->key_frame = 0;
  a->duration = Whole(f->frame_interval) & 0xFFFF;
  // 31 is the 14-byte packet header plus the 17-byte payload header. With packets of 1,031 bytes,
  // a 2,500-byte frame becomes two chunks of 1,000 and a rest of 500; at an interval of 100 the
  // two chunks are stamped 50 apart.
  const uint32_t chunk = std::min(f->length, a->packet_size - 31);
  const uint32_t whole = f->length / chunk;
  const double start = std::floor(a->audio_time);
  const double step = std::floor(f->frame_interval / whole);
  uint32_t at = 0;
  for (uint32_t k = 0; k < whole; ++k, at += chunk) {
    a->send_time = Whole(a->audio_time);
    a->audio_objects = (a->audio_objects + 1) & 0xFF;
    WriteObject(a, a->audio_stream, a->audio_objects, f->data + at, chunk, chunk,
                Whole(a->audio_time));
    a->audio_time += step;
  }
  if (at < f->length) {
    const uint32_t rest = f->length - at;
    a->send_time = Whole(a->audio_time);
    a->audio_objects = (a->audio_objects + 1) & 0xFF;
    WriteObject(a, a->audio_stream, a->audio_objects, f->data + at, rest, rest,
                Whole(a->audio_time));
  }
  // Set from the frame's start and not from the summed steps, whose rounding would add up: an
  // interval of 100 in three chunks steps by 33 and would reach only 99.
  a->audio_time = start + f->frame_interval;
  a->largest_audio_chunk = std::max(a->largest_audio_chunk, chunk);
  return ASFMUX_OK;
}

}  // namespace

// Has to run before ASFMux_Create: it tells the caller how large the header and packet buffers
// must be and resets the whole packing state. Calling it on a parameter block in use starts the
// stream over, ASF header included.
uint32_t ASFMux_GetMemSize(ASFMUX_PARAM* param) {
  if (param == nullptr) return ASFMUX_E_ARGUMENT;
  if (param->mode != ASFMUX_MODE_STREAMING) return ASFMUX_E_MODE;  // no indexed mode here
  // The chosen default is written back, so the caller sees the size that will be used.
  if (param->packet_size == 0) param->packet_size = ASFMUX_DEFAULT_PACKET;
  param->header_buffer_size = ASFMUX_HEADER_BUFFER;
  param->index_buffer_size = 0;
  param->packet_buffer_size = param->packet_size;
  param->header_built = 0;
  param->header_delivered = 0;
  param->video_objects = 0;
  param->audio_objects = 0;
  param->packet_left = 0;
  param->packet_open = 0;
  param->payloads = 0;
  param->padding = 0;
  param->audio_time = 0;
  param->video_time = 0;
  param->largest_audio_chunk = 0;
  param->key_frame = 0;
  param->send_time = 0;
  param->duration = 0;
  param->packet_count = 0;
  param->header_object_length = 0;
  return ASFMUX_OK;
}

// The handle is the parameter block itself, not a copy. The caller must keep the block and both
// buffers alive and in place for as long as the handle is used.
uint32_t ASFMux_Create(ASFMUX_PARAM* param, void** handle) {
  if (param == nullptr || handle == nullptr || param->header_buffer == nullptr) {
    return ASFMUX_E_ARGUMENT;
  }
  memset(param->header_buffer, 0, param->header_buffer_size);
  if (param->mode != ASFMUX_MODE_STREAMING) return ASFMUX_E_MODE;
  // A packet holds its header, one payload header and a byte.
  if (param->packet_buffer == nullptr || param->packet_buffer_size < param->packet_size ||
      param->packet_size < 32 || param->packet_size > 65536) {
    // The upper limit keeps payload and padding lengths within their 16-bit fields: the largest
    // payload is 65,536 - 31 = 65,505 bytes.
    return ASFMUX_E_PACKET;
  }
  *handle = param;
  return ASFMUX_OK;
}

uint32_t ASFMux_Process(const ASFMUX_PROCESS* frame, void* handle) {
  if (frame == nullptr || handle == nullptr || frame->data == nullptr) return ASFMUX_E_ARGUMENT;
  ASFMUX_PARAM* a = Param(handle);
  if (a->mode != ASFMUX_MODE_STREAMING) return ASFMUX_E_MODE;
  const uint32_t kind = frame->frame_kind;
  if (kind < ASFMUX_FRAME_I || kind > ASFMUX_FRAME_AUDIO) return ASFMUX_E_MODE;
  if (kind == ASFMUX_FRAME_I) {
    a->width = frame->width;
    a->height = frame->height;
  }
  // NaN or a negative interval would make the times meaningless.
  if (!(frame->frame_interval >= 0 && frame->frame_interval < 65536)) return ASFMUX_E_ARGUMENT;
  // Built once, on the first accepted frame of either kind. If it does not fit, header_built stays
  // 0 and the next frame tries again.
  if (a->header_built == 0 && !BuildHeader(a)) return ASFMUX_E_ARGUMENT;
  if (kind == ASFMUX_FRAME_AUDIO) return PackAudio(a, frame);
  PackVideo(a, frame);
  return ASFMUX_OK;
}

uint32_t ASFMux_Stop(void* handle) {
  if (handle == nullptr) return ASFMUX_E_STOP_NULL;
  ASFMUX_PARAM* a = Param(handle);
  // Only a packet with payloads is sent. If nothing was ever packed, not even the ASF header goes
  // out.
  if (a->packet_open != 0 && a->payloads != 0) {
    FinishPacket(a);
    // FinishPacket has just opened a fresh packet. Closing it again makes a repeated stop do
    // nothing and lets a later frame open its own packet.
    a->packet_open = 0;
    a->packet_left = 0;
  }
  return ASFMUX_OK;
}

// Frees nothing, because the block and its buffers belong to the caller. A packet still open is
// not sent from here; that takes ASFMux_Stop beforehand.
uint32_t ASFMux_Detroy(void* handle) { return handle == nullptr ? ASFMUX_E_ARGUMENT : ASFMUX_OK; }
