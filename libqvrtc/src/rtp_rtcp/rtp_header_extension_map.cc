/*
 * Fills and reads the table that gives an extension kind its wire id. RegisterByType looks up the
 * kind's descriptor in kExtensions and passes it to Register, which writes ids_; GetId reads the
 * same array, where 0 means not registered.
 */
#include "libqvrtc/src/rtp_rtcp/rtp_header_extension_map.h"

#include "libqvrtc/src/rtp_rtcp/rtp_header_extensions.h"
#include "qvutils/check.h"

namespace qvrtc {
namespace {

constexpr char kFile[] = "libqvrtc/src/rtp_rtcp/rtp_header_extension_map";

struct ExtensionInfo {
  RTPExtensionType type;
  const char* uri;
};

template <typename Extension>
constexpr ExtensionInfo CreateExtensionInfo() {
  return {Extension::kId, Extension::kUri};
}

// A new kind needs an entry here before RegisterByType can find it.
constexpr ExtensionInfo kExtensions[] = {
    CreateExtensionInfo<TransmissionOffset>(),        CreateExtensionInfo<AudioLevel>(),
    CreateExtensionInfo<AbsoluteSendTime>(),          CreateExtensionInfo<VideoOrientation>(),
    CreateExtensionInfo<TransportSequenceNumber>(),   CreateExtensionInfo<PlayoutDelayLimits>(),
    CreateExtensionInfo<VideoContentTypeExtension>(), CreateExtensionInfo<FrameMarkingExtension>(),
};

}  // namespace

bool RtpHeaderExtensionMap::RegisterByType(int id, RTPExtensionType type) {
  for (const ExtensionInfo& extension : kExtensions) {
    if (extension.type == type) return Register(id, extension.type, extension.uri);
  }
  return false;
}

bool RtpHeaderExtensionMap::Register(int id, RTPExtensionType type, const char* uri) {
  // The kind indexes ids_ directly, so both bounds must hold before the access.
  QV_CHECK(type > kRtpExtensionNone, kFile);
  QV_CHECK(type < kRtpExtensionNumberOfExtensions, kFile);
  if (id < kMinId || id > kMaxId) return false;
  const uint8_t registered = ids_[type];
  // An id stays fixed once set: a kind registered as 2 accepts 2 again but refuses 7, so elements
  // already stored under the old id can still be found.
  if (registered != 0 && registered != id) return false;
  ids_[type] = static_cast<uint8_t>(id);
  return true;
}

uint8_t RtpHeaderExtensionMap::GetId(RTPExtensionType type) const {
  QV_CHECK(type > kRtpExtensionNone, kFile);
  QV_CHECK(type < kRtpExtensionNumberOfExtensions, kFile);
  return ids_[type];
}

}  // namespace qvrtc
