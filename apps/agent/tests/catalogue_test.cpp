/*
 * Tests the catalogue of operations the agent may name. It covers operation ids and lookup,
 * recognising entries that open an application, permission checks against grants, and building
 * entries from broker catalogue items and from locally held resources. It also covers merging both
 * sources into one planning catalogue, and the listings written by list_applications and
 * list_operations, which record every id they write into a ListedIds set. Entries come from the
 * fixture helper entry(), whose default resource is word-processor.document. A last group checks
 * LoweredText, the case-insensitive substring test behind the search.
 */
#include "pelm/agent/catalogue.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "pelm/actions/params.hpp"
#include "planning_fixtures.hpp"

namespace pelm::agent {
namespace {

using testing::entry;

// An operation id is the resource id, "#", then the action id, with "broker:N:" in front for
// brokered entries. A "#" inside the resource id is kept as it is.
TEST(OperationId, LocalAndBrokerFormsAndFirstEntryWins) {
  auto local = entry({.resource_id = "photos.album:a#b", .action_id = "open"});
  auto brokered = local;
  brokered.broker_number = 42;
  EXPECT_EQ(operation_id(local), "photos.album:a#b#open");
  EXPECT_EQ(operation_id(brokered), "broker:42:photos.album:a#b#open");

  auto second =
      entry({.resource_id = "photos.album:a#b", .action_id = "open", .action_label = "2nd"});
  const std::vector<CatalogueEntry> catalogue = {brokered, local, second};
  // local and second share one id, and find_entry returns the earlier one, catalogue[1].
  EXPECT_EQ(find_entry(catalogue, "photos.album:a#b#open"), &catalogue[1]);
  EXPECT_EQ(find_entry(catalogue, "broker:42:photos.album:a#b#open"), &catalogue[0]);
  // Lookup is an exact string match: a wrong broker number, a cut-off id, a trailing space or an
  // empty id all find nothing.
  for (const char* missing : {"broker:4:photos.album:a#b#open", "photos.album:a#b", "#open",
                              "photos.album:a#b#ope", "broker:42:photos.album:a#b#open ", ""}) {
    EXPECT_EQ(find_entry(catalogue, missing), nullptr) << missing;
  }
  EXPECT_EQ(find_entry({}, "none"), nullptr);
}

// Only the "open" action counts, on a resource named "X.app" or "app.X", and X may itself contain
// dots in the "app." form. The forms are not symmetric. "app." gives nullopt while ".app" gives an
// empty name, and "a.b.app" is refused.
TEST(OpenedApplication, RecognisesBothResourceForms) {
  struct Case {
    const char* resource;
    const char* action;
    std::optional<std::string> app;
  } cases[] = {
      {"photos.app", "open", "photos"},
      {"app.photos", "open", "photos"},
      {"app.so.pelm.x", "open", "so.pelm.x"},
      {"app.", "open", std::nullopt},
      {"a.b.app", "open", std::nullopt},
      {"photos.app", "close", std::nullopt},
      {".app", "open", ""},
      {"photos.album:x", "open", std::nullopt},
  };
  for (const auto& c : cases) {
    auto e = entry({.resource_id = c.resource, .action_id = c.action});
    EXPECT_EQ(opened_application(e.descriptor), c.app) << c.resource << "#" << c.action;
  }
}

// kAppNames[2] is the photos row, whose label "the photo editor" runs through the resource label,
// the action label and the description. Passing true adds one content parameter and makes the
// entry consume content.
TEST(OpenEntry, DescribesTheApplicationAndOptionallyTakesContent) {
  const auto plain = open_entry(kAppNames[2], false);
  EXPECT_EQ(operation_id(plain), "photos.app#open");
  EXPECT_EQ(plain.app, "photos");
  EXPECT_EQ(plain.descriptor.resource_kind, "applications.app");
  EXPECT_EQ(plain.descriptor.resource_label, "the photo editor");
  EXPECT_EQ(plain.descriptor.action_label, "open the photo editor");
  EXPECT_EQ(plain.descriptor.description,
            "the photo editor is not open in this room, so none of what it can do is here to be "
            "named yet. Opening it is what puts its own operations on this list.");
  EXPECT_TRUE(plain.descriptor.params.empty());
  EXPECT_FALSE(plain.consumes_content());

  const auto onto = open_entry(kAppNames[1], true);
  ASSERT_EQ(onto.descriptor.params.size(), 1u);
  EXPECT_EQ(onto.descriptor.params[0].description(), "The content to open it onto");
  EXPECT_TRUE(onto.consumes_content());
}

using permissions::Level;
using permissions::Scope;

// The single principal that holds every grant in these tests.
const permissions::Principal kClaude{permissions::PrincipalKind::Agent, "claude"};

// Builds a permission context in which that principal holds exactly the given grants.
permissions::PermissionContext grants(std::vector<permissions::Grant> gs) {
  return permissions::PermissionContext::from_capabilities({kClaude}, std::move(gs));
}
// Every grant has the same status string and empty trailing fields, so only the app, scope and
// level vary.
permissions::Grant grant(std::string app, permissions::Scope scope, permissions::Level level) {
  return {kClaude, "accepted", std::move(app), scope, level, {}, {}};
}

// The application checked is the part of the resource id before its first dot, and the whole id
// when it has no dot. Grants name that application with a "so.pelm." prefix. A grant's level
// covers actions at or below it, so Write does not reach Admin. An open entry is checked as a
// launch of the application it opens, not of "applications". A Room grant needs no application.
TEST(Permitted, LaunchesAndInvocationsAtTheContractLevel) {
  using actions::Permission;
  auto with_permission = [](CatalogueEntry e, Permission p) {
    e.descriptor.contract.permission = p;
    return e;
  };
  // With no permission set, an entry's contract asks for Write.
  const auto write_wp = entry({.action_id = "save"});  // Write by default
  const auto admin_wp = with_permission(write_wp, Permission::Admin);
  const auto read_photo = with_permission(
      entry({.app = "photos", .resource_id = "photos.album:x", .action_id = "view"}),
      Permission::Read);
  const auto open_photos = open_entry(kAppNames[2], false);
  const auto no_dot =
      with_permission(entry({.resource_id = "chat", .action_id = "post"}), Permission::Comment);

  const auto wp_write = grants({grant("so.pelm.word-processor", Scope::Application, Level::Write)});
  const auto photos_read = grants({grant("so.pelm.photos", Scope::Application, Level::Read)});
  const auto chat_comment = grants({grant("so.pelm.chat", Scope::Application, Level::Comment)});
  const auto room_admin = grants({grant("", Scope::Room, Level::Admin)});
  const auto nobody = grants({});

  struct Case {
    const char* name;
    const permissions::PermissionContext& ctx;
    const CatalogueEntry& e;
    bool allowed;
  } cases[] = {
      {"write grant covers a write action", wp_write, write_wp, true},
      {"write grant does not cover admin", wp_write, admin_wp, false},
      {"app is the resource id's prefix", wp_write, read_photo, false},
      {"read grant covers a read action", photos_read, read_photo, true},
      {"open is a launch of the opened app", photos_read, open_photos, true},
      {"launch needs a grant for that app", wp_write, open_photos, false},
      {"an id without a dot is the app", chat_comment, no_dot, true},
      {"room scope covers everything", room_admin, admin_wp, true},
      {"no grants, nothing", nobody, read_photo, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(permitted(c.ctx, c.e.descriptor), c.allowed) << c.name;
  }
}

// A published action with a fixed kind and labels and no params, contract or input set.
collab::PublishedAction published(std::string resource, std::string action) {
  collab::PublishedAction a;
  a.resource_id = std::move(resource);
  a.action_id = std::move(action);
  a.resource_kind = "files.entry";
  a.resource_label = "Report";
  a.action_label = "Export";
  return a;
}

// The third item field admits an item: "hidden" is dropped whole. One param with an unknown type
// code (99) drops its action, so five published actions yield four entries. Order follows item
// then action, and each entry takes its item's broker number. A text input's format becomes
// input_kind, or "text" when it has none. A structured input gives no input kind and no content
// consumption.
TEST(BrokerEntries, TakeAdmittedItemsWithTheirContractsParamsAndTextInputs) {
  auto full = published("files.entry:report", "export");
  full.unavailable = collab::Unavailable{"busy", "Exporting already"};
  full.contract.permission = collab::Permission::Admin;
  full.contract.risk = collab::Risk::Destructive;
  full.contract.retry = collab::Retry::Idempotent;
  full.contract.reversible = true;
  full.contract.confirmation = collab::Contract::Phrase{"export it"};
  full.contract.execution = collab::Contract::Streaming{R"({"type":"string"})", true};
  full.contract.result = collab::Contract::JsonResult{"not json"};
  full.params.push_back({"format",
                         "Which format",
                         actions::type_code(actions::ValueKind::Text),
                         true,
                         {"pdf", "odt"},
                         R"({"maxLength":3})"});
  full.description = "Exports the report";
  full.input = collab::ActionInput{"text", "markdown", true};

  auto structured_input = published("files.entry:b", "print");
  structured_input.input = collab::ActionInput{"structured", std::nullopt, true};
  auto bad_type = published("files.entry:c", "odd");
  bad_type.params.push_back({"x", "", 99, false, {}, std::nullopt});
  auto text_input = published("files.entry:d", "import");
  text_input.input = collab::ActionInput{"text", std::nullopt, true};
  auto unusable_schema = published("files.entry:e", "name");
  unusable_schema.params.push_back(
      {"n", "", actions::type_code(actions::ValueKind::Text), false, {}, "{oops"});

  const std::vector<collab::CatalogueItem> items = {
      {"files", 3, true, {full, structured_input, bad_type}},
      {"hidden", 4, false, {published("h.x:1", "go")}},
      {"files", 5, true, {text_input, unusable_schema}},
  };
  const auto entries = broker_entries(items);
  ASSERT_EQ(entries.size(), 4u) << "the unadmitted item and the unknown type code are left out";
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(operation_id(e));
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "broker:3:files.entry:report#export", "broker:3:files.entry:b#print",
                     "broker:5:files.entry:d#import", "broker:5:files.entry:e#name"}));

