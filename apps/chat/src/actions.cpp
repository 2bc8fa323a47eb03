/*
 * Decodes, checks and applies chat actions to a CRDT document in the chat layout. `applier` reads
 * an encoded payload into a `ChatAction`, and `apply` dispatches it through `Effects`, which has
 * one handler per action kind. Each handler first re-reads the document and checks the action. A
 * check that fails returns success without writing, so a stale or malformed action does nothing. A
 * handler that passes writes only where the stored value differs, mostly through
 * `set_if_different`, so replaying an action leaves the document as it was. `send_refusal` holds
 * the posting checks and is shared with the catalogue.
 */
#include "pelm/chat/actions.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include "codecs.hpp"
#include "layout.hpp"
#include "pelm/base/text.hpp"
#include "pelm/textdiff/textdiff.hpp"

namespace pelm::chat {
namespace {

using crdt::ObjId;
using crdt::ObjType;
using namespace layout;

// The stored integer is signed 64-bit, so unsigned inputs above its maximum cannot be written;
// `fits_int` guards each such cast below.
constexpr auto kLargestInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool fits_int(std::uint64_t value) { return value <= kLargestInt; }

bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Valid UTF-8 of at most `max_bytes` bytes.
bool is_bounded_text(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && text::is_valid_utf8(text);
}

std::optional<std::string> attachment_refusal(const Attachment& attachment) {
  return std::visit(
      [](const auto& a) -> std::optional<std::string> {
        using A = std::remove_cvref_t<decltype(a)>;
        // A name that is not valid UTF-8 yields no characters and is refused by the same test as
        // an empty or overlong name.
        auto chars = text::decode_utf8(a.name);
        // Rejects C0 controls (below 0x20), DEL and the C1 range 0x80-0x9F, judged on decoded code
        // points rather than raw bytes.
        if (a.name.empty() || a.name.size() > kMaxAttachmentNameBytes || !chars ||
            std::any_of(chars->begin(), chars->end(),
                        [](char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }))
          return "an attachment's name must be 1-255 bytes without control characters";
        if (a.blob.size() != 64 || !std::all_of(a.blob.begin(), a.blob.end(), is_hex_digit))
          return "an attachment's blob must be 64 hexadecimal digits";
        if constexpr (std::is_same_v<A, attachment::Image>) {
          // Only images require both dimensions to be at least 1; videos below are bounded from
          // above only, so a width or height of 0 passes.
          if (a.w < 1 || a.w > kMaxPixels || a.h < 1 || a.h > kMaxPixels)
            return "an image must be 1-16384 pixels wide and high";
        } else if constexpr (std::is_same_v<A, attachment::Video>) {
          if (a.size < 1 || a.size > kMaxAttachmentBytes)
            return "a video must hold 1 byte to 32 MiB";
          if (a.w > kMaxPixels || a.h > kMaxPixels)
            return "a video must be at most 16384 pixels wide and high";
        } else {
          if (a.size < 1 || a.size > kMaxAttachmentBytes)
            return "a file must hold 1 byte to 32 MiB";
        }
        return std::nullopt;
      },
      attachment);
}

// One more than the highest "order" among the maps that `same_group` accepts; 0 for none.
template <class Items, class Pred>
std::int64_t next_order(const Items& items, Pred same_group) {
  // Example: if the group's orders are 3 and 7, `highest` becomes 7 and the result is 8; if the
  // group is empty, the result is 0. `value_or(item.order)` seeds the maximum with the first
  // accepted item.
  std::optional<std::int64_t> highest;
  for (const auto& item : items)
    if (same_group(item)) highest = std::max(highest.value_or(item.order), item.order);
  return highest ? *highest + 1 : 0;
}

// The map of an existing entry of a top-level collection ("channels"/id, ...).
std::optional<ObjId> entry(const crdt::Document& doc, std::string_view collection,
                           std::string_view id) {
  return map_at_path(doc, {collection, id});
}

Result<ObjId> message_text(crdt::Document& doc, const ObjId& message) {
  return get_or_create(doc, message, "text", ObjType::Text);
}

std::string current_text(const crdt::Document& doc, const ObjId& message) {
  auto text = object_at(doc, message, "text", ObjType::Text);
  return text ? doc.text(*text).value_or("") : std::string();
}

// The effect of each action; the checks that leave an action out return before any write.
struct Effects {
  crdt::Document& doc;

