// The document session over a fake broker and a manual clock: event dispatch, instruction
// watching with settle times, carrying out plans, replies, brokered and local action steps,
// and events set aside while the agent waits.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "fake_broker.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/agent/session/document_session.hpp"
#include "pelm/base/log.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/history/runs.hpp"

namespace pelm::agent {
namespace {

using namespace std::chrono_literals;
using collab::testing::FakeBroker;

Uuid room() { return *Uuid::parse("3d5c8a7e-1f2b-4c3d-8e9f-a0b1c2d3e4f5"); }
constexpr const char* kApp = "so.pelm.word-processor";

// A person's copy of a word-processor document, edited and sent as a peer would.
struct PeerDoc {
  crdt::Document doc;
  explicit PeerDoc(std::string_view markdown, std::string actor = "alice")
      : doc(*folio::markdown::document_from(markdown, std::move(actor))) {
    (void)doc.save_incremental();
  }
  std::vector<folio::Block> blocks() const {
    auto h = folio::model::open(doc);
    return *folio::model::materialize_region(doc, *h, h->body);
  }
  collab::Bytes snapshot() { return doc.save(); }
  // Edits one block's text and returns the change bytes.
  collab::Bytes splice(std::size_t block, std::size_t at, std::size_t del, std::string_view ins) {
    auto h = *folio::model::open(doc);
    auto ids = *folio::model::seeded_id_gen(doc, h);
    folio::DocMut mut(doc, h, ids);
    EXPECT_TRUE(mut.splice_text(blocks()[block].id, at, del, ins));
    folio::history::commit_stamped(doc);
    return doc.save_incremental();
  }
  void take(const collab::Bytes& changes) { ASSERT_TRUE(doc.load_incremental(changes)); }
};

collab::BrokerEvent snapshot_event(collab::Bytes bytes) {
  return collab::DocumentEvent{collab::Snapshot{std::move(bytes)}};
}
collab::BrokerEvent changes_event(collab::Bytes bytes) {
  return collab::DocumentEvent{collab::IncrementalChanges{std::move(bytes)}};
}
collab::BrokerEvent answer(std::uint64_t number, std::uint8_t state,
                           std::optional<std::string> message = std::nullopt) {
  collab::Invocation invocation{"inv-1", state, std::move(message), std::nullopt};
  if (state == collab::state::kCompleted) invocation.output = collab::ActionOutput{{}, "42", {}};
  return collab::BrokerAnswer{number, invocation};
}

collab::CatalogueItem broker_item(std::string resource, std::string action) {
  collab::PublishedAction published;
  published.resource_id = std::move(resource);
  published.action_id = std::move(action);
  published.resource_kind = "word_processor.document";
  published.resource_label = "Document";
  published.action_label = "Tidy";
  published.contract.confirmation = collab::Contract::NoConfirmation{};
  return collab::CatalogueItem{"so.pelm.word-processor", 7, true, {published}};
}

PlannedStep action_step(std::string operation, Json arguments = Json::object()) {
  return PlannedStep{PlannedStep::Action{std::move(operation), std::move(arguments), {}, false}};
}

struct Rig {
  FakeBroker broker;
  AppTable apps = standard_app_table();
  actions::ActionRegistry registry = *apps.registry();
  ManualClock clock;
  collab::CollaborationManager* manager = nullptr;
  std::unique_ptr<DocumentSession> session;
  std::vector<std::string> asked;             // instructions the planner was given
  std::vector<std::string> asked_as_written;  // the same, in their written case
  std::vector<PlannedStep> plan;   // what the planner answers
  std::vector<collab::ClientMessage> sent;
  log::Capture capture;

  explicit Rig(std::chrono::milliseconds settle = 0ms, std::chrono::milliseconds pace = 0ms) {
    AgentSettings settings;
    settings.room = room();
    settings.settle = settle;
    settings.pace = pace;
    settings.permissions = agent_permissions(settings.name, settings.app);
    auto m = collab::CollaborationManager::for_route_from(broker.transport(), kApp, room(),
                                                          std::nullopt, "Claude", std::nullopt,
                                                          collab::ParticipantKind::Agent);
    if (!m) throw std::runtime_error(m.error().display());
    manager = m->get();
    BrokerConnection connection(std::move(*m), std::string(BrokerConnection::kTypedTransport),
                                clock);
    auto planner = [this](const PlanningRequest& request) {
      asked.emplace_back(request.instruction);
      asked_as_written.emplace_back(request.instruction_as_written);
      InstructionDecision d;
      d.note = "scripted";
      d.steps = plan;
      return d;
    };
    auto s = DocumentSession::open_on(std::move(settings), clock, apps, registry,
                                      PlanningSetup{planner}, std::move(connection));
    if (!s) throw std::runtime_error(s.error().display());
    session = std::move(*s);
  }

