// The RTC configuration a room answer carries (attribute 82): time-outs,
// keep-alive rhythm, transport windows and log levels, stored in the
// process-wide settings and, where the transport or the RTC runtime must know
// at once, applied to them.
#ifndef LIBMOX_SRC_MOX_RTC_CONFIG_H_
#define LIBMOX_SRC_MOX_RTC_CONFIG_H_

#include <stdint.h>

#include <string>

// Applies one configuration text of the room `room_id`. A text that does not
// parse (and neither starts with '{' nor ends with '}') changes nothing; a key
// whose value is not a number is skipped with a log line.
void RtcConfigParseAndSave(const std::string& text, uint32_t room_id);

#endif  // LIBMOX_SRC_MOX_RTC_CONFIG_H_
