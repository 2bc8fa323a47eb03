/*
 * Reads and writes the chat model held in a CRDT document: functions turn the maps and lists under
 * the root keys into plain records (users, workspaces, categories, channels, messages, call
 * participants, read counts) and write messages and agent work back. Agent work is read from two
 * shapes, newer JSON text records for transition, reasoning and step outcome, and an older
 * per-field map form, but is written only in the JSON form. Trace steps are never removed:
 * write_agent_work flags steps missing from the new trace with present=false, and read_agent_work
 * skips them. Writes compare against what is already stored and skip unchanged fields.
 */
#include "pelm/chat/doc.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

#include "codecs.hpp"
#include "layout.hpp"

namespace pelm::chat {

// JSON conversions use the field-listing codecs; codecs.hpp must come first so the enum Codec
// specialisations are seen.
Json to_json(const Span& value) { return json::write_value(value); }
Json to_json(const ResourceRef& value) { return json::write_value(value); }
Json to_json(const Mention& value) { return json::write_value(value); }
Json to_json(const Attachment& value) { return json::write_value(value); }
Json to_json(const AgentWorkState& value) { return json::write_value(value); }
Json to_json(const AgentStepOutcome& value) { return json::write_value(value); }
Json to_json(const AgentReasoning& value) { return json::write_value(value); }
Json to_json(const AgentStep& value) { return json::write_value(value); }
Json to_json(const StoredAgentTransition& value) { return json::write_value(value); }
Json to_json(const AgentWork& value) { return json::write_value(value); }

// The template body lives only here, so only the explicit instantiations below can be used by
// other files.
template <class T>
Result<T> from_json(const Json& value) {
  return json::read_record<T>(value);
}
template Result<Span> from_json<Span>(const Json&);
template Result<ResourceRef> from_json<ResourceRef>(const Json&);
template Result<Mention> from_json<Mention>(const Json&);
template Result<Attachment> from_json<Attachment>(const Json&);
template Result<AgentWorkState> from_json<AgentWorkState>(const Json&);
template Result<AgentStepOutcome> from_json<AgentStepOutcome>(const Json&);
template Result<AgentReasoning> from_json<AgentReasoning>(const Json&);
template Result<AgentStep> from_json<AgentStep>(const Json&);
template Result<StoredAgentTransition> from_json<StoredAgentTransition>(const Json&);
template Result<AgentWork> from_json<AgentWork>(const Json&);

namespace {

using crdt::ObjId;
using crdt::ObjType;
using namespace layout;

// A record stored as JSON text; none when the text does not read as one.
template <class T>
std::optional<T> parse_stored(std::string_view text) {
  // A parse failure and a record-shape failure both give nullopt; the error detail is dropped.
  auto parsed = json::parse(text);
  if (!parsed) return std::nullopt;
  auto record = json::read_record<T>(*parsed);
  if (!record) return std::nullopt;
  return std::move(*record);
}

// Inverse of parse_stored: writes the record as compact JSON text.
std::string dump_stored(const auto& record) { return json::dump(json::write_value(record)); }

// Exactly eight ASCII digits: "00000042" qualifies, "0000042" and "0000004x" do not.
bool is_eight_digits(std::string_view key) {
  return key.size() == 8 &&
         std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

constexpr std::string_view kLegacyStepPrefix = "legacy_step_";

// The trace key a step id is stored under: the eight-digit position of an older step.
std::string step_key(const std::string& id) {
  if (id.starts_with(kLegacyStepPrefix) &&
      is_eight_digits(std::string_view(id).substr(kLegacyStepPrefix.size())))
    return id.substr(kLegacyStepPrefix.size());
  return id;
}

// Older work maps keep a state name with its fields beside it. An empty or unknown name gives
// nullopt, which makes read_agent_work drop the whole work record.
std::optional<AgentWorkState> older_state(const crdt::Document& doc, const ObjId& work) {
  std::string name = str_at(doc, work, "state");
  if (name == "taken") return work_state::Taken{};
  if (name == "waiting") return work_state::Waiting{str_at(doc, work, "app")};
  if (name == "doing")
    return work_state::Doing{str_at(doc, work, "did"), str_at(doc, work, "about")};
  if (name == "done") return work_state::Done{str_at(doc, work, "did")};
  if (name == "refused") return work_state::Refused{};
  return std::nullopt;
}

// A string is read as a JSON record; a map is the older form, which needs present=true and a route
// of "model" or "floor"; anything else reads as no reasoning.
std::optional<AgentReasoning> read_reasoning(const crdt::Document& doc, const ObjId& work) {
  auto value = value_at(doc, work, "reasoning");
  if (!value) return std::nullopt;
  if (auto text = value->as_string()) return parse_stored<AgentReasoning>(*text);
  if (!value->is_object() || value->object_type() != ObjType::Map) return std::nullopt;
  const ObjId& older = value->object_id();
  if (!bool_at(doc, older, "present")) return std::nullopt;
  std::string route = str_at(doc, older, "route");
  if (route != "model" && route != "floor") return std::nullopt;
  return AgentReasoning{route == "model" ? ReasoningRoute::Model : ReasoningRoute::Floor,
                        str_at(doc, older, "why")};
}

// The JSON form is tried first; if that fails, the older bare names are matched, and an older
// "refused" takes its reason from the step's "why" field.
std::optional<AgentStepOutcome> read_outcome(const crdt::Document& doc, const ObjId& step) {
  std::string stored = str_at(doc, step, "outcome");
  if (auto parsed = parse_stored<AgentStepOutcome>(stored)) return parsed;
  if (stored == "asked") return step_outcome::Asked{};
  if (stored == "applied") return step_outcome::Applied{};
  if (stored == "no_change") return step_outcome::NoChange{};
  if (stored == "refused") return step_outcome::Refused{str_at(doc, step, "why")};
  return std::nullopt;
}

// The blob comes from "path" when the map has no "blob" key. Width and height are clamped into
// uint32 range (-5 becomes 0, 5000000000 becomes 4294967295); size is only floored at 0. Unknown
// kinds give nullopt.
std::optional<Attachment> read_attachment(const crdt::Document& doc, const ObjId& map) {
  std::string kind = str_at(doc, map, "kind");
  std::string name = str_at(doc, map, "name");
  auto blob_value = value_at(doc, map, "blob");
  std::string blob = blob_value ? str_at(doc, map, "blob") : str_at(doc, map, "path");
  auto u32 = [&](std::string_view key) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
        int_at(doc, map, key), 0, std::numeric_limits<std::uint32_t>::max()));
  };
  auto u64 = [&](std::string_view key) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(int_at(doc, map, key), 0));
  };
  if (kind == "image") return attachment::Image{name, blob, u32("w"), u32("h")};
  if (kind == "video") return attachment::Video{name, blob, u32("w"), u32("h"), u64("size")};
  if (kind == "file") return attachment::File{name, blob, u64("size")};
  return std::nullopt;
}

