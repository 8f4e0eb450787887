// Small text and time helpers of the player library: UTF-8 or multibyte text to wide text, an
// iconv conversion into a cleared buffer, and the elapsed-time pair the display's frame-rate
// report and the manager's input-rate log use.
#ifndef QV_PLAYER_DISPLAY_DISPLAY_HELPERS_H_
#define QV_PLAYER_DISPLAY_DISPLAY_HELPERS_H_

#include <iconv.h>
#include <stdint.h>
#include <sys/time.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// *out becomes the text as zero-terminated UTF-32 code points, owned by the library and valid
// until the next call on the same thread; null when the bytes are not valid UTF-8. 0, or
// 0x80000008 when either argument is null.
int VEK_ChartoWchar(const char* text, wchar_t** out);
// Converts in the current C locale into `out`, which must hold 257 wide characters. 0; -1 for a
// null argument or a text of more than 256 wide characters (the buffer is then untouched).
int ChartoWcharUtil(const char* text, wchar_t* out);
// Clears `out` and converts with `cd`; the result is iconv's (-1 with errno on failure).
int convertUtilIOS(iconv_t cd, char* in, int in_length, char* out, int out_size);

#ifdef __cplusplus
}
// Milliseconds elapsed since `start`, which GetCurTime filled. Both read the monotonic clock:
// callers measure spans, which a step of the wall clock must not bend.
double TimeUse(const timeval& start);
// Clears the record and fills it with the monotonic clock; 0.
int GetCurTime(timeval& now);
#endif

#endif  // QV_PLAYER_DISPLAY_DISPLAY_HELPERS_H_
