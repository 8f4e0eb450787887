#include "libqvrtc/src/forward_error_correction.h"

#include <string.h>

#include "libqvrtc/src/common/byte_io.h"
#include "libqvrtc/src/flexfec_header_reader_writer.h"
#include "libqvrtc/src/forward_error_correction_internal.h"
#include "qvutils/check.h"

namespace qvrtc {
namespace {

constexpr char kFile[] = "libqvrtc/src/forward_error_correction";

// dst[i] ^= src[i] for n bytes, 32 at a time (one AVX2 register, or two SSE
// ones) where it can. The buffers may not overlap.
typedef uint8_t Bytes32 __attribute__((vector_size(32)));
typedef uint8_t Bytes8 __attribute__((vector_size(8)));

inline void XorBytes(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t n) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Bytes32 a, b;
    memcpy(&a, dst + i, 32);
    memcpy(&b, src + i, 32);
    a ^= b;
    memcpy(dst + i, &a, 32);
  }
  for (; i + 8 <= n; i += 8) {
    Bytes8 a, b;
    memcpy(&a, dst + i, 8);
    memcpy(&b, src + i, 8);
    a ^= b;
    memcpy(dst + i, &a, 8);
  }
  for (; i < n; ++i) dst[i] ^= src[i];
}

// dst = src for n bytes. Each cache line of dst is written whole, by two
// 32-byte stores aligned on it (the first and last 64 bytes overlap them):
// a store that crosses a line costs two, and a line filled in halves far
// apart is fetched twice.
inline void CopyBytes(uint8_t* __restrict dst, const uint8_t* __restrict src, size_t n) {
  if (n < 64) {
    memcpy(dst, src, n);
    return;
  }
  Bytes32 head0, head1, tail0, tail1;
  memcpy(&head0, src, 32);
  memcpy(&head1, src + 32, 32);
  memcpy(&tail0, src + n - 64, 32);
  memcpy(&tail1, src + n - 32, 32);
  const size_t skip = 64 - (reinterpret_cast<uintptr_t>(dst) & 63);
  for (size_t i = skip; i + 64 <= n; i += 64) {
    Bytes32 a, b;
    memcpy(&a, src + i, 32);
    memcpy(&b, src + i + 32, 32);
    memcpy(__builtin_assume_aligned(dst + i, 64), &a, 32);
    memcpy(__builtin_assume_aligned(dst + i + 32, 32), &b, 32);
  }
  memcpy(dst, &head0, 32);
  memcpy(dst + 32, &head1, 32);
  memcpy(dst + n - 64, &tail0, 32);
  memcpy(dst + n - 32, &tail1, 32);
}

// The payloads of N packets XORed together into dst (kFold: and with what
// dst holds), n bytes: up to four packets share one pass over dst.
template <int N, bool kFold>
inline void XorPayloadsInto(uint8_t* dst, const ForwardErrorCorrection::Packet* const* packets,
                            size_t n) {
  // Local copies: the byte stores could otherwise alias the pointer array.
  const uint8_t* src[N];
  for (int j = 0; j < N; ++j) src[j] = packets[j]->data + ForwardErrorCorrection::kRtpHeaderSize;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    Bytes32 x = {}, y;
    if constexpr (kFold) memcpy(&x, dst + i, 32);
    for (int j = 0; j < N; ++j) {
      memcpy(&y, src[j] + i, 32);
      x ^= y;
    }
    memcpy(dst + i, &x, 32);
  }
  for (; i < n; ++i) {
    uint8_t x = kFold ? dst[i] : 0;
    for (int j = 0; j < N; ++j) x ^= src[j][i];
    dst[i] = x;
  }
}

template <bool kFold>
void XorPayloadsInto(uint8_t* dst, const ForwardErrorCorrection::Packet* const* packets,
                     size_t count, size_t n) {
  switch (count) {
    case 1:
      return XorPayloadsInto<1, kFold>(dst, packets, n);
    case 2:
      return XorPayloadsInto<2, kFold>(dst, packets, n);
    case 3:
      return XorPayloadsInto<3, kFold>(dst, packets, n);
    default:
      return XorPayloadsInto<4, kFold>(dst, packets, n);
  }
}

typedef uint64_t Words4 __attribute__((vector_size(32)));

