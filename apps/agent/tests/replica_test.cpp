/*
 * Tests how the agent picks the application row that claims a room document and holds a replica of
 * it. claim_and_load asks the app table's rows, and the load functions set the replica's actor and
 * author. replace_with_snapshot, merge_app_state and apply_changes bring the room's bytes in whole
 * or not at all. Word-processor actions on the replica return only the agent's own change bytes,
 * and they mark the characters the agent added with an author mark; a randomized test checks those
 * marks against a whole-document prefix and suffix comparison. Other tests cover commit messages
 * taken from the action context, run records written by finish_run, and damaged bytes, which must
 * leave the replica as it was.
 */
#include "pelm/agent/apply/replica.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "pelm/agent/apply/app_table.hpp"
#include "pelm/base/log.hpp"
#include "pelm/base/text.hpp"
#include "pelm/chat/actions.hpp"
#include "pelm/folio/markdown.hpp"
#include "pelm/folio/model.hpp"
#include "pelm/history/runs.hpp"

namespace pelm::agent {
namespace {

namespace wp = word_processor;
using wp::WordProcessorAction;

// A word-processor document written by a human ("ann"), as the room would send it.
crdt::Document human_document(std::string_view markdown, std::string actor = "ann") {
  // EXPECT_TRUE records a failure without stopping the test, so the parse error text is printed
  // before the result is used.
  auto doc = folio::markdown::document_from(markdown, std::move(actor));
  EXPECT_TRUE(doc) << doc.error().display();
  return std::move(*doc);
}

std::vector<folio::Block> body(const crdt::Document& doc) {
  // On failure an empty block list is returned after the failure is recorded, so the caller's
  // index checks fail.
  auto snap = materialize_document(doc);
  EXPECT_TRUE(snap) << snap.error().display();
  return snap ? snap->blocks : std::vector<folio::Block>{};
}

// The "author" spans of a block, as (start, end, value).
std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> author_marks(
    const folio::Block& block) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> out;
  // Only marks named "author" are kept; their value is read as a string, and std::get throws if an
  // author mark held another type.
  for (const auto& m : block.marks)
    if (m.name == "author") out.emplace_back(m.start, m.end, std::get<std::string>(m.value));
  return out;
}

// Each test gets a fresh standard table and a three-paragraph human document. load() claims a
// saved copy, so edits made to human afterwards reach the replica only through the merge and apply
// calls.
struct ReplicaFixture : ::testing::Test {
  AppTable table = standard_app_table();
  crdt::Document human = human_document("First paragraph.\n\nSecond one here.\n\nThird.\n");

  // One string is passed as both actor and author, so load("") gives a replica with an empty actor
  // as well as an empty author.
  Replica load(std::string author = "Claude") {
    auto replica = claim_and_load(table, human.save(), author, author);
    EXPECT_TRUE(replica) << replica.error().display();
    return std::move(*replica);
  }
  // For the fixture document, body indexes 0, 1 and 2 are "First paragraph.", "Second one here."
  // and "Third.".
  std::string block_id(const Replica& r, std::size_t index) { return body(r.doc).at(index).id; }
};

// ---- Claiming and loading ---------------------------------------------------------------------

// A row that claims documents holding a root key, standing in for an application that is
// not the fallback.
AppEntry keyed_row(std::string short_name, std::string key) {
  // Starts from the word-processor row and overrides only identity, fallback and the claim
  // predicate; every other field stays the word processor's.
  AppEntry row = word_processor_entry();
  row.package_id = "so.pelm." + short_name;
  row.short_name = std::move(short_name);
  row.noun = "the " + row.short_name;
  row.fallback = false;
  // The key is captured by value. The predicate claims whenever the root holds an object under
  // that key, whatever else the document holds.
  row.claims = [key](const crdt::Document& doc) {
    return doc.get_object(crdt::kRoot, key).has_value();
  };
  return row;
}

// The fallback row comes first in the table yet loses to any non-fallback row that claims; among
// several claiming non-fallback rows, table order decides.
TEST(Claim, NonFallbackRowsAreAskedBeforeTheWordProcessor) {
  std::vector<AppEntry> rows;
  rows.push_back(word_processor_entry());  // first in the table, but a fallback
  rows.push_back(keyed_row("chat", "chat"));
  rows.push_back(keyed_row("photos", "photos"));
  AppTable table(std::move(rows));

  // A folio document that also holds the chat key: chat claims it.
  crdt::Document both = human_document("hello\n");
  // A "chat" map at the root makes this folio document claimable by the chat row as well as by the
  // fallback.
  ASSERT_TRUE(both.put_object(crdt::kRoot, "chat", crdt::ObjType::Map));
  both.commit();
  auto chat = claim_and_load(table, both.save(), "Claude", "Claude");
  ASSERT_TRUE(chat) << chat.error().display();
  EXPECT_EQ(chat->app->short_name, "chat");

  // Both non-fallback rows claim: the first in table order wins.
  ASSERT_TRUE(both.put_object(crdt::kRoot, "photos", crdt::ObjType::Map));
  both.commit();
  auto first = claim_and_load(table, both.save(), "Claude", "Claude");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->app->short_name, "chat");

  // A plain folio document goes to the word processor.
  auto plain = claim_and_load(table, human_document("hello\n").save(), "Claude", "Claude");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->app->short_name, "word-processor");
}

