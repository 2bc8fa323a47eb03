/*
 * Runs one scripted participant of a collaboration room that either hosts a CRDT document it
 * builds up front or waits to receive one from the room. Once joined it answers document requests,
 * merges snapshots and incremental changes from others, and can type a given text one character
 * per tick. load_hosted_document builds the starting document from a Markdown file, a JSON seed or
 * saved bytes, and connect_to_broker opens the Unix socket that a Transport wraps. Peer::run calls
 * join first, then loops: it polls events, asks again for the document until held_ is set, types
 * on a schedule, and ends when the room goes quiet, the timeout passes or the stop flag is raised.
 * held_ gates typing, answering requests, show and save.
 */
#include "pelm/peer/peer.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"
#include "pelm/base/uuid.hpp"
#include "pelm/collab/codec.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/peer/seed.hpp"

namespace pelm::peer {
namespace {

// Log target shared by every log line in this file.
constexpr std::string_view kTarget = "pelm_peer";

// The size is checked before opening, so a file over kMaxSourceBytes is refused without being
// read; a missing file fails here with the error_code message.
Result<std::string> read_source(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (size > kMaxSourceBytes) {
    return fail(fmt::format("the file has {} bytes; at most {} are read", size, kMaxSourceBytes));
  }
  std::ifstream in(path, std::ios::binary);
  // The stream carries no cause of its own, so the message comes from errno as set by the failed
  // open.
  if (!in) return fail(std::strerror(errno));
  // Reads to end of file in binary mode so the bytes are kept exactly; hitting the end sets eof
  // and fail, which is expected, so only bad() signals a read error partway through.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail("the file could not be read");
  return bytes;
}

// Dispatches on the source kind: Markdown must be valid UTF-8 before conversion, and saved bytes
// are loaded under the given actor. For a word-processor app, saved bytes must also open as a
// folio model, so a document lacking that schema is refused here rather than hosted.
Result<crdt::Document> build_document(const PeerOptions& options, const std::string& actor) {
  PELM_ASSIGN(std::string bytes, read_source(options.source_path));
  switch (options.source) {
    case SourceKind::Markdown:
      if (!text::is_valid_utf8(bytes)) return fail("the Markdown file is not UTF-8 text");
      return folio::markdown::document_from(bytes, actor);
    case SourceKind::Seed:
      return document_from_seed_text(bytes, actor);
    case SourceKind::Document: {
      const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
      PELM_ASSIGN(crdt::Document doc,
                  crdt::Document::load(std::span<const std::uint8_t>(data, bytes.size()), actor));
      if (options.is_word_processor()) {
        if (auto h = folio::model::open(doc); !h) {
          return fail("the document has no folio schema: " + h.error().display());
        }
      }
      return doc;
    }
    // load_hosted_document returns before calling this for None, so this arm only leads to the
    // generic failure below.
    case SourceKind::None:
      break;
  }
  return fail("no document source");
}

// Gives the verb phrase that prefixes the path in an error context, e.g. "load the saved document
// /tmp/a.bin".
std::string_view source_noun(SourceKind kind) {
  switch (kind) {
    case SourceKind::Markdown:
      return "build a document from the Markdown file";
    case SourceKind::Seed:
      return "build a document from the JSON seed";
    case SourceKind::Document:
      return "load the saved document";
    case SourceKind::None:
      break;
  }
  return "read";
}

}  // namespace

std::string_view to_string(Ending ending) {
  switch (ending) {
    case Ending::Settled:
      return "settled";
    case Ending::TimedOut:
      return "timed_out";
    case Ending::Interrupted:
      return "interrupted";
  }
  // Reached only for a value outside the three enumerators, such as an integer cast to Ending.
  return "?";
}

// The actor id is the raw bytes of a random UUID, not its hex text, so it can hold any byte value.
std::string random_actor() {
  const auto bytes = Uuid::random().bytes();
  return std::string(bytes.begin(), bytes.end());
}

Result<std::optional<crdt::Document>> load_hosted_document(const PeerOptions& options,
                                                           const std::string& actor) {
  // An empty optional means the peer hosts nothing and must obtain the document from the room.
  if (options.source == SourceKind::None) return std::optional<crdt::Document>();
  auto doc = build_document(options, actor);
  if (!doc) {
    // Wraps the build error with what was attempted and the path, so the message reads like "build
    // a document from the Markdown file notes.md: ...".
    return std::unexpected(std::move(doc).error().context(
        fmt::format("{} {}", source_noun(options.source), options.source_path.string())));
  }
  return std::optional<crdt::Document>(std::move(*doc));
}

Result<collab::Transport> connect_to_broker(const std::filesystem::path& socket) {
  auto failed = [&](std::string cause) {
    return std::unexpected(
        Error(std::move(cause))
            .context(fmt::format("connect to the broker at {}", socket.string())));
  };
  const std::string& native = socket.native();
  // Zero-initialising leaves sun_path full of NULs, so copying only size() bytes below still
  // yields a terminated path.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte is kept for the terminating NUL; with a 108-byte sun_path the longest accepted path
  // is 107 bytes.
  if (native.empty() || native.size() >= sizeof(address.sun_path)) {
    return failed(
        fmt::format("a socket path must have 1 to {} bytes", sizeof(address.sun_path) - 1));
  }
  std::memcpy(address.sun_path, native.data(), native.size());
  // SOCK_CLOEXEC keeps the descriptor from leaking into any program this process executes.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(std::strerror(errno));
  int rc;
  // A connect interrupted by a signal is retried rather than reported as a failure.
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // errno is saved before close, because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return failed(std::strerror(err));
  }
  return collab::Transport::typed(fd);
}

