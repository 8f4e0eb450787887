// qvplay's decode road (see qvplay_decode.cc).
#ifndef QV_TOOLS_QVPLAY_QVPLAY_DECODE_H_
#define QV_TOOLS_QVPLAY_QVPLAY_DECODE_H_

#include <stdio.h>

#include <string>

// Whether the command line asks for the decode road: a decode-only option,
// or an input that is no bridge dump.
bool QvplayWantsDecodeRoad(int argc, char** argv, const std::string& input);
int QvplayDecodeRoad(int argc, char** argv);
// Several inputs (-i A [A's options] -i B [B's options]; options before the first -i go with
// every input), each on its own port, all at once; what each reports follows when all ended,
// every line behind its input's name. The exit status is the worst of the roads'.
int QvplayDecodeInputs(int argc, char** argv);
// The decode road's usage text.
void QvplayDecodeUsage(FILE* out);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_DECODE_H_