TEST(Claim, TheChatRowClaimsChatDocumentsBeforeTheWordProcessor) {
  // The chat row is expected second in the standard table, right after the word-processor
  // fallback.
  AppTable table = standard_app_table();
  ASSERT_GE(table.rows().size(), 2u);
  const AppEntry& row = table.rows()[1];
  EXPECT_EQ(row.package_id, "so.pelm.chat");
  EXPECT_EQ(row.noun, "the conversation");
  EXPECT_EQ(row.short_name, "chat");
  EXPECT_FALSE(row.fallback);

  // A folio document that is also seeded as a chat document goes to chat.
  crdt::Document room = human_document("hello\n");
  // The document is given a seeded flag, an agent user and a workspace, and a channel is then
  // created through chat::apply, so it reads as both a folio and a chat document.
  ASSERT_TRUE(room.put(crdt::kRoot, "seeded", true));
  auto users = room.put_object(crdt::kRoot, "users", crdt::ObjType::Map);
  auto claude = room.put_object(*users, "claude", crdt::ObjType::Map);
  ASSERT_TRUE(room.put(*claude, "agent", true));
  auto workspaces = room.put_object(crdt::kRoot, "workspaces", crdt::ObjType::Map);
  ASSERT_TRUE(room.put_object(*workspaces, "w1", crdt::ObjType::Map));
  chat::ChatAction create =
      chat::action::CreateChannel{"w1", "", "general", "general", chat::ChannelKind::Text};
  ASSERT_TRUE(chat::apply(room, create));
  room.commit();
  auto replica = claim_and_load(table, room.save(), "Claude", "Claude");
  ASSERT_TRUE(replica) << replica.error().display();
  EXPECT_EQ(replica->app, &row);
  // The chat row exposes no denoted content for this document, even with an empty catalogue
  // context.
  EXPECT_EQ(row.denoted_content({}, replica->doc), std::nullopt);
  EXPECT_FALSE(row.has_denoted_content({}, replica->doc));

  // The chat catalogue and applier, through the door: a post by the document's agent user,
  // then a mark-read that changes nothing the second time.
  auto registry = table.registry();
  ASSERT_TRUE(registry) << registry.error().display();
  // invoke returns an optional of change bytes: a value means a change was committed, and an empty
  // optional means a success that changed nothing.
  auto posted = invoke(*replica, *registry, {}, "chat.channel:general#post", {{"value", "hi"}});
  ASSERT_TRUE(posted) << posted.error().display_text();
  EXPECT_TRUE(posted->has_value());
  auto messages = chat::messages(replica->doc, "general");
  ASSERT_EQ(messages.size(), 1u);
  // The message author is the document's agent user "claude", not the replica's actor string.
  EXPECT_EQ(messages[0].author, "claude");
  EXPECT_EQ(messages[0].text, "hi");
  auto read = invoke(*replica, *registry, {}, "chat.channel:general#mark-read", Json::object());
  ASSERT_TRUE(read) << read.error().display_text();
  EXPECT_TRUE(read->has_value());
  // The second mark-read has nothing left to mark, so it succeeds with no bytes.
  auto again = invoke(*replica, *registry, {}, "chat.channel:general#mark-read", Json::object());
  ASSERT_TRUE(again) << again.error().display_text();
  EXPECT_FALSE(again->has_value());
}

TEST(Claim, ThePhotosRowClaimsPhotoDocumentsBeforeTheWordProcessor) {
  AppTable table = standard_app_table();
  crdt::Document photos = human_document("hello\n");
  ASSERT_TRUE(photos.put_object(crdt::kRoot, "photos_edits", crdt::ObjType::Map));
  photos.commit();
  auto replica = claim_and_load(table, photos.save(), "Claude", "Claude");
  ASSERT_TRUE(replica) << replica.error().display();
  EXPECT_EQ(replica->app->short_name, "photos");
  EXPECT_EQ(replica->app->package_id, "so.pelm.photos");
  EXPECT_EQ(replica->app->noun, "the photo editor");
  EXPECT_FALSE(replica->app->denoted_content({}, replica->doc));
  EXPECT_FALSE(replica->app->has_denoted_content({}, replica->doc));
  // resources lists what the row offers for this context; the last entry is the library, which the
  // create-album call below addresses.
  auto roots = replica->app->resources({}, replica->doc);
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots.back().id(), "photos.library");

  auto registry = table.registry();
  ASSERT_TRUE(registry) << registry.error().display();
  // This call goes through the door's invoke_json with a LocalTransport over the registry, not
  // through the replica helpers, and returns a result whose kind names the photos action.
  actions::LocalTransport transport(*registry);
  auto created = actions::door::invoke_json(
      replica->doc, roots, "photos.library#create-album", "Claude",
      Json{{"id", "photos.album:trip"}, {"name", "Trip"}}, transport);
  ASSERT_TRUE(created) << created.error().display_text();
  EXPECT_EQ(created->kind, "photos.action");

  // An older single "edits" value claims too; an "edits" map does not.
  crdt::Document older("ann");
  ASSERT_TRUE(older.put(crdt::kRoot, "edits", std::string("{}")));
  older.commit();
  auto claimed = claim_and_load(table, older.save(), "Claude", "Claude");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->app->short_name, "photos");
}

TEST(Claim, RefusalsCarryTheirTexts) {
  AppTable table = standard_app_table();
  crdt::Document other("ann");
  // A root holding only a scalar "messages" key matches no row, so claim_and_load fails with the
  // fixed refusal text.
  ASSERT_TRUE(other.put(crdt::kRoot, "messages", std::int64_t{3}));
  other.commit();
  auto foreign = claim_and_load(table, other.save(), "Claude", "Claude");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "no app the agent speaks to claims this document");

  crdt::Bytes bytes = human_document("hello\n").save();
  // Halving the saved bytes leaves a snapshot that cannot load. The first error context names the
  // load step both through claim_and_load and when load_replica is called on a row directly.
  bytes.resize(bytes.size() / 2);
  auto truncated = claim_and_load(table, bytes, "Claude", "Claude");
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().contexts().front(), "load the document snapshot");

  auto direct = load_replica(table.rows()[0], bytes, "Claude", "Claude");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().contexts().front(), "load the document snapshot");
}