// {"kind", "name", "blob", "w", "h", "size"} as the attachment's kind has them.
Result<void> write_attachment(crdt::Document& doc, const ObjId& message, const Attachment& a) {
  PELM_ASSIGN(ObjId map, doc.put_object(message, "attachment", ObjType::Map));
  return std::visit(
      [&](const auto& att) -> Result<void> {
        using A = std::remove_cvref_t<decltype(att)>;
        // Picked at compile time from the variant alternative; anything that is neither Image nor
        // Video is written as "file".
        std::string kind = std::is_same_v<A, attachment::Image>   ? "image"
                           : std::is_same_v<A, attachment::Video> ? "video"
                                                                  : "file";
        PELM_TRY(doc.put(map, "kind", kind));
        PELM_TRY(doc.put(map, "name", att.name));
        PELM_TRY(doc.put(map, "blob", att.blob));
        // Files get no dimensions and images get no size, matching what read_attachment reads for
        // each kind.
        if constexpr (!std::is_same_v<A, attachment::File>) {
          PELM_TRY(doc.put(map, "w", std::int64_t{att.w}));
          PELM_TRY(doc.put(map, "h", std::int64_t{att.h}));
        }
        if constexpr (!std::is_same_v<A, attachment::Image>)
          PELM_TRY(doc.put(map, "size", static_cast<std::int64_t>(att.size)));
        return {};
      },
      a);
}

}  // namespace

