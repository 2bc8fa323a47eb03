/*
 * Tests for the photos actions. They check that every action and operation variant survives a JSON
 * round trip, and that malformed JSON is refused. They check that each invalid action is refused
 * with its exact message and leaves the document unchanged. The remaining tests cover batch and
 * album size limits, label-change modes, the editor after select, import and remove, people,
 * locations, image-analysis merging, argument decoding and registry dispatch. Each test builds its
 * own document with the fixtures and applies actions to it in sequence, so later expectations
 * depend on the writes made earlier in the same test.
 */
#include "pelm/photos/actions.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "fixtures.hpp"

namespace pelm::photos {
namespace {

using namespace testing;
using actions::ActionArgs;

// Builds the consecutive ids from id_of(from) up to id_of(from + count - 1); for example, ids(0,
// 2) gives id_of(0) and id_of(1), and a count of zero or less gives an empty vector.
std::vector<std::string> ids(int from, int count) {
  std::vector<std::string> out;
  for (int i = from; i < from + count; ++i) out.push_back(id_of(i));
  return out;
}

// Applies an action that must be refused: the message, and nothing pending afterwards.
void expect_refused(crdt::Document& doc, const PhotosAction& action, std::string_view message) {
  // Committing first means pending_ops afterwards counts only what apply itself wrote, and the
  // snapshot below reflects the settled state.
  doc.commit();
  // Comparing whole saved documents catches any change, including one that pending_ops alone would
  // not show.
  auto before = doc.save();
  auto applied = apply(action, doc);
  ASSERT_FALSE(applied) << name(action) << " should be refused with: " << message;
  // Every refusal in these tests is expected to be reported as invalid arguments, never as another
  // error kind.
  EXPECT_EQ(applied.error().kind, actions::kInvalidArguments);
  EXPECT_EQ(applied.error().message, message) << name(action);
  EXPECT_EQ(doc.pending_ops(), 0u) << name(action) << " wrote before refusing";
  EXPECT_EQ(doc.save(), before);
}

ImageAnalysis ocr_result(const std::string& content, std::string text) {
  ImageAnalysis a;
  a.ocr_text = std::move(text);
  // Positional provenance: "local-ocr" is the source, the given content goes in the sixth field,
  // and the scope is "shared".
  a.provenance = AnalysisProvenance{"local-ocr", "tesseract", "", "", "eng", content, "shared"};
  return a;
}

// A vision result whose provenance names the given content, so a merge onto the photograph holding
// that content is accepted.
ImageAnalysis vision_result(const std::string& content) {
  ImageAnalysis a;
  a.description = "a dog on a beach";
  a.objects = {"beach"};
  a.pets = {"dog"};
  // Filled so the merge test can check that people from an analysis result are not stored.
  a.people = {"Ignored"};
  a.provenance = AnalysisProvenance{
      "local-vision", "pelm-vision", "vis-1", std::string(40, 'c'), "", content, "shared"};
  return a;
}

// ---- JSON forms -------------------------------------------------------------------------------

TEST(PhotosActionJson, EveryVariantRoundTrips) {
  ImageAnalysis analysis = vision_result(content_of(1));
  // An empty OCR provenance, so the round trip also has to preserve a present-but-default value.
  analysis.ocr_provenance = AnalysisProvenance{};
  // One instance of every variant, listed in declaration order. The two checks below keep this
  // list complete and ordered.
  const PhotosAction actions[] = {
      action::SetEdits{{0.1, 0.2, 0.3, 0.4}, 3},
      action::ImportPhoto{photo(1)},
      action::RefreshImportedMetadata{id_of(1), "2024-05-06",
                                      PhotoLocation{1, 2, "x", {"exif", "shared"}}},
      action::SelectPhoto{id_of(1)},
      action::RemovePhoto{id_of(1)},
      action::SetFavorite{id_of(1), true},
      action::SetFavorites{ids(0, 2), false},
      action::SetMetadata{id_of(1), "F", {"Ann"}, {"t"}, std::nullopt},
      action::SetMetadataBatch{ids(0, 1),
                               ValueChange<std::string>::set("F"),
                               {LabelsChange::Kind::Add, {"a"}},
                               {LabelsChange::Kind::Clear, {}},
                               ValueChange<std::string>::keep(),
                               ValueChange<PhotoLocation>::set({1, 2, std::nullopt, {}})},
      action::SetPersonMembership{"Ann", ids(0, 1)},
      action::RenamePerson{"Ann", "Anne"},
      action::RemovePerson{"Ann"},
      action::SetImageAnalysis{id_of(1), analysis},
      action::MergeImageAnalysis{id_of(1), analysis},
      action::SetPhotoLocation{id_of(1), {1, 2, std::nullopt, {}}},
      action::ClearPhotoLocation{id_of(1)},
      action::CreateAlbum{"photos.album:a", "A"},
      action::RenameAlbum{"photos.album:a", "B"},
      action::RemoveAlbum{"photos.album:a"},
      action::SetAlbumMembership{"photos.album:a", ids(0, 1)},
      action::SaveAlbum{"photos.album:a", "A", ids(0, 1), true},
  };
  // Adding a variant to PhotosAction without adding a case here fails this count.
  ASSERT_EQ(std::size(actions), std::variant_size_v<PhotosAction>);
  for (std::size_t i = 0; i < std::size(actions); ++i) {
    EXPECT_EQ(actions[i].index(), i) << "variants in their order";
    Json j = to_json(actions[i]);
    // Dumping to text and parsing again makes the round trip go through the wire form, not only
    // through the Json value.
    auto back = action_from_json(*json::parse(json::dump(j)));
    ASSERT_TRUE(back) << name(actions[i]) << ": " << back.error().display();
    EXPECT_EQ(*back, actions[i]) << json::dump(j);
  }
  // actions[8] is the SetMetadataBatch case. This pins its wire form: a set value is {"Set": v}, a
  // bare "Keep" or "Clear" has no payload, numbers print as 1.0, an absent label is null, and the
  // default location provenance is written as user/shared.
  EXPECT_EQ(json::dump(to_json(actions[8])),
            std::string(R"({"SetMetadataBatch":{"photo_ids":[")") + id_of(0) +
                R"("],"folder":{"Set":"F"},"people":{"Add":["a"]},"tags":"Clear",)"
                R"("captured_at":"Keep","location":{"Set":{"latitude":1.0,"longitude":2.0,)"
                R"("label":null,"provenance":{"source":"user","scope":"shared"}}}}})");