// The FEC packet of a row covering `src` alone: the recovery fields (what
// XorHeaders would fold into a zeroed header) merged with the writer's header
// images in one store, then the payload.
inline void CopyOnePacket(const ForwardErrorCorrection::Packet& src, const Words4& keep,
                          const Words4& fields, size_t header_size, size_t payload_length,
                          ForwardErrorCorrection::Packet* dst) {
  uint64_t recovery;
  memcpy(&recovery, src.data, 8);
  // Bytes 2-3, big-endian: the payload length in place of the sequence number.
  recovery = (recovery & ~uint64_t{0xFFFF0000}) |
             uint64_t{__builtin_bswap16(static_cast<uint16_t>(payload_length))} << 16;
  const Words4 header = (Words4{recovery, 0, 0, 0} & keep) | fields;
  // Bytes past the header are payload, written next.
  memcpy(dst->data, &header, sizeof(header));
  CopyBytes(&dst->data[header_size], &src.data[ForwardErrorCorrection::kRtpHeaderSize],
            payload_length);
  dst->length = header_size + payload_length;
}

// The public parsers are calls (the library may be shared); these inline.
inline uint16_t SequenceNumberOf(const uint8_t* packet) {
  return ByteReader<uint16_t>::ReadBigEndian(packet + 2);
}

void ClearMaskBit(uint8_t* row, size_t bit) {
  row[bit / 8] = static_cast<uint8_t>(row[bit / 8] & ~(0x80 >> (bit % 8)));
}

// A mask row (2 or 6 bytes) as one word: column c (the packet c places after
// the first) at bit 63 - c.
uint64_t RowBits(const uint8_t* row, size_t size) {
  uint16_t head;
  memcpy(&head, row, 2);
  uint64_t bits = uint64_t{__builtin_bswap16(head)} << 48;
  if (size > internal::kUlpfecPacketMaskSizeLBitClear) {
    uint32_t tail;
    memcpy(&tail, row + 2, 4);
    bits |= uint64_t{__builtin_bswap32(tail)} << 16;
  }
  return bits;
}

}  // namespace

ForwardErrorCorrection::Packet::Packet() { memset(data, 0, sizeof(data)); }
ForwardErrorCorrection::Packet::~Packet() = default;

int32_t ForwardErrorCorrection::Packet::AddRef() { return ++ref_count_; }

int32_t ForwardErrorCorrection::Packet::Release() {
  const int32_t count = --ref_count_;
  if (count == 0) delete this;
  return count;
}

FecHeaderReader::FecHeaderReader(size_t max_media_packets, size_t max_fec_packets)
    : max_media_packets_(max_media_packets), max_fec_packets_(max_fec_packets) {}
FecHeaderReader::~FecHeaderReader() = default;

FecHeaderWriter::FecHeaderWriter(size_t max_media_packets, size_t max_fec_packets,
                                 size_t max_packet_overhead)
    : max_media_packets_(max_media_packets),
      max_fec_packets_(max_fec_packets),
      max_packet_overhead_(max_packet_overhead) {}
FecHeaderWriter::~FecHeaderWriter() = default;

qvutils::unique_ptr<ForwardErrorCorrection> ForwardErrorCorrection::CreateFlexfec(
    uint32_t ssrc, uint32_t protected_media_ssrc) {
  return qvutils::unique_ptr<ForwardErrorCorrection>(new ForwardErrorCorrection(
      qvutils::unique_ptr<FecHeaderReader>(new FlexfecHeaderReader()),
      qvutils::unique_ptr<FecHeaderWriter>(new FlexfecHeaderWriter()), ssrc, protected_media_ssrc));
}

ForwardErrorCorrection::ForwardErrorCorrection(qvutils::unique_ptr<FecHeaderReader> reader,
                                               qvutils::unique_ptr<FecHeaderWriter> writer,
                                               uint32_t ssrc, uint32_t protected_media_ssrc)
    : ssrc_(ssrc),
      protected_media_ssrc_(protected_media_ssrc),
      fec_header_reader_(std::move(reader)),
      fec_header_writer_(std::move(writer)) {
  // The mask buffers hold at most 48 rows of 48 packets.
  QV_CHECK(fec_header_writer_->MaxMediaPackets() <= internal::kUlpfecMaxMediaPackets, kFile);
  QV_CHECK(fec_header_writer_->MaxFecPackets() <= internal::kUlpfecMaxMediaPackets, kFile);
  QV_CHECK(fec_header_writer_->MaxPacketOverhead() <= kHeaderImageSize, kFile);
  memset(packet_masks_, 0, sizeof(packet_masks_));
  memset(tmp_packet_masks_, 0, sizeof(tmp_packet_masks_));
  memset(shape_masks_, 0, sizeof(shape_masks_));
  memset(media_bit_, 0, sizeof(media_bit_));
}