TEST_F(ReplicaFixture, LoadSetsActorAuthorRowAndTheSavePoint) {
  Replica own = load();
  EXPECT_EQ(own.doc.actor(), "Claude");
  EXPECT_EQ(own.author, "Claude");
  // actor_hex is the form run history later records as the run's actor (see the FinishRun test).
  EXPECT_EQ(own.actor_hex(), "436c61756465");
  EXPECT_FALSE(own.context);
  EXPECT_EQ(own.app, &table.rows()[0]);
  // A freshly loaded replica has nothing unsent, so the first bytes it gives out are changes it
  // made itself.
  EXPECT_TRUE(own.doc.save_incremental().empty());

  const AgentIdentity identity{"Claude", std::string(32, 'a')};
  // A peer replica's actor joins the agent name, the row's short name and the identity tag with
  // '#', while its author stays the bare name.
  auto peer = load_peer_replica(table.rows()[0], human.save(), identity);
  ASSERT_TRUE(peer) << peer.error().display();
  EXPECT_EQ(peer->actor, "Claude#word-processor#" + identity.tag);
  EXPECT_EQ(peer->doc.actor(), peer->actor);
  EXPECT_EQ(peer->author, "Claude");
  EXPECT_TRUE(peer->doc.save_incremental().empty());
}

