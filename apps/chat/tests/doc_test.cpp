/*
 * Tests the chat document layer on top of the CRDT document. It covers recognising a chat document
 * by its root "seeded" flag and parsing user status. It also covers the JSON forms of records,
 * with errors that name the path of the failing member. Posting checks the stored message layout
 * and that a repeated id writes nothing. Agent work records are written one change at a time, and
 * pending_ops after a commit counts exactly the writes made. Reads must accept an older work
 * layout, missing keys and wrongly typed values.
 */
#include "pelm/chat/doc.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace pelm::chat {
namespace {

using crdt::ObjId;
using crdt::ObjType;
using testing::seeded;

// Only a boolean true decides. The string "true", the integer 1, false and a missing key all fail,
// even with a workspace and a user present.
TEST(ChatDocument, OnlyARootSeededTrueMakesAChatDocument) {
  struct Case {
    const char* name;
    std::optional<crdt::Scalar> seeded;
    bool chat;
  };
  const Case cases[] = {
      {"true", crdt::Scalar(true), true},
      {"false", crdt::Scalar(false), false},
      {"missing", std::nullopt, false},
      {"the string true", crdt::Scalar(std::string("true")), false},
      {"the integer 1", crdt::Scalar(std::int64_t{1}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    crdt::Document doc("x");
    // Everything else a chat document holds, so only "seeded" decides.
    testing::put_workspace(doc, "w1", "Studio", 0);
    testing::put_user(doc, "alice", "Alice", false);
    if (c.seeded) {
      ASSERT_TRUE(doc.put(crdt::kRoot, "seeded", *c.seeded));
    }
    EXPECT_EQ(is_chat_document(doc), c.chat);
  }
}

// Matching is exact and case-sensitive, so "Idle", "away" and "" all fall back to Online.
TEST(ChatDocument, UserStatusNamesThreeStatesAndAnythingElseIsOnline) {
  EXPECT_EQ(user_status("idle"), UserStatus::Idle);
  EXPECT_EQ(user_status("dnd"), UserStatus::Dnd);
  EXPECT_EQ(user_status("offline"), UserStatus::Offline);
  for (auto other : {"", "online", "Idle", "away"})
    EXPECT_EQ(user_status(other), UserStatus::Online);
}

// The expected strings compare the whole dump, so member names and order are fixed. Attachments
// are tagged by variant name, work states by "state", and outcomes by "outcome".
TEST(ChatRecords, JsonFormsUseTheirExactNamesAndTags) {
  struct Case {
    const char* name;
    Json written;
    const char* expected;
  };
  const Case cases[] = {
      {"mention", to_json(Mention{"bob", 3, 4, true}),
       R"({"user":"bob","start":3,"len":4,"is_agent":true})"},
      {"resource ref with span",
       to_json(ResourceRef{"word-processor.block", "b1", "Intro", Span{1, 5, SpanUnit::Bytes}}),
       R"({"kind":"word-processor.block","id":"b1","label":"Intro","span":{"start":1,"end":5,"unit":"Bytes"}})"},
      {"resource ref without span", to_json(ResourceRef{"k", "i", "l", std::nullopt}),
       R"({"kind":"k","id":"i","label":"l","span":null})"},
      {"image", to_json(Attachment(attachment::Image{"a.png", "ab", 2, 3})),
       R"({"Image":{"name":"a.png","blob":"ab","w":2,"h":3}})"},
      {"video", to_json(Attachment(attachment::Video{"v.mp4", "cd", 0, 0, 9})),
       R"({"Video":{"name":"v.mp4","blob":"cd","w":0,"h":0,"size":9}})"},
      {"file", to_json(Attachment(attachment::File{"f.pdf", "ef", 7})),
       R"({"File":{"name":"f.pdf","blob":"ef","size":7}})"},
      {"taken", to_json(AgentWorkState(work_state::Taken{})), R"({"state":"taken"})"},
      {"waiting", to_json(AgentWorkState(work_state::Waiting{"photos"})),
       R"({"state":"waiting","app":"photos"})"},
      {"doing", to_json(AgentWorkState(work_state::Doing{"renamed", "posting"})),
       R"({"state":"doing","did":"renamed","about":"posting"})"},
      {"done", to_json(AgentWorkState(work_state::Done{"all"})), R"({"state":"done","did":"all"})"},
      {"refused state", to_json(AgentWorkState(work_state::Refused{})), R"({"state":"refused"})"},
      {"no change", to_json(AgentStepOutcome(step_outcome::NoChange{})),
       R"({"outcome":"no_change"})"},
      {"refused outcome", to_json(AgentStepOutcome(step_outcome::Refused{"stale"})),
       R"({"outcome":"refused","why":"stale"})"},
      {"transition", to_json(StoredAgentTransition{work_state::Done{"x"}, 12}),
       R"({"state":{"state":"done","did":"x"},"since":12})"},
      {"work",
       to_json(AgentWork{
           work_state::Taken{},
           5,
           AgentReasoning{ReasoningRoute::Floor, "keyword"},
           {AgentStep{"s1", 1, "chat.channel:general", "Post", step_outcome::Applied{}}}}),
       R"({"state":{"state":"taken"},"since":5,"reasoning":{"route":"floor","why":"keyword"},)"
       R"("trace":[{"id":"s1","sequence":1,"resource":"chat.channel:general","label":"Post",)"
       R"("outcome":{"outcome":"applied"}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::dump(c.written), c.expected);
  }
}

// A written AgentWork must read back equal. Each error message starts with the path to the failing
// member, joined with ": ", with array elements shown as "[i]".
TEST(ChatRecords, ReadBackEqualAndRefuseBadShapesByMember) {
  AgentWork work{work_state::Doing{"a", "b"},
                 9,
                 std::nullopt,
                 {AgentStep{"s", 2, "r", "l", step_outcome::Refused{"why"}}}};
  auto back = from_json<AgentWork>(to_json(work));
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, work);
  // "reasoning" may be left out.
  auto without =
      from_json<AgentWork>(*json::parse(R"({"state":{"state":"taken"},"since":1,"trace":[]})"));
  ASSERT_TRUE(without) << without.error().display();
  EXPECT_FALSE(without->reasoning);

  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"state":{"state":"paused"},"since":1,"trace":[]})", "state: unknown state \"paused\""},
      {R"({"state":{"app":"x"},"since":1,"trace":[]})", "state: missing member \"state\""},
      {R"({"state":{"state":"waiting"},"since":1,"trace":[]})",
       "state: waiting: missing member \"app\""},
      {R"({"state":{"state":"taken"},"since":-1,"trace":[]})",
       "since: expected an unsigned integer"},
      {R"({"state":{"state":"taken"},"since":1,"reasoning":{"route":"guess","why":""},"trace":[]})",
       "reasoning: route: expected \"model\" or \"floor\""},
      {R"({"state":{"state":"taken"},"since":1,"trace":[{"id":"s","sequence":0,"resource":"",)"
       R"("label":"","outcome":"applied"}]})",
       "trace: [0]: outcome: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = json::parse(c.json);
    ASSERT_TRUE(parsed);
    auto read = from_json<AgentWork>(*parsed);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().display(), c.error);
  }
  // Span units must match the capitalised tags exactly, so "chars" is rejected.
  auto span = from_json<Span>(*json::parse(R"({"start":0,"end":1,"unit":"chars"})"));
  ASSERT_FALSE(span);
  EXPECT_EQ(span.error().display(), "unit: expected \"Chars\" or \"Bytes\"");
}

