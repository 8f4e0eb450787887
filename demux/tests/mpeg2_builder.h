// Program and transport stream pieces for the engine tests, written from
// ISO/IEC 13818-1: pack headers, PES packets, program stream maps, TS
// packets, PAT and PMT sections.
#ifndef QV_DEMUX_TESTS_MPEG2_BUILDER_H_
#define QV_DEMUX_TESTS_MPEG2_BUILDER_H_

#include <stdint.h>

#include <vector>

#include "stream_builder.h"

namespace qv::demux::testing {

// The MPEG-2 CRC-32, bit by bit (polynomial 0x04C11DB7, no reflection).
inline uint32_t Mpeg2Crc(const uint8_t* p, size_t n) {
  // The register starts at all ones and gets no final inversion, so running this over data
  // followed by its own CRC, high byte first, gives zero.
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= static_cast<uint32_t>(p[i]) << 24;
    for (int k = 0; k < 8; ++k) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  return crc;
}

inline void Put16(Bytes* b, uint32_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}

// A pack header with the SCR (90 kHz) and the stuffing bytes given.
inline Bytes PackHeader(uint64_t scr, const Bytes& stuffing = {}) {
  // The 33 SCR bits are split 3, 2, 8, 5, 2, 8, 5 around marker bits: 90000 gives 44 00 16 FC 84.
  // The last byte holds the stuffing length in its low three bits, so stuffing may have at most 7
  // bytes; a size of 8 would vanish into 0xF8 and read as 0.
  Bytes p = {0,
             0,
             1,
             0xBA,
             static_cast<uint8_t>(0x44 | ((scr >> 27) & 0x38) | ((scr >> 28) & 3)),
             static_cast<uint8_t>(scr >> 20),
             static_cast<uint8_t>(((scr >> 12) & 0xF8) | 4 | ((scr >> 13) & 3)),
             static_cast<uint8_t>(scr >> 5),
             static_cast<uint8_t>(((scr << 3) & 0xF8) | 4),
             0x01,
             0x01,
             0x89,
             0xC3,
             static_cast<uint8_t>(0xF8 | stuffing.size())};
  Append(&p, stuffing);
  return p;
}

// Splits 33 bits as 3, 8, 7, 8, 7, with a marker bit set after the first, third and fifth group:
// prefix 2 and 90000 give 21 00 05 BF 21.
inline void PutTimestamp(Bytes* b, uint8_t prefix, uint64_t t) {
  b->push_back(static_cast<uint8_t>((prefix << 4) | ((t >> 29) & 0x0E) | 1));
  b->push_back(static_cast<uint8_t>(t >> 22));
  b->push_back(static_cast<uint8_t>(((t >> 14) & 0xFE) | 1));
  b->push_back(static_cast<uint8_t>(t >> 7));
  b->push_back(static_cast<uint8_t>((t << 1) | 1));
}

// A PES packet; pts/dts in 90 kHz, negative for none; `extra` header bytes
// after the time stamps. length_field 0 in a TS means unbounded.
inline Bytes Pes(uint8_t id, int64_t pts, int64_t dts, const Bytes& payload,
                 const Bytes& extra = {}, bool unbounded = false) {
  // Collected first, because the header length byte and the packet length both need its size.
  Bytes h;
  uint8_t flags = 0;
  if (pts >= 0) {
    flags = 0x80;
    PutTimestamp(&h, dts >= 0 ? 3 : 2, static_cast<uint64_t>(pts));
  }
  // A DTS given without a PTS is left out, since the standard forbids that flag combination.
  if (pts >= 0 && dts >= 0) {
    flags = 0xC0;
    PutTimestamp(&h, 1, static_cast<uint64_t>(dts));
  }
  Append(&h, extra);
  Bytes p = {0, 0, 1, id};
  // Counts what follows the length field: two flag bytes, the header length byte, the header and
  // the payload. A lone PTS with three payload bytes gives 3 + 5 + 3 = 11.
  const size_t length = 3 + h.size() + payload.size();
  Put16(&p, unbounded ? 0 : length);
  p.push_back(0x84);
  p.push_back(flags);
  p.push_back(static_cast<uint8_t>(h.size()));
  Append(&p, h);
  Append(&p, payload);
  return p;
}

struct MapEntry {
  uint8_t type;
  uint8_t id;
  Bytes descriptors;
};

inline Bytes ProgramStreamMap(const std::vector<MapEntry>& entries, const Bytes& program = {}) {
  Bytes es;
  for (const MapEntry& e : entries) {
    es.push_back(e.type);
    es.push_back(e.id);
    Put16(&es, e.descriptors.size());
    Append(&es, e.descriptors);
  }
  Bytes m = {0, 0, 1, 0xBC, 0, 0, 0xE0, 0xFF};
  Put16(&m, program.size());
  Append(&m, program);
  Put16(&m, es.size());
  Append(&m, es);
  // The bytes after the length field plus the CRC still to come: one entry without descriptors
  // gives 16 - 6 + 4 = 14. Stored before the CRC is taken, because the CRC covers it.
  const size_t length = m.size() - 6 + 4;
  m[4] = static_cast<uint8_t>(length >> 8);
  m[5] = static_cast<uint8_t>(length);
  const uint32_t crc = Mpeg2Crc(m.data(), m.size());
  for (int i = 3; i >= 0; --i) m.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return m;
}

// A 188-byte TS packet; the payload is padded with an adaptation field of
// stuffing when shorter than 184 bytes. control 2: adaptation field only.
inline Bytes TsPacket(uint32_t pid, bool unit_start, const Bytes& payload, uint8_t counter = 0,
                      uint32_t control = 1) {
  Bytes p = {0x47, static_cast<uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8)),
             static_cast<uint8_t>(pid), 0};
  if (control == 2) {
    p[3] = static_cast<uint8_t>(0x20 | (counter & 15));
    p.push_back(183);
    p.push_back(0);
    p.resize(188, 0xFF);
    return p;
  }
  const size_t room = 184;
  if (payload.size() < room) {
    p[3] = static_cast<uint8_t>(0x30 | (counter & 15));
    // The field length leaves out its own byte: 3 payload bytes give 180, which is one flags byte
    // and 179 of stuffing. With 183 payload bytes it is 0 and the flags byte is absent too.
    const size_t field = room - payload.size() - 1;
    p.push_back(static_cast<uint8_t>(field));
    if (field > 0) {
      p.push_back(0);
      p.resize(p.size() + field - 1, 0xFF);
    }
  } else {
    p[3] = static_cast<uint8_t>(0x10 | (counter & 15));
  }
  // Payload beyond 184 bytes is cut off, so the caller must split longer data over several
  // packets.
  p.insert(p.end(), payload.begin(),
           payload.begin() + (payload.size() < room ? payload.size() : room));
  return p;
}