// Every process draws its own actor ids, so two agents with one name never commit under one
// actor; whether a change is the agent's is read from the name in front of the tag.
TEST(AgentIdentity, EachProcessDrawsItsOwnActorAndTheNameTellsItsChanges) {
  const auto first = AgentIdentity::draw("Claude");
  const auto second = AgentIdentity::draw("Claude");
  // Two draws under one name differ only by their random tags, and the tags keep the actors apart.
  EXPECT_NE(first.actor(), second.actor());
  EXPECT_EQ(first.name, "Claude");
  ASSERT_EQ(first.tag.size(), 32u);
  EXPECT_EQ(first.actor(), "Claude#" + first.tag);
  // The id generator takes its prefix from the hex actor, so distinct actors also give distinct
  // prefixes for new block ids.
  EXPECT_NE(folio::IdGen(crdt::to_hex(first.actor())).prefix(),
            folio::IdGen(crdt::to_hex(second.actor())).prefix());

  struct Case {
    std::string actor;
    bool made_by_claude;
  };
  const std::string tag = "0123456789abcdef0123456789abcdef";
  // As these cases show, the name must match exactly and be followed by either nothing or '#' and
  // a 32-character lowercase tag; a wrong case, a tag one character short or long, another
  // separator, a longer name or an extra segment all fail.
  const std::vector<Case> cases = {
      {first.actor(), true},
      {second.actor(), true},
      {"Claude#" + tag, true},
      {"Claude", true},  // written before agents drew actor ids
      {"claude#" + tag, false},
      {"Claude#" + tag.substr(1), false},
      {"Claude#" + tag + "0", false},
      {"Claude#0123456789ABCDEF0123456789ABCDEF", false},
      {"Claude!" + tag, false},
      {"Claudette#" + tag, false},
      {"Claude#chat#" + tag, false},  // another application's document
      {"alice", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(made_by_agent(c.actor, "Claude"), c.made_by_claude) << c.actor;
  // Passing a name that already includes an application segment makes a tag after that segment
  // count as the agent's.
  EXPECT_TRUE(made_by_agent("Claude#chat#" + tag, "Claude#chat"));
}

// ---- Refreshing from the room -----------------------------------------------------------------

TEST_F(ReplicaFixture, ReplaceWithSnapshotKeepsTheActorOrChangesNothing) {
  Replica r = load();
  // The local edit moves the replica's heads first, so the later check shows the refused snapshot
  // did not roll that edit back either.
  ASSERT_TRUE(apply_word_processor_action(
      r, wp::action::SpliceText{.block = block_id(r, 0), .at = 0, .ins = "A"}));
  const auto heads = r.doc.heads();

  crdt::Bytes bad = human.save();
  // Flipping the last byte and then cutting three more gives bytes that fail to load as a
  // snapshot.
  bad.back() ^= 0x5a;
  bad.resize(bad.size() - 3);
  auto refused = replace_with_snapshot(r, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().contexts().front(), "load a peer snapshot");
  EXPECT_EQ(r.doc.heads(), heads);

  // A good snapshot replaces the whole state, including the agent's unsent "A" edit: the heads
  // become the human's, while the actor stays the agent's.
  ASSERT_TRUE(replace_with_snapshot(r, human.save()));
  EXPECT_EQ(r.doc.heads(), human.heads());
  EXPECT_EQ(r.doc.actor(), "Claude");
  EXPECT_TRUE(r.doc.save_incremental().empty());
}

TEST_F(ReplicaFixture, MergeAppState) {
  Replica r = load();
  // The human goes on editing; the whole state merges in.
  auto h = folio::model::open(human);
  ASSERT_TRUE(h);
  folio::IdGen ids("616e6e");
  // DocMut edits human through the folio model opened on it; commit then turns the splice into a
  // change.
  folio::DocMut mut(human, *h, ids);
  ASSERT_TRUE(mut.splice_text(body(human)[1].id, 0, 0, "New "));
  human.commit();
  // merge_app_state takes a full save rather than a bundle. Afterwards save_incremental is empty,
  // so merged human changes are never sent back as if they were the agent's.
  EXPECT_TRUE(merge_app_state(r, human.save()));
  EXPECT_EQ(body(r.doc)[1].text, "New Second one here.");
  EXPECT_TRUE(r.doc.save_incremental().empty());

  // Garbage and another application's state: false, nothing changes, nothing logged.
  const auto heads = r.doc.heads();
  // A document whose only root key is "chat" belongs to another application, so the merge returns
  // false and logs nothing.
  crdt::Document chat("ann");
  ASSERT_TRUE(chat.put(crdt::kRoot, "chat", std::string("x")));
  chat.commit();
  // log::Capture collects the log lines that the assertions below check for emptiness and for the
  // warning.
  log::Capture capture;
  EXPECT_FALSE(merge_app_state(r, chat.save()));
  EXPECT_FALSE(merge_app_state(r, crdt::Bytes{1, 2, 3}));
  EXPECT_EQ(r.doc.heads(), heads);
  EXPECT_TRUE(capture.lines().empty());

  // A state that does not merge (another copy of the agent's actor wrote a different change
  // with the same sequence number): the warning, false, nothing changes.
  ASSERT_TRUE(apply_word_processor_action(
      r, wp::action::SpliceText{.block = block_id(r, 0), .at = 0, .ins = "A"}));
  // The human's save is loaded under the replica's actor and given a different splice, so its
  // change shares actor and sequence number with the replica's own "A" splice.
  auto twin = crdt::Document::load(human.save(), "Claude");
  ASSERT_TRUE(twin);
  {
    auto th = folio::model::open(*twin);
    folio::IdGen tids("00");
    folio::DocMut tmut(*twin, *th, tids);
    ASSERT_TRUE(tmut.splice_text(body(*twin)[0].id, 0, 0, "B"));
    twin->commit();
  }
  const auto before = r.doc.heads();
  const crdt::Bytes state = twin->save();
  EXPECT_FALSE(merge_app_state(r, state));
  EXPECT_EQ(r.doc.heads(), before);
  // The warning carries the app's short name and the size of the rejected state in bytes.
  EXPECT_TRUE(
      capture.contains({" warning pelm_agent::apply: this app's own state would not merge into the "
                        "replica held for it, so the agent cannot "
                        "see what the room is doing there: ",
                        "app=word-processor", "bytes=" + std::to_string(state.size())}))
      << ::testing::PrintToString(capture.lines());
}

TEST_F(ReplicaFixture, ApplyChangesNeedsEveryDependencyOrAppliesNothing) {
  Replica r = load();
  auto h = folio::model::open(human);
  folio::IdGen ids("616e6e");
  folio::DocMut mut(human, *h, ids);
  const std::string first = body(human)[0].id;
  // The discarded incremental save marks what the replica already holds, so `one` holds only the
  // "1" change.
  human.save_incremental();  // what the agent already holds
  ASSERT_TRUE(mut.splice_text(first, 0, 0, "1"));
  human.commit();
  const crdt::Bytes one = human.save_incremental();
  ASSERT_TRUE(mut.splice_text(first, 0, 0, "2"));
  human.commit();
  ASSERT_TRUE(mut.splice_text(first, 0, 0, "3"));
  human.commit();
  // two_three depends on the "1" change, so on its own it cannot be applied.
  const crdt::Bytes two_three = human.save_incremental();

  const auto heads = r.doc.heads();
  crdt::Bytes truncated = one;
  truncated.resize(truncated.size() - 1);
  struct Case {
    const char* name;
    crdt::Bytes bytes;
  };
  // Each case is refused whole: the heads do not move, and no change is left queued to wait for
  // missing dependencies.
  for (const auto& c : {Case{"missing dependency", two_three}, Case{"truncated", truncated},
                        Case{"garbage", crdt::Bytes(40, 0xff)}, Case{"empty", {}}}) {
    EXPECT_FALSE(apply_changes(r, c.bytes)) << c.name;
    EXPECT_EQ(r.doc.heads(), heads) << c.name;
    EXPECT_EQ(r.doc.queued_changes(), 0u) << c.name;
  }

  // apply_changes reports true only when the heads move.
  EXPECT_TRUE(apply_changes(r, one));
  EXPECT_TRUE(apply_changes(r, two_three));
  EXPECT_FALSE(apply_changes(r, one));  // known already: the heads do not move
  // Every splice inserts at 0, so the digits appear in reverse order of the edits.
  EXPECT_EQ(body(r.doc)[0].text, "321First paragraph.");
  EXPECT_TRUE(r.doc.save_incremental().empty());
}

// ---- Performing actions and marking the agent's text -------------------------------------------

TEST_F(ReplicaFixture, AuthorMarksCoverExactlyTheInsertedCharacters) {
  struct Case {
    const char* name;
    std::string author;
    // The action is built from the body as it is before the action, so the block ids are current.
    std::function<WordProcessorAction(const std::vector<folio::Block>&)> action;
    std::size_t block;  // where to look, in the body after the action
    // Expected spans are in characters, start inclusive and end exclusive.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> marks;
  };
  const std::vector<Case> cases = {
      {"three characters in the middle",
       "Claude",
       [](const auto& b) {
         return wp::action::SpliceText{.block = b[1].id, .at = 6, .ins = "abc"};
       },
       1,
       {{6, 9, "Claude"}}},
      {"multi-byte characters count as one each",
       "Claude",
       [](const auto& b) {
         // One two-byte and one four-byte UTF-8 character give the span 6..8, because positions
         // count characters and not bytes.
         return wp::action::SpliceText{.block = b[1].id, .at = 6, .ins = "é🙂"};
       },
       1,
       {{6, 8, "Claude"}}},
      {"same-length replacement",
       "Claude",
       [](const auto& b) {
         // Replacing six characters with six others leaves the length unchanged; a block that did
         // not grow gets no mark.
         return wp::action::SpliceText{.block = b[1].id, .at = 0, .del = 6, .ins = "Sixth,"};
       },
       1,
       {}},
      {"a replacement that grows marks only between the common ends",
       "Claude",
       [](const auto& b) {
         // "Second one here." -> "Second only here.": prefix "Second on", suffix " here."
         return wp::action::SpliceText{.block = b[1].id, .at = 7, .del = 3, .ins = "only"};
       },
       1,
       {{9, 11, "Claude"}}},
      {"a deletion",
       "Claude",
       [](const auto& b) {
         // A pure deletion shrinks the block, so no mark is made.
         return wp::action::SpliceText{.block = b[1].id, .at = 0, .del = 7, .ins = ""};
       },
       1,
       {}},
      {"a new paragraph, whole text",
       "Claude",
       [](const auto& b) {
         // The new block lands at index 1, right after the first paragraph, and all 7 of its
         // characters are marked.
         return wp::action::InsertParagraph{.after = b[0].id, .text = "Fresh ¶"};
       },
       1,
       {{0, 7, "Claude"}}},
      {"an empty author",
       "",
       [](const auto& b) {
         // An empty author still inserts the text but puts no author mark on it.
         return wp::action::SpliceText{.block = b[1].id, .at = 6, .ins = "abc"};
       },
       1,
       {}},
  };
  for (const auto& c : cases) {
    Replica r = load(c.author);
    r.author = c.author;
    auto bytes = apply_word_processor_action(r, c.action(body(r.doc)));
    ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().display();
    EXPECT_TRUE(bytes->has_value()) << c.name;
    auto after = body(r.doc);
    EXPECT_EQ(author_marks(after.at(c.block)), c.marks) << c.name << ": " << after[c.block].text;
    // No block other than the expected one may carry an author mark.
    for (std::size_t i = 0; i < after.size(); ++i)
      if (i != c.block) {
        EXPECT_TRUE(author_marks(after[i]).empty()) << c.name << " block " << i;
      }
    // No operation is left pending, so the action's ops were all committed.
    EXPECT_EQ(r.doc.pending_ops(), 0u);
  }
}

TEST_F(ReplicaFixture, NoOpsGiveNoBytesAndRefusalsCommitNothing) {
  Replica r = load();
  const auto heads = r.doc.heads();
  // Deleting nothing and inserting nothing is a success with no bytes, and the heads stay put.
  auto nothing = apply_word_processor_action(
      r, wp::action::SpliceText{.block = block_id(r, 0), .at = 3, .del = 0, .ins = ""});
  ASSERT_TRUE(nothing) << nothing.error().display();
  EXPECT_FALSE(nothing->has_value());
  EXPECT_EQ(r.doc.heads(), heads);

  // An unknown block id is refused; the error starts with the action's description "splice text
  // (+1 -0)", and nothing is committed or left pending.
  auto stale = apply_word_processor_action(
      r, wp::action::SpliceText{.block = "no-such-block", .at = 0, .ins = "x"});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().display(),
            "apply splice text (+1 -0): action targets are stale or its arguments are outside "
            "Scrivo's safe limits");
  EXPECT_EQ(r.doc.heads(), heads);
  EXPECT_EQ(r.doc.pending_ops(), 0u);
  EXPECT_TRUE(r.doc.save_incremental().empty());
}

TEST_F(ReplicaFixture, CommitsCarryTheStampAndTheContextMessage) {
  Replica r = load();
  actions::ActionContext context;
  context.action_label = "Document request";
  context.purpose = "tidy the heading";
  // set_context stores the context on the replica, and later commits take "label: purpose" as
  // their message until it is cleared.
  set_context(r, context);
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(apply_word_processor_action(
      r, wp::action::SpliceText{.block = block_id(r, 0), .at = 0, .ins = "A"}));
  auto versions = folio::history::versions(r.doc);
  const auto& last = versions.back();
  EXPECT_EQ(last.actor, "Claude");
  EXPECT_EQ(last.message, "Document request: tidy the heading");
  // time_ms is the commit time in milliseconds since the epoch, so it cannot be earlier than the
  // time taken before the action.
  EXPECT_GE(
      last.time_ms,
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count());

  // After clearing the context, commits carry no message.
  set_context(r, std::nullopt);
  ASSERT_TRUE(apply_word_processor_action(
      r, wp::action::SpliceText{.block = block_id(r, 0), .at = 0, .ins = "B"}));
  EXPECT_EQ(folio::history::versions(r.doc).back().message, std::nullopt);
}

TEST_F(ReplicaFixture, InvokeThroughTheDoor) {
  Replica r = load();
  auto registry = table.registry();
  ASSERT_TRUE(registry) << registry.error().display();
  const std::string second = block_id(r, 1);
  actions::CatalogueContext context;
  context.caret_block = second;
  context.target_blocks = {second};
  // The selection covers characters 7..10 of the second block, which is the word "one".
  context.selection =
      actions::Selection{.start_block = second, .start = 7, .end_block = second, .end = 10};

  auto replaced = invoke(r, *registry, context, "word-processor.document#replace-selection",
                         Json{{"text", "three"}});
  ASSERT_TRUE(replaced) << replaced.error().display_text();
  ASSERT_TRUE(replaced->has_value());
  auto after = body(r.doc);
  EXPECT_EQ(after[1].text, "Second three here.");
  // "one" -> "three": the common prefix "Second " and suffix "e here." leave "thre".
  EXPECT_EQ(
      author_marks(after[1]),
      (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{{7, 11, "Claude"}}));

  // The bytes carry exactly the agent's change: a peer holding the human's document applies them.
  auto peer = crdt::Document::load(human.save(), "ann");
  ASSERT_TRUE(peer);
  // The first * unwraps the result and the second the optional bytes.
  ASSERT_TRUE(peer->load_incremental(**replaced));
  EXPECT_EQ(peer->heads(), r.doc.heads());

  const auto heads = r.doc.heads();
  struct Refusal {
    const char* op;
    actions::DoorError::Kind kind;
  };
  for (const auto& c :
       {Refusal{"word-processor.document#no-such-action",
                actions::DoorError::Kind::UnknownOperation},
        Refusal{"word-processor.document#zoom-in", actions::DoorError::Kind::NotPerformedHere}}) {
    // An unknown operation and an operation this replica does not perform give different refusal
    // kinds; neither commits nor leaves anything pending.
    auto refused = invoke_confirmed(r, *registry, context, c.op, Json::object());
    ASSERT_FALSE(refused) << c.op;
    EXPECT_EQ(refused.error().kind, c.kind) << c.op;
    EXPECT_EQ(r.doc.heads(), heads);
    EXPECT_EQ(r.doc.pending_ops(), 0u);
  }
}

TEST(DescribeAction, TheTwoActionsDocumentModePerforms) {
  // "héllo" counts as 5 inserted characters even though it is 6 bytes; -2 is the deletion count.
  EXPECT_EQ(
      describe_action(wp::action::SpliceText{.block = "b", .at = 0, .del = 2, .ins = "héllo"}),
      "splice text (+5 -2)");
  EXPECT_EQ(describe_action(wp::action::RemoveBlocks{.blocks = {"a", "b", "c"}}),
            "remove 3 block(s)");
  EXPECT_EQ(describe_action(wp::action::RemoveBlocks{.blocks = {"a"}}), "remove 1 block(s)");
  // Only splices and removals get a counted description; InsertParagraph is described by its type
  // name.
  EXPECT_EQ(describe_action(wp::action::InsertParagraph{.after = "a", .text = "x"}),
            "InsertParagraph");
}

TEST(Reading, MaterializeAndLatestEntry) {
  crdt::Document plain("ann");
  // A bare CRDT document has no folio schema, so it cannot be materialized and has no latest
  // entry.
  auto refused = materialize_document(plain);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().display().starts_with("the document has no folio schema: "))
      << refused.error().display();
  EXPECT_EQ(latest_entry_id(plain), std::nullopt);

  // A fresh folio document also yields no latest entry.
  auto genesis = folio::model::new_document("ann");
  ASSERT_TRUE(genesis);
  EXPECT_EQ(latest_entry_id(*genesis), std::nullopt);

  crdt::Document doc = human_document("hello\n");
  const auto newest = folio::history::versions(doc).back().hash;
  // The latest entry id is derived from the hash of the newest history version.
  EXPECT_EQ(latest_entry_id(doc), history::entry_id_from_hash(newest));
}

