// From the moment a settled instruction's change reaches the agent to its first edit on the
// wire, in keyword mode, on documents of 1,000 and 10,000 paragraphs.
//
// The agent's session runs in this process over a socketpair to a fake broker, with a manual
// clock (the pace pauses and the catalogue wait cost no real time). Each iteration a fresh
// agent holds the document and a person appends "Claude: insert a table" as a new last
// paragraph in one change; the time is taken from the session's step that takes the change to
// the moment the broker's end of the socket reads the agent's first incremental document
// change. Loading the document is not timed.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fake_broker.hpp"
#include "pelm/base/log.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/agent/session/document_session.hpp"
#include "pelm/agent/session/planner.hpp"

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

// One agent over its own fake broker, holding the document of `snapshot`.
struct Agent {
  collab::testing::FakeBroker broker;
  ManualClock clock;
  const agent::AppTable& apps;
  actions::ActionRegistry registry;
  collab::CollaborationManager* manager = nullptr;
  std::unique_ptr<agent::DocumentSession> session;

  Agent(const agent::AppTable& table, const std::vector<std::uint8_t>& snapshot)
      : apps(table), registry(*table.registry()) {
    auto m = collab::CollaborationManager::for_route_from(
        broker.transport(), "so.pelm.word-processor", room(), std::nullopt, "Claude", std::nullopt,
        collab::ParticipantKind::Agent);
    if (!m) return;
    manager = m->get();
    agent::AgentSettings settings;
    settings.room = room();
    settings.pace = 0ms;
    settings.use_model = false;
    settings.permissions = agent::agent_permissions(settings.name, settings.app);
    agent::BrokerConnection connection(std::move(*m),
                                       std::string(agent::BrokerConnection::kTypedTransport), clock);
    auto planning = agent::make_planning(settings);
    auto s = agent::DocumentSession::open_on(std::move(settings), clock, apps, registry,
                                             std::move(planning), std::move(connection));
    if (!s) return;
    session = std::move(*s);
    broker.send(collab::DocumentEvent{collab::Snapshot{snapshot}});
    wait_backlog(*manager, 1);
    if (!session->step(agent::kLoopSlice)) session.reset();
    while (broker.read(0ms)) {
    }
  }
};

// Each iteration is a fresh agent holding the same document, so every iteration times the
// same work: the instruction's change arrives, the agent plans and performs "insert a table".
void BM_InstructionLatency(benchmark::State& state) {
  log::init_with_filter("off");
  const agent::AppTable apps = agent::standard_app_table();

  auto peer =
      *folio::markdown::document_from(paragraphs(static_cast<int>(state.range(0))), "alice");
  const auto snapshot = peer.save();
  (void)peer.save_incremental();
  {
    auto h = *folio::model::open(peer);
    auto ids = *folio::model::seeded_id_gen(peer, h);
    folio::DocMut mut(peer, h, ids);
    auto order = *folio::model::blocks_in_order(peer, h);
    auto block = *mut.insert_block(order.back(), "paragraph");
    (void)mut.splice_text(block, 0, 0, "Claude: insert a table");
    folio::history::commit_stamped(peer);
  }
  const auto instruction = peer.save_incremental();

  for (auto _ : state) {
    Agent agent(apps, snapshot);
    if (!agent.session) {
      state.SkipWithError("the agent could not take the document");
      break;
    }
    // The broker's end: timestamps the first incremental change the agent writes.
    std::atomic<Steady::rep> first_edit{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      while (!stop && first_edit.load() == 0) {
        auto msg = agent.broker.read(20ms);
        if (!msg) continue;
        const auto* r = std::get_if<collab::RoomMessage>(&*msg);
        const auto* bytes = r ? std::get_if<collab::DocumentBytes>(&r->message) : nullptr;
        if (bytes && bytes->kind == collab::MutationKind::Incremental) {
          first_edit = Steady::now().time_since_epoch().count();
        }
      }
    });
    agent.broker.send(collab::DocumentEvent{collab::IncrementalChanges{instruction}});
    wait_backlog(*agent.manager, 1);

    const auto start = Steady::now();
    auto outcome = agent.session->step(agent::kLoopSlice);
    if (!outcome || !outcome->instruction_carried_out) {
      stop = true;
      reader.join();
      state.SkipWithError("the instruction was not carried out");
      break;
    }
    while (first_edit.load() == 0) std::this_thread::sleep_for(20us);
    stop = true;
    reader.join();
    const Steady::time_point edited{Steady::duration(first_edit.load())};
    state.SetIterationTime(std::chrono::duration<double>(edited - start).count());
  }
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
