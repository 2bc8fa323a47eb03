/*
 * Tests the chat catalogue, which turns a chat document into a tree of resources with labelled
 * actions. The tree holds workspaces with their channels, calls and categories, plus a people
 * node. The helpers flatten a resource's action or child ids, search the tree depth-first, and
 * turn a fixed action spec back into the ChatAction it would apply. The tests check the tree's
 * shape and order, each action's label, input, risk and kind, and toggles that follow stored
 * state. They also cover how the acting user is chosen, the size caps on the tree, and running
 * actions through the door with a registry and a local transport.
 */
#include "pelm/chat/catalogue.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "fixture.hpp"
#include "pelm/chat/actions.hpp"

namespace pelm::chat {
namespace {

using actions::ActionSpec;
using actions::Resource;
using testing::must_apply;
using testing::seeded;

// Keeps the order of r.actions(), so one EXPECT_EQ against a literal vector checks both the set of
// actions and their order.
std::vector<std::string> action_ids(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& a : r.actions()) out.push_back(a.id());
  return out;
}
std::vector<std::string> child_ids(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& c : r.children()) out.push_back(c.id());
  return out;
}
// Returns the first action with a matching id, or nullptr; callers ASSERT on the result before
// using it.
const ActionSpec* action(const Resource& r, std::string_view id) {
  for (const auto& a : r.actions())
    if (a.id() == id) return &a;
  return nullptr;
}
// Depth-first preorder search: a node is tested before its children, and siblings in list order,
// so the first match in that walk wins; returns nullptr when no node matches.
const Resource* find(const std::vector<Resource>& tree, std::string_view id) {
  for (const auto& r : tree) {
    if (r.id() == id) return &r;
    if (const auto* f = find(r.children(), id)) return f;
  }
  return nullptr;
}
// The action a fixed spec encodes.
ChatAction fixed_action(const ActionSpec& spec) {
  // Encodes with an empty argument object, which fits only specs that need no input. It checks the
  // encoded kind is the chat action kind, then parses the payload back so tests can compare the
  // exact ChatAction that would be applied.
  auto encoded = spec.encode({});
  EXPECT_TRUE(encoded);
  EXPECT_EQ(encoded->kind, kActionKind);
  auto read = action_from_json(encoded->payload);
  EXPECT_TRUE(read) << read.error().display();
  return *read;
}

// A document counts only when its root "seeded" flag holds; the same key set to false is not
// claimed.
TEST(ChatCatalogue, ClaimsOnlyChatDocuments) {
  EXPECT_TRUE(claims(seeded()));
  crdt::Document other("x");
  ASSERT_TRUE(other.put(crdt::kRoot, "seeded", false));
  EXPECT_FALSE(claims(other));
}

// With an empty context, the seeded fixture gives exactly two roots: the workspace first, then the
// people node.
TEST(ChatCatalogue, TreeOfWorkspacesChannelsCallsCategoriesAndPeople) {
  auto doc = seeded();
  auto tree = resources({}, doc);
  ASSERT_EQ(tree.size(), 2u);
  const Resource& w = tree[0];
  EXPECT_EQ(w.id(), "chat.workspace:w1");
  EXPECT_EQ(w.kind(), "chat.workspace");
  EXPECT_EQ(w.label(), "Studio");
  EXPECT_EQ(action_ids(w), (std::vector<std::string>{"open", "new-channel", "new-category"}));
  // Channels by order (the category's channel has order 0 too: ties by id), then categories.
  EXPECT_EQ(child_ids(w), (std::vector<std::string>{"chat.channel:design", "chat.channel:general",
                                                    "chat.channel:lounge", "chat.category:c1"}));

  // Index 1 follows the child order checked just above: design, general, lounge, then the
  // category.
  const Resource& general = w.children()[1];
  EXPECT_EQ(general.kind(), "chat.channel");
  EXPECT_EQ(general.label(), "# general");
  EXPECT_EQ(action_ids(general), (std::vector<std::string>{"open", "post", "attach", "rename",
                                                           "archive", "mark-read", "delete"}));
  EXPECT_TRUE(general.children().empty());
  // A voice channel gets the speaker label prefix and one call child; the call's id reuses the
  // channel id "lounge".
  const Resource& lounge = w.children()[2];
  EXPECT_EQ(lounge.label(), "🔊 lounge");
  ASSERT_EQ(child_ids(lounge), (std::vector<std::string>{"chat.call:lounge"}));
  EXPECT_EQ(lounge.children()[0].kind(), "chat.call");
  EXPECT_EQ(lounge.children()[0].label(), "Call: 🔊 lounge");
  EXPECT_EQ(action_ids(lounge.children()[0]), (std::vector<std::string>{"open", "join"}));

  const Resource& category = w.children()[3];
  EXPECT_EQ(category.kind(), "chat.category");
  EXPECT_EQ(category.label(), "Projects");
  EXPECT_EQ(action_ids(category),
            (std::vector<std::string>{"open", "rename", "collapse", "delete"}));

  // The people node is a grouping node with no actions; each person offers only "open".
  const Resource& people = tree[1];
  EXPECT_EQ(people.id(), "chat.people");
  EXPECT_EQ(people.kind(), "chat.people");
  EXPECT_EQ(people.label(), "People");
  EXPECT_TRUE(people.actions().empty());
  EXPECT_EQ(child_ids(people), (std::vector<std::string>{"chat.person:alice", "chat.person:bob",
                                                         "chat.person:claude"}));
  EXPECT_EQ(people.children()[0].label(), "Alice");
  EXPECT_EQ(action_ids(people.children()[0]), (std::vector<std::string>{"open"}));
}

