/*
 * Keeps the agent's replica of the room's word-processor document, and replicas of other
 * applications' documents in peers_, in step with the room over one BrokerConnection. open
 * connects and start joins the room, asks for the document and announces presence.
 * run_document_mode then calls step repeatedly. step re-asks until a document arrives, sends owed
 * document answers, takes at most one event for handle_event, and calls watch. Snapshots,
 * incremental changes and peer states go to the held replica or a peer, and catalogue events
 * replace catalogue_. The waiting helpers read the same event queue and put back what they do not
 * use, in order.
 */
#include "pelm/agent/session/document_session.hpp"

#include <fmt/format.h>

#include <limits>

#include "pelm/base/log.hpp"
#include "pelm/folio/model.hpp"

namespace pelm::agent {
namespace {

constexpr std::string_view kTarget = "pelm_agent::session";
constexpr std::string_view kWordProcessor = "so.pelm.word-processor";

}  // namespace

DocumentSession::DocumentSession(AgentSettings settings, Clock& clock, const AppTable& apps,
                                 const actions::ActionRegistry& registry, PlanningSetup planning,
                                 BrokerConnection connection)
    : settings_(std::move(settings)),
      identity_(AgentIdentity::draw(settings_.name)),
      clock_(clock),
      apps_(apps),
      registry_(registry),
      planning_(std::move(planning)),
      connection_(std::move(connection)) {}

// The connection is opened first; if that fails, no session is built.
Result<std::unique_ptr<DocumentSession>> DocumentSession::open(
    AgentSettings settings, Clock& clock, const AppTable& apps,
    const actions::ActionRegistry& registry, PlanningSetup planning) {
  PELM_ASSIGN(auto connection, BrokerConnection::open(settings.app, settings.room, settings.record,
                                                      settings.name, settings.endpoint, clock));
  return open_on(std::move(settings), clock, apps, registry, std::move(planning),
                 std::move(connection));
}

Result<std::unique_ptr<DocumentSession>> DocumentSession::open_on(
    AgentSettings settings, Clock& clock, const AppTable& apps,
    const actions::ActionRegistry& registry, PlanningSetup planning, BrokerConnection connection) {
  // start runs before the session is returned, so a failed join, request or announcement discards
  // it.
  std::unique_ptr<DocumentSession> session(new DocumentSession(
      std::move(settings), clock, apps, registry, std::move(planning), std::move(connection)));
  PELM_TRY(session->start());
  return session;
}

Result<void> DocumentSession::start() {
  const auto& s = settings_;
  PELM_TRY_CTX(connection_.join(), "join the room");
  PELM_TRY(ask_for_document());
  PELM_TRY_CTX(connection_.send(collab::Presence{collab::Presence::RoomTarget{s.room.to_string()},
                                                 collab::Presence::Joined{}}),
               "announce the agent's presence");
  log::info(kTarget, "joined the room; waiting for the document",
            {{"transport", connection_.transport_name()},
             {"app", s.app},
             {"room", s.room.to_string()},
             {"record", s.record},
             {"name", s.name}});
  log::info(kTarget,
            planning_.live ? "action choice: a model chooses from the app's exported actions"
                           : "action choice: no model available; the keyword vocabulary chooses",
            {{"live", planning_.live},
             {"model", planning_.model_label},
             {"timeout_ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(s.model_timeout).count()}});
  // Starts the re-ask interval from the end of start.
  last_ask_ = clock_.now();
  return {};
}

Result<void> DocumentSession::ask_for_document() {
  PELM_TRY_CTX(connection_.send(collab::DocumentRequest{}), "ask the room for the document");
  return {};
}

// Saturates instead of wrapping: once the counter reaches the uint64 maximum, every later call
// returns that maximum.
std::uint64_t DocumentSession::next_request_number() {
  const auto n = request_counter_;
  if (request_counter_ != std::numeric_limits<std::uint64_t>::max()) ++request_counter_;
  return n;
}

Result<StepOutcome> DocumentSession::step(Clock::Duration timeout) {
  // While no document is held, the request is repeated every kDocumentRequestInterval.
  if (!document_ && clock_.now() - last_ask_ >= kDocumentRequestInterval) {
    PELM_TRY(ask_for_document());
    last_ask_ = clock_.now();
    log::debug(kTarget, "asked the room for the document again");
  }
  // Owed answers go out before a new event is read, whether or not one arrives.
  PELM_TRY(answer_owed_requests());
  PELM_ASSIGN(auto event, connection_.next_event(timeout));
  bool changed = false;
  if (event) {
    PELM_ASSIGN(changed, handle_event(*event));
  }
  // watch runs on every step, with changed false when no event came or the event changed nothing.
  PELM_ASSIGN(const bool acted, watch(changed));
  return StepOutcome{acted};
}

Result<bool> DocumentSession::handle_event(const collab::CollabEvent& event) {
  // A failed poll becomes an error, which ends document mode.
  if (const auto* failed = event.get_if<collab::FailedPoll>()) return fail(failed->message);
  if (const auto* request = event.get_if<collab::DocumentRequestEvent>()) {
    PELM_TRY(answer_document_request(request->route));
    return false;
  }
  if (event.get_if<collab::DocumentEvent>()) {
    PELM_ASSIGN(auto mutation, event.document_mutation());
    // Kept as a Result so that recheck_reading runs even when taking the mutation failed. The
    // error is still returned afterwards.
    Result<bool> changed = false;
    if (const auto* snapshot = std::get_if<collab::Snapshot>(&mutation)) {
      changed = take_snapshot(snapshot->bytes);
    } else if (const auto* changes = std::get_if<collab::IncrementalChanges>(&mutation)) {
      changed = apply_incremental(changes->bytes);
    } else {
      const auto& state = std::get<collab::PeerState>(mutation);
      changed = take_peer_state(state.bytes, state.route);
    }
    recheck_reading();
    return changed;
  }
  if (const auto* catalogue = event.get_if<collab::CatalogueEvent>()) {
    replace_catalogue(catalogue->items);
    return false;
  }
  return false;
}

void DocumentSession::replace_catalogue(std::vector<collab::CatalogueItem> items) {
  catalogue_ = std::move(items);
  std::size_t actions = 0;
  // Counts actions across all items only for the log.
  for (const auto& item : catalogue_) actions += item.actions.size();
  log::debug(kTarget, "updated broker action catalogue", {{"actions", actions}});
}

namespace {

// Logs the moment a replica stops or starts reading as its application's document.
void note_reading(const Replica& replica, bool& reads) {
  const bool now = replica.app->claims(replica.doc);
  if (now == reads) return;
  reads = now;
  const auto& app = replica.app->short_name;
  if (!now) {
    log::warn(kTarget,
              fmt::format("the document no longer reads as a {} document; the change is kept, "
                          "and the agent acts on nothing in it until a later change repairs it",
                          app),
              {{"app", app}});
  } else {
    log::info(kTarget,
              fmt::format("the document reads as a {} document again; the agent acts on it again",
                          app),
              {{"app", app}});
  }
}

// The replica's whole save, from the copy while its heads have not moved.
const collab::Bytes& saved_bytes(Replica& replica, std::optional<SavedCopy>& copy) {
  // The saved bytes are reused while the heads are unchanged. The returned reference points into
  // copy and stays valid until the next call replaces it.
  auto heads = replica.doc.heads();
  if (!copy || copy->heads != heads) copy = SavedCopy{std::move(heads), replica.doc.save()};
  return copy->bytes;
}

// Uses '\0' separators, and a record is appended only when present, so no record ("app\0room") and
// an empty record ("app\0room\0") give different keys.
std::string route_key(const collab::Route& route) {
  std::string key = route.app;
  key += '\0';
  key += route.room.to_string();
  if (route.record) {
    key += '\0';
    key += *route.record;
  }
  return key;
}

}  // namespace

void DocumentSession::recheck_reading() {
  if (document_) note_reading(*document_, document_reads_);
  for (auto& [app, peer] : peers_) note_reading(peer.replica, peer.reads);
}

// Limits answers to one per route per kDocumentAnswerInterval. A request within the interval is
// marked owed, the latest route replacing an earlier one, and answer_owed_requests answers it
// later.
Result<void> DocumentSession::answer_document_request(const collab::Route& route) {
  const auto now = clock_.now();
  const auto key = route_key(route);
  if (auto it = answered_.find(key); it != answered_.end()) {
    if (now - it->second.at < kDocumentAnswerInterval) {
      it->second.owed = route;
      return {};
    }
    answered_.erase(it);
  }
  // Once the table is full, expired entries with nothing owed are pruned. If it is still full, the
  // request is dropped without an answer.
  if (answered_.size() >= kMaxAnsweredRoutes) {
    std::erase_if(answered_, [&](const auto& entry) {
      return !entry.second.owed && now - entry.second.at >= kDocumentAnswerInterval;
    });
    if (answered_.size() >= kMaxAnsweredRoutes) {
      log::debug(kTarget, "dropped a document request: too many routes asked at once",
                 {{"app", route.app}, {"record", route.record}});
      return {};
    }
  }
  PELM_ASSIGN(const bool sent, send_document(route));
  // A route is recorded only when something was sent, so a request this session could not serve is
  // not rate-limited.
  if (sent) answered_.emplace(key, Answered{now, std::nullopt});
  return {};
}

// For each entry whose interval has passed, one with nothing owed is removed. An owed one is
// answered and restamped with now, so the next answer to that route waits another interval.
Result<void> DocumentSession::answer_owed_requests() {
  const auto now = clock_.now();
  for (auto it = answered_.begin(); it != answered_.end();) {
    auto& entry = it->second;
    if (now - entry.at < kDocumentAnswerInterval) {
      ++it;
      continue;
    }
    if (!entry.owed) {
      it = answered_.erase(it);
      continue;
    }
    const collab::Route route = std::move(*entry.owed);
    // The owed route is cleared before sending, so if the send fails, the error ends this pass and
    // that answer is not tried again.
    entry.owed.reset();
    entry.at = now;
    PELM_TRY(send_document(route));
    ++it;
  }
  return {};
}

// Returns false when nothing was sent. That happens when the request is for the agent's own route
// but no document is held yet, or when no peer has the requested app.
Result<bool> DocumentSession::send_document(const collab::Route& route) {
  if (route.app == settings_.app && route.record == settings_.record) {
    if (!document_) return false;
    PELM_TRY_CTX(connection_.send(collab::DocumentBytes{collab::MutationKind::Snapshot,
                                                        saved_bytes(*document_, saved_document_)}),
                 "send the document to a peer");
    return true;
  }
  for (auto& [app, peer] : peers_) {
    // A peer is matched by app alone, and the snapshot goes to the requesting route.
    if (app != route.app) continue;
    PELM_TRY_CTX(connection_.send_to_route(
                     route, collab::DocumentBytes{collab::MutationKind::Snapshot,
                                                  saved_bytes(peer.replica, peer.saved)}),
                 "send a held document to a peer");
    return true;
  }
  return false;
}

namespace {

// The snapshot's document when it loads and opens as a folio document; otherwise why not.
Result<crdt::Document> folio_document(std::span<const std::uint8_t> bytes) {
  // Fails when the bytes do not load, or when they load but do not open as a folio model. The
  // error carries kNoFolioSchemaPrefix.
  auto doc = crdt::Document::load(bytes);
  if (!doc) return std::unexpected(std::move(doc).error().context("load the document snapshot"));
  if (auto handle = folio::model::open(*doc); !handle)
    return fail(std::string(kNoFolioSchemaPrefix) + handle.error().display());
  return std::move(*doc);
}

// Two documents that share no change are different documents, however alike their schema:
// merging them would interleave two bodies.
bool shares_history(const crdt::Document& held, const crdt::Document& other) {
  // Checks only whether the held document has the first entry of the other's versions. An other
  // with no versions never shares history.
  const auto theirs = other.versions();
  return !theirs.empty() && held.get_change_by_hash(theirs.front().hash).has_value();
}

}  // namespace

Result<std::shared_ptr<const std::vector<folio::Block>>> DocumentSession::blocks() const {
  if (!document_) return fail("no document");
  PELM_ASSIGN(auto snapshot, shared_document_snapshot(document_->doc));
  // Aliasing shared_ptr: it points at the blocks but keeps the whole snapshot alive.
  return std::shared_ptr<const std::vector<folio::Block>>(snapshot, &snapshot->blocks);
}

// Returns true only when this snapshot becomes the agent's first document. A later snapshot is
// merged when it shares history, and otherwise it is left aside.
Result<bool> DocumentSession::take_snapshot(const collab::Bytes& bytes) {
  auto snapshot = folio_document(bytes);
  if (!document_) {
    if (!snapshot) {
      // Only the first unreadable answer is logged, but the stored reason is replaced each time
      // for no_document_message.
      if (!unreadable_answer_) {
        log::warn(kTarget,
                  "the room answered with a document that does not read as a word-processor "
                  "document; waiting for one that does",
                  {{"bytes", bytes.size()}, {"error", snapshot.error().display()}});
      }
      unreadable_answer_ = snapshot.error().display();
      // An unreadable word-processor snapshot may be another application's document, so it is
      // offered to the peers.
      return take_peer_state(bytes, std::nullopt);
    }
    PELM_ASSIGN(auto replica, claim_and_load(apps_, bytes, identity_.name, identity_.actor()));
    document_.emplace(std::move(replica));
    log::info(kTarget, "received the document", {{"bytes", bytes.size()}});
    return true;
  }
  if (!snapshot) return take_peer_state(bytes, std::nullopt);
  if (shares_history(document_->doc, *snapshot)) return merge_app_state(*document_, bytes);
  // Another document on the agent's route. The agent keeps the room's document, the one the
  // room answered its request with: a snapshot comes from any participant, so one holding an
  // instruction must not become what the agent acts on and serves to newcomers. Nor is it
  // held beside it: a second word-processor replica would put each of the document's
  // operations twice before the planners.
  log::info(kTarget, "kept the room's document: a different document on its route was not taken",
            {{"bytes", bytes.size()}});
  return false;
}

// Never reports a change. A new app's document is loaded as a peer replica. One for an app already
// held is merged only when it shares history, and otherwise it is discarded.
Result<bool> DocumentSession::take_peer_state(const collab::Bytes& bytes,
                                              std::optional<collab::Route> route) {
  auto scratch = crdt::Document::load(bytes);
  // A snapshot that fails to load is treated like one that no app claims.
  const AppEntry* app = scratch ? apps_.claiming(*scratch) : nullptr;
  if (!app) {
    log::debug(kTarget, "ignored a peer's state: no app here claims it", {{"bytes", bytes.size()}});
    return false;
  }
  if (auto it = peers_.find(app->package_id); it != peers_.end()) {
    if (shares_history(it->second.replica.doc, *scratch))
      merge_app_state(it->second.replica, bytes);
    return false;
  }
  PELM_ASSIGN(auto replica, load_peer_replica(*app, bytes, identity_));
  peers_.emplace(
      app->package_id,
      PeerReplica{route.value_or(collab::Route{app->package_id, settings_.room, std::nullopt}),
                  std::move(replica), true, std::nullopt});
  log::info(kTarget, "a second application's document joined the room",
            {{"app", app->short_name}, {"bytes", bytes.size()}});
  return false;
}

Result<bool> DocumentSession::apply_incremental(const collab::Bytes& bytes) {
  // The agent's own document is tried first, then each peer. The first replica for which
  // apply_changes reports true takes the changes.
  if (document_ && apply_changes(*document_, bytes)) return true;
  for (auto& [app, peer] : peers_) {
    if (apply_changes(peer.replica, bytes)) return true;
  }
  return false;
}

// Reads events until one matches is_answer or the deadline passes. Catalogue events are applied as
// they come, and document events are either applied or set aside, depending on meanwhile.
// Everything else set aside is put back in arrival order, even when an error ends the wait.
Result<std::optional<collab::CollabEvent>> DocumentSession::await_broker_answer(
    const std::function<bool(const collab::CollabEvent&)>& is_answer, Clock::Instant deadline,
    WhileWaiting meanwhile) {
  std::vector<collab::CollabEvent> aside;
  auto result = [&]() -> Result<std::optional<collab::CollabEvent>> {
    for (;;) {
      const auto now = clock_.now();
      if (now >= deadline) return std::nullopt;
      PELM_ASSIGN(auto event,
                  connection_.next_event(std::min<Clock::Duration>(deadline - now, kLoopSlice)));
      if (!event) continue;
      // A catalogue event is applied before is_answer sees it, and is never set aside.
      if (const auto* catalogue = event->get_if<collab::CatalogueEvent>()) {
        replace_catalogue(catalogue->items);
      } else if (event->get_if<collab::DocumentEvent>() &&
                 meanwhile == WhileWaiting::ApplyDocumentChanges) {
        PELM_TRY(handle_event(*event));
        continue;
      }
      if (is_answer(*event)) return event;
      if (!event->get_if<collab::CatalogueEvent>()) aside.push_back(std::move(*event));
    }
  }();
  connection_.put_back(std::move(aside));
  return result;
}

// Drains the queue without waiting, applying document events and putting back all other events.
Result<void> DocumentSession::take_in_arrived_changes() {
  std::vector<collab::CollabEvent> aside;
  // Until the queue is empty, so that what is set aside goes back in its place, ahead of
  // anything that arrives later.
  auto result = [&]() -> Result<void> {
    for (;;) {
      PELM_ASSIGN(auto event, connection_.next_event(Clock::Duration::zero()));
      if (!event) return {};
      if (event->get_if<collab::DocumentEvent>()) {
        PELM_TRY(handle_event(*event));
      } else {
        aside.push_back(std::move(*event));
      }
    }
  }();
  connection_.put_back(std::move(aside));
  return result;
}

// The catalogue is replaced before enough() runs, so enough() judges the updated catalogue.
// Returns true only if such an update arrives within kCatalogueWait.
Result<bool> DocumentSession::await_catalogue_update(const std::function<bool()>& enough) {
  PELM_ASSIGN(auto update, await_broker_answer(
                               [&enough](const collab::CollabEvent& event) {
                                 return event.get_if<collab::CatalogueEvent>() && enough();
                               },
                               clock_.now() + kCatalogueWait, WhileWaiting::DeferDocumentChanges));
  return update.has_value();
}

std::string no_document_message(const AgentSettings& s,
                                const std::optional<std::string>& unreadable_answer) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(s.await_document).count();
  // A missing record is described as an untitled document.
  const std::string record =
      s.record ? fmt::format("record \"{}\"", *s.record) : "no record (an untitled document)";
  if (unreadable_answer) {
    return fmt::format(
        "the room answered with a document that does not read as a word-processor document "
        "({}), and no readable one came in {}s. Announced app=\"{}\" room={} and {}.",
        *unreadable_answer, seconds, s.app, s.room.to_string(), record);
  }
  return fmt::format(
      "no participant answered with a document in {}s. Announced app=\"{}\" room={} and {}. The "
      "broker matches all three and drops what does not match, so if the app has a file open its "
      "record is `file:<path>` and this agent must be given the same one with --record.",
      seconds, s.app, s.room.to_string(), record);
}

// Loops until step fails, until an instruction is carried out in once mode, or until
// await_document passes with no document held. An await_document of zero waits for a document
// indefinitely.
Result<void> run_document_mode(DocumentSession& session, Clock& clock) {
  const auto started = clock.now();
  const auto& s = session.settings();
  for (;;) {
    PELM_ASSIGN(auto outcome, session.step(kLoopSlice));
    if (outcome.instruction_carried_out && s.once) return {};
    if (!session.holds_document() && s.await_document.count() != 0 &&
        clock.now() - started >= s.await_document) {
      return fail(no_document_message(s, session.unreadable_answer()));
    }
  }
}

}  // namespace pelm::agent