  // Sends the events and waits (real time) until the runtime holds them all.
  void deliver(std::initializer_list<collab::BrokerEvent> events) {
    ASSERT_TRUE(broker.deliver(*manager, std::span<const collab::BrokerEvent>(events.begin(), events.size())));
  }

  StepOutcome step() {
    auto outcome = session->step(kLoopSlice);
    if (!outcome) throw std::runtime_error(outcome.error().display());
    return *outcome;
  }

  // Every client message the agent has written so far (after the hello and join).
  const std::vector<collab::ClientMessage>& drain() {
    while (auto m = broker.read(200ms)) sent.push_back(std::move(*m));
    return sent;
  }
  template <typename T>
  std::vector<T> sent_of() {
    std::vector<T> out;
    for (const auto& m : drain()) {
      if (const auto* r = std::get_if<collab::RoomMessage>(&m)) {
        if (const auto* t = std::get_if<T>(&r->message)) out.push_back(*t);
      }
    }
    return out;
  }
  // Applies every incremental change the agent sent to `peer`.
  void mirror(PeerDoc& peer) {
    for (const auto& b : sent_of<collab::DocumentBytes>()) {
      if (b.kind == collab::MutationKind::Incremental) peer.take(b.bytes);
    }
  }
  bool logged(std::string_view text) const { return capture.contains({text}); }
};

std::vector<std::string> texts(const std::vector<folio::Block>& blocks) {
  std::vector<std::string> out;
  for (const auto& b : blocks) out.push_back(b.text);
  return out;
}

TEST(FindInstruction, RecognisesTheFirstParagraphAddressedToTheName) {
  struct Expected {
    std::size_t index;
    std::string text;
    std::string as_written;
  };
  struct Case {
    std::vector<std::pair<std::string, std::string>> blocks;  // kind, text
    std::optional<Expected> expected;
    std::string name = "Claude";
  };
  const std::vector<Case> cases = {
      {{{"paragraph", "  CLAUDE: Make It Bold  "}}, {{0, "make it bold", "Make It Bold"}}},
      {{{"paragraph", "Claude said: hi"}}, std::nullopt},
      {{{"paragraph", "claude:"}}, {{0, "", ""}}},
      {{{"heading", "Claude: not a paragraph"}, {"paragraph", "x"}}, std::nullopt},
      {{{"paragraph", "intro"}, {"paragraph", "Claude: first"}, {"paragraph", "Claude: second"}},
       {{1, "first", "first"}}},
      {{{"paragraph", "ÉCLAIR: no"}, {"paragraph", "claude :spaced"}}, std::nullopt},
      {{{"paragraph", ""}, {"paragraph", "  "}, {"paragraph", "\u00A0CLAUDE: nbsp"}},
       {{2, "nbsp", "nbsp"}}},
      // The Kelvin sign lowers to an ASCII "k", two bytes shorter than itself.
      {{{"paragraph", "kairos"}, {"paragraph", "\u212AAI: Kelvin"}}, {{1, "kelvin", "Kelvin"}}, "Kai"},
      {{{"paragraph", "Éva: accented"}}, {{0, "accented", "accented"}}, "éVA"},
      // "İ" lowers to two characters: the prefix is longer once lowered.
      {{{"paragraph", "İDA: Post \"Ärger İm Büro\" at 10:00"}},
       {{0, "post \"ärger i\u0307m büro\" at 10:00", "Post \"Ärger İm Büro\" at 10:00"}},
       "İda"},
      {{{"paragraph", "Claude:: Twice: Said"}}, {{0, ": twice: said", ": Twice: Said"}}},
      {{{"paragraph", "A:B: Colons In The Name"}}, {{0, "colons in the name", "Colons In The Name"}},
       "a:b"},
  };
  for (const auto& c : cases) {
    std::vector<folio::Block> blocks;
    for (const auto& [kind, text] : c.blocks) {
      folio::Block b;
      b.kind = kind;
      b.text = text;
      blocks.push_back(b);
    }
    auto found = find_instruction(blocks, c.name);
    ASSERT_EQ(found.has_value(), c.expected.has_value()) << c.blocks.front().second;
    if (found) {
      EXPECT_EQ(found->index, c.expected->index);
      EXPECT_EQ(found->text, c.expected->text);
      EXPECT_EQ(found->as_written, c.expected->as_written);
    }
  }
}

TEST(DocumentSession, AsksForTheDocumentAgainEvery750MsRoundedUpToTheStep) {
  Rig rig;
  for (int i = 0; i < 17; ++i) rig.step();  // 1.7 s of 100 ms steps
  // At join, then at 800 ms and 1600 ms.
  EXPECT_EQ(rig.sent_of<collab::DocumentRequest>().size(), 3u);
}

TEST(DocumentSession, APeerAskingBeforeTheDocumentIsHeldGetsNothingAndLaterTheSnapshot) {
  Rig rig;
  const collab::Route mine{kApp, room(), std::nullopt};
  rig.deliver({collab::DocumentRequestEvent{mine}});
  rig.step();
  EXPECT_TRUE(rig.sent_of<collab::DocumentBytes>().empty());

  PeerDoc peer("Hello\n");
  rig.deliver({snapshot_event(peer.snapshot()), collab::DocumentRequestEvent{mine}});
  rig.step();
  rig.step();
  auto sent = rig.sent_of<collab::DocumentBytes>();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].kind, collab::MutationKind::Snapshot);
  auto copy = crdt::Document::load(sent[0].bytes);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->heads(), peer.doc.heads());
  EXPECT_TRUE(rig.logged("received the document"));
}

