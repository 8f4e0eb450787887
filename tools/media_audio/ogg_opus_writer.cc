/*
 * Frames Opus packets as Ogg pages, one packet to a page, with the newest packet held back until
 * another arrives or the file closes. Open has to succeed first and writes the two header pages;
 * WritePacket then writes the packet held before and keeps its own, and Close gives the last one
 * the end-of-stream flag. Pages go through one routine that numbers and checksums them, and a
 * failure there stays in a shared flag that makes later results false.
 */
#include "ogg_opus_writer.h"

#include <string.h>

namespace qv_tools {

namespace {

// Ogg's CRC-32: polynomial 0x04C11DB7, no reflection, initial value 0.
uint32_t OggCrc(const uint8_t* data, size_t size) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t r = i << 24;
      for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
      t[i] = r;
    }
    return t;
  }();
  uint32_t crc = 0;
  for (size_t i = 0; i < size; ++i) crc = (crc << 8) ^ table[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

// Low byte first: 312 in 2 bytes becomes 0x38, 0x01.
void Le(std::vector<uint8_t>* b, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint8_t kBeginOfStream = 0x02;
constexpr uint8_t kEndOfStream = 0x04;

}  // namespace

OggOpusWriter::~OggOpusWriter() {
  if (file_ != nullptr) Close();
}

bool OggOpusWriter::Open(const char* path, int channels, uint32_t input_rate, uint16_t pre_skip) {
  file_ = fopen(path, "wb");
  if (file_ == nullptr) return false;
  std::vector<uint8_t> head = {'O', 'p', 'u', 's', 'H',
                               'e', 'a', 'd', 1,   static_cast<uint8_t>(channels)};
  Le(&head, pre_skip, 2);
  Le(&head, input_rate, 4);
  Le(&head, 0, 2);    // output gain
  head.push_back(0);  // channel mapping family: mono or stereo
  static const char kVendor[] = "qvmedia";
  std::vector<uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  Le(&tags, sizeof kVendor - 1, 4);
  tags.insert(tags.end(), kVendor, kVendor + sizeof kVendor - 1);
  Le(&tags, 0, 4);  // no comments
  return WritePage(head, 0, kBeginOfStream) && WritePage(tags, 0, 0);
}

bool OggOpusWriter::WritePacket(const uint8_t* data, size_t size, uint64_t end_granule) {
  if (!FlushHeld(0)) return false;
  held_.assign(data, data + size);
  held_granule_ = end_granule;
  have_held_ = true;
  return true;
}

bool OggOpusWriter::FlushHeld(uint8_t extra_flags) {
  if (!have_held_) return ok_;
  have_held_ = false;
  return WritePage(held_, held_granule_, extra_flags);
}

bool OggOpusWriter::Close() {
  if (file_ == nullptr) return false;
  // The result can be ignored, since ok_ keeps a failure.
  if (have_held_) FlushHeld(kEndOfStream);
  const bool closed = fclose(file_) == 0;
  file_ = nullptr;
  return ok_ && closed;
}

bool OggOpusWriter::WritePage(const std::vector<uint8_t>& packet, uint64_t granule, uint8_t flags) {
  // One packet per page: its lacing values, 255 each, and the remainder (0 ends it).
  std::vector<uint8_t> lacing;
  size_t left = packet.size();
  while (left >= 255) {
    lacing.push_back(255);
    left -= 255;
  }
  // 600 bytes give 255, 255, 90; 510 give 255, 255, 0.
  lacing.push_back(static_cast<uint8_t>(left));
  // The count must fit its one-byte field, so a packet may have at most 254 * 255 + 254 = 65024
  // bytes.
  if (lacing.size() > 255) return ok_ = false;
  std::vector<uint8_t> page = {'O', 'g', 'g', 'S', 0, flags};
  Le(&page, granule, 8);
  Le(&page, serial_, 4);
  Le(&page, sequence_++, 4);
  Le(&page, 0, 4);  // CRC, filled below
  page.push_back(static_cast<uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), packet.begin(), packet.end());
  // The checksum covers the whole page with its own field still zero; that field starts at 4 + 1 +
  // 1 + 8 + 4 + 4 = 22.
  const uint32_t crc = OggCrc(page.data(), page.size());
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<uint8_t>(crc >> (8 * i));
  if (fwrite(page.data(), 1, page.size(), file_) != page.size()) ok_ = false;
  return ok_;
}

}  // namespace qv_tools
