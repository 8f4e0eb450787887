// The pictures a port shows, for every part of qvplay that wants them: the port holds a single
// picture tap, so qvplay's one tap hands each picture to every receiver added here.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_TAP_H_
#define QV_TOOLS_QVPLAY_QVPLAY_TAP_H_

#include <stdint.h>

#include "playq7_api.h"

// Adds a receiver of every picture the port shows, called on the display thread (its `user` in
// nUser), after the receivers added before it. False for a bad port.
bool QvplayTapAdd(int32_t port, PLAYQ7_DISPLAY_CB_EX receiver, void* user);
// Removes the receiver: once this returns it runs no more. Not from inside a receiver.
void QvplayTapRemove(int32_t port, PLAYQ7_DISPLAY_CB_EX receiver, void* user);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_TAP_H_
