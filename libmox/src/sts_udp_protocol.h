// UDP signalling messages of the reliable-UDP signalling link: a 16-byte head
// ('$', type, body length, sequence, session, flags) and a body of attributes,
// wrapped in an ECDH package when the link has a crypto adapter. The client
// writes hello requests, re-authentication answers and transfer-information
// pieces, and reads hello answers, re-authentication requests and pieces.
#ifndef LIBMOX_SRC_STS_UDP_PROTOCOL_H_
#define LIBMOX_SRC_STS_UDP_PROTOCOL_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

class MoxEcdhEncrypt;

enum EnUdpMsgType : uint8_t {
  kUdpHelloReq = 1,
  kUdpHelloRsp = 2,
  kUdpReAuthReq = 3,
  kUdpReAuthRsp = 4,
  kUdpTransInfo = 5,
};

struct EnUdpHelloReq {
  uint32_t m_uSeq = 0;
  std::string m_strRoomId;  // 1: decimal text
};

struct EnUdpHelloRsp {
  std::string m_strSignature;   // 1
  std::string m_strServerInfo;  // 2
  uint16_t m_sPort = 0;         // 3: signalling stream port
  uint32_t m_uTimeOut = 0;      // 4: media time-out, ms
  uint32_t m_uRoomId = 0;       // 5
  uint32_t m_uClientId = 0;     // 6
};

struct EnUdpReAuthReq {
  uint32_t m_uLastSeq = 0;     // 1: the last sequence the server received
  std::string m_strSignature;  // 2
};

struct EnUdpReAuthRsp {
  uint32_t m_uSeq = 0;
  uint32_t m_uValue = 0;                          // 1 (4 bytes)
  std::string m_strText = "I'm Ok, talk again!";  // 2
};

struct EnUdpTransInfo {
  std::string m_strPiece;  // 1: a piece of one binary signalling message
  bool m_bLast = true;     // the message's final piece
};

inline constexpr size_t kUdpHeadSize = 16;
inline constexpr uint8_t kUdpLastPiece = 0x40;
// The link cuts outgoing signalling messages into pieces of at most this.
inline constexpr size_t kUdpMaxPiece = 50000;

class StsUdpProtocol {
 public:
  struct Udp_Addition_Head {
    uint8_t m_cMarker = 0;
    uint8_t m_cType = 0;
    uint16_t m_sLength = 0;
    uint32_t m_uSeq = 0;
    uint32_t m_uSession = 0;
    uint8_t m_cFlags6 = 0;  // bits 0..5
    uint8_t m_cLast = 0;    // bit 6
    uint8_t m_cBit7 = 0;
    uint8_t m_cReserved[3] = {};
  };

  static StsUdpProtocol& Instance();

  // The process-wide sequence, taken with post-increment.
  uint32_t NextSequence() { return sequence_.fetch_add(1, std::memory_order_relaxed); }

  // Each replaces `out`. With an adapter the body is wrapped (hello: request
  // package; others: data package); when wrapping fails, the head alone. A
  // wrapped body over 65535 bytes is refused: `out` empty, false.
  bool SerializeHelloReq(const EnUdpHelloReq& req, std::string& out,
                         const std::shared_ptr<MoxEcdhEncrypt>& crypt);
  bool SerializeReAuthRsp(const EnUdpReAuthRsp& rsp, unsigned session, std::string& out,
                          const std::shared_ptr<MoxEcdhEncrypt>& crypt);
  // Takes the next sequence itself.
  bool SerializeTransInfo(unsigned session, const EnUdpTransInfo& info, std::string& out,
                          const std::shared_ptr<MoxEcdhEncrypt>& crypt);
  // One signalling message as type-5 messages of at most kUdpMaxPiece bytes
  // each; only the last is flagged.
  std::vector<std::string> SerializeTransInfoPieces(unsigned session, const std::string& message,
                                                    const std::shared_ptr<MoxEcdhEncrypt>& crypt);

  // 1 when a whole message starts at `data` (`skip` 0); 0 otherwise: with
  // `skip` the bytes before the next '$' to drop, or 0 when more bytes must
  // come.
  int ParseMsgIsValid(const char* data, unsigned length, unsigned& skip, Udp_Addition_Head& head);
  // True when at least one attribute was read; fields read before a fault stay.
  bool ParseUdpMessage(const char* body, unsigned length, EnUdpHelloRsp& rsp);
  bool ParseUdpMessage(const char* body, unsigned length, EnUdpReAuthReq& req);
  // The tag-1 values are appended to the piece.
  bool ParseUdpMessage(const char* body, unsigned length, EnUdpTransInfo& info);

 private:
  StsUdpProtocol() = default;
  bool Finish(std::string& out, uint8_t type, uint32_t seq, uint32_t session, uint8_t flags,
              const std::string& body, const std::shared_ptr<MoxEcdhEncrypt>& crypt, bool request);

  std::atomic<uint32_t> sequence_{0};
};

#endif  // LIBMOX_SRC_STS_UDP_PROTOCOL_H_
