// fileop_tool: a recorded file through the file-analysis API.
//
//   fileop_tool analyse rec.ts     what the file holds
//   fileop_tool index rec.ts       the key-frame index (progress on stderr)
//   fileop_tool packets rec.ts     one line per packet
//   fileop_tool clip rec.ts 2500 5000 cut.ts
//   fileop_tool merge all.ps a.ps b.ps:0:4000
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fileop.h"

namespace {

// System formats whose file analysis gives an index but no packets.
constexpr uint32_t kSystemMp4 = 5;
constexpr uint32_t kSystemAvi = 7;

void Usage(FILE* f) {
  fprintf(f,
          "usage: fileop_tool analyse FILE\n"
          "       fileop_tool index [--progress] FILE\n"
          "       fileop_tool packets FILE\n"
          "       fileop_tool clip FILE START_MS END_MS OUT\n"
          "       fileop_tool merge [--progress] OUT FILE[:START_MS:END_MS]...\n"
          "  analyse   system format, picture size, times and audio of the file\n"
          "  index     the key-frame index: number, file position, time stamp (ms),\n"
          "            frame number, length, date\n"
          "  packets   one line per packet: type, length, time stamp, frame number,\n"
          "            rate, size\n"
          "  clip      the frames from the key frame at or before START_MS to END_MS\n"
          "            (ms since the first key frame) into OUT\n"
          "  merge     the files, or their ranges, one after another into OUT\n"
          "            (progress once a second on stderr, then the completion message)\n"
          "exit: 0 done, 1 a step failed, 2 usage or file errors\n");
}

// Values without a case of their own print as "private", so an unfamiliar type still gets its line
// in the packet listing.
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

// Reads the first video and first audio entry through their pointers without testing them, so main
// calls it only after FILEOP_AnalzyeFile has returned 0.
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

// Shared between Index, which sleeps on it, and the library's index callback, which fills it in.
// The lock guards done and revisions. A message other than the completion one counts as a revision
// of the index and does not end the wait.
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
    // Notifying while the lock is still held matters because the object lives on Index's stack:
    // the waiter cannot wake, return and destroy the condition variable until this call is over.
    self->changed.notify_all();
  }
};

// Registering the callback is what starts the index pass, so wait has to exist before that call.
// The function then sleeps until the completion message, fetches the finished list and prints it.
// Returns 0, or 1 when a step fails or the index is incomplete.
int Index(void* h, bool progress) {
  IndexWait wait;
  if (FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, &IndexWait::Callback, &wait) != 0) {
    fprintf(stderr, "fileop_tool: the index pass did not start\n");
    return 1;
  }
  {
    std::unique_lock<std::mutex> hold(wait.lock);
    // The predicate is tested before sleeping, so a completion that arrived before this point is
    // not lost. Revision messages wake the thread but leave done false, and it goes back to sleep
    // for the rest of the same second. The body therefore runs only on a timeout, about once a
    // second.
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
  // The first node is the local head and the later ones are reached through next. With a count of
  // 0 head holds no entry, so e starts as null and nothing is printed. The loop ends at the count
  // or at a null link, whichever comes first.
  const FILEANA_KEYFRAME_NODE* e = count > 0 ? &head : nullptr;
  for (uint32_t i = 0; i < count && e != nullptr; ++i, e = e->next) {
    const MEDIA_SYSTEM_TIME& t = *e->systemTime;
    printf("%u %u %u %u %u %04u-%02u-%02u %02u:%02u:%02u\n", i, e->filePos, e->timeStamp,
           e->frameNumber, e->frameLength, t.year, t.month, t.day, t.hour, t.minute, t.second);
  }
  fprintf(stderr, "fileop_tool: %u key frames, %d revisions\n", count, wait.revisions);
  // A pass that met damage says so by its progress: key frames are missing.
  float percent = 100;
  // The entries are already on stdout by now, so a damaged file gives a partial listing together
  // with status 1. A progress query that fails is not taken as damage.
  if (FILEOP_GetProgress(h, FILEOP_PROGRESS_INDEX, &percent) == 0 && percent < 100) {
    fprintf(stderr, "fileop_tool: damaged file: key frames are missing from the index\n");
    return 1;
  }
  return 0;
}