ForwardErrorCorrection::~ForwardErrorCorrection() = default;

int ForwardErrorCorrection::NumFecPackets(int num_media_packets, int protection_factor) {
  int num_fec_packets = (num_media_packets * protection_factor + (1 << 7)) >> 8;
  if (protection_factor > 0 && num_fec_packets == 0) num_fec_packets = 1;
  return num_fec_packets;
}

size_t ForwardErrorCorrection::MaxPacketOverhead() const {
  return fec_header_writer_->MaxPacketOverhead();
}

size_t ForwardErrorCorrection::MaxMediaPackets() const {
  return fec_header_writer_->MaxMediaPackets();
}

uint32_t ForwardErrorCorrection::ParseSsrc(const uint8_t* packet) {
  return ByteReader<uint32_t>::ReadBigEndian(packet + 8);
}

uint16_t ForwardErrorCorrection::ParseSequenceNumber(const uint8_t* packet) {
  return ByteReader<uint16_t>::ReadBigEndian(packet + 2);
}

int ForwardErrorCorrection::EncodeFec(const PacketList& media_packets, uint8_t protection_factor,
                                      int num_important_packets, bool use_unequal_protection,
                                      FecMaskType fec_mask_type, FecPacketList* fec_packets) {
  const size_t num_media_packets = media_packets.size();
  if (num_media_packets > fec_header_writer_->MaxMediaPackets()) return -1;
  // The list is walked once: its nodes are a chain of dependent loads.
  const Packet* packets[internal::kUlpfecMaxMediaPackets];
  uint16_t seq_nums[internal::kUlpfecMaxMediaPackets];
  size_t index = 0;
  // Consecutive sequence numbers (the usual case) put packet i at mask bit i.
  bool consecutive = true;
  for (const auto& packet : media_packets) {
    if (packet->length < kRtpHeaderSize || packet->length > kIpPacketSize) return -1;
    const uint16_t seq = SequenceNumberOf(packet->data);
    if (index > 0) consecutive &= seq == static_cast<uint16_t>(seq_nums[index - 1] + 1);
    seq_nums[index] = seq;
    packets[index++] = packet.get();
  }
  if (num_media_packets == 0) return 0;
  if (num_important_packets < 0 || static_cast<size_t>(num_important_packets) > num_media_packets)
    return -1;

  const size_t num_fec_packets =
      NumFecPackets(static_cast<int>(num_media_packets), protection_factor);
  if (num_fec_packets == 0) return 0;
  // A receiving engine never encodes: its buffers come with the first group.
  if (generated_fec_packets_.empty())
    generated_fec_packets_ = std::vector<Packet>(fec_header_writer_->MaxFecPackets());

  packet_mask_size_ = internal::PacketMaskSize(num_media_packets);
  const size_t mask_bytes = num_fec_packets * packet_mask_size_;
  // A stream's groups mostly share one shape: its masks are made once.
  const MaskShape shape{num_media_packets, num_fec_packets,
                        static_cast<size_t>(num_important_packets), use_unequal_protection,
                        fec_mask_type};
  if (!(shape_masks_valid_ && shape == shape_)) {
    internal::PacketMaskTable mask_table(fec_mask_type, num_media_packets);
    memset(shape_masks_, 0, mask_bytes);
    internal::GeneratePacketMasks(num_media_packets, num_fec_packets,
                                  static_cast<size_t>(num_important_packets),
                                  use_unequal_protection, &mask_table, shape_masks_);
    shape_ = shape;
    shape_masks_valid_ = true;
  }
  // The working copy: zero columns go in and long packets' bits come out.
  memcpy(packet_masks_, shape_masks_, mask_bytes);

  if (!consecutive) {
    const int num_mask_bits =
        InsertZerosInPacketMasks(seq_nums, num_media_packets, num_fec_packets);
    if (num_mask_bits < 0) return -1;
    packet_mask_size_ = internal::PacketMaskSize(static_cast<size_t>(num_mask_bits));
  }

  GenerateFecPayloads(packets, num_media_packets, consecutive, num_fec_packets, fec_packets);
  return 0;
}