TEST(DocumentSession, ABrokenSnapshotOrMutationIsAnErrorOrIgnoredButNeverACrash) {
  Rig rig;
  // Bytes nobody claims: ignored as a peer's state.
  rig.deliver({snapshot_event({1, 2, 3, 4})});
  rig.step();
  EXPECT_FALSE(rig.session->holds_document());
  // A document event without its mutation ends the step with an error.
  rig.deliver({collab::DocumentEvent{std::nullopt}});
  auto step = rig.session->step(kLoopSlice);
  ASSERT_FALSE(step);
  EXPECT_EQ(step.error().display(), "document event lost its mutation");
}

TEST(DocumentSession, RefusalIsWrittenAsAReplyAndNeverActedOnAgain) {
  Rig rig;
  rig.plan = {PlannedStep::refusal("fly to the moon")};
  PeerDoc peer("Intro\n\nClaude: fly to the moon\n");
  rig.deliver({snapshot_event(peer.snapshot())});
  EXPECT_TRUE(rig.step().instruction_carried_out);
  rig.mirror(peer);
  EXPECT_EQ(texts(peer.blocks()),
            (std::vector<std::string>{
                "Intro", "Claude: I can't \"fly to the moon\", so I haven't done any of it."}));
  EXPECT_TRUE(rig.logged("refused a sequence whole; nothing was touched"));

  // A later change elsewhere does not make the agent act on the reply.
  rig.deliver({changes_event(peer.splice(0, 5, 0, "!"))});
  EXPECT_FALSE(rig.step().instruction_carried_out);
  EXPECT_EQ(rig.asked.size(), 1u);
}

TEST(DocumentSession, ThePlannerReadsTheInstructionAsWrittenAndTheLogAndRunLowerCased) {
  Rig rig;
  rig.plan = {PlannedStep::refusal("scripted")};
  PeerDoc peer("Intro\n\n  Claude:  Post \"Hello Team, see you at 10:00 in Room B\" in General \n");
  rig.deliver({snapshot_event(peer.snapshot())});
  EXPECT_TRUE(rig.step().instruction_carried_out);
  const std::string lowered = "post \"hello team, see you at 10:00 in room b\" in general";
  EXPECT_EQ(rig.asked, std::vector<std::string>{lowered});
  EXPECT_EQ(rig.asked_as_written,
            std::vector<std::string>{"Post \"Hello Team, see you at 10:00 in Room B\" in General"});
  EXPECT_TRUE(rig.capture.contains({"asked=", "hello team, see you at 10:00 in room b"}));
  rig.mirror(peer);
  auto runs = history::runs::read_runs(peer.doc);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].instruction, lowered);
}

