/*
 * Tests the photos catalogue: a document holding a photo library, or an image open in the editor,
 * is turned into a tree of resources, and the tests check their ids, kinds, labels, order, size
 * limits, actions and action contracts. The small helpers search and summarise that tree. They
 * walk only what `resources` returns, so each check reflects the document state at the moment the
 * catalogue was built. Further tests cover the local image-model checks, the message bundle, and
 * binding JSON arguments and applying them through the door with a local transport.
 */
#include "pelm/photos/catalogue.hpp"

#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "pelm/actions/door.hpp"

namespace pelm::photos {
namespace {

using namespace testing;
using actions::ActionSpec;
using actions::Resource;

// Builds a fresh document authored by "alice" and saves the library with an empty library as the
// prior state, then commits so the catalogue reads the photos. EXPECT_TRUE is used because gtest's
// ASSERT macros cannot appear in a function that returns a value.
crdt::Document library_with(const std::vector<LibraryPhoto>& photos) {
  crdt::Document doc("alice");
  PhotoLibrary library;
  library.photos = photos;
  EXPECT_TRUE(save(doc, PhotoLibrary{}, library));
  doc.commit();
  return doc;
}

// With the default-constructed reader no usable profile is found, so the image-analysis actions
// come out unavailable, as LocalVisionAvailability shows; passing a reader that returns a ready
// profile makes them available.
std::vector<Resource> catalogue(const crdt::Document& doc, const ProfileReader& reader = {}) {
  return resources(actions::CatalogueContext{}, doc, reader);
}

// Depth-first, parent before children; returns the first resource with the id, or nullptr. The
// pointer points into r's tree, so the tests keep the root vector in a named variable for as long
// as they use it.
const Resource* find(const Resource& r, std::string_view id) {
  if (r.id() == id) return &r;
  for (const auto& c : r.children())
    if (const auto* f = find(c, id)) return f;
  return nullptr;
}
// First action with the id, or nullptr; the tests also use the result as a presence check.
const ActionSpec* action(const Resource& r, std::string_view id) {
  for (const auto& a : r.actions())
    if (a.id() == id) return &a;
  return nullptr;
}
std::vector<std::string> action_ids(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& a : r.actions()) out.push_back(a.id());
  return out;
}
std::vector<std::string> child_kinds(const Resource& r) {
  std::vector<std::string> out;
  for (const auto& c : r.children()) out.push_back(c.kind());
  return out;
}
// Counts direct children only, not deeper descendants; each match adds one through the
// bool-to-integer conversion.
std::size_t count_kind(const Resource& r, std::string_view kind) {
  std::size_t n = 0;
  for (const auto& c : r.children()) n += c.kind() == kind;
  return n;
}
// Reads the label of the first direct child of kind "photos.count". The sentinel makes a missing
// count show up as a readable mismatch instead of a crash.
std::string count_of(const Resource& r) {
  for (const auto& c : r.children())
    if (c.kind() == "photos.count") return c.label();
  return "(no count)";
}

// With no photograph selected the library is the only root. Once one is selected the image root
// comes first and the library last, which is why other tests take the library with back().
TEST(PhotosCatalogue, RootsFollowTheOpenPhotograph) {
  crdt::Document doc = library_with({photo(0), photo(1)});
  auto roots = catalogue(doc);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].id(), "photos.library");
  EXPECT_EQ(roots[0].label(), "Photo library");

  must_apply(doc, action::SelectPhoto{id_of(1)});
  roots = catalogue(doc);
  ASSERT_EQ(roots.size(), 2u);
  Resource img = roots[0];
  // The image id is built from the photograph's content, while an image opened without content is
  // named by its path (see the next test).
  EXPECT_EQ(img.id(), "photos.image:" + content_of(1));
  EXPECT_EQ(img.kind(), "photos.image");
  EXPECT_EQ(img.label(), "1.jpg");
  ASSERT_EQ(img.children().size(), 1u);
  EXPECT_EQ(img.children()[0].id(), img.id() + "#size");
  EXPECT_EQ(img.children()[0].label(), "640 x 480 pixels");
  EXPECT_EQ(action_ids(img),
            (std::vector<std::string>{"view", "rotate-right", "rotate-left", "crop", "open", "copy",
                                      "share-reference", "export-edited-content", "save"}))
      << "no reset while the edits are untouched";
  EXPECT_EQ(action(img, "export-edited-content")->contract().result,
            actions::ContractResult::resource("pelm.content"));

  // The first edit sets the whole region and 4 % 4 = 0 quarters. The second crops to 0.1..0.9 with
  // one quarter turn, so the edits are no longer untouched and "reset" appears.
  must_apply(doc, action::SetEdits{{0, 0, 1, 1}, 4 % 4});
  must_apply(doc, action::SetEdits{{0.1, 0, 0.9, 1}, 1});
  img = catalogue(doc)[0];
  ASSERT_TRUE(action(img, "reset"));
  // Rotation is encoded relative to the current edits: from 1 quarter, right gives 1 + 1 = 2 and
  // left gives 1 - 1 = 0.
  auto right = action(img, "rotate-right")->encode({});
  EXPECT_EQ(std::get<action::SetEdits>(*action_from_json(right->payload)).rotate_quarters, 2);
  auto left = action(img, "rotate-left")->encode({});
  EXPECT_EQ(std::get<action::SetEdits>(*action_from_json(left->payload)).rotate_quarters, 0);

  must_apply(doc, action::RemovePhoto{id_of(1)});
  EXPECT_EQ(catalogue(doc).size(), 1u) << "a removed open photograph leaves root image null";
}