int ForwardErrorCorrection::InsertZerosInPacketMasks(const uint16_t* seq_nums,
                                                     size_t num_media_packets,
                                                     size_t num_fec_packets) {
  const size_t max_bits = fec_header_writer_->MaxMediaPackets();
  // Where each packet lands: the distance of its sequence number from the
  // first. Numbers must strictly ascend within the mask's reach; anything else
  // (a relayed stream with repeats or reordering) would mislabel the mask.
  uint16_t prev_seq = seq_nums[0];
  size_t bit = 0;
  for (size_t index = 0; index < num_media_packets; ++index) {
    const uint16_t seq = seq_nums[index];
    if (index > 0) {
      const uint16_t step = static_cast<uint16_t>(seq - prev_seq);
      if (step == 0 || step >= max_bits) return -1;
      bit += step;
      if (bit >= max_bits) return -1;
    }
    media_bit_[index] = static_cast<uint8_t>(bit);
    prev_seq = seq;
  }
  const size_t num_bits = bit + 1;
  if (num_bits == num_media_packets) return static_cast<int>(num_media_packets);

  const size_t new_mask_bytes = internal::PacketMaskSize(num_bits);
  memset(tmp_packet_masks_, 0, num_fec_packets * new_mask_bytes);
  size_t new_bit = 0;
  for (size_t old_bit = 0; old_bit < num_media_packets; ++old_bit) {
    const size_t gap = media_bit_[old_bit] - new_bit;
    if (gap > 0) {
      internal::InsertZeroColumns(gap, tmp_packet_masks_, new_mask_bytes, num_fec_packets, new_bit);
      new_bit += gap;
    }
    internal::CopyColumn(tmp_packet_masks_, new_mask_bytes, packet_masks_, packet_mask_size_,
                         num_fec_packets, new_bit, old_bit);
    ++new_bit;
  }
  if (new_bit % 8 != 0) {
    // Left-align the columns of the last, partly filled byte.
    for (size_t row = 0; row < num_fec_packets; ++row) {
      uint8_t& byte = tmp_packet_masks_[row * new_mask_bytes + new_bit / 8];
      byte = static_cast<uint8_t>(byte << (7 - new_bit % 8));
    }
  }
  memcpy(packet_masks_, tmp_packet_masks_, num_fec_packets * new_mask_bytes);
  return static_cast<int>(new_bit);
}

size_t ForwardErrorCorrection::GenerateFecPayloads(const Packet* const* media_packets,
                                                   size_t num_media_packets, bool consecutive,
                                                   size_t num_fec_packets,
                                                   FecPacketList* fec_packets) {
  // The media packet at each mask bit (null at gaps and past the last), so
  // that each row costs only its set bits. Without gaps that is the list.
  const Packet* spread[internal::kUlpfecMaxMediaPackets];
  const Packet* const* at_bit = media_packets;
  size_t num_columns = num_media_packets;
  if (!consecutive) {
    num_columns = static_cast<size_t>(media_bit_[num_media_packets - 1]) + 1;
    memset(spread, 0, num_columns * sizeof(spread[0]));
    for (size_t i = 0; i < num_media_packets; ++i) spread[media_bit_[i]] = media_packets[i];
    at_bit = spread;
  }
  const uint32_t media_ssrc = ParseSsrc(media_packets[0]->data);
  const uint16_t seq_num_base = ParseSequenceNumber(media_packets[0]->data);

  uint64_t row_words[internal::kUlpfecMaxMediaPackets];
  uint64_t several_bits = 0;  // non-zero when some row covers several packets
  bool any_single_bit = false;
  for (size_t i = 0; i < num_fec_packets; ++i) {
    const uint64_t bits = RowBits(&packet_masks_[i * packet_mask_size_], packet_mask_size_);
    row_words[i] = bits;
    several_bits |= bits & (bits - 1);
    any_single_bit |= bits != 0 && (bits & (bits - 1)) == 0;
  }
  // What the header writer does to every FEC packet of this group, for the
  // rows of one packet.
  if (any_single_bit && !force_generic_rows_) {
    if (one_packet_headers_.get() == nullptr) {
      one_packet_headers_.reset(new OnePacketHeaders());
      memset(one_packet_headers_.get(), 0, sizeof(OnePacketHeaders));
    }
    fec_header_writer_->GroupHeaderImage(media_ssrc, seq_num_base, one_packet_headers_->group_keep,
                                         one_packet_headers_->group_fields);
  }
  if (several_bits == 0 && !force_generic_rows_) {
    // One packet per row, as at the highest rates. The whole of the next
    // row's packet is fetched while this one is copied: the copy then waits
    // on its destination lines only.
    for (size_t i = 0; i < num_fec_packets; ++i) {
      if (i + 1 < num_fec_packets && row_words[i + 1] != 0) {
        const size_t column = 63 - static_cast<size_t>(__builtin_ctzll(row_words[i + 1]));
        const Packet* next = column < num_columns ? at_bit[column] : nullptr;
        if (next != nullptr) {
          for (size_t offset = 0; offset < next->length; offset += 64)
            __builtin_prefetch(&next->data[offset]);
        }
      }
      if (row_words[i] == 0 || !OnePacketRow(i, row_words[i], at_bit, num_columns, fec_packets))
        generated_fec_packets_[i].length = 0;
    }
    return fec_packets->size();
  }
  return GenerateMixedRows(row_words, at_bit, num_columns, media_ssrc, seq_num_base,
                           num_fec_packets, fec_packets);
}