TEST(DocumentSession, ACarriedOutPlanRemovesTheInstructionAndRecordsTheRun) {
  Rig rig;
  rig.plan = {action_step("word-processor.document#insert-table"),
              action_step("word-processor.document#insert-table")};  // the same step once only
  PeerDoc peer("Intro\n\nClaude: add a table\n");
  rig.deliver({snapshot_event(peer.snapshot())});
  const auto before = rig.clock.now();
  EXPECT_TRUE(rig.step().instruction_carried_out);
  // The local operation waited the whole catalogue wait first.
  EXPECT_GE(rig.clock.now() - before, kCatalogueWait);
  rig.mirror(peer);
  auto blocks = peer.blocks();
  std::size_t cells = 0;
  for (const auto& b : blocks) {
    EXPECT_EQ(b.text.find("Claude:"), std::string::npos) << b.text;
    cells += b.kind == "cell";
  }
  EXPECT_EQ(cells, 4u);  // one 2 x 2 table
  EXPECT_TRUE(rig.logged("performed a discovered operation"));
  EXPECT_TRUE(rig.logged("applied remove 1 block(s)"));
  auto runs = history::runs::read_runs(peer.doc);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].instruction, "add a table");
  EXPECT_EQ((*runs)[0].decision, "scripted");
  EXPECT_EQ((*runs)[0].steps.size(), 2u);  // the table, the removal
  EXPECT_EQ((*runs)[0].assigner, crdt::to_hex("alice"));

  // The caret and the action status were shown on the instruction paragraph.
  bool started = false, applied = false;
  for (const auto& p : rig.sent_of<collab::Presence>()) {
    if (const auto* s = std::get_if<collab::ActionStatus>(&p.state)) {
      started |= s->state == collab::state::kRunning;
      applied |= s->state == collab::state::kCompleted;
      EXPECT_EQ(s->resource_label, "Open document");
    }
  }
  EXPECT_TRUE(started && applied);
}

TEST(DocumentSession, ARepliedStepFailureCarriesTheMessage) {
  struct Case {
    std::vector<PlannedStep> plan;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{action_step("photos.album:x#rename")},
       "Claude: that isn't open here, so I can't act on it"},
      {{action_step("word-processor.document#no-such-action")},
       "Claude: that no longer names anything I can find"},
      {{action_step("word-processor.document#insert-table"), PlannedStep::refusal("fly")},
       "Claude: I can't \"fly\", so I haven't done any of it."},
      {{PlannedStep{
           PlannedStep::Action{"word-processor.document#insert-table", Json::object(), {}, true}}},
       "Claude: I couldn't do that - a content-consuming action has no preceding action result"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.plan = c.plan;
    PeerDoc peer("Claude: do it\n");
    rig.deliver({snapshot_event(peer.snapshot())});
    EXPECT_TRUE(rig.step().instruction_carried_out);
    rig.mirror(peer);
    auto t = texts(peer.blocks());
    EXPECT_NE(std::find(t.begin(), t.end(), c.reply), t.end()) << c.reply;
  }
}

TEST(DocumentSession, SettlingParagraphTypedLastIsActedOnWithoutAnotherChange) {
  Rig rig(2000ms);
  PeerDoc peer("Intro\n\nClaude: tidy\n");
  rig.deliver({snapshot_event(peer.snapshot())});
  EXPECT_FALSE(rig.step().instruction_carried_out);
  ASSERT_EQ(rig.session->settle_records().size(), 1u);
  // Typing continues: each change of the paragraph starts the settle time again.
  rig.clock.advance(1500ms);
  rig.deliver({changes_event(peer.splice(1, 12, 0, " up"))});
  EXPECT_FALSE(rig.step().instruction_carried_out);
  // Nothing else arrives; the quiet steps act once the paragraph has been still for 2 s.
  int steps = 0;
  while (!rig.step().instruction_carried_out) {
    ASSERT_LT(++steps, 30);
  }
  EXPECT_GE(steps, 18);
  ASSERT_EQ(rig.asked.size(), 1u);
  EXPECT_EQ(rig.asked[0], "tidy up");
  EXPECT_TRUE(rig.session->settle_records().empty());
}