// With no hosted document the peer starts from an empty document under a random actor, and held_
// stays false until a usable one arrives.
Peer::Peer(PeerOptions options, std::unique_ptr<collab::CollaborationManager> manager,
           std::optional<crdt::Document> hosted, Clock& clock)
    : options_(std::move(options)),
      manager_(std::move(manager)),
      clock_(clock),
      doc_(hosted ? std::move(*hosted) : crdt::Document(random_actor())),
      held_(hosted.has_value()) {
  // From here on an incremental save holds exactly the peer's own typed change.
  (void)doc_.save_incremental();
  // Counts characters rather than bytes, matching substr_chars in type_next, which takes one
  // character per step.
  if (options_.type_text) to_type_ = text::char_count(*options_.type_text);
}

Peer::~Peer() = default;

// Also true once a refused edit has stopped typing, so run stops calling type_next.
bool Peer::typing_over() const { return typing_stopped_ || typed_ >= to_type_; }

// joined_ is set before the join call, so a second call returns without retrying, even when the
// first one failed. last_ask_ is set so run waits a full kDocumentRequestInterval before asking
// again. A holder announces its snapshot; any other peer sends a DocumentRequest.
Result<void> Peer::join() {
  if (joined_) return {};
  joined_ = true;
  PELM_TRY_CTX(
      manager_->join_route(collab::JoinRequest{options_.room, std::nullopt, options_.name}),
      "join the room");
  last_ask_ = clock_.now();
  if (held_) {
    PELM_TRY_CTX(send_snapshot(), "announce the document");
  } else {
    PELM_TRY_CTX(manager_->send(collab::DocumentRequest{}), "ask the room for the document");
  }
  log::info(
      kTarget,
      held_ ? "joined the room; hosting the document" : "joined the room; asking for the document",
      {{"app", options_.app},
       {"room", options_.room.to_string()},
       {"record", options_.record},
       {"name", options_.name}});
  return {};
}

Result<void> Peer::send_snapshot() {
  // Sends the whole document, not just changes, so any receiver can build it from nothing.
  collab::DocumentBytes message{collab::MutationKind::Snapshot, doc_.save()};
  // The size is read before the message is moved into send.
  const std::size_t size = message.bytes.size();
  PELM_TRY(manager_->send(std::move(message)));
  log::debug(kTarget, "sent the document", {{"bytes", size}});
  return {};
}