__attribute__((always_inline)) inline bool ForwardErrorCorrection::OnePacketRow(
    size_t i, uint64_t row_bits, const Packet* const* at_bit, size_t num_columns,
    FecPacketList* fec_packets) {
  const size_t column = 63 - static_cast<size_t>(__builtin_ctzll(row_bits));
  const Packet* media = column < num_columns ? at_bit[column] : nullptr;
  if (media == nullptr) return false;
  // A row with one bit is the same bytes whenever that bit comes back: its
  // header size and image are asked of the writer once per width and column.
  const size_t width = packet_mask_size_ > internal::kUlpfecPacketMaskSizeLBitClear;
  OnePacketHeaders& headers = *one_packet_headers_;
  uint16_t& header_size = headers.size[width][column];
  uint8_t* const image = headers.image[width][column];
  if (header_size == 0) {
    const uint8_t* row = &packet_masks_[i * packet_mask_size_];
    fec_header_writer_->MaskHeaderImage(row, packet_mask_size_, image);
    header_size = static_cast<uint16_t>(fec_header_writer_->FecHeaderSize(
        fec_header_writer_->MinPacketMaskSize(row, packet_mask_size_)));
  }
  const size_t payload_length = media->length - kRtpHeaderSize;
  if (header_size + payload_length > kIpPacketSize) return false;
  Words4 keep, fields, mask_fields;
  memcpy(&keep, headers.group_keep, sizeof(keep));
  memcpy(&fields, headers.group_fields, sizeof(fields));
  memcpy(&mask_fields, image, sizeof(mask_fields));
  Packet* fec_packet = &generated_fec_packets_[i];
  CopyOnePacket(*media, keep, fields | mask_fields, header_size, payload_length, fec_packet);
  fec_packets->push_back(fec_packet);
  return true;
}

