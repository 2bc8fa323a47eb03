// The chat document: where workspaces, people, categories, channels, messages and calls
// live inside a CRDT document, the records that travel as JSON inside chat actions, and the
// reads and writes of that layout.
//
// Stored layout (maps unless noted; "int" is the store's signed 64-bit integer, "text" a
// text object, "str" a string):
//   "seeded"                    bool true: what makes a document a chat document
//   "users"/{user}              "name", "initials" str, "color_idx" int, "status" str
//                               ("idle", "dnd", "offline"; anything else is online),
//                               "agent" bool
//   "workspaces"/{workspace}    "name", "glyph" str, "color_idx", "order" int
//   "categories"/{category}     "workspace", "name" str, "order" int, "collapsed" bool
//   "channels"/{channel}        "workspace", "category" ("" for none), "name", "topic",
//                               "kind" ("text" or "voice") str, "order" int, "archived" bool
//   "messages"/{channel}        list of message maps in posting order:
//       "id", "author" str, "ts" int, "parent" str ("" for a top-level message),
//       "edited" bool, "text" text, "reactions" list of {"emoji", "user"},
//       "mentions" list of {"user" str, "start" int, "len" int, "agent" bool},
//       "history" list of {"ts" int, "text" str} oldest first, and optionally
//       "attachment" {"kind" ("image", "video", "file"), "name", "blob" (content hash;
//       older messages hold "path" instead), "w", "h" (image, video), "size" (video, file)},
//       "reference" str (JSON text of a ResourceRef), "pinned" bool, "work" (below)
//   "voice"/{channel}/{user}    "talking", "muted", "deafened", "audio_only", "sharing" bool,
//                               "ticket" str
//   "read"/{channel}/{user}     int: messages the user has read in the channel
//   "drafts"/{channel}          written by interactive clients; removed with the channel
// The agent's work record, message key "work":
//   "transition"  str, JSON text of a StoredAgentTransition
//   "reasoning"   str, JSON text of an AgentReasoning (absent without reasoning)
//   "trace"/{step id}  "present" bool (false once the step left the trace), "sequence" int,
//                 "resource", "label" str (written when the step is first recorded),
//                 "outcome" str (JSON text of an AgentStepOutcome)
// Older documents hold the work record as "state" (the state's name) with "app", "did",
// "about" and "since" beside it, reasoning as a map {"present", "route", "why"}, outcomes as
// plain names and step ids as eight-digit positions; reads accept both layouts.
//
// Posting times ("ts" of a message and of its history entries) are whole seconds since the
// Unix epoch, as every writer of the layout gives them (1765600000 is 2025-12-13).
//
// Reads tolerate missing keys and values of the wrong type: a missing string reads "", a
// missing number 0, a missing flag false, a missing object as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::chat {

// ---- Records (JSON form: members named and ordered as `fields` lists them) --------------

// "Chars" or "Bytes".
enum class SpanUnit : std::uint8_t { Chars, Bytes };

struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  SpanUnit unit = SpanUnit::Chars;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("start", s.start), v("end", s.end), v("unit", s.unit);
  }
  friend bool operator==(const Span&, const Span&) = default;
};

// A resource of another application that a message refers to.
struct ResourceRef {
  std::string kind;
  std::string id;
  std::string label;
  std::optional<Span> span;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("kind", s.kind), v("id", s.id), v("label", s.label), v("span", s.span);
  }
  friend bool operator==(const ResourceRef&, const ResourceRef&) = default;
};

// Characters [start, start + len) of a message's text name `user`.
struct Mention {
  std::string user;
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  bool is_agent = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("user", s.user), v("start", s.start), v("len", s.len), v("is_agent", s.is_agent);
  }
  friend bool operator==(const Mention&, const Mention&) = default;
};

#define PELM_CHAT_VARIANT(Type, Name)             \
  static constexpr std::string_view kName = Name; \
  friend bool operator==(const Type&, const Type&) = default

// Externally tagged: {"Image": {...}}, {"Video": {...}}, {"File": {...}}.
namespace attachment {
struct Image {
  PELM_CHAT_VARIANT(Image, "Image");
  std::string name;
  std::string blob;  // content hash: 64 hexadecimal digits
  std::uint32_t w = 0, h = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("name", s.name), v("blob", s.blob), v("w", s.w), v("h", s.h);
  }
};
struct Video {
  PELM_CHAT_VARIANT(Video, "Video");
  std::string name;
  std::string blob;
  std::uint32_t w = 0, h = 0;
  std::uint64_t size = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("name", s.name), v("blob", s.blob), v("w", s.w), v("h", s.h), v("size", s.size);
  }
};
struct File {
  PELM_CHAT_VARIANT(File, "File");
  std::string name;
  std::string blob;
  std::uint64_t size = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("name", s.name), v("blob", s.blob), v("size", s.size);
  }
};
}  // namespace attachment
using Attachment = std::variant<attachment::Image, attachment::Video, attachment::File>;