  const auto& d = entries[0].descriptor;
  EXPECT_EQ(entries[0].app, "files");
  EXPECT_EQ(d.resource_kind, "files.entry");
  EXPECT_EQ(d.unavailable, (actions::Unavailability{"busy", "Exporting already"}));
  EXPECT_EQ(actions::contract_text(d.contract),
            "permission=Admin; risk=Destructive; confirmation=Phrase { phrase: \"export it\" }; "
            "retry=Idempotent; reversible=true; execution=Streaming { item_schema: "
            "{\"type\":\"string\"}, cancellable: true }; result=Json { schema: \"not json\" }");
  ASSERT_EQ(d.params.size(), 1u);
  EXPECT_EQ(d.params[0].name(), "format");
  EXPECT_TRUE(d.params[0].is_required());
  EXPECT_EQ(d.params[0].choices(), (std::vector<std::string>{"pdf", "odt"}));
  EXPECT_EQ(d.description, "Exports the report");
  EXPECT_EQ(d.input_kind, "markdown");
  EXPECT_TRUE(entries[0].consumes_content());

  EXPECT_FALSE(entries[1].descriptor.input_kind) << "only a text input is taken";
  EXPECT_FALSE(entries[1].consumes_content());
  EXPECT_EQ(entries[2].descriptor.input_kind, "text");
  EXPECT_TRUE(entries[2].consumes_content());