// ---- Run history -------------------------------------------------------------------------------

TEST_F(ReplicaFixture, FinishRunWritesTheRunAndClearsEveryContext) {
  Replica own = load();
  auto peer_row =
      load_peer_replica(table.rows()[0], human.save(), AgentIdentity::draw("Claude"));
  ASSERT_TRUE(peer_row);
  Replica peer = std::move(*peer_row);
  actions::ActionContext context;
  context.action_label = "Document request";
  set_context(own, context);
  set_context(peer, context);

  auto step = apply_word_processor_action(
      own, wp::action::SpliceText{.block = block_id(own, 0), .at = 0, .ins = "A"});
  ASSERT_TRUE(step);
  // The step's entry id ties the run step to the commit the action made.
  const auto entry = latest_entry_id(own.doc);
  ASSERT_TRUE(entry);

  const std::vector<history::RunStep> steps = {
      {"so.pelm.word-processor", "", "splice text (+1 -0)", *entry}};
  std::optional<PendingRun> pending = PendingRun{.run_id = "agent-run:b1",
                                                 .instruction = "Claude: add an A",
                                                 .decision = "keywords: one step",
                                                 .assigner = "616e6e",
                                                 .steps = steps};
  Replica* others[] = {&peer};
  // finish_run takes the pending run and clears it, clears the context on own and on each replica
  // in others, and returns the bytes of the run record committed to own.
  auto bytes = finish_run(pending, own, others);
  EXPECT_FALSE(pending);
  EXPECT_FALSE(own.context);
  EXPECT_FALSE(peer.context);
  ASSERT_TRUE(bytes.has_value());

  // Read back on a copy that received the bytes.
  auto copy = crdt::Document::load(human.save());
  ASSERT_TRUE(copy);
  // The step's bytes are loaded first because the run's change comes after it in own's history.
  ASSERT_TRUE(copy->load_incremental(**step));
  ASSERT_TRUE(copy->load_incremental(*bytes));
  auto runs = history::runs::read_runs(*copy);
  ASSERT_TRUE(runs) << runs.error().display();
  ASSERT_EQ(runs->size(), 1u);
  const auto& run = runs->front();
  EXPECT_EQ(run.instruction, "Claude: add an A");
  // The record read back has request equal to instruction.
  EXPECT_EQ(run.request, "Claude: add an A");
  EXPECT_EQ(run.actor, own.actor_hex());
  EXPECT_EQ(run.assigner, "616e6e");
  EXPECT_EQ(run.decision, "keywords: one step");
  EXPECT_EQ(run.steps, steps);
  EXPECT_GT(folio::history::versions(*copy).back().time_ms, 0);

  // A run without steps writes nothing; no run does nothing.
  set_context(own, context);
  pending = PendingRun{.run_id = "agent-run:b2",
                       .instruction = "Claude: nothing",
                       .decision = "decision unavailable",
                       .assigner = std::nullopt,
                       .steps = {}};
  // A run without steps commits nothing but still clears the context; the second call finds
  // pending already empty.
  EXPECT_FALSE(finish_run(pending, own, {}).has_value());
  EXPECT_FALSE(own.context);
  EXPECT_FALSE(finish_run(pending, own, {}).has_value());
  // Neither call committed, so nothing is left unsent.
  EXPECT_TRUE(own.doc.save_incremental().empty());
}