  Result<void> operator()(const action::SendMessage& a) {
    // The send checks run again here because the document may have changed since the action was
    // encoded. A refused send is dropped silently.
    if (send_refusal(doc, a)) return {};
    NewMessage m{a.id,
                 a.author,
                 static_cast<std::int64_t>(a.ts),
                 a.parent.value_or(""),
                 a.text,
                 a.attachment,
                 a.mentions,
                 a.reference};
    // `post_message` returns false for a duplicate id; the check above already excludes that case,
    // and the boolean is discarded.
    PELM_TRY(post_message(doc, a.channel, m));
    return {};
  }

  Result<void> operator()(const action::EditMessage& a) {
    auto found = find_message(doc, a.channel, a.id);
    if (!found || !is_bounded_text(a.text, kMaxTextBytes) || !fits_int(a.ts)) return {};
    // The previous text is read before any write, so the history entry gets the old text stamped
    // with the edit's own time.
    std::string previous = current_text(doc, found->map);
    // An edit that changes nothing adds no history entry and leaves "edited" untouched.
    if (previous == a.text) return {};
    PELM_ASSIGN(ObjId history, get_or_create(doc, found->map, "history", ObjType::List));
    PELM_ASSIGN(std::size_t length, doc.length(history));
    PELM_ASSIGN(ObjId entry, doc.insert_object(history, length, ObjType::Map));
    PELM_TRY(doc.put(entry, "ts", static_cast<std::int64_t>(a.ts)));
    PELM_TRY(doc.put(entry, "text", previous));
    PELM_ASSIGN(ObjId text, message_text(doc, found->map));
    // Splicing only the differing ranges, instead of replacing the whole text, keeps concurrent
    // edits to the rest of the message.
    PELM_TRY(textdiff::splice_text_diffed(doc, text, a.text));
    return set_if_different(doc, found->map, "edited", true);
  }

  Result<void> operator()(const action::DeleteMessage& a) {
    auto found = find_message(doc, a.channel, a.id);
    if (!found) return {};
    // The list exists because `find_message` just found the message in it, so dereferencing it is
    // valid.
    auto list = list_at_path(doc, {kMessages, a.channel});
    return doc.remove(*list, found->index);
  }

  Result<void> operator()(const action::AddReaction& a) {
    auto found = find_message(doc, a.channel, a.msg);
    if (!found) return {};
    // Adding is idempotent per (emoji, user) pair: an existing pair makes this a no-op.
    for (const ObjId& r : list_maps(doc, found->map, "reactions"))
      if (str_at(doc, r, "emoji") == a.emoji && str_at(doc, r, "user") == a.user) return {};
    PELM_ASSIGN(ObjId reactions, get_or_create(doc, found->map, "reactions", ObjType::List));
    PELM_ASSIGN(std::size_t length, doc.length(reactions));
    PELM_ASSIGN(ObjId entry, doc.insert_object(reactions, length, ObjType::Map));
    PELM_TRY(doc.put(entry, "emoji", a.emoji));
    return doc.put(entry, "user", a.user);
  }

  Result<void> operator()(const action::RemoveReaction& a) {
    auto found = find_message(doc, a.channel, a.msg);
    if (!found) return {};
    auto reactions = object_at(doc, found->map, "reactions", ObjType::List);
    if (!reactions) return {};
    PELM_ASSIGN(auto values, doc.values(*reactions));
    // Concurrent additions can leave the pair twice; every copy goes.
    for (std::size_t i = values.size(); i-- > 0;) {
      const auto& v = values[i];
      if (v.is_object() && v.object_type() == ObjType::Map &&
          str_at(doc, v.object_id(), "emoji") == a.emoji &&
          str_at(doc, v.object_id(), "user") == a.user)
        PELM_TRY(doc.remove(*reactions, i));
    }
    return {};
  }

  Result<void> operator()(const action::PinMessage& a) {
    auto found = find_message(doc, a.channel, a.msg);
    if (!found) return {};
    return set_if_different(doc, found->map, "pinned", a.pinned);
  }