TEST(Posting, WritesTheMessageLayoutOnceAndReadsItBack) {
  auto doc = seeded();
  // The blob is 64 characters and the image 640 by 480. The mention covers 6 characters from
  // offset 3, which is "@alice" in the text.
  NewMessage m{.id = "m2",
               .author = "bob",
               .ts = 77,
               .parent = "m1",
               .text = "hi @alice",
               .attachment = attachment::Image{"cat.png", std::string(64, 'a'), 640, 480},
               .mentions = {Mention{"alice", 3, 6, false}},
               .reference = ResourceRef{"photos.photo", "p1", "Cat", std::nullopt}};
  auto posted = post_message(doc, "general", m);
  ASSERT_TRUE(posted) << posted.error().display();
  // true means the message was written; a duplicate id gives false, as checked below.
  EXPECT_TRUE(*posted);
  // Commits so that pending_ops starts from zero for the duplicate post.
  doc.commit();

  auto found = find_message(doc, "general", "m2");
  ASSERT_TRUE(found);
  // m1 from the fixture sits at index 0, so the new message follows it at 1.
  EXPECT_EQ(found->index, 1u);
  // Keys print in alphabetical order. The stored attachment is a map with a "kind" tag, the
  // mention stores "is_agent" as "agent", and the reference is kept as a JSON text string. Empty
  // history and reactions and edited false are written too.
  EXPECT_EQ(
      json::dump(doc.to_json(found->map)),
      R"({"attachment":{"blob":")" + std::string(64, 'a') +
          R"(","h":480,"kind":"image","name":"cat.png","w":640},"author":"bob","edited":false,)"
          R"("history":[],"id":"m2","mentions":[{"agent":false,"len":6,"start":3,"user":"alice"}],)"
          R"("parent":"m1","reactions":[],)"
          R"("reference":"{\"kind\":\"photos.photo\",\"id\":\"p1\",\"label\":\"Cat\",\"span\":null}",)"
          R"("text":"hi @alice","ts":77})");
  Message read = read_message(doc, found->map);
  EXPECT_EQ(read.text, "hi @alice");
  EXPECT_EQ(read.mentions, m.mentions);
  EXPECT_EQ(read.attachment, m.attachment);
  EXPECT_EQ(read.reference, m.reference);
  EXPECT_EQ(read.parent, "m1");
  EXPECT_FALSE(read.work);

  // The same id again writes nothing.
  m.text = "something else";
  auto again = post_message(doc, "general", m);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(doc.pending_ops(), 0u);
  EXPECT_EQ(messages(doc, "general").size(), 2u);
}

