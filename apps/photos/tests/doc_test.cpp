/*
 * Tests the photo library's document layer on a CRDT document: the JSON forms of its records,
 * validity bounds, capture-time canonicalisation, derived ids, and loading, saving, merging and
 * summarising a library. Most library tests build a document, change it through actions, `save`
 * diffs or raw puts into the library's named maps, commit, and read it back with `loaded` or
 * `summarize`. Table tests pair a label with an expected and an actual result computed when the
 * array is built, then loop so each failure names its case. Several tests write malformed or
 * concurrent raw values into one attribute map to check that only that entry or component is lost
 * on reading.
 */
#include "pelm/photos/doc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "fixtures.hpp"

namespace pelm::photos {
namespace {

using namespace testing;

// Meant only for literal texts known to parse, since the parse result is dereferenced without a
// check.
Json parse(std::string_view text) { return *json::parse(text); }

// Walks root → library object at kLibraryKey → the named child. A failed lookup is recorded as a
// non-fatal failure, and the map's name is attached to that message.
crdt::ObjId library_map(const crdt::Document& doc, std::string_view name) {
  auto lib = doc.get_object(crdt::kRoot, kLibraryKey);
  EXPECT_TRUE(lib);
  auto map = doc.get_object(*lib, name);
  EXPECT_TRUE(map) << name;
  return *map;
}

// ---- JSON forms -------------------------------------------------------------------------------

TEST(PhotosRecords, ReadDefaultsAndRequiredMembers) {
  // A photo with only an id and an image must read, with every optional member left empty or
  // false.
  auto minimal = from_json<LibraryPhoto>(parse(R"({"id": "photos.photo:path:/a.jpg",
                "image": {"path": "/a.jpg", "name": "a.jpg", "width": 1, "height": 2}})"));
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_FALSE(minimal->favorite);
  EXPECT_FALSE(minimal->folder || minimal->captured_at || minimal->location || minimal->analysis);
  EXPECT_TRUE(minimal->people.empty() && minimal->tags.empty());
  EXPECT_FALSE(minimal->image.content);

  // An omitted provenance source reads as "user" and an omitted scope as "shared". Locations and
  // analyses inherit the same defaults through their nested provenance.
  auto provenance = from_json<AnalysisProvenance>(parse(R"({"engine": "e"})"));
  ASSERT_TRUE(provenance);
  EXPECT_EQ(provenance->source, "user");
  EXPECT_EQ(provenance->scope, "shared");
  EXPECT_EQ(provenance->engine, "e");
  auto location = from_json<PhotoLocation>(parse(R"({"latitude": 1, "longitude": 2})"));
  ASSERT_TRUE(location);
  EXPECT_EQ(location->provenance, (LocationProvenance{"user", "shared"}));
  auto analysis = from_json<ImageAnalysis>(parse("{}"));
  ASSERT_TRUE(analysis);
  EXPECT_EQ(analysis->provenance.source, "user");

  // One case per record type: a JSON text that lacks a member the reader requires, and a reader
  // for that type with its type erased.
  struct Missing {
    std::string_view what;
    Result<void> (*read)(const Json&);
    std::string_view json;
  };
  // The null pointer argument only selects T. The unary plus turns the captureless inner lambda
  // into a plain function pointer that fits `Missing::read`. The inner lambda discards the parsed
  // value and keeps only success or the error.
  auto reads = []<class T>(T*) {
    return +[](const Json& j) -> Result<void> {
      auto r = from_json<T>(j);
      if (!r) return std::unexpected(r.error());
      return {};
    };
  };
  const Missing cases[] = {
      {"photo without image", reads((LibraryPhoto*)nullptr), R"({"id": "x"})"},
      {"photo without id", reads((LibraryPhoto*)nullptr),
       R"({"image": {"path": "p", "name": "n", "width": 1, "height": 1}})"},
      {"image without height", reads((OpenImage*)nullptr),
       R"({"path": "p", "name": "n", "width": 1})"},
      {"album without name", reads((Album*)nullptr), R"({"id": "photos.album:a"})"},
      {"edits without turns", reads((Edits*)nullptr), R"({"crop": {}})"},
      {"location without longitude", reads((PhotoLocation*)nullptr), R"({"latitude": 1})"},
      {"ocr component without provenance", reads((OcrAnalysisComponent*)nullptr),
       R"({"text": "t"})"},
      {"vision component without pets", reads((VisionAnalysisComponent*)nullptr),
       R"({"description": "", "objects": [], "provenance": {}})"},
      {"index entry without count", reads((MetadataIndexEntry*)nullptr), R"({"label": "a"})"},
  };
  // Every case must be rejected, because each omits exactly one required member.
  for (const auto& c : cases) EXPECT_FALSE(c.read(parse(c.json))) << c.what;
}

// The dumped text fixes both the member order and the defaults. The main provenance is written
// with every member, even when empty. The optional OCR and vision provenances, being absent, are
// left out entirely rather than written as null.
TEST(PhotosRecords, WritesEveryFieldButAbsentComponentProvenances) {
  ImageAnalysis a;
  a.ocr_text = "hi";
  EXPECT_EQ(json::dump(to_json(a)),
            R"({"ocr_text":"hi","description":"","objects":[],"pets":[],"people":[],)"
            R"("provenance":{"source":"user","engine":"","model_id":"","model_revision":"",)"
            R"("language":"","content":"","scope":"shared"}})");
  LibraryPhoto p = photo(1);
  // Absent optional members of a photo are written as JSON null, and the written form must read
  // back equal to the original.
  Json j = to_json(p);
  EXPECT_TRUE(j["folder"].is_null());
  EXPECT_TRUE(j["analysis"].is_null());
  EXPECT_EQ(*from_json<LibraryPhoto>(j), p);
}

// ---- Bounds -----------------------------------------------------------------------------------

TEST(PhotosBounds, Table) {
  // "photos.photo:" is 13 characters, so 13 + 4083 makes exactly 4096, the longest accepted id.
  // Appending one "a" gives 4097, which must fail.
  const std::string long_id = "photos.photo:" + std::string(4096 - 13, 'a');
  struct Case {
    std::string_view what;
    bool valid;
    bool actual;
  };
  // Worked bounds: album ids are 13 prefix characters + 147 = 160 (accepted) and + 148 = 161
  // (rejected). The tag of 127 "a" plus "é" is 128 characters in 129 bytes and passes, so labels
  // are measured in characters. The trimmed name passes because its surrounding spaces are not
  // counted. 8192 × 4096 = 33,554,432 pixels is accepted, while 8193 × 4096 is not. A crop at x
  // 0.5 with width 0.6 reaches 1.1 and is rejected.
  const Case cases[] = {
      {"photo id of 4096 chars", true, is_valid_photo_id(long_id)},
      {"photo id of 4097 chars", false, is_valid_photo_id(long_id + "a")},
      {"photo id blank", false, is_valid_photo_id("   ")},
      {"photo id with control", false, is_valid_photo_id("photos.photo:a\x01")},
      {"album id", true, is_valid_album_id("photos.album:holiday-2024_v.1")},
      {"album id without suffix", false, is_valid_album_id("photos.album:")},
      {"album id with a space", false, is_valid_album_id("photos.album:my trip")},
      {"album id of 160", true, is_valid_album_id("photos.album:" + std::string(147, 'x'))},
      {"album id of 161", false, is_valid_album_id("photos.album:" + std::string(148, 'x'))},
      {"album name 256", true, is_valid_album_name(std::string(256, 'n'))},
      {"album name 257", false, is_valid_album_name(std::string(257, 'n'))},
      {"album name trimmed", true, is_valid_album_name("  " + std::string(256, 'n') + "  ")},
      {"tag of 128 characters (129 bytes)", true, is_valid_label(std::string(127, 'a') + "é")},
      {"tag of 129", false, is_valid_label(std::string(129, 't'))},
      {"person with control", false, is_valid_person("Ann\x7f")},
      {"people 32", true, are_valid_people([] {
         // Thirty-two distinct names, p0 to p31, which must be accepted.
         std::vector<std::string> v;
         for (int i = 0; i < 32; ++i) v.push_back("p" + std::to_string(i));
         return v;
       }())},
      {"people 33", false, are_valid_people([] {
         // One more distinct name than the accepted case, p0 to p32, which must be rejected.
         std::vector<std::string> v;
         for (int i = 0; i < 33; ++i) v.push_back("p" + std::to_string(i));
         return v;
       }())},
      {"tags duplicated", false, are_valid_tags({"a", "a"})},
      {"latitude 90, longitude -180", true,
       is_valid_location({90, -180, std::nullopt, {"exif", "shared"}})},
      {"latitude above 90", false, is_valid_location({90.0001, 0, std::nullopt, {}})},
      {"latitude NaN", false,
       is_valid_location({std::numeric_limits<double>::quiet_NaN(), 0, std::nullopt, {}})},
      {"location scope private", false,
       is_valid_location({0, 0, std::nullopt, {"user", "private"}})},
      {"location source gps", false, is_valid_location({0, 0, std::nullopt, {"gps", "shared"}})},
      {"location label empty", false, is_valid_location({0, 0, std::string(" "), {}})},
      {"crop full", true, is_valid_crop({0, 0, 1, 1})},
      {"crop past the right edge", false, is_valid_crop({0.5, 0, 0.6, 1})},
      {"crop of zero width", false, is_valid_crop({0, 0, 0, 1})},
      {"crop infinite", false, is_valid_crop({0, 0, std::numeric_limits<double>::infinity(), 1})},
      {"turns 3", true, is_valid_edits({{0, 0, 1, 1}, 3})},
      {"turns 4", false, is_valid_edits({{0, 0, 1, 1}, 4})},
      {"library image", true, is_valid_library_image(image(1))},
      {"image without content", false,
       is_valid_library_image({"/a.jpg", "a.jpg", 10, 10, std::nullopt})},
      {"image with uppercase content", false,
       is_valid_library_image({"/a.jpg", "a.jpg", 10, 10, std::string(64, 'A')})},
      {"image of 33,554,432 pixels", true,
       is_valid_library_image({"/a", "a", 8192, 4096, content_of(1)})},
      {"image of more pixels", false,
       is_valid_library_image({"/a", "a", 8193, 4096, content_of(1)})},
      {"image of zero width", false, is_valid_library_image({"/a", "a", 0, 4096, content_of(1)})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.valid) << c.what;
}

// Builds a provenance that the "local-vision" source accepts: its own engine name, a model id, and
// a 40-character revision. Later cases each break one of these.
TEST(PhotosBounds, AnalysisAndProvenance) {
  auto vision = [] {
    AnalysisProvenance p;
    p.source = "local-vision";
    p.engine = "pelm-vision";
    p.model_id = "m";
    p.model_revision = std::string(40, 'a');
    return p;
  };
  // Starts from an analysis with a one-line description, the valid baseline, and applies one
  // change. Each case therefore differs from a passing analysis in a single field.
  auto with = [](auto change) {
    ImageAnalysis a;
    a.description = "a cat";
    change(a);
    return is_valid_analysis(a);
  };
  struct Case {
    std::string_view what;
    bool valid;
    bool actual;
  };
  const Case cases[] = {
      {"plain user description", true, with([](ImageAnalysis&) {})},
      {"empty without provenances", false, with([](ImageAnalysis& a) { a.description.clear(); })},
      {"empty with an ocr provenance", true, with([](ImageAnalysis& a) {
         // An empty description alone is rejected (previous case), but the presence of an OCR
         // provenance makes the same analysis valid.
         a.description.clear();
         a.ocr_provenance = AnalysisProvenance{"local-ocr", "", "", "", "", "", "shared"};
       })},
      {"ocr text with tab and newline", true,
       with([](ImageAnalysis& a) { a.ocr_text = "a\tb\r\nc"; })},
      {"ocr text with a bell", false, with([](ImageAnalysis& a) { a.ocr_text = "a\x07"; })},
      {"ocr text of 32769", false,
       with([](ImageAnalysis& a) { a.ocr_text = std::string(32769, 'x'); })},
      {"description with newline", false, with([](ImageAnalysis& a) { a.description = "a\nb"; })},
      {"65 objects", false, with([](ImageAnalysis& a) {
         // Sixty-five distinct objects are one past what is accepted.
         for (int i = 0; i < 65; ++i) a.objects.push_back("o" + std::to_string(i));
       })},
      {"duplicate pets", false, with([](ImageAnalysis& a) {
         a.pets = {"cat", "cat"};
       })},
      {"local-vision provenance", true, with([&](ImageAnalysis& a) { a.provenance = vision(); })},
      {"local-vision with another engine", false, with([&](ImageAnalysis& a) {
         // A "local-vision" provenance is tied to its engine name, so replacing only the engine
         // must fail.
         a.provenance = vision();
         a.provenance.engine = "other";
       })},
      {"local-vision without revision", false, with([&](ImageAnalysis& a) {
         a.provenance = vision();
         a.provenance.model_revision.clear();
       })},
      {"revision of 41", false, with([&](ImageAnalysis& a) {
         // The revision may be 40 or 64 characters and may use uppercase hex (next case). A length
         // of 41 fails, as does 64 "G" in `content`, which must be lowercase hex.
         a.provenance = vision();
         a.provenance.model_revision = std::string(41, 'a');
       })},
      {"revision of 64 uppercase hex", true, with([&](ImageAnalysis& a) {
         a.provenance = vision();
         a.provenance.model_revision = std::string(64, 'F');
       })},
      {"content not lowercase hex", false,
       with([](ImageAnalysis& a) { a.provenance.content = std::string(64, 'G'); })},
      {"unknown source", false, with([](ImageAnalysis& a) { a.provenance.source = "cloud"; })},
      {"scope not shared", false, with([](ImageAnalysis& a) { a.provenance.scope = "local"; })},
      {"language of 17", false,
       with([](ImageAnalysis& a) { a.provenance.language = std::string(17, 'e'); })},
      {"ocr provenance from local-description", false, with([](ImageAnalysis& a) {
         // The component provenances are checked per component: "local-description" is refused for
         // OCR, while "local-ocr" is accepted for vision (next case).
         a.ocr_provenance = AnalysisProvenance{"local-description", "", "", "", "", "", "shared"};
       })},
      {"vision provenance from local-ocr", true, with([](ImageAnalysis& a) {
         a.vision_provenance = AnalysisProvenance{"local-ocr", "", "", "", "", "", "shared"};
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.valid) << c.what;
}

// Each input maps to its stored canonical notation, or to nullopt when it is refused.
TEST(PhotosBounds, CanonicalCaptureTime) {
  struct Case {
    std::string_view input;
    std::optional<std::string_view> stored;
  };
  // Worked rules from the table: an EXIF-style "2024:05:06 07:08:09" becomes dashed with a "T"; a
  // zero offset of either sign becomes "Z"; hour 24, minute 60 and second 60 are refused; at most
  // nine fraction digits are kept, and a dot with none is refused; an offset needs minutes and an
  // hour below 24; 02-29 is accepted only in a leap year.
  const Case cases[] = {
      {"2024:05:06 07:08:09", "2024-05-06T07:08:09"},
      {"2024-05-06T07:08+00:00", "2024-05-06T07:08Z"},
      {"2024-05-06T07:08-00:00", "2024-05-06T07:08Z"},
      {"2024-05-06", "2024-05-06"},
      {"2024-05-06T24:00", std::nullopt},
      {"2024-05-06T23:60", std::nullopt},
      {"2024-05-06T23:59:60", std::nullopt},
      {"2024-05-06T23:59:59.123456789+05:30", "2024-05-06T23:59:59.123456789+05:30"},
      {"2024-05-06T23:59:59.1234567890", std::nullopt},
      {"2024-05-06T23:59:59.", std::nullopt},
      {"2024-05-06T07:08Z", "2024-05-06T07:08Z"},
      {"2024-05-06T07:08+24:00", std::nullopt},
      {"2024-05-06T07:08+05", std::nullopt},
      {"2024-05-06 07:08", "2024-05-06T07:08"},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"2024-02-29", "2024-02-29"},
      {"2024-13-01", std::nullopt},
      {"24-05-06", std::nullopt},
      {"2024-05-06T07", std::nullopt},
      {"2024-05-06X07:08", std::nullopt},
      {"2024-05-06T07:08\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto stored = canonical_capture_time(c.input);
    // The message after `EXPECT_FALSE` is streamed only when the check fails, that is, only when
    // `stored` holds a value, so `*stored` is never reached on nullopt.
    if (c.stored)
      EXPECT_EQ(stored, std::optional<std::string>(*c.stored)) << c.input;
    else
      EXPECT_FALSE(stored) << c.input << " -> " << *stored;
    // The in-place check agrees: only a text that is its own notation passes, and every
    // notation does.
    EXPECT_EQ(is_canonical_capture_time(c.input), c.stored == c.input) << c.input;
    // Canonicalisation is idempotent: every stored notation is itself canonical.
    if (c.stored) EXPECT_TRUE(is_canonical_capture_time(*c.stored)) << *c.stored;
  }
  // A valid 19-character time padded to 129 characters is refused by both functions, so the length
  // bound applies before any trimming.
  EXPECT_FALSE(canonical_capture_time("2024-05-06T07:08:09" + std::string(110, ' ')));
  EXPECT_FALSE(is_canonical_capture_time("2024-05-06T07:08:09" + std::string(110, ' ')));
}

// ---- Resource ids -------------------------------------------------------------------------------

TEST(PhotosIds, PlaceKeysTimelineAndLabels) {
  // Coordinates are scaled by 10^4 and rounded, with halves going away from zero: 12.3456 →
  // 123456, -0.00005 → -1, 0.00005 → 1, -0.00004 → 0. NaN becomes 0 and ±1e300 clamp to the 32-bit
  // integer limits. The label follows the second colon and is empty when absent.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(place_key({12.3456, -0.00005, std::string("Quay"), {}}), "123456:-1:Quay");
  EXPECT_EQ(place_key({-0.00004, 0.00005, std::nullopt, {}}), "0:1:");
  EXPECT_EQ(place_key({nan, 1e300, std::nullopt, {}}), "0:2147483647:");
  EXPECT_EQ(place_key({-1e300, 0, std::nullopt, {}}), "-2147483648:0:");
  // Place and label ids are a prefix followed by the hash of the key text, so equal keys give
  // equal ids on every device.
  EXPECT_EQ(place_id("1:2:"), "photos.place:" + folio::blobstore::hash_bytes("1:2:"));
  EXPECT_EQ(label_id(LabelKind::Tag, "sea"), "photos.tag:" + folio::blobstore::hash_bytes("sea"));
  // The label kind keeps the ids of one text apart, so a tag "sea" never collides with a person
  // "sea".
  EXPECT_NE(label_id(LabelKind::Tag, "sea"), label_id(LabelKind::Person, "sea"));
  // The day and month are the first ten and first seven characters of a canonical time. A
  // malformed month yields no day.
  EXPECT_EQ(capture_day("2024-05-06T07:08Z"), "2024-05-06");
  EXPECT_EQ(capture_month("2024-05-06T07:08Z"), "2024-05");
  EXPECT_FALSE(capture_day("2024-0x-06"));
  EXPECT_EQ(timeline_day_id("2024-05-06"), "photos.timeline:day:2024-05-06");
  EXPECT_EQ(timeline_month_id("2024-05"), "photos.timeline:month:2024-05");
  // A path-derived id keeps the path verbatim, space included, and does not need content.
  EXPECT_EQ(photo_id_for({"/a b.jpg", "a", 1, 1, std::nullopt}), "photos.photo:path:/a b.jpg");
  EXPECT_EQ(photo_id_for(image(3)), id_of(3));
}

// ---- Layout, load and save ----------------------------------------------------------------------

TEST(PhotosLibrary, LoadCreatesTheLayoutOnceAndClaims) {
  // A fresh document is not claimed until `load` has laid the library out.
  crdt::Document doc("alice");
  EXPECT_FALSE(claims(doc));
  ASSERT_TRUE(load(doc));
  auto lib = doc.get_object(crdt::kRoot, kLibraryKey);
  ASSERT_TRUE(lib);
  // Every name in kLibraryMaps must be a map, and the two order members must be lists.
  for (auto name : kLibraryMaps)
    EXPECT_EQ(doc.object_type(*doc.get_object(*lib, name)), crdt::ObjType::Map) << name;
  for (auto name : {"photo_order", "album_order"})
    EXPECT_EQ(doc.object_type(*doc.get_object(*lib, name)), crdt::ObjType::List) << name;
  // The commit clears pending ops, so any op counted after the second load would come from load
  // writing again. Layout creation must be idempotent.
  doc.commit();
  ASSERT_TRUE(load(doc));
  EXPECT_EQ(doc.pending_ops(), 0u) << "a second load must not write";

  // Writing edits alone is enough for the document to be claimed.
  ASSERT_TRUE(write_edits(doc, Edits{}));
  EXPECT_TRUE(claims(doc));
  // An older layout kept edits as a JSON string under the root key "edits". It must be claimed and
  // read as it stands, and `load` migrates it without changing its value.
  crdt::Document older("bob");
  ASSERT_TRUE(older.put(
      crdt::kRoot, "edits",
      crdt::Scalar(std::string(R"({"crop":{"x":0.5,"y":0,"w":0.5,"h":1},"rotate_quarters":2})"))));
  EXPECT_TRUE(claims(older));
  EXPECT_EQ(read_edits(older), (Edits{{0.5, 0, 0.5, 1}, 2}));
  ASSERT_TRUE(load(older));
  auto rewritten = older.get_object(crdt::kRoot, kEditsKey);
  ASSERT_TRUE(rewritten) << "the older edits are rewritten under photos_edits";
  EXPECT_EQ(read_edits(older), (Edits{{0.5, 0, 0.5, 1}, 2}));
  crdt::Document map_edits("carol");
  // Only the string form counts: a map under "edits" leaves the document unclaimed.
  ASSERT_TRUE(map_edits.put_object(crdt::kRoot, "edits", crdt::ObjType::Map));
  EXPECT_FALSE(claims(map_edits)) << "an \"edits\" map is somebody else's";
}

// `save` diffs two library snapshots and writes only what differs, so saving a library against
// itself must add no ops.
TEST(PhotosLibrary, SavingUnchangedWritesNothingAndOneChangeWritesOneEntry) {
  crdt::Document doc = library_of(3);
  PhotoLibrary before = loaded(doc);
  ASSERT_EQ(before.photos.size(), 3u);
  ASSERT_TRUE(save(doc, before, before));
  EXPECT_EQ(doc.pending_ops(), 0u);

  PhotoLibrary after = before;
  after.photos[1].favorite = true;
  ASSERT_TRUE(save(doc, before, after));
  // Setting one favorite must touch exactly one key of one attribute map.
  EXPECT_EQ(doc.pending_ops(), 1u) << "only photo_favorite at the photograph's id";
  auto favorite = doc.get(library_map(doc, "photo_favorite"), id_of(1));
  ASSERT_TRUE(favorite && *favorite);
  // Booleans are stored as JSON text, so the favorite reads back as the string "true" rather than
  // a bool scalar.
  EXPECT_EQ((*favorite)->as_string(), std::optional<std::string_view>("true"));
  doc.commit();
  // After commit, reading the document gives exactly the edited snapshot.
  EXPECT_EQ(loaded(doc), after);
}

TEST(PhotosLibrary, LabelsReadSortedAndRemovalsStayAsFalse) {
  crdt::Document doc = library_of(2);
  PhotoLibrary before = loaded(doc);
  PhotoLibrary after = before;
  // Tags are written unordered but read back sorted.
  after.photos[0].tags = {"b", "a"};
  after.photos[1].tags = {"b"};
  ASSERT_TRUE(save(doc, before, after));
  doc.commit();
  PhotoLibrary read_back = loaded(doc);
  EXPECT_EQ(read_back.photos[0].tags, (std::vector<std::string>{"a", "b"}));

  // The tag index holds the label and the number of photos that carry it: "b" is on both photos,
  // so its count is 2.
  auto index = doc.get(library_map(doc, "metadata_tags"), label_id(LabelKind::Tag, "b"));
  ASSERT_TRUE(index && *index);
  EXPECT_EQ(*from_json<MetadataIndexEntry>(parse(*(*index)->as_string())),
            (MetadataIndexEntry{"b", 2}));

  // Removing tags keeps the key in the photo's nested tag map with value false instead of deleting
  // it. Reading skips false entries, and an index entry whose count falls to zero is removed.
  PhotoLibrary removed = read_back;
  removed.photos[0].tags = {"a"};
  removed.photos[1].tags = {};
  ASSERT_TRUE(save(doc, read_back, removed));
  doc.commit();
  // `photo_tags` holds one nested map per photo id, keyed by label.
  auto nested = doc.get_object(library_map(doc, "photo_tags"), id_of(0));
  ASSERT_TRUE(nested);
  auto b = doc.get(*nested, "b");
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->as_bool(), std::optional<bool>(false));
  EXPECT_EQ(loaded(doc).photos[0].tags, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(*doc.get(library_map(doc, "metadata_tags"), label_id(LabelKind::Tag, "b")))
      << "a label no photograph carries leaves the index";
  // Saving an unchanged snapshot after removals must again write nothing.
  ASSERT_TRUE(save(doc, removed, removed));
  EXPECT_EQ(doc.pending_ops(), 0u);
}

// Removal is recorded in `removed_photos` while the photo's entries remain. Re-importing clears
// that record, and the photo returns at its first place in the order.
TEST(PhotosLibrary, RemovedPhotographReturnsWhenImportedAgain) {
  crdt::Document doc = library_of(2);
  must_apply(doc, action::RemovePhoto{id_of(0)});
  EXPECT_EQ(loaded(doc).photos.size(), 1u);
  must_apply(doc, action::ImportPhoto{photo(0)});
  auto photos = loaded(doc).photos;
  ASSERT_EQ(photos.size(), 2u);
  EXPECT_EQ(photos[0].id, id_of(0)) << "library order is kept";
  EXPECT_FALSE(*doc.get(library_map(doc, "removed_photos"), id_of(0)));
}

TEST(PhotosLibrary, ConcurrentWritersConvergeAndReadByTheRules) {
  // The fork starts from alice's committed state, so later changes on each side are concurrent.
  crdt::Document alice = library_of(1);
  alice.commit();
  crdt::Document bob = alice.fork();
  // Different attributes of one photograph: both survive.
  must_apply(alice, action::SetFavorite{id_of(0), true});
  must_apply(bob, action::SetPhotoLocation{id_of(0), {1, 2, std::string("Pier"), {}}});
  // The same new label on both sides, plus one label each.
  must_apply(alice, action::SetMetadata{id_of(0), std::nullopt, {}, {"sea", "dawn"}, std::nullopt});
  must_apply(bob, action::SetMetadata{id_of(0), std::nullopt, {}, {"sea", "dusk"}, std::nullopt});
  // After merging both ways, the two documents must save to identical bytes and read to the same
  // library.
  ASSERT_TRUE(alice.merge(bob));
  ASSERT_TRUE(bob.merge(alice));
  EXPECT_EQ(alice.save(), bob.save());
  PhotoLibrary merged = loaded(alice);
  ASSERT_EQ(merged.photos.size(), 1u);
  const LibraryPhoto& p = merged.photos[0];
  EXPECT_TRUE(p.favorite);
  ASSERT_TRUE(p.location);
  EXPECT_EQ(p.location->label, "Pier");
  // Tag sets merge as a union: "sea", added by both, appears once beside "dawn" and "dusk".
  EXPECT_EQ(p.tags, (std::vector<std::string>{"dawn", "dusk", "sea"}));
  EXPECT_EQ(merged, loaded(bob));

  // Removing the shared label on one side clears it in every nested map present.
  PhotoLibrary before = merged;
  PhotoLibrary after = merged;
  after.photos[0].tags = {"dawn", "dusk"};
  ASSERT_TRUE(save(alice, before, after));
  alice.commit();
  EXPECT_EQ(loaded(alice).photos[0].tags, (std::vector<std::string>{"dawn", "dusk"}));
}

TEST(PhotosLibrary, ConcurrentValuesAtOneKeyFollowTheReadingRules) {
  crdt::Document alice = library_of(1);
  alice.commit();
  crdt::Document bob = alice.fork();
  // The two writes to each key are concurrent, so after the merge the map holds both values side
  // by side until reading picks one.
  auto favorite_map = library_map(alice, "photo_favorite");
  // Bob writes something that is no boolean, Alice writes false: the boolean wins.
  ASSERT_TRUE(bob.put(favorite_map, id_of(0), crdt::Scalar(std::string("\"yes\""))));
  ASSERT_TRUE(alice.put(favorite_map, id_of(0), crdt::Scalar(std::string("true"))));
  // One OCR component value that does not read hides the component whatever the other holds.
  auto ocr_map = library_map(alice, "photo_analysis_ocr");
  ASSERT_TRUE(alice.put(ocr_map, id_of(0),
                        crdt::Scalar(json::dump(to_json(OcrAnalysisComponent{"text", {}})))));
  ASSERT_TRUE(bob.put(ocr_map, id_of(0), crdt::Scalar(std::string("{\"text\": 3}"))));
  alice.commit();
  bob.commit();
  ASSERT_TRUE(alice.merge(bob));
  // Reading the favorite keeps the value that parses as a boolean over the JSON string "yes".
  auto p = loaded(alice).photos.at(0);
  EXPECT_TRUE(p.favorite);
  EXPECT_FALSE(p.analysis) << "no OCR component, no vision component, no people";
}

TEST(PhotosLibrary, AnalysisIsAssembledFromItsComponents) {
  crdt::Document doc = library_of(1);
  // `SetImageAnalysis` stores the analysis split into components, with the description in the
  // vision component and the people kept separately.
  ImageAnalysis analysis;
  analysis.description = "harbour";
  analysis.people = {"Ann"};
  must_apply(doc, action::SetImageAnalysis{id_of(0), analysis});
  auto vision_map = library_map(doc, "photo_analysis_vision");
  // A newer vision component replaces the description; the people stay from the analysis.
  VisionAnalysisComponent vision{"boats", {"boat"}, {}, AnalysisProvenance{}};
  ASSERT_TRUE(doc.put(vision_map, id_of(0), crdt::Scalar(json::dump(to_json(vision)))));
  doc.commit();
  auto a = loaded(doc).photos.at(0).analysis;
  ASSERT_TRUE(a);
  EXPECT_EQ(a->description, "boats");
  EXPECT_EQ(a->objects, (std::vector<std::string>{"boat"}));
  EXPECT_EQ(a->people, (std::vector<std::string>{"Ann"}));
  EXPECT_EQ(a->vision_provenance, AnalysisProvenance{});
}

// Before the attribute maps existed, a photo was one nested map in "photos" with typed scalars per
// field and tags as a JSON array string. Such an entry must still read fully.
TEST(PhotosLibrary, OlderSingleMapsAreReadAndLaterChangesWin) {
  crdt::Document doc("alice");
  ASSERT_TRUE(load(doc));
  auto photos = library_map(doc, "photos");
  auto entry = doc.put_object(photos, "photos.photo:path:/old.jpg", crdt::ObjType::Map);
  ASSERT_TRUE(entry);
  ASSERT_TRUE(doc.put(*entry, "path", crdt::Scalar(std::string("/old.jpg"))));
  ASSERT_TRUE(doc.put(*entry, "name", crdt::Scalar(std::string("old.jpg"))));
  ASSERT_TRUE(doc.put(*entry, "width", crdt::Scalar(std::int64_t{10})));
  ASSERT_TRUE(doc.put(*entry, "height", crdt::Scalar(std::int64_t{20})));
  ASSERT_TRUE(doc.put(*entry, "favorite", crdt::Scalar(true)));
  ASSERT_TRUE(doc.put(*entry, "folder", crdt::Scalar(std::string("Trips"))));
  ASSERT_TRUE(doc.put(*entry, "tags", crdt::Scalar(std::string(R"(["x","y"])"))));
  doc.commit();
  auto library = loaded(doc);
  ASSERT_EQ(library.photos.size(), 1u);
  const auto& p = library.photos[0];
  EXPECT_EQ(p.image, (OpenImage{"/old.jpg", "old.jpg", 10, 20, std::nullopt}));
  EXPECT_TRUE(p.favorite);
  EXPECT_EQ(p.folder, "Trips");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"x", "y"}));

  // These actions write to the attribute maps, and those entries take precedence over the older
  // map's fields, including clearing folder and tags.
  must_apply(doc, action::SetFavorite{p.id, false});
  must_apply(doc, action::SetMetadata{p.id, std::nullopt, {}, {}, std::nullopt});
  auto again = loaded(doc).photos.at(0);
  EXPECT_FALSE(again.favorite) << "the attribute map's entry wins over the older map";
  EXPECT_FALSE(again.folder);
  EXPECT_TRUE(again.tags.empty());
}

TEST(PhotosLibrary, AnOddEntryIsSkippedNotTheLibrary) {
  crdt::Document doc = library_of(2);
  // An unreadable core entry drops photo 0 from the library. An unreadable location drops only
  // photo 1's location, and the photo itself stays.
  ASSERT_TRUE(doc.put(library_map(doc, "photo_core"), id_of(0), crdt::Scalar(std::string("{"))));
  ASSERT_TRUE(doc.put(library_map(doc, "photo_location"), id_of(1),
                      crdt::Scalar(std::string(R"({"latitude": "north"})"))));
  doc.commit();
  auto library = loaded(doc);
  ASSERT_EQ(library.photos.size(), 1u);
  EXPECT_EQ(library.photos[0].id, id_of(1));
  EXPECT_FALSE(library.photos[0].location);
}

// The summary counts locations from raw text. Whatever the spacing, member order, escapes, number
// spelling or trailing junk, it must agree with the full record reader: a text counts only where
// `from_json` accepts it.
TEST(PhotosLibrary, StoredLocationsReadAlikeWhateverTheirSpelling) {
  const std::string_view texts[] = {
      R"({"latitude":51.5,"longitude":-0.12,"label":"Quay","provenance":{"source":"exif","scope":"shared"}})",
      R"({"latitude":1e1,"longitude":-1E-3,"label":null,"provenance":{"source":"user","scope":"shared"}})",
      R"({"latitude":1,"longitude":2,"label":"Caf\u00e9 \"X\"","provenance":{"source":"map","scope":"shared"}})",
      R"({ "latitude": 1, "longitude": 2, "label": "Ünïcode", "provenance": {"scope": "shared"} })",
      R"({"longitude":2,"latitude":1,"label":null,"provenance":{"source":"user","scope":"shared"}})",
      R"({"latitude":1,"longitude":2})",
      R"({"latitude":-0.5e+1,"longitude":2,"label":null,"provenance":{"source":"user","scope":"shared"}})",
      R"({"latitude":1.,"longitude":2,"label":null,"provenance":{"source":"user","scope":"shared"}})",
      R"({"latitude":inf,"longitude":2,"label":null,"provenance":{"source":"user","scope":"shared"}})",
      R"({"latitude":01,"longitude":2,"label":null,"provenance":{"source":"user","scope":"shared"}})",
      R"({"latitude":"1","longitude":2,"label":null,"provenance":{"source":"user","scope":"shared"}})",
      R"({"latitude":1,"longitude":2,"label":null,"provenance":{"source":"user","scope":"shared"}}x)",
      R"(null)",
  };
  for (auto text : texts) {
    crdt::Document doc = library_of(1);
    ASSERT_TRUE(
        doc.put(library_map(doc, "photo_location"), id_of(0), crdt::Scalar(std::string(text))));
    doc.commit();
    std::optional<PhotoLocation> expected;
    // Text that does not parse, is JSON null, or fails the record read leaves the photo with no
    // location.
    if (auto parsed = json::parse(text); parsed && !parsed->is_null())
      if (auto record = from_json<PhotoLocation>(*parsed)) expected = *record;
    EXPECT_EQ(loaded(doc).photos.at(0).location, expected) << text;
    auto summary = summarize(doc, 0);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->located_count, expected ? 1u : 0u) << text;
  }
}