// ---- Concurrency with the room -----------------------------------------------------------------

TEST_F(ReplicaFixture, AHumanEditMergedDuringTheAgentsActionKeepsBoth) {
  Replica r = load();
  // Discarding this save marks what the replica already has, so typed holds only the human's
  // typing.
  human.save_incremental();
  auto h = folio::model::open(human);
  folio::IdGen ids("616e6e");
  folio::DocMut mut(human, *h, ids);
  const auto blocks = body(human);

  // The human types into the first paragraph while the agent edits the second.
  ASSERT_TRUE(mut.splice_text(blocks[0].id, 5, 0, " typed"));
  human.commit();
  const crdt::Bytes typed = human.save_incremental();
  auto agent = apply_word_processor_action(
      r, wp::action::SpliceText{.block = blocks[1].id, .at = 0, .ins = "Agent: "});
  ASSERT_TRUE(agent && agent->has_value());

  // The replica applies the human's change after its own commit, and the human loads the agent's
  // bytes; both orders give the same texts, marks and heads.
  EXPECT_TRUE(apply_changes(r, typed));
  ASSERT_TRUE(human.load_incremental(**agent));
  for (const auto* doc : {&r.doc, &human}) {
    auto b = body(*doc);
    EXPECT_EQ(b[0].text, "First typed paragraph.");
    EXPECT_EQ(b[1].text, "Agent: Second one here.");
    EXPECT_EQ(
        author_marks(b[1]),
        (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>>{{0, 7, "Claude"}}));
  }
  EXPECT_EQ(r.doc.heads(), human.heads());
  // The human's change is not sent back: the next incremental save holds only the agent's.
  EXPECT_TRUE(r.doc.save_incremental().empty());
}