  Result<void> operator()(const action::CreateChannel& a) {
    // The order is computed before any write, among channels of the same workspace and category,
    // so the new channel goes after them.
    const std::int64_t order = next_order(channels(doc), [&](const Channel& c) {
      return c.workspace == a.workspace && c.category == a.category;
    });
    PELM_ASSIGN(ObjId all, get_or_create(doc, crdt::kRoot, kChannels, ObjType::Map));
    PELM_ASSIGN(ObjId map, get_or_create(doc, all, a.id, ObjType::Map));
    PELM_TRY(set_if_different(doc, map, "workspace", a.workspace));
    PELM_TRY(set_if_different(doc, map, "category", a.category));
    PELM_TRY(set_if_different(doc, map, "name", a.name));
    PELM_TRY(set_if_different(doc, map, "topic", std::string()));
    PELM_TRY(set_if_different(doc, map, "kind",
                              std::string(a.kind == ChannelKind::Voice ? "voice" : "text")));
    PELM_TRY(set_if_different(doc, map, "order", order));
    // A voice channel also gets an empty call map under "voice"/{id}, which `JoinCall` later
    // fills.
    if (a.kind == ChannelKind::Voice) {
      PELM_ASSIGN(ObjId voice, get_or_create(doc, crdt::kRoot, kVoice, ObjType::Map));
      PELM_TRY(get_or_create(doc, voice, a.id, ObjType::Map));
    }
    return {};
  }

  Result<void> operator()(const action::CreateCategory& a) {
    const std::int64_t order =
        next_order(categories(doc), [&](const Category& c) { return c.workspace == a.workspace; });
    PELM_ASSIGN(ObjId all, get_or_create(doc, crdt::kRoot, kCategories, ObjType::Map));
    PELM_ASSIGN(ObjId map, get_or_create(doc, all, a.id, ObjType::Map));
    PELM_TRY(set_if_different(doc, map, "workspace", a.workspace));
    PELM_TRY(set_if_different(doc, map, "name", a.name));
    PELM_TRY(set_if_different(doc, map, "order", order));
    return set_if_different(doc, map, "collapsed", false);
  }

  Result<void> operator()(const action::RenameCategory& a) {
    auto map = entry(doc, kCategories, a.id);
    return map ? set_if_different(doc, *map, "name", a.name) : Result<void>();
  }

  Result<void> operator()(const action::DeleteCategory& a) {
    auto all = map_at_path(doc, {kCategories});
    if (!all || !entry(doc, kCategories, a.id)) return {};
    // This is one snapshot taken before any write; `next_order` below reads it, so it sees the
    // uncategorized channels' orders from before the move.
    std::vector<Channel> all_channels = channels(doc);
    std::vector<Channel> moving;
    std::map<std::string, std::int64_t> next;  // workspace -> next order without category
    for (const Channel& c : all_channels)
      if (c.category == a.id) moving.push_back(c);
    // Sorting by (order, id) keeps the moved channels' relative order when they are appended.
    std::sort(moving.begin(), moving.end(), [](const Channel& x, const Channel& y) {
      return std::tie(x.order, x.id) < std::tie(y.order, y.id);
    });
    for (const Channel& c : moving) {
      // Each workspace's starting order is computed once, on its first moved channel. Example:
      // uncategorized orders 0, 1 and 4 give 5; moved channels a and b then get 5 and 6 through
      // `it->second++`.
      auto [it, fresh] = next.try_emplace(c.workspace, 0);
      if (fresh)
        it->second = next_order(all_channels, [&](const Channel& o) {
          return o.workspace == c.workspace && o.category.empty();
        });
      // The channel came from `channels(doc)`, so its entry exists.
      auto map = entry(doc, kChannels, c.id);
      PELM_TRY(set_if_different(doc, *map, "category", std::string()));
      PELM_TRY(set_if_different(doc, *map, "order", it->second++));
    }
    // The category is removed only after every one of its channels has been moved out of it.
    return doc.remove(*all, a.id);
  }

  Result<void> operator()(const action::SetCategoryCollapsed& a) {
    auto map = entry(doc, kCategories, a.id);
    return map ? set_if_different(doc, *map, "collapsed", a.collapsed) : Result<void>();
  }