// The last OpenImage field is nullopt, so the image has no content id. The resource falls back to
// its path and offers no export of edited content.
TEST(PhotosCatalogue, ImageWithoutContentIsNamedByPathAndCannotExport) {
  crdt::Document doc("alice");
  ASSERT_TRUE(open_in_editor(doc, OpenImage{"/a.png", "a.png", 2, 3, std::nullopt}));
  doc.commit();
  auto roots = catalogue(doc);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].id(), "photos.image:/a.png");
  EXPECT_FALSE(action(roots[0], "export-edited-content"));
}

// 49 photographs; tags cycle over i % 25, giving 25 distinct tags "tag 100".."tag 124", and people
// cycle over i % 24, giving 24 distinct persons.
TEST(PhotosCatalogue, LibraryChildrenInOrderWithTheirLimits) {
  std::vector<LibraryPhoto> photos;
  for (int i = 0; i < 49; ++i) {
    LibraryPhoto p = photo(i);
    p.tags = {"tag " + std::to_string(100 + i % 25)};
    p.people = {"Person " + std::to_string(i % 24)};
    photos.push_back(std::move(p));
  }
  crdt::Document doc = library_with(photos);
  const Resource lib = catalogue(doc).back();
  auto kinds = child_kinds(lib);
  ASSERT_GE(kinds.size(), 6u);
  // The six section nodes lead the library's children, and the photographs follow from index 6.
  EXPECT_EQ(
      std::vector<std::string>(kinds.begin(), kinds.begin() + 6),
      (std::vector<std::string>{"photos.library-analysis", "photos.favorites", "photos.albums",
                                "photos.places", "photos.people", "photos.timeline"}));
  // At most 48 photographs are listed, so one of the 49 is left out.
  EXPECT_EQ(count_kind(lib, "photos.photo"), 48u);
  EXPECT_EQ(lib.children()[6].id(), id_of(0)) << "photographs in library order";
  EXPECT_EQ(count_kind(lib, "photos.tag"), 24u) << "25 tags, 24 listed";
  EXPECT_EQ(count_kind(lib, "photos.person"), 24u) << "exactly 24 persons, all listed";
  // "tag 100" is carried by i = 0 and i = 25, hence 2 photographs. Tags are listed in ascending
  // order and capped at 24, so "tag 124", the 25th, is the one dropped.
  const Resource* first_tag = find(lib, label_id(LabelKind::Tag, "tag 100"));
  ASSERT_TRUE(first_tag);
  EXPECT_EQ(count_of(*first_tag), "2 photographs");
  EXPECT_FALSE(find(lib, label_id(LabelKind::Tag, "tag 124"))) << "labels in ascending order";
  EXPECT_EQ(count_of(*find(lib, "photos.people")), "24 approved people");
  EXPECT_EQ(find(lib, "photos.people")->children()[0].id(), "photos.people#approved-count");
  EXPECT_EQ(action_ids(lib),
            (std::vector<std::string>{"open", "import", "import-directory", "reindex-directory",
                                      "create-album", "set-favorites", "set-metadata-batch"}));
}

