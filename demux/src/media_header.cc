/*
 * Decodes little-endian headers from a byte buffer into the caller's structs, field by field at
 * fixed offsets, so the struct's own padding plays no part. Each reader checks its pointers and
 * the length before writing, so a result of 0 leaves the output struct untouched. Only the media
 * header reader also compares the magic; the others copy what they find and leave its meaning to
 * the caller.
 */
#include "media_header.h"

#include <string.h>

#include "byte_order.h"

using qv::demux::Le16;
using qv::demux::Le32;

extern "C" {

int VEKIsMediaHeader(const uint8_t* data, uint32_t length) {
  return data != nullptr && length >= VEK_MEDIA_HEADER_SIZE &&
         memcmp(data, VEK_MAGIC_MEDIA, 4) == 0;
}

// Compares only the bytes present, so a stream reader can keep a partial match of 1 to 3 bytes and
// wait for more. A non-null buffer of length 0 matches too.
int VEKMayBeginMediaHeader(const uint8_t* data, uint32_t length) {
  if (data == nullptr) return 0;
  const uint32_t n = length < 4 ? length : 4;
  return memcmp(data, VEK_MAGIC_MEDIA, n) == 0;
}

int VEKReadMediaHeader(const uint8_t* data, uint32_t length, VEK_MEDIAINFO* header) {
  if (header == nullptr || !VEKIsMediaHeader(data, length)) return 0;
  *header = VEK_MEDIAINFO{};
  header->media_fourcc = Le32(data);
  header->media_version = Le16(data + 4);
  header->device_id = Le16(data + 6);
  header->system_format = Le16(data + 8);
  header->video_format = Le16(data + 10);
  header->audio_format = Le16(data + 12);
  header->audio_channels = data[14];
  header->audio_bits_per_sample = data[15];
  header->audio_samplesrate = Le32(data + 16);
  header->audio_bitrate = Le32(data + 20);
  header->flags = Le32(data + 24);
  memcpy(header->reserved, data + 28, sizeof(header->reserved));
  return 1;
}

int VEKReadFileHeader(const uint8_t* data, uint32_t length, VEKORA_MEDIA_FILE_HEADER* header) {
  // A result of 1 says only that enough bytes were there: the magic is copied below, not compared.
  if (data == nullptr || header == nullptr || length < VEK_FILE_HEADER_SIZE) return 0;
  *header = VEKORA_MEDIA_FILE_HEADER{};
  memcpy(header->magic, data, 4);
  header->reserved0 = Le32(data + 4);
  header->format_version = Le32(data + 8);
  memcpy(header->reserved1, data + 12, sizeof(header->reserved1));
  header->video_standard = Le16(data + 18);
  header->audio_channels = Le16(data + 20);
  header->audio_bits_per_sample = Le16(data + 22);
  header->audio_sample_rate = Le32(data + 24);
  header->resolution = Le32(data + 28);
  header->audio_codec = Le32(data + 32);
  header->reserved2 = Le32(data + 36);
  return 1;
}

int VEKReadGroupHeader(const uint8_t* data, uint32_t length, GROUP_HEADER* header) {
  if (data == nullptr || header == nullptr || length < VEK_GROUP_HEADER_SIZE) return 0;
  // The loop reads 48 bytes, so VEK_GROUP_HEADER_SIZE must not be less than that.
  uint32_t words[12];
  for (int i = 0; i < 12; ++i) words[i] = Le32(data + 4 * i);
  header->marker = words[0];
  header->first_frame = words[1];
  header->time_base = words[2];
  header->group_class = words[3];
  header->block_count = words[4];
  header->resolution = words[5];
  header->group_type = words[6];
  header->frame_rate = words[7];
  header->reserved[0] = words[8];
  header->reserved[1] = words[9];
  header->reserved[2] = words[10];
  header->packed_time = words[11];
  return 1;
}

int VEKReadBlockHeader(const uint8_t* data, uint32_t length, BLOCK_HEADER* header) {
  if (data == nullptr || header == nullptr || length < VEK_BLOCK_HEADER_SIZE) return 0;
  header->block_type = Le16(data);
  header->reserved0 = Le16(data + 2);
  header->reserved1 = Le32(data + 4);
  header->flags = Le32(data + 8);
  header->reserved2 = Le32(data + 12);
  header->payload_length = Le32(data + 16);
  return 1;
}

// Fields from the top bit down take 6, 4, 5, 5, 6 and 6 bits, so years run from 2000 to 2063. For
// example, 0x60CAA51E gives 2024-3-5 10:20:30. Values are not range-checked: a month of 0 or 15
// passes through.
void VEKUnpackTime(uint32_t v, VEK_PACKED_TIME* t) {
  if (t == nullptr) return;
  t->year = (v >> 26) + 2000;
  t->month = (v >> 22) & 0x0F;
  t->day = (v >> 17) & 0x1F;
  t->hour = (v >> 12) & 0x1F;
  t->minute = (v >> 6) & 0x3F;
  t->second = v & 0x3F;
}

}  // extern "C"
