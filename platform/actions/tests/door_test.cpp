/*
 * Tests the door: the path that takes an operation id such as "test.note:1#pin", finds the
 * resource and action it names in a tree of Resources, and checks confirmation, arguments and
 * availability. It then encodes the action and passes it through a LocalTransport to the applier
 * registered for its kind. catalogue builds one note carrying an action for each outcome, and
 * registry_recording installs a "test.action" applier that records what it applied, refuses "fail"
 * and throws on "crash". Every refusal must leave both the recorded list and the transport's
 * applied list empty. Further tests cover survey's listing order, registry refusals, content
 * hashes and invocation ids.
 */
#include "pelm/actions/door.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace pelm::actions {
namespace {

using Kind = DoorError::Kind;

// Builds a test.action change whose payload is {"Act": name}; the recording applier branches on
// that name.
EncodedAction act(std::string name) { return {"test.action", Json{{"Act", std::move(name)}}}; }

// A small application: one note with actions of every shape the door must tell apart.
std::vector<Resource> catalogue() {
  Resource note("test.note:1", "test.note", "Note one");
  note.with_action(ActionSpec::fixed("pin", "Pin note", act("pin")))
      .with_action(
          ActionSpec::encoded(
              "rename", "Rename note", "test.action",
              [](const ActionArgs& args) -> Encoded {
                // Reads the name argument without checking it, relying on the door to reject a
                // missing required name first. The rename case with empty arguments fails as
                // InvalidArguments and never reaches here.
                return EncodedAction{"test.action", Json{{"Rename", *args.text("name")}}};
              })
              .with_params({ActionParam::text("name", "new name").required()}, "New note name"))
      .with_action(ActionSpec::fixed("show", "Show note", {"test.operation", "Show"}))
      .with_action(
          ActionSpec::fixed("delete", "Delete note", act("delete")).destructive().with_contract([] {
            // An explicit contract that asks for confirmation, so an unconfirmed delete fails with
            // ConfirmationRequired and invoke_json_confirmed goes through.
            ActionContract c;
            c.risk = Risk::Destructive;
            c.confirmation = Confirmation::confirm();
            return c;
          }()))
      .with_action(ActionSpec::encoded("refuse", "Refuse", "test.action",
                                       [](const ActionArgs&) -> Encoded {
                                         // An encoder refuses by returning an ActionError; the
                                         // door reports EncodeFailed and keeps the error in
                                         // action_error.
                                         return std::unexpected(ActionError::invalid_arguments(
                                             "the note name must not be empty"));
                                       }))
      .with_action(ActionSpec::encoded("stray", "Stray", "test.action",
                                       [](const ActionArgs&) -> Encoded {
                                         // Encodes a kind other than the declared test.action; the
                                         // door compares the two and refuses with EncodeFailed.
                                         return EncodedAction{"other.action", Json::object()};
                                       }))
      .with_action(ActionSpec::encoded(
          "throw", "Throw", "test.action",
          [](const ActionArgs&) -> Encoded { throw std::runtime_error("boom"); }))
      .with_action(ActionSpec::fixed("fail", "Fail", act("fail")))
      .with_action(ActionSpec::fixed("crash", "Crash", act("crash")))
      .with_action(ActionSpec::fixed("analyze", "Analyze", act("analyze"))
                       .unavailable("local_vision_unavailable", "No model is ready."))
      .with_action(ActionSpec::fixed("unknown-kind", "Odd", {"elsewhere.action", Json()}));
  // Resource ids may hold "#": the door compares whole operation ids.
  Resource size("test.note:1#size", "test.size", "2 x 2");
  // This child's id starts with the parent's id and "#". So "test.note:1#size#pin" must reach this
  // child's pin, while "test.note:1#size" alone names no action.
  size.with_action(ActionSpec::fixed("pin", "Pin size", act("pin-size")));
  note.with_child(std::move(size));
  std::vector<Resource> roots;
  roots.push_back(std::move(note));
  return roots;
}

// What the applier saw on each successful call: the payload, the invoking actor and the action id
// from the Invocation.
struct Recorded {
  Json payload;
  std::string actor;
  std::string action_id;
};

// Only calls that neither fail nor throw are appended to seen, and each such call returns an
// output naming "pelm.content:abc". Wrapping add in EXPECT_TRUE turns a failed registration into a
// test failure.
ActionRegistry registry_recording(std::vector<Recorded>& seen) {
  ActionRegistry registry;
  EXPECT_TRUE(
      registry
          .add("test.action",
               [&seen](crdt::Document&, const EncodedAction& action,
                       const Invocation& invocation) -> Expected<ActionOutput, ActionError> {
                 // Payloads without an Act member, such as Rename, get an empty name and are
                 // recorded like any other.
                 const std::string name =
                     action.payload.contains("Act") ? action.payload["Act"].get<std::string>() : "";
                 // Returned as an error rather than thrown; the door reports ApplyFailed with this
                 // message as its display text.
                 if (name == "fail") {
                   return std::unexpected(ActionError{"test.refused", "the note is locked", {}});
                 }
                 // The door catches this and reports ApplyFailed as "applying <kind> failed:
                 // <what>", with nothing recorded.
                 if (name == "crash") throw std::logic_error("applier bug");
                 seen.push_back({action.payload, invocation.actor, invocation.action_id});
                 return ActionOutput{{"pelm.content:abc"}, Json{{"ok", true}}};
               })
          .has_value());
  return registry;
}

TEST(DoorTest, InvokeRefusesOrPerformsByCase) {
  struct Case {
    std::string operation;
    Json arguments;
    bool confirmed;
    std::optional<Kind> error;
    std::string message;
    Json applied_payload;
  };
  // Each case gives the operation id, its arguments, whether it is confirmed, and then either an
  // error kind with exact display text or the payload that must be applied. An unknown resource,
  // an unknown action, or a resource id with no action all give UnknownOperation. An .operation
  // kind or a kind with no applier gives NotPerformedHere. An argument to an action that takes
  // none is refused even when confirmed.
  const std::vector<Case> cases = {
      {"test.note:1#pin", Json::object(), false, std::nullopt, "", Json{{"Act", "pin"}}},
      {"test.note:1#rename", Json{{"name", "Groceries"}}, false, std::nullopt, "",
       Json{{"Rename", "Groceries"}}},
      {"test.note:1#size#pin", Json::object(), false, std::nullopt, "", Json{{"Act", "pin-size"}}},
      {"test.note:1#missing",
       Json::object(),
       false,
       Kind::UnknownOperation,
       "nothing here publishes the operation \"test.note:1#missing\"",
       {}},
      {"test.note:2#pin",
       Json::object(),
       false,
       Kind::UnknownOperation,
       "nothing here publishes the operation \"test.note:2#pin\"",
       {}},
      {"test.note:1#size",
       Json::object(),
       false,
       Kind::UnknownOperation,
       "nothing here publishes the operation \"test.note:1#size\"",
       {}},
      {"test.note:1#show",
       Json::object(),
       false,
       Kind::NotPerformedHere,
       "Show note is a request to the application's own window (test.operation), and there is no "
       "window here to carry it out",
       {}},
      {"test.note:1#unknown-kind",
       Json::object(),
       false,
       Kind::NotPerformedHere,
       "nothing here applies elsewhere.action actions",
       {}},
      {"test.note:1#delete",
       Json::object(),
       false,
       Kind::ConfirmationRequired,
       "Delete note needs explicit confirmation before it runs",
       {}},
      {"test.note:1#delete", Json::object(), true, std::nullopt, "", Json{{"Act", "delete"}}},
      {"test.note:1#rename",
       Json::object(),
       false,
       Kind::InvalidArguments,
       "missing required argument `name` (new name)",
       {}},
      {"test.note:1#pin",
       Json{{"confirm", true}},
       true,
       Kind::InvalidArguments,
       "unknown argument `confirm`: this operation takes no arguments",
       {}},
      {"test.note:1#refuse",
       Json::object(),
       false,
       Kind::EncodeFailed,
       "the note name must not be empty",
       {}},
      {"test.note:1#stray",
       Json::object(),
       false,
       Kind::EncodeFailed,
       "the action encoded a other.action operation where the action declares test.action",
       {}},
      {"test.note:1#throw",
       Json::object(),
       false,
       Kind::EncodeFailed,
       "encoding Throw failed: boom",
       {}},
      {"test.note:1#fail", Json::object(), false, Kind::ApplyFailed, "the note is locked", {}},
      {"test.note:1#crash",
       Json::object(),
       false,
       Kind::ApplyFailed,
       "applying test.action failed: applier bug",
       {}},
      {"test.note:1#analyze",
       Json::object(),
       false,
       Kind::Unavailable,
       "Analyze is unavailable right now: No model is ready.",
       {}},
  };
  const std::vector<Resource> resources = catalogue();
  for (const Case& c : cases) {
    std::vector<Recorded> seen;
    ActionRegistry registry = registry_recording(seen);
    // A fresh registry and transport per case, so seen and applied() hold only what this one
    // invocation did.
    LocalTransport transport(registry);
    crdt::Document doc;
    // The confirmed call differs only in passing confirmation. The pin case with a "confirm"
    // argument shows that confirmation cannot be passed as an argument.
    auto result = c.confirmed ? door::invoke_json_confirmed(doc, resources, c.operation, "claude",
                                                            c.arguments, transport)
                              : door::invoke_json(doc, resources, c.operation, "claude",
                                                  c.arguments, transport);
    SCOPED_TRACE(c.operation);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, *c.error);
      EXPECT_EQ(result.error().display_text(), c.message);
      // Every error carries the operation id exactly as requested.
      EXPECT_EQ(result.error().operation_id, c.operation);
      EXPECT_TRUE(seen.empty());
      // On every refusal nothing reached the applier or the transport.
      EXPECT_TRUE(transport.applied().empty());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().display_text();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].payload, c.applied_payload);
    EXPECT_EQ(seen[0].actor, "claude");
    EXPECT_EQ(result->operation_id, c.operation);
    EXPECT_EQ(result->kind, "test.action");
    EXPECT_EQ(result->output.resources, std::vector<std::string>{"pelm.content:abc"});
    ASSERT_EQ(transport.applied().size(), 1u);
    // The transport records the same invocation the result returns, so an outcome can be matched
    // to its applied record.
    EXPECT_EQ(transport.applied()[0].invocation, result->invocation);
  }
}

