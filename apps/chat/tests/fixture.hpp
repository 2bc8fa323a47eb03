// A small chat document for the tests: what a room seeds before anyone acts.
//   users       alice, bob, claude (the agent)
//   workspace   w1 "Studio" (order 0)
//   channels    general (text, order 0), lounge (voice, order 1), design (text, category c1)
//   category    c1 "Projects"
//   messages    general: m1 by alice "hello world"
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "pelm/chat/actions.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::chat::testing {

// Adds user `id` under the root map "users", creating that map on the first call. The ASSERTs end
// only this helper on failure, so the caller goes on seeding.
inline void put_user(crdt::Document& doc, const std::string& id, const std::string& name,
                     bool agent) {
  // The "users" map is looked up first, so the second and third users go into the map the first
  // call created.
  auto users = doc.get_object(crdt::kRoot, "users");
  if (!users) users = *doc.put_object(crdt::kRoot, "users", crdt::ObjType::Map);
  auto u = doc.put_object(*users, id, crdt::ObjType::Map);
  ASSERT_TRUE(u);
  ASSERT_TRUE(doc.put(*u, "name", name));
  ASSERT_TRUE(doc.put(*u, "agent", agent));
}

// Adds workspace `id` under the root map "workspaces", in the same way put_user handles "users".
inline void put_workspace(crdt::Document& doc, const std::string& id, const std::string& name,
                          std::int64_t order) {
  auto all = doc.get_object(crdt::kRoot, "workspaces");
  if (!all) all = *doc.put_object(crdt::kRoot, "workspaces", crdt::ObjType::Map);
  auto w = doc.put_object(*all, id, crdt::ObjType::Map);
  ASSERT_TRUE(w);
  ASSERT_TRUE(doc.put(*w, "name", name));
  ASSERT_TRUE(doc.put(*w, "order", order));
}

// Applies through the chat action path. On failure the error's display text is shown as the
// assertion message.
inline void must_apply(crdt::Document& doc, const ChatAction& action) {
  auto applied = chat::apply(doc, action);
  ASSERT_TRUE(applied) << applied.error().display();
}

// Builds a SendMessage from "alice" at ts 1000, with no attachment, mentions or reference. Only
// `parent` varies between calls.
inline action::SendMessage post(std::string channel, std::string id, std::string text,
                                std::optional<std::string> parent = std::nullopt) {
  return {.channel = std::move(channel),
          .id = std::move(id),
          .author = "alice",
          .ts = 1000,
          .text = std::move(text),
          .parent = std::move(parent),
          .attachment = {},
          .mentions = {},
          .reference = {}};
}

// Builds the document listed at the top of this header under `actor`. Because a returning function
// cannot hold gtest's fatal ASSERTs, it uses EXPECT_TRUE and void helpers, and a failing step
// still returns a partly seeded document.
inline crdt::Document seeded(std::string actor = "seed") {
  crdt::Document doc(std::move(actor));
  EXPECT_TRUE(doc.put(crdt::kRoot, "seeded", true));
  put_user(doc, "alice", "Alice", false);
  put_user(doc, "bob", "Bob", false);
  put_user(doc, "claude", "Claude", true);
  put_workspace(doc, "w1", "Studio", 0);
  must_apply(doc, action::CreateChannel{.workspace = "w1",
                                        .category = "",
                                        .id = "general",
                                        .name = "general",
                                        .kind = ChannelKind::Text});
  must_apply(doc, action::CreateChannel{.workspace = "w1",
                                        .category = "",
                                        .id = "lounge",
                                        .name = "lounge",
                                        .kind = ChannelKind::Voice});
  // The category c1 is created before the channel "design", which names c1 as its category.
  must_apply(doc, action::CreateCategory{.workspace = "w1", .id = "c1", .name = "Projects"});
  must_apply(doc, action::CreateChannel{.workspace = "w1",
                                        .category = "c1",
                                        .id = "design",
                                        .name = "design",
                                        .kind = ChannelKind::Text});
  // Posted after "general" exists. This is message m1, the only seeded message.
  must_apply(doc, post("general", "m1", "hello world"));
  // Commits the seed's changes before returning, so a test's own changes go into a later
  // transaction.
  doc.commit();
  return doc;
}

}  // namespace pelm::chat::testing