  // Operations are sampled rather than listed exhaustively, so no variant count is checked here.
  const PhotosOperation ops[] = {
      operation::ViewTimeline{operation::Month{"2024-05"}},
      operation::ViewTimeline{},
      operation::ImportDirectory{std::nullopt, false},
      operation::ExportEditedContent{"photos.image:x", content_of(1), Edits{}},
      operation::Copy{},
  };
  for (const auto& op : ops) {
    auto back = operation_from_json(to_json(op));
    ASSERT_TRUE(back) << name(op);
    EXPECT_EQ(*back, op);
  }
  // A field-less operation encodes as a bare string rather than as an object.
  EXPECT_EQ(json::dump(to_json(PhotosOperation(operation::Copy{}))), R"("Copy")");
  EXPECT_EQ(
      json::dump(to_json(PhotosOperation(operation::ViewTimeline{operation::Day{"2024-05-06"}}))),
      R"({"ViewTimeline":{"anchor":{"Day":{"day":"2024-05-06"}}}})");
}

TEST(PhotosActionJson, MalformedPayloadsAreRefused) {
  // Each text is valid JSON but not a valid action. The cases are a bare variant name that needs
  // fields, crops with missing fields or an out-of-range rotation, mistyped change payloads, an
  // unknown variant, a numeric id, an array and null.
  for (std::string_view text :
       {R"("SetEdits")", R"({"SetEdits": {"crop": {}}})",
        R"({"SetEdits": {"crop": {}, "rotate_quarters": 256}})",
        R"({"SetMetadataBatch": {"photo_ids": [], "folder": {"Set": 3}, "people": "Keep",
            "tags": "Keep", "captured_at": "Keep", "location": "Keep"}})",
        R"({"SetMetadataBatch": {"photo_ids": [], "folder": "Keep", "people": {"Add": "a"},
            "tags": "Keep", "captured_at": "Keep", "location": "Keep"}})",
        R"({"Nope": {}})", R"({"RemovePhoto": {"photo_id": 1}})", "[]", "null"}) {
    auto parsed = json::parse(text);
    // Asserting the parse first means a failure here blames the JSON text, not action_from_json.
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(action_from_json(*parsed)) << text;
  }
}

// ---- Refusals ---------------------------------------------------------------------------------