// Only a seeded flag under the root that reads as boolean true marks a chat document.
bool is_chat_document(const crdt::Document& doc) {
  auto seeded = value_at(doc, crdt::kRoot, kSeeded);
  return seeded && seeded->as_bool() == true;
}

// Any unrecognised or empty status, "online" included, reads as Online.
UserStatus user_status(std::string_view stored) {
  if (stored == "idle") return UserStatus::Idle;
  if (stored == "dnd") return UserStatus::Dnd;
  if (stored == "offline") return UserStatus::Offline;
  return UserStatus::Online;
}

std::vector<User> users(const crdt::Document& doc) {
  std::vector<User> out;
  for (const auto& [id, map] : map_entries(doc, crdt::kRoot, kUsers))
    out.push_back({id, str_at(doc, map, "name"), str_at(doc, map, "initials"),
                   int_at(doc, map, "color_idx"), user_status(str_at(doc, map, "status")),
                   bool_at(doc, map, "agent")});
  return out;
}

std::vector<Workspace> workspaces(const crdt::Document& doc) {
  std::vector<Workspace> out;
  for (const auto& [id, map] : map_entries(doc, crdt::kRoot, kWorkspaces))
    out.push_back({id, str_at(doc, map, "name"), str_at(doc, map, "glyph"),
                   int_at(doc, map, "color_idx"), int_at(doc, map, "order")});
  return out;
}

std::vector<Category> categories(const crdt::Document& doc) {
  std::vector<Category> out;
  for (const auto& [id, map] : map_entries(doc, crdt::kRoot, kCategories))
    out.push_back({id, str_at(doc, map, "workspace"), str_at(doc, map, "name"),
                   int_at(doc, map, "order"), bool_at(doc, map, "collapsed")});
  return out;
}

namespace {
// Only the exact string "voice" gives a voice channel; any other kind reads as Text.
Channel read_channel(const crdt::Document& doc, std::string id, const ObjId& map) {
  return {std::move(id),
          str_at(doc, map, "workspace"),
          str_at(doc, map, "category"),
          str_at(doc, map, "name"),
          str_at(doc, map, "topic"),
          str_at(doc, map, "kind") == "voice" ? ChannelKind::Voice : ChannelKind::Text,
          int_at(doc, map, "order"),
          bool_at(doc, map, "archived")};
}
}  // namespace

std::vector<Channel> channels(const crdt::Document& doc) {
  std::vector<Channel> out;
  for (const auto& [id, map] : map_entries(doc, crdt::kRoot, kChannels))
    out.push_back(read_channel(doc, id, map));
  return out;
}

std::optional<Channel> channel(const crdt::Document& doc, std::string_view id) {
  auto map = map_at_path(doc, {kChannels, id});
  if (!map) return std::nullopt;
  return read_channel(doc, std::string(id), *map);
}