// Each photograph gets its own day. Years are 2020 + i / 24, months 1 + (i / 2) % 12 and days 1 +
// i % 2: i = 0 gives 2020-01-01, i = 1 gives 2020-01-02, and i = 2 gives 2020-02-01, so pairs
// share a month.
TEST(PhotosCatalogue, TimelineListsAtMost24MonthsAnd48Days) {
  std::vector<LibraryPhoto> photos;
  for (int i = 0; i < 60; ++i) {
    LibraryPhoto p = photo(i);
    char day[16];
    std::snprintf(day, sizeof day, "%04d-%02d-%02d", 2020 + i / 24, 1 + (i / 2) % 12, 1 + i % 2);
    p.captured_at = std::string(day) + "T10:00Z";
    photos.push_back(std::move(p));
  }
  // The written date is 2019-01-01 although the instant is 2018-12-31 in UTC. The expectations
  // below find month 2019-01 and day 2019-01-01, so grouping follows the recorded local date. This
  // also makes 2019-01 the earliest month, which must survive the 24-month cap.
  photos[0].captured_at = "2019-01-01T00:00:00+01:00";
  crdt::Document doc = library_with(photos);
  const auto roots = catalogue(doc);
  const Resource* timeline = find(roots.back(), "photos.timeline");
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->label(), "Timeline");
  EXPECT_EQ(count_of(*timeline), "60 photographs");
  EXPECT_EQ(count_kind(*timeline, "photos.timeline.month"), 24u) << "30 months recorded";
  EXPECT_EQ(count_kind(*timeline, "photos.timeline.day"), 48u) << "60 days recorded";
  const Resource* month = find(*timeline, "photos.timeline:month:2019-01");
  ASSERT_TRUE(month) << "months ascending: the earliest first";
  EXPECT_EQ(count_of(*month), "1 photographs");
  const ActionSpec* open = action(*month, "open");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->label(), "Open month in timeline");
  EXPECT_EQ(open->description(), "Jump to this recorded capture month in the timeline.");
  // The open action of a month encodes a ViewTimeline request anchored at that month.
  EXPECT_EQ(json::dump(open->encode({})->payload),
            R"({"ViewTimeline":{"anchor":{"Month":{"month":"2019-01"}}}})");
  EXPECT_EQ(action(*timeline, "open")->label(), "Open timeline");
  EXPECT_TRUE(find(*timeline, "photos.timeline:day:2019-01-01"));
}