TEST(PhotosApply, RefusalsWriteNothing) {
  // Two photographs, id_of(0) and id_of(1). id_of(99) is therefore absent.
  crdt::Document doc = library_of(2);
  // The existing album and person give the duplicate and "no longer" cases something real to clash
  // with or miss.
  must_apply(doc, action::CreateAlbum{"photos.album:trip", "Trip"});
  must_apply(doc, action::SetMetadata{id_of(0), std::nullopt, {"Ann"}, {}, std::nullopt});
  // A control character makes the id invalid rather than merely absent.
  const std::string bad_id = "photos.photo:\x01";
  const std::string absent = id_of(99);
  // A photograph whose id no longer matches its own content is not canonical.
  LibraryPhoto wrong_id = photo(5);
  wrong_id.id = id_of(6);
  LibraryPhoto not_canonical = photo(5);
  // The EXIF colon form is refused on import, though refresh and batch writes accept it and store
  // it canonically.
  not_canonical.captured_at = "2024:05:06 07:08:09";
  std::vector<std::string> many_people;
  // 33 names, one more than the 32 a photograph accepts in the people test below.
  for (int i = 0; i < 33; ++i) many_people.push_back("p" + std::to_string(i));
  struct Case {
    PhotosAction action;
    std::string_view message;
  };
  // Every case is refused without writing, so the cases do not affect each other and their order
  // is free. The first crop has x + w = 1.1 and so extends past the image. RenamePerson of "Bob"
  // fails because only "Ann" exists. For SetAlbumMembership, 4097 ids hit the size message before
  // any lookup, although most of them are absent. For SaveAlbum, the last flag chooses creation
  // (refused when the album exists) or update (refused when it is gone).
  const Case cases[] = {
      {action::SetEdits{{0.5, 0, 0.6, 1}, 0},
       "photo edits must name a non-empty crop inside the image and a quarter turn from 0 to 3"},
      {action::SetEdits{{0, 0, 1, 1}, 4},
       "photo edits must name a non-empty crop inside the image and a quarter turn from 0 to 3"},
      {action::ImportPhoto{wrong_id}, "photo metadata must be canonical, portable, and bounded"},
      {action::ImportPhoto{not_canonical},
       "photo metadata must be canonical, portable, and bounded"},
      {action::ImportPhoto{new_photo({"/a", "a", 1, 1, std::nullopt})},
       "photo metadata must be canonical, portable, and bounded"},
      {action::RefreshImportedMetadata{id_of(0), std::nullopt, PhotoLocation{1, 2, {}, {}}},
       "reindexed metadata must be valid local EXIF metadata"},
      {action::RefreshImportedMetadata{id_of(0), "yesterday", std::nullopt},
       "reindexed capture time is not valid EXIF or ISO metadata"},
      {action::RefreshImportedMetadata{absent, std::nullopt, std::nullopt},
       "that photograph is no longer in the library"},
      {action::SelectPhoto{bad_id}, "photograph resource id is invalid or too long"},
      {action::RemovePhoto{absent}, "that photograph is no longer in the library"},
      {action::SetFavorite{" ", true}, "photograph resource id is invalid or too long"},
      {action::ClearPhotoLocation{id_of(0)}, "that photograph does not have a shared location"},
      {action::SetPhotoLocation{bad_id, {1, 2, {}, {}}},
       "a shared location needs finite WGS-84 coordinates, an explicit shared scope, and safe "
       "provenance"},
      {action::SetPhotoLocation{id_of(0), {91, 2, {}, {}}},
       "a shared location needs finite WGS-84 coordinates, an explicit shared scope, and safe "
       "provenance"},
      {action::SetPhotoLocation{absent, {1, 2, {}, {}}},
       "that photograph is no longer in the library"},
      {action::SetFavorites{{}, true}, "favorite batch must contain unique, valid photograph ids"},
      {action::SetFavorites{{id_of(0), id_of(0)}, true},
       "favorite batch must contain unique, valid photograph ids"},
      {action::SetFavorites{{id_of(0), absent}, true},
       "a selected photograph is no longer in the library"},
      {action::SetMetadata{id_of(0), std::nullopt, {"a", "a"}, {}, std::nullopt},
       "photo metadata must be short, non-empty labels without duplicates"},
      {action::SetMetadata{id_of(0), std::string(129, 'f'), {}, {}, std::nullopt},
       "photo metadata must be short, non-empty labels without duplicates"},
      {action::SetMetadata{id_of(0), std::nullopt, {}, {}, "2024-05-06T24:00"},
       "capture date/time must be a valid ISO 8601 value"},
      {action::SetMetadata{absent, std::nullopt, {}, {}, std::nullopt},
       "that photograph is no longer in the library"},
      {action::SetMetadataBatch{{}, {}, {}, {}, {}, {}},
       "metadata batch must contain unique, valid photograph ids"},
      {action::SetMetadataBatch{{id_of(0)}, {}, {}, {}, ValueChange<std::string>::set("May"), {}},
       "capture date/time must be a valid canonical ISO 8601 value"},
      {action::SetMetadataBatch{{id_of(0)}, {}, {LabelsChange::Kind::Add, many_people}, {}, {}, {}},
       "batch metadata must be short, valid, and free of duplicate labels"},
      {action::SetMetadataBatch{{id_of(0)}, {}, {}, {}, {}, ValueChange<PhotoLocation>::set({100, 0, {}, {}})},
       "batch metadata must be short, valid, and free of duplicate labels"},
      {action::SetMetadataBatch{{absent}, {}, {}, {}, {}, {}},
       "a selected photograph is no longer in the library"},
      {action::SetPersonMembership{"", {}},
       "person membership must name a short label and unique valid photograph ids"},
      {action::SetPersonMembership{"Ann", {absent}},
       "a person membership photograph is no longer in the library"},
      {action::RenamePerson{"Ann", "\x02"},
       "person labels must be short, non-empty, and free of control characters"},
      {action::RenamePerson{"Bob", "Rob"}, "that person is no longer in the shared library"},
      {action::RemovePerson{" "},
       "person label must be short, non-empty, and free of control characters"},
      {action::RemovePerson{"Bob"}, "that person is no longer in the shared library"},
      {action::SetImageAnalysis{id_of(0), ImageAnalysis{}},
       "image analysis must be compact, explicitly shared, and carry safe provenance"},
      {action::SetImageAnalysis{id_of(0), ocr_result(content_of(1), "x")},
       "analysis provenance does not name this photograph's content"},
      {action::MergeImageAnalysis{id_of(0), [] {
                                    // OCR text with no provenance at all, which a merge refuses.
                                    ImageAnalysis a;
                                    a.ocr_text = "x";
                                    return a;
                                  }()},
       "image analysis must be compact, explicitly shared, and carry analyzer provenance"},
      {action::MergeImageAnalysis{id_of(0), ocr_result(content_of(1), "x")},
       "analysis components do not name this photograph's content"},
      {action::MergeImageAnalysis{absent, ocr_result(content_of(99), "x")},
       "that photograph is no longer in the library"},
      {action::CreateAlbum{"photos.album:", "A"}, "an album needs an id and a name"},
      {action::CreateAlbum{"photos.album:trip", "Again"}, "that album already exists"},
      {action::RenameAlbum{"photos.album:trip", " "}, "an album needs a name"},
      {action::RenameAlbum{"photos.album:gone", "G"}, "that album is no longer in the library"},
      {action::RemoveAlbum{"album:trip"}, "that album id is invalid"},
      {action::RemoveAlbum{"photos.album:gone"}, "that album is no longer in the library"},
      {action::SetAlbumMembership{"photos.album:trip", ids(0, 4097)},
       "album membership or stable id is invalid"},
      {action::SetAlbumMembership{"photos.album:trip", {id_of(0), id_of(0)}},
       "album membership contains an unknown or duplicate photograph"},
      {action::SetAlbumMembership{"photos.album:trip", {absent}},
       "album membership contains an unknown or duplicate photograph"},
      {action::SetAlbumMembership{"photos.album:gone", {}},
       "that album is no longer in the library"},
      {action::SaveAlbum{"photos.album:x y", "X", {}, true}, "an album needs an id and a name"},
      {action::SaveAlbum{"photos.album:trip", "T", {}, true}, "that album already exists"},
      {action::SaveAlbum{"photos.album:gone", "G", {}, false},
       "that album is no longer in the library"},
      {action::SaveAlbum{"photos.album:new", "N", {absent}, true},
       "album membership contains an unknown or duplicate photograph"},
  };
  // The same document serves every case, which also checks that refusals leave it fit for the next
  // one.
  for (const auto& c : cases) expect_refused(doc, c.action, c.message);
}