// A message whose text object is missing or unreadable gets empty text. The reference is parsed
// only when stored as a string, and the attachment and work stay empty when absent or unreadable.
Message read_message(const crdt::Document& doc, const ObjId& map) {
  Message m;
  m.id = str_at(doc, map, "id");
  m.author = str_at(doc, map, "author");
  m.ts = int_at(doc, map, "ts");
  m.parent = str_at(doc, map, "parent");
  m.edited = bool_at(doc, map, "edited");
  if (auto text = object_at(doc, map, "text", ObjType::Text)) m.text = doc.text(*text).value_or("");
  for (const ObjId& r : list_maps(doc, map, "reactions"))
    m.reactions.push_back({str_at(doc, r, "emoji"), str_at(doc, r, "user")});
  for (const ObjId& r : list_maps(doc, map, "mentions"))
    m.mentions.push_back(
        {str_at(doc, r, "user"),
         static_cast<std::uint64_t>(std::max<std::int64_t>(int_at(doc, r, "start"), 0)),
         static_cast<std::uint64_t>(std::max<std::int64_t>(int_at(doc, r, "len"), 0)),
         bool_at(doc, r, "agent")});
  for (const ObjId& h : list_maps(doc, map, "history"))
    m.history.push_back({int_at(doc, h, "ts"), str_at(doc, h, "text")});
  if (auto att = object_at(doc, map, "attachment", ObjType::Map))
    m.attachment = read_attachment(doc, *att);
  if (auto ref = value_at(doc, map, "reference"); ref && ref->as_string())
    m.reference = parse_stored<ResourceRef>(*ref->as_string());
  m.pinned = bool_at(doc, map, "pinned");
  m.work = read_agent_work(doc, map);
  return m;
}

// Returns messages in list order, which is posting order since post_message appends at the end; an
// unknown channel gives an empty list.
std::vector<Message> messages(const crdt::Document& doc, std::string_view channel) {
  std::vector<Message> out;
  auto list = list_at_path(doc, {kMessages, channel});
  if (!list) return out;
  for (const ObjId& m : list_maps(doc, *list)) out.push_back(read_message(doc, m));
  return out;
}

// Counts only messages with an empty parent, so replies are excluded; this is the count the
// mark-read action records.
std::size_t top_level_messages(const crdt::Document& doc, std::string_view channel) {
  auto list = list_at_path(doc, {kMessages, channel});
  if (!list) return 0;
  std::size_t count = 0;
  for (const ObjId& m : list_maps(doc, *list)) count += str_at(doc, m, "parent").empty();
  return count;
}

// The returned index is the message's position in the channel list; entries that are not maps are
// skipped but still counted in that index.
std::optional<MessageRef> find_message(const crdt::Document& doc, std::string_view channel,
                                       std::string_view id) {
  auto list = list_at_path(doc, {kMessages, channel});
  if (!list) return std::nullopt;
  auto values = doc.values(*list);
  if (!values) return std::nullopt;
  for (std::size_t i = 0; i < values->size(); ++i) {
    const auto& v = (*values)[i];
    if (v.is_object() && v.object_type() == ObjType::Map && str_at(doc, v.object_id(), "id") == id)
      return MessageRef{v.object_id(), i};
  }
  return std::nullopt;
}

namespace {
CallParticipant read_participant(const crdt::Document& doc, std::string user, const ObjId& map) {
  return {std::move(user),
          bool_at(doc, map, "talking"),
          bool_at(doc, map, "muted"),
          bool_at(doc, map, "deafened"),
          bool_at(doc, map, "audio_only"),
          bool_at(doc, map, "sharing"),
          str_at(doc, map, "ticket")};
}
}  // namespace

// Participants are the entries of the channel's map under the voice key, keyed by user id; no call
// map gives an empty list.
std::vector<CallParticipant> call_participants(const crdt::Document& doc,
                                               std::string_view channel) {
  std::vector<CallParticipant> out;
  auto call = map_at_path(doc, {kVoice, channel});
  if (!call) return out;
  for (const auto& [user, map] : map_entries(doc, *call))
    out.push_back(read_participant(doc, user, map));
  return out;
}

std::optional<CallParticipant> call_participant(const crdt::Document& doc, std::string_view channel,
                                                std::string_view user) {
  auto map = map_at_path(doc, {kVoice, channel, user});
  if (!map) return std::nullopt;
  return read_participant(doc, std::string(user), *map);
}

// Empty when the channel has no read map or the user no entry; otherwise whatever as_int makes of
// the stored value.
std::optional<std::int64_t> read_count(const crdt::Document& doc, std::string_view channel,
                                       std::string_view user) {
  auto map = map_at_path(doc, {kRead, channel});
  if (!map) return std::nullopt;
  auto value = value_at(doc, *map, user);
  if (!value) return std::nullopt;
  return value->as_int();
}