// Pulls packets one by one from the file that main has analysed on this handle. The first nonzero
// result ends the listing, and the status is 0 even when no packet came.
int Packets(void* h) {
  PACKET_INFO_EX p{};
  uint64_t n = 0;
  while (FILEOP_GetPacket(h, &p) == 0) {
    // A frame number of UINT64_MAX marks a packet without one and is printed as -1.
    printf("%s %llu %llu %lld %.3f %ux%u\n", PacketType(p.type),
           static_cast<unsigned long long>(p.length), static_cast<unsigned long long>(p.timeStamp),
           p.frameNumber == UINT64_MAX ? -1LL : static_cast<long long>(p.frameNumber), p.frameRate,
           p.width, p.height);
    ++n;
  }
  fprintf(stderr, "fileop_tool: %llu packets\n", static_cast<unsigned long long>(n));
  return 0;
}

// A number of milliseconds; false for anything else.
bool Milliseconds(const std::string& text, uint32_t* ms) {
  // Ten digits are enough for 4294967295, the largest 32-bit value, and keep strtoull far from
  // overflow. Signs, blanks and an empty string are refused here, which strtoull alone would let
  // through.
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
  // Ten digits can still be too large: 4294967296 passes the length test and is refused here,
  // leaving *ms unchanged.
  if (v > 0xFFFFFFFFull) return false;
  *ms = static_cast<uint32_t>(v);
  return true;
}

int Clip(void* h, const std::vector<std::string>& args) {
  CLIP_INFO clip{};
  // The size test comes first so that the indexing after it stays in range. The order is FILE,
  // START_MS, END_MS, OUT.
  if (args.size() != 4 || !Milliseconds(args[1], &clip.startTime) ||
      !Milliseconds(args[2], &clip.endTime)) {
    Usage(stderr);
    return 2;
  }
  const int result = FILEOP_GetClip(h, args[0].c_str(), &clip, args[3].c_str());
  if (result != 0) {
    fprintf(stderr, "fileop_tool: clip failed (0x%X)\n", static_cast<unsigned>(result));
    // Bad parameters and files that cannot be opened map to 2, in line with the exit codes in the
    // usage text; other failures give 1.
    return result == static_cast<int>(FILEOP_E_PARAM) || result == static_cast<int>(FILEOP_E_OPEN)
               ? 2
               : 1;
  }
  return 0;
}

struct MergeWait {
  std::mutex lock;
  std::condition_variable changed;
  bool done = false;
  static void Callback(void*, void* message, void* user) {
    auto* self = static_cast<MergeWait*>(user);
    std::lock_guard<std::mutex> hold(self->lock);
    self->done = strcmp(static_cast<const char*>(message), FILEOP_MESSAGE_MERGE_DONE) == 0;
    self->changed.notify_all();
  }
};