TEST(DocumentSession, OtherEditsDoNotHoldBackASettledParagraph) {
  Rig rig(2000ms);
  PeerDoc peer("Intro\n\nClaude: tidy\n");
  rig.deliver({snapshot_event(peer.snapshot())});
  rig.step();
  bool acted = false;
  for (int i = 0; i < 6 && !acted; ++i) {  // an edit to another paragraph every 500 ms
    rig.clock.advance(500ms);
    rig.deliver({changes_event(peer.splice(0, 0, 0, "x"))});
    acted = rig.step().instruction_carried_out;
  }
  EXPECT_TRUE(acted);
  EXPECT_EQ(rig.asked.size(), 1u);
}

TEST(DocumentSession, TwoDocumentsOnlyTheSecondAddressedTheAgentSwitchesAndKeepsIt) {
  Rig rig(60000ms);  // long settle: this test is about which document is held
  PeerDoc first("Plain notes\n", "bob");
  PeerDoc second("Claude: summarise\n", "carol");
  rig.deliver({snapshot_event(first.snapshot())});
  rig.step();
  rig.deliver({snapshot_event(second.snapshot())});
  rig.step();
  EXPECT_TRUE(rig.logged("took a different document: this is the one addressed to Claude"));
  // The first one again: it does not merge into the held one and becomes a peer's state.
  rig.deliver({snapshot_event(first.snapshot())});
  rig.step();
  auto held = materialize_document(rig.session->document()->doc);
  ASSERT_TRUE(held);
  EXPECT_EQ(texts(held->blocks), (std::vector<std::string>{"Claude: summarise"}));
  EXPECT_EQ(rig.session->peer_replicas().size(), 1u);
  EXPECT_TRUE(rig.logged("a second application's document joined the room"));
}

TEST(ActionStep, ARefusalAfterAnOpenStepIsAnsweredInItsTurn) {
  Rig rig;
  auto item = broker_item("chat.app", "open");
  item.actions[0].resource_kind = "applications.app";
  rig.plan = {action_step("broker:7:chat.app#open"), PlannedStep::refusal("post the summary")};
  PeerDoc peer("Claude: open chat and post the summary\n");
  rig.deliver({collab::CatalogueEvent{{item}}, snapshot_event(peer.snapshot()),
               answer(1, collab::state::kCompleted)});
  rig.step();
  EXPECT_TRUE(rig.step().instruction_carried_out);
  EXPECT_EQ(rig.sent_of<collab::OpenApplicationRequest>().size(), 1u);
  EXPECT_TRUE(rig.sent_of<collab::BrokerActionRequest>().empty());
  rig.mirror(peer);
  EXPECT_EQ(texts(peer.blocks()),
            std::vector<std::string>{"Claude: I can't \"post the summary\"."});
}

TEST(ActionStep, BrokeredActionIsPolledUntilItCompletes) {
  Rig rig;
  rig.plan = {action_step("broker:7:word-processor.document#tidy")};
  PeerDoc peer("Claude: tidy\n");
  rig.deliver({collab::CatalogueEvent{{broker_item("word-processor.document", "tidy")}},
               snapshot_event(peer.snapshot()), answer(1, collab::state::kAdmitted),
               answer(2, collab::state::kRunning), answer(3, collab::state::kCompleted)});
  rig.step();  // the catalogue
  EXPECT_TRUE(rig.step().instruction_carried_out);
  auto requests = rig.sent_of<collab::BrokerActionRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].number, 1u);
  EXPECT_EQ(requests[0].entry.broker_number, 7u);
  auto queries = rig.sent_of<collab::ActionStatusQuery>();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].number, 2u);
  EXPECT_EQ(queries[1].invocation_id, "inv-1");
  EXPECT_TRUE(rig.logged("broker action completed"));
  rig.mirror(peer);
  EXPECT_TRUE(peer.blocks().empty() || peer.blocks()[0].text.find("Claude") == std::string::npos);
}

