// Channels destroyed from other threads while their callbacks run and feed
// other channels: no callback may start once the destroy call has returned,
// and nothing may deadlock.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "libqvrtc/tests/channel_test_util.h"
#include "libqvrtc/tests/test_peers.h"
#include "qvrtc.h"

namespace qvrtc::testing {
namespace {

constexpr int kStacks = 6;

// The user pointer of one channel's callbacks.
struct Sink {
  std::atomic<bool> destroyed{false};
  std::atomic<int> calls{0};
  std::atomic<int> late{0};
  // Where this channel's output goes, 0 for nowhere.
  std::atomic<int> forward{0};
  // Channels of other stacks this one destroys or creates from inside a
  // callback once, to exercise the API called back from the loop.
  int destroy_on_call = 0;
  std::atomic<bool> acted{false};
  int id = 0;

  void seen() {
    calls.fetch_add(1, std::memory_order_relaxed);
    if (destroyed.load(std::memory_order_acquire)) late.fetch_add(1, std::memory_order_relaxed);
  }
};

struct StackSinks {
  Sink source, send, recv, play;
};

void destroy_and_mark(Sink* sink) {
  qvrtc_destroy_channel(sink->id);
  sink->destroyed.store(true, std::memory_order_release);
}

int on_output(QvDataType type, const char* data, int length, void* user) {
  auto* sink = static_cast<Sink*>(user);
  sink->seen();
  if (const int to = sink->forward.load(std::memory_order_relaxed); to != 0) {
    qvrtc_input_data(to, type, data, length);
  }
  if (sink->destroy_on_call != 0 && !sink->acted.exchange(true)) {
    // A channel of another stack, destroyed from the loop thread; and a
    // channel created and dropped from it.
    qvrtc_destroy_channel(sink->destroy_on_call);
    qvrtc_destroy_channel(qvrtc_create_source_channel());
    qvrtc_get_send_channel_stats(sink->destroy_on_call);
  }
  return length;
}

void on_event(QvrtcChannelEvent event, void* value, void* user) {
  (void)event;
  (void)value;
  static_cast<Sink*>(user)->seen();
}

void on_quality(QvrtcQulityType type, QvrtcQulityValue value, void* user) {
  (void)type;
  (void)value;
  static_cast<Sink*>(user)->seen();
}

void discard_line(const char* line) { (void)line; }

TEST(ChannelStress, DestroyFromOtherThreadsWhileCallbacksRunAndFeedOtherChannels) {
  // Per-packet lines would only slow the run down.
  qvrtc_set_log_callback1(1, &discard_line);
  std::vector<std::unique_ptr<StackSinks>> stacks;
  for (int i = 0; i < kStacks; ++i) stacks.push_back(std::make_unique<StackSinks>());
  for (auto& s : stacks) {
    s->source.id = qvrtc_create_source_channel();
    s->send.id = qvrtc_create_send_channel(&on_output, &s->send);
    s->recv.id = qvrtc_create_recv_channel(&on_output, &s->recv);
    s->play.id = qvrtc_create_play_channel(&on_output, &s->play);
  }
  for (int i = 0; i < kStacks; ++i) {
    StackSinks& s = *stacks[i];
    StackSinks& next = *stacks[(i + 1) % kStacks];
    StackSinks& prev = *stacks[(i + kStacks - 1) % kStacks];
    // Media and reports go to the next stack's receive channel, whose RTCP
    // comes back to this send channel.
    s.send.forward = next.recv.id;
    s.recv.forward = prev.send.id;
    s.play.destroy_on_call = next.source.id;
    qvrtc_attach(s.source.id, s.send.id);
    qvrtc_attach(s.recv.id, s.play.id);
    for (Sink* sink : {&s.source, &s.send, &s.recv, &s.play}) {
      set_channel_event_callback(sink->id, &on_event, sink);
      qvrtc_set_qulity_callback(sink->id, &on_quality, sink);
    }
  }

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> feeders;
  for (int f = 0; f < 2; ++f) {
    feeders.emplace_back([&, f] {
      uint16_t seq = 0;
      while (!stop.load()) {
        // Let the loop keep up, so that the queue stays short.
        if (seq % 4 == 0) flush_loop();
        rounds.fetch_add(1);
        for (int i = f; i < kStacks; i += 2) {
          const int source = stacks[i]->source.id;
          input(
              source, QV_DATA_VIDEO_RTP,
              rtp_bytes(96, seq, seq * 3000u, 1, seq % 30 == 0 ? h264_idr() : h264_slice(), true));
          input(source, QV_DATA_AUDIO_RTP,
                rtp_bytes(0, seq, seq * 160u, 2, std::vector<uint8_t>(40, 0x7F)));
          qvrtc_input_data(source, QV_DATA_PRIVATE, "p", 1);
          qvrtc_force_Iframe_request(stacks[i]->recv.id);
        }
        ++seq;
      }
    });
  }

  // Two threads take the channels down in a shuffled order, each destroy
  // waiting for more traffic to have been fed.
  std::vector<Sink*> victims;
  for (auto& s : stacks) {
    for (Sink* sink : {&s->send, &s->recv, &s->play, &s->source}) victims.push_back(sink);
  }
  std::shuffle(victims.begin(), victims.end(), std::mt19937(7));
  std::atomic<size_t> next_victim{0};
  std::vector<std::thread> destroyers;
  for (int d = 0; d < 2; ++d) {
    destroyers.emplace_back([&] {
      for (size_t v; (v = next_victim.fetch_add(1)) < victims.size();) {
        const int target = rounds.load() + 6;
        wait_until([&] { return rounds.load() >= target; });
        destroy_and_mark(victims[v]);
      }
    });
  }
  for (auto& t : destroyers) t.join();
  stop = true;
  for (auto& t : feeders) t.join();
  flush_loop();

  int calls = 0;
  for (auto& s : stacks) {
    for (Sink* sink : {&s->source, &s->send, &s->recv, &s->play}) {
      EXPECT_EQ(sink->late.load(), 0) << "channel " << sink->id;
      calls += sink->calls.load();
    }
  }
  EXPECT_GT(calls, 0);
  qvrtc_set_log_callback1(4, nullptr);
}

}  // namespace
}  // namespace qvrtc::testing