// The plain photograph has no favourite, folder, people, location or analysis; the rich one has
// all of them. The tests compare which children and actions each state adds.
TEST(PhotosCatalogue, PhotographActionsAndChildrenFollowItsState) {
  LibraryPhoto plain = photo(0);
  LibraryPhoto rich = photo(1);
  rich.favorite = true;
  rich.folder = "Trips";
  rich.people = {"Ann", "Bo"};
  rich.location = PhotoLocation{1, 2, std::nullopt, {"exif", "shared"}};
  ImageAnalysis a;
  a.ocr_text = std::string(1000, 'x');
  // Model and model revision are empty strings here; the provenance labels below render them as
  // "Not recorded".
  a.provenance = AnalysisProvenance{"local-ocr", "tess", "", "", "eng", content_of(1), "shared"};
  a.people = {"Ann", "Bo"};
  rich.analysis = a;
  crdt::Document doc = library_with({plain, rich});
  const Resource lib = catalogue(doc).back();

  const Resource* p0 = find(lib, id_of(0));
  ASSERT_TRUE(p0);
  EXPECT_EQ(p0->label(), "/photos/0.jpg");
  EXPECT_EQ(child_kinds(*p0), std::vector<std::string>{"photos.size"});
  EXPECT_EQ(action_ids(*p0), (std::vector<std::string>{
                                 "open", "favorite", "share-reference", "set-metadata",
                                 "set-location", "recognize-text", "analyze-image", "remove"}));
  EXPECT_EQ(action(*p0, "favorite")->label(), "Favorite");
  // Selecting a photograph is declared irreversible, while toggling favourite is reversible.
  EXPECT_FALSE(action(*p0, "open")->contract().reversible) << "selecting is not reversible";
  EXPECT_TRUE(action(*p0, "favorite")->contract().reversible);

  const Resource* p1 = find(lib, id_of(1));
  ASSERT_TRUE(p1);
  EXPECT_EQ(child_kinds(*p1), (std::vector<std::string>{"photos.size", "photos.metadata",
                                                        "photos.analysis", "photos.location"}));
  // A location adds "view-place" at the front and "clear-location", and an analysis adds
  // "remove-analysis".
  EXPECT_EQ(action_ids(*p1),
            (std::vector<std::string>{
                "view-place", "open", "favorite", "share-reference", "set-metadata", "set-location",
                "clear-location", "recognize-text", "analyze-image", "remove-analysis", "remove"}));
  const ActionSpec* favorite = action(*p1, "favorite");
  EXPECT_EQ(favorite->label(), "Remove favorite");
  // The favourite action encodes the opposite of the current state: the rich photo is a favourite,
  // so it sends false.
  EXPECT_EQ(std::get<action::SetFavorite>(*action_from_json(favorite->encode({})->payload)),
            (action::SetFavorite{id_of(1), false}));
  EXPECT_EQ(find(*p1, id_of(1) + "#metadata")->label(),
            "Folder: Trips · People: Ann, Bo · Place: Shared location");
  EXPECT_EQ(find(*p1, id_of(1) + "#location")->label(),
            "Shared location · explicitly shared from exif");
  EXPECT_EQ(action(*p1, "clear-location")->contract().risk, actions::Risk::Destructive);
  EXPECT_TRUE(action(*p1, "clear-location")->contract().reversible);

  const std::string analysis = id_of(1) + "#analysis";
  const Resource* text = find(*p1, analysis + "/ocr/text");
  ASSERT_TRUE(text);
  // 1000 ASCII characters split into 480-byte parts give 480 + 480 + 40, hence 3 parts and a last
  // part of 40 characters.
  EXPECT_EQ(text->label(), "Recognized text · 1000 characters · 3 parts");
  ASSERT_EQ(text->children().size(), 3u);
  EXPECT_EQ(text->children()[1].id(), analysis + "/ocr/text/1");
  EXPECT_EQ(text->children()[1].kind(), "photos.analysis.ocr.text.part");
  EXPECT_EQ(text->children()[2].label().size(), 40u);
  // People and pets nodes exist even when empty, as "0 pets" shows. Only the OCR component carries
  // provenance here, so there is no vision provenance node.
  EXPECT_EQ(find(*p1, analysis + "/vision/people")->label(), "2 persons");
  EXPECT_EQ(find(*p1, analysis + "/vision/pets")->label(), "0 pets");
  EXPECT_EQ(find(*p1, analysis + "/vision/people/1")->label(), "Bo");
  EXPECT_FALSE(find(*p1, analysis + "/vision/provenance")) << "no vision component";
  const Resource* provenance = find(*p1, analysis + "/ocr/provenance");
  ASSERT_TRUE(provenance);
  EXPECT_EQ(provenance->label(), "OCR provenance");
  std::vector<std::string> labels;
  for (const auto& c : provenance->children()) labels.push_back(c.label());
  EXPECT_EQ(labels,
            (std::vector<std::string>{"source: local-ocr", "engine: tess", "Model: Not recorded",
                                      "Model revision: Not recorded", "language: eng",
                                      "content: " + content_of(1), "scope: shared"}));
  EXPECT_EQ(provenance->children()[2].id(), analysis + "/ocr/provenance/model");
  EXPECT_EQ(provenance->children()[2].kind(), "photos.analysis.provenance.model");
}