  // A schema that does not parse refuses every value instead of accepting anything.
  auto bound = actions::ActionArgs::bind_json(entries[3].descriptor.params, Json{{"n", "x"}});
  EXPECT_FALSE(bound);
}

// Every kAppNames application is listed, ordered by name rather than by table position. listed
// starts from fresh_listed_ids, which already holds "none", and gains only the open ids written.
TEST(ListApplications, NothingHeldListsTheTableWithItsOpenOperations) {
  std::vector<CatalogueEntry> catalogue;
  for (const auto& app : kAppNames) catalogue.push_back(open_entry(app, false));
  ListedIds listed = fresh_listed_ids();
  EXPECT_EQ(list_applications(catalogue, {}, listed),
            "the conversation (chat) — not open, exporting 0 operations. None of what it can do "
            "is here to be named yet — opening it is what puts its operations on the list: "
            "`chat.app#open`.\n"
            "the photo editor (photos) — not open, exporting 0 operations. None of what it can "
            "do is here to be named yet — opening it is what puts its operations on the list: "
            "`photos.app#open`.\n"
            "the word processor (word-processor) — not open, exporting 0 operations. None of "
            "what it can do is here to be named yet — opening it is what puts its operations on "
            "the list: `word-processor.app#open`.\n");
  EXPECT_EQ(listed,
            (ListedIds{"chat.app#open", "none", "photos.app#open", "word-processor.app#open"}));
}