// An attachment map with "path" and no "blob" still reads: the path goes into the File's second
// field.
TEST(Posting, AnAttachmentStoredWithAPathStillReads) {
  auto doc = seeded();
  auto m1 = find_message(doc, "general", "m1");
  ASSERT_TRUE(m1);
  auto att = doc.put_object(m1->map, "attachment", ObjType::Map);
  ASSERT_TRUE(att);
  ASSERT_TRUE(doc.put(*att, "kind", std::string("file")));
  ASSERT_TRUE(doc.put(*att, "name", std::string("old.pdf")));
  ASSERT_TRUE(doc.put(*att, "path", std::string("/home/alice/old.pdf")));
  ASSERT_TRUE(doc.put(*att, "size", std::int64_t{12}));
  EXPECT_EQ(read_message(doc, m1->map).attachment,
            Attachment(attachment::File{"old.pdf", "/home/alice/old.pdf", 12}));
}

// The trace lists s2 (sequence 2) before s1 (sequence 1), so a read must reorder it.
AgentWork sample_work() {
  return AgentWork{work_state::Doing{"renamed #general", "post a summary"},
                   100,
                   AgentReasoning{ReasoningRoute::Model, "asked for a summary"},
                   {AgentStep{"s2", 2, "chat.channel:general", "Post", step_outcome::Asked{}},
                    AgentStep{"s1", 1, "chat.channel:general", "Rename", step_outcome::Applied{}}}};
}