Result<void> Peer::handle_event(const collab::CollabEvent& event) {
  // A failed poll is the only event that ends run with an error.
  if (const auto* failed = event.get_if<collab::FailedPoll>()) return fail(failed->message);
  if (const auto* request = event.get_if<collab::DocumentRequestEvent>()) {
    const auto& route = request->route;
    // All three of app, room and record must match; an absent record differs from a present one.
    if (route.app != options_.app || route.room != options_.room ||
        route.record != options_.record) {
      log::debug(kTarget, "a document request for another route", {{"app", route.app}});
      return {};
    }
    // A peer without the document has nothing to answer with.
    if (!held_) return {};
    PELM_TRY_CTX(send_snapshot(), "answer a document request");
    return {};
  }
  if (const auto* other = event.get_if<collab::OtherEvent>();
      other && other->kind == collab::kind::kPresence) {
    return on_presence(other->payload);
  }
  if (event.kind() != collab::kind::kDocumentMutation) return {};
  // A mutation that cannot be decoded is only logged, so one bad event does not stop the peer.
  auto mutation = event.document_mutation();
  if (!mutation) {
    log::warn(kTarget, "a document event carried nothing usable",
              {{"error", mutation.error().display()}});
    return {};
  }
  if (const auto* snapshot = std::get_if<collab::Snapshot>(&*mutation)) {
    apply_snapshot(snapshot->bytes);
  } else if (const auto* changes = std::get_if<collab::IncrementalChanges>(&*mutation)) {
    apply_incremental(changes->bytes);
  } else {
    log::debug(kTarget, "ignored another application's state");
  }
  return {};
}

Result<void> Peer::on_presence(std::span<const std::uint8_t> frame) {
  // Each failed step (decode, room message, presence) yields null, so any mismatch falls through
  // to the single log below.
  auto message = collab::decode_client_message(frame);
  const auto* room = message ? std::get_if<collab::RoomMessage>(&*message) : nullptr;
  const auto* presence = room ? std::get_if<collab::Presence>(&room->message) : nullptr;
  if (!presence) {
    log::debug(kTarget, "ignored a presence event that does not read as one");
    return {};
  }
  // Only joins matter; other presence states are ignored.
  if (!std::holds_alternative<collab::Presence::Joined>(presence->state)) return {};
  // A participant on this route asks for the document itself; one on another route (an agent
  // of another application) cannot, and learns of this document only when it is sent.
  const collab::Route own{options_.app, options_.room, options_.record};
  // A message with no route, or one on the peer's own route, needs nothing, since such a
  // participant asks for the document itself.
  if (!held_ || !room->route || *room->route == own) return {};
  PELM_TRY_CTX(send_snapshot(), "announce the document to a participant that joined");
  log::debug(kTarget, "announced the document again: a participant of another route joined",
             {{"app", room->route->app}});
  return {};
}

void Peer::apply_snapshot(const crdt::Bytes& bytes) {
  // The snapshot is loaded into a scratch document first, so one that fails any check below never
  // touches doc_.
  auto scratch = crdt::Document::load(bytes);
  if (!scratch) {
    log::warn(kTarget, "ignored a snapshot that does not load",
              {{"bytes", bytes.size()}, {"error", scratch.error().display()}});
    return;
  }
  if (options_.is_word_processor()) {
    if (auto h = folio::model::open(*scratch); !h) {
      log::warn(kTarget, "ignored a snapshot that is not a word-processor document",
                {{"bytes", bytes.size()}, {"error", h.error().display()}});
      return;
    }
  }
  // A snapshot that shares no history with the held document is another document: merging
  // would put two unrelated roots side by side.
  if (held_) {
    const auto ours = doc_.versions();
    // The first entry of versions() must also exist in the snapshot. A held document with an empty
    // version list skips this check.
    if (!ours.empty() && !scratch->get_change_by_hash(ours.front().hash)) {
      log::warn(kTarget, "ignored a snapshot of another document (no history in common)",
                {{"bytes", bytes.size()}});
      return;
    }
  }
  // Heads are captured before the merge so after_load can tell whether the merge changed anything.
  const auto heads = doc_.heads();
  if (auto merged = doc_.merge(*scratch); !merged) {
    log::warn(kTarget, "ignored a snapshot that would not merge",
              {{"bytes", bytes.size()}, {"error", merged.error().display()}});
    return;
  }
  after_load(heads, bytes.size(), "snapshot");
}