TEST(ActionStep, BrokeredFailuresBecomeReplies) {
  struct Case {
    std::vector<collab::BrokerEvent> answers;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{}, "Claude: the broker did not answer the action request"},
      {{answer(1, collab::state::kFailed, "disk full")}, "Claude: I couldn't do that - disk full"},
      {{answer(1, collab::state::kCancelled)}, "Claude: that action was cancelled"},
      {{answer(1, collab::state::kUnknown)},
       "Claude: the broker returned an invalid nonterminal result"},
      {{answer(1, collab::state::kRunning),
        collab::BrokerAnswer{2, collab::AnswerError{"lost it"}}},
       "Claude: I couldn't observe that action - lost it"},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.plan = {action_step("broker:7:word-processor.document#tidy")};
    PeerDoc peer("Claude: tidy\n");
    rig.deliver({collab::CatalogueEvent{{broker_item("word-processor.document", "tidy")}},
                 snapshot_event(peer.snapshot())});
    for (const auto& a : c.answers) rig.deliver({a});
    rig.step();
    const auto before = rig.clock.now();
    EXPECT_TRUE(rig.step().instruction_carried_out);
    rig.mirror(peer);
    EXPECT_EQ(texts(peer.blocks()), std::vector<std::string>{c.reply});
    if (c.answers.empty()) EXPECT_GE(rig.clock.now() - before, kBrokerAnswerWait);
  }
}

TEST(ActionStep, ABrokeredActionThatNeverFinishesFailsAfterThirtySeconds) {
  Rig rig;
  rig.plan = {action_step("broker:7:word-processor.document#tidy")};
  PeerDoc peer("Claude: tidy\n");
  rig.deliver({collab::CatalogueEvent{{broker_item("word-processor.document", "tidy")}},
               snapshot_event(peer.snapshot())});
  // Enough non-terminal answers for every status query of 30 s at 50 ms.
  for (std::uint64_t n = 1; n <= 700; ++n) rig.broker.send(answer(n, collab::state::kRunning));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (rig.manager->incoming_backlog() < 702 && std::chrono::steady_clock::now() < deadline) {
    ::usleep(500);
  }
  rig.step();
  const auto before = rig.clock.now();
  EXPECT_TRUE(rig.step().instruction_carried_out);
  EXPECT_GE(rig.clock.now() - before, kBrokeredActionLimit);
  rig.mirror(peer);
  EXPECT_EQ(texts(peer.blocks()),
            std::vector<std::string>{"Claude: action broker:7:word-processor.document#tidy was "
                                     "admitted but did not reach a terminal state in time"});
  const auto queries = rig.sent_of<collab::ActionStatusQuery>().size();
  EXPECT_GE(queries, 500u);  // about one per 50 ms, never faster
  EXPECT_LE(queries, 600u);
}

TEST(ActionStep, EventsArrivingDuringABrokerWaitAreHandledAfterwardsInOrder) {
  Rig rig;
  rig.plan = {action_step("broker:7:word-processor.document#tidy")};
  PeerDoc peer("Claude: tidy\n");
  const collab::Route mine{kApp, room(), std::nullopt};
  // While the agent waits for answer 1, a peer asks for the document and an unrelated answer
  // arrives; both wait their turn.
  rig.deliver({collab::CatalogueEvent{{broker_item("word-processor.document", "tidy")}},
               snapshot_event(peer.snapshot()), collab::DocumentRequestEvent{mine},
               collab::BrokerAnswer{99, collab::AnswerError{"x"}},
               answer(1, collab::state::kCompleted)});
  rig.step();
  EXPECT_TRUE(rig.step().instruction_carried_out);
  EXPECT_EQ(rig.session->connection().queued(), 2u);
  EXPECT_TRUE(rig.sent_of<collab::DocumentBytes>().size() >= 1u);
  const auto snapshots_before = [&] {
    std::size_t n = 0;
    for (const auto& b : rig.sent_of<collab::DocumentBytes>())
      n += b.kind == collab::MutationKind::Snapshot;
    return n;
  }();
  EXPECT_EQ(snapshots_before, 0u);
  rig.step();  // the peer's request, answered now
  rig.step();  // the stray answer, dropped
  std::size_t snapshots = 0;
  for (const auto& b : rig.sent_of<collab::DocumentBytes>())
    snapshots += b.kind == collab::MutationKind::Snapshot;
  EXPECT_EQ(snapshots, 1u);
  EXPECT_EQ(rig.session->connection().queued(), 0u);
}

