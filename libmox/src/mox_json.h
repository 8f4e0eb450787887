// The session client's JSON library: JsonCpp under the name its conference
// and configuration code uses.
#ifndef LIBMOX_SRC_MOX_JSON_H_
#define LIBMOX_SRC_MOX_JSON_H_

#include <json/json.h>

namespace MoxJson = Json;

#endif  // LIBMOX_SRC_MOX_JSON_H_
