// From the moment a settled instruction's change reaches the agent to its first edit on the
// wire, in keyword mode, on documents of 1,000 and 10,000 paragraphs.
//
// The agent's session runs in this process over a socketpair to a fake broker, with a manual
// clock (the pace pauses and the catalogue wait cost no real time). Each iteration a person
// appends "Claude: insert a table" as a new last paragraph in one change; the time is taken
// from the session's step that takes the change to the moment the broker's end of the socket
// reads the agent's first incremental document change.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_broker.hpp"
#include "pelm/base/log.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "session/document_session.hpp"
#include "session/planner.hpp"

namespace {

using namespace pelm;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

Uuid room() { return *Uuid::parse("3d5c8a7e-1f2b-4c3d-8e9f-a0b1c2d3e4f5"); }

std::string paragraphs(int n) {
  std::string md;
  for (int i = 0; i < n; ++i) md += "Paragraph " + std::to_string(i) + " of the report.\n\n";
  return md;
}

void wait_backlog(collab::CollaborationManager& m, std::size_t n) {
  while (m.incoming_backlog() < n) std::this_thread::sleep_for(50us);
}

void BM_InstructionLatency(benchmark::State& state) {
  log::init_with_filter("off");
  collab::testing::FakeBroker broker;
  ManualClock clock;
  const agent::AppTable apps = agent::standard_app_table();
  const auto registry = *apps.registry();
  auto m = collab::CollaborationManager::for_route_from(
      broker.transport(), "so.pelm.word-processor", room(), std::nullopt, "Claude", std::nullopt,
      collab::ParticipantKind::agent);
  auto* manager = m->get();
  agent::AgentSettings settings;
  settings.room = room();
  settings.pace = 0ms;
  settings.use_model = false;
  settings.permissions = agent::agent_permissions(settings.name, settings.app);
  agent::BrokerConnection connection(std::move(*m),
                                     std::string(agent::BrokerConnection::kTypedTransport), clock);
  auto planning = agent::make_planning(settings);
  auto session = agent::DocumentSession::open_on(std::move(settings), clock, apps, registry,
                                                 std::move(planning), std::move(connection));
  if (!session) {
    state.SkipWithError(session.error().display().c_str());
    return;
  }

  // The broker's end: timestamps the first incremental change after each `armed`.
  std::atomic<bool> armed{false};
  std::atomic<Steady::rep> first_edit{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      auto msg = broker.read(20ms);
      if (!msg) continue;
      const auto* r = std::get_if<collab::RoomMessage>(&*msg);
      const auto* bytes = r ? std::get_if<collab::DocumentBytes>(&r->message) : nullptr;
      if (bytes && bytes->kind == collab::MutationKind::incremental && armed.exchange(false)) {
        first_edit = Steady::now().time_since_epoch().count();
      }
    }
  });

  auto peer =
      *folio::markdown::document_from(paragraphs(static_cast<int>(state.range(0))), "alice");
  broker.send(collab::DocumentEvent{collab::Snapshot{peer.save()}});
  (void)peer.save_incremental();
  wait_backlog(*manager, 1);
  (void)(*session)->step(agent::kLoopSlice);

  for (auto _ : state) {
    auto h = *folio::model::open(peer);
    auto ids = *folio::model::seeded_id_gen(peer, h);
    folio::DocMut mut(peer, h, ids);
    auto order = *folio::model::blocks_in_order(peer, h);
    auto block = *mut.insert_block(order.back(), "paragraph");
    (void)mut.splice_text(block, 0, 0, "Claude: insert a table");
    folio::history::commit_stamped(peer);
    broker.send(collab::DocumentEvent{collab::IncrementalChanges{peer.save_incremental()}});
    wait_backlog(*manager, 1);

    armed = true;
    first_edit = 0;
    const auto start = Steady::now();
    auto outcome = (*session)->step(agent::kLoopSlice);
    if (!outcome || !outcome->instruction_carried_out) {
      state.SkipWithError("the instruction was not carried out");
      break;
    }
    while (first_edit.load() == 0) std::this_thread::sleep_for(20us);
    const Steady::time_point edited{Steady::duration(first_edit.load())};
    state.SetIterationTime(std::chrono::duration<double>(edited - start).count());
  }
  stop = true;
  reader.join();
}

BENCHMARK(BM_InstructionLatency)
    ->Name("instruction_latency")
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
