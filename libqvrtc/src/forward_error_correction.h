// The XOR-parity engine behind FlexFEC.
//
// Sending: EncodeFec turns a group of media RTP packets (in sequence order,
// gaps allowed) into FEC packets, each the XOR of the headers and payloads of
// the media packets its mask row covers; the header writer then lays out the
// FEC header. Receiving: DecodeFec takes every received media and FEC packet
// of one protected stream and rebuilds a lost media packet whenever a FEC
// packet misses exactly one of its packets (forward_error_correction.cc and
// fec_recovery.cc).
//
//   auto fec = ForwardErrorCorrection::CreateFlexfec(fec_ssrc, media_ssrc);
//   ForwardErrorCorrection::FecPacketList out;
//   fec->EncodeFec(media, 128, 0, false, kFecMaskRandom, &out);
//
//   ForwardErrorCorrection::RecoveredPacketList recovered;
//   fec->DecodeFec(received, &recovered);  // entries with !returned are new
//
// Not thread-safe: one engine lives on one thread (the runtime loop).
#ifndef LIBQVRTC_SRC_FORWARD_ERROR_CORRECTION_H_
#define LIBQVRTC_SRC_FORWARD_ERROR_CORRECTION_H_

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <vector>

#include "libqvrtc/src/forward_error_correction_internal.h"
#include "libqvrtc/src/neteq/rtc_base/ref_count.h"
#include "libqvrtc/src/neteq/sequence_order.h"
#include "qvutils/smart_ptr/unique_ptr.h"

namespace qvrtc {

class FecHeaderReader;
class FecHeaderWriter;

// How a group is protected.
struct FecProtectionParams {
  // FEC packets per media packet, times 256 (0 to 255 in use).
  int fec_rate = 0;
  // Frames after which a group closes at the latest.
  int max_fec_frames = 0;
  FecMaskType fec_mask_type = kFecMaskRandom;
};

class ForwardErrorCorrection {
 public:
  // Largest packet (media or FEC) the engine holds.
  static constexpr size_t kIpPacketSize = 1500;
  static constexpr size_t kRtpHeaderSize = 12;
  // Largest RTP payload a FEC packet may carry: a whole packet minus its
  // own RTP header.
  static constexpr size_t kMaxFecPayloadSize = kIpPacketSize - kRtpHeaderSize;

  // One packet buffer. Shared holders keep it through scoped_refptr; the
  // count is plain because every user runs on one thread.
  class Packet {
   public:
    Packet();
    virtual ~Packet();
    Packet(const Packet&) = delete;
    Packet& operator=(const Packet&) = delete;

    // Return the new count; Release deletes the packet when it reaches 0.
    virtual int32_t AddRef();
    virtual int32_t Release();

    size_t length = 0;
    uint8_t data[kIpPacketSize];

   private:
    int32_t ref_count_ = 0;
  };

  // The common front of the receiving records: ordered by sequence number,
  // modulo 2^16.
  class SortablePacket {
   public:
    struct LessThan {
      template <typename S, typename T>
      bool operator()(const S& first, const T& second) const {
        return qvrtc_webrtc::IsNewerSequenceNumber(second->seq_num, first->seq_num);
      }
    };

    uint32_t ssrc = 0;
    uint16_t seq_num = 0;
  };

  // A media packet (the whole RTP packet) or a FEC packet (its RTP payload
  // only) as handed to DecodeFec.
  class ReceivedPacket : public SortablePacket {
   public:
    bool is_fec = false;
    qvrtc_rtc::scoped_refptr<Packet> pkt;
  };

  // A media packet at hand: received (was_recovered false) or rebuilt here.
  class RecoveredPacket : public SortablePacket {
   public:
    bool was_recovered = false;
    // Already handed out to the user of the engine.
    bool returned = false;
    qvrtc_rtc::scoped_refptr<Packet> pkt;
  };

  // A media packet covered by a received FEC packet; pkt is null while it is
  // missing.
  class ProtectedPacket : public SortablePacket {
   public:
    qvrtc_rtc::scoped_refptr<Packet> pkt;
  };
  // Ascending sequence numbers, in mask order.
  using ProtectedPacketList = std::vector<ProtectedPacket>;

  // A received FEC packet with its header read (the header reader fills the
  // fields below protected_packets; seq_num is the FEC packet's own).
  class ReceivedFecPacket : public SortablePacket {
   public:
    ProtectedPacketList protected_packets;
    size_t fec_header_size = 0;
    uint32_t protected_ssrc = 0;
    uint16_t seq_num_base = 0;
    size_t packet_mask_offset = 0;
    size_t packet_mask_size = 0;
    size_t protection_length = 0;
    qvrtc_rtc::scoped_refptr<Packet> pkt;
  };

  using PacketList = std::list<qvutils::unique_ptr<Packet>>;
  // The FEC packets of one encoding: the engine's own buffers, valid until
  // the next encoding. A vector, so that a kept one costs no allocation.
  using FecPacketList = std::vector<Packet*>;
  // Kept in ascending sequence order, at most MaxMediaPackets() entries.
  using RecoveredPacketList = std::list<qvutils::unique_ptr<RecoveredPacket>>;
  using ReceivedFecPacketList = std::list<qvutils::unique_ptr<ReceivedFecPacket>>;

