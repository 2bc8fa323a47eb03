// The chat application's vocabulary: every change to a chat document is one `ChatAction`
// (operation kind "chat.action"); presentation requests that only a chat window performs are
// `ChatOperation`s (kind "chat.operation").
//
// JSON form: externally tagged, {"Name": {fields in declaration order}}, with the records of
// doc.hpp inside as there. Optional fields are written as null and may be left out when read;
// unknown members are ignored. Unsigned fields are JSON numbers.
//
// `apply` carries out one action. An action whose target does not exist or that fails its
// checks changes nothing and is not an error; whether anything changed shows only in the
// document's pending operations, which the caller commits when there are any. Every value
// an action sets is written only when it differs from the stored one, so repeating an action
// adds no operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/actions/door.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/chat/doc.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::chat {

inline constexpr std::string_view kActionKind = "chat.action";
inline constexpr std::string_view kOperationKind = "chat.operation";

// Limits of a posted message (bytes where they say bytes).
inline constexpr std::size_t kMaxIdBytes = 128;              // ASCII letters, digits, "-", "_"
inline constexpr std::size_t kMaxTextBytes = 65'536;         // also an edited text, a work "say"
inline constexpr std::size_t kMaxAttachmentNameBytes = 255;  // no control characters
inline constexpr std::uint32_t kMaxPixels = 16'384;          // width and height
inline constexpr std::uint64_t kMaxAttachmentBytes = 33'554'432;  // 32 MiB

#define PELM_CHAT_VARIANT(Type)                    \
  static constexpr std::string_view kName = #Type; \
  friend bool operator==(const Type&, const Type&) = default

namespace action {
struct SendMessage {
  PELM_CHAT_VARIANT(SendMessage);
  std::string channel, id, author;
  std::uint64_t ts = 0;
  std::string text;
  std::optional<std::string> parent;  // none or "" for a top-level message
  std::optional<Attachment> attachment;
  std::vector<Mention> mentions;
  std::optional<ResourceRef> reference;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("id", s.id), v("author", s.author), v("ts", s.ts), v("text", s.text),
        v("parent", s.parent), v("attachment", s.attachment), v("mentions", s.mentions),
        v("reference", s.reference);
  }
};
struct EditMessage {
  PELM_CHAT_VARIANT(EditMessage);
  std::string channel, id, text;
  std::uint64_t ts = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("id", s.id), v("text", s.text), v("ts", s.ts);
  }
};
struct DeleteMessage {
  PELM_CHAT_VARIANT(DeleteMessage);
  std::string channel, id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("id", s.id);
  }
};
struct AddReaction {
  PELM_CHAT_VARIANT(AddReaction);
  std::string channel, msg, emoji, user;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("msg", s.msg), v("emoji", s.emoji), v("user", s.user);
  }
};
struct RemoveReaction {
  PELM_CHAT_VARIANT(RemoveReaction);
  std::string channel, msg, emoji, user;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("msg", s.msg), v("emoji", s.emoji), v("user", s.user);
  }
};
struct PinMessage {
  PELM_CHAT_VARIANT(PinMessage);
  std::string channel, msg;
  bool pinned = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("msg", s.msg), v("pinned", s.pinned);
  }
};
struct CreateChannel {
  PELM_CHAT_VARIANT(CreateChannel);
  std::string workspace, category, id, name;
  ChannelKind kind = ChannelKind::Text;  // "Text" or "Voice"
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("workspace", s.workspace), v("category", s.category), v("id", s.id), v("name", s.name),
        v("kind", s.kind);
  }
};
struct CreateCategory {
  PELM_CHAT_VARIANT(CreateCategory);
  std::string workspace, id, name;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("workspace", s.workspace), v("id", s.id), v("name", s.name);
  }
};
struct RenameCategory {
  PELM_CHAT_VARIANT(RenameCategory);
  std::string id, name;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("name", s.name);
  }
};
struct DeleteCategory {
  PELM_CHAT_VARIANT(DeleteCategory);
  std::string id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id);
  }
};
struct SetCategoryCollapsed {
  PELM_CHAT_VARIANT(SetCategoryCollapsed);
  std::string id;
  bool collapsed = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("collapsed", s.collapsed);
  }
};
struct ReorderChannel {
  PELM_CHAT_VARIANT(ReorderChannel);
  std::string id;
  bool up = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("up", s.up);
  }
};
struct RenameChannel {
  PELM_CHAT_VARIANT(RenameChannel);
  std::string id, name;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("name", s.name);
  }
};
struct DeleteChannel {
  PELM_CHAT_VARIANT(DeleteChannel);
  std::string id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id);
  }
};
struct ArchiveChannel {
  PELM_CHAT_VARIANT(ArchiveChannel);
  std::string id;
  bool archived = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("archived", s.archived);
  }
};
struct MarkRead {
  PELM_CHAT_VARIANT(MarkRead);
  std::string channel, user;
  std::uint64_t count = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("user", s.user), v("count", s.count);
  }
};
struct SetAgentWork {
  PELM_CHAT_VARIANT(SetAgentWork);
  std::string channel, msg;
  AgentWork work;
  std::optional<std::string> say;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("msg", s.msg), v("work", s.work), v("say", s.say);
  }
};
struct JoinCall {
  PELM_CHAT_VARIANT(JoinCall);
  std::string channel, user;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("user", s.user);
  }
};
struct LeaveCall {
  PELM_CHAT_VARIANT(LeaveCall);
  std::string channel, user;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("user", s.user);
  }
};
struct SetCallState {
  PELM_CHAT_VARIANT(SetCallState);
  std::string channel, user;
  bool talking = false, muted = false, deafened = false, audio_only = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("user", s.user), v("talking", s.talking), v("muted", s.muted),
        v("deafened", s.deafened), v("audio_only", s.audio_only);
  }
};
struct SetScreenShare {
  PELM_CHAT_VARIANT(SetScreenShare);
  std::string channel, user;
  bool sharing = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("user", s.user), v("sharing", s.sharing);
  }
};
struct SetCallTicket {
  PELM_CHAT_VARIANT(SetCallTicket);
  std::string channel, user, ticket;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("user", s.user), v("ticket", s.ticket);
  }
};
}  // namespace action