size_t ForwardErrorCorrection::GenerateMixedRows(const uint64_t* row_words,
                                                 const Packet* const* at_bit, size_t num_columns,
                                                 uint32_t media_ssrc, uint16_t seq_num_base,
                                                 size_t num_fec_packets,
                                                 FecPacketList* fec_packets) {
  for (size_t i = 0; i < num_fec_packets; ++i) {
    Packet* fec_packet = &generated_fec_packets_[i];
    uint8_t* row = &packet_masks_[i * packet_mask_size_];
    if (i + 1 < num_fec_packets && (row_words[i + 1] & (row_words[i + 1] - 1)) != 0) {
      // The next row's first packets and header, fetched while this row is
      // copied: a large group does not stay in the first-level cache. (Rows
      // of one packet gained nothing from it.)
      int ahead = 0;
      for (uint64_t bits = row_words[i + 1]; bits != 0 && ahead < 4; bits &= bits - 1, ++ahead) {
        const size_t column = 63 - static_cast<size_t>(__builtin_ctzll(bits));
        if (column < num_columns && at_bit[column] != nullptr)
          __builtin_prefetch(at_bit[column]->data);
      }
      __builtin_prefetch(generated_fec_packets_[i + 1].data, 1);
    }
    const uint64_t row_bits = row_words[i];
    if (row_bits != 0 && (row_bits & (row_bits - 1)) == 0 && !force_generic_rows_ &&
        OnePacketRow(i, row_bits, at_bit, num_columns, fec_packets)) {
      continue;
    }
    size_t header_size = fec_header_writer_->FecHeaderSize(
        fec_header_writer_->MinPacketMaskSize(row, packet_mask_size_));
    // The covered packets, found once by walking the row's set bits. A
    // covered packet whose payload does not fit behind the header is left
    // out of this FEC packet; dropping the last bits may shrink the header.
    const Packet* covered[internal::kUlpfecMaxMediaPackets];
    size_t num_covered = 0;
    bool trimmed = false;
    for (uint64_t bits = row_bits; bits != 0; bits &= bits - 1) {
      const size_t bit = static_cast<size_t>(__builtin_ctzll(bits));
      const size_t column = 63 - bit;
      const Packet* media = column < num_columns ? at_bit[column] : nullptr;
      if (media == nullptr || header_size + media->length - kRtpHeaderSize > kIpPacketSize) {
        ClearMaskBit(row, column);
        trimmed = true;
      } else {
        covered[num_covered++] = media;
      }
    }
    if (num_covered == 0) {
      fec_packet->length = 0;
      continue;
    }
    if (trimmed) {
      header_size = fec_header_writer_->FecHeaderSize(
          fec_header_writer_->MinPacketMaskSize(row, packet_mask_size_));
    }

    // Only bytes that this encoding writes need to start at zero: the
    // header, and the payload up to the longest covered packet. Up to four
    // covered packets go in one pass over the payload bytes they all have,
    // the first pass writing them without reading; the longer ones' tails
    // follow one by one.
    memset(fec_packet->data, 0, header_size);
    uint8_t* payload = &fec_packet->data[header_size];
    size_t payload_end = 0;  // payload bytes written so far
    for (size_t k = num_covered; k > 0;) {
      const size_t count = k < 4 ? k : 4;
      const Packet* const* group = &covered[k - count];
      const bool first_pass = k == num_covered;
      k -= count;
      size_t common = kIpPacketSize;
      size_t longest = 0;
      for (size_t j = 0; j < count; ++j) {
        XorHeaders(*group[j], fec_packet);
        const size_t length = group[j]->length - kRtpHeaderSize;
        if (length < common) common = length;
        if (length > longest) longest = length;
      }
      QV_CHECK(header_size + longest <= sizeof(fec_packet->data), kFile);
      if (first_pass) {
        XorPayloadsInto<false>(payload, group, count, common);
        if (longest > common) memset(payload + common, 0, longest - common);
        payload_end = longest;
      } else {
        if (longest > payload_end) {
          memset(payload + payload_end, 0, longest - payload_end);
          payload_end = longest;
        }
        XorPayloadsInto<true>(payload, group, count, common);
      }
      for (size_t j = 0; j < count; ++j) {
        const size_t length = group[j]->length - kRtpHeaderSize;
        if (length > common) {
          XorBytes(payload + common, &group[j]->data[kRtpHeaderSize + common], length - common);
        }
      }
    }
    const size_t fec_length = header_size + payload_end;
    fec_packet->length = fec_length;
    // While its header is still in the cache.
    fec_header_writer_->FinalizeFecHeader(media_ssrc, seq_num_base, row, packet_mask_size_,
                                          fec_packet);
    fec_packets->push_back(fec_packet);
  }
  return fec_packets->size();
}

void ForwardErrorCorrection::XorHeaders(const Packet& src, Packet* dst) {
  // P, X, CC, M and PT; then the length of everything after the fixed header
  // stands in for the sequence number; then the timestamp. Never the SSRC.
  dst->data[0] ^= src.data[0];
  dst->data[1] ^= src.data[1];
  uint8_t length[2];
  ByteWriter<uint16_t>::WriteBigEndian(length, static_cast<uint16_t>(src.length - kRtpHeaderSize));
  dst->data[2] ^= length[0];
  dst->data[3] ^= length[1];
  for (int i = 4; i < 8; ++i) dst->data[i] ^= src.data[i];
}

void ForwardErrorCorrection::XorPayloads(const Packet& src, size_t payload_length,
                                         size_t dst_offset, Packet* dst) {
  QV_CHECK(dst_offset + payload_length <= sizeof(dst->data), kFile);
  QV_CHECK(kRtpHeaderSize + payload_length <= sizeof(src.data), kFile);
  XorBytes(&dst->data[dst_offset], &src.data[kRtpHeaderSize], payload_length);
}

}  // namespace qvrtc
