// Telephone events (RFC 4733) announced by received packets, ordered by
// start time, with the repeated packets of each event merged.
#ifndef QV_NETEQ_DTMF_BUFFER_H_
#define QV_NETEQ_DTMF_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <list>

namespace qvrtc_webrtc {

struct DtmfEvent {
  uint32_t timestamp = 0;
  int event_no = 0;  // 0-9 digits, 10 '*', 11 '#', 12-15 A-D
  int volume = 0;    // dB below 0 dBm0
  int duration = 0;  // timestamp units so far
  bool end_bit = false;

  DtmfEvent() = default;
  DtmfEvent(uint32_t ts, int ev, int vol, int dur, bool end)
      : timestamp(ts), event_no(ev), volume(vol), duration(dur), end_bit(end) {}
};

class DtmfBuffer {
 public:
  enum BufferReturnCodes {
    kOK = 0,
    kInvalidPointer,
    kPayloadTooShort,
    kInvalidEventParameters,
    kInvalidSampleRate,
  };

  explicit DtmfBuffer(int fs_hz);
  virtual ~DtmfBuffer();
  DtmfBuffer(const DtmfBuffer&) = delete;
  DtmfBuffer& operator=(const DtmfBuffer&) = delete;

  virtual void Flush();
  // Reads the first event of a payload; bytes beyond it are ignored.
  static int ParseEvent(uint32_t rtp_timestamp, const uint8_t* payload, size_t payload_length_bytes,
                        DtmfEvent* event);
  virtual int InsertEvent(const DtmfEvent& event);
  // Whether an event plays at `current_timestamp`; removes events that are
  // over. `event` may be null.
  virtual bool GetEvent(uint32_t current_timestamp, DtmfEvent* event);
  virtual size_t Length() const;
  virtual bool Empty() const;
  virtual int SetSampleRate(int fs_hz);

 private:
  static bool CompareEvents(const DtmfEvent& a, const DtmfEvent& b);
  static bool SameEvent(const DtmfEvent& a, const DtmfEvent& b);
  bool MergeEvents(std::list<DtmfEvent>::iterator it, const DtmfEvent& event);

  // How long an event without end bit may play beyond its announced
  // duration (70 ms), and one output block (10 ms), in samples.
  int max_extrapolation_samples_ = 0;
  int frame_len_samples_ = 0;
  std::list<DtmfEvent> buffer_;
};

}  // namespace qvrtc_webrtc

#endif  // QV_NETEQ_DTMF_BUFFER_H_