TEST(ActionStep, ACatalogueUpdateDuringTheWaitSendsALocalIdToTheBroker) {
  Rig rig;
  rig.plan = {action_step("word-processor.document#tidy")};
  PeerDoc peer("Claude: tidy\n");
  rig.deliver({snapshot_event(peer.snapshot()),
               collab::CatalogueEvent{{broker_item("word-processor.document", "tidy")}},
               answer(1, collab::state::kCompleted)});
  const auto before = rig.clock.now();
  EXPECT_TRUE(rig.step().instruction_carried_out);
  EXPECT_LT(rig.clock.now() - before, kCatalogueWait);
  EXPECT_EQ(rig.sent_of<collab::BrokerActionRequest>().size(), 1u);
}

// Checks made against the broker's entry before anything is sent: the arguments bind to its
// parameters, its item is admitted, and the agent's permissions allow it (an action they do
// not allow is not listed, so after the catalogue wait the broker id names nothing here).
TEST(ActionStep, ABrokeredStepIsCheckedAgainstItsEntryBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    collab::CatalogueItem item;
    Json arguments;
    std::string reply_prefix;
  };
  auto with_param = broker_item("word-processor.document", "tidy");
  collab::Param level;
  level.name = "level";
  level.description = "how far to tidy";
  level.type_code = actions::type_code(actions::ValueKind::Integer);
  level.required = true;
  with_param.actions[0].params = {level};
  auto not_admitted = broker_item("word-processor.document", "tidy");
  not_admitted.admitted = false;
  auto admin_only = broker_item("word-processor.document", "tidy");
  admin_only.actions[0].contract.permission = collab::Permission::Admin;
  const std::vector<Case> cases = {
      {"unknown member", broker_item("word-processor.document", "tidy"),
       Json{{"colour", "red"}}, "Claude: I couldn't do that - "},
      {"missing required", with_param, Json::object(), "Claude: I couldn't do that - "},
      {"wrong type", with_param, Json{{"level", "high"}}, "Claude: I couldn't do that - "},
      {"not admitted", not_admitted, Json::object(),
       "Claude: that operation is local-only and cannot be brokered"},
      {"not permitted", admin_only, Json::object(),
       "Claude: that no longer names anything I can find"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.plan = {action_step("broker:7:word-processor.document#tidy", c.arguments)};
    PeerDoc peer("Claude: tidy\n");
    rig.deliver({collab::CatalogueEvent{{c.item}}, snapshot_event(peer.snapshot())});
    rig.step();
    EXPECT_TRUE(rig.step().instruction_carried_out);
    rig.mirror(peer);
    ASSERT_EQ(peer.blocks().size(), 1u);
    EXPECT_TRUE(peer.blocks()[0].text.starts_with(c.reply_prefix)) << peer.blocks()[0].text;
    EXPECT_TRUE(rig.sent_of<collab::BrokerActionRequest>().empty());
  }
}

TEST(ActionStep, BoundArgumentsAndTheConfirmationGoToTheBroker) {
  Rig rig;
  auto item = broker_item("word-processor.document", "tidy");
  collab::Param level;
  level.name = "level";
  level.description = "how far to tidy";
  level.type_code = actions::type_code(actions::ValueKind::Integer);
  item.actions[0].params = {level};
  item.actions[0].contract.confirmation = collab::Contract::Confirm{};
  auto step = action_step("broker:7:word-processor.document#tidy", Json{{"level", 2}});
  std::get<PlannedStep::Action>(step.step).confirmation = actions::Confirmation::confirm();
  rig.plan = {step};
  PeerDoc peer("Claude: tidy\n");
  rig.deliver({collab::CatalogueEvent{{item}}, snapshot_event(peer.snapshot()),
               answer(1, collab::state::kCompleted)});
  rig.step();
  EXPECT_TRUE(rig.step().instruction_carried_out);
  const auto requests = rig.sent_of<collab::BrokerActionRequest>();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Json::parse(requests[0].arguments_json), (Json{{"level", 2}, {"confirm", true}}));
}

TEST(ActionStep, RequestNumbersCountUpFromOne) {
  Rig rig;
  EXPECT_EQ(rig.session->next_request_number(), 1u);
  EXPECT_EQ(rig.session->next_request_number(), 2u);
  EXPECT_EQ(rig.session->next_request_number(), 3u);
}

}  // namespace
}  // namespace pelm::agent