  // An engine with the FlexFEC header reader and writer.
  static qvutils::unique_ptr<ForwardErrorCorrection> CreateFlexfec(uint32_t ssrc,
                                                                   uint32_t protected_media_ssrc);

  ForwardErrorCorrection(qvutils::unique_ptr<FecHeaderReader> fec_header_reader,
                         qvutils::unique_ptr<FecHeaderWriter> fec_header_writer, uint32_t ssrc,
                         uint32_t protected_media_ssrc);
  virtual ~ForwardErrorCorrection();
  ForwardErrorCorrection(const ForwardErrorCorrection&) = delete;
  ForwardErrorCorrection& operator=(const ForwardErrorCorrection&) = delete;

  // Builds the FEC packets of one group. `media_packets` are whole RTP packets
  // in sequence order, spanning at most 48 sequence numbers. On success (0)
  // `fec_packets` (empty on entry) points into the engine's own buffers, valid
  // until the next EncodeFec; it may stay empty. -1, with nothing produced:
  // more than 48 packets, a packet shorter than an RTP header, or sequence
  // numbers that repeat, go backwards or span more than 48.
  //
  // A FEC packet holds its header plus the longest payload it covers in
  // kIpPacketSize bytes: a media packet too long for that is left out of that
  // FEC packet's mask, and a FEC packet left with nothing to cover is dropped.
  int EncodeFec(const PacketList& media_packets, uint8_t protection_factor,
                int num_important_packets, bool use_unequal_protection, FecMaskType fec_mask_type,
                FecPacketList* fec_packets);

  // FEC packets for m media packets at a rate of r / 256, rounded, but at
  // least one for a non-zero rate.
  static int NumFecPackets(int num_media_packets, int protection_factor);

  // Largest FEC header the writer produces.
  size_t MaxPacketOverhead() const;
  // Most media packets one group (and one FEC packet) covers.
  size_t MaxMediaPackets() const;

  // Rows covering a single packet take the general path too (tests compare
  // the two).
  void ForceGenericRowsForTesting(bool generic) { force_generic_rows_ = generic; }

  // Header fields of a whole RTP packet (at least 12 bytes).
  static uint32_t ParseSsrc(const uint8_t* packet);
  static uint16_t ParseSequenceNumber(const uint8_t* packet);

  // Takes one received packet of the protected stream and rebuilds what it
  // can into `recovered_packets`, which the caller keeps between calls (one
  // list per engine). Hostile input is refused silently.
  void DecodeFec(const ReceivedPacket& received_packet, RecoveredPacketList* recovered_packets);

 private:
  // Encoding.
  int InsertZerosInPacketMasks(const uint16_t* seq_nums, size_t num_media_packets,
                               size_t num_fec_packets);
  // `consecutive`: media packet i sits at mask bit i (else media_bit_ says).
  size_t GenerateFecPayloads(const Packet* const* media_packets, size_t num_media_packets,
                             bool consecutive, size_t num_fec_packets, FecPacketList* fec_packets);
  // Groups with rows of several packets; rows of one take OnePacketRow.
  size_t GenerateMixedRows(const uint64_t* row_words, const Packet* const* at_bit,
                           size_t num_columns, uint32_t media_ssrc, uint16_t seq_num_base,
                           size_t num_fec_packets, FecPacketList* fec_packets);
  // Row i covering one packet (row_bits has one bit) as a copy of it; false
  // when there is no packet at that bit or it does not fit behind the header.
  bool OnePacketRow(size_t i, uint64_t row_bits, const Packet* const* at_bit, size_t num_columns,
                    FecPacketList* fec_packets);
  static void XorHeaders(const Packet& src, Packet* dst);
  static void XorPayloads(const Packet& src, size_t payload_length, size_t dst_offset, Packet* dst);

  // Decoding (fec_recovery.cc).
  void InsertPacket(const ReceivedPacket& received_packet, RecoveredPacketList* recovered_packets);
  void InsertMediaPacket(RecoveredPacketList* recovered_packets,
                         const ReceivedPacket& received_packet);
  void UpdateCoveringFecPackets(const RecoveredPacket& packet);
  void InsertFecPacket(const RecoveredPacketList& recovered_packets,
                       const ReceivedPacket& received_packet);
  static void AssignRecoveredPackets(const RecoveredPacketList& recovered_packets,
                                     ReceivedFecPacket* fec_packet);
  void AttemptRecovery(RecoveredPacketList* recovered_packets);
  static int NumCoveredPacketsMissing(const ReceivedFecPacket& fec_packet);
  static bool RecoverPacket(const ReceivedFecPacket& fec_packet, RecoveredPacket* recovered_packet);
  static bool StartPacketRecovery(const ReceivedFecPacket& fec_packet,
                                  RecoveredPacket* recovered_packet);
  static bool FinishPacketRecovery(const ReceivedFecPacket& fec_packet,
                                   RecoveredPacket* recovered_packet);
  void DiscardOldRecoveredPackets(RecoveredPacketList* recovered_packets);
  // Puts a packet into the ascending list; false (nothing added) when its
  // sequence number is there already.
  static bool InsertSorted(RecoveredPacketList* recovered_packets,
                           qvutils::unique_ptr<RecoveredPacket> packet);