TEST(PhotosCatalogue, TextPartsCutAtCharacterBoundaries) {
  LibraryPhoto p = photo(0);
  ImageAnalysis a;
  // "é" takes two bytes in UTF-8, bytes 479 and 480. The string is therefore 482 bytes but 481
  // characters.
  a.description = std::string(479, 'a') + "é" + "b";  // é would straddle byte 480
  p.analysis = a;
  crdt::Document doc = library_with({p});
  const auto roots = catalogue(doc);
  const Resource* d = find(roots.back(), id_of(0) + "#analysis/vision/description");
  ASSERT_TRUE(d);
  // The label counts characters, not bytes. The first part stops at 479 bytes rather than
  // splitting "é", and the rest, "éb", forms the second part.
  EXPECT_EQ(d->label(), "Description · 481 characters · 2 parts");
  EXPECT_EQ(d->children()[0].label(), std::string(479, 'a'));
  EXPECT_EQ(d->children()[1].label(), "éb");
}

// The first two locations differ only by 0.00001 degrees of latitude and share the name London.
// The third has no name.
TEST(PhotosCatalogue, PlacesAlbumsAndFavoritesCount) {
  std::vector<LibraryPhoto> photos = {photo(0), photo(1), photo(2)};
  photos[0].location = PhotoLocation{51.5, -0.12, std::string("London"), {}};
  photos[1].location = PhotoLocation{51.50001, -0.12, std::string("London"), {}};
  photos[2].location = PhotoLocation{10, 10, std::nullopt, {}};
  photos[2].favorite = true;
  crdt::Document doc = library_with(photos);
  must_apply(doc, action::SaveAlbum{"photos.album:uk", "UK", {id_of(0), id_of(1)}, true});
  const Resource lib = catalogue(doc).back();
  const Resource* places = find(lib, "photos.places");
  EXPECT_EQ(count_of(*places), "3 located photographs");
  // The place key scales coordinates by 10 000, so 51.5 and 51.50001 both give 515000 and -0.12
  // gives -1200, and the two London photos group together. The name follows the last colon and is
  // empty when missing.
  const Resource* london = find(lib, place_id("515000:-1200:London"));
  ASSERT_TRUE(london);
  EXPECT_EQ(london->label(), "London");
  EXPECT_EQ(count_of(*london), "2 photographs");
  EXPECT_EQ(find(lib, place_id("100000:100000:"))->label(), "Shared location");
  EXPECT_EQ(count_of(*find(lib, "photos.favorites")), "1 photographs");
  const Resource* albums = find(lib, "photos.albums");
  EXPECT_EQ(count_of(*albums), "1 album");
  const Resource* uk = find(lib, "photos.album:uk");
  ASSERT_TRUE(uk);
  EXPECT_EQ(count_of(*uk), "2 photographs");
  EXPECT_EQ(action_ids(*uk),
            (std::vector<std::string>{"open", "remove", "rename", "set-membership", "save"}));
  EXPECT_EQ(action(*uk, "remove")->contract().risk, actions::Risk::Destructive);
}