// A read equals normalized(sample_work()) with s1 first, which shows the trace is ordered by
// sequence. Writing the same record again makes no ops.
TEST(AgentWorkRecord, RoundTripsAndTheSecondWriteChangesNothing) {
  auto doc = seeded();
  auto m1 = find_message(doc, "general", "m1")->map;
  ASSERT_TRUE(write_agent_work(doc, m1, sample_work()));
  EXPECT_GT(doc.pending_ops(), 0u);
  doc.commit();
  EXPECT_EQ(read_agent_work(doc, m1), normalized(sample_work()));
  EXPECT_EQ(read_agent_work(doc, m1)->trace.front().id, "s1");  // sorted by sequence

  ASSERT_TRUE(write_agent_work(doc, m1, sample_work()));
  EXPECT_EQ(doc.pending_ops(), 0u);
}

TEST(AgentWorkRecord, WritesOnlyWhatChanged) {
  auto doc = seeded();
  auto m1 = find_message(doc, "general", "m1")->map;
  ASSERT_TRUE(write_agent_work(doc, m1, sample_work()));
  doc.commit();

  // One outcome changes: one write.
  AgentWork next = sample_work();
  next.trace[0].outcome = step_outcome::Applied{};
  next.trace[0].label = "ignored: the label is written when the step is first recorded";
  ASSERT_TRUE(write_agent_work(doc, m1, next));
  EXPECT_EQ(doc.pending_ops(), 1u);
  doc.commit();
  // After sorting by sequence, s2 is at index 1, and it still has its first label, "Post".
  EXPECT_EQ(read_agent_work(doc, m1)->trace[1].label, "Post");

  // A new state: only the transition.
  next.state = work_state::Done{"both"};
  ASSERT_TRUE(write_agent_work(doc, m1, next));
  EXPECT_EQ(doc.pending_ops(), 1u);
  doc.commit();

  // A step leaves the trace: it stays stored with "present" false and is not read back; the
  // reasoning goes.
  next.trace.erase(next.trace.begin());
  next.reasoning.reset();
  ASSERT_TRUE(write_agent_work(doc, m1, next));
  EXPECT_EQ(doc.pending_ops(), 2u);
  doc.commit();
  auto back = read_agent_work(doc, m1);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, normalized(next));
  // Steps are stored in a map under work/trace, keyed by step id.
  auto s2 = doc.object_at(m1, {std::string("work"), std::string("trace"), std::string("s2")});
  ASSERT_TRUE(s2);
  EXPECT_EQ(doc.get(*s2, "present")->value().as_bool(), false);
  EXPECT_FALSE(doc.get(doc.get_object(m1, "work").value(), "reasoning")->has_value());
}

