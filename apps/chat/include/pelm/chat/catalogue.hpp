// The chat application's catalogue: what may be done to a chat document, as a tree of
// resources rebuilt from the document each time it is asked for, and what the application
// table needs of the chat model (`claims`, `resources`, `register_actions`; a chat document
// denotes no content).
//
// The tree, in this order:
//   "chat.workspace:{id}"        per workspace, at most 8      open, new-channel, new-category
//     "chat.channel:{id}"        its channels                  open, post, attach, rename,
//                                                              archive|unarchive, mark-read,
//                                                              delete
//       "chat.call:{channel}"    a voice channel's call        open, join | leave, mute|unmute,
//                                                              deafen|undeafen,
//                                                              audio-only|enable-camera
//     "chat.category:{id}"       its categories                open, rename, collapse|expand,
//                                                              delete
//   "chat.people"                                              (none)
//     "chat.person:{id}"         at most 23 people             open
// Workspaces, and the channels and the categories of each workspace, come in ascending
// "order", ties in ascending id order; at most 72 channel and category resources in all,
// each workspace's channels before its categories. People come in ascending id order.
// Every "delete" action is destructive. Actions that take text read the parameter "value";
// an absent value reads as empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/actions/catalogue_context.hpp"
#include "pelm/actions/door.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::chat {

inline constexpr std::string_view kPackageId = "so.pelm.chat";
inline constexpr std::size_t kMaxWorkspaces = 8;
inline constexpr std::size_t kMaxChannelsAndCategories = 72;
inline constexpr std::size_t kMaxPeople = 23;

using actions::CatalogueContext;

// The application table's claim test: the document is a chat document (root "seeded" true).
bool claims(const crdt::Document& doc);

// The user the catalogue's actions act as: the context's `acting_user` when it is set and
// not empty; otherwise the document's agent, the first user in ascending id order whose
// "agent" flag is true; none when there is neither. Document mode leaves the context's
// acting user empty, so the agent posts, reads and calls as the user the room seeded for
// it. Without an acting user the actions that need one (post, mark-read, the call's join,
// leave and state actions) are published as unavailable, reason "no_acting_user".
std::optional<std::string> acting_user(const CatalogueContext& context, const crdt::Document& doc);

// The catalogue (tree above). Posting, creating a channel and creating a category make a
// fresh random id (a UUID) each time they are encoded; a posted message carries the acting
// user as author and the wall-clock time in whole seconds since the Unix epoch (the layout's
// posting time, doc.hpp).
std::vector<actions::Resource> resources(const CatalogueContext& context,
                                         const crdt::Document& doc);

// Adds the applier of "chat.action" to the registry.
[[nodiscard]] Result<void> register_actions(actions::ActionRegistry& registry);

}  // namespace pelm::chat
