// The conference JSON session beside raw JsonCpp on the same texts: reading
// a LIST of 50 clients through CMoxVcHandle::MsgHandle (parse into the
// record, announce each new client, per-client state events) against
// Json::Reader::parse of the text; writing the session's requests (mute,
// stream mode, subscription of 50 clients, network state) against
// Json::FastWriter of the same documents parsed once.
#include <benchmark/benchmark.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "libmox/src/mox_cmd_bs.h"
#include "libmox/src/mox_log.h"
#include "libmox/src/mox_vc_handle.h"
#include "libmox/src/vc_protocol.h"

namespace {

constexpr int kClients = 50;

std::string ListText() {
  std::string payload;
  for (int i = 0; i < kClients; ++i) {
    payload += std::string(i ? "," : "") + "{\"clientId\":" + std::to_string(1000 + i) +
               ",\"customId\":\"user-" + std::to_string(i) + "\",\"nickName\":\"nick " +
               std::to_string(i) +
               "\",\"role\":0,\"clientType\":3,\"state\":{\"mute\":" + std::to_string(i % 2) +
               ",\"streamMode\":5,\"streamHead\":"
               "\"JAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\"}}";
  }
  return "{\"videoConference\":\"message\",\"timeStamp\":1700000000000,\"sessionId\":\"s-1\","
         "\"data\":{\"event\":\"LIST\",\"payload\":[" +
         payload + "]}}\n";
}

// Keeps what the session hands on, as the signalling session would send it.
class SinkSession : public CMoxCmdBs {
 public:
  SinkSession() : CMoxCmdBs(nullptr, StsAttribute(), nullptr, {}) {}
  int32_t SendMsg(const char* data, uint32_t length) override {
    bytes_ += length;
    benchmark::DoNotOptimize(data);
    return static_cast<int32_t>(length);
  }
  uint64_t bytes_ = 0;
};

class Manager : public CMoxSessionState {
 public:
  std::shared_ptr<CMoxCmdBs> GetCopyMoxCmdBs() override { return session; }
  std::shared_ptr<SinkSession> session = std::make_shared<SinkSession>();
};

void CountEvents(MoxEvent* event, void* user) {
  ++*static_cast<uint64_t*>(user);
  benchmark::DoNotOptimize(event);
}

VcAttribute Own() {
  VcAttribute own;
  own.m_uClientId = 5;
  own.m_oOwnClient.m_uClientId = 5;
  own.m_uRoomId = 77;
  return own;
}

void BM_ReadList_MsgHandle(benchmark::State& state) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  const std::string text = ListText();
  uint64_t events = 0;
  for (auto _ : state) {
    // A fresh session each time: every listed client is new to it.
    state.PauseTiming();
    auto vc = std::make_unique<CMoxVcHandle>(&CountEvents, Own(), &events,
                                             std::weak_ptr<CMoxSessionState>());
    state.ResumeTiming();
    vc->MsgHandle(text.data(), static_cast<uint32_t>(text.size()));
    state.PauseTiming();
    vc.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["events"] = static_cast<double>(events) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReadList_MsgHandle);

void BM_ReadList_JsonCpp(benchmark::State& state) {
  const std::string text = ListText();
  for (auto _ : state) {
    Json::Value root;
    Json::Reader reader;
    benchmark::DoNotOptimize(reader.parse(text, root, true));
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadList_JsonCpp);

// The four requests of one round, written by the session and sent.
void WriteRound(CMoxVcHandle& vc, const std::vector<uint32_t>& ids) {
  vc.MoxMuteLocalAudio(true, true);
  vc.MoxSendVideoStreamMode(5, true);
  vc.MoxSubRemoteStreams(ids.data(), static_cast<uint32_t>(ids.size()), 1, false);
  vc.MoxSendNetQuality(3, 4);
}

std::vector<uint32_t> Ids() {
  std::vector<uint32_t> ids;
  for (int i = 0; i < kClients; ++i) ids.push_back(1000 + i);
  return ids;
}

void BM_WriteRequests_Session(benchmark::State& state) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  auto manager = std::make_shared<Manager>();
  CMoxVcHandle vc(nullptr, Own(), nullptr, manager);
  const auto ids = Ids();
  for (auto _ : state) WriteRound(vc, ids);
  state.SetBytesProcessed(static_cast<int64_t>(manager->session->bytes_));
}
BENCHMARK(BM_WriteRequests_Session);

void BM_WriteRequests_JsonCpp(benchmark::State& state) {
  mox::SetLogLevel(MOX_LOG_LEVEL_ERROR);
  // The same four documents, written by the session once and parsed.
  auto manager = std::make_shared<Manager>();
  std::vector<std::string> texts;
  class Keep : public CMoxCmdBs {
   public:
    explicit Keep(std::vector<std::string>* out)
        : CMoxCmdBs(nullptr, StsAttribute(), nullptr, {}), out_(out) {}
    int32_t SendMsg(const char* data, uint32_t length) override {
      out_->emplace_back(data, length);
      return static_cast<int32_t>(length);
    }
    std::vector<std::string>* out_;
  };
  struct KeepManager : CMoxSessionState {
    std::shared_ptr<CMoxCmdBs> keep;
    std::shared_ptr<CMoxCmdBs> GetCopyMoxCmdBs() override { return keep; }
  };
  auto keeper = std::make_shared<KeepManager>();
  keeper->keep = std::make_shared<Keep>(&texts);
  {
    CMoxVcHandle vc(nullptr, Own(), nullptr, keeper);
    WriteRound(vc, Ids());
  }
  std::vector<Json::Value> documents;
  for (const auto& t : texts) {
    Json::Value v;
    Json::Reader().parse(t, v, false);
    documents.push_back(v);
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    for (const auto& d : documents) {
      // A stamp, as the session's writers set one per message.
      Json::Value copy = d;
      copy["timeStamp"] = Json::UInt64(1700000000000);
      Json::FastWriter writer;
      const std::string out = writer.write(copy);
      bytes += out.size();
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteRequests_JsonCpp);

}  // namespace

BENCHMARK_MAIN();