TEST(DoorTest, ErrorsCarryWhatFailed) {
  std::vector<Recorded> seen;
  ActionRegistry registry = registry_recording(seen);
  LocalTransport transport(registry);
  crdt::Document doc;
  const std::vector<Resource> resources = catalogue();
  // A number where the text parameter expects a string is refused before encoding, with a
  // structured ArgError of kind WrongType.
  auto args =
      door::invoke_json(doc, resources, "test.note:1#rename", "a", Json{{"name", 3}}, transport);
  ASSERT_FALSE(args.has_value());
  ASSERT_TRUE(args.error().arg_error.has_value());
  EXPECT_EQ(args.error().arg_error->kind, ArgError::Kind::WrongType);
  auto refused =
      door::invoke_json(doc, resources, "test.note:1#refuse", "a", Json::object(), transport);
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(refused.error().action_error.has_value());
  EXPECT_EQ(refused.error().action_error->kind, "pelm.invalid_arguments");
}

TEST(DoorTest, RefusedApplierLeavesNoPendingEdits) {
  crdt::Document doc;
  ActionRegistry registry;
  // The applier writes one op and confirms it is pending before refusing, so the door's rollback
  // is tested against a real pending edit. The other two error kinds would show up if that setup
  // went wrong.
  ASSERT_TRUE(registry
                  .add("test.action",
                       [](crdt::Document& d, const EncodedAction&,
                          const Invocation&) -> Expected<ActionOutput, ActionError> {
                         // The first half of an edit is written, then the applier refuses.
                         auto put =
                             d.put(crdt::ObjId::root(), "half", crdt::Scalar(std::string("x")));
                         if (!put) return std::unexpected(ActionError{"put-failed", "", {}});
                         if (d.pending_ops() == 0)
                           return std::unexpected(ActionError{"nothing-pending", "", {}});
                         return std::unexpected(ActionError::invalid_arguments("second half"));
                       })
                  .has_value());
  Resource r("test.doc", "test.doc", "Doc");
  r.with_action(ActionSpec::fixed("edit", "Edit", act("edit")));
  std::vector<Resource> resources = {r};
  LocalTransport transport(registry);
  auto result = door::invoke_json(doc, resources, "test.doc#edit", "a", Json::object(), transport);
  ASSERT_FALSE(result.has_value());
  ASSERT_TRUE(result.error().action_error.has_value());
  EXPECT_EQ(result.error().action_error->kind, "pelm.invalid_arguments");
  EXPECT_EQ(result.error().display_text(), "second half");
  // After the refusal the half-written edit is discarded: no ops are pending, and the lookup of
  // "half" succeeds but finds no value.
  EXPECT_EQ(doc.pending_ops(), 0u);
  auto half = doc.get(crdt::ObjId::root(), "half");
  ASSERT_TRUE(half.has_value());
  EXPECT_FALSE(half->has_value());
}