// An application counts as open when it is named in `open` or has non-open entries. files comes in
// through its broker entry, and zeta shows with 0 operations although the catalogue has nothing of
// its own. Only non-open entries are counted. chat's open entry takes content, which adds the
// sentence about leaving its argument null. photos has 0 operations, so there is no
// list_operations hint.
TEST(ListApplications, OpenApplicationsCountsAndContent) {
  std::vector<CatalogueEntry> catalogue = {
      entry({.action_id = "save"}),
      entry({.app = "files",
             .resource_id = "files.entry:a",
             .action_id = "copy",
             .broker_number = 2}),
      open_entry(kAppNames[1], true),
      open_entry(kAppNames[1], false),  // only the first open operation counts
  };
  ListedIds listed = fresh_listed_ids();
  const std::vector<std::string> open = {"photos", "zeta"};
  EXPECT_EQ(list_applications(catalogue, open, listed),
            "the conversation (chat) — not open, exporting 0 operations. None of what it can "
            "do is here to be named yet — opening it is what puts its operations on the "
            "list: `chat.app#open`, which opens onto the content this room already denotes. "
            "Leave its argument null: that content is filled in from what is here.\n"
            "files (files) — open, exporting 1 operation; ask `list_operations` with "
            "application=\"files\" for them.\n"
            "the photo editor (photos) — open, exporting 0 operations.\n"
            "the word processor (word-processor) — open, exporting 1 operation; ask "
            "`list_operations` with application=\"word-processor\" for them.\n"
            "zeta (zeta) — open, exporting 0 operations.\n");
  EXPECT_EQ(listed, (ListedIds{"chat.app#open", "none"})) << "only open operations are listed";

  // An application held open whose open operation is still offered says so.
  ListedIds again = fresh_listed_ids();
  // Here the catalogue is only chat's content-taking open entry. chat is held open yet its open
  // operation is still offered, which produces "Nothing is open in it". photos and word-processor
  // have no open entry left, so they are "not open" with no way to open them from here.
  EXPECT_EQ(list_applications({&catalogue[2], 1}, std::vector<std::string>{"chat"}, again),
            "the conversation (chat) — open, exporting 0 operations. Nothing is open in it, so "
            "none of what it can do is here to be named yet — opening it is what puts its "
            "operations on the list: `chat.app#open`, which opens onto the content this room "
            "already denotes. Leave its argument null: that content is filled in from what is "
            "here.\n"
            "the photo editor (photos) — not open, exporting 0 operations, and there is no "
            "opening it from here.\n"
            "the word processor (word-processor) — not open, exporting 0 operations, and there "
            "is no opening it from here.\n");
}

// 61 operations over three applications: the word processor's in two separated runs.
std::vector<CatalogueEntry> sixty_one() {
  std::vector<CatalogueEntry> c;
  for (int i = 0; i < 20; ++i)
    c.push_back(
        entry({.action_id = fmt::format("a{}", i), .action_label = fmt::format("Act {}", i)}));
  for (int i = 0; i < 20; ++i) {
    c.push_back(entry({.app = "chat",
                       .resource_id = "chat.thread:main",
                       .resource_kind = "chat.thread",
                       .resource_label = "Main thread",
                       .action_id = fmt::format("c{}", i),
                       .action_label = fmt::format("Chat {}", i)}));
  }
  for (int i = 20; i < 40; ++i)
    c.push_back(
        entry({.action_id = fmt::format("a{}", i), .action_label = fmt::format("Act {}", i)}));
  // This 61st entry lies past the 60 that one reply lists, so only a narrower filter reaches it.
  c.push_back(entry({.app = "photos",
                     .resource_id = "photos.album:x",
                     .resource_kind = "photos.album",
                     .resource_label = "X",
                     .action_id = "last",
                     .action_label = "Last"}));
  return c;
}