  Result<void> operator()(const action::ReorderChannel& a) {
    auto moved = channel(doc, a.id);
    if (!moved) return {};
    std::vector<Channel> siblings;
    for (Channel& c : channels(doc))
      if (c.workspace == moved->workspace && c.category == moved->category)
        siblings.push_back(std::move(c));
    // Siblings share the moved channel's workspace and category. They are ranked by (order, id),
    // the same ranking the catalogue shows.
    std::sort(siblings.begin(), siblings.end(), [](const Channel& x, const Channel& y) {
      return std::tie(x.order, x.id) < std::tie(y.order, y.id);
    });
    auto at =
        static_cast<std::size_t>(std::find_if(siblings.begin(), siblings.end(),
                                              [&](const Channel& c) { return c.id == a.id; }) -
                                 siblings.begin());
    // The first sibling cannot move up and the last cannot move down; both cases are no-ops.
    if (a.up ? at == 0 : at + 1 >= siblings.size()) return {};
    // Example: with a=0, b=1 and c=2, moving c up swaps it with b, so c takes 1 and b takes 2.
    const Channel& other = siblings[a.up ? at - 1 : at + 1];
    PELM_TRY(set_if_different(doc, *entry(doc, kChannels, a.id), "order", other.order));
    return set_if_different(doc, *entry(doc, kChannels, other.id), "order", moved->order);
  }

  Result<void> operator()(const action::RenameChannel& a) {
    auto map = entry(doc, kChannels, a.id);
    return map ? set_if_different(doc, *map, "name", a.name) : Result<void>();
  }

  Result<void> operator()(const action::DeleteChannel& a) {
    // Each collection is touched only if it exists, so a channel without messages, a call or
    // drafts is deleted without creating anything.
    for (std::string_view collection : {kChannels, kMessages, kVoice, kDrafts})
      if (auto all = map_at_path(doc, {collection})) PELM_TRY(remove_if_present(doc, *all, a.id));
    return {};
  }

  Result<void> operator()(const action::ArchiveChannel& a) {
    auto map = entry(doc, kChannels, a.id);
    return map ? set_if_different(doc, *map, "archived", a.archived) : Result<void>();
  }

  Result<void> operator()(const action::MarkRead& a) {
    // The count is stored as given, not clamped to the number of messages; only the channel's
    // existence and the int range are checked.
    if (!entry(doc, kChannels, a.channel) || !fits_int(a.count)) return {};
    PELM_ASSIGN(ObjId read, get_or_create(doc, crdt::kRoot, kRead, ObjType::Map));
    PELM_ASSIGN(ObjId counts, get_or_create(doc, read, a.channel, ObjType::Map));
    return set_if_different(doc, counts, a.user, static_cast<std::int64_t>(a.count));
  }

  Result<void> operator()(const action::SetAgentWork& a) {
    auto found = find_message(doc, a.channel, a.msg);
    if (!found) return {};
    if (a.say && !is_bounded_text(*a.say, kMaxTextBytes)) return {};
    if (std::any_of(a.work.trace.begin(), a.work.trace.end(),
                    [](const AgentStep& s) { return !fits_int(s.sequence); }))
      return {};
    // Rewrites only when the stored record differs from the normalized form that reading back
    // would give.
    if (read_agent_work(doc, found->map) != normalized(a.work))
      PELM_TRY(write_agent_work(doc, found->map, a.work));
    // `say` text goes into the message only while the message text is still empty, so a later
    // `say` never overwrites it.
    if (a.say && !a.say->empty() && current_text(doc, found->map).empty()) {
      PELM_ASSIGN(ObjId text, message_text(doc, found->map));
      PELM_TRY(doc.splice_text(text, 0, 0, *a.say));
    }
    return {};
  }

  Result<void> operator()(const action::JoinCall& a) {
    // Joining requires an existing channel and a user not already in the call; a second join does
    // nothing.
    if (!entry(doc, kChannels, a.channel) || call_participant(doc, a.channel, a.user)) return {};
    PELM_ASSIGN(ObjId voice, get_or_create(doc, crdt::kRoot, kVoice, ObjType::Map));
    PELM_ASSIGN(ObjId call, get_or_create(doc, voice, a.channel, ObjType::Map));
    // The participant map starts with every flag false; "ticket" is not written and reads as ""
    // until `SetCallTicket` sets it.
    PELM_ASSIGN(ObjId me, doc.put_object(call, a.user, ObjType::Map));
    for (std::string_view flag : {"talking", "muted", "deafened", "audio_only", "sharing"})
      PELM_TRY(doc.put(me, flag, false));
    return {};
  }

  Result<void> operator()(const action::LeaveCall& a) {
    auto call = map_at_path(doc, {kVoice, a.channel});
    // Leaving removes the user's whole participant map, including its ticket.
    return call ? remove_if_present(doc, *call, a.user) : Result<void>();
  }