// args[0] is the output and the rest are inputs, added to the pool in the order given, which is
// the order they are merged in.
int Merge(void* h, const std::vector<std::string>& args, bool progress) {
  if (args.size() < 2) {
    Usage(stderr);
    return 2;
  }
  for (size_t i = 1; i < args.size(); ++i) {
    // FILE or FILE:START_MS:END_MS (the path itself may hold colons).
    std::string path = args[i];
    CLIP_INFO clip{};
    bool ranged = false;
    // The range is parsed from the right. For "b.ps:0:4000" second is 6 and first is 4, giving 0
    // and 4000, and the path is cut to "b.ps". If either part is not a number, as in "cam:1:b.ps",
    // the whole argument stays the path.
    const size_t second = path.rfind(':');
    // With the only colon at position 0, second - 1 would wrap round and rfind would find that
    // same colon again, so this case is excluded.
    const size_t first = second == std::string::npos || second == 0 ? std::string::npos
                                                                    : path.rfind(':', second - 1);
    if (first != std::string::npos &&
        Milliseconds(path.substr(first + 1, second - first - 1), &clip.startTime) &&
        Milliseconds(path.substr(second + 1), &clip.endTime)) {
      ranged = true;
      path.resize(first);
    }
    if (access(path.c_str(), R_OK) != 0) {
      fprintf(stderr, "fileop_tool: cannot read %s\n", path.c_str());
      return 2;
    }
    // clip may hold a half-parsed start time when the argument had no valid range, so ranged, not
    // clip, decides what is passed.
    const int result = FILEOP_AddToFilePool(h, path.c_str(), ranged ? &clip : nullptr);
    if (result != 0) {
      fprintf(stderr, "fileop_tool: %s cannot join the merge (0x%X)\n", path.c_str(),
              static_cast<unsigned>(result));
      return 1;
    }
  }
  MergeWait wait;
  // Both registrations must precede FILEOP_MergeFiles: the callback dereferences its user pointer,
  // and a completion message sent early would otherwise be missed.
  FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_MERGE, &MergeWait::Callback, nullptr);
  // The merge callback is given the index callback's user data.
  FILEOP_RegisterCallBack(h, FILEOP_CALLBACK_INDEX, nullptr, &wait);
  if (FILEOP_MergeFiles(h, args[0].c_str()) != 0) return 1;
  // Starting at -1 keeps the first poll from counting as a stall. A merge stuck at 0 % sets still
  // to 0 on the first poll and reaches 30 on the 31st, so it is given up after about 31 seconds.
  float last = -1;
  int still = 0;
  std::unique_lock<std::mutex> hold(wait.lock);
  while (!wait.changed.wait_for(hold, std::chrono::seconds(1), [&] { return wait.done; })) {
    float percent = 0;
    FILEOP_GetProgress(h, FILEOP_PROGRESS_MERGE, &percent);
    if (progress) fprintf(stderr, "merge %.1f%%\n", percent);
    // A merge that fails ends without its message: no progress for 30 s.
    still = percent == last ? still + 1 : 0;
    last = percent;
    if (still >= 30) {
      // The loop body runs with the lock held. It is released before FILEOP_Stop because a
      // callback still in flight needs it to finish, and a stop that waited for that callback
      // would hang.
      hold.unlock();
      FILEOP_Stop(h);
      fprintf(stderr, "fileop_tool: the merge stopped at %.1f%%\n", percent);
      return 1;
    }
  }
  printf("%s\n", FILEOP_MESSAGE_MERGE_DONE);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command;
  std::vector<std::string> args;
  // Progress is on by default when stderr is a terminal; --progress forces it on when stderr is
  // redirected.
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
      // The argument after -i is taken as an operand whatever it looks like, so a file name
      // starting with a dash can be given this way. A trailing -i falls through to the usage
      // error.
      args.push_back(argv[++i]);
    } else if (!a.empty() && a[0] == '-') {
      Usage(stderr);
      return 2;
    } else if (command.empty()) {
      command = a;
    } else {
      args.push_back(a);
    }
  }
  void* h = nullptr;
  // These two take their input files inside Clip and Merge, so they branch off before the
  // single-file analysis that the other commands share.
  if (command == "clip" || command == "merge") {
    if (FILEOP_Create(&h) != 0) return 2;
    const int status = command == "clip" ? Clip(h, args) : Merge(h, args, progress);
    FILEOP_Release(h);
    return status;
  }
  if ((command != "analyse" && command != "index" && command != "packets") || args.size() != 1) {
    Usage(stderr);
    return 2;
  }
  const std::string& path = args[0];
  if (access(path.c_str(), R_OK) != 0) {
    fprintf(stderr, "fileop_tool: cannot read %s\n", path.c_str());
    return 2;
  }
  if (FILEOP_Create(&h) != 0) return 2;
  FILEANA_INFO info{};
  // Has to come before Index and Packets: they receive only the handle and work on the file
  // analysed here.
  const int analysed = FILEOP_AnalzyeFile(h, path.c_str(), &info);
  // From here on failures set status instead of returning, so that every path reaches the release
  // at the end.
  int status = 0;
  if (analysed != 0) {
    fprintf(stderr, "fileop_tool: %s: analysis failed (0x%X)\n", path.c_str(),
            static_cast<unsigned>(analysed));
    status = 1;
  } else if (command == "analyse") {
    PrintInfo(info);
  } else if (command == "index") {
    status = Index(h, progress);
  } else if (info.systemFormat == kSystemMp4 || info.systemFormat == kSystemAvi) {
    // Their analysis reads the index alone: no packets, which is not an
    // empty file.
    fprintf(stderr,
            "fileop_tool: %s: file analysis gives no packets of %s files; diza_dump -i reads "
            "their frames\n",
            path.c_str(), info.systemFormat == kSystemMp4 ? "MP4" : "AVI");
    status = 2;
  } else {
    status = Packets(h);
  }
  FILEOP_Release(h);
  return status;
}