TEST(SurveyTest, FlattensTreesInPreOrderWithEveryDescriptorField) {
  // A tree three levels deep, with a count resource that has no actions and actions added both
  // before and after children.
  Resource library("photos.library", "photos.library", "Photo library");
  Resource albums("photos.albums", "photos.albums", "Albums");
  Resource album("photos.album:holiday", "photos.album", "Holiday");
  album.with_action(ActionSpec::fixed("open", "Open album", {"photos.operation", "ViewAlbum"}))
      .with_action(ActionSpec::encoded("set-membership", "Set album membership", "photos.action",
                                       [](const ActionArgs&) -> Encoded { return act("m"); })
                       .with_description("Replace this album's photograph membership")
                       .with_params({ActionParam::array("photo_ids", "ids").required()},
                                    "JSON array of ids"));
  albums.with_child(Resource("photos.albums#count", "photos.count", "1 album"))
      .with_child(std::move(album))
      .with_action(ActionSpec::fixed("open", "View albums", {"photos.operation", "ViewAlbums"}));
  library.with_action(ActionSpec::fixed("open", "View photo library", {"photos.operation", "L"}))
      .with_child(std::move(albums))
      .with_action(ActionSpec::encoded("post", "Post message", "photos.action",
                                       [](const ActionArgs&) -> Encoded { return act("p"); })
                       .with_text_input("Message", "type a message…"))
      .with_child(Resource("photos.places", "photos.places", "Places")
                      .with_action(
                          ActionSpec::encoded("place-image", "Place image", "photos.action",
                                              [](const ActionArgs&) -> Encoded { return act("i"); })
                              .with_content_input("Image content", "content hash")));
  Resource image("photos.image:abc", "photos.image", "IMG_1.jpg");
  image.with_action(ActionSpec::fixed("view", "View photograph", {"photos.operation", "View"})
                        .unavailable("busy", "Not now."));
  // The image root comes first, so its action leads the listing ahead of the whole library tree.
  std::vector<Resource> roots = {image, library};

  // survey walks each root in order, listing a resource's own actions before its children's
  // whatever order they were added in. Resources with no actions, such as the count, add nothing.
  std::vector<ActionDescriptor> listing = door::survey(roots);
  std::vector<std::string> ids;
  for (const ActionDescriptor& d : listing) ids.push_back(d.operation_id());
  EXPECT_EQ(ids, (std::vector<std::string>{
                     "photos.image:abc#view",
                     "photos.library#open",
                     "photos.library#post",
                     "photos.albums#open",
                     "photos.album:holiday#open",
                     "photos.album:holiday#set-membership",
                     "photos.places#place-image",
                 }));

  // An unavailable action is still listed with its reason, and its photos.operation kind gives the
  // presentation contract.
  const ActionDescriptor& view = listing[0];
  EXPECT_EQ(view.resource_kind, "photos.image");
  EXPECT_EQ(view.resource_label, "IMG_1.jpg");
  EXPECT_EQ(view.action_label, "View photograph");
  EXPECT_EQ(view.unavailable, (Unavailability{"busy", "Not now."}));
  EXPECT_EQ(view.contract, ActionContract::for_presentation());
  EXPECT_FALSE(view.input_kind.has_value());
  EXPECT_FALSE(view.consumes_content());

  // with_text_input adds one optional parameter named "value" and sets input_kind to "text",
  // without consuming content.
  const ActionDescriptor& post = listing[2];
  ASSERT_EQ(post.params.size(), 1u);
  EXPECT_EQ(post.params[0].name(), "value");
  EXPECT_FALSE(post.params[0].is_required());
  EXPECT_EQ(post.input_kind, "text");
  EXPECT_FALSE(post.consumes_content());

  // with_params keeps the given parameter name and sets no input kind; the photos.action kind
  // gives the change contract.
  const ActionDescriptor& members = listing[5];
  EXPECT_EQ(members.description, "Replace this album's photograph membership");
  ASSERT_EQ(members.params.size(), 1u);
  EXPECT_EQ(members.params[0].name(), "photo_ids");
  EXPECT_EQ(members.contract, ActionContract::for_change());
  EXPECT_FALSE(members.input_kind.has_value());

  // with_content_input adds one required parameter and marks the action as consuming content.
  const ActionDescriptor& place = listing[6];
  EXPECT_TRUE(place.consumes_content());
  ASSERT_EQ(place.params.size(), 1u);
  EXPECT_TRUE(place.params[0].is_required());
  EXPECT_TRUE(door::survey({}).empty());
}