// A photograph is selected, so roots[0] is the image resource and roots.back() is the library. The
// pointers below stay valid because roots outlives them.
TEST(PhotosCatalogue, ContractsOfRequests) {
  crdt::Document doc = library_with({photo(0)});
  must_apply(doc, action::SelectPhoto{id_of(0)});
  auto roots = catalogue(doc);
  const Resource& lib = roots.back();
  struct Case {
    const Resource* resource;
    std::string_view action;
    std::vector<std::string> tags;
    std::string_view text;
    actions::HostAccess host;
  };
  // Four recurring contract texts. Presentation reads and is idempotent. Job writes and runs in
  // the background, cancellable, at most once. Quick and file differ only in retry: Idempotent
  // versus AtMostOnce.
  const std::string presentation =
      "permission=Read; risk=None; confirmation=None; retry=Idempotent; reversible=false; "
      "execution=Immediate; result=None";
  const std::string job =
      "permission=Write; risk=Low; confirmation=None; retry=AtMostOnce; reversible=false; "
      "execution=Background { cancellable: true }; result=Job";
  const std::string quick =
      "permission=Write; risk=Low; confirmation=None; retry=Idempotent; reversible=false; "
      "execution=Immediate; result=None";
  const std::string file =
      "permission=Write; risk=Low; confirmation=None; retry=AtMostOnce; reversible=false; "
      "execution=Immediate; result=None";
  const Resource* photo_r = find(lib, id_of(0));
  const Resource* people = find(lib, "photos.people");
  const Resource* analysis = find(lib, "photos.library-analysis");
  const Case cases[] = {
      {&lib, "open", {"device-local", "presentation"}, presentation, actions::HostAccess::None},
      {analysis,
       "open",
       {"device-local", "presentation", "local-analysis"},
       presentation,
       actions::HostAccess::None},
      {analysis,
       "pause",
       {"device-local", "local-analysis", "job-control"},
       quick,
       actions::HostAccess::None},
      {analysis,
       "analyze-library",
       {"device-local", "privacy-sensitive", "local-analysis", "explicit-share"},
       job,
       actions::HostAccess::None},
      {people,
       "scan-local-library",
       {"device-local", "privacy-sensitive", "local-analysis", "biometric", "explicit-consent",
        "not-shared"},
       job,
       actions::HostAccess::None},
      {people,
       "manage-recognition",
       {"device-local", "privacy-sensitive", "signed-model", "settings-route"},
       quick,
       actions::HostAccess::None},
      {&lib,
       "import",
       {"device-local", "filesystem", "portal", "sensitive-path"},
       file,
       actions::HostAccess::Filesystem},
      {&lib,
       "import-directory",
       {"device-local", "filesystem", "portal", "sensitive-path", "bounded-index"},
       file,
       actions::HostAccess::Filesystem},
      {&roots[0],
       "export-edited-content",
       {"device-local", "filesystem", "portal", "sensitive-path"},
       "permission=Write; risk=Low; confirmation=None; retry=Idempotent; reversible=false; "
       "execution=Immediate; result=Resource { resource_kind: \"pelm.content\" }",
       actions::HostAccess::None},
      {&roots[0], "copy", {"device-local", "clipboard"}, quick, actions::HostAccess::None},
      {photo_r,
       "recognize-text",
       {"device-local", "privacy-sensitive", "local-analysis", "explicit-share"},
       job,
       actions::HostAccess::None},
  };
  // ASSERT stops at the first missing resource or action. The streamed id#action names which case
  // failed, and each EXPECT names the action.
  for (const auto& c : cases) {
    ASSERT_TRUE(c.resource);
    const ActionSpec* a = action(*c.resource, c.action);
    ASSERT_TRUE(a) << c.resource->id() << "#" << c.action;
    EXPECT_EQ(a->contract().tags, c.tags) << c.action;
    EXPECT_EQ(actions::contract_text(a->contract()), c.text) << c.action;
    EXPECT_EQ(a->contract().host_access, c.host) << c.action;
  }
}

// Built to pass every check in local_vision_problem: local settings on, a loopback http endpoint,
// and a selected model that is listed, ready and has a 40-hex-digit revision.
gateway::ProviderProfile ready_profile() {
  gateway::ProviderProfile p;
  p.id = "local";
  p.endpoint = "http://127.0.0.1:8080/v1/chat/completions";
  p.local.enabled = true;
  p.image_analysis_model = "vision";
  p.models = {{"other", "", false, std::nullopt},
              {"vision", "", true, " " + std::string(40, 'a') + " "}};
  return p;
}