// A parsed JSON transition wins; without one the older state and since fields are used, and an
// unreadable older state means no work at all. Trace steps flagged not present or with unreadable
// outcomes are skipped, eight-digit keys regain the legacy prefix, and the result is sorted by
// sequence then id.
std::optional<AgentWork> read_agent_work(const crdt::Document& doc, const ObjId& message) {
  auto work_map = object_at(doc, message, "work", ObjType::Map);
  if (!work_map) return std::nullopt;
  AgentWork work;
  auto transition = value_at(doc, *work_map, "transition");
  std::optional<StoredAgentTransition> stored;
  if (transition && transition->as_string())
    stored = parse_stored<StoredAgentTransition>(*transition->as_string());
  if (stored) {
    work.state = std::move(stored->state);
    work.since = stored->since;
  } else {
    auto state = older_state(doc, *work_map);
    if (!state) return std::nullopt;
    work.state = std::move(*state);
    work.since =
        static_cast<std::uint64_t>(std::max<std::int64_t>(int_at(doc, *work_map, "since"), 0));
  }
  work.reasoning = read_reasoning(doc, *work_map);
  if (auto trace = object_at(doc, *work_map, "trace", ObjType::Map)) {
    for (const auto& [key, step] : map_entries(doc, *trace)) {
      if (!bool_at(doc, step, "present")) continue;
      auto outcome = read_outcome(doc, step);
      if (!outcome) continue;
      work.trace.push_back(
          {is_eight_digits(key) ? std::string(kLegacyStepPrefix) + key : key,
           static_cast<std::uint64_t>(std::max<std::int64_t>(int_at(doc, step, "sequence"), 0)),
           str_at(doc, step, "resource"), str_at(doc, step, "label"), std::move(*outcome)});
    }
  }
  std::sort(work.trace.begin(), work.trace.end(), [](const AgentStep& a, const AgentStep& b) {
    return std::tie(a.sequence, a.id) < std::tie(b.sequence, b.id);
  });
  return work;
}

// Returns false and writes nothing when the channel already has a message with this id, so
// repeating a post is harmless. The messages map and the channel's list are created on first use,
// and the new map is appended at the end.
Result<bool> post_message(crdt::Document& doc, std::string_view channel, const NewMessage& m) {
  if (find_message(doc, channel, m.id)) return false;
  PELM_ASSIGN(ObjId all, get_or_create(doc, crdt::kRoot, kMessages, ObjType::Map));
  PELM_ASSIGN(ObjId list, get_or_create(doc, all, channel, ObjType::List));
  PELM_ASSIGN(std::size_t length, doc.length(list));
  PELM_ASSIGN(ObjId map, doc.insert_object(list, length, ObjType::Map));
  PELM_TRY(doc.put(map, "id", m.id));
  PELM_TRY(doc.put(map, "author", m.author));
  PELM_TRY(doc.put(map, "ts", m.ts));
  PELM_TRY(doc.put(map, "parent", m.parent));
  PELM_TRY(doc.put(map, "edited", false));
  PELM_ASSIGN(ObjId text, doc.put_object(map, "text", ObjType::Text));
  // Text is spliced only when non-empty; the text object itself is always created so readers find
  // it.
  if (!m.text.empty()) PELM_TRY(doc.splice_text(text, 0, 0, m.text));
  // Empty reactions and history lists are created up front so later edits and reactions have a
  // list to add to.
  PELM_TRY(doc.put_object(map, "reactions", ObjType::List));
  PELM_ASSIGN(ObjId mentions, doc.put_object(map, "mentions", ObjType::List));
  for (std::size_t i = 0; i < m.mentions.size(); ++i) {
    const Mention& mention = m.mentions[i];
    PELM_ASSIGN(ObjId entry, doc.insert_object(mentions, i, ObjType::Map));
    PELM_TRY(doc.put(entry, "user", mention.user));
    PELM_TRY(doc.put(entry, "start", static_cast<std::int64_t>(mention.start)));
    PELM_TRY(doc.put(entry, "len", static_cast<std::int64_t>(mention.len)));
    PELM_TRY(doc.put(entry, "agent", mention.is_agent));
  }
  PELM_TRY(doc.put_object(map, "history", ObjType::List));
  if (m.attachment) PELM_TRY(write_attachment(doc, map, *m.attachment));
  if (m.reference) PELM_TRY(doc.put(map, "reference", dump_stored(*m.reference)));
  return true;
}