// The summary counts from one walk over each attribute map; what it counts must be what reading
// every photograph gives, whatever else the maps hold.
TEST(PhotosLibrary, SummaryCountsWhatReadingEachPhotographGives) {
  crdt::Document alice = library_of(6);
  // Capture times are month 1 + i % 3 and day 1 + i: photos 0–5 get 01-01, 02-02, 03-03, 01-04,
  // 02-05 and 03-06 of 2024. Photos 0, 2 and 4 get locations, and photos 0–3 are favorites.
  for (int i = 0; i < 6; ++i) {
    must_apply(alice, action::SetMetadata{id_of(i),
                                          std::nullopt,
                                          {},
                                          {},
                                          "2024-0" + std::to_string(1 + i % 3) + "-0" +
                                              std::to_string(1 + i) + "T10:00:00Z"});
    if (i % 2 == 0)
      must_apply(alice, action::SetPhotoLocation{id_of(i), {i * 1.0, 2, std::nullopt, {}}});
    must_apply(alice, action::SetFavorite{id_of(i), i < 4});
  }
  // Removed: its entries stay in the attribute maps.
  must_apply(alice, action::RemovePhoto{id_of(1)});
  // Held by the core map but not by the order list: listed after the others.
  auto core = library_map(alice, "photo_core");
  // Photo 7 exists only in the core map, so it joins the library after the ordered photos.
  ASSERT_TRUE(alice.put(core, id_of(7), crdt::Scalar(json::dump(to_json(image(7))))));
  ASSERT_TRUE(
      alice.put(library_map(alice, "photo_favorite"), id_of(7), crdt::Scalar(std::string("true"))));
  // Attribute entries of a photograph the library does not hold.
  ASSERT_TRUE(
      alice.put(library_map(alice, "photo_favorite"), id_of(9), crdt::Scalar(std::string("true"))));
  ASSERT_TRUE(alice.put(library_map(alice, "photo_captured_at"), id_of(9),
                        crdt::Scalar(std::string("\"2024-05-05\""))));
  // A capture time whose JSON text needs the parser (an escape), in another year.
  ASSERT_TRUE(alice.put(library_map(alice, "photo_captured_at"), id_of(5),
                        crdt::Scalar(std::string(R"("2023-12-3\u0031T23:00:00Z")"))));
  alice.commit();
  // Concurrent favorite values side by side: the winner between two booleans, the boolean
  // beside a value that is none.
  crdt::Document bob = alice.fork();
  ASSERT_TRUE(
      alice.put(library_map(alice, "photo_favorite"), id_of(4), crdt::Scalar(std::string("true"))));
  ASSERT_TRUE(
      bob.put(library_map(bob, "photo_favorite"), id_of(4), crdt::Scalar(std::string("false"))));
  ASSERT_TRUE(
      alice.put(library_map(alice, "photo_favorite"), id_of(0), crdt::Scalar(std::string("true"))));
  ASSERT_TRUE(
      bob.put(library_map(bob, "photo_favorite"), id_of(0), crdt::Scalar(std::string("\"yes\""))));
  alice.commit();
  bob.commit();
  ASSERT_TRUE(alice.merge(bob));

  auto library = loaded(alice);
  // A limit of 3 bounds only the first photos, never the counts.
  auto summary = summarize(alice, 3);
  ASSERT_TRUE(summary) << summary.error().display();
  std::vector<std::string> ids, first_ids;
  std::size_t favorites = 0, timed = 0, located = 0;
  std::map<std::string, std::size_t> months, days;
  // The expected counts come from the fully read library: photos 0, 2, 3, 4, 5 and 7, with 0, 2
  // and 4 located. Months and days are tallied by prefix of each capture time.
  for (const auto& p : library.photos) {
    ids.push_back(p.id);
    favorites += p.favorite ? 1 : 0;
    located += p.location ? 1 : 0;
    if (p.captured_at)
      ++timed, ++months[p.captured_at->substr(0, 7)], ++days[p.captured_at->substr(0, 10)];
  }
  // The escaped time must be decoded before bucketing, so photo 5 lands on 2023-12-31 instead of
  // its earlier 2024 day.
  EXPECT_EQ(days.begin()->first, "2023-12-31");
  for (const auto& p : summary->first_photos) first_ids.push_back(p.id);
  ASSERT_EQ(ids.size(), 6u);
  EXPECT_EQ(ids.back(), id_of(7));
  EXPECT_EQ(first_ids, std::vector<std::string>(ids.begin(), ids.begin() + 3));
  EXPECT_EQ(summary->photo_count, ids.size());
  EXPECT_EQ(summary->favorite_count, favorites);
  EXPECT_EQ(summary->timed_count, timed);
  EXPECT_EQ(summary->located_count, located);
  EXPECT_EQ(summary->months,
            (std::vector<std::pair<std::string, std::size_t>>(months.begin(), months.end())));
  EXPECT_EQ(summary->days,
            (std::vector<std::pair<std::string, std::size_t>>(days.begin(), days.end())));
  EXPECT_TRUE(library.photos[0].favorite) << "the one boolean among side-by-side values";
}

