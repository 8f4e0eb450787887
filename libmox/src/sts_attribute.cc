/*
 * Copies through the defaulted assignment, then empties the two excluded texts.
 */
#include "libmox/src/sts_attribute.h"

StsAttribute::StsAttribute(const StsAttribute& other) {
  *this = other;
  m_strJson.clear();
  m_strRtcConfig.clear();
}