// Tagged by the member "state": {"state": "taken"}, {"state": "waiting", "app": ...},
// {"state": "doing", "did": ..., "about": ...}, {"state": "done", "did": ...},
// {"state": "refused"}.
namespace work_state {
#define PELM_CHAT_STATE(Type, Name) \
  PELM_CHAT_VARIANT(Type, Name);    \
  static constexpr std::string_view kTagKey = "state"
struct Taken {
  PELM_CHAT_STATE(Taken, "taken");
  template <class S, class V>
  static void fields(S&, V&&) {}
};
struct Waiting {
  PELM_CHAT_STATE(Waiting, "waiting");
  std::string app;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("app", s.app);
  }
};
struct Doing {
  PELM_CHAT_STATE(Doing, "doing");
  std::string did;
  std::string about;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("did", s.did), v("about", s.about);
  }
};
struct Done {
  PELM_CHAT_STATE(Done, "done");
  std::string did;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("did", s.did);
  }
};
struct Refused {
  PELM_CHAT_STATE(Refused, "refused");
  template <class S, class V>
  static void fields(S&, V&&) {}
};
#undef PELM_CHAT_STATE
}  // namespace work_state
using AgentWorkState = std::variant<work_state::Taken, work_state::Waiting, work_state::Doing,
                                    work_state::Done, work_state::Refused>;

// Tagged by the member "outcome": "asked", "applied", "no_change", "refused" with "why".
namespace step_outcome {
#define PELM_CHAT_OUTCOME(Type, Name) \
  PELM_CHAT_VARIANT(Type, Name);      \
  static constexpr std::string_view kTagKey = "outcome"
struct Asked {
  PELM_CHAT_OUTCOME(Asked, "asked");
  template <class S, class V>
  static void fields(S&, V&&) {}
};
struct Applied {
  PELM_CHAT_OUTCOME(Applied, "applied");
  template <class S, class V>
  static void fields(S&, V&&) {}
};
struct NoChange {
  PELM_CHAT_OUTCOME(NoChange, "no_change");
  template <class S, class V>
  static void fields(S&, V&&) {}
};
struct Refused {
  PELM_CHAT_OUTCOME(Refused, "refused");
  std::string why;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("why", s.why);
  }
};
#undef PELM_CHAT_OUTCOME
}  // namespace step_outcome
using AgentStepOutcome = std::variant<step_outcome::Asked, step_outcome::Applied,
                                      step_outcome::NoChange, step_outcome::Refused>;

#undef PELM_CHAT_VARIANT

// Who decided: "model" or "floor" (the keyword vocabulary).
enum class ReasoningRoute : std::uint8_t { Model, Floor };

struct AgentReasoning {
  ReasoningRoute route = ReasoningRoute::Model;
  std::string why;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("route", s.route), v("why", s.why);
  }
  friend bool operator==(const AgentReasoning&, const AgentReasoning&) = default;
};

struct AgentStep {
  std::string id;
  std::uint64_t sequence = 0;
  std::string resource;
  std::string label;
  AgentStepOutcome outcome;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("sequence", s.sequence), v("resource", s.resource), v("label", s.label),
        v("outcome", s.outcome);
  }
  friend bool operator==(const AgentStep&, const AgentStep&) = default;
};

struct StoredAgentTransition {
  AgentWorkState state;
  std::uint64_t since = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("state", s.state), v("since", s.since);
  }
  friend bool operator==(const StoredAgentTransition&, const StoredAgentTransition&) = default;
};

// The agent's work on the request a message carries. `reasoning` is written as null when
// there is none and may be left out when read.
struct AgentWork {
  AgentWorkState state;
  std::uint64_t since = 0;
  std::optional<AgentReasoning> reasoning;
  std::vector<AgentStep> trace;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("state", s.state), v("since", s.since), v("reasoning", s.reasoning), v("trace", s.trace);
  }
  friend bool operator==(const AgentWork&, const AgentWork&) = default;
};

// JSON form of the records; reading never throws and names the member that failed.
Json to_json(const Span& value);
Json to_json(const ResourceRef& value);
Json to_json(const Mention& value);
Json to_json(const Attachment& value);
Json to_json(const AgentWorkState& value);
Json to_json(const AgentStepOutcome& value);
Json to_json(const AgentReasoning& value);
Json to_json(const AgentStep& value);
Json to_json(const StoredAgentTransition& value);
Json to_json(const AgentWork& value);
template <class T>
[[nodiscard]] Result<T> from_json(const Json& value);  // for the record types above

// ---- Reading the layout ---------------------------------------------------------------

// True exactly when the root key "seeded" holds the boolean true.
bool is_chat_document(const crdt::Document& doc);