TEST(PhotosCatalogue, LocalVisionAvailability) {
  EXPECT_EQ(local_vision_problem(nullptr), "there is no active provider profile");
  auto ready = ready_profile();
  EXPECT_EQ(local_vision_problem(&ready), std::nullopt);
  struct Case {
    std::string_view what;
    void (*change)(gateway::ProviderProfile&);
    std::string_view problem;
  };
  const Case cases[] = {
      {"local settings off", [](auto& p) { p.local.enabled = false; },
       "the active profile's local-model settings do not hold"},
      {"ftp endpoint", [](auto& p) { p.endpoint = "ftp://127.0.0.1/x"; },
       "the endpoint is not an http or https URL"},
      {"not a URL", [](auto& p) { p.endpoint = "localhost:8080"; },
       "the endpoint is not an http or https URL"},
      {"user info", [](auto& p) { p.endpoint = "http://me:pw@localhost:8080/"; },
       "the endpoint carries a user name or password"},
      {"remote host", [](auto& p) { p.endpoint = "https://models.example.com/v1"; },
       "the endpoint is not on this machine's loopback interface"},
      {"128.0.0.1", [](auto& p) { p.endpoint = "http://128.0.0.1/"; },
       "the endpoint is not on this machine's loopback interface"},
      {"no image model", [](auto& p) { p.image_analysis_model.reset(); },
       "the profile selects no image-analysis model"},
      {"unknown image model", [](auto& p) { p.image_analysis_model = "gone"; },
       "the selected image-analysis model is not among the profile's models"},
      {"not ready", [](auto& p) { p.models[1].ready = false; },
       "the selected image-analysis model is not marked ready"},
      {"no revision", [](auto& p) { p.models[1].revision.reset(); },
       "the selected image-analysis model has no 40 or 64 hex-digit revision"},
      {"revision of 39", [](auto& p) { p.models[1].revision = std::string(39, 'a'); },
       "the selected image-analysis model has no 40 or 64 hex-digit revision"},
      {"revision not hex", [](auto& p) { p.models[1].revision = std::string(64, 'g'); },
       "the selected image-analysis model has no 40 or 64 hex-digit revision"},
  };
  // Each case starts from a fresh ready profile and breaks one thing, so the expected problem is
  // attributable to that single change.
  for (const auto& c : cases) {
    auto profile = ready_profile();
    c.change(profile);
    EXPECT_EQ(local_vision_problem(&profile), std::optional<std::string>(c.problem)) << c.what;
  }
  for (std::string_view host :
       {"http://localhost:1/", "https://LOCALHOST/", "http://[::1]:8/", "http://127.8.9.10/"}) {
    auto profile = ready_profile();
    profile.endpoint = host;
    EXPECT_EQ(local_vision_problem(&profile), std::nullopt) << host;
  }

  LibraryPhoto p = photo(0);
  ImageAnalysis a;
  a.description = "d";
  p.analysis = a;
  crdt::Document doc = library_with({p});
  // The default reader yields no profile, so analysis is offered but marked unavailable with a
  // reason code. Its description is prefixed with "Unavailable:", and the vision refresh is
  // blocked as well.
  auto unavailable = catalogue(doc);
  const Resource* photo_r = find(unavailable.back(), id_of(0));
  const ActionSpec* analyze = action(*photo_r, "analyze-image");
  ASSERT_TRUE(analyze->unavailability());
  EXPECT_EQ(analyze->unavailability()->reason, "local_vision_unavailable");
  EXPECT_EQ(analyze->description(),
            "Unavailable: No verified local image-analysis model is ready. Install and start one "
            "in Settings.");
  EXPECT_TRUE(action(*find(unavailable.back(), id_of(0) + "#analysis/vision"), "refresh")
                  ->unavailability());
  // A lambda returning an optional profile serves as the reader; with a ready profile the action
  // loses its unavailability and gets its normal description.
  auto available = catalogue(doc, [] { return std::optional(ready_profile()); });
  analyze = action(*find(available.back(), id_of(0)), "analyze-image");
  EXPECT_FALSE(analyze->unavailability());
  EXPECT_EQ(analyze->description(),
            "Use the signed local model to describe this image, extract generic labels and "
            "recognize text; explicitly share only the bounded result");
}

TEST(PhotosCatalogue, BundleResolvesEveryKey) {
  auto bundle = messages();
  ASSERT_TRUE(bundle) << bundle.error().display();
  std::size_t keys = 0;
  // The bundle source is read as newline-terminated lines of the form "key = value". Each key must
  // resolve to exactly the text after the first " = ".
  std::string_view text = message_bundle();
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    std::string key(line.substr(0, line.find(" = ")));
    auto found = bundle->lookup(key);
    ASSERT_TRUE(found) << key;
    EXPECT_EQ(*found, line.substr(line.find(" = ") + 3));
    ++keys;
  }
  // The bundle holds 49 entries, and an unknown key resolves to nothing.
  EXPECT_EQ(keys, 49u);
  EXPECT_EQ(*bundle->lookup("photos-crop-noop"),
            "Zoom in first — cropping to the whole photograph would change nothing");
  EXPECT_FALSE(bundle->lookup("photos-unknown"));
}

