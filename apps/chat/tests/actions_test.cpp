/*
 * Exercises chat actions end to end on documents built by the fixture helpers seeded, post and
 * must_apply. The JSON tests round-trip every action variant and check the exact error text for
 * malformed input. The SendMessage table probes each size and character bound against both
 * send_refusal and apply. Later tests assert on the number of pending operations, so each starts
 * from a committed base or commits before counting. This shows that repeated actions and actions
 * on missing targets add nothing, and that replicas merge to identical state. The last test drives
 * the applier through an action registry and a local transport.
 */
#include "pelm/chat/actions.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace pelm::chat {
namespace {

using crdt::ObjType;
using testing::must_apply;
using testing::post;
using testing::seeded;

// Sixty-four hex digits: the SendMessage cases accept a blob of exactly this length and refuse 63
// or 65.
const std::string kBlob(64, 'f');

// pending_ops counts every uncommitted operation, so the result reflects this action alone only
// when the document was committed just before. The check uses EXPECT rather than ASSERT, so a
// failed apply still lets the count be compared.
std::size_t ops_after(crdt::Document& doc, const ChatAction& action) {
  auto applied = chat::apply(doc, action);
  EXPECT_TRUE(applied) << applied.error().display();
  return doc.pending_ops();
}

std::vector<std::string> ids(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

TEST(ChatActionJson, ExternallyTaggedWithRecordsInside) {
  // The JSON below shows that post fills in author "alice" and ts 1000.
  action::SendMessage send = post("general", "m2", "hi", "m1");
  send.attachment = attachment::File{"a.txt", kBlob, 3};
  send.mentions = {Mention{"bob", 0, 2, false}};
  // Each variant is written as an object with its name as the only member, wrapping its fields.
  // The attachment variant nests the same way, and an unset reference is written as null.
  EXPECT_EQ(
      json::dump(to_json(ChatAction(send))),
      R"({"SendMessage":{"channel":"general","id":"m2","author":"alice","ts":1000,"text":"hi",)"
      R"("parent":"m1","attachment":{"File":{"name":"a.txt","blob":")" +
          kBlob +
          R"(","size":3}},"mentions":[{"user":"bob","start":0,"len":2,"is_agent":false}],)"
          R"("reference":null}})");
  // An empty category stays the string "", while an empty optional parent in RevealMessage becomes
  // null.
  EXPECT_EQ(
      json::dump(
          to_json(ChatAction(action::CreateChannel{"w1", "", "c", "n", ChannelKind::Voice}))),
      R"({"CreateChannel":{"workspace":"w1","category":"","id":"c","name":"n","kind":"Voice"}})");
  EXPECT_EQ(
      json::dump(to_json(ChatOperation(operation::RevealMessage{"w1", "general", "m1", {}}))),
      R"({"RevealMessage":{"workspace":"w1","channel":"general","message":"m1","parent":null}})");
  EXPECT_EQ(encode(ChatAction(action::DeleteChannel{"x"})).kind, "chat.action");
  EXPECT_EQ(encode(ChatOperation(operation::OpenPerson{"bob"})).kind, "chat.operation");

  // Every variant reads back equal to what was written.
  const std::vector<ChatAction> all = {
      send,
      action::EditMessage{"general", "m1", "new", 5},
      action::DeleteMessage{"general", "m1"},
      action::AddReaction{"general", "m1", "👍", "bob"},
      action::RemoveReaction{"general", "m1", "👍", "bob"},
      action::PinMessage{"general", "m1", true},
      action::CreateChannel{"w1", "c1", "c", "n", ChannelKind::Text},
      action::CreateCategory{"w1", "c2", "n"},
      action::RenameCategory{"c1", "n"},
      action::DeleteCategory{"c1"},
      action::SetCategoryCollapsed{"c1", true},
      action::ReorderChannel{"general", true},
      action::RenameChannel{"general", "n"},
      action::DeleteChannel{"general"},
      action::ArchiveChannel{"general", true},
      action::MarkRead{"general", "bob", 3},
      action::SetAgentWork{"general", "m1",
                           AgentWork{work_state::Waiting{"photos"}, 1, std::nullopt, {}}, "ok"},
      action::JoinCall{"lounge", "bob"},
      action::LeaveCall{"lounge", "bob"},
      action::SetCallState{"lounge", "bob", true, false, true, false},
      action::SetScreenShare{"lounge", "bob", true},
      action::SetCallTicket{"lounge", "bob", "t"},
  };
  // Ties the list to the variant's alternatives, so a new action without a round-trip case fails
  // here.
  ASSERT_EQ(all.size(), std::variant_size_v<ChatAction>);
  for (const auto& a : all) {
    SCOPED_TRACE(std::string(name(a)));
    auto back = action_from_json(to_json(a));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, a);
  }
}

