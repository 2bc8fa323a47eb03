/*
 * Tests building the agent's local action catalogue from held document replicas, filtered by a
 * permission context, and merging it with broker-published entries for planning. held turns
 * markdown into a saved document and claims it as a replica under the agent's name. room builds a
 * context with one accepted grant at the given level, and ids maps entries to operation ids for
 * comparison. Local entries for the held app come first, followed by the open entries of apps that
 * are not held.
 */
#include "pelm/agent/held_catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pelm/folio/markdown.hpp"

namespace pelm::agent {
namespace {

Replica held(const AppTable& table, std::string_view markdown) {
  auto doc = folio::markdown::document_from(markdown, "ann");
  EXPECT_TRUE(doc) << doc.error().display();
  auto replica = claim_and_load(table, doc->save(), "Claude", "Claude");
  EXPECT_TRUE(replica) << replica.error().display();
  return std::move(*replica);
}

// The tests pass 4 for the full catalogue and 0 for one reduced to reading entries.
permissions::PermissionContext room(std::uint8_t level) {
  return permissions::PermissionContext::from_capabilities(
      {{2, "Claude"}}, {{{2, "Claude"}, "accepted", "", 0, level, {}, {}}});
}

std::vector<std::string> ids(const std::vector<CatalogueEntry>& catalogue) {
  std::vector<std::string> out;
  for (const auto& e : catalogue) out.push_back(operation_id(e));
  return out;
}

TEST(HeldCatalogue, WordProcessorReplicaWithOpenEntriesOntoItsContent) {
  const AppTable table = standard_app_table();
  const Replica replica = held(table, "# Report\n\nFirst paragraph.\n");
  const Replica* replicas[] = {&replica};
  const auto catalogue = build_local_catalogue(replicas, {}, room(4));

  const auto all = ids(catalogue);
  ASSERT_GE(all.size(), 3u);
  // The last two entries open the apps with no held replica. Every earlier entry is a local
  // word-processor entry.
  EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()),
            (std::vector<std::string>{"chat.app#open", "photos.app#open"}))
      << "the word processor is open, the others are not";
  EXPECT_TRUE(std::ranges::all_of(catalogue.begin(), catalogue.end() - 2, [](const auto& e) {
    return e.app == "word-processor" && !e.brokered();
  }));
  EXPECT_TRUE(catalogue.back().consumes_content()) << "the document denotes its body";
  EXPECT_NE(find_entry(catalogue, "word-processor.document#save"), nullptr);

  // Read permission leaves only what reads, and the open entries.
  const auto reading = build_local_catalogue(replicas, {}, room(0));
  // Read level drops writing entries such as insert-page-break but keeps the open entries.
  EXPECT_LT(reading.size(), catalogue.size());
  EXPECT_EQ(find_entry(reading, "word-processor.document#insert-page-break"), nullptr);
  EXPECT_NE(find_entry(reading, "chat.app#open"), nullptr);
}

TEST(HeldCatalogue, EmptyDocumentDenotesNothingAndBrokerEntriesComeFirst) {
  const AppTable table = standard_app_table();
  const Replica replica = held(table, "");
  const Replica* replicas[] = {&replica};
  const auto local = build_local_catalogue(replicas, {}, room(4));
  EXPECT_FALSE(local.back().consumes_content());

  collab::PublishedAction save;
  save.resource_id = "word-processor.document";
  save.action_id = "save";
  save.resource_kind = "word_processor.document";
  save.resource_label = "Document";
  save.action_label = "Save document";
  // One word-processor item with id 3, publishing a save action on the same resource the local
  // catalogue holds.
  const std::vector<collab::CatalogueItem> broker = {{"word-processor", 3, true, {save}}};
  const auto planning = planning_catalogue(broker, replicas, {}, room(4));
  // Brokered entries come first, and their ids gain the "broker:<id>:" prefix. The local save is
  // dropped in favour of the brokered one, so the total size stays equal to the local catalogue's.
  EXPECT_EQ(operation_id(planning.front()), "broker:3:word-processor.document#save");
  EXPECT_EQ(find_entry(planning, "word-processor.document#save"), nullptr)
      << "the brokered entry stands for the local one";
  EXPECT_EQ(planning.size(), local.size());
}

}  // namespace
}  // namespace pelm::agent