// In the older layout, state fields sit flat in the work map, reasoning is a map with a "present"
// flag, and each step's outcome is a string name or JSON text. Reading turns eight-digit keys into
// "legacy_step_" ids, clamps negative sequences to 0, and skips absent steps and unknown outcomes.
// It sorts the rest by sequence.
TEST(AgentWorkRecord, ReadsTheOlderLayout) {
  auto doc = seeded();
  auto m1 = find_message(doc, "general", "m1")->map;
  auto work = *doc.put_object(m1, "work", ObjType::Map);
  ASSERT_TRUE(doc.put(work, "state", std::string("doing")));
  ASSERT_TRUE(doc.put(work, "did", std::string("one")));
  ASSERT_TRUE(doc.put(work, "about", std::string("two")));
  ASSERT_TRUE(doc.put(work, "since", std::int64_t{42}));
  auto reasoning = *doc.put_object(work, "reasoning", ObjType::Map);
  ASSERT_TRUE(doc.put(reasoning, "present", true));
  ASSERT_TRUE(doc.put(reasoning, "route", std::string("floor")));
  ASSERT_TRUE(doc.put(reasoning, "why", std::string("no model")));
  auto trace = *doc.put_object(work, "trace", ObjType::Map);
  struct Step {
    const char* key;
    const char* outcome;
    std::int64_t sequence;
    bool present;
  };
  for (const Step& s : {Step{"00000003", "applied", 3, true},
                        Step{"00000001", "refused", -5, true},  // negative reads as 0
                        Step{"named", R"({"outcome":"no_change"})", 2, true},
                        Step{"0000002", "asked", 1, true},      // seven digits: an ordinary id
                        Step{"gone", "applied", 0, false},      // left the trace
                        Step{"weird", "exploded", 0, true}}) {  // unknown outcome: skipped
    auto step = *doc.put_object(trace, s.key, ObjType::Map);
    ASSERT_TRUE(doc.put(step, "present", s.present));
    ASSERT_TRUE(doc.put(step, "sequence", s.sequence));
    ASSERT_TRUE(doc.put(step, "resource", std::string("r")));
    ASSERT_TRUE(doc.put(step, "label", std::string(s.key)));
    ASSERT_TRUE(doc.put(step, "outcome", std::string(s.outcome)));
    if (std::string_view(s.outcome) == "refused") {
      ASSERT_TRUE(doc.put(step, "why", std::string("stale target")));
    }
  }
  auto read = read_agent_work(doc, m1);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->state, AgentWorkState(work_state::Doing{"one", "two"}));
  EXPECT_EQ(read->since, 42u);
  EXPECT_EQ(read->reasoning, (AgentReasoning{ReasoningRoute::Floor, "no model"}));
  std::vector<AgentStep> expected = {
      {"legacy_step_00000001", 0, "r", "00000001", step_outcome::Refused{"stale target"}},
      {"0000002", 1, "r", "0000002", step_outcome::Asked{}},
      {"named", 2, "r", "named", step_outcome::NoChange{}},
      {"legacy_step_00000003", 3, "r", "00000003", step_outcome::Applied{}},
  };
  // The expected order is by sequence, 0 to 3, after "gone" and "weird" are dropped.
  EXPECT_EQ(read->trace, expected);

  // Writing back what was read keeps the legacy steps in place; the one write retires the
  // step whose outcome did not read.
  doc.commit();
  ASSERT_TRUE(write_agent_work(doc, m1, *read));
  EXPECT_EQ(doc.pending_ops(), 1u);
  EXPECT_EQ(read_agent_work(doc, m1), read);
  auto weird = doc.object_at(m1, {std::string("work"), std::string("trace"), std::string("weird")});
  // The step that could not be read is retired by setting "present" false. Legacy steps keep their
  // keys.
  EXPECT_EQ(doc.get(*weird, "present")->value().as_bool(), false);

  // An older reasoning map counts only while present; an unknown state name is no record.
  ASSERT_TRUE(doc.put(reasoning, "present", false));
  EXPECT_FALSE(read_agent_work(doc, m1)->reasoning);
  ASSERT_TRUE(doc.put(work, "state", std::string("sleeping")));
  EXPECT_FALSE(read_agent_work(doc, m1));
}

// A "channels" value that is not a map gives empty channel, message and user lists rather than an
// error.
TEST(ChatReads, ToleratesMissingKeysAndWrongTypes) {
  crdt::Document doc("x");
  ASSERT_TRUE(doc.put(crdt::kRoot, "seeded", true));
  ASSERT_TRUE(doc.put(crdt::kRoot, "channels", std::string("not a map")));
  EXPECT_TRUE(channels(doc).empty());
  EXPECT_TRUE(messages(doc, "general").empty());
  EXPECT_TRUE(users(doc).empty());
  // A channel map with almost no keys still reads, with defaults: name "", Text kind, order 0 and
  // not archived.
  auto all = *doc.put_object(crdt::kRoot, "channels", ObjType::Map);
  auto bare = *doc.put_object(all, "bare", ObjType::Map);
  ASSERT_TRUE(doc.put(bare, "name", std::int64_t{5}));  // wrong type reads as ""
  auto c = channel(doc, "bare");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->name, "");
  EXPECT_EQ(c->kind, ChannelKind::Text);
  EXPECT_EQ(c->order, 0);
  EXPECT_FALSE(c->archived);
}

}  // namespace
}  // namespace pelm::chat