enum class UserStatus : std::uint8_t { Online, Idle, Dnd, Offline };
// "idle", "dnd" and "offline" are those states; every other text is online.
UserStatus user_status(std::string_view stored);

enum class ChannelKind : std::uint8_t { Text, Voice };

struct User {
  std::string id, name, initials;
  std::int64_t color_idx = 0;
  UserStatus status = UserStatus::Online;
  bool agent = false;
};
struct Workspace {
  std::string id, name, glyph;
  std::int64_t color_idx = 0, order = 0;
};
struct Category {
  std::string id, workspace, name;
  std::int64_t order = 0;
  bool collapsed = false;
};
struct Channel {
  std::string id, workspace, category, name, topic;
  ChannelKind kind = ChannelKind::Text;  // "voice" is Voice, anything else Text
  std::int64_t order = 0;
  bool archived = false;
};
struct Reaction {
  std::string emoji, user;
  friend bool operator==(const Reaction&, const Reaction&) = default;
};
struct HistoryEntry {
  std::int64_t ts = 0;
  std::string text;
  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};
struct Message {
  std::string id, author;
  std::int64_t ts = 0;
  std::string parent;
  bool edited = false;
  std::string text;
  std::vector<Reaction> reactions;
  std::vector<Mention> mentions;
  std::vector<HistoryEntry> history;
  std::optional<Attachment> attachment;  // an unknown kind reads as none
  std::optional<ResourceRef> reference;  // text that does not read as one reads as none
  bool pinned = false;
  std::optional<AgentWork> work;
};
struct CallParticipant {
  std::string user;
  bool talking = false, muted = false, deafened = false, audio_only = false, sharing = false;
  std::string ticket;
};

// Each collection in ascending id order (the byte order of the keys).
std::vector<User> users(const crdt::Document& doc);
std::vector<Workspace> workspaces(const crdt::Document& doc);
std::vector<Category> categories(const crdt::Document& doc);
std::vector<Channel> channels(const crdt::Document& doc);
std::optional<Channel> channel(const crdt::Document& doc, std::string_view id);
// The channel's messages in posting order; entries that are not maps are skipped.
std::vector<Message> messages(const crdt::Document& doc, std::string_view channel);
// The number of the channel's messages whose "parent" is empty.
std::size_t top_level_messages(const crdt::Document& doc, std::string_view channel);
// The message map with that id in the channel's list, and its index there.
struct MessageRef {
  crdt::ObjId map;
  std::size_t index = 0;
};
std::optional<MessageRef> find_message(const crdt::Document& doc, std::string_view channel,
                                       std::string_view id);
Message read_message(const crdt::Document& doc, const crdt::ObjId& message);
std::vector<CallParticipant> call_participants(const crdt::Document& doc, std::string_view channel);
std::optional<CallParticipant> call_participant(const crdt::Document& doc, std::string_view channel,
                                                std::string_view user);
// "read"/channel/user; none when absent.
std::optional<std::int64_t> read_count(const crdt::Document& doc, std::string_view channel,
                                       std::string_view user);

// The work record of a message map, from either layout; none when the message has none.
// Steps come sorted by sequence, ties by id; only present steps are read.
std::optional<AgentWork> read_agent_work(const crdt::Document& doc, const crdt::ObjId& message);

// The work as writing and reading it back leave it: steps with an empty id dropped, one
// step per id (the last one given), sorted by sequence, ties by id.
AgentWork normalized(AgentWork work);

// ---- Writing the layout (into the open transaction; nothing here commits) --------------

// What posting writes; the caller has checked it (chat actions do).
struct NewMessage {
  std::string id, author;
  std::int64_t ts = 0;
  std::string parent;  // "" for a top-level message
  std::string text;    // valid UTF-8
  std::optional<Attachment> attachment;
  std::vector<Mention> mentions;  // start and len no greater than the largest int
  std::optional<ResourceRef> reference;
};
// Appends the message to the channel's list, creating "messages" and the list as needed.
// False, and nothing written, when a message with that id is already in the channel.
[[nodiscard]] Result<bool> post_message(crdt::Document& doc, std::string_view channel,
                                        const NewMessage& message);

// Writes the work record into the message map with the fewest writes: "transition" when
// the state or since changed, "reasoning" when it changed (removed when the new work has
// none), per step "present" when it changed, "sequence", "resource" and "label" for a new
// step only and "outcome" when it changed; steps that left the trace get "present" false.
// The steps written are those of `normalized(work)`. A step id "legacy_step_" + eight digits is
// written back under its eight-digit key. Writing the record that is stored writes
// nothing. REQUIRES: every step's sequence no greater than the largest int.
[[nodiscard]] Result<void> write_agent_work(crdt::Document& doc, const crdt::ObjId& message,
                                            const AgentWork& work);

}  // namespace pelm::chat
