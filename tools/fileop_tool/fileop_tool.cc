// fileop_tool: a recorded file through the file-analysis API.
//
//   fileop_tool analyse rec.ts     what the file holds
//   fileop_tool index rec.ts       the key-frame index (progress on stderr)
//   fileop_tool packets rec.ts     one line per packet
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "fileop.h"

namespace {

void Usage(FILE* f) {
  fprintf(f,
          "usage: fileop_tool analyse FILE\n"
          "       fileop_tool index [--progress] FILE\n"
          "       fileop_tool packets FILE\n"
          "  analyse   system format, picture size, times and audio of the file\n"
          "  index     the key-frame index: number, file position, time stamp (ms),\n"
          "            frame number, length, date\n"
          "  packets   one line per packet: type, length, time stamp, frame number,\n"
          "            rate, size\n"
          "exit: 0 done, 1 a step failed, 2 usage or file errors\n");
}

const char* PacketType(uint32_t type) {
  switch (type) {
    case FILEOP_PACKET_HEADER:
      return "header";
    case FILEOP_PACKET_I:
      return "I";
    case FILEOP_PACKET_P:
      return "P";
    case FILEOP_PACKET_B:
      return "B";
    case FILEOP_PACKET_AUDIO:
      return "audio";
    default:
      return "private";
  }
}

void PrintInfo(const FILEANA_INFO& info) {
  const FILEANA_VIDEO_INFO& v = *info.video[0];
  const FILEANA_AUDIO_INFO& a = *info.audio[0];
  printf("system_format 0x%X\n", info.systemFormat);
  printf("size %ux%u\n", info.width, info.height);
  printf("first_key_frame_offset %u\n", info.firstKeyFrameOffset);
  printf("video_codec 0x%X\n", v.codec);
  printf("frames %u..%u\n", v.firstFrame, v.lastFrame);
  printf("time_ms %u..%u\n", v.startTime, v.endTime);
  printf("audio_codec 0x%X channels %u bits %u sample_rate %u bit_rate %u\n", a.codec, a.channels,
         a.bitsPerSample, a.sampleRate, a.bitRate);
}

struct IndexWait {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  int revisions = 0;
  static void Callback(void*, void* message, void* user) {
    auto* self = static_cast<IndexWait*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    if (strcmp(static_cast<const char*>(message), FILEOP_MESSAGE_INDEX_DONE) == 0) {
      self->done = true;
    } else {
      ++self->revisions;
    }
    self->changed.notify_all();
  }
};

int Index(void* h, bool progress) {
  IndexWait wait;
  if (FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWait::Callback, &wait) != 0) {
    fprintf(stderr, "fileop_tool: the index pass did not start\n");
    return 1;
  }
  {
    std::unique_lock<std::mutex> hold(wait.lock);
    while (!wait.changed.wait_for(hold, std::chrono::seconds(1), [&] { return wait.done; })) {
      float percent = 0;
      if (progress && FILEOP_GetProgress(h, FILEOP_PROGRESS_INDEX, &percent) == 0) {
        fprintf(stderr, "index %.1f%%\n", percent);
      }
    }
  }
  FILEANA_KEYFRAME_NODE head{};
  uint32_t count = 0;
  if (FILEOP_GetFileIndex(h, &head, &count) != 0) return 1;
  const FILEANA_KEYFRAME_NODE* e = count > 0 ? &head : nullptr;
  for (uint32_t i = 0; i < count && e != nullptr; ++i, e = e->next) {
    const MEDIA_SYSTEM_TIME& t = *e->systemTime;
    printf("%u %u %u %u %u %04u-%02u-%02u %02u:%02u:%02u\n", i, e->filePos, e->timeStamp,
           e->frameNumber, e->frameLength, t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  fprintf(stderr, "fileop_tool: %u key frames, %d revisions\n", count, wait.revisions);
  return 0;
}

int Packets(void* h) {
  PACKET_INFO_EX p{};
  uint64_t n = 0;
  while (FILEOP_GetPacket(h, &p) == 0) {
    printf("%s %llu %llu %lld %.3f %ux%u\n", PacketType(p.type),
           static_cast<unsigned long long>(p.length), static_cast<unsigned long long>(p.timeStamp),
           p.frameNumber == UINT64_MAX ? -1LL : static_cast<long long>(p.frameNumber), p.frameRate,
           p.width, p.height);
    ++n;
  }
  fprintf(stderr, "fileop_tool: %llu packets\n", static_cast<unsigned long long>(n));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  std::string path;
  bool progress = isatty(2) != 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 0;
    }
    if (a == "--progress") {
      progress = true;
    } else if (a == "-i" && i + 1 < argc) {
      path = argv[++i];
    } else if (!a.empty() && a[0] == '-') {
      Usage(stderr);
      return 2;
    } else if (command.empty()) {
      command = a;
    } else if (path.empty()) {
      path = a;
    } else {
      Usage(stderr);
      return 2;
    }
  }
  if ((command != "analyse" && command != "index" && command != "packets") || path.empty()) {
    Usage(stderr);
    return 2;
  }
  if (access(path.c_str(), R_OK) != 0) {
    fprintf(stderr, "fileop_tool: cannot read %s\n", path.c_str());
    return 2;
  }
  void* h = nullptr;
  if (FILEOP_Create(&h) != 0) return 2;
  FILEANA_INFO info{};
  const int analysed = FILEOP_AnalzyeFile(h, path.c_str(), &info);
  int status = 0;
  if (analysed != 0) {
    fprintf(stderr, "fileop_tool: %s: analysis failed (0x%X)\n", path.c_str(),
            static_cast<unsigned>(analysed));
    status = 1;
  } else if (command == "analyse") {
    PrintInfo(info);
  } else if (command == "index") {
    status = Index(h, progress);
  } else {
    status = Packets(h);
  }
  FILEOP_Release(h);
  return status;
}