TEST(PhotosCatalogue, ArgumentsBindAndApplyThroughTheDoor) {
  crdt::Document doc = library_with({photo(0), photo(1)});
  actions::ActionRegistry registry;
  ASSERT_TRUE(register_actions(registry));
  actions::LocalTransport transport(registry);
  // The catalogue is rebuilt on every call, so each invocation sees resources for the document's
  // current state. The op is "resource-id#action-id".
  auto invoke = [&](std::string_view op, Json args) {
    auto roots = catalogue(doc);
    return actions::door::invoke_json(doc, roots, op, "alice", args, transport);
  };
  // "photos.photo:" is 13 characters, so this id is exactly 4096 characters long. One more
  // character is refused while binding; exactly 4096 binds and fails only when applied, because no
  // such photograph exists.
  const std::string id_4096 = "photos.photo:" + std::string(4096 - 13, 'a');
  auto too_long = invoke("photos.library#set-favorites",
                         {{"photo_ids", Json::array({id_4096 + "a"})}, {"favorite", true}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, actions::DoorError::Kind::InvalidArguments);
  auto edge = invoke("photos.library#set-favorites",
                     {{"photo_ids", Json::array({id_4096})}, {"favorite", true}});
  ASSERT_FALSE(edge) << "a 4096-character id binds, and the library lacks it";
  EXPECT_EQ(edge.error().kind, actions::DoorError::Kind::ApplyFailed);
  EXPECT_EQ(edge.error().action_error->message,
            "a selected photograph is no longer in the library");
  Json many = Json::array();
  for (int i = 0; i < 257; ++i) many.push_back(id_of(i));
  // Only failure is checked here; besides the count of 257, ids 2 to 256 are not in the two-photo
  // library.
  EXPECT_FALSE(invoke("photos.library#set-favorites", {{"photo_ids", many}, {"favorite", true}}));

  auto batch =
      invoke("photos.library#set-metadata-batch", {{"photo_ids", Json::array({id_of(0), id_of(1)})},
                                                   {"apply_tags", true},
                                                   {"tags", "sea, dawn"},
                                                   {"tags_mode", "add"},
                                                   {"apply_location", true},
                                                   {"latitude", 1.5},
                                                   {"longitude", 2.5},
                                                   {"place", "Pier"}});
  ASSERT_TRUE(batch) << batch.error().display_text();
  // Committed before loading, as in library_with. The tags "sea, dawn" added in "add" mode come
  // back split, trimmed and sorted as {"dawn", "sea"}.
  doc.commit();
  auto library = loaded(doc);
  EXPECT_EQ(library.photos[1].tags, (std::vector<std::string>{"dawn", "sea"}));
  EXPECT_EQ(library.photos[1].location->label, "Pier");

  // The image resource exists only while a photograph is open, so crop cannot be found until
  // "#open" selects one.
  auto crop = invoke("photos.image:" + content_of(0) + "#crop", {{"region", "0,0,1,1"}});
  EXPECT_FALSE(crop) << "no open photograph, no image resource";
  ASSERT_TRUE(invoke(id_of(0) + "#open", Json::object()));
  doc.commit();
  // The region is x, y, width, height; a width of 2 exceeds the whole photograph.
  EXPECT_FALSE(invoke("photos.image:" + content_of(0) + "#crop", {{"region", "0,0,2,1"}}))
      << "the region schema refuses a width of 2";
  ASSERT_TRUE(invoke("photos.image:" + content_of(0) + "#crop", {{"region", "0.25,0.25,0.5,0.5"}}));
  doc.commit();
  EXPECT_EQ(read_edits(doc), (Edits{{0.25, 0.25, 0.5, 0.5}, 0}));

  auto rename = invoke(
      "photos.library#create-album",
      {{"id", "photos.album:trip"}, {"name", "Trip"}, {"photo_ids", Json::array({id_of(0)})}});
  ASSERT_TRUE(rename) << rename.error().display_text();
  doc.commit();
  // Saving with only a name renames the album and leaves its members as they were.
  ASSERT_TRUE(invoke("photos.album:trip#save", {{"name", "Trip 2"}}));
  doc.commit();
  EXPECT_EQ(loaded(doc).albums[0], (Album{"photos.album:trip", "Trip 2", {id_of(0)}}))
      << "an absent photo_ids keeps the membership";
  // Recognize-text is a request to the application, and invoking it through this door fails.
  EXPECT_FALSE(invoke(id_of(0) + "#recognize-text", Json::object()))
      << "requests to the application are not performed here";
}

}  // namespace
}  // namespace pelm::photos
