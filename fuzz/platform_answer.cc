// The platform service's answer road (the success test, the mapper and the six response
// models) on arbitrary bytes, and the keychain item reader. The first byte picks the road.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "platform/http_session.h"
#include "sdk/qrtc_tolmi_config.h"
#include "sdk/qrtc_tolmi_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    (void)QRTCKeyChain::unarchive(text);
    return 0;
  }
  Json::Value answer;
  if (!platform::HttpSessionManager::ParseJson(text, &answer)) return 0;
  (void)QRTC_TOLMI_Service::checkResponseObject(answer);
  const Json::Value* places[] = {&answer, answer.isObject() ? &answer["data"] : &answer};
  for (const Json::Value* v : places) {
    const Json::Value empty;
    const Json::Value& infos = v->isObject() ? (*v)["conferenceInfos"] : empty;
    (void)QRTC_TOLMI_Rsp_QVRTCConfInfo::fromJSON(infos);
    (void)QRTC_TOLMI_Rsp_QVRTCConfInfo::fromJSON(*v);
    (void)QRTC_TOLMI_Rsp_PublicKey::fromJSON(*v);
    (void)QRTC_TOLMI_Rsp_QVRTCDclogConfig::fromJSON(*v);
    (void)QRTC_TOLMI_Rsp_SpeedTestInfo::fromJSON(*v);
    (void)QRTC_TOLMI_Rsp_ContextInfo::fromJSON(*v);
    (void)QRTC_Rsp_Token::fromJSON(*v);
  }
  return 0;
}
