// pelm-peer's participation in a room: one application's route, one document.
//
// The peer holds at most one document, the one of its route (app, room, record):
// - hosted from the start (load_hosted_document), or taken from the room: until it holds
//   one it asks for it at join and every 750 ms;
// - at join a hosting peer sends its document as a snapshot, so that the room's agents learn
//   of it (another application's document reaches an agent only this way), and sends it
//   again whenever a participant of another route announces that it joined (an agent that
//   came later); it answers every request for its route with a snapshot;
// - snapshots that arrive are merged into it (a word-processor snapshot only when it opens
//   as a folio document), incremental changes are loaded into it; changes whose
//   dependencies have not arrived wait inside the document until they do. Bytes that do not
//   load are logged and dropped: nothing a peer sends can crash the process or half-change
//   the document;
// - with a text to type, once it holds the document, it appends a new last paragraph (or
//   takes the first paragraph that starts with the type_into text) and types the text at its
//   end one character per committed change, each sent to the room as incremental changes
//   (the changes of that one edit).
//
// The run ends "settled" when at least one change from another participant has changed the
// document, typing is over, and neither a change has arrived nor a character been typed for
// the quiet time (a room that answers what was typed gets the quiet time to do so);
// "timed out" when the timeout (unless zero) passes first; "interrupted" when the stop flag
// is raised.
//
// Threading: one thread uses a Peer; the collaboration runtime has its own threads behind it.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "pelm/base/clock.hpp"
#include "pelm/base/error.hpp"
#include "pelm/collab/event.hpp"
#include "pelm/collab/manager.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/peer/options.hpp"

namespace pelm::peer {

inline constexpr std::chrono::milliseconds kDocumentRequestInterval{750};
// The longest sleep between two polls of the runtime.
inline constexpr std::chrono::milliseconds kPollSleep{5};
// The largest file the peer reads a document from.
inline constexpr std::uintmax_t kMaxSourceBytes = 64u << 20;

// A fresh random actor id (16 bytes) for the peer's own changes.
std::string random_actor();

// The document named by the options' source (Markdown, JSON seed or saved bytes), with
// `actor` as the actor of later edits; nullopt when the options name none. A
// word-processor document must open as a folio document. Errors name the file.
[[nodiscard]] Result<std::optional<crdt::Document>> load_hosted_document(const PeerOptions& options,
                                                                         const std::string& actor);

// Connects to the broker's Unix socket. Error: "connect to the broker at <path>" with the
// operating system's cause.
[[nodiscard]] Result<collab::Transport> connect_to_broker(const std::filesystem::path& socket);

enum class Ending { Settled, TimedOut, Interrupted };
// "settled", "timed_out", "interrupted".
std::string_view to_string(Ending ending);

class Peer {
 public:
  // `hosted`: the document to host, or nullopt to take the room's. `clock` must outlive the
  // peer.
  Peer(PeerOptions options, std::unique_ptr<collab::CollaborationManager> manager,
       std::optional<crdt::Document> hosted, Clock& clock);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Called with the document's display (show()) after each change, when set (--watch).
  void on_change(std::function<void(const std::string&)> watcher) { watcher_ = std::move(watcher); }

  // Joins the room, then announces the hosted document or asks for the room's. Once.
  [[nodiscard]] Result<void> join();

  // Handles one room event. Errors: a failed poll (the connection is gone) and a send the
  // runtime refused; everything a peer sends is handled without an error.
  [[nodiscard]] Result<void> handle_event(const collab::CollabEvent& event);

  // Types the next character when a document is held and typing is not over (it is over
  // when the text is typed or when the paragraph being typed was removed). Error: the send
  // was refused.
  [[nodiscard]] Result<void> type_next();

  // The loop: joins, then until it ends asks again for the document, types when a character
  // is due, and handles events, sleeping at most 5 ms between polls. `stop` (may be null)
  // is read every turn.
  [[nodiscard]] Result<Ending> run(const volatile std::sig_atomic_t* stop = nullptr);

  bool holds_document() const { return held_; }
  bool typing_over() const;
  // Changes from other participants that moved the document's heads.
  std::uint64_t changes_from_room() const { return changes_from_room_; }

  // The document as Markdown (word processor) or as indented JSON (other apps); empty when
  // no document is held.
  std::string show() const;
  // The whole document's saved bytes; nullopt when none is held.
  std::optional<crdt::Bytes> save();

 private:
  // Sends the whole document on the peer's route.
  [[nodiscard]] Result<void> send_snapshot();
  // A relayed presence: a participant of another route that joined gets the document sent
  // again, so that an agent that joined after the announcement learns of it too.
  [[nodiscard]] Result<void> on_presence(std::span<const std::uint8_t> frame);
  void apply_snapshot(const crdt::Bytes& bytes);
  void apply_incremental(const crdt::Bytes& bytes);
  // After a load into the document: moves the save point, notes and shows a change.
  void after_load(const std::vector<crdt::ChangeHash>& heads_before, std::size_t bytes,
                  std::string_view what);
  bool is_usable() const;

  PeerOptions options_;
  std::unique_ptr<collab::CollaborationManager> manager_;
  Clock& clock_;
  crdt::Document doc_;
  bool held_ = false;
  bool joined_ = false;
  std::function<void(const std::string&)> watcher_;

  Clock::Instant last_ask_{};
  std::uint64_t changes_from_room_ = 0;
  Clock::Instant last_change_from_room_{};

  // Typing: the characters typed so far and the paragraph they go to.
  std::size_t typed_ = 0;
  std::size_t to_type_ = 0;
  bool typing_stopped_ = false;
  Clock::Instant typing_ended_{};
  std::optional<std::string> typed_block_;
  std::optional<folio::IdGen> ids_;
};

}  // namespace pelm::peer
