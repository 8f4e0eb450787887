// The RTP packer of one local stream (main, screen share or small video):
// encoded frames in, RTP packets of at most 1500 bytes out through the
// session manager's input callback with their data type (0 video or
// pre-packed RTP, 2 audio, -1 the stream header).
//
//   CMoxSysTsm tsm(manager);
//   tsm.Init(header, sizeof(header), mode, OnPacket, kMoxStreamRoleMain, 0);
//   tsm.InputVideoData(frame);   // OnPacket(packet, length, 0, ...) per packet
#ifndef LIBMOX_SRC_MOX_SYS_TSM_H_
#define LIBMOX_SRC_MOX_SYS_TSM_H_

#include <stdint.h>

#include <memory>

#include "libmox/src/mox_rtp_packers.h"
#include "mox_client.h"

// Audio formats of the packers, as the audio description names them.
enum MoxAudioFormat : uint16_t {
  kMoxAudioG711U = 1,
  kMoxAudioG711A = 2,
  kMoxAudioAac = 7,
  kMoxAudioOpus = 10,
};

enum StreamRole : unsigned {
  kMoxStreamRoleMain = 1,
  kMoxStreamRoleSmall = 2,
  kMoxStreamRoleShare = 3,
};

// Data types handed to the callback.
enum MoxPackedType : int {
  kMoxPackedHeader = -1,
  kMoxPackedVideo = 0,  // and pre-packed RTP of a video stream
  kMoxPackedAudio = 2,
};

inline constexpr size_t kMoxMediaHeaderSize = 40;

class CMoxSysTsm {
 public:
  using OutputCallback = void (*)(unsigned char* data, unsigned length, int data_type,
                                  unsigned client_id, unsigned role, unsigned transfer_type,
                                  void* user);

  // `manager` is handed to every callback; without one nothing is sent.
  explicit CMoxSysTsm(void* manager);
  CMoxSysTsm(const CMoxSysTsm&) = delete;
  CMoxSysTsm& operator=(const CMoxSysTsm&) = delete;

  // Only the first call has an effect; always 1. Takes the audio format from
  // the media header's audio codec (16 bits at offset 12, little-endian).
  int Init(const uint8_t* header, unsigned length, uint8_t mode, OutputCallback callback,
           unsigned role, unsigned transfer_type);
  // With mode 1 the format and the audio steps come from `info`; otherwise
  // the format is mapped again from the media header.
  void SetAudioInfo(std::shared_ptr<Audio_Info>& info);

  // 0, or the video packer's 1 (no start code), or -1 for a refused packet.
  int InputVideoData(const SMoxInputVideoData& frame);
  int InputData(const uint8_t* data, unsigned length, uint32_t timestamp,
                MOX_CLIENT_STREAM_TYPE type);
  int InputData(const SMoxInputAudioData& frame);

  void SetClientId(unsigned client_id) { m_uClientId = client_id; }
  unsigned ClientId() const { return m_uClientId; }
  uint16_t AudioFormat() const { return sAudioFormat; }
  uint32_t AudioFrameInterval() const { return uAFrameInterval; }

 private:
  static void OutputCallbackOf(unsigned char* packet, unsigned length, void* user);
  void Output(unsigned char* packet, unsigned length, int data_type);
  // Pre-packed RTP and stream headers pass as they are.
  int PassThrough(const uint8_t* data, unsigned length, int data_type);
  int PackVideo(const uint8_t* data, unsigned length, uint32_t timestamp_ms, int rotation);
  int TtsInputData(const uint8_t* data, unsigned length, uint32_t timestamp);
  int TtsInputData(const SMoxInputAudioData& frame);
  // The header's audio codec as a format, or 0 when it names none of ours.
  uint16_t HeaderAudioFormat() const;

  H264RtpCode m_oVideoRtpCode;
  uint16_t sAudioFormat = kMoxAudioAac;
  uint32_t uAFrameInterval = 1024;
  unsigned m_uClientId = 0;
  void* m_pManager;
  uint8_t m_szOnlyTalk = 0;
  unsigned m_uStreamRole = kMoxStreamRoleMain;
  uint8_t m_szHeader[kMoxMediaHeaderSize] = {};
  CMoxAacRtpPacket m_oAacRtpPacket;
  CAudioRtpPacket m_oAudioRtpPacket;
  OutputCallback m_pCallback = nullptr;
  unsigned m_uTransferType = 0;
  bool m_bInit = false;
};

#endif  // LIBMOX_SRC_MOX_SYS_TSM_H_