// Walks the trace from the end so the last entry for each id wins, drops empty ids, then sorts by
// sequence and id. For [a(seq 1), b(seq 2), a(seq 3)] it keeps b and the second a, ordered b then
// a.
AgentWork normalized(AgentWork work) {
  std::vector<AgentStep> steps;
  for (auto it = work.trace.rbegin(); it != work.trace.rend(); ++it) {
    if (it->id.empty()) continue;
    bool later =
        std::any_of(steps.begin(), steps.end(), [&](const AgentStep& s) { return s.id == it->id; });
    if (!later) steps.push_back(std::move(*it));
  }
  std::sort(steps.begin(), steps.end(), [](const AgentStep& a, const AgentStep& b) {
    return std::tie(a.sequence, a.id) < std::tie(b.sequence, b.id);
  });
  work.trace = std::move(steps);
  return work;
}

// Each part is compared with what read_agent_work decodes from the document and written only when
// it differs. A field still in the older form that decodes to the same value is left as it is.
Result<void> write_agent_work(crdt::Document& doc, const ObjId& message, const AgentWork& given) {
  const AgentWork work = normalized(given);
  const std::optional<AgentWork> existing = read_agent_work(doc, message);
  PELM_ASSIGN(ObjId work_map, get_or_create(doc, message, "work", ObjType::Map));
  if (!existing || existing->since != work.since || existing->state != work.state)
    PELM_TRY(doc.put(work_map, "transition",
                     dump_stored(StoredAgentTransition{work.state, work.since})));
  if (!existing || existing->reasoning != work.reasoning) {
    if (work.reasoning)
      PELM_TRY(doc.put(work_map, "reasoning", dump_stored(*work.reasoning)));
    else
      PELM_TRY(remove_if_present(doc, work_map, "reasoning"));
  }

  // The trace map is created only once there is a step to write, so work with an empty trace adds
  // no trace map.
  auto trace = object_at(doc, work_map, "trace", ObjType::Map);
  std::vector<std::string> kept;
  for (const AgentStep& step : work.trace) {
    if (!trace) {
      PELM_ASSIGN(trace, get_or_create(doc, work_map, "trace", ObjType::Map));
    }
    std::string key = step_key(step.id);
    kept.push_back(key);
    auto step_map = object_at(doc, *trace, key, ObjType::Map);
    const bool is_new = !step_map;
    if (is_new) {
      PELM_ASSIGN(step_map, doc.put_object(*trace, key, ObjType::Map));
    }
    PELM_TRY(set_if_different(doc, *step_map, "present", true));
    // Sequence, resource and label are written only when a step is first created; later writes for
    // the same key change only its present flag and outcome.
    if (is_new) {
      PELM_TRY(doc.put(*step_map, "sequence", static_cast<std::int64_t>(step.sequence)));
      PELM_TRY(doc.put(*step_map, "resource", step.resource));
      PELM_TRY(doc.put(*step_map, "label", step.label));
    }
    // Compares decoded outcomes, so an older bare-name outcome equal to the new one is not
    // rewritten.
    if (is_new || read_outcome(doc, *step_map) != step.outcome)
      PELM_TRY(doc.put(*step_map, "outcome", dump_stored(step.outcome)));
  }
  // kept holds storage keys, not step ids, so it matches the map keys; steps absent from the new
  // trace are flagged not present rather than deleted.
  if (trace) {
    for (const auto& [key, step_map] : map_entries(doc, *trace))
      if (std::find(kept.begin(), kept.end(), key) == kept.end())
        PELM_TRY(set_if_different(doc, step_map, "present", false));
  }
  return {};
}

}  // namespace pelm::chat
