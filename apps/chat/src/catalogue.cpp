/*
 * Builds the chat catalogue: a tree of Resources for one document, each carrying ActionSpecs that
 * either hold a fixed encoded change or operation, or encode one from a single text input when
 * invoked. resources() resolves the acting user once, reads workspaces, channels, categories and
 * users from the document, sorts the first three by order and id, and caps what it emits with
 * kMaxWorkspaces, a shared channel-and-category budget and kMaxPeople. Voice channels get a call
 * child whose actions depend on the acting user's current participant flags. Actions that need a
 * user become unavailable placeholders when none can be resolved. claims() decides whether a
 * document belongs to this catalogue, and register_actions() installs the applier for kActionKind.
 */
#include "pelm/chat/catalogue.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

#include "pelm/base/uuid.hpp"
#include "pelm/chat/actions.hpp"
#include "pelm/chat/doc.hpp"

namespace pelm::chat {
namespace {

using actions::ActionArgs;
using actions::ActionSpec;
using actions::Encoded;
using actions::Resource;

// Reason code set on every user-less placeholder; the message doubles as its unavailable text and
// as the invalid-arguments error returned if the placeholder is invoked anyway.
constexpr std::string_view kNoActingUser = "no_acting_user";
constexpr std::string_view kNoActingUserMessage =
    "no chat user to act as: the catalogue context names none and the document has no agent "
    "user";

// Wraps a document change as a fixed action. Only the id "delete" is marked destructive, so the
// channel and category deletes get the flag and nothing else does.
ActionSpec change(std::string id, std::string label, const ChatAction& action) {
  auto spec = ActionSpec::fixed(std::move(id), std::move(label), encode(action));
  if (spec.id() == "delete") spec.destructive();
  return spec;
}

// Same as change but for a ChatOperation, and with no destructive check whatever the id.
ActionSpec presentation(std::string id, std::string label, const ChatOperation& operation) {
  return ActionSpec::fixed(std::move(id), std::move(label), encode(operation));
}

// An action with one text input, "value" (absent reads as empty), encoded by `make`.
template <class Make>
ActionSpec text_action(std::string id, std::string label, std::string input_label,
                       std::string placeholder, std::string_view kind, Make make) {
  return ActionSpec::encoded(std::move(id), std::move(label), std::string(kind),
                             [make](const ActionArgs& args) -> Encoded {
                               // make is captured by copy, so the encoder stays valid after
                               // text_action returns. A missing input reaches make as "", so for
                               // example rename with no value encodes an empty name.
                               return make(args.text(actions::kTextInputParam).value_or(""));
                             })
      .with_text_input(std::move(input_label), std::move(placeholder));
}

// An action that needs the acting user: built by `make` when there is one, else a
// placeholder that says why it cannot run.
template <class Make>
ActionSpec for_user(const std::optional<std::string>& user, std::string id, std::string label,
                    Make make) {
  // With a user, make's spec is returned as is; the id and label passed here are used only by the
  // placeholder, so callers repeat the ones make uses to keep both forms matching.
  if (user) return make(*user);
  return ActionSpec::encoded(std::move(id), std::move(label), std::string(kActionKind),
                             [](const ActionArgs&) -> Encoded {
                               return std::unexpected(actions::ActionError::invalid_arguments(
                                   std::string(kNoActingUserMessage)));
                             })
      .unavailable(std::string(kNoActingUser), std::string(kNoActingUserMessage));
}

// Called inside encoder lambdas, so each invocation of an action gets a new id rather than one
// fixed when the catalogue was built.
std::string fresh_id() { return Uuid::random().to_string(); }

// A posting time as the layout stores it: whole seconds since the Unix epoch.
std::uint64_t posting_time_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // A clock reading before the epoch gives a negative count, which is clamped to 0 instead of
  // wrapping through the unsigned cast.
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

// Ties on order fall back to id, so the listing does not depend on document iteration order: two
// channels with order 0 and ids "b" and "a" list "a" first.
template <class T>
void sort_by_order(std::vector<T>& items) {
  std::sort(items.begin(), items.end(), [](const T& a, const T& b) {
    return std::tie(a.order, a.id) < std::tie(b.order, b.id);
  });
}

// An unnamed voice channel reads "🔊 channel"; a text channel named "general" reads "# general".
std::string channel_label(const Channel& c) {
  return std::string(c.kind == ChannelKind::Voice ? "🔊" : "#") + " " +
         (c.name.empty() ? std::string("channel") : c.name);
}

Resource call_resource(const Channel& c, const std::string& channel_label,
                       const crdt::Document& doc, const std::optional<std::string>& user) {
  Resource call("chat.call:" + c.id, "chat.call", "Call: " + channel_label);
  call.with_action(presentation("open", "Open call conversation",
                                operation::OpenChannel{.workspace = c.workspace, .channel = c.id}));
  // me stays empty both when there is no acting user and when that user has no participant entry
  // under the channel; either way only a join action (or its placeholder) is offered.
  std::optional<CallParticipant> me;
  if (user) me = call_participant(doc, c.id, *user);
  if (!me) {
    call.with_action(for_user(user, "join", "Join call", [&](const std::string& u) {
      return change("join", "Join call", action::JoinCall{.channel = c.id, .user = u});
    }));
    return call;
  }
  // Reaching here means user is set, since me is only filled when it is.
  call.with_action(
      change("leave", "Leave call", action::LeaveCall{.channel = c.id, .user = *user}));
  // Each toggles one flag and keeps the other two; talking follows the resulting mute.
  auto state = [&](bool muted, bool deafened, bool audio_only) {
    // talking is always derived from the new mute value: unmuting sets talking true, and deafening
    // an unmuted participant keeps talking true.
    return action::SetCallState{.channel = c.id,
                                .user = *user,
                                .talking = !muted,
                                .muted = muted,
                                .deafened = deafened,
                                .audio_only = audio_only};
  };
  // Id, label and flag all follow the current state: a muted participant is offered "unmute",
  // which writes muted=false and talking=true.
  call.with_action(change(me->muted ? "unmute" : "mute", me->muted ? "Unmute" : "Mute",
                          state(!me->muted, me->deafened, me->audio_only)));
  call.with_action(change(me->deafened ? "undeafen" : "deafen",
                          me->deafened ? "Undeafen" : "Deafen",
                          state(me->muted, !me->deafened, me->audio_only)));
  // An audio-only participant is offered "enable-camera", which writes audio_only=false; otherwise
  // "audio-only" sets it true.
  call.with_action(change(me->audio_only ? "enable-camera" : "audio-only",
                          me->audio_only ? "Enable camera" : "Audio only",
                          state(me->muted, me->deafened, !me->audio_only)));
  return call;
}

Resource channel_resource(const Channel& c, const crdt::Document& doc,
                          const std::optional<std::string>& user) {
  const std::string label = channel_label(c);
  Resource r("chat.channel:" + c.id, "chat.channel", label);
  r.with_action(presentation("open", "Open conversation",
                             operation::OpenChannel{.workspace = c.workspace, .channel = c.id}));
  // The author is fixed when the catalogue is built, while the message id and timestamp are taken
  // each time the action is encoded. Posts carry no parent, attachment, mentions or reference.
  r.with_action(for_user(user, "post", "Post message", [&](const std::string& author) {
    return text_action("post", "Post message", "Message", "type a message…", kActionKind,
                       [channel = c.id, author](std::string text) {
                         return encode(action::SendMessage{.channel = channel,
                                                           .id = fresh_id(),
                                                           .author = author,
                                                           .ts = posting_time_now(),
                                                           .text = std::move(text),
                                                           .parent = {},
                                                           .attachment = {},
                                                           .mentions = {},
                                                           .reference = {}});
                       });
  }));
  // Encoded under kOperationKind, not kActionKind, so it goes to whatever handles operations; the
  // typed path is passed on as is.
  r.with_action(text_action("attach", "Attach file", "File path", "/var/workspace/report.pdf",
                            kOperationKind, [channel = c.id](std::string path) {
                              return encode(operation::ImportAttachment{.channel = channel,
                                                                        .path = std::move(path)});
                            }));
  r.with_action(text_action("rename", "Rename channel", "Name", "channel name…", kActionKind,
                            [id = c.id](std::string name) {
                              return encode(
                                  action::RenameChannel{.id = id, .name = std::move(name)});
                            }));
  // Only the toggle that applies is offered: an archived channel shows "unarchive" and writes
  // archived=false.
  r.with_action(c.archived ? change("unarchive", "Unarchive channel",
                                    action::ArchiveChannel{.id = c.id, .archived = false})
                           : change("archive", "Archive channel",
                                    action::ArchiveChannel{.id = c.id, .archived = true}));
  // count is computed when the catalogue is built and counts only messages with an empty parent;
  // with five messages of which two are replies it marks 3 as read.
  r.with_action(for_user(user, "mark-read", "Mark as read", [&](const std::string& reader) {
    return change(
        "mark-read", "Mark as read",
        action::MarkRead{.channel = c.id, .user = reader, .count = top_level_messages(doc, c.id)});
  }));
  r.with_action(change("delete", "Delete channel", action::DeleteChannel{.id = c.id}));
  // Only voice channels get a call child; text channels never do.
  if (c.kind == ChannelKind::Voice) r.with_child(call_resource(c, label, doc, user));
  return r;
}

Resource category_resource(const Category& c) {
  Resource r("chat.category:" + c.id, "chat.category", c.name);
  r.with_action(presentation("open", "Open category",
                             operation::OpenCategory{.workspace = c.workspace, .category = c.id}));
  r.with_action(text_action("rename", "Rename category", "Name", "category name…", kActionKind,
                            [id = c.id](std::string name) {
                              return encode(
                                  action::RenameCategory{.id = id, .name = std::move(name)});
                            }));
  // A collapsed category offers "expand" (collapsed=false), an expanded one "collapse"
  // (collapsed=true).
  r.with_action(c.collapsed ? change("expand", "Expand category",
                                     action::SetCategoryCollapsed{.id = c.id, .collapsed = false})
                            : change("collapse", "Collapse category",
                                     action::SetCategoryCollapsed{.id = c.id, .collapsed = true}));
  r.with_action(change("delete", "Delete category", action::DeleteCategory{.id = c.id}));
  return r;
}

Resource workspace_resource(const Workspace& w) {
  // An empty workspace name is shown as "Workspace".
  Resource r("chat.workspace:" + w.id, "chat.workspace", w.name.empty() ? "Workspace" : w.name);
  r.with_action(
      presentation("open", "Open workspace", operation::OpenWorkspace{.workspace = w.id}));
  r.with_action(text_action("new-channel", "New channel", "Name", "channel name…", kActionKind,
                            [workspace = w.id](std::string name) {
                              // Channels created here are always text channels with an empty
                              // category.
                              return encode(action::CreateChannel{.workspace = workspace,
                                                                  .category = "",
                                                                  .id = fresh_id(),
                                                                  .name = std::move(name),
                                                                  .kind = ChannelKind::Text});
                            }));
  r.with_action(text_action("new-category", "New category", "Name", "category name…", kActionKind,
                            [workspace = w.id](std::string name) {
                              return encode(action::CreateCategory{.workspace = workspace,
                                                                   .id = fresh_id(),
                                                                   .name = std::move(name)});
                            }));
  return r;
}

}  // namespace

// A document belongs to this catalogue exactly when is_chat_document accepts it.
bool claims(const crdt::Document& doc) { return is_chat_document(doc); }

// A non-empty user from the context wins; an empty string counts as none. Otherwise the first user
// flagged agent, in the order users() returns them, is used; with neither the result is empty.
std::optional<std::string> acting_user(const CatalogueContext& context, const crdt::Document& doc) {
  if (context.acting_user && !context.acting_user->empty()) return context.acting_user;
  for (const User& u : users(doc))
    if (u.agent) return u.id;
  return std::nullopt;
}

std::vector<Resource> resources(const CatalogueContext& context, const crdt::Document& doc) {
  // Resolved once so every action in the tree acts for the same user.
  const std::optional<std::string> user = acting_user(context, doc);
  std::vector<Workspace> all_workspaces = workspaces(doc);
  std::vector<Channel> all_channels = channels(doc);
  std::vector<Category> all_categories = categories(doc);
  sort_by_order(all_workspaces);
  sort_by_order(all_channels);
  sort_by_order(all_categories);
  // The cap is applied after sorting, so the workspaces with the lowest order (then id) are the
  // ones kept.
  if (all_workspaces.size() > kMaxWorkspaces) all_workspaces.resize(kMaxWorkspaces);

  std::vector<Resource> out;
  // One budget is shared by all workspaces, and within each workspace channels spend it before
  // categories. With a budget of 3 and a first workspace holding 2 channels and 2 categories, it
  // gets both channels and one category, and every later workspace appears with no children.
  std::size_t budget = kMaxChannelsAndCategories;
  for (const Workspace& w : all_workspaces) {
    Resource r = workspace_resource(w);
    for (const Channel& c : all_channels) {
      // continue instead of break because a workspace's channels are spread through the sorted
      // list. Channels of workspaces dropped by the cap are never listed.
      if (budget == 0 || c.workspace != w.id) continue;
      r.with_child(channel_resource(c, doc, user));
      --budget;
    }
    for (const Category& c : all_categories) {
      if (budget == 0 || c.workspace != w.id) continue;
      r.with_child(category_resource(c));
      --budget;
    }
    out.push_back(std::move(r));
  }

  Resource people("chat.people", "chat.people", "People");
  // People are not sorted; the first kMaxPeople in users() order are listed, each with only an
  // open action.
  std::vector<User> all_users = users(doc);
  for (std::size_t i = 0; i < all_users.size() && i < kMaxPeople; ++i)
    people.with_child(
        Resource("chat.person:" + all_users[i].id, "chat.person", all_users[i].name)
            .with_action(presentation("open", "Open person",
                                      operation::OpenPerson{.user = all_users[i].id})));
  out.push_back(std::move(people));
  return out;
}

// Returns whatever the registry's add reports for the kActionKind applier.
Result<void> register_actions(actions::ActionRegistry& registry) {
  return registry.add(std::string(kActionKind), applier());
}

}  // namespace pelm::chat