  Result<void> operator()(const action::SetCallState& a) {
    // State changes apply only to a current participant; they never add the user to a call.
    // "sharing" is left to `SetScreenShare`.
    auto me = map_at_path(doc, {kVoice, a.channel, a.user});
    if (!me) return {};
    PELM_TRY(set_if_different(doc, *me, "talking", a.talking));
    PELM_TRY(set_if_different(doc, *me, "muted", a.muted));
    PELM_TRY(set_if_different(doc, *me, "deafened", a.deafened));
    return set_if_different(doc, *me, "audio_only", a.audio_only);
  }

  Result<void> operator()(const action::SetScreenShare& a) {
    auto me = map_at_path(doc, {kVoice, a.channel, a.user});
    return me ? set_if_different(doc, *me, "sharing", a.sharing) : Result<void>();
  }

  Result<void> operator()(const action::SetCallTicket& a) {
    auto me = map_at_path(doc, {kVoice, a.channel, a.user});
    return me ? set_if_different(doc, *me, "ticket", a.ticket) : Result<void>();
  }
};

}  // namespace

Json to_json(const ChatAction& action) { return json::write_value(action); }
Json to_json(const ChatOperation& operation) { return json::write_value(operation); }

Result<ChatAction> action_from_json(const Json& value) {
  return json::read_record<ChatAction>(value);
}
Result<ChatOperation> operation_from_json(const Json& value) {
  return json::read_record<ChatOperation>(value);
}

std::string_view name(const ChatAction& action) {
  // Each action alternative carries its wire name as the static `kName`.
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::kName; }, action);
}

actions::EncodedAction encode(const ChatAction& action) {
  // Actions and operations are told apart by the kind string that travels with the JSON payload.
  return {std::string(kActionKind), to_json(action)};
}
actions::EncodedAction encode(const ChatOperation& operation) {
  return {std::string(kOperationKind), to_json(operation)};
}

std::optional<std::string> send_refusal(const crdt::Document& doc, const action::SendMessage& m) {
  // The checks run in this order, and the first that fails gives the reason, so a missing channel
  // is reported before a bad id.
  if (!entry(doc, kChannels, m.channel)) return "the channel does not exist";
  if (m.id.empty() || m.id.size() > kMaxIdBytes ||
      !std::all_of(m.id.begin(), m.id.end(), is_id_char))
    return "a message id must be 1-128 bytes of ASCII letters, digits, \"-\" and \"_\"";
  // Message ids are unique per channel, not across the document.
  if (find_message(doc, m.channel, m.id)) return "the message id is already used in the channel";
  if (!is_bounded_text(m.text, kMaxTextBytes))
    return "a message text must be valid UTF-8 of at most 65536 bytes";
  if (m.attachment)
    if (auto why = attachment_refusal(*m.attachment)) return why;
  // An empty parent counts as a top-level post. A reply must answer a message that is itself
  // top-level, so threads are one level deep.
  if (m.parent && !m.parent->empty()) {
    auto parent = find_message(doc, m.channel, *m.parent);
    if (!parent) return "the message replied to is not in the channel";
    if (!str_at(doc, parent->map, "parent").empty())
      return "a reply must answer a top-level message";
  }
  // Range checks on `ts` and on mention positions make sure the values fit the stored signed
  // integer when written.
  if (!fits_int(m.ts)) return "the posting time is out of range";
  for (const Mention& mention : m.mentions)
    if (!fits_int(mention.start) || !fits_int(mention.len))
      return "a mention's position is out of range";
  return std::nullopt;
}

Result<void> apply(crdt::Document& doc, const ChatAction& action) {
  return std::visit(Effects{doc}, action);
}

actions::Applier applier() {
  return
      [](crdt::Document& doc, const actions::EncodedAction& encoded,
         const actions::Invocation&) -> Expected<actions::ActionOutput, actions::ActionError> {
        // A payload that does not decode is reported as invalid arguments, together with the
        // reader's error naming the member that failed.
        auto action = action_from_json(encoded.payload);
        if (!action)
          return std::unexpected(actions::ActionError::invalid_arguments("not a chat action: " +
                                                                         action.error().display()));
        // The handlers fail only when a document write fails, so the error is attributed to the
        // layout at the named action; checks that fail in the handlers still end in success.
        if (auto applied = chat::apply(doc, *action); !applied)
          return std::unexpected(actions::ActionError::invalid_arguments(
              "the chat document does not have the chat layout where " +
              std::string(name(*action)) + " writes: " + applied.error().display()));
        // A successful application returns an empty output with a null value.
        return actions::ActionOutput{{}, nullptr};
      };
}

}  // namespace pelm::chat