// The first photographs of a summary come from the order list, then the photographs it lacks;
// the count is of photographs. The order list may repeat an id or name one that no photograph
// map holds (even one that another map holds as a key); a removed photograph, one whose image
// entry was deleted and one whose image does not read are not listed.
TEST(PhotosLibrary, SummaryListsAndCountsWhatReadingGives) {
  // Trace: photo 1 is removed; photo 3's core becomes unreadable; photo 7 is added to core only;
  // photo 9 gets a favorite only; photo 8 is added and then deleted from core.
  crdt::Document doc = library_of(6);
  must_apply(doc, action::RemovePhoto{id_of(1)});
  ASSERT_TRUE(doc.put(library_map(doc, "photo_core"), id_of(3), crdt::Scalar(std::string("{"))));
  ASSERT_TRUE(doc.put(library_map(doc, "photo_core"), id_of(7),
                      crdt::Scalar(json::dump(to_json(image(7))))));
  ASSERT_TRUE(
      doc.put(library_map(doc, "photo_favorite"), id_of(9), crdt::Scalar(std::string("true"))));
  ASSERT_TRUE(doc.put(library_map(doc, "photo_core"), id_of(8),
                      crdt::Scalar(json::dump(to_json(image(8))))));
  doc.commit();
  ASSERT_TRUE(doc.remove(library_map(doc, "photo_core"), id_of(8)));
  auto order = library_map(doc, "photo_order");
  // The order list gains an unknown id at its head, then photo 9 (held by no core entry) and a
  // second copy of photo 2 at its tail.
  ASSERT_TRUE(doc.insert(order, 0, crdt::Scalar(std::string("photos.photo:nothing"))));
  for (const auto& id : {id_of(9), id_of(2)})
    ASSERT_TRUE(doc.insert(order, *doc.length(order), crdt::Scalar(id)));
  doc.commit();

  auto library = loaded(doc);
  std::vector<std::string> ids;
  for (const auto& p : library.photos) ids.push_back(p.id);
  // Unknown, coreless, removed, deleted and unreadable photos are all absent, and duplicates
  // appear once.
  ASSERT_EQ(ids, (std::vector<std::string>{id_of(0), id_of(2), id_of(4), id_of(5), id_of(7)}));
  // Limits run from 0 to one past the photo count, so both the truncated and the exhausted lists
  // are checked.
  for (std::size_t limit = 0; limit <= ids.size() + 1; ++limit) {
    auto summary = summarize(doc, limit);
    ASSERT_TRUE(summary) << summary.error().display();
    std::vector<std::string> first;
    for (const auto& p : summary->first_photos) first.push_back(p.id);
    EXPECT_EQ(first,
              std::vector<std::string>(ids.begin(), ids.begin() + std::min(limit, ids.size())))
        << limit;
    // Photograph 3 comes third in order: it is found out only once a third one is looked for.
    EXPECT_EQ(summary->photo_count, ids.size() + (limit < 3 ? 1 : 0)) << limit;
  }
}