// ---- The marks equal the whole-document comparison ---------------------------------------------

// The comparison the marks are defined by: every body block's text before and after, the
// common prefix and suffix in characters, only blocks that grew.
std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> whole_document_spans(
    const std::vector<folio::Block>& before, const std::vector<folio::Block>& after) {
  // A block absent before counts as having empty text, so a new block's whole text becomes its
  // span.
  std::map<std::string, std::string> old_text;
  for (const auto& b : before) old_text[b.id] = b.text;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& b : after) {
    // Decoding to code points makes positions count characters, matching the marks.
    auto o = *text::decode_utf8(old_text.contains(b.id) ? old_text[b.id] : "");
    auto n = *text::decode_utf8(b.text);
    // Blocks that kept or lost length are skipped.
    if (n.size() <= o.size()) continue;
    std::size_t p = 0;
    while (p < o.size() && o[p] == n[p]) ++p;
    std::size_t s = 0;
    while (s < o.size() - p && o[o.size() - 1 - s] == n[n.size() - 1 - s]) ++s;
    out[b.id] = {p, n.size() - s};
  }
  return out;
}

TEST_F(ReplicaFixture, MarksEqualTheWholeDocumentComparisonOnRandomEdits) {
  Replica r = load();
  // The fixed seed makes every run draw the same edits.
  std::mt19937 rng(20261213);
  // Draws uniformly from 0 to n-1, so n must be at least 1.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  // The pieces mix ASCII, two-byte and four-byte characters and an empty piece, so character and
  // byte positions differ.
  const std::vector<std::string> pieces = {"a", "ab", "the ", "é", "🙂x", "First", "here.", ""};
  auto words = [&] {
    std::string s;
    // Between zero and three pieces are joined, so the inserted text may be empty.
    for (std::size_t k = pick(4); k > 0; --k) s += pieces[pick(pieces.size())];
    return s;
  };
  int marked_steps = 0;
  for (int step = 0; step < 300; ++step) {
    const auto before = body(r.doc);
    ASSERT_FALSE(before.empty());
    const auto& b = before[pick(before.size())];
    const std::size_t len = text::char_count(b.text);
    // at ranges over 0..len inclusive, so splits and splices can land at either end of the block.
    const std::size_t at = pick(len + 1);
    WordProcessorAction action;
    // Splices have two cases of six, so they are drawn about twice as often as each other kind.
    switch (pick(6)) {
      case 0:
      case 1:
        // del is at most len - at, so the deletion stays inside the block.
        action = wp::action::SpliceText{
            .block = b.id, .at = at, .del = pick(len - at + 1), .ins = words()};
        break;
      case 2:
        action = wp::action::InsertParagraph{.after = b.id, .text = words()};
        break;
      case 3:
        action = wp::action::SplitBlock{
            .block = b.id, .at = at, .kind = "paragraph", .ordered = std::nullopt};
        break;
      case 4: {
        const auto& e = before[pick(before.size())];
        // The two picked blocks are ordered by their position in the body, so the selection runs
        // from first to last.
        const auto& [first, last] =
            std::find_if(before.begin(), before.end(),
                         [&](const auto& x) { return x.id == b.id; }) <
                    std::find_if(
                        before.begin(), before.end(), [&](const auto& x) { return x.id == e.id; })
                ? std::pair{b, e}
                : std::pair{e, b};
        const std::size_t end_len = text::char_count(last.text);
        const std::size_t start = pick(text::char_count(first.text) + 1);
        std::size_t end = pick(end_len + 1);
        // Within a single block, end is raised to start so the selection is never reversed.
        if (first.id == last.id && end < start) end = start;
        action = wp::action::ReplaceSelection{.start_block = first.id,
                                              .start = start,
                                              .end_block = last.id,
                                              .end = end,
                                              .ins = words()};
        break;
      }
      default:
        // A block is removed only while more than two remain, so the body never empties.
        if (before.size() > 2) {
          action = wp::action::RemoveBlocks{.blocks = {b.id}};
        } else {
          action = wp::action::InsertParagraph{.after = b.id, .text = words()};
        }
    }
    // A distinct author each step tells this step's marks from earlier ones.
    r.author = "agent-" + std::to_string(step);
    auto applied = apply_word_processor_action(r, action);
    ASSERT_TRUE(applied) << step << ": " << applied.error().display();
    const auto after = body(r.doc);
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> marked;
    for (const auto& blk : after)
      for (const auto& [start, end, value] : author_marks(blk))
        if (value == r.author) {
          // Each block may carry at most one span for this step's author.
          ASSERT_FALSE(marked.contains(blk.id)) << step;
          marked[blk.id] = {start, end};
        }
    // The marks made by this step must equal the spans from the text comparison, block for block.
    EXPECT_EQ(marked, whole_document_spans(before, after))
        << "step " << step << ": " << describe_action(action);
    // Counting steps that marked something and requiring over 100 of 300 keeps the comparison from
    // passing on mostly empty maps.
    if (!marked.empty()) ++marked_steps;

    // Now and then a human edits elsewhere and the agent receives it.
    if (step % 7 == 3) {
      auto peer = crdt::Document::load(r.doc.save(), "ann");
      ASSERT_TRUE(peer);
      // Discarding this save leaves only the "h" change for the next incremental save to carry.
      peer->save_incremental();
      auto h = folio::model::open(*peer);
      folio::IdGen ids("616e6e");
      folio::DocMut mut(*peer, *h, ids);
      const auto blocks = body(*peer);
      ASSERT_TRUE(mut.splice_text(blocks[pick(blocks.size())].id, 0, 0, "h"));
      peer->commit();
      ASSERT_TRUE(apply_changes(r, peer->save_incremental()));
    }
  }
  EXPECT_GT(marked_steps, 100);
}