// The limit is 256 ids per batch: 257 is refused for both batch kinds, and 256 is accepted.
TEST(PhotosApply, BatchSizesAtTheirEdges) {
  crdt::Document doc = library_of(257);
  expect_refused(doc, action::SetFavorites{ids(0, 257), true},
                 "favorite batch must contain unique, valid photograph ids");
  expect_refused(doc, action::SetMetadataBatch{ids(0, 257), {}, {}, {}, {}, {}},
                 "metadata batch must contain unique, valid photograph ids");
  // ids(0, 256) covers indices 0 to 255, so photos[255] changes and photos[256] does not.
  must_apply(doc, action::SetFavorites{ids(0, 256), true});
  auto library = loaded(doc);
  EXPECT_TRUE(library.photos[255].favorite);
  EXPECT_FALSE(library.photos[256].favorite);
  // The capture time is given in EXIF form and is expected back in canonical ISO form with a "T"
  // separator.
  must_apply(doc, action::SetMetadataBatch{ids(0, 256),
                                           ValueChange<std::string>::set("Trips"),
                                           {},
                                           {LabelsChange::Kind::Add, {"sea"}},
                                           ValueChange<std::string>::set("2024:05:06 07:08:09"),
                                           {}});
  library = loaded(doc);
  EXPECT_EQ(library.photos[0].folder, "Trips");
  EXPECT_EQ(library.photos[0].captured_at, "2024-05-06T07:08:09") << "stored canonical";
  EXPECT_EQ(library.photos[255].tags, (std::vector<std::string>{"sea"}));
  EXPECT_TRUE(library.photos[256].tags.empty());
}

TEST(PhotosApply, AlbumMembershipOf4096) {
  crdt::Document doc = library_of(1);
  PhotoLibrary before = loaded(doc);
  PhotoLibrary many = before;
  // Writing photographs 1 to 4096 straight into the library avoids thousands of separate import
  // actions.
  for (int i = 1; i < 4097; ++i) many.photos.push_back(photo(i));
  ASSERT_TRUE(save(doc, before, many));
  // Settles the bulk write before any actions run on it.
  doc.commit();
  must_apply(doc, action::CreateAlbum{"photos.album:all", "All"});
  // All 4097 ids exist now, so the refusal comes from the count alone.
  expect_refused(doc, action::SetAlbumMembership{"photos.album:all", ids(0, 4097)},
                 "album membership or stable id is invalid");
  must_apply(doc, action::SetAlbumMembership{"photos.album:all", ids(0, 4096)});
  // This album is the only one, so index 0 is it.
  EXPECT_EQ(loaded(doc).albums.at(0).photo_ids.size(), 4096u);
}

TEST(PhotosApply, BatchLabelChanges) {
  crdt::Document doc = library_of(2);
  must_apply(doc, action::SetMetadata{id_of(0), "Old", {"Ann", "Bob"}, {"x"}, "2024-01-01"});
  struct Case {
    LabelsChange people;
    std::vector<std::string> expected;
  };
  // The cases run in sequence on one photograph, and each expected list follows from the previous
  // result. Keep ignores its labels. An empty Add changes nothing. Add appends only "Cy" because
  // "Ann" is already there. Remove ignores the absent "Nobody". Set replaces the list, and Clear
  // empties it.
  const Case cases[] = {
      {{LabelsChange::Kind::Keep, {"Zed"}}, {"Ann", "Bob"}},
      {{LabelsChange::Kind::Add, {}}, {"Ann", "Bob"}},
      {{LabelsChange::Kind::Add, {"Cy", "Ann"}}, {"Ann", "Bob", "Cy"}},
      {{LabelsChange::Kind::Remove, {"Bob", "Nobody"}}, {"Ann", "Cy"}},
      {{LabelsChange::Kind::Set, {"Dee"}}, {"Dee"}},
      {{LabelsChange::Kind::Clear, {}}, {}},
  };
  for (const auto& c : cases) {
    // Only people is changed, and the other fields use their default Keep, which the checks below
    // confirm.
    must_apply(doc, action::SetMetadataBatch{{id_of(0)}, {}, c.people, {}, {}, {}});
    auto p = loaded(doc).photos[0];
    EXPECT_EQ(p.people, c.expected);
    EXPECT_EQ(p.folder, "Old") << "Keep leaves the other values alone";
    EXPECT_EQ(p.tags, (std::vector<std::string>{"x"}));
    EXPECT_EQ(p.captured_at, "2024-01-01");
  }
}