void Peer::apply_incremental(const crdt::Bytes& bytes) {
  const auto heads = doc_.heads();
  // Unlike a snapshot, changes are loaded straight into doc_, with the heads taken just before for
  // the same comparison.
  if (auto loaded = doc_.load_incremental(bytes); !loaded) {
    log::warn(kTarget, "ignored changes that do not load",
              {{"bytes", bytes.size()}, {"error", loaded.error().display()}});
    return;
  }
  after_load(heads, bytes.size(), "changes");
}

// For the word-processor app the document must open as a folio model; for other apps any change at
// all (non-empty heads) counts.
bool Peer::is_usable() const {
  if (options_.is_word_processor()) return folio::model::open(doc_).has_value();
  return !doc_.heads().empty();
}

void Peer::after_load(const std::vector<crdt::ChangeHash>& heads_before, std::size_t bytes,
                      std::string_view what) {
  (void)doc_.save_incremental();
  // Equal heads mean the bytes held nothing new, such as an echo of a known snapshot; it is
  // neither counted nor allowed to reset the quiet timer.
  if (doc_.heads() == heads_before) return;
  if (!held_) {
    // Merged content that is not yet usable stays in doc_, but the peer is not yet treated as
    // holding the document.
    if (!is_usable()) return;
    held_ = true;
    log::info(kTarget, "received the document", {{"bytes", bytes}});
  }
  // The count and timestamp feed run's settle check, which needs at least one change from the
  // room.
  ++changes_from_room_;
  last_change_from_room_ = clock_.now();
  log::debug(kTarget, "applied a change from the room", {{"kind", what}, {"bytes", bytes}});
  if (watcher_) watcher_(show());
}

// Each call types the character at index typed_. With no --type-into, the first call appends a new
// paragraph after the last block and puts the character in it; later calls append at the end of
// that block's text. For "hi", the first call inserts a paragraph holding "h" and the second
// splices "i" at length 1, leaving typed_ at 2.
Result<void> Peer::type_next() {
  if (!held_ || typing_over()) return {};
  const std::string_view character = text::substr_chars(*options_.type_text, typed_, 1);
  std::optional<std::string> new_block;
  auto edit = [&]() -> Result<void> {
    PELM_ASSIGN(folio::Handle h, folio::model::open(doc_));
    // The id generator is seeded from the document once and reused for every later character.
    if (!ids_) {
      PELM_ASSIGN(folio::IdGen ids, folio::model::seeded_id_gen(doc_, h));
      ids_.emplace(std::move(ids));
    }
    folio::DocMut mut(doc_, h, *ids_);
    // The target paragraph is looked up only once: the first paragraph whose text starts with the
    // --type-into prefix.
    if (!typed_block_ && options_.type_into) {
      PELM_ASSIGN(std::vector<folio::Block> blocks,
                  folio::model::materialize_region(doc_, h, h.body));
      const auto into = std::find_if(blocks.begin(), blocks.end(), [&](const folio::Block& b) {
        return b.kind == "paragraph" && b.text.starts_with(*options_.type_into);
      });
      if (into == blocks.end()) return fail("no paragraph starts with the --type-into text");
      typed_block_ = into->id;
    }
    if (!typed_block_) {
      PELM_ASSIGN(std::vector<std::string> order, folio::model::blocks_in_order(doc_, h));
      std::optional<std::string_view> after;
      if (!order.empty()) after = order.back();
      PELM_ASSIGN(new_block, mut.insert_block(after, "paragraph"));
      return mut.splice_text(*new_block, 0, 0, character);
    }
    PELM_ASSIGN(crdt::ObjId text, mut.text_obj(*typed_block_));
    PELM_ASSIGN(std::size_t length, doc_.length(text));
    return mut.splice_text(*typed_block_, length, 0, character);
  };
  // A refused edit is rolled back and typing stops for good. Success is still returned, so run
  // goes on and can settle.
  if (auto edited = edit(); !edited) {
    doc_.rollback();
    typing_stopped_ = true;
    typing_ended_ = clock_.now();
    log::warn(kTarget, "typing stopped: the document refused the next character",
              {{"typed", typed_}, {"error", edited.error().display()}});
    return {};
  }
  folio::history::commit_stamped(doc_);
  // typed_block_ is set only after the commit, so a failed first character never points at a block
  // that was rolled back.
  if (new_block) typed_block_ = std::move(new_block);
  ++typed_;
  // Because of the earlier discards, this holds just the character committed above and is sent to
  // the room as an incremental change.
  crdt::Bytes change = doc_.save_incremental();
  PELM_TRY_CTX(
      manager_->send(collab::DocumentBytes{collab::MutationKind::Incremental, std::move(change)}),
      "send a typed character");
  if (typing_over()) {
    typing_ended_ = clock_.now();
    log::info(kTarget, "typed the paragraph", {{"characters", typed_}});
  }
  if (watcher_) watcher_(show());
  return {};
}