// ---- Untrusted bytes ----------------------------------------------------------------------------

// Damaged snapshots and bundles (cut short, bytes flipped, bytes dropped) never crash, never
// leave anything half-applied, and a refusal leaves the replica exactly as it was.
TEST_F(ReplicaFixture, DamagedBytesAreRefusedWhole) {
  Replica base = load();
  human.save_incremental();
  auto h = folio::model::open(human);
  folio::IdGen ids("616e6e");
  folio::DocMut mut(human, *h, ids);
  // Each body block gets a splice with multi-byte text, a bold mark and its own commit, so the
  // bundle holds several changes.
  for (const auto& b : body(human)) {
    ASSERT_TRUE(mut.splice_text(b.id, 1, 2, "é🙂 typed"));
    ASSERT_TRUE(mut.set_mark(b.id, 0, 3, "bold", true));
    human.commit();
  }
  const crdt::Bytes bundle = human.save_incremental();
  const crdt::Bytes snapshot = human.save();

  std::mt19937 rng(7);
  auto damaged = [&](crdt::Bytes bytes) {
    std::uniform_int_distribution<std::size_t> at(0, bytes.size() - 1);
    // Each damage is one of three kinds: a cut at a random point (possibly to zero bytes), three
    // byte flips, or one dropped byte.
    switch (rng() % 3) {
      case 0:
        bytes.resize(at(rng));
        break;
      case 1:
        // 1 + rng() % 255 lies in 1..255, so each xor changes the byte it hits.
        for (int k = 0; k < 3; ++k) bytes[at(rng)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        break;
      default:
        bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at(rng)));
    }
    return bytes;
  };
  // Logging is turned off for these rounds.
  log::Capture quiet("off");
  for (int round = 0; round < 200; ++round) {
    Replica r = load();
    const auto heads = r.doc.heads();
    const Json value = r.doc.to_json();
    const crdt::Bytes bad_bundle = damaged(bundle);
    const crdt::Bytes bad_snapshot = damaged(snapshot);

    // A damaged bundle may still apply; only when it is refused must the heads and the whole JSON
    // value be unchanged.
    if (!apply_changes(r, bad_bundle)) {
      EXPECT_EQ(r.doc.heads(), heads) << round;
      EXPECT_EQ(r.doc.to_json(), value) << round;
    }
    // Whether or not the bundle applied, no change is left queued and nothing unsent appears.
    EXPECT_EQ(r.doc.queued_changes(), 0u) << round;
    EXPECT_TRUE(r.doc.save_incremental().empty()) << round;

    Replica s = load();
    // Both the merge and the replace are tried on s; each refusal must leave the heads untouched.
    if (!merge_app_state(s, bad_snapshot)) EXPECT_EQ(s.doc.heads(), heads) << round;
    if (!replace_with_snapshot(s, bad_snapshot)) EXPECT_EQ(s.doc.heads(), heads) << round;
    // If a damaged snapshot still loads and is claimed, the new replica has nothing unsent.
    if (auto claimed = claim_and_load(table, bad_snapshot, "Claude", "Claude")) {
      EXPECT_TRUE(claimed->doc.save_incremental().empty()) << round;
    }

    // Whatever happened, the replica still performs an action and sends only its own change.
    auto blocks = body(r.doc);
    ASSERT_FALSE(blocks.empty());
    auto sent = apply_word_processor_action(
        r, wp::action::SpliceText{.block = blocks[0].id, .at = 0, .del = 0, .ins = "x"});
    ASSERT_TRUE(sent) << round << ": " << sent.error().display();
    ASSERT_TRUE(sent->has_value());
    // An empty document given the sent bytes queues exactly one change whose dependencies it
    // lacks, which shows the bytes hold only the agent's new change.
    crdt::Document scratch;
    ASSERT_TRUE(scratch.load_incremental(**sent));
    EXPECT_EQ(scratch.queued_changes(), 1u) << round;  // one change, waiting for its past
  }
}

}  // namespace
}  // namespace pelm::agent