// Each error names the variant first and then the member path down to the failing field.
TEST(ChatActionJson, UntrustedShapesAreRefusedByMember) {
  struct Case {
    const char* json;
    const char* error;
  };
  // 4294967296 is 2^32, one past the largest 32-bit width. The kind "text" is refused because only
  // the exact spellings "Text" and "Voice" are read.
  const Case cases[] = {
      {R"({"SendMessage":{"channel":"g","id":"x","author":"a","ts":1,"text":"t"}})",
       "SendMessage: missing member \"mentions\""},
      {R"({"SendMessage":{"channel":"g","id":"x","author":"a","ts":-1,"text":"t","mentions":[]}})",
       "SendMessage: ts: expected an unsigned integer"},
      {R"({"SendMessage":{"channel":"g","id":"x","author":"a","ts":1,"text":7,"mentions":[]}})",
       "SendMessage: text: expected a string"},
      {R"({"SendMessage":{"channel":"g","id":"x","author":"a","ts":1,"text":"t","mentions":[],)"
       R"("attachment":{"Image":{"name":"n","blob":"b","w":4294967296,"h":1}}}})",
       "SendMessage: attachment: Image: w: integer out of range"},
      {R"({"CreateChannel":{"workspace":"w","category":"","id":"c","name":"n","kind":"text"}})",
       "CreateChannel: kind: expected \"Text\" or \"Voice\""},
      {R"({"PinMessage":{"channel":"g","msg":"m","pinned":"yes"}})",
       "PinMessage: pinned: expected a boolean"},
      {R"({"Explode":{}})", "unknown variant \"Explode\""},
      {R"("DeleteChannel")", "DeleteChannel: expected an object of fields"},
      {R"([1,2])", "expected a variant name or an object with exactly one member"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed);
    auto read = action_from_json(*parsed);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.error);
  }
}