// A resource header is written for each run of consecutive entries of one resource, so the word
// processor's header appears twice. What is left over is counted in the closing line. The listed
// count of 61 is the 60 written ids plus "none". photos_only starts empty, so it gains no "none".
TEST(ListOperations, SixtyOfSixtyOneWithHeadersPerRun) {
  const auto catalogue = sixty_one();
  ListedIds listed = fresh_listed_ids();
  const auto text = list_operations(catalogue, {}, listed);
  std::string expected = "\nword-processor.document — Document (word_processor.document)\n";
  for (int i = 0; i < 20; ++i)
    expected += fmt::format("  word-processor.document#a{} — Act {}\n", i, i);
  expected += "\nchat.thread:main — Main thread (chat.thread)\n";
  for (int i = 0; i < 20; ++i) expected += fmt::format("  chat.thread:main#c{} — Chat {}\n", i, i);
  expected += "\nword-processor.document — Document (word_processor.document)\n";
  for (int i = 20; i < 40; ++i)
    expected += fmt::format("  word-processor.document#a{} — Act {}\n", i, i);
  expected +=
      "\n… and 1 more not listed. Ask again with a narrower application=, kind=, resource= or "
      "search= to reach them — they are not out of reach, only out of this reply.\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(listed.size(), 61u) << "60 written ids and none";
  EXPECT_FALSE(listed.contains("photos.album:x#last"));

  ListedIds photos_only;
  EXPECT_EQ(list_operations(catalogue, {.application = "photos"}, photos_only),
            "\nphotos.album:x — X (photos.album)\n  photos.album:x#last — Last\n");
}

// An unavailable reason is appended after the label. The parameter count is written in singular or
// plural. A consuming entry is marked as taking earlier output instead of showing a count.
TEST(ListOperations, Annotations) {
  using actions::ActionParam;
  auto unavailable = entry({.action_id = "undo", .action_label = "Undo"});
  unavailable.descriptor.unavailable = actions::Unavailability{"empty", "Nothing to undo"};
  const std::vector<CatalogueEntry> catalogue = {
      unavailable,
      entry({.action_id = "find", .action_label = "Find", .params = {ActionParam::text("q", "")}}),
      entry({.action_id = "replace",
             .action_label = "Replace",
             .params = {ActionParam::text("a", ""), ActionParam::text("b", "")}}),
      testing::consuming(entry({.action_id = "paste", .action_label = "Paste"})),
  };
  ListedIds listed;
  EXPECT_EQ(list_operations(catalogue, {}, listed),
            "\nword-processor.document — Document (word_processor.document)\n"
            "  word-processor.document#undo — Undo; currently unavailable: Nothing to undo\n"
            "  word-processor.document#find — Find; takes 1 structured argument (ask "
            "`describe_operation` for the schema)\n"
            "  word-processor.document#replace — Replace; takes 2 structured arguments (ask "
            "`describe_operation` for the schema)\n"
            "  word-processor.document#paste — Paste; takes what an earlier step produced, not "
            "words\n");
}

