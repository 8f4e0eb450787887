// The demo programs' playback (--play DIR): once the call has ended, each client's recording
// plays through qvplay (beside the program) as a user would play it, each in a process of its
// own and all at once, in a 640 x 360 off-screen view, with a PNG of every 25th frame the view
// presented under DIR/<name>/.
#ifndef QV_TOOLS_COMMON_DEMO_PLAYBACK_H_
#define QV_TOOLS_COMMON_DEMO_PLAYBACK_H_

#include <string>
#include <vector>

namespace qv::tools {

struct DemoPlayback {
  std::string name;   // the client whose recording it is
  std::string input;  // the recording
  // Filled by PlayDemoRecordings:
  int status = -1;                     // qvplay's exit code (-1: it did not run or did not end)
  unsigned long long shown = 0;        // pictures shown, from its summary
  unsigned pngs = 0;                   // PNGs it wrote
  std::vector<std::string> summaries;  // its "qvplay: ..." lines
};

// Runs `qvplay` on every input with --realtime --view 640x360 --png DIR/<name> --every 25
// --stats; true when each ran and exited 0.
bool PlayDemoRecordings(const std::string& qvplay, const std::string& dir,
                        std::vector<DemoPlayback>* plays);

}  // namespace qv::tools

#endif  // QV_TOOLS_COMMON_DEMO_PLAYBACK_H_
