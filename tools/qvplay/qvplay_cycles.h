// qvplay --cycles N: every input opened, played (snapshots, views), closed, N times over, all
// inputs at once in each round; after each round the process's threads, open files, resident
// memory and render ports in use, from /proc and the render library, to tell a leak apart.
#ifndef QV_TOOLS_QVPLAY_QVPLAY_CYCLES_H_
#define QV_TOOLS_QVPLAY_QVPLAY_CYCLES_H_

#include <getopt.h>
#include <stdint.h>
#include <stdio.h>

#include <vector>

extern const char kQvplayCyclesUsage[];

// Adds --cycles before the terminator of `all`.
void QvplayAddCycleOptions(std::vector<option>* all);
// True when `code` is --cycles; *ok false for a count it does not take (1..100000).
bool QvplayCycleOption(int code, const char* arg, int* cycles, bool* ok);
// True when the command line asks for --cycles (as getopt would take it, abbreviated or not).
bool QvplayWantsCycles(int argc, char** argv);

// Before the first round: glibc hands big freed blocks back to the system at once, as it does
// before its first big free. Otherwise each free of a big block raises its thresholds (up to 32
// MB a block, 64 MB kept a thread arena), and what the thread arenas keep of freed pictures
// grows with the arenas the rounds' threads land in, until every arena has been used: resident
// memory that no one holds.
void QvplayPinAllocator();

struct QvplayResources {
  int64_t threads = -1, fds = -1, rss_kb = -1, render_ports = -1;
  int64_t heap_kb = -1;  // what the heap has handed out and not been given back
};
// The process's resources now. The resident memory is read once the allocator gave the system
// the free pages it keeps: what the process holds, not what it held at its peak.
QvplayResources QvplayMeasure();
// "qvplay: cycle=K threads=N fds=N rss_kb=N render_ports=N heap_kb=N".
void QvplayCycleLine(FILE* out, int cycle, const QvplayResources& r);

#endif  // QV_TOOLS_QVPLAY_QVPLAY_CYCLES_H_