// Table-driven check of every action's label, text input, risk and kind. An empty input_label
// means the action takes no input.
TEST(ChatCatalogue, LabelsInputsAndContracts) {
  auto doc = seeded();
  auto tree = resources({}, doc);
  struct Case {
    const char* resource;
    const char* action;
    const char* label;
    const char* input_label;  // "" for none
    const char* placeholder;
    bool destructive;
    bool presentation;
  };
  const Case cases[] = {
      {"chat.workspace:w1", "open", "Open workspace", "", "", false, true},
      {"chat.workspace:w1", "new-channel", "New channel", "Name", "channel name…", false, false},
      {"chat.workspace:w1", "new-category", "New category", "Name", "category name…", false, false},
      {"chat.channel:general", "open", "Open conversation", "", "", false, true},
      {"chat.channel:general", "post", "Post message", "Message", "type a message…", false, false},
      {"chat.channel:general", "attach", "Attach file", "File path", "/var/workspace/report.pdf",
       false, true},
      {"chat.channel:general", "rename", "Rename channel", "Name", "channel name…", false, false},
      {"chat.channel:general", "archive", "Archive channel", "", "", false, false},
      {"chat.channel:general", "mark-read", "Mark as read", "", "", false, false},
      {"chat.channel:general", "delete", "Delete channel", "", "", true, false},
      {"chat.call:lounge", "open", "Open call conversation", "", "", false, true},
      {"chat.call:lounge", "join", "Join call", "", "", false, false},
      {"chat.category:c1", "open", "Open category", "", "", false, true},
      {"chat.category:c1", "rename", "Rename category", "Name", "category name…", false, false},
      {"chat.category:c1", "collapse", "Collapse category", "", "", false, false},
      {"chat.category:c1", "delete", "Delete category", "", "", true, false},
      {"chat.person:bob", "open", "Open person", "", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + "#" + c.action);
    const Resource* r = find(tree, c.resource);
    ASSERT_TRUE(r);
    const ActionSpec* a = action(*r, c.action);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->label(), c.label);
    EXPECT_EQ(a->input().label, c.input_label);
    EXPECT_EQ(a->input().placeholder, c.placeholder);
    // A text input must be present exactly when the case has a non-empty input label.
    EXPECT_EQ(a->input().kind == actions::ActionInput::Kind::Text, *c.input_label != '\0');
    EXPECT_EQ(a->contract().risk == actions::Risk::Destructive, c.destructive);
    // Presentation actions such as "open" and "attach" report kOperationKind; all others report
    // kActionKind.
    EXPECT_EQ(a->kind(), c.presentation ? kOperationKind : kActionKind);
  }
}