TEST(PhotosApply, EditorFollowsSelectImportAndRemove) {
  crdt::Document doc = library_of(2);
  // A quarter turn and a half-size crop, so the reset after selecting is visible.
  must_apply(doc, action::SetEdits{{0.25, 0.25, 0.5, 0.5}, 1});
  must_apply(doc, action::SelectPhoto{id_of(1)});
  EXPECT_EQ(read_open_image(doc), image(1));
  EXPECT_EQ(read_edits(doc), Edits{}) << "selecting returns to the full crop";

  must_apply(doc, action::SetFavorite{id_of(0), true});
  must_apply(doc, action::SetMetadata{id_of(0), std::nullopt, {}, {"kept"}, std::nullopt});
  // Re-importing an existing photograph with different tags opens it but does not overwrite its
  // stored entry.
  LibraryPhoto again = photo(0);
  again.tags = {"replaced"};
  must_apply(doc, action::ImportPhoto{again});
  auto stored = *find_photo(loaded(doc), id_of(0));
  EXPECT_TRUE(stored.favorite) << "importing an existing photograph keeps the stored entry";
  EXPECT_EQ(stored.tags, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(read_open_image(doc), image(0)) << "and opens it";

  must_apply(doc, action::CreateAlbum{"photos.album:a", "A"});
  must_apply(doc, action::SetAlbumMembership{"photos.album:a", {id_of(0), id_of(1)}});
  // Removing id_of(1) also drops it from the album's membership.
  must_apply(doc, action::RemovePhoto{id_of(1)});
  EXPECT_EQ(read_open_image(doc), image(0)) << "removing another photograph leaves the editor";
  EXPECT_EQ(loaded(doc).albums[0].photo_ids, std::vector<std::string>{id_of(0)});
  must_apply(doc, action::RemovePhoto{id_of(0)});
  // Removing the open photograph closes the editor, and the image key then holds the string
  // "null".
  EXPECT_FALSE(read_open_image(doc));
  EXPECT_EQ((*doc.get(crdt::kRoot, kImageKey))->as_string(),
            std::optional<std::string_view>("null"));
}

TEST(PhotosApply, PeopleMembershipRenameAndRemove) {
  crdt::Document doc = library_of(3);
  // Photo 0 already has both names, so renaming "Ann" to "Anne" must not leave two copies.
  must_apply(doc, action::SetMetadata{id_of(0), std::nullopt, {"Ann", "Anne"}, {}, std::nullopt});
  must_apply(doc, action::SetMetadata{id_of(1), std::nullopt, {"Ann"}, {}, std::nullopt});
  must_apply(doc, action::RenamePerson{"Ann", "Anne"});
  auto library = loaded(doc);
  EXPECT_EQ(library.photos[0].people, std::vector<std::string>{"Anne"}) << "merged, one copy";
  EXPECT_EQ(library.photos[1].people, std::vector<std::string>{"Anne"});
  // Membership is replaced outright: afterwards only id_of(2) has "Anne", as photo 0 shows.
  must_apply(doc, action::SetPersonMembership{"Anne", {id_of(2)}});
  library = loaded(doc);
  EXPECT_TRUE(library.photos[0].people.empty());
  EXPECT_EQ(library.photos[2].people, std::vector<std::string>{"Anne"});
  must_apply(doc, action::RemovePerson{"Anne"});
  // The person was just removed, so a second removal is refused.
  expect_refused(doc, action::RemovePerson{"Anne"},
                 "that person is no longer in the shared library");

  std::vector<std::string> full;
  // 32 people fills photo 0's limit, so adding one more through membership is refused.
  for (int i = 0; i < 32; ++i) full.push_back("p" + std::to_string(i));
  must_apply(doc, action::SetMetadata{id_of(0), std::nullopt, full, {}, std::nullopt});
  expect_refused(doc, action::SetPersonMembership{"Extra", {id_of(0)}},
                 "person membership would exceed this photograph's metadata limit");
}

TEST(PhotosApply, LocationsAndReindexedMetadata) {
  crdt::Document doc = library_of(2);
  // A user-sourced location on photo 0 and an EXIF-sourced one on photo 1 show that refresh treats
  // the two sources differently.
  must_apply(doc, action::SetPhotoLocation{id_of(0), {10, 20, "Home", {"user", "shared"}}});
  must_apply(doc, action::SetPhotoLocation{id_of(1), {1, 2, std::nullopt, {"exif", "shared"}}});
  PhotoLocation exif{5, 6, std::nullopt, {"exif", "shared"}};
  // The refresh converts the EXIF capture time, keeps photo 0's user location, and replaces photo
  // 1's EXIF location.
  must_apply(doc, action::RefreshImportedMetadata{id_of(0), "2024:05:06 07:08:09", exif});
  must_apply(doc, action::RefreshImportedMetadata{id_of(1), std::nullopt, exif});
  auto library = loaded(doc);
  EXPECT_EQ(library.photos[0].location->label, "Home") << "a user's location stays";
  EXPECT_EQ(library.photos[0].captured_at, "2024-05-06T07:08:09");
  EXPECT_EQ(library.photos[1].location, exif) << "an EXIF location is replaced";
  // Clearing succeeds here because the photograph now has a location, unlike in the refusal case.
  must_apply(doc, action::ClearPhotoLocation{id_of(0)});
  EXPECT_FALSE(loaded(doc).photos[0].location);
}

TEST(PhotosApply, SetImageAnalysisComparesOnlyNamedContent) {
  crdt::Document doc = library_of(1);
  // An analysis without provenance names no content, so there is nothing to compare and it is
  // accepted.
  ImageAnalysis unnamed;
  unnamed.description = "sunset";
  must_apply(doc, action::SetImageAnalysis{id_of(0), unnamed});
  EXPECT_EQ(loaded(doc).photos[0].analysis->description, "sunset");
  ImageAnalysis other = unnamed;
  other.ocr_text = "x";
  // This OCR provenance names another photograph's content, which is refused.
  other.ocr_provenance = AnalysisProvenance{"local-ocr", "", "", "", "", content_of(5), "shared"};
  expect_refused(doc, action::SetImageAnalysis{id_of(0), other},
                 "analysis provenance does not name this photograph's content");
  // nullopt removes the stored analysis.
  must_apply(doc, action::SetImageAnalysis{id_of(0), std::nullopt});
  EXPECT_FALSE(loaded(doc).photos[0].analysis);
}

TEST(PhotosApply, MergeImageAnalysisKeepsTheOtherComponent) {
  crdt::Document doc = library_of(1);
  const std::string content = content_of(0);
  must_apply(doc, action::SetMetadata{id_of(0), std::nullopt, {}, {}, std::nullopt});
  // The vision result's provenance names photo 0's content, so the merge is accepted. Its people
  // are dropped, and its provenance is kept as the vision provenance.
  must_apply(doc, action::MergeImageAnalysis{id_of(0), vision_result(content)});
  ImageAnalysis stored = *loaded(doc).photos[0].analysis;
  EXPECT_EQ(stored.description, "a dog on a beach");
  EXPECT_TRUE(stored.people.empty()) << "the result's people are not used";
  EXPECT_EQ(stored.vision_provenance->source, "local-vision");

  // An OCR merge adds text and OCR provenance and keeps the stored vision parts.
  must_apply(doc, action::MergeImageAnalysis{id_of(0), ocr_result(content, "SALE")});
  ImageAnalysis merged = *loaded(doc).photos[0].analysis;
  EXPECT_EQ(merged.ocr_text, "SALE");
  EXPECT_EQ(merged.ocr_provenance->source, "local-ocr");
  EXPECT_EQ(merged.description, "a dog on a beach");
  EXPECT_EQ(merged.pets, std::vector<std::string>{"dog"});
  EXPECT_EQ(merged.provenance, *merged.vision_provenance)
      << "the analysis provenance becomes the vision provenance";

  // A later vision result leaves the local OCR text alone.
  ImageAnalysis again = vision_result(content);
  // OCR text carried inside a vision result does not replace the stored OCR text.
  again.ocr_text = "from vision";
  must_apply(doc, action::MergeImageAnalysis{id_of(0), again});
  EXPECT_EQ(loaded(doc).photos[0].analysis->ocr_text, "SALE");

  // A photograph opened from a path alone gets a path-based id, and the merge there is refused
  // with the content-mismatch message.
  crdt::Document path_only("alice");
  ASSERT_TRUE(open_in_editor(path_only, OpenImage{"/a.jpg", "a.jpg", 1, 1, std::nullopt}));
  path_only.commit();
  expect_refused(path_only,
                 action::MergeImageAnalysis{"photos.photo:path:/a.jpg", ocr_result(content, "x")},
                 "analysis components do not name this photograph's content");
}

TEST(PhotosApply, MergeDropsStoredTextOfOtherContent) {
  crdt::Document doc = library_of(1);
  ImageAnalysis stale;
  stale.ocr_text = "old";
  stale.description = "old view";
  stale.provenance = AnalysisProvenance{"user", "", "", "", "", content_of(9), "shared"};
  // Starts from no stored analysis, so the stale value below is the only one present.
  must_apply(doc, action::SetImageAnalysis{id_of(0), std::nullopt});
  // Stored directly: it names another content, which SetImageAnalysis would refuse.
  PhotoLibrary before = loaded(doc);
  PhotoLibrary after = before;
  // Written directly, bypassing the action checks, to plant an analysis of other content.
  after.photos[0].analysis = stale;
  ASSERT_TRUE(save(doc, before, after));
  doc.commit();
  // Merging OCR for the photo's own content keeps the new text and drops the description that
  // belonged to the other content.
  must_apply(doc, action::MergeImageAnalysis{id_of(0), ocr_result(content_of(0), "new")});
  ImageAnalysis merged = *loaded(doc).photos[0].analysis;
  EXPECT_EQ(merged.ocr_text, "new");
  EXPECT_EQ(merged.description, "") << "text of other content is dropped";
}

// ---- Decoding arguments ------------------------------------------------------------------------

ActionArgs args(Json values) {
  ActionArgs a;
  // Each top-level key of the Json object becomes one argument.
  for (auto& [key, value] : values.items()) a.set(key, value);
  return a;
}

TEST(PhotosDecode, CropRegionMapping) {
  struct Case {
    Edits current;
    std::optional<std::string_view> region;
    Rect01 expected;
  };
  // The region is relative to the current crop and rotation, and is mapped back to whole-image
  // coordinates. With current {0.5,0.5,0.5,0.5}, the region 0,0,0.5,0.5 becomes x = 0.5 + 0 × 0.5
  // and w = 0.5 × 0.5 = 0.25. With one quarter turn, the region 0,0,0.5,0.25 becomes x = 0, y = 1
  // − 0 − 0.5 = 0.5, w = 0.25, h = 0.5. With two quarter turns it becomes x = 1 − 0.5 = 0.5, y = 1
  // − 0.25 = 0.75. Three or five parts, a region past the edge, non-numbers or no region all keep
  // the current crop.
  const Case cases[] = {
      {Edits{}, "0.25,0.25,0.5,0.5", {0.25, 0.25, 0.5, 0.5}},
      {Edits{}, " 0 , 0 , 1 , 1 ", {0, 0, 1, 1}},
      {Edits{{0.5, 0.5, 0.5, 0.5}, 0}, "0,0,0.5,0.5", {0.5, 0.5, 0.25, 0.25}},
      {Edits{{0, 0, 1, 1}, 1}, "0,0,0.5,0.25", {0, 0.5, 0.25, 0.5}},
      {Edits{{0, 0, 1, 1}, 2}, "0,0,0.5,0.25", {0.5, 0.75, 0.5, 0.25}},
      {Edits{{0.2, 0.2, 0.6, 0.6}, 0}, "0.25,0.25,0.5", {0.2, 0.2, 0.6, 0.6}},
      {Edits{{0.2, 0.2, 0.6, 0.6}, 0}, "0.5,0,0.6,1", {0.2, 0.2, 0.6, 0.6}},
      {Edits{{0.2, 0.2, 0.6, 0.6}, 0}, "a,b,c,d", {0.2, 0.2, 0.6, 0.6}},
      {Edits{{0.2, 0.2, 0.6, 0.6}, 0}, std::nullopt, {0.2, 0.2, 0.6, 0.6}},
      {Edits{{0.2, 0.2, 0.6, 0.6}, 0}, "0,0,1,1,1", {0.2, 0.2, 0.6, 0.6}},
  };
  for (const auto& c : cases) {
    Edits out = decode::crop_to_region(c.current, c.region);
    // The rotation always passes through unchanged. Only the crop is remapped.
    EXPECT_EQ(out.rotate_quarters, c.current.rotate_quarters);
    // The tolerance absorbs floating-point rounding from the mapping arithmetic.
    EXPECT_NEAR(out.crop.x, c.expected.x, 1e-12) << c.region.value_or("none");
    EXPECT_NEAR(out.crop.y, c.expected.y, 1e-12) << c.region.value_or("none");
    EXPECT_NEAR(out.crop.w, c.expected.w, 1e-12) << c.region.value_or("none");
    EXPECT_NEAR(out.crop.h, c.expected.h, 1e-12) << c.region.value_or("none");
  }
}

TEST(PhotosDecode, MetadataBatchArguments) {
  // Encodes the arguments and decodes the payload back into a SetMetadataBatch, so each check sees
  // the encoder's result after a JSON round trip.
  auto batch = [](Json values) {
    auto encoded = encoders::set_metadata_batch(args(std::move(values)));
    EXPECT_TRUE(encoded);
    return std::get<action::SetMetadataBatch>(*action_from_json(encoded->payload));
  };
  Json base = {{"photo_ids", Json::array({id_of(0)})}};
  // Merges extra keys onto the single-id base, overwriting any key the base already has.
  auto with = [&](Json extra) {
    Json j = base;
    for (auto& [k, v] : extra.items()) j[k] = v;
    return batch(j);
  };
  // Without an apply_ flag set to true, a field stays Keep whatever its value or mode says.
  EXPECT_EQ(with({{"people", "a"}, {"people_mode", "clear"}}).people.kind, LabelsChange::Kind::Keep)
      << "no gate, no change";
  EXPECT_EQ(with({{"apply_people", false}, {"people", "a"}}).people.kind, LabelsChange::Kind::Keep);
  // The list is split on commas, each part is trimmed and blanks are dropped: " a, ,b ," becomes
  // Set {a, b}, and an all-blank list becomes Clear.
  EXPECT_EQ(with({{"apply_people", true}, {"people", " a, ,b ,"}}).people,
            (LabelsChange{LabelsChange::Kind::Set, {"a", "b"}}));
  EXPECT_EQ(with({{"apply_people", true}, {"people", " , "}}).people.kind,
            LabelsChange::Kind::Clear);
  // An explicit add mode with no labels still gives Add with an empty list.
  EXPECT_EQ(with({{"apply_people", true}, {"people_mode", "add"}}).people,
            (LabelsChange{LabelsChange::Kind::Add, {}}));
  EXPECT_EQ(with({{"apply_tags", true}, {"tags", "x"}, {"tags_mode", "remove"}}).tags,
            (LabelsChange{LabelsChange::Kind::Remove, {"x"}}));
  EXPECT_EQ(with({{"apply_tags", true}, {"tags", "x"}, {"tags_mode", "clear"}}).tags.kind,
            LabelsChange::Kind::Clear);
  // A blank folder clears it, and a padded folder is trimmed before being set.
  EXPECT_EQ(with({{"apply_folder", true}, {"folder", "  "}}).folder.kind,
            ValueChange<std::string>::Kind::Clear);
  EXPECT_EQ(with({{"apply_folder", true}, {"folder", " Trips "}}).folder,
            ValueChange<std::string>::set("Trips"));
  // Without a longitude the location is cleared. With both coordinates, the place becomes the
  // label and the provenance is user/shared.
  EXPECT_EQ(with({{"apply_location", true}, {"latitude", 1}}).location.kind,
            ValueChange<PhotoLocation>::Kind::Clear);
  EXPECT_EQ(
      with({{"apply_location", true}, {"latitude", 1}, {"longitude", 2}, {"place", "P"}}).location,
      ValueChange<PhotoLocation>::set({1, 2, std::string("P"), {"user", "shared"}}));
}

TEST(PhotosDecode, LocationAndFolderOperations) {
  // Only a latitude is given, so the encoder fills the longitude with NaN, and applying the action
  // is then refused.
  auto location = encoders::set_location(id_of(0), args({{"latitude", 1}}));
  ASSERT_TRUE(location);
  auto set = std::get<action::SetPhotoLocation>(*action_from_json(location->payload));
  EXPECT_TRUE(std::isnan(set.location.longitude)) << "an absent number is not-a-number";
  crdt::Document doc = library_of(1);
  expect_refused(doc, set,
                 "a shared location needs finite WGS-84 coordinates, an explicit shared scope, "
                 "and safe provenance");

  // A blank path encodes as null, and retaining the EXIF location defaults to true.
  auto imported = encoders::import_directory(args({{"path", "  "}}));
  ASSERT_TRUE(imported);
  EXPECT_EQ(json::dump(imported->payload),
            R"({"ImportDirectory":{"path":null,"retain_exif_location":true}})");
  // The path is trimmed, and an explicit false is kept.
  auto reindexed =
      encoders::reindex_directory(args({{"path", " /p "}, {"retain_exif_location", false}}));
  EXPECT_EQ(json::dump(reindexed->payload),
            R"({"ReindexDirectory":{"path":"/p","retain_exif_location":false}})");
  EXPECT_EQ(reindexed->kind, kOperationKind);
}

// ---- Registration -------------------------------------------------------------------------------

TEST(PhotosRegistry, AppliesThroughTheRegistryAndRefusesBadPayloads) {
  actions::ActionRegistry registry;
  // Registration succeeds once. A second call fails because each kind allows one applier.
  ASSERT_TRUE(register_actions(registry));
  EXPECT_FALSE(register_actions(registry)) << "one applier per kind";
  crdt::Document doc = library_of(1);
  actions::LocalTransport transport(registry);
  std::vector<actions::Resource> resources;
  actions::Resource r("photos.x", "photos.x", "x");
  // Three fixed actions: a valid favorite, a payload that is not a valid SetFavorite, and an
  // operation encoded where an action is invoked.
  r.with_action(actions::ActionSpec::fixed(
      "fav", "Favorite", encode(PhotosAction(action::SetFavorite{id_of(0), true}))));
  r.with_action(actions::ActionSpec::fixed(
      "bad", "Bad", actions::EncodedAction{std::string(kActionKind), Json{{"SetFavorite", 1}}}));
  r.with_action(actions::ActionSpec::fixed("op", "Op", encode(PhotosOperation(operation::Copy{}))));
  resources.push_back(r);
  auto ok = actions::door::invoke_json(doc, resources, "photos.x#fav", "alice", Json::object(),
                                       transport);
  ASSERT_TRUE(ok) << ok.error().display_text();
  // Settles the favorite write before reading the library.
  doc.commit();
  EXPECT_TRUE(loaded(doc).photos[0].favorite);
  auto bad = actions::door::invoke_json(doc, resources, "photos.x#bad", "alice", Json::object(),
                                        transport);
  ASSERT_FALSE(bad);
  // The malformed payload's error text is expected to contain "photos.action".
  EXPECT_NE(bad.error().display_text().find("photos.action"), std::string::npos)
      << bad.error().display_text();
  // The refused payload leaves nothing pending in the document.
  EXPECT_EQ(doc.pending_ops(), 0u);
  // Invoking the encoded operation through the action route is expected to fail.
  EXPECT_FALSE(actions::door::invoke_json(doc, resources, "photos.x#op", "alice", Json::object(),
                                          transport));
}

}  // namespace
}  // namespace pelm::photos