// The search is split on whitespace, ignores case, and every word must appear somewhere in the
// entry. "make" comes from the label, "TEXT" from the description and "broker:3" from the id. The
// no-match text names the set filters in the order application, resource, kind, search, with the
// search as given.
TEST(ListOperations, FiltersAndNoMatch) {
  const std::vector<CatalogueEntry> catalogue = {
      entry({.action_id = "bold", .action_label = "Make Bold", .description = "Strong TEXT"}),
      entry({.action_id = "italic", .action_label = "Make italic"}),
      entry({.app = "photos",
             .resource_id = "photos.photo:1",
             .resource_kind = "photos.photo",
             .resource_label = "Beach",
             .action_id = "favorite",
             .action_label = "Favorite",
             .broker_number = 3}),
  };
  auto ids = [&](const OperationFilters& f) {
    ListedIds listed;
    const auto text = list_operations(catalogue, f, listed);
    return std::pair(text, listed);
  };
  struct Case {
    const char* name;
    OperationFilters filters;
    ListedIds listed;
  } cases[] = {
      {"two words, both needed", {.search = "  make   TEXT "}, {"word-processor.document#bold"}},
      {"words from the id", {.search = "broker:3"}, {"broker:3:photos.photo:1#favorite"}},
      {"kind", {.kind = "photos.photo"}, {"broker:3:photos.photo:1#favorite"}},
      {"resource",
       {.resource = "word-processor.document"},
       {"word-processor.document#bold", "word-processor.document#italic"}},
      {"filters combine",
       {.application = "word-processor", .search = "italic"},
       {"word-processor.document#italic"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filters).second, c.listed) << c.name;

  EXPECT_EQ(ids({.application = "chat", .resource = "r", .kind = "k", .search = "Make IT"}).first,
            "Nothing matches application=chat, resource=r, kind=k, search=Make IT.");
  EXPECT_EQ(ids({.search = "make underline"}).first, "Nothing matches search=make underline.");
  ListedIds listed;
  // An empty catalogue gets its own text. listed was not started with "none" and stays empty.
  EXPECT_EQ(list_operations({}, {}, listed),
            "Nothing matches anything — this room exports nothing the agent may perform.");
  EXPECT_TRUE(listed.empty());
}

// Searches of any length, padded or not, in any case, over every text of an entry: the words
// must outlive the lower-cased search they are cut from, and the description the entry's.
TEST(ListOperations, SearchWordsMatchEveryTextOfTheEntry) {
  // The cases cover the resource kind, whitespace beyond spaces (tab, no-break space, newline),
  // non-ASCII letters lowered in both the text and the search, ids containing "#" and ":", words
  // split across two entries (no match), and "documents", which is not contained in "document".
  const std::vector<CatalogueEntry> catalogue = {
      entry({.action_id = "rename", .action_label = "Rename document"}),
      entry({.action_id = "save", .action_label = "Save", .description = "Writes it to disk"}),
      entry({.app = "photos",
             .resource_id = "photos.library",
             .resource_kind = "photos.library",
             .resource_label = "Library",
             .action_id = "map",
             .action_label = "Open map",
             .description = "Browse explicitly shared photo locations on an offline-first map"}),
      entry({.app = "chat",
             .resource_id = "chat.channel:ärger",
             .resource_kind = "chat.channel",
             .resource_label = "# Ärger-Büro",
             .action_id = "post",
             .action_label = "Post message",
             .description = "Schreibt eine NACHRICHT in den Kanal"}),
  };
  const std::string rename = "word-processor.document#rename";
  const std::string save = "word-processor.document#save";
  const std::string map = "photos.library#map";
  const std::string post = "chat.channel:ärger#post";
  struct Case {
    std::string search;
    std::set<std::string> listed;  // besides "none"
  } cases[] = {
      {"word_processor.document", {rename, save}},
      {"  rename   document ", {rename}},
      {"\trename\u00A0document\n", {rename}},
      {"browse", {map}},
      {"BROWSE shared LOCATIONS offline-first", {map}},
      {"explicitly shared photo locations on an offline-first map", {map}},
      {"disk", {save}},
      {"photos.library#map", {map}},
      {"ärger", {post}},
      {"ÄRGER-BÜRO POST MESSAGE", {post}},
      {"nachricht kanal", {post}},
      {"chat.channel:ärger#post", {post}},
      {"browse rename", {}},
      {"rename documents", {}},
  };
  for (const auto& c : cases) {
    ListedIds listed = fresh_listed_ids();
    const auto text = list_operations(catalogue, {.search = c.search}, listed);
    std::set<std::string> expected = c.listed;
    expected.insert("none");
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected) << c.search;
    if (c.listed.empty()) {
      EXPECT_EQ(text, "Nothing matches search=" + c.search + ".");
    }
  }
}

TEST(OperationFilters, TakeOnlyStringMembers) {
  // Only string members are taken: the number, the null and unknown keys are ignored. A non-object
  // input gives empty filters.
  const auto f = OperationFilters::from_input(Json{{"application", "chat"},
                                                   {"resource", 1},
                                                   {"kind", nullptr},
                                                   {"search", "x"},
                                                   {"other", "y"}});
  EXPECT_EQ(f.application, "chat");
  EXPECT_FALSE(f.resource);
  EXPECT_FALSE(f.kind);
  EXPECT_EQ(f.search, "x");
  EXPECT_FALSE(OperationFilters::from_input(Json::array({"chat"})).application);
}

}  // namespace
}  // namespace pelm::agent