// Each pass checks, in order: the stop flag, settling, the timeout, re-asking for the document,
// typing, then polling. A peer that never receives a change from the room never settles and can
// only time out or be interrupted. The stop flag is a volatile sig_atomic_t so a signal handler
// can set it.
Result<Ending> Peer::run(const volatile std::sig_atomic_t* stop) {
  PELM_TRY(join());
  const Clock::Instant started = clock_.now();
  Clock::Instant next_type = started;
  for (;;) {
    if (stop && *stop) return Ending::Interrupted;
    const Clock::Instant now = clock_.now();
    // The quiet span runs from the later of the last room change and the end of typing. With quiet
    // at 1500 ms, a last change at 2 s and typing ending at 3 s, the peer settles at 4.5 s.
    if (changes_from_room_ > 0 && typing_over() &&
        now - std::max(last_change_from_room_, typing_ended_) >= options_.quiet) {
      return Ending::Settled;
    }
    // A timeout of zero disables this ending.
    if (options_.timeout.count() > 0 && now - started >= options_.timeout) {
      return Ending::TimedOut;
    }
    if (!held_ && now - last_ask_ >= kDocumentRequestInterval) {
      PELM_TRY_CTX(manager_->send(collab::DocumentRequest{}), "ask the room for the document");
      last_ask_ = now;
      log::debug(kTarget, "asked the room for the document again");
    }
    if (held_ && !typing_over() && now >= next_type) {
      PELM_TRY(type_next());
      // The next character is scheduled from this pass's time, not from the previous schedule.
      next_type = now + options_.type_interval;
    }
    auto events = manager_->poll();
    for (const auto& event : events) PELM_TRY(handle_event(event));
    // After a pass that brought events, the loop repeats at once without sleeping.
    if (!events.empty()) continue;
    Clock::Duration sleep = kPollSleep;
    if (held_ && !typing_over()) {
      // While typing, the sleep is cut to the time left before the next character; if that time is
      // already past, the negative value clamps to zero.
      sleep = std::clamp<Clock::Duration>(next_type - clock_.now(), Clock::Duration::zero(), sleep);
    }
    clock_.sleep_for(sleep);
  }
}

std::string Peer::show() const {
  if (!held_) return {};
  if (options_.is_word_processor()) {
    auto h = folio::model::open(doc_);
    // If the model will not open, that error is carried forward and triggers the JSON fallback as
    // well.
    auto markdown = h ? folio::markdown::export_body(doc_, *h) : std::unexpected(h.error());
    if (markdown) return *markdown;
    log::warn(kTarget, "the document cannot be shown as Markdown, so it is shown as JSON",
              {{"error", markdown.error().display()}});
  }
  // Pretty-printed with two-space indents; invalid UTF-8 is replaced rather than thrown on.
  return doc_.to_json().dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::optional<crdt::Bytes> Peer::save() {
  // The empty placeholder document is never returned.
  if (!held_) return std::nullopt;
  return doc_.save();
}

}  // namespace pelm::peer