using ChatAction =
    std::variant<action::SendMessage, action::EditMessage, action::DeleteMessage,
                 action::AddReaction, action::RemoveReaction, action::PinMessage,
                 action::CreateChannel, action::CreateCategory, action::RenameCategory,
                 action::DeleteCategory, action::SetCategoryCollapsed, action::ReorderChannel,
                 action::RenameChannel, action::DeleteChannel, action::ArchiveChannel,
                 action::MarkRead, action::SetAgentWork, action::JoinCall, action::LeaveCall,
                 action::SetCallState, action::SetScreenShare, action::SetCallTicket>;

namespace operation {
struct OpenWorkspace {
  PELM_CHAT_VARIANT(OpenWorkspace);
  std::string workspace;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("workspace", s.workspace);
  }
};
struct OpenChannel {
  PELM_CHAT_VARIANT(OpenChannel);
  std::string workspace, channel;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("workspace", s.workspace), v("channel", s.channel);
  }
};
struct OpenCategory {
  PELM_CHAT_VARIANT(OpenCategory);
  std::string workspace, category;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("workspace", s.workspace), v("category", s.category);
  }
};
struct RevealMessage {
  PELM_CHAT_VARIANT(RevealMessage);
  std::string workspace, channel, message;
  std::optional<std::string> parent;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("workspace", s.workspace), v("channel", s.channel), v("message", s.message),
        v("parent", s.parent);
  }
};
struct OpenPerson {
  PELM_CHAT_VARIANT(OpenPerson);
  std::string user;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("user", s.user);
  }
};
struct ImportAttachment {
  PELM_CHAT_VARIANT(ImportAttachment);
  std::string channel, path;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("channel", s.channel), v("path", s.path);
  }
};
}  // namespace operation

#undef PELM_CHAT_VARIANT

using ChatOperation =
    std::variant<operation::OpenWorkspace, operation::OpenChannel, operation::OpenCategory,
                 operation::RevealMessage, operation::OpenPerson, operation::ImportAttachment>;

// JSON form (see the top of this header). Reading never throws; a value of the wrong shape
// is an error naming the member.
Json to_json(const ChatAction& action);
Json to_json(const ChatOperation& operation);
[[nodiscard]] Result<ChatAction> action_from_json(const Json& value);
[[nodiscard]] Result<ChatOperation> operation_from_json(const Json& value);

// The variant's name ("SendMessage").
std::string_view name(const ChatAction& action);

// The encoded forms: kind "chat.action" / "chat.operation".
actions::EncodedAction encode(const ChatAction& action);
actions::EncodedAction encode(const ChatOperation& operation);

// Why `apply` would leave a SendMessage out; none when it would post it. The rules: the
// channel exists; the id has 1-128 bytes of ASCII letters, digits, "-" and "_" and is not
// used in the channel yet; the text is valid UTF-8 of at most 65,536 bytes; an attachment's
// name has 1-255 bytes of UTF-8 without control characters (below U+0020, U+007F-U+009F)
// and its blob is 64 hexadecimal digits; an image is 1-16,384 pixels wide and high; a video
// has 1 byte to 32 MiB and at most 16,384 pixels each way; a file has 1 byte to 32 MiB; a
// non-empty parent is a top-level message of the channel; the time and the mentions'
// positions fit the stored integer.
std::optional<std::string> send_refusal(const crdt::Document& doc,
                                        const action::SendMessage& message);

// Applies the action (see the top of this header). An error only when the document's
// shape contradicts the chat layout where the action writes; the caller then drops the
// open transaction. Call it as `chat::apply`: argument-dependent lookup on the variant also
// finds `std::apply`.
[[nodiscard]] Result<void> apply(crdt::Document& doc, const ChatAction& action);

// The applier of kind "chat.action" for an ActionRegistry: reads the payload (unreadable:
// "pelm.invalid_arguments") and applies it.
actions::Applier applier();

}  // namespace pelm::chat