namespace pelm::agent {
namespace {

// A fixed word-processor action spec whose contract keeps its defaults except for the permission
// given.
actions::ActionSpec fixed(std::string id, std::string label, actions::Permission permission) {
  auto spec = actions::ActionSpec::fixed(std::move(id), std::move(label),
                                         {"word-processor.action", Json::object()});
  auto contract = spec.contract();
  contract.permission = permission;
  return std::move(spec).with_contract(contract);
}

// With a Write grant for word-processor, Admin "share" is dropped, and the child section's action
// follows the document's. Each entry gets the facts of its own resource. Open entries come after
// the permitted actions in kAppNames order, whatever the grants. word-processor has none because
// it is open, and chat has one because it is held with nothing published. The true flag on the
// held document makes both open entries take content.
TEST(LocalEntries, PermittedActionsWithFactsThenOpenEntries) {
  using actions::Permission;
  using actions::Resource;
  Resource doc("word-processor.document", "word_processor.document", "Document");
  doc.with_action(fixed("save", "Save", Permission::Write))
      .with_action(fixed("share", "Share", Permission::Admin))
      .with_fact("It has 2 paragraphs")
      .with_child(Resource("word-processor.section:h1", "word_processor.section", "Intro")
                      .with_action(fixed("align-left", "Align left", Permission::Write))
                      .with_fact("A heading"));
  std::vector<HeldResources> held = {
      {kAppNames[0], {doc}, true},
      {kAppNames[1], {}, false},  // held, but nothing published: not open
  };
  const auto ctx = grants({grant("so.pelm.word-processor", Scope::Application, Level::Write)});
  const auto entries = local_entries(held, ctx);
  std::vector<std::string> ids;
  for (const auto& e : entries) ids.push_back(operation_id(e));
  EXPECT_EQ(ids, (std::vector<std::string>{"word-processor.document#save",
                                           "word-processor.section:h1#align-left", "chat.app#open",
                                           "photos.app#open"}));
  EXPECT_EQ(entries[0].app, "word-processor");
  EXPECT_EQ(entries[0].facts, (std::vector<std::string>{"It has 2 paragraphs"}));
  EXPECT_EQ(entries[1].facts, (std::vector<std::string>{"A heading"}));
  EXPECT_TRUE(entries[2].consumes_content()) << "a held document denotes content";
  EXPECT_TRUE(entries[3].consumes_content());
  // Only applications holding published resources count as open.
  EXPECT_EQ(open_applications(held), (std::vector<std::string>{"word-processor"}));

  // Nothing held: the three open entries, none taking content.
  const auto none = local_entries({}, ctx);
  // Nothing held means no application is open and nothing denotes content.
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(operation_id(none[0]), "word-processor.app#open");
  EXPECT_FALSE(none[0].consumes_content());
}

// A permitted broker entry replaces the local operation with the same id and comes first. The
// Admin broker share is not permitted under a Room Write grant, so it is dropped and the local
// share is kept. zoom-in exists only locally and stays in local order, followed by the open
// entries.
TEST(PlanningCatalogue, PermittedBrokerEntriesStandForTheSameLocalOperation) {
  using actions::Permission;
  using actions::Resource;
  auto save = published("word-processor.document", "save");
  auto share = published("word-processor.document", "share");
  share.contract.permission = collab::Permission::Admin;
  const std::vector<collab::CatalogueItem> broker = {{"word-processor", 9, true, {save, share}}};
  Resource doc("word-processor.document", "word_processor.document", "Document");
  doc.with_action(fixed("zoom-in", "Zoom in", Permission::Write))
      .with_action(fixed("save", "Save", Permission::Write))
      .with_action(fixed("share", "Share", Permission::Write));
  const std::vector<HeldResources> held = {{kAppNames[0], {doc}, false}};

  const auto catalogue =
      planning_catalogue(broker, held, grants({grant("", Scope::Room, Level::Write)}));
  std::vector<std::string> ids;
  for (const auto& e : catalogue) ids.push_back(operation_id(e));
  // The brokered share is not permitted, so the local one stays.
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "broker:9:word-processor.document#save", "word-processor.document#zoom-in",
                     "word-processor.document#share", "chat.app#open", "photos.app#open"}));
}

}  // namespace
}  // namespace pelm::agent

#include "pelm/agent/lowered_text.hpp"

namespace pelm::agent {
namespace {

// The word must already be lower-cased. The text is lowered with full Unicode rules, so "İ"
// becomes "i" plus a combining dot, and a final capital sigma becomes "ς". An empty word is always
// found, and "í" never matches "i".
TEST(LoweredText, MatchesTheFullLowerCasing) {
  struct Case {
    std::string text;
    std::string word;  // lower-cased
    bool found;
  } cases[] = {
      {"Make BOLD", "bold", true},
      {"Make BOLD", "e b", true},
      {"Make BOLD", "bolder", false},
      {"Make BOLD", "", true},
      {"", "a", false},
      {"ab", "ab", true},
      {"ÉTÉ Résumé", "été", true},
      {"ÉTÉ Résumé", "résumé", true},
      {"Plain", "plaín", false},
      {"İstanbul", "i\u0307stanbul", true},
      {"ΣΑΣ", "σας", true},
      {"abc", "bc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoweredText(c.text).contains(c.word), c.found) << c.text << " / " << c.word;
  }
}

}  // namespace
}  // namespace pelm::agent