TEST(SendMessage, AppliedOnlyWithinEveryBound) {
  // The base's general channel holds the seeded m1 plus reply1, which the check below counts as 2
  // messages before the new post.
  auto base = seeded();
  must_apply(base, post("general", "reply1", "a reply", "m1"));
  base.commit();
  // Builds a post of "new" to general and lets the lambda change one field, so each case differs
  // from a valid message in one place.
  auto with = [](auto change) {
    action::SendMessage m = post("general", "new", "text");
    change(m);
    return m;
  };
  auto image = [&](std::uint32_t w, std::uint32_t h) {
    return with([=](auto& m) { m.attachment = attachment::Image{"p.png", kBlob, w, h}; });
  };
  auto video = [&](std::uint32_t w, std::uint32_t h, std::uint64_t size) {
    return with([=](auto& m) { m.attachment = attachment::Video{"v.mp4", kBlob, w, h, size}; });
  };
  auto file = [&](std::string name, std::string blob, std::uint64_t size) {
    return with([=](auto& m) { m.attachment = attachment::File{name, blob, size}; });
  };
  struct Case {
    const char* name;
    action::SendMessage message;
    bool posted;
  };
  // The bounds probed: ids of up to 128 bytes drawn from ASCII letters, digits, - and _; text of
  // up to 65536 bytes of valid UTF-8; images between 1 and 16384 on each side; and video and file
  // sizes of up to 32 MiB (33,554,432 bytes). A video may be 0 by 0, but its size may not be 0.
  const Case cases[] = {
      {"plain", with([](auto&) {}), true},
      {"id of 128 bytes", with([](auto& m) { m.id = std::string(128, 'a'); }), true},
      {"id of 129 bytes", with([](auto& m) { m.id = std::string(129, 'a'); }), false},
      {"id of letters, digits, - and _", with([](auto& m) { m.id = "Az09-_"; }), true},
      {"id with a dot", with([](auto& m) { m.id = "a.b"; }), false},
      {"id with a non-ASCII letter", with([](auto& m) { m.id = "é"; }), false},
      {"empty id", with([](auto& m) { m.id = ""; }), false},
      {"id already in the channel", with([](auto& m) { m.id = "m1"; }), false},
      {"missing channel", with([](auto& m) { m.channel = "nowhere"; }), false},
      {"text of 65536 bytes", with([](auto& m) { m.text = std::string(65'536, 'x'); }), true},
      {"text of 65537 bytes", with([](auto& m) { m.text = std::string(65'537, 'x'); }), false},
      // 21,846 three-byte characters: 65,538 bytes, far fewer characters: bytes count.
      {"text over the bound in bytes only", with([](auto& m) {
         m.text.clear();
         // 21,846 × 3 bytes is 65,538, two bytes over the bound.
         for (int i = 0; i < 21'846; ++i) m.text += "€";
       }),
       false},
      {"text that is not UTF-8", with([](auto& m) { m.text = "bad \xC3"; }), false},
      {"image 16384 wide", image(16'384, 1), true},
      {"image 16385 wide", image(16'385, 1), false},
      {"image 16385 high", image(1, 16'385), false},
      {"image 0 wide", image(0, 10), false},
      {"video 0 wide", video(0, 0, 1), true},
      {"video 16385 high", video(1, 16'385, 1), false},
      {"video of 32 MiB", video(1, 1, 33'554'432), true},
      {"video over 32 MiB", video(1, 1, 33'554'433), false},
      {"empty video", video(1, 1, 0), false},
      {"file of 1 byte", file("f", kBlob, 1), true},
      {"empty file", file("f", kBlob, 0), false},
      {"file over 32 MiB", file("f", kBlob, 33'554'433), false},
      {"name of 255 bytes", file(std::string(255, 'n'), kBlob, 1), true},
      {"name of 256 bytes", file(std::string(256, 'n'), kBlob, 1), false},
      {"empty name", file("", kBlob, 1), false},
      {"name with U+001F", file("a\x1F", kBlob, 1), false},
      {"name with U+007F", file("a\x7F", kBlob, 1), false},
      {"name with U+009F", file("a\xC2\x9F", kBlob, 1), false},
      {"name with U+00A0", file("a\xC2\xA0", kBlob, 1), true},
      {"blob in upper case", file("f", std::string(64, 'A'), 1), true},
      {"blob of 63 digits", file("f", std::string(63, 'a'), 1), false},
      {"blob of 65 digits", file("f", std::string(65, 'a'), 1), false},
      {"blob with a non-digit", file("f", std::string(63, 'a') + "g", 1), false},
      {"reply to a top-level message", with([](auto& m) { m.parent = "m1"; }), true},
      {"empty parent", with([](auto& m) { m.parent = ""; }), true},
      {"reply to a reply", with([](auto& m) { m.parent = "reply1"; }), false},
      {"reply to a missing message", with([](auto& m) { m.parent = "nope"; }), false},
      {"time beyond the stored integer", with([](auto& m) { m.ts = std::uint64_t{1} << 63; }),
       false},
      {"mention beyond the stored integer", with([](auto& m) {
         m.mentions = {Mention{"bob", std::uint64_t{1} << 63, 1, false}};
       }),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the committed base, so the operation count covers only this
    // message.
    auto doc = base.clone();
    // send_refusal and apply must agree. The second send_refusal call only prints the refusal
    // reason when they disagree.
    EXPECT_EQ(send_refusal(doc, c.message).has_value(), !c.posted)
        << send_refusal(doc, c.message).value_or("");
    std::size_t ops = ops_after(doc, c.message);
    EXPECT_EQ(ops > 0, c.posted);
    // The only case aimed elsewhere names a missing channel, which must end up with no messages at
    // all.
    EXPECT_EQ(messages(doc, c.message.channel).size(),
              c.message.channel == "general" ? 2u + c.posted : 0u);
  }
}

// Each action, applied a second time to the document it produced, adds no operation.
TEST(ChatActions, RepeatingAnActionAddsNoOperation) {
  auto base = seeded();
  // Bob has joined and reacted with 👍 beforehand, so LeaveCall and RemoveReaction have something
  // to undo on their first application.
  must_apply(base, action::JoinCall{"lounge", "bob"});
  must_apply(base, action::AddReaction{"general", "m1", "👍", "bob"});
  // Committing clears the pending count, so every clone starts at zero.
  base.commit();
  AgentWork work{work_state::Done{"posted"},
                 9,
                 AgentReasoning{ReasoningRoute::Model, "asked"},
                 {AgentStep{"s1", 1, "chat.channel:general", "Post", step_outcome::Applied{}}}};
  // Each action differs from the base state, for example 🎉 where only 👍 exists and alice joining
  // where only bob is in the call, so the first application is a real change.
  const std::vector<ChatAction> actions = {
      post("general", "m2", "again"),
      action::EditMessage{"general", "m1", "hello brave world", 5},
      action::DeleteMessage{"general", "m1"},
      action::AddReaction{"general", "m1", "🎉", "bob"},
      action::RemoveReaction{"general", "m1", "👍", "bob"},
      action::PinMessage{"general", "m1", true},
      action::RenameCategory{"c1", "Renamed"},
      action::DeleteCategory{"c1"},
      action::SetCategoryCollapsed{"c1", true},
      action::RenameChannel{"general", "talk"},
      action::DeleteChannel{"design"},
      action::ArchiveChannel{"general", true},
      action::MarkRead{"general", "bob", 1},
      action::SetAgentWork{"general", "m1", work, "said"},
      action::JoinCall{"lounge", "alice"},
      action::LeaveCall{"lounge", "bob"},
      action::SetCallState{"lounge", "bob", false, true, true, true},
      action::SetScreenShare{"lounge", "bob", true},
      action::SetCallTicket{"lounge", "bob", "ticket-1"},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(std::string(name(a)));
    auto doc = base.clone();
    EXPECT_GT(ops_after(doc, a), 0u) << "the first application changes the document";
    // The commit separates the first application's operations from the second's.
    doc.commit();
    EXPECT_EQ(ops_after(doc, a), 0u);
  }
}

TEST(ChatActions, MissingTargetsChangeNothing) {
  // All counts must be zero, which holds only if seeded() leaves nothing pending.
  auto base = seeded();
  // Besides unknown channels and messages, this list covers removals with nothing to remove, call
  // changes for a participant who never joined, and a read mark of 2^63.
  const std::vector<ChatAction> actions = {
      action::EditMessage{"general", "nope", "x", 1},
      action::EditMessage{"nowhere", "m1", "x", 1},
      action::DeleteMessage{"general", "nope"},
      action::AddReaction{"general", "nope", "👍", "bob"},
      action::RemoveReaction{"general", "m1", "👍", "bob"},
      action::PinMessage{"nowhere", "m1", true},
      action::RenameCategory{"nope", "x"},
      action::DeleteCategory{"nope"},
      action::SetCategoryCollapsed{"nope", true},
      action::ReorderChannel{"nope", true},
      action::RenameChannel{"nope", "x"},
      action::DeleteChannel{"nope"},
      action::ArchiveChannel{"nope", true},
      action::MarkRead{"nowhere", "bob", 1},
      action::SetAgentWork{"general", "nope", AgentWork{work_state::Taken{}, 1, {}, {}}, "x"},
      action::JoinCall{"nowhere", "bob"},
      action::LeaveCall{"lounge", "bob"},
      action::SetCallState{"lounge", "bob", true, true, true, true},
      action::SetScreenShare{"lounge", "bob", true},
      action::SetCallTicket{"lounge", "bob", "t"},
      // Over-long or malformed text where the rules are the posting ones.
      action::EditMessage{"general", "m1", std::string(65'537, 'x'), 1},
      action::EditMessage{"general", "m1", "bad \xFF", 1},
      action::EditMessage{"general", "m1", "hello world", 1},  // same text
      action::SetAgentWork{"general", "m1", AgentWork{work_state::Taken{}, 1, {}, {}},
                           std::string(65'537, 'x')},
      action::MarkRead{"general", "bob", std::uint64_t{1} << 63},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(json::dump(to_json(a)).substr(0, 120));
    auto doc = base.clone();
    EXPECT_EQ(ops_after(doc, a), 0u);
  }
}

TEST(ChatActions, EditKeepsHistoryAndMarksTheMessageEdited) {
  auto doc = seeded();
  must_apply(doc, action::EditMessage{"general", "m1", "hello brave world", 5});
  must_apply(doc, action::EditMessage{"general", "m1", "hi", 6});
  Message m = messages(doc, "general").front();
  EXPECT_EQ(m.text, "hi");
  EXPECT_TRUE(m.edited);
  // Each history entry pairs an edit's timestamp with the text that edit replaced.
  EXPECT_EQ(m.history, (std::vector<HistoryEntry>{{5, "hello world"}, {6, "hello brave world"}}));
}

TEST(ChatActions, AnEditedMessageKeepsAConcurrentEditInItsUnchangedMiddle) {
  auto base = seeded();
  must_apply(base, post("general", "long", "Meet at the old station at noon, bring the maps."));
  base.commit();
  // Two forks of the committed base diverge and are merged back below.
  auto mine = base.fork();
  auto theirs = base.fork();
  // A peer types into the middle of the message while the agent edits both of its ends.
  auto text = theirs.get_object(find_message(theirs, "general", "long")->map, "text");
  ASSERT_TRUE(text);
  // Offset 16 is just after "Meet at the old ", so "central " lands inside the span the edit
  // leaves unchanged.
  ASSERT_TRUE(theirs.splice_text(*text, 16, 0, "central "));
  theirs.commit();
  must_apply(mine,
             action::EditMessage{"general", "long",
                                 "See you at the old station at noon, bring the tickets.", 9});
  mine.commit();
  ASSERT_TRUE(mine.merge(theirs));
  // The peer's insertion survives only because the edit rewrites the changed ends of the text
  // rather than the whole string; index 1 is "long", after m1.
  EXPECT_EQ(messages(mine, "general")[1].text,
            "See you at the old central station at noon, bring the tickets.");
}

TEST(ChatActions, DeletingACategoryMovesItsChannelsAfterThoseWithout) {
  auto doc = seeded();
  must_apply(doc, action::CreateChannel{"w1", "c1", "design2", "design2", ChannelKind::Text});
  must_apply(doc, action::DeleteCategory{"c1"});
  EXPECT_TRUE(categories(doc).empty());
  // The comparison below lists the channels by id, the order channels() returns them in.
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const Channel& c : channels(doc)) {
    EXPECT_EQ(c.category, "") << c.id;
    got.emplace_back(c.id, c.order);
  }
  // general 0 and lounge 1 had no category; design and design2 (orders 0 and 1 in c1)
  // follow them in their old order.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::int64_t>>{
                     {"design", 2}, {"design2", 3}, {"general", 0}, {"lounge", 1}}));
}

// true moves a channel one place earlier and false one place later, among channels that share its
// category.
TEST(ChatActions, ReorderingExchangesWithTheNeighbourAndStopsAtTheEnds) {
  auto doc = seeded();
  must_apply(doc, action::CreateChannel{"w1", "", "random", "random", ChannelKind::Text});
  doc.commit();
  // Keeps only the uncategorized channels, sorted by their order field.
  auto order = [&] {
    std::vector<std::string> out;
    auto all = channels(doc);
    std::erase_if(all, [](const Channel& c) { return !c.category.empty(); });
    std::sort(all.begin(), all.end(),
              [](const Channel& a, const Channel& b) { return a.order < b.order; });
    for (const auto& c : all) out.push_back(c.id);
    return out;
  };
  ASSERT_EQ(order(), (std::vector<std::string>{"general", "lounge", "random"}));
  must_apply(doc, action::ReorderChannel{"random", true});
  EXPECT_EQ(order(), (std::vector<std::string>{"general", "random", "lounge"}));
  must_apply(doc, action::ReorderChannel{"general", false});
  EXPECT_EQ(order(), (std::vector<std::string>{"random", "general", "lounge"}));
  doc.commit();
  EXPECT_EQ(ops_after(doc, action::ReorderChannel{"random", true}), 0u);   // first already
  EXPECT_EQ(ops_after(doc, action::ReorderChannel{"lounge", false}), 0u);  // last already
  // design is the only channel in c1, so it has no neighbour to exchange with.
  EXPECT_EQ(ops_after(doc, action::ReorderChannel{"design", true}), 0u);   // alone in c1
}

TEST(ChatActions, DeletingAChannelRemovesItsEveryEntry) {
  auto doc = seeded();
  must_apply(doc, post("lounge", "v1", "voice chat"));
  must_apply(doc, action::JoinCall{"lounge", "bob"});
  // Drafts are put directly to the document, so deleting the channel must also clear a collection
  // that no action here writes.
  auto drafts = *doc.put_object(crdt::kRoot, "drafts", ObjType::Map);
  ASSERT_TRUE(doc.put(drafts, "lounge", std::string("half a thought")));
  must_apply(doc, action::DeleteChannel{"lounge"});
  for (const char* collection : {"channels", "messages", "voice", "drafts"}) {
    auto all = doc.get_object(crdt::kRoot, collection);
    // The root collections themselves remain, and only their "lounge" key must go.
    ASSERT_TRUE(all) << collection;
    EXPECT_FALSE(doc.get(*all, "lounge")->has_value()) << collection;
  }
  EXPECT_TRUE(channel(doc, "general"));
}

TEST(ChatActions, ReactionsAndWorkSayFollowTheirRules) {
  auto doc = seeded();
  must_apply(doc, action::AddReaction{"general", "m1", "👍", "bob"});
  // The repeated reaction leaves a single entry.
  must_apply(doc, action::AddReaction{"general", "m1", "👍", "bob"});
  must_apply(doc, action::AddReaction{"general", "m1", "🎉", "bob"});
  EXPECT_EQ(messages(doc, "general")[0].reactions,
            (std::vector<Reaction>{{"👍", "bob"}, {"🎉", "bob"}}));
  must_apply(doc, action::RemoveReaction{"general", "m1", "👍", "bob"});
  EXPECT_EQ(messages(doc, "general")[0].reactions, (std::vector<Reaction>{{"🎉", "bob"}}));

  // "say" fills an empty message only.
  must_apply(doc, post("general", "req", ""));
  AgentWork work{work_state::Done{"x"}, 1, std::nullopt, {}};
  must_apply(doc, action::SetAgentWork{"general", "req", work, "Done: renamed the channel"});
  // m1 already has text, so the say is ignored and its text stays as it was.
  must_apply(doc, action::SetAgentWork{"general", "m1", work, "ignored"});
  auto all = messages(doc, "general");
  EXPECT_EQ(all[0].text, "hello world");
  EXPECT_EQ(all[1].text, "Done: renamed the channel");
  EXPECT_EQ(all[1].work, work);
}

TEST(ChatActions, CallActionsTouchOneParticipant) {
  auto doc = seeded();
  // A fresh participant starts with every flag false.
  must_apply(doc, action::JoinCall{"lounge", "bob"});
  auto bob = call_participant(doc, "lounge", "bob");
  ASSERT_TRUE(bob);
  EXPECT_FALSE(bob->talking || bob->muted || bob->deafened || bob->audio_only || bob->sharing);
  // The arguments go to talking, muted, deafened and audio_only in that order, as the checks below
  // show.
  must_apply(doc, action::SetCallState{"lounge", "bob", true, false, true, false});
  must_apply(doc, action::SetScreenShare{"lounge", "bob", true});
  must_apply(doc, action::SetCallTicket{"lounge", "bob", "t-1"});
  bob = call_participant(doc, "lounge", "bob");
  EXPECT_TRUE(bob->talking && bob->deafened && bob->sharing);
  EXPECT_FALSE(bob->muted || bob->audio_only);
  EXPECT_EQ(bob->ticket, "t-1");
  // Joining again keeps the state.
  must_apply(doc, action::JoinCall{"lounge", "bob"});
  EXPECT_TRUE(call_participant(doc, "lounge", "bob")->sharing);
  must_apply(doc, action::LeaveCall{"lounge", "bob"});
  EXPECT_FALSE(call_participant(doc, "lounge", "bob"));
}

TEST(ChatActions, ConcurrentActionsOnTwoReplicasConverge) {
  auto base = seeded();
  auto a = base.fork();
  auto b = base.fork();
  // Both replicas add the same 👍 reaction from alice and both rename general. Their edits of m1
  // touch separate characters: one inserts in the middle, and the other appends "!".
  for (const ChatAction& action : std::vector<ChatAction>{
           post("general", "from-a", "first"), action::AddReaction{"general", "m1", "👍", "alice"},
           action::RenameChannel{"general", "talk"}, action::ReorderChannel{"lounge", true},
           action::JoinCall{"lounge", "alice"}, action::DeleteCategory{"c1"},
           action::EditMessage{"general", "m1", "hello there world", 3}})
    must_apply(a, action);
  a.commit();
  for (const ChatAction& action : std::vector<ChatAction>{
           post("general", "from-b", "second"), action::AddReaction{"general", "m1", "👍", "alice"},
           action::RenameChannel{"general", "chatter"}, action::ArchiveChannel{"design", true},
           action::JoinCall{"lounge", "bob"}, action::MarkRead{"general", "bob", 1},
           action::EditMessage{"general", "m1", "hello world!", 4}})
    must_apply(b, action);
  b.commit();
  // Merging in both directions must leave identical JSON and identical saved bytes.
  ASSERT_TRUE(a.merge(b));
  ASSERT_TRUE(b.merge(a));
  EXPECT_EQ(a.to_json(), b.to_json());
  EXPECT_EQ(a.save(), b.save());
  // Both edits of m1 survive: they touched different characters.
  EXPECT_EQ(messages(a, "general")[0].text, "hello there world!");
  // m1 plus one post from each replica.
  EXPECT_EQ(ids(messages(a, "general")).size(), 3u);
  // alice and bob joined on different replicas, and both remain.
  EXPECT_EQ(call_participants(a, "lounge").size(), 2u);
}

TEST(ChatApplier, RefusesAnUnreadablePayloadAndLeavesNothingPending) {
  // The chat applier is registered under kActionKind, so the transport routes chat payloads to it.
  actions::ActionRegistry registry;
  ASSERT_TRUE(registry.add(std::string(kActionKind), applier()));
  actions::LocalTransport transport(registry);
  auto doc = seeded();
  actions::Invocation invocation{actions::InvocationId::create(), "agent", "r", "a", "A"};
  // A payload with missing members, an unknown variant and a bare number are each refused before
  // the document is touched.
  for (const char* payload :
       {R"({"SendMessage":{"channel":"general"}})", R"({"Nope":{}})", R"(42)"}) {
    SCOPED_TRACE(payload);
    auto result =
        transport.perform(doc, {std::string(kActionKind), *json::parse(payload)}, invocation);
    ASSERT_FALSE(result);
    ASSERT_TRUE(result.error().action_error);
    EXPECT_EQ(result.error().action_error->kind, "pelm.invalid_arguments");
    EXPECT_TRUE(result.error().action_error->message.starts_with("not a chat action: "));
    // No operation may remain pending from a refused payload.
    EXPECT_EQ(doc.pending_ops(), 0u);
  }
  // A valid action through the same transport proves the refusals came from the payload and not
  // from the setup.
  auto ok = transport.perform(doc, encode(ChatAction(post("general", "m9", "fine"))), invocation);
  ASSERT_TRUE(ok);
  EXPECT_GT(doc.pending_ops(), 0u);
}

}  // namespace
}  // namespace pelm::chat