  const uint32_t ssrc_;
  const uint32_t protected_media_ssrc_;
  qvutils::unique_ptr<FecHeaderReader> fec_header_reader_;
  qvutils::unique_ptr<FecHeaderWriter> fec_header_writer_;

  // MaxFecPackets() buffers, reused by every encoding.
  std::vector<Packet> generated_fec_packets_;
  ReceivedFecPacketList received_fec_packets_;

  // What the masks of a group depend on.
  struct MaskShape {
    size_t num_media_packets;
    size_t num_fec_packets;
    size_t num_important_packets;
    bool use_unequal_protection;
    FecMaskType fec_mask_type;
    bool operator==(const MaskShape&) const = default;
  };
  // The masks of the last group's shape, before zero columns go in.
  MaskShape shape_{};
  bool shape_masks_valid_ = false;
  uint8_t shape_masks_[internal::kFecMaxMaskBytes];
  uint8_t packet_masks_[internal::kFecMaxMaskBytes];
  uint8_t tmp_packet_masks_[internal::kFecMaxMaskBytes];
  size_t packet_mask_size_ = 0;
  bool force_generic_rows_ = false;
  // Header images (FecHeaderWriter) are held in one 32-byte register.
  static constexpr size_t kHeaderImageSize = 32;
  struct OnePacketHeaders {
    // What the writer does to every FEC packet of the group being encoded.
    alignas(32) uint8_t group_keep[kHeaderImageSize];
    alignas(32) uint8_t group_fields[kHeaderImageSize];
    // The header of a row covering one packet, by row width (2 or 6 bytes)
    // and column: its mask's image and its size (0 until first needed).
    alignas(32) uint8_t image[2][internal::kUlpfecMaxMediaPackets][kHeaderImageSize];
    uint16_t size[2][internal::kUlpfecMaxMediaPackets];
  };
  // Made with the first row of one packet (most streams never have one).
  qvutils::unique_ptr<OnePacketHeaders> one_packet_headers_;
  // Bit of the mask row that each media packet of a group with sequence
  // gaps occupies (without gaps, packet i is at bit i).
  uint8_t media_bit_[internal::kUlpfecMaxMediaPackets];
};

// Reads the FEC header of a received FEC packet. Implementations know the
// layout; the engine knows only the fields of ReceivedFecPacket.
class FecHeaderReader {
 public:
  virtual ~FecHeaderReader();

  size_t MaxMediaPackets() const { return max_media_packets_; }
  size_t MaxFecPackets() const { return max_fec_packets_; }

  // Fills the header fields of the record from its packet and leaves the
  // compact packet mask at packet_mask_offset. False: drop the packet.
  virtual bool ReadFecHeader(ForwardErrorCorrection::ReceivedFecPacket* fec_packet) const = 0;

 protected:
  FecHeaderReader(size_t max_media_packets, size_t max_fec_packets);

 private:
  const size_t max_media_packets_;
  const size_t max_fec_packets_;
};

// Lays out the FEC header of a freshly generated FEC packet.
class FecHeaderWriter {
 public:
  virtual ~FecHeaderWriter();

  size_t MaxMediaPackets() const { return max_media_packets_; }
  size_t MaxFecPackets() const { return max_fec_packets_; }
  size_t MaxPacketOverhead() const { return max_packet_overhead_; }

  // The compact mask length the header needs for this row.
  virtual size_t MinPacketMaskSize(const uint8_t* packet_mask, size_t packet_mask_size) const = 0;
  // Header bytes for a compact mask of that length.
  virtual size_t FecHeaderSize(size_t packet_mask_size) const = 0;
  // Writes the header around the recovery fields and payload already in place.
  virtual void FinalizeFecHeader(uint32_t media_ssrc, uint16_t seq_num_base,
                                 const uint8_t* packet_mask, size_t packet_mask_size,
                                 ForwardErrorCorrection::Packet* fec_packet) const = 0;

  // FinalizeFecHeader in parts, for a caller that writes many headers of one
  // group: the first MaxPacketOverhead() bytes of a finished header are
  // (what the caller wrote & keep) | group | image, where keep and group are
  // made once per group and image once per mask row. Each array holds
  // MaxPacketOverhead() bytes.
  virtual void GroupHeaderImage(uint32_t media_ssrc, uint16_t seq_num_base, uint8_t* keep,
                                uint8_t* group) const = 0;
  virtual void MaskHeaderImage(const uint8_t* packet_mask, size_t packet_mask_size,
                               uint8_t* image) const = 0;

 protected:
  FecHeaderWriter(size_t max_media_packets, size_t max_fec_packets, size_t max_packet_overhead);

 private:
  const size_t max_media_packets_;
  const size_t max_fec_packets_;
  const size_t max_packet_overhead_;
};

}  // namespace qvrtc

#endif  // LIBQVRTC_SRC_FORWARD_ERROR_CORRECTION_H_