// A PSI section behind its pointer field, with a CRC.
inline Bytes Section(uint8_t table_id, uint32_t extension, const Bytes& body) {
  Bytes s = {0, table_id, 0xB0, 0};
  Put16(&s, extension);
  s.push_back(0xC1);
  s.push_back(0);
  s.push_back(0);
  Append(&s, body);
  // The pointer, table id and length bytes are not counted but the CRC is: a PAT with one program
  // gives 13 - 4 + 4 = 13.
  const size_t length = s.size() - 4 + 4;
  s[2] = static_cast<uint8_t>(0xB0 | (length >> 8));
  s[3] = static_cast<uint8_t>(length);
  // Starts at the table id, because the pointer field is not part of the section.
  const uint32_t crc = Mpeg2Crc(s.data() + 1, s.size() - 1);
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return s;
}

inline Bytes Pat(const std::vector<std::pair<uint32_t, uint32_t>>& programs) {
  Bytes body;
  for (const auto& [number, pid] : programs) {
    Put16(&body, number);
    // Sets the three reserved bits above the 13-bit PID: 0x62 is written as E0 62.
    Put16(&body, 0xE000 | pid);
  }
  return Section(0, 1, body);
}

struct PmtEntry {
  uint8_t type;
  uint32_t pid;
  Bytes descriptors;
};

inline Bytes Pmt(uint32_t program, uint32_t pcr_pid, const std::vector<PmtEntry>& entries,
                 const Bytes& program_descriptors = {}) {
  Bytes body;
  Put16(&body, 0xE000 | pcr_pid);
  Put16(&body, 0xF000 | program_descriptors.size());
  Append(&body, program_descriptors);
  for (const PmtEntry& e : entries) {
    body.push_back(e.type);
    Put16(&body, 0xE000 | e.pid);
    Put16(&body, 0xF000 | e.descriptors.size());
    Append(&body, e.descriptors);
  }
  return Section(2, program, body);
}

}  // namespace qv::demux::testing

#endif  // QV_DEMUX_TESTS_MPEG2_BUILDER_H_