TEST(RegistryTest, RefusesEmptyAndDuplicateKinds) {
  // add refuses a duplicate kind, an empty kind and an empty Applier, and a refused add leaves the
  // registry unchanged. So kinds lists just the two accepted, and find gives null for any kind
  // never registered.
  ActionRegistry registry;
  Applier ok = [](crdt::Document&, const EncodedAction&,
                  const Invocation&) -> Expected<ActionOutput, ActionError> {
    return ActionOutput{};
  };
  EXPECT_TRUE(registry.add("chat.action", ok).has_value());
  EXPECT_TRUE(registry.add("photos.action", ok).has_value());
  EXPECT_FALSE(registry.add("chat.action", ok).has_value());
  EXPECT_FALSE(registry.add("", ok).has_value());
  EXPECT_FALSE(registry.add("x.action", Applier{}).has_value());
  EXPECT_EQ(registry.kinds(), (std::vector<std::string>{"chat.action", "photos.action"}));
  EXPECT_NE(registry.find("photos.action"), nullptr);
  EXPECT_EQ(registry.find("photos.operation"), nullptr);
}

TEST(OutcomeTest, ContentHashOnlyForContentResources) {
  // Only the exact lowercase "pelm.content:" prefix counts, and the rest after it becomes the
  // hash, further colons included. An empty rest, or one holding a space or newline, gives no
  // hash.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"pelm.content:3f7a9c", "3f7a9c"},
      {"pelm.content:sha256:ab", "sha256:ab"},
      {"pelm.content:", std::nullopt},
      {"pelm.content:ab cd", std::nullopt},
      {"pelm.content:ab\n", std::nullopt},
      {"pelm.contents:ab", std::nullopt},
      {"photos.photo:ab", std::nullopt},
      {"PELM.CONTENT:ab", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [id, hash] : cases) EXPECT_EQ(outcome::content_hash(id), hash) << id;
}

TEST(InvocationIdTest, FreshIdsDifferAndParseBack) {
  // 100 fresh ids must all differ, each must parse back from its text form, and text that is not a
  // UUID gives nullopt.
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(InvocationId::create().to_string());
  EXPECT_EQ(seen.size(), 100u);
  InvocationId id = InvocationId::create();
  EXPECT_EQ(InvocationId::parse(id.to_string()), id);
  EXPECT_EQ(InvocationId::parse("not-a-uuid"), std::nullopt);
}

}  // namespace
}  // namespace pelm::actions