// Label index entries are read alike whether or not their text has the written form.
TEST(PhotosLibrary, StoredIndexEntriesReadAlikeWhateverTheirSpelling) {
  // Each text's expected result is what the record reader gives. Zero and negative counts are
  // dropped, as are texts whose count does not read, for example the integer one past the 64-bit
  // unsigned maximum.
  const std::string_view texts[] = {
      R"({"label":"beach","count":2})",
      R"({ "label": "beach", "count": 2 })",
      R"({"count":2,"label":"beach"})",
      R"({"label":"beach","count":2,"extra":true})",
      R"({"label":"Caf\u00e9 \"X\"","count":1})",
      R"({"label":"","count":3})",
      R"({"label":"beach","count":0})",
      R"({"label":"beach","count":-1})",
      R"({"label":"beach","count":2.0})",
      R"({"label":"beach","count":02})",
      R"({"label":"beach","count":18446744073709551615})",
      R"({"label":"beach","count":18446744073709551616})",
      R"({"label":"beach","count":"2"})",
      R"({"label":"beach","count":2}x)",
      R"({"label":"beach"})",
      R"(null)",
  };
  // The summary keeps one label list per kind in kLabelKinds order, so the position of Tag selects
  // the tag list.
  const auto tags = static_cast<std::size_t>(
      std::find(kLabelKinds.begin(), kLabelKinds.end(), LabelKind::Tag) - kLabelKinds.begin());
  for (auto text : texts) {
    crdt::Document doc = library_of(1);
    ASSERT_TRUE(doc.put(library_map(doc, "metadata_tags"), label_id(LabelKind::Tag, "beach"),
                        crdt::Scalar(std::string(text))));
    doc.commit();
    std::vector<MetadataIndexEntry> expected;
    if (auto parsed = json::parse(text); parsed && !parsed->is_null())
      if (auto entry = from_json<MetadataIndexEntry>(*parsed); entry && entry->count > 0)
        expected.push_back(*entry);
    auto summary = summarize(doc, 0);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->labels[tags], expected) << text;
  }
}

TEST(PhotosLibrary, OpenInEditorAddsTheMissingPhotograph) {
  crdt::Document doc("alice");
  // Opening an image that the library lacks imports it as a photo and leaves the edits at their
  // defaults.
  ASSERT_TRUE(open_in_editor(doc, image(7)));
  doc.commit();
  EXPECT_EQ(read_open_image(doc), image(7));
  EXPECT_EQ(read_edits(doc), Edits{});
  ASSERT_EQ(loaded(doc).photos.size(), 1u);
  // Closing stores the JSON text "null" under kImageKey instead of removing the key, and reading
  // that text gives no open image.
  ASSERT_TRUE(open_in_editor(doc, std::nullopt));
  doc.commit();
  EXPECT_FALSE(read_open_image(doc));
  auto raw = doc.get(crdt::kRoot, kImageKey);
  EXPECT_EQ((*raw)->as_string(), std::optional<std::string_view>("null"));
}

}  // namespace
}  // namespace pelm::photos
