// The transport kind a media stream is bound to.
#ifndef LIBMOX_SRC_MOX_QOS_TYPE_H_
#define LIBMOX_SRC_MOX_QOS_TYPE_H_

enum eMoxQosType : int {
  MOX_QOS_TYPE_NONE = -1,  // not bound yet
  MOX_QOS_TYPE_LMQ = 1,    // not bound by this client
  MOX_QOS_TYPE_QVRTC = 2,  // the RTC runtime
};

#endif  // LIBMOX_SRC_MOX_QOS_TYPE_H_