// Once a channel is archived, a category collapsed and a call joined, the catalogue offers the
// opposite action, and that action encodes the reversed flag.
TEST(ChatCatalogue, ToggleActionsFollowTheStoredState) {
  auto doc = seeded();
  must_apply(doc, action::ArchiveChannel{"general", true});
  must_apply(doc, action::SetCategoryCollapsed{"c1", true});
  must_apply(doc, action::JoinCall{"lounge", "claude"});
  must_apply(doc, action::SetCallState{"lounge", "claude", false, true, false, true});
  auto tree = resources({}, doc);

  // With general archived, the action id becomes "unarchive", and it encodes ArchiveChannel with
  // false.
  const ActionSpec* unarchive = action(*find(tree, "chat.channel:general"), "unarchive");
  ASSERT_TRUE(unarchive);
  EXPECT_EQ(unarchive->label(), "Unarchive channel");
  EXPECT_EQ(fixed_action(*unarchive), ChatAction(action::ArchiveChannel{"general", false}));
  const ActionSpec* expand = action(*find(tree, "chat.category:c1"), "expand");
  ASSERT_TRUE(expand);
  EXPECT_EQ(fixed_action(*expand), ChatAction(action::SetCategoryCollapsed{"c1", false}));

  // In the call, muted and audio only: each action toggles one flag, talking follows mute.
  const Resource& call = *find(tree, "chat.call:lounge");
  EXPECT_EQ(action_ids(call),
            (std::vector<std::string>{"open", "leave", "unmute", "deafen", "enable-camera"}));
  // Each case's SetCallState differs from the stored {false, true, false, true} in one flag,
  // except unmute, which also flips the first flag.
  struct Case {
    const char* id;
    const char* label;
    action::SetCallState state;
  };
  for (const auto& c :
       {Case{"unmute", "Unmute", {"lounge", "claude", true, false, false, true}},
        Case{"deafen", "Deafen", {"lounge", "claude", false, true, true, true}},
        Case{"enable-camera", "Enable camera", {"lounge", "claude", false, true, false, false}}}) {
    SCOPED_TRACE(c.id);
    const ActionSpec* a = action(call, c.id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->label(), c.label);
    EXPECT_EQ(fixed_action(*a), ChatAction(c.state));
  }
  // Leaving names the acting user, "claude", taken from the fixture's agent because the context is
  // empty.
  EXPECT_EQ(fixed_action(*action(call, "leave")),
            ChatAction(action::LeaveCall{"lounge", "claude"}));
}

// The acting user is chosen in order: the context's acting_user, then the document's agent user,
// else none.
TEST(ChatCatalogue, ActingUserComesFromTheContextElseTheAgentElseNone) {
  auto doc = seeded();
  EXPECT_EQ(acting_user({}, doc), "claude");
  CatalogueContext as_bob;
  as_bob.acting_user = "bob";
  EXPECT_EQ(acting_user(as_bob, doc), "bob");
  auto tree = resources(as_bob, doc);
  // MarkRead carries bob from the context. The count 1 matches general's single seeded message,
  // the one before any post in the door test.
  EXPECT_EQ(fixed_action(*action(*find(tree, "chat.channel:general"), "mark-read")),
            ChatAction(action::MarkRead{"general", "bob", 1}));

  // A document whose only user is alice, passed false, yields no acting user. Empty names fall
  // back to "Workspace" and "🔊 channel".
  crdt::Document no_agent("x");
  ASSERT_TRUE(no_agent.put(crdt::kRoot, "seeded", true));
  testing::put_user(no_agent, "alice", "Alice", false);
  testing::put_workspace(no_agent, "w1", "", 0);
  must_apply(no_agent, action::CreateChannel{"w1", "", "voice", "", ChannelKind::Voice});
  EXPECT_EQ(acting_user({}, no_agent), std::nullopt);
  tree = resources({}, no_agent);
  EXPECT_EQ(tree[0].label(), "Workspace");
  EXPECT_EQ(find(tree, "chat.channel:voice")->label(), "🔊 channel");
  // Actions that need a user stay in the tree but carry an unavailability with reason
  // "no_acting_user".
  for (auto [resource, id] :
       {std::pair{"chat.channel:voice", "post"}, std::pair{"chat.channel:voice", "mark-read"},
        std::pair{"chat.call:voice", "join"}}) {
    SCOPED_TRACE(id);
    const ActionSpec* a = action(*find(tree, resource), id);
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->unavailability());
    EXPECT_EQ(a->unavailability()->reason, "no_acting_user");
  }
}

