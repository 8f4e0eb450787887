// Debug dumps of PCM stages: appended to a file in the application's Documents folder, opened
// (created 0600, never through a symbolic link) on the first write while the switch is on and
// closed at the first write with the switch off.
#ifndef QV_PLAYER_AUDIOOUT_PCM_DUMP_H_
#define QV_PLAYER_AUDIOOUT_PCM_DUMP_H_

#include <stdio.h>

#include <string>

// The dump file name for a stage name pattern holding one %02d (the port).
std::string PcmDumpPath(const char* pattern, int port);
// Always 0, like the player's file helper.
int PcmDumpWrite(FILE*& file, const std::string& path, const void* data, int length, int on);

#endif  // QV_PLAYER_AUDIOOUT_PCM_DUMP_H_
