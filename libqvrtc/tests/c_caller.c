/* A C caller of the public header: it must compile as C and link. */
#include "qvrtc.h"

_Static_assert(sizeof(QvConfiguration) == 17 * 4, "17 words");
_Static_assert(sizeof(QvrtcQulityValue) == 8, "id and one word");
_Static_assert(sizeof(QvReport) == 20 * 4, "20 words");

uint32_t c_caller_default_top_n(void) {
  QvConfiguration config;
  char* version = 0;
  qvrtc_version(&version);
  qvrtc_get_default_config(&config);
  return version != 0 ? config.top_n : 0;
}