// Checks three caps: at most 8 workspaces, 72 workspace children across the whole tree, and 23
// people.
TEST(ChatCatalogue, BoundsCutAtTheirEdges) {
  crdt::Document doc("x");
  ASSERT_TRUE(doc.put(crdt::kRoot, "seeded", true));
  // Nine workspaces; w0 holds 40 channels and 40 categories, w1 holds 5 of each.
  for (int w = 0; w < 9; ++w) testing::put_workspace(doc, "w" + std::to_string(w), "", 8 - w);
  auto add = [&](const std::string& ws, int n) {
    for (int i = 0; i < n; ++i) {
      // Indexes below 10 are zero-padded, so "w0-05" sorts before "w0-10" and id order matches
      // creation order.
      std::string id = ws + "-" + (i < 10 ? "0" : "") + std::to_string(i);
      must_apply(doc, action::CreateChannel{ws, "", "ch" + id, id, ChannelKind::Text});
      must_apply(doc, action::CreateCategory{ws, "cat" + id, id});
    }
  };
  add("w0", 40);
  add("w1", 5);
  // Creates 24 users, u00 to u23, with the same padding.
  for (int u = 0; u < 24; ++u)
    testing::put_user(doc, "u" + std::string(u < 10 ? "0" : "") + std::to_string(u), "U", false);

  auto tree = resources({}, doc);
  ASSERT_EQ(tree.size(), 9u);  // 8 workspaces and the people
  // Ascending order: w8 (order 0) first ... w1 (order 7); w0 (order 8) is the ninth.
  EXPECT_EQ(tree[0].id(), "chat.workspace:w8");
  EXPECT_EQ(tree[7].id(), "chat.workspace:w1");
  // w0 is the ninth workspace and falls past the cap of 8, so none of its 80 children count.
  EXPECT_EQ(find(tree, "chat.workspace:w0"), nullptr);
  // w1's five channels and five categories fit; the 72 are not reached.
  EXPECT_EQ(tree[7].children().size(), 10u);

  // Moving w0 first: its 40 channels, then 32 of its categories, then nothing for w1.
  testing::put_workspace(doc, "w0", "", -1);
  tree = resources({}, doc);
  ASSERT_EQ(tree[0].id(), "chat.workspace:w0");
  EXPECT_EQ(tree[0].children().size(), 72u);
  EXPECT_EQ(tree[0].children()[39].id(), "chat.channel:chw0-39");
  EXPECT_EQ(tree[0].children()[40].id(), "chat.category:catw0-00");
  EXPECT_EQ(tree[0].children()[71].id(), "chat.category:catw0-31");
  std::size_t total = 0;
  for (const auto& r : tree) total += r.kind() == "chat.workspace" ? r.children().size() : 0;
  EXPECT_EQ(total, 72u);

  const Resource& people = tree.back();
  // Of the 24 users, the first 23 in id order are listed, u00 to u22.
  ASSERT_EQ(people.children().size(), 23u);
  EXPECT_EQ(people.children().front().id(), "chat.person:u00");
  EXPECT_EQ(people.children().back().id(), "chat.person:u22");
}

// The registry knows only the "chat.action" kind. Ops are written as "resource-id#action-id", and
// the text input travels as args["value"].
TEST(ChatCatalogue, InvokedThroughTheDoor) {
  auto doc = seeded();
  actions::ActionRegistry registry;
  ASSERT_TRUE(register_actions(registry));
  EXPECT_EQ(registry.kinds(), (std::vector<std::string>{"chat.action"}));
  // Each call rebuilds the tree from the current document and builds a fresh transport, so
  // resources made by earlier calls can be addressed.
  auto invoke = [&](std::string_view op, const Json& args) {
    actions::LocalTransport transport(registry);
    auto tree = resources({}, doc);
    return actions::door::invoke_json(doc, tree, op, "claude", args, transport);
  };

  auto unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The two timestamps bracket the post, so the stored ts must fall between them, measured in Unix
  // seconds.
  const auto before = unix_seconds();
  auto posted = invoke("chat.channel:general#post", Json{{"value", "on my way"}});
  const auto after = unix_seconds();
  ASSERT_TRUE(posted) << posted.error().display_text();
  auto all = messages(doc, "general");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].text, "on my way");
  EXPECT_EQ(all[1].author, "claude");
  // 36 characters is the length of a hyphenated UUID in text form.
  EXPECT_EQ(all[1].id.size(), 36u);  // a UUID
  // The posting time in seconds, as the layout and its seeds have it.
  EXPECT_GE(all[1].ts, before);
  EXPECT_LE(all[1].ts, after);

  ASSERT_TRUE(invoke("chat.workspace:w1#new-channel", Json{{"value", "releases"}}));
  // With no "value", the channel name is the empty string, which shows up as "" in the sorted
  // names below.
  ASSERT_TRUE(invoke("chat.workspace:w1#new-channel", Json::object()));  // absent: empty
  std::vector<std::string> names;
  // Only channels with no category are collected, which leaves out design, since it sits in
  // category c1.
  for (const auto& c : channels(doc))
    if (c.category.empty()) names.push_back(c.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"", "general", "lounge", "releases"}));

  ASSERT_TRUE(invoke("chat.channel:general#mark-read", Json::object()));
  // After the earlier post, general holds two messages, and mark-read records both for claude.
  EXPECT_EQ(read_count(doc, "general", "claude"), 2);

  // Presentation actions are not run by the door; it fails with NotPerformedHere instead of
  // changing the document.
  auto presentation = invoke("chat.channel:general#open", Json::object());
  ASSERT_FALSE(presentation);
  EXPECT_EQ(presentation.error().kind, actions::DoorError::Kind::NotPerformedHere);
}

}  // namespace
}  // namespace pelm::chat
