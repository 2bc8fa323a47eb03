/*
 * Stores a photo library inside a crdt document and reads it back. A library map at the root holds
 * one map per photograph attribute, each keyed by photo id, plus two lists that order photo and
 * album ids; older documents may also keep one nested map per photograph, which readers fall back
 * to attribute by attribute. Reads get the objects through find_layout, or through ensure_layout,
 * which creates what is missing, then walk ids in order with OrderedIds and build each photograph
 * field by field. save compares a before and an after library, puts only changed attributes, marks
 * removed ids in removal maps, appends new ids to the order lists and rebuilds the label count
 * indexes. summarize counts photographs, days, places and labels, using a scanner for the exact
 * JSON text this file writes so it can skip the parser, and the validators bound ids, labels,
 * locations, analyses and capture times.
 */
#include "pelm/photos/doc.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <ranges>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "pelm/base/text.hpp"
#include "pelm/folio/blobstore.hpp"

namespace pelm::photos {
namespace {

using crdt::ObjId;
using crdt::ObjType;
using crdt::Value;
using crdt::ValueView;

// Names, under the library map, of the lists that order photograph ids and album ids. find_layout
// and ensure_layout store these objects in Layout::objects under the same names, so
// layout.at(kPhotoOrder) finds the photo list.
constexpr std::string_view kPhotoOrder = "photo_order";
constexpr std::string_view kAlbumOrder = "album_order";

// The single way a value becomes stored text: put_text and write_edits store this output, and
// greatest compares records by it, so equal records always give equal text.
std::string json_text(const Json& value) { return json::dump(value); }

// The helpers that read one stored value take a crdt Value or a ValueView read in place.

// The JSON value a text scalar holds; none for other values and text that does not parse.
template <class V>
std::optional<Json> json_of(const V& value) {
  auto s = value.as_string();
  // A value with no text form, such as a nested object or a boolean scalar, gives none, and
  // callers treat it as absent.
  if (!s) return std::nullopt;
  auto parsed = json::parse(*s, 64);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Reads a typed record from JSON text. A stored JSON null, which the write path puts to clear an
// optional attribute, gives none here, yet the key still holds a value, so readers that test for
// an empty value list do not fall back to the older map.
template <class T, class V>
std::optional<T> record_of(const V& value) {
  auto j = json_of(value);
  if (!j || j->is_null()) return std::nullopt;
  auto r = from_json<T>(*j);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool is_map(const Value& v) { return v.is_object() && v.object_type() == ObjType::Map; }
template <class V>
bool is_true(const V& v) {
  // Compares with an optional holding true, so a value that gives no boolean counts as false
  // rather than failing.
  return v.as_bool() == std::optional<bool>(true);
}

// The values side by side at a key, winner first: "the first value" of the reading rules is
// the one with the greatest op id, the value a plain read gives.
std::vector<Value> all_at(const crdt::Document& doc, const std::optional<ObjId>& map,
                          std::string_view key) {
  // A missing map gives an empty list, the same as a key with no values, so callers need not check
  // the layout first.
  if (!map) return {};
  auto values = doc.get_all(*map, key);
  if (!values) return {};
  // get_all lists the winner last; reversing puts it first, so callers take front() for the
  // plain-read value.
  std::reverse(values->begin(), values->end());
  return std::move(*values);
}

// The favorite state among the values at a photograph's key: the first that is JSON true or
// false; none when no value is.
template <class Values>
std::optional<bool> favorite_of(const Values& values) {
  for (const auto& v : values) {
    auto s = v.as_string();
    if (!s) continue;
    // The two plain texts are tested first so the common form skips the parser; other text still
    // goes through json_of. Example: values "1" then "false" give false, because "1" parses to a
    // number and is passed over.
    if (*s == "true" || *s == "false") return *s == "true";
    auto j = json_of(v);
    if (j && j->is_boolean()) return j->template get<bool>();
  }
  return std::nullopt;
}

// The objects of the library layout that exist; none for those that do not.
struct Layout {
  std::optional<ObjId> library;
  std::map<std::string_view, ObjId> objects;  // by name: the maps and the two lists

  // Gives none when find_layout found no object of that name, so readers can treat a missing map
  // as an empty one.
  std::optional<ObjId> at(std::string_view name) const {
    auto it = objects.find(name);
    return it == objects.end() ? std::nullopt : std::optional<ObjId>(it->second);
  }
  // std::map::at throws for an absent name, so must is used only after ensure_layout has created
  // every object, or after at() has shown that the name exists.
  const ObjId& must(std::string_view name) const { return objects.at(name); }
};

std::optional<ObjId> object_of_type(const crdt::Document& doc, const ObjId& map,
                                    std::string_view key, ObjType type) {
  auto v = doc.get(map, key);
  // Gives none when the key is missing, holds no value, or holds an object of another type, for
  // example a list where a map is wanted.
  if (!v || !*v || !(*v)->is_object() || (*v)->object_type() != type) return std::nullopt;
  return (*v)->object_id();
}

Layout find_layout(const crdt::Document& doc) {
  // Only reads: a missing object is left out of objects rather than created, which lets read and
  // summarize work on a const document.
  Layout layout;
  layout.library = object_of_type(doc, crdt::kRoot, kLibraryKey, ObjType::Map);
  // Without the library map no attribute map or list can exist, so the layout stays empty.
  if (!layout.library) return layout;
  for (auto name : kLibraryMaps)
    if (auto obj = object_of_type(doc, *layout.library, name, ObjType::Map))
      layout.objects.emplace(name, *obj);
  for (auto name : {kPhotoOrder, kAlbumOrder})
    if (auto obj = object_of_type(doc, *layout.library, name, ObjType::List))
      layout.objects.emplace(name, *obj);
  return layout;
}

Result<Layout> ensure_layout(crdt::Document& doc) {
  // Starts from what exists and then creates, in order, the library map, each missing attribute
  // map and each missing order list; an object already present is kept, so its entries survive.
  Layout layout = find_layout(doc);
  if (!layout.library) {
    PELM_ASSIGN(layout.library, doc.put_object(crdt::kRoot, kLibraryKey, ObjType::Map));
  }
  for (auto name : kLibraryMaps) {
    if (layout.at(name)) continue;
    PELM_ASSIGN(ObjId obj, doc.put_object(*layout.library, name, ObjType::Map));
    layout.objects.emplace(name, obj);
  }
  for (auto name : {kPhotoOrder, kAlbumOrder}) {
    if (layout.at(name)) continue;
    PELM_ASSIGN(ObjId obj, doc.put_object(*layout.library, name, ObjType::List));
    layout.objects.emplace(name, obj);
  }
  // A document with only the older single "edits" value gets it rewritten as the map.
  if (!object_of_type(doc, crdt::kRoot, kEditsKey, ObjType::Map)) {
    auto older = doc.get(crdt::kRoot, kOlderEditsKey);
    // read_edits falls back to the older value when no edits map exists, and write_edits creates
    // the map and fills it, so the conversion happens once; after it the map exists and this
    // branch is skipped.
    if (older && *older) PELM_TRY(write_edits(doc, read_edits(doc)));
  }
  return layout;
}

// ---- Reading one photograph -----------------------------------------------------------------

// A value of the older single photograph map, as JSON: text that holds JSON is read as
// that JSON, other text as itself; nested objects as their JSON form.
Json legacy_json(const Json& stored) {
  // Example: the stored text "12" parses to the number 12, while the text hello does not parse and
  // is returned as the text itself.
  if (stored.is_string()) {
    auto parsed = json::parse(stored.get_ref<const std::string&>(), 64);
    if (parsed) return std::move(*parsed);
  }
  return stored;
}

// Reads one field of the older photograph map as T. Gives none when there is no older map, the
// field is absent, or its value does not convert.
template <class T>
std::optional<T> legacy_field(const Json* legacy, std::string_view key) {
  if (legacy == nullptr) return std::nullopt;
  auto it = legacy->find(key);
  if (it == legacy->end()) return std::nullopt;
  Json value = legacy_json(*it);
  if constexpr (std::is_same_v<T, std::string>) {
    // Text attributes may be stored raw: keep text that reads as JSON of another type.
    if (!value.is_string() && it->is_string()) value = *it;
  }
  auto r = json::read_record<T>(value);
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<OpenImage> legacy_image(const Json* legacy) {
  // Copies only the five image fields into a fresh object. Width and height may be stored as text
  // holding numbers and are parsed; the other three stay as stored, so text that happens to look
  // like JSON is not turned into another type.
  if (legacy == nullptr || !legacy->is_object()) return std::nullopt;
  Json image = Json::object();
  for (const char* key : {"path", "name", "width", "height", "content"}) {
    auto it = legacy->find(key);
    if (it == legacy->end()) continue;
    Json value = *it;
    if ((std::string_view(key) == "width" || std::string_view(key) == "height")) {
      value = legacy_json(value);
    }
    image[key] = std::move(value);
  }
  auto r = from_json<OpenImage>(image);
  if (!r) return std::nullopt;
  return std::move(*r);
}

template <class V>
std::optional<std::string> optional_text(const V& value) {
  // The stored text must hold a JSON string; text that holds a number, null or an object gives
  // none.
  auto j = json_of(value);
  if (!j || !j->is_string()) return std::nullopt;
  return j->template get<std::string>();
}

// Among values that read as T, the one with the greatest JSON text; `all_must_read` makes
// any value that does not read give none.
template <class T>
std::optional<T> greatest(const std::vector<Value>& values, bool all_must_read) {
  // A single value is returned as read, without writing its text. Its result may differ from the
  // loop only when it does not read, and then both give none.
  if (values.size() == 1) return record_of<T>(values.front());
  std::optional<T> best;
  std::string best_text;
  for (const auto& v : values) {
    auto record = record_of<T>(v);
    if (!record) {
      if (all_must_read) return std::nullopt;
      continue;
    }
    // Picking by the largest canonical text makes the choice depend only on the set of values and
    // not on their order, so every copy of the document settles on the same record.
    std::string text = json_text(to_json(*record));
    if (!best || text > best_text) {
      best = std::move(record);
      best_text = std::move(text);
    }
  }
  return best;
}

std::vector<std::string> read_labels(const crdt::Document& doc, const std::vector<Value>& at_id,
                                     const Json* legacy, std::string_view legacy_key) {
  // any_map records whether some value at the id was a nested map that could be walked; only then
  // are the older map's labels ignored.
  bool any_map = false;
  std::set<std::string> carried;
  for (const auto& v : at_id) {
    if (!is_map(v)) continue;
    auto walked = doc.for_each_entry_view(
        v.object_id(), [&](std::string_view label, std::span<const ValueView> values) {
          // A label is carried when any of its concurrent values is true. Example: one nested map
          // holds cat true and dog false, another holds dog true; the result is cat and dog.
          if (std::any_of(values.begin(), values.end(), is_true<ValueView>)) carried.emplace(label);
        });
    any_map = any_map || walked.has_value();
  }
  if (!any_map) {
    auto older = legacy_field<std::vector<std::string>>(legacy, legacy_key);
    // The older list is read only when no nested map exists, so once write_labels has made a map,
    // the older list no longer adds labels.
    if (older) carried.insert(older->begin(), older->end());
  }
  // std::set yields the labels sorted and without duplicates.
  return {carried.begin(), carried.end()};
}

bool has_content(const ImageAnalysis& a) {
  // People count as content, so an analysis holding only people is still kept by read_analysis and
  // accepted by is_valid_analysis.
  return !a.ocr_text.empty() || !a.description.empty() || !a.objects.empty() || !a.pets.empty() ||
         !a.people.empty();
}

std::optional<ImageAnalysis> read_analysis(const crdt::Document& doc, const Layout& layout,
                                           std::string_view id, const Json* legacy) {
  // The whole analysis is the base; the OCR and vision component maps then override its fields.
  auto stored_values = all_at(doc, layout.at("photo_analysis"), id);
  std::optional<ImageAnalysis> stored;
  if (!stored_values.empty()) {
    // Unreadable concurrent analyses are skipped, so one bad value does not discard the others.
    stored = greatest<ImageAnalysis>(stored_values, false);
  } else {
    // The older map is consulted only when the analysis map holds no value at all for this id.
    stored = legacy_field<ImageAnalysis>(legacy, "analysis");
  }
  ImageAnalysis a = stored.value_or(ImageAnalysis{});

  auto ocr_values = all_at(doc, layout.at("photo_analysis_ocr"), id);
  auto ocr =
      ocr_values.empty() ? ocr_component(a) : greatest<OcrAnalysisComponent>(ocr_values, true);
  auto vision_values = all_at(doc, layout.at("photo_analysis_vision"), id);
  auto vision = vision_values.empty() ? vision_component(a)
                                      : greatest<VisionAnalysisComponent>(vision_values, true);

  // Each field comes from its component when there is one and is emptied otherwise, so stale
  // fields in the whole analysis do not outlive a cleared component.
  a.ocr_text = ocr ? ocr->text : std::string();
  a.ocr_provenance = ocr ? std::optional(ocr->provenance) : std::nullopt;
  a.description = vision ? vision->description : std::string();
  a.objects = vision ? vision->objects : std::vector<std::string>{};
  a.pets = vision ? vision->pets : std::vector<std::string>{};
  a.vision_provenance = vision ? std::optional(vision->provenance) : std::nullopt;
  // The overall provenance follows vision first, then OCR; with neither it stays as the whole
  // analysis had it.
  if (vision)
    a.provenance = vision->provenance;
  else if (ocr)
    a.provenance = ocr->provenance;

  // Example: an analysis with only people and no components still reads; one with no components
  // and no people is none.
  if (!ocr && !vision && a.people.empty()) return std::nullopt;
  // The same rule as the last check of is_valid_analysis.
  if (!has_content(a) && !a.ocr_provenance && !a.vision_provenance) return std::nullopt;
  return a;
}

// The older single map of a photograph, as JSON; none when there is none.
std::optional<Json> legacy_entry(const crdt::Document& doc, const Layout& layout,
                                 std::string_view id) {
  // Only the photos map holds the older per-photograph maps.
  auto map = layout.at("photos");
  if (!map) return std::nullopt;
  for (const auto& v : all_at(doc, map, id))
    if (is_map(v)) return doc.to_json(v.object_id());
  return std::nullopt;
}

// Reads JSON texts in the exact form this library writes them, without the JSON parser: no
// white space, strings free of escapes and control bytes. A text in any other form is not
// read here (the caller reads it with the parser), so what is read here is what the parser
// would give. The catalogue reads every photograph's location and every label index entry.
class PlainJson {
 public:
  // Holds a view of the text, so the text must outlive the reader and every string_view it
  // returns.
  explicit PlainJson(std::string_view text) : rest_(text) {}

  bool literal(std::string_view expected) {
    // Consumes the expected bytes only on a match, leaving the rest unchanged on failure.
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  bool at_end() const { return rest_.empty(); }
  // A JSON number up to the next ',' or '}'.
  bool number(double& out) {
    auto end = rest_.find_first_of(",}");
    // json_number is checked first because from_chars accepts forms JSON refuses. Example: "1."
    // fails since no digit follows the point, and "01" fails since a digit follows a leading zero.
    if (end == std::string_view::npos || !json_number(rest_.substr(0, end))) return false;
    auto [ptr, ec] = std::from_chars(rest_.data(), rest_.data() + end, out);
    // The whole span up to the delimiter must convert, and the delimiter is left for the next
    // literal.
    if (ec != std::errc() || ptr != rest_.data() + end) return false;
    rest_.remove_prefix(end);
    return true;
  }
  // Decimal digits without a leading zero (or "0" alone) that fit in 64 bits.
  bool unsigned_number(std::uint64_t& out) {
    std::size_t end = 0;
    while (end < rest_.size() && rest_[end] >= '0' && rest_[end] <= '9') ++end;
    // Example: "007" is refused and "0" and "42" read; a value past the largest 64-bit number
    // makes from_chars report out of range, which also fails.
    if (end == 0 || (end > 1 && rest_[0] == '0')) return false;
    auto [ptr, ec] = std::from_chars(rest_.data(), rest_.data() + end, out);
    if (ec != std::errc() || ptr != rest_.data() + end) return false;
    rest_.remove_prefix(end);
    return true;
  }
  std::optional<std::string_view> string() {
    // Refuses any backslash or control byte instead of decoding it; such text then goes to the
    // full parser, so a body read here is byte for byte the string the parser would give.
    if (!literal("\"")) return std::nullopt;
    // With escapes refused, the first quote after the opening one must be the closing quote.
    auto end = rest_.find('"');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view body = rest_.substr(0, end);
    for (char c : body)
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    // The parser refuses invalid UTF-8 as well, so text refused here gives the same result through
    // record_of.
    if (!text::is_valid_utf8(body)) return std::nullopt;
    rest_.remove_prefix(end + 1);
    return body;
  }

 private:
  // A JSON number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  static bool json_number(std::string_view n) {
    // Steps i through n; each part fails when its required digits are absent, and the final test
    // demands that nothing follows.
    std::size_t i = 0;
    auto digits = [&] {
      std::size_t start = i;
      while (i < n.size() && n[i] >= '0' && n[i] <= '9') ++i;
      return i - start;
    };
    if (i < n.size() && n[i] == '-') ++i;
    if (i < n.size() && n[i] == '0') {
      ++i;
    } else if (digits() == 0) {
      return false;
    }
    // The comma expression steps past the point before counting fraction digits, so a point with
    // no digits after it fails.
    if (i < n.size() && n[i] == '.' && (++i, digits() == 0)) return false;
    if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
      ++i;
      if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
      if (digits() == 0) return false;
    }
    return i == n.size();
  }

  std::string_view rest_;
};

// A PhotoLocation's fields as views of the text (or of a record) they were read from.
struct LocationView {
  double latitude = 0;
  double longitude = 0;
  std::optional<std::string_view> label;
  std::string_view source;
  std::string_view scope;

  // The string views borrow the fields of l, so l must outlive this view.
  explicit LocationView(const PhotoLocation& l)
      : latitude(l.latitude),
        longitude(l.longitude),
        label(l.label),
        source(l.provenance.source),
        scope(l.provenance.scope) {}
  LocationView() = default;

  // Copies the views into owned strings, giving a record that no longer depends on the scanned
  // text.
  PhotoLocation record() const {
    return PhotoLocation{latitude, longitude,
                         label ? std::optional<std::string>(*label) : std::nullopt,
                         LocationProvenance{std::string(source), std::string(scope)}};
  }
};

// The written form of a PhotoLocation:
//   {"latitude":N,"longitude":N,"label":null|"S","provenance":{"source":"S","scope":"S"}}
std::optional<LocationView> scan_location(std::string_view text) {
  // Each literal fixes both the field order and the lack of white space; text in any other form
  // gives none and is read by the parser instead. The views in the result point into text.
  PlainJson in(text);
  LocationView l;
  if (!in.literal(R"({"latitude":)") || !in.number(l.latitude) || !in.literal(R"(,"longitude":)") ||
      !in.number(l.longitude) || !in.literal(R"(,"label":)"))
    return std::nullopt;
  // Either a literal null or a plain string; the assignment inside the condition stores the label
  // and fails when the string does not read.
  if (!in.literal("null") && !(l.label = in.string())) return std::nullopt;
  std::optional<std::string_view> source, scope;
  if (!in.literal(R"(,"provenance":{"source":)") || !(source = in.string()) ||
      !in.literal(R"(,"scope":)") || !(scope = in.string()) || !in.literal("}}") || !in.at_end())
    return std::nullopt;
  l.source = *source;
  l.scope = *scope;
  return l;
}

// The written form of a MetadataIndexEntry: {"label":"S","count":N}.
struct IndexEntryView {
  std::string_view label;
  std::uint64_t count = 0;
};
std::optional<IndexEntryView> scan_index_entry(std::string_view text) {
  // Matches only the written form with a label string and a count of plain digits; any other form
  // gives none and is read by record_of.
  PlainJson in(text);
  IndexEntryView entry;
  std::optional<std::string_view> label;
  if (!in.literal(R"({"label":)") || !(label = in.string()) || !in.literal(R"(,"count":)") ||
      !in.unsigned_number(entry.count) || !in.literal("}") || !in.at_end())
    return std::nullopt;
  entry.label = *label;
  return entry;
}

template <class V>
std::optional<PhotoLocation> location_of(const V& value) {
  // Scanned text yields the same location the parser would give, so the fast path changes speed
  // only.
  if (auto s = value.as_string())
    if (auto fast = scan_location(*s)) return fast->record();
  return record_of<PhotoLocation>(value);
}

// The body of a JSON string written without escapes; none for any other text.
std::optional<std::string_view> plain_json_string(std::optional<std::string_view> s) {
  // The only quote or backslash after the first byte must be the closing quote. Example: the text
  // "abc" with its quotes gives abc; text with a backslash inside gives none.
  if (s && s->size() >= 2 && s->front() == '"' && s->back() == '"' &&
      s->find_first_of("\\\"", 1) == s->size() - 1)
    return s->substr(1, s->size() - 2);
  return std::nullopt;
}

// A capture time's JSON text: the fast path for a plain quoted string.
template <class V>
std::optional<std::string> text_of_json_text(const V& value) {
  // The fast path copies the body directly; any other form is read by optional_text through the
  // parser.
  if (auto plain = plain_json_string(value.as_string())) return std::string(*plain);
  return optional_text(value);
}

std::optional<LibraryPhoto> read_photo(const crdt::Document& doc, const Layout& layout,
                                       std::string_view id) {
  // The older map is converted once and shared by every field reader below.
  std::optional<Json> legacy_store = legacy_entry(doc, layout, id);
  const Json* legacy = legacy_store ? &*legacy_store : nullptr;

  LibraryPhoto photo;
  photo.id = id;
  std::optional<OpenImage> image;
  // The first readable image wins, so an unreadable winner does not hide a readable concurrent
  // value.
  for (const auto& v : all_at(doc, layout.at("photo_core"), id))
    if ((image = record_of<OpenImage>(v))) break;
  if (!image) image = legacy_image(legacy);
  // Without an image there is no photograph; summarize then forgets the id, and read_library
  // leaves it out.
  if (!image) return std::nullopt;
  photo.image = std::move(*image);

  // Each attribute: its own map's entry when there is one, else the older map's field.
  auto favorites = all_at(doc, layout.at("photo_favorite"), id);
  if (!favorites.empty()) {
    // Once the favorite map holds any value, the older map is not read, and a value holding no
    // boolean reads as false.
    photo.favorite = favorite_of(favorites).value_or(false);
  } else {
    photo.favorite = legacy_field<bool>(legacy, "favorite").value_or(false);
  }

  // Reads only the winner: when it is not a JSON string, for example the null put to clear a
  // field, the field is none rather than read from the older map.
  auto first_text = [&](std::string_view map, std::string_view key) {
    auto values = all_at(doc, layout.at(map), id);
    if (values.empty()) return legacy_field<std::string>(legacy, key);
    return optional_text(values.front());
  };
  photo.folder = first_text("photo_folder", "folder");
  photo.captured_at = first_text("photo_captured_at", "captured_at");

  auto locations = all_at(doc, layout.at("photo_location"), id);
  // The winner is scanned first and parsed only when its text is in another form.
  photo.location = locations.empty() ? legacy_field<PhotoLocation>(legacy, "location")
                                     : location_of(locations.front());

  photo.people = read_labels(doc, all_at(doc, layout.at("photo_people"), id), legacy, "people");
  photo.tags = read_labels(doc, all_at(doc, layout.at("photo_tags"), id), legacy, "tags");
  photo.analysis = read_analysis(doc, layout, id, legacy);
  return photo;
}

bool removed(const crdt::Document& doc, const std::optional<ObjId>& map, std::string_view id) {
  // A missing removal map means nothing has been removed. The winning mark must be true;
  // write_new_photo and write_albums remove the mark when an id is added back.
  if (!map) return false;
  auto v = doc.get(*map, id);
  return v && *v && is_true(**v);
}

// The ids of a library: the keys of its maps (the photograph maps, or "albums"), which of them
// are still taken, and their order: the ids of the order list first, then the others in byte
// order. Built for many membership tests over thousands of ids: an id is tested by the store's
// number for its key, in an array, so a walk over an attribute map tests its keys without
// reading or hashing their text, and the order list is read only as far as a reader asks.
class OrderedIds {
 public:
  using KeyNumber = crdt::Document::KeyNumber;

  static Result<OrderedIds> read(const crdt::Document& doc, std::optional<ObjId> order,
                                 std::initializer_list<std::optional<ObjId>> maps) {
    // state_ starts with one zero byte per key number from key_count, and each map walk indexes it
    // by the key numbers it gives.
    OrderedIds out(doc, std::move(order), maps);
    for (const auto& map : out.maps_) {
      PELM_TRY(doc.for_each_entry_view(
          map, [&](KeyNumber key, std::string_view, std::span<const ValueView> values) {
            // A key in two maps, such as photo_core and the older photos map, is counted once, and
            // a key whose entry has no values is not taken.
            if (values.empty() || out.state_[key] != 0) return;
            out.state_[key] = kTaken;
            ++out.count_;
          }));
    }
    return out;
  }

  // How many ids are still taken.
  std::size_t count() const { return count_; }
  // Whether the key numbered `key` is an id still taken.
  bool contains_key(KeyNumber key) const {
    // A key numbered past the array counts as absent.
    return key < state_.size() && (state_[key] & kTaken) != 0;
  }
  // Whether `id` is an id still taken.
  bool contains(std::string_view id) const {
    // An id that the document has no key number for is never taken.
    auto key = doc_->key_number(id);
    return key && contains_key(*key);
  }
  // Leaves an id out of later answers.
  void forget_key(KeyNumber key) {
    // Forgetting twice, or forgetting an id not taken, leaves count_ unchanged.
    if (!contains_key(key)) return;
    state_[key] &= ~kTaken;
    --count_;
  }

  // Visits the ids still taken, in order, until `visit` answers false. `visit` may forget ids;
  // the text it is given is valid during the call.
  Result<void> for_each_in_order(
      const std::function<bool(KeyNumber key, std::string_view id)>& visit) {
    // kListed is cleared so each walk starts fresh; it marks ids already met, so an id listed
    // twice in the order list, or present in two maps, is visited at most once.
    for (auto& state : state_) state &= ~kListed;
    bool done = false;
    if (order_) {
      // Element by element, so that the walk ends where the reader stops.
      PELM_ASSIGN(std::size_t length, doc_->length(*order_));
      for (std::size_t i = 0; i < length && !done; ++i) {
        PELM_ASSIGN(auto value, doc_->get(*order_, i));
        auto text = value ? value->as_string() : std::nullopt;
        if (!text) continue;
        auto key = doc_->key_number(*text);
        // Elements that are not text, that the document has no key for, or that were already met
        // are skipped.
        if (!key || (state_[*key] & kListed) != 0) continue;
        state_[*key] |= kListed;
        // A listed id that is not taken is still marked listed, so the second pass does not give
        // it again.
        if ((state_[*key] & kTaken) != 0) done = !visit(*key, *text);
      }
    }
    // The reader stopped early, so the unlisted ids are not gathered.
    if (done) return {};
    // The ids the order list lacks, in byte order.
    std::vector<std::pair<std::string, KeyNumber>> unlisted;
    for (const auto& map : maps_) {
      PELM_TRY(doc_->for_each_entry_view(
          map, [&](KeyNumber key, std::string_view text, std::span<const ValueView>) {
            if ((state_[key] & kListed) != 0) return;
            state_[key] |= kListed;
            unlisted.emplace_back(text, key);
          }));
    }
    // Sorting the pairs by their text gives the byte order of the ids; the key number only breaks
    // ties, which cannot occur for distinct ids.
    std::sort(unlisted.begin(), unlisted.end());
    for (const auto& [text, key] : unlisted)
      if (contains_key(key) && !visit(key, text)) break;
    return {};
  }

 private:
  static constexpr std::uint8_t kTaken = 1;   // a key of the maps, not forgotten
  static constexpr std::uint8_t kListed = 2;  // met by for_each_in_order

  OrderedIds(const crdt::Document& doc, std::optional<ObjId> order,
             std::initializer_list<std::optional<ObjId>> maps)
      : doc_(&doc), order_(std::move(order)), state_(doc.key_count(), 0) {
    // Maps missing from the layout are dropped here, so the walks only touch existing maps.
    for (const auto& map : maps)
      if (map) maps_.push_back(*map);
  }

  const crdt::Document* doc_;
  std::optional<ObjId> order_;
  std::vector<ObjId> maps_;
  std::vector<std::uint8_t> state_;  // by key number: kTaken, kListed (during a walk)
  std::size_t count_ = 0;
};

std::optional<Album> read_album(const crdt::Document& doc, const Layout& layout,
                                std::string_view id) {
  // must throws when there is no albums map, so callers check layout.at("albums") first.
  auto value = doc.get(layout.must("albums"), id);
  if (!value || !*value || !is_map(**value)) return std::nullopt;
  const ObjId& obj = (*value)->object_id();
  auto name = doc.get(obj, "name");
  // An album needs a nested map whose name is text; without one the id is not an album.
  if (!name || !*name || !(*name)->as_string()) return std::nullopt;
  Album album{std::string(id), std::string(*(*name)->as_string()), {}};
  auto ids = doc.get(obj, "photo_ids");
  if (ids && *ids) {
    // photo_ids is JSON text of a list; a missing or unreadable list leaves the album with no
    // photographs instead of dropping it.
    if (auto j = json_of(**ids)) {
      if (auto list = json::read_record<std::vector<std::string>>(*j))
        album.photo_ids = std::move(*list);
    }
  }
  return album;
}

PhotoLibrary read_library(const crdt::Document& doc, const Layout& layout) {
  PhotoLibrary library;
  if (!layout.library) return library;
  auto removed_photos = layout.at("removed_photos");
  auto photos =
      OrderedIds::read(doc, layout.at(kPhotoOrder), {layout.at("photo_core"), layout.at("photos")});
  // A failed walk of the maps gives an empty library rather than an error.
  if (!photos) return library;
  library.photos.reserve(photos->count());
  (void)photos->for_each_in_order([&](crdt::Document::KeyNumber, std::string_view id) {
    // The removal mark is checked before reading, so removed photographs cost no reads.
    if (!removed(doc, removed_photos, id))
      if (auto photo = read_photo(doc, layout, id)) library.photos.push_back(std::move(*photo));
    return true;
  });
  if (layout.at("albums")) {
    auto removed_albums = layout.at("removed_albums");
    // Albums use only their own map, so an album is listed when the albums map has an entry for
    // its id.
    auto albums = OrderedIds::read(doc, layout.at(kAlbumOrder), {layout.at("albums")});
    if (albums) {
      (void)albums->for_each_in_order([&](crdt::Document::KeyNumber, std::string_view id) {
        if (!removed(doc, removed_albums, id))
          if (auto album = read_album(doc, layout, id)) library.albums.push_back(std::move(*album));
        return true;
      });
    }
  }
  return library;
}

// ---- Writing --------------------------------------------------------------------------------

Result<void> put_text(crdt::Document& doc, const ObjId& map, std::string_view key,
                      const Json& value) {
  // Stores JSON text as a scalar rather than a nested object, so concurrent writes to one key
  // leave whole values side by side, and readers choose among them with the rules above.
  return doc.put(map, key, crdt::Scalar(json_text(value)));
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  // An empty optional becomes JSON null, which readers take as a cleared attribute.
  return value ? to_json(*value) : Json(nullptr);
}

Result<void> write_labels(crdt::Document& doc, const ObjId& map, const std::string& id,
                          const std::vector<std::string>& before,
                          const std::vector<std::string>& after) {
  // Sets of views into the two vectors give the labels removed and added; duplicates within one
  // vector count once.
  std::set<std::string_view> old_set(before.begin(), before.end());
  std::set<std::string_view> new_set(after.begin(), after.end());
  std::vector<ObjId> nested;
  for (const auto& v : all_at(doc, map, id))
    if (is_map(v)) nested.push_back(v.object_id());
  // With no nested map yet, a fresh map holds only the new labels and before is not used;
  // read_labels then stops reading the older map's list for this id.
  if (nested.empty()) {
    PELM_ASSIGN(ObjId obj, doc.put_object(map, id, ObjType::Map));
    for (auto label : new_set) PELM_TRY(doc.put(obj, label, crdt::Scalar(true)));
    return {};
  }
  for (const auto& obj : nested) {
    // A removed label gets false rather than being deleted, and only where some value is true, so
    // a label already false gains no new write.
    for (auto label : old_set) {
      if (new_set.contains(label)) continue;
      auto values = all_at(doc, obj, label);
      if (std::any_of(values.begin(), values.end(), is_true<Value>))
        PELM_TRY(doc.put(obj, label, crdt::Scalar(false)));
    }
    for (auto label : new_set) {
      if (old_set.contains(label)) continue;
      auto values = all_at(doc, obj, label);
      // An added label gets a put unless its key already holds exactly one value and that value is
      // true. Example: true and false side by side get a new put of true.
      if (values.size() != 1 || !is_true(values.front()))
        PELM_TRY(doc.put(obj, label, crdt::Scalar(true)));
    }
  }
  return {};
}

Result<void> write_components(crdt::Document& doc, const Layout& layout, const std::string& id,
                              const std::optional<ImageAnalysis>& before,
                              const std::optional<ImageAnalysis>& after, bool force) {
  // No analysis gives no component, and so a null once written.
  auto ocr_of = [](const std::optional<ImageAnalysis>& a) {
    return a ? ocr_component(*a) : std::nullopt;
  };
  auto vision_of = [](const std::optional<ImageAnalysis>& a) {
    return a ? vision_component(*a) : std::nullopt;
  };
  auto new_ocr = ocr_of(after);
  // force writes both components even when equal; write_new_photo passes it, so each component map
  // holds an entry for a new analysed photograph, a null when the component is absent.
  if (force || new_ocr != ocr_of(before))
    PELM_TRY(put_text(doc, layout.must("photo_analysis_ocr"), id, optional_json(new_ocr)));
  auto new_vision = vision_of(after);
  if (force || new_vision != vision_of(before))
    PELM_TRY(put_text(doc, layout.must("photo_analysis_vision"), id, optional_json(new_vision)));
  return {};
}

Result<void> write_new_photo(crdt::Document& doc, const Layout& layout, const LibraryPhoto& p) {
  const ObjId& removed_photos = layout.must("removed_photos");
  // A photograph added back after removal loses its removal mark, so removed() no longer hides it.
  if (auto mark = doc.get(removed_photos, p.id); mark && *mark)
    PELM_TRY(doc.remove(removed_photos, p.id));
  PELM_TRY(put_text(doc, layout.must("photo_core"), p.id, to_json(p.image)));
  // Only attributes with a value are written: false, empty lists and empty optionals leave their
  // maps without an entry, which readers take as the default.
  if (p.favorite) PELM_TRY(put_text(doc, layout.must("photo_favorite"), p.id, Json(true)));
  if (p.folder) PELM_TRY(put_text(doc, layout.must("photo_folder"), p.id, Json(*p.folder)));
  if (!p.people.empty())
    PELM_TRY(write_labels(doc, layout.must("photo_people"), p.id, {}, p.people));
  if (!p.tags.empty()) PELM_TRY(write_labels(doc, layout.must("photo_tags"), p.id, {}, p.tags));
  if (p.captured_at)
    PELM_TRY(put_text(doc, layout.must("photo_captured_at"), p.id, Json(*p.captured_at)));
  // The whole analysis and both components are written, so readers find component entries and do
  // not derive them.
  if (p.analysis) {
    PELM_TRY(put_text(doc, layout.must("photo_analysis"), p.id, to_json(*p.analysis)));
    PELM_TRY(write_components(doc, layout, p.id, std::nullopt, p.analysis, true));
  }
  if (p.location)
    PELM_TRY(put_text(doc, layout.must("photo_location"), p.id, to_json(*p.location)));
  return {};
}

Result<void> write_changed_photo(crdt::Document& doc, const Layout& layout, const LibraryPhoto& old,
                                 const LibraryPhoto& p) {
  // Each attribute that differs gets its own put, so edits to different attributes of one
  // photograph on two copies do not overwrite each other.
  if (old.image != p.image)
    PELM_TRY(put_text(doc, layout.must("photo_core"), p.id, to_json(p.image)));
  if (old.favorite != p.favorite)
    PELM_TRY(put_text(doc, layout.must("photo_favorite"), p.id, Json(p.favorite)));
  // A cleared optional is written as JSON null rather than removed, which keeps readers from
  // falling back to the older map's field.
  if (old.folder != p.folder)
    PELM_TRY(put_text(doc, layout.must("photo_folder"), p.id, optional_json(p.folder)));
  if (old.people != p.people)
    PELM_TRY(write_labels(doc, layout.must("photo_people"), p.id, old.people, p.people));
  if (old.tags != p.tags)
    PELM_TRY(write_labels(doc, layout.must("photo_tags"), p.id, old.tags, p.tags));
  if (old.captured_at != p.captured_at)
    PELM_TRY(put_text(doc, layout.must("photo_captured_at"), p.id, optional_json(p.captured_at)));
  // Any difference in the analysis rewrites the whole analysis, while write_components writes only
  // the components that changed.
  if (old.analysis != p.analysis) {
    PELM_TRY(put_text(doc, layout.must("photo_analysis"), p.id, optional_json(p.analysis)));
    PELM_TRY(write_components(doc, layout, p.id, old.analysis, p.analysis, false));
  }
  if (old.location != p.location)
    PELM_TRY(put_text(doc, layout.must("photo_location"), p.id, optional_json(p.location)));
  return {};
}

Result<void> append_missing(crdt::Document& doc, const ObjId& list,
                            const std::vector<const std::string*>& ids) {
  // Every text element already in the list; elements that are not text still count toward the
  // length.
  std::unordered_set<std::string> present;
  PELM_ASSIGN(auto values, doc.values(list));
  for (const auto& v : values)
    if (auto s = v.as_string()) present.emplace(*s);
  std::size_t length = values.size();
  // New ids go at the end in the order given, and present also skips an id given twice in ids.
  for (const auto* id : ids) {
    if (present.contains(*id)) continue;
    // length is advanced locally because the list was read once before the loop.
    PELM_TRY(doc.insert(list, length++, crdt::Scalar(*id)));
    present.insert(*id);
  }
  return {};
}

Result<void> write_albums(crdt::Document& doc, const Layout& layout, const PhotoLibrary& before,
                          const PhotoLibrary& after) {
  const ObjId& albums = layout.must("albums");
  const ObjId& removed_albums = layout.must("removed_albums");
  std::unordered_map<std::string_view, const Album*> old_albums;
  // Old albums are found by id, with pointers into before, which must outlive this call.
  for (const auto& a : before.albums) old_albums.emplace(a.id, &a);
  std::vector<const std::string*> ids;
  for (const auto& album : after.albums) {
    // Every album id is gathered, including unchanged ones, so append_missing can add an id that
    // the order list lacks.
    ids.push_back(&album.id);
    auto it = old_albums.find(album.id);
    const Album* old = it == old_albums.end() ? nullptr : it->second;
    // An unchanged album writes nothing.
    if (old != nullptr && *old == album) continue;
    if (old == nullptr) {
      // A new album clears a removal mark left from an earlier removal of the same id.
      if (auto mark = doc.get(removed_albums, album.id); mark && *mark)
        PELM_TRY(doc.remove(removed_albums, album.id));
    }
    // An existing map at the id is reused, for example for an album removed and added again, and
    // only its fields are rewritten.
    auto obj = object_of_type(doc, albums, album.id, ObjType::Map);
    if (!obj) {
      PELM_ASSIGN(obj, doc.put_object(albums, album.id, ObjType::Map));
    }
    // A new album writes both fields; a changed one writes only those that differ.
    if (old == nullptr || old->name != album.name)
      PELM_TRY(doc.put(*obj, "name", crdt::Scalar(album.name)));
    if (old == nullptr || old->photo_ids != album.photo_ids)
      PELM_TRY(put_text(doc, *obj, "photo_ids", to_json(album.photo_ids)));
  }
  PELM_TRY(append_missing(doc, layout.must(kAlbumOrder), ids));
  std::unordered_set<std::string_view> kept;
  for (const auto& a : after.albums) kept.insert(a.id);
  // A dropped album is only marked removed; its map stays in the albums map, and read_album still
  // finds it when asked by id.
  for (const auto& a : before.albums)
    if (!kept.contains(a.id)) PELM_TRY(doc.put(removed_albums, a.id, crdt::Scalar(true)));
  return {};
}

Result<void> rebuild_index(crdt::Document& doc, const ObjId& map, LabelKind kind,
                           const PhotoLibrary& library) {
  // Counts per label, ordered by label in a std::map.
  std::map<std::string, std::uint64_t> counts;
  for (const auto& photo : library.photos) {
    auto labels = labels_of(photo, kind);
    // Duplicates within one photograph are dropped, so each photograph counts a label once.
    // Example: tags a, a, b on two photographs give a 2 and b 2.
    std::sort(labels.begin(), labels.end());
    labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
    for (auto& label : labels) ++counts[std::move(label)];
  }
  std::unordered_set<std::string> keys;
  for (const auto& [label, count] : counts) {
    std::string key = label_id(kind, label);
    MetadataIndexEntry entry{label, count};
    auto values = all_at(doc, map, key);
    // An entry whose winner already equals the new count is not rewritten, which avoids a new op
    // on every save.
    bool current = !values.empty() && record_of<MetadataIndexEntry>(values.front()) == entry;
    if (!current) PELM_TRY(put_text(doc, map, key, to_json(entry)));
    keys.insert(std::move(key));
  }
  PELM_ASSIGN(auto existing, doc.keys(map));
  for (const auto& key : existing)
    if (key.starts_with(id_prefix(kind)) && !keys.contains(key)) PELM_TRY(doc.remove(map, key));
  return {};
}

// ---- Bounds helpers -------------------------------------------------------------------------

// REQUIRES: valid UTF-8 (callers check it first). Controls are single bytes below 0x20 and
// 0x7F, or U+0080-U+009F, which UTF-8 writes as 0xC2 0x80-0x9F.
bool has_control(std::string_view text, std::string_view allowed = {}) {
  // i only indexes bytes; a byte of 0xC2 with no byte after it is not a control.
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      // allowed lists control bytes to let through; is_valid_analysis passes tab, newline and
      // carriage return for OCR text.
      if (allowed.find(static_cast<char>(c)) == std::string_view::npos) return true;
    } else if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Trimmed non-empty and at most `max` characters after trimming.
bool bounded(std::string_view text, std::size_t max) {
  // Invalid UTF-8 fails before trimming and counting, since both work on characters.
  if (!text::is_valid_utf8(text)) return false;
  auto trimmed = text::trim(text);
  return !trimmed.empty() && text::char_count(trimmed) <= max;
}

bool bounded_clean(std::string_view text, std::size_t max) {
  // Controls are searched in the untrimmed text, so a control in leading or trailing space also
  // fails.
  return bounded(text, max) && !has_control(text);
}

bool at_most(std::string_view text, std::size_t max) {
  // Unlike bounded, an empty or all-space text passes, and nothing is trimmed.
  return text::is_valid_utf8(text) && text::char_count(text) <= max;
}

bool unique(const std::vector<std::string>& labels) {
  // Views into labels, so no label is copied.
  std::unordered_set<std::string_view> seen;
  for (const auto& l : labels)
    if (!seen.insert(l).second) return false;
  return true;
}

bool is_hex(std::string_view s) {
  // Accepts either case; an empty text passes.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool valid_analysis_labels(const std::vector<std::string>& labels) {
  // The count bound is checked first, so uniqueness is never tested on an over-long list.
  if (labels.size() > kMaxAnalysisLabels || !unique(labels)) return false;
  return std::all_of(labels.begin(), labels.end(),
                     [](const std::string& l) { return bounded_clean(l, kMaxLabelChars); });
}

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
int number(std::string_view s) {
  // Callers check digits first; they pass two or four digits, well inside int.
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}
bool valid_date(std::string_view d) {
  // The separators and the digit runs are checked before any number is formed.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  if (!digits(d.substr(0, 4)) || !digits(d.substr(5, 2)) || !digits(d.substr(8, 2))) return false;
  int year = number(d.substr(0, 4)), month = number(d.substr(5, 2)), day = number(d.substr(8, 2));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // kDays allows 29 for February; the leap rule below then refuses it in other years, so a year
  // divisible by 100 but not by 400 has no 29 February.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return !(month == 2 && day == 29 && !leap);
}
// "HH:MM" with hours below 24 and minutes below 60.
bool valid_hh_mm(std::string_view s) {
  // Both parts are checked as digits before number reads them.
  return s.size() == 5 && s[2] == ':' && digits(s.substr(0, 2)) && digits(s.substr(3, 2)) &&
         number(s.substr(0, 2)) < 24 && number(s.substr(3, 2)) < 60;
}

std::int32_t scaled_coordinate(double degrees) {
  // NaN maps to 0; infinities are clamped below like any overflowing value.
  if (std::isnan(degrees)) return 0;
  // Example: 12.34567 becomes 123456.7 and rounds to 123457; -0.00005 becomes -0.5 and rounds to
  // -1.
  double scaled = std::round(degrees * 10000.0);  // half away from zero
  // The comparisons are made in double before the cast, because casting a value outside int32 is
  // undefined.
  if (scaled >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (scaled <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(scaled);
}

// Bounds of a location, on its fields wherever they were read from.
bool valid_location(const LocationView& l) {
  // Checks the same bounds whether the location was scanned from text or read as a record, so
  // summarize and is_valid_location agree.
  if (!std::isfinite(l.latitude) || !std::isfinite(l.longitude)) return false;
  if (l.latitude < -90 || l.latitude > 90 || l.longitude < -180 || l.longitude > 180) return false;
  // A null label passes; a present label must be non-empty after trimming, have no controls and at
  // most 256 characters.
  if (l.label && !bounded_clean(*l.label, 256)) return false;
  const auto& s = l.source;
  if (s != "user" && s != "map" && s != "exif" && s != "device") return false;
  return l.scope == "shared";
}

// Appends a location's place key: lat, ":", lon, ":", label (scaled coordinates).
void append_place_key(std::string& out, double latitude, double longitude, std::string_view label) {
  // Sixteen bytes hold any int32 in decimal with its sign.
  char digits[16];
  for (double coordinate : {latitude, longitude}) {
    // Example: latitude 1.5, longitude -2.25 and label Park give 15000:-22500:Park.
    auto end = std::to_chars(digits, digits + sizeof digits, scaled_coordinate(coordinate)).ptr;
    out.append(digits, end);
    out += ':';
  }
  out += label;
}

// Located photographs counted by place key; the label is the first counted one's.
class PlaceCounts {
 public:
  void add(const LocationView& location) {
    // key_ is reused between calls so each add avoids a fresh string.
    key_.clear();
    // A missing label and an empty label give the same key.
    append_place_key(key_, location.latitude, location.longitude, location.label.value_or(""));
    auto it = places_.find(key_);
    if (it == places_.end()) {
      // The label stored is that of the first location counted at the key; this matters only when
      // no label and an empty label meet at one key.
      LibrarySummary::Place place{
          key_, location.label ? std::optional<std::string>(*location.label) : std::nullopt};
      it = places_.emplace(key_, std::move(place)).first;
    }
    ++it->second.count;
  }
  // The places in ascending order of their key.
  std::vector<LibrarySummary::Place> sorted() && {
    // Callable only on an rvalue, since it moves every place out.
    std::vector<LibrarySummary::Place> out;
    out.reserve(places_.size());
    for (auto& [key, place] : places_) out.push_back(std::move(place));
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    return out;
  }

 private:
  std::string key_;  // the key being looked up, reused
  std::unordered_map<std::string, LibrarySummary::Place> places_;
};

// Canonical capture times counted by day, the day held as the number YYYYMMDD.
class DayCounts {
 public:
  // REQUIRES: is_canonical_capture_time(captured), so "YYYY-MM-DD" comes first.
  void add(std::string_view captured) {
    // Example: year Y, month M and day D become Y*10000 + M*100 + D, so ordering the numbers
    // orders the days.
    auto day = static_cast<std::uint32_t>(number(captured.substr(0, 4)) * 10000 +
                                          number(captured.substr(5, 2)) * 100 +
                                          number(captured.substr(8, 2)));
    ++counts_[day];
  }
  // Months (YYYY-MM) and days (YYYY-MM-DD) with their counts, ascending.
  using Counts = std::vector<std::pair<std::string, std::size_t>>;
  std::pair<Counts, Counts> sorted() && {
    std::vector<std::pair<std::uint32_t, std::size_t>> days(counts_.begin(), counts_.end());
    // Sorting the days first lets one pass build both lists.
    std::sort(days.begin(), days.end());
    Counts months, out;
    out.reserve(days.size());
    char text[16];
    for (const auto& [day, count] : days) {
      // Rebuilds the text from the number; sixteen bytes hold the ten characters and the
      // terminator.
      std::snprintf(text, sizeof text, "%04u-%02u-%02u", day / 10000, day / 100 % 100, day % 100);
      // Days in order give their months in order.
      std::string_view month(text, 7);
      // The first seven characters of a day are its month.
      if (months.empty() || months.back().first != month) months.emplace_back(month, 0);
      months.back().second += count;
      out.emplace_back(text, count);
    }
    return {std::move(months), std::move(out)};
  }

 private:
  std::unordered_map<std::uint32_t, std::size_t> counts_;
};

}  // namespace

// ---- Library layer --------------------------------------------------------------------------

bool claims(const crdt::Document& doc) {
  // A document with the edits map belongs to this library.
  if (object_of_type(doc, crdt::kRoot, kEditsKey, ObjType::Map)) return true;
  auto older = doc.get(crdt::kRoot, kOlderEditsKey);
  // Otherwise the older edits value must exist and must not be a map.
  return older && *older && !is_map(**older);
}

Result<PhotoLibrary> load(crdt::Document& doc) {
  // ensure_layout can write to the document, so loading creates the layout and converts older
  // edits.
  PELM_ASSIGN(Layout layout, ensure_layout(doc));
  return read_library(doc, layout);
}

// Reads a const document without creating anything; missing maps read as empty.
Result<PhotoLibrary> read(const crdt::Document& doc) { return read_library(doc, find_layout(doc)); }

Result<void> save(crdt::Document& doc, const PhotoLibrary& before, const PhotoLibrary& after) {
  PELM_ASSIGN(Layout layout, ensure_layout(doc));
  // Pointers into before, so before must outlive this call.
  std::unordered_map<std::string_view, const LibraryPhoto*> old_photos;
  for (const auto& p : before.photos) old_photos.emplace(p.id, &p);
  std::vector<const std::string*> ids;
  std::unordered_set<std::string_view> kept;
  for (const auto& photo : after.photos) {
    // Every kept id is gathered so that append_missing can place ids missing from the order list.
    ids.push_back(&photo.id);
    kept.insert(photo.id);
    auto it = old_photos.find(photo.id);
    if (it == old_photos.end()) {
      PELM_TRY(write_new_photo(doc, layout, photo));
    } else if (*it->second != photo) {
      PELM_TRY(write_changed_photo(doc, layout, *it->second, photo));
    }
  }
  // Photographs absent from after are only marked removed; their attribute entries stay in the
  // document.
  for (const auto& photo : before.photos)
    if (!kept.contains(photo.id))
      PELM_TRY(doc.put(layout.must("removed_photos"), photo.id, crdt::Scalar(true)));
  PELM_TRY(append_missing(doc, layout.must(kPhotoOrder), ids));
  PELM_TRY(write_albums(doc, layout, before, after));
  // Indexes are rebuilt from after on each save, so their counts follow the saved photographs.
  for (auto kind : kLabelKinds)
    PELM_TRY(rebuild_index(doc, layout.must(index_map(kind)), kind, after));
  return {};
}

// Counts what a reader needs without reading every photograph whole: ids from the order list and
// maps, removal marks applied, then one walk per attribute map, or, when the older map is in use,
// one walk over the photographs. photo_limit photographs are read whole for the first page.
Result<LibrarySummary> summarize(const crdt::Document& doc, std::size_t photo_limit) {
  using KeyNumber = crdt::Document::KeyNumber;
  LibrarySummary summary;
  Layout layout = find_layout(doc);
  // A document without the library map gives an empty summary.
  if (!layout.library) return summary;
  auto removed_photos = layout.at("removed_photos");
  auto favorites = layout.at("photo_favorite");
  auto times = layout.at("photo_captured_at");
  auto locations = layout.at("photo_location");
  auto legacy_map = layout.at("photos");
  PlaceCounts places;
  DayCounts days;

  auto count_time = [&](std::string_view captured) {
    // Only canonical capture times count toward the timed total and the day counts.
    if (!is_canonical_capture_time(captured)) return;
    ++summary.timed_count;
    days.add(captured);
  };
  auto count_location = [&](const LocationView& location) {
    // An out-of-bounds location is not counted at all.
    if (!valid_location(location)) return;
    ++summary.located_count;
    places.add(location);
  };
  auto count_stored_location = [&](const auto& value) {
    // The scanner is tried on text first, and the parser is used only when the scan fails.
    if (auto text = value.as_string())
      if (auto scanned = scan_location(*text)) return count_location(*scanned);
    if (auto record = record_of<PhotoLocation>(value)) count_location(LocationView(*record));
  };

  PELM_ASSIGN(auto live,
              OrderedIds::read(doc, layout.at(kPhotoOrder), {layout.at("photo_core"), legacy_map}));
  if (removed_photos) {
    PELM_TRY(doc.for_each_entry_view(
        *removed_photos, [&](KeyNumber key, std::string_view, std::span<const ValueView> marks) {
          // A view walk lists the winner last, so marks.back() is the current mark; a mark set
          // back to false leaves the photograph live.
          if (!marks.empty() && is_true(marks.back())) live.forget_key(key);
        }));
  }
  // The first photographs in order, read whole; one that does not read is not a photograph.
  if (photo_limit > 0) {
    PELM_TRY(live.for_each_in_order([&](KeyNumber key, std::string_view id) {
      // A photograph that does not read is forgotten, so later counts and album counts leave it
      // out.
      if (auto photo = read_photo(doc, layout, id))
        summary.first_photos.push_back(std::move(*photo));
      else
        live.forget_key(key);
      // Returning false ends the walk once photo_limit photographs are collected.
      return summary.first_photos.size() < photo_limit;
    }));
  }
  summary.photo_count = live.count();

  // Without the older map the length is 0, so the fast branch runs; a failed length takes the
  // slower branch.
  auto legacy_length = legacy_map ? doc.length(*legacy_map) : Result<std::size_t>(0);
  if (legacy_length && *legacy_length == 0) {
    // Every attribute lives in its own map: one walk over each map, the winner last.
    if (favorites) {
      PELM_TRY(doc.for_each_entry_view(
          *favorites, [&](KeyNumber key, std::string_view, std::span<const ValueView> values) {
            // The span lists the winner last, and favorite_of expects the winner first, so the
            // values are reversed.
            if (live.contains_key(key) && favorite_of(values | std::views::reverse).value_or(false))
              ++summary.favorite_count;
          }));
    }
    if (times) {
      PELM_TRY(doc.for_each_entry_view(
          *times, [&](KeyNumber key, std::string_view, std::span<const ValueView> values) {
            // Only live ids count; removed and unreadable photographs are skipped through
            // contains_key.
            if (values.empty() || !live.contains_key(key)) return;
            const ValueView& winner = values.back();
            // The winner is read without the parser when it is a plain quoted string.
            if (auto plain = plain_json_string(winner.as_string()))
              count_time(*plain);
            else if (auto text = optional_text(winner))
              count_time(*text);
          }));
    }
    if (locations) {
      PELM_TRY(doc.for_each_entry_view(
          *locations, [&](KeyNumber key, std::string_view, std::span<const ValueView> values) {
            if (!values.empty() && live.contains_key(key)) count_stored_location(values.back());
          }));
    }
  } else {
    // Photographs of the older layout: each attribute from its own map, else the older map.
    PELM_TRY(live.for_each_in_order([&](KeyNumber, std::string_view id) {
      // The older map is converted only when some attribute has no entry of its own, and at most
      // once per photograph.
      std::optional<Json> legacy;
      bool legacy_read = false;
      auto older = [&]() -> const Json* {
        if (!legacy_read) legacy = legacy_entry(doc, layout, id), legacy_read = true;
        return legacy ? &*legacy : nullptr;
      };
      // The same reading rules as read_photo, so these counts match what reading each photograph
      // whole would give.
      auto favorite_values = all_at(doc, favorites, id);
      bool favorite = favorite_values.empty()
                          ? legacy_field<bool>(older(), "favorite").value_or(false)
                          : favorite_of(favorite_values).value_or(false);
      summary.favorite_count += favorite ? 1 : 0;
      auto time_values = all_at(doc, times, id);
      auto captured = time_values.empty() ? legacy_field<std::string>(older(), "captured_at")
                                          : text_of_json_text(time_values.front());
      if (captured) count_time(*captured);
      auto location_values = all_at(doc, locations, id);
      if (!location_values.empty()) {
        count_stored_location(location_values.front());
      } else if (auto location = legacy_field<PhotoLocation>(older(), "location")) {
        count_location(LocationView(*location));
      }
      return true;
    }));
  }
  // Both builders are consumed here and not used again.
  summary.places = std::move(places).sorted();
  std::tie(summary.months, summary.days) = std::move(days).sorted();

  if (auto albums = layout.at("albums")) {
    auto removed_albums = layout.at("removed_albums");
    PELM_ASSIGN(auto album_order, OrderedIds::read(doc, layout.at(kAlbumOrder), {albums}));
    PELM_TRY(album_order.for_each_in_order([&](KeyNumber, std::string_view id) {
      // Removed albums and ids that do not read as albums are skipped without stopping the walk.
      if (removed(doc, removed_albums, id)) return true;
      auto album = read_album(doc, layout, id);
      if (!album) return true;
      // Counts only live photographs, so removed or unreadable ones listed in an album are left
      // out.
      std::size_t count = std::count_if(album->photo_ids.begin(), album->photo_ids.end(),
                                        [&](const std::string& p) { return live.contains(p); });
      summary.albums.push_back(std::move(*album));
      summary.album_counts.push_back(count);
      return true;
    }));
  }

  for (std::size_t k = 0; k < kLabelKinds.size(); ++k) {
    auto map = layout.at(index_map(kLabelKinds[k]));
    if (!map) continue;
    // The prefix keeps only entries of this kind.
    auto prefix = id_prefix(kLabelKinds[k]);
    auto& out = summary.labels[k];
    PELM_TRY(
        doc.for_each_entry_view(*map, [&](std::string_view key, std::span<const ValueView> values) {
          if (values.empty() || !key.starts_with(prefix)) return;
          if (auto text = values.back().as_string()) {
            // The scanned form is read without the parser; only another form reaches record_of
            // below.
            if (auto scanned = scan_index_entry(*text)) {
              // Entries with a count of 0 are not listed.
              if (scanned->count > 0) out.push_back({std::string(scanned->label), scanned->count});
              return;
            }
          }
          auto entry = record_of<MetadataIndexEntry>(values.back());
          if (entry && entry->count > 0) out.push_back(std::move(*entry));
        }));
    // Keys are made by label_id from a hash of the label, so the map's order says nothing about
    // the labels; sorting gives them in label order.
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  return summary;
}

const LibraryPhoto* find_photo(const PhotoLibrary& library, std::string_view id) {
  // A linear search that gives the first photograph with the id, or null.
  for (const auto& p : library.photos)
    if (p.id == id) return &p;
  return nullptr;
}
LibraryPhoto* find_photo(PhotoLibrary& library, std::string_view id) {
  for (auto& p : library.photos)
    if (p.id == id) return &p;
  return nullptr;
}
const Album* find_album(const PhotoLibrary& library, std::string_view id) {
  for (const auto& a : library.albums)
    if (a.id == id) return &a;
  return nullptr;
}

bool add_photo(PhotoLibrary& library, LibraryPhoto photo) {
  // Refuses an id already present, so a library holds each id at most once when built through
  // here.
  if (find_photo(library, photo.id) != nullptr) return false;
  library.photos.push_back(std::move(photo));
  return true;
}

std::string photo_id_for(const OpenImage& image) {
  // An image with a content value gets an id from it; otherwise the id comes from the path, under
  // a distinct prefix so the two forms cannot meet.
  return image.content ? "photos.photo:" + *image.content : "photos.photo:path:" + image.path;
}

LibraryPhoto new_photo(OpenImage image) {
  LibraryPhoto photo;
  photo.id = photo_id_for(image);
  photo.image = std::move(image);
  return photo;
}

Edits read_edits(const crdt::Document& doc) {
  Edits edits;
  // The edits map takes precedence; the older value is read only when no map exists.
  if (auto map = object_of_type(doc, crdt::kRoot, kEditsKey, ObjType::Map)) {
    if (auto crop = doc.get(*map, "crop"); crop && *crop)
      if (auto rect = record_of<Rect01>(**crop)) edits.crop = *rect;
    if (auto turns = doc.get(*map, "rotate_quarters"); turns && *turns)
      if (auto j = json_of(**turns)) {
        std::uint8_t q = 0;
        // A number that does not fit in a byte, or that does not read, leaves the default.
        if (json::read_value(*j, q)) edits.rotate_quarters = q;
      }
    return edits;
  }
  if (auto older = doc.get(crdt::kRoot, kOlderEditsKey); older && *older)
    if (auto e = record_of<Edits>(**older)) edits = *e;
  return edits;
}

Result<void> write_edits(crdt::Document& doc, const Edits& edits) {
  auto map = object_of_type(doc, crdt::kRoot, kEditsKey, ObjType::Map);
  if (!map) {
    PELM_ASSIGN(map, doc.put_object(crdt::kRoot, kEditsKey, ObjType::Map));
  }
  auto put_if_changed = [&](std::string_view key, const Json& value) -> Result<void> {
    // Writes only when the stored text differs, so writing the same edits again adds no ops.
    std::string text = json_text(value);
    auto current = doc.get(*map, key);
    if (current && *current && (*current)->as_string() == std::optional<std::string_view>(text))
      return {};
    return doc.put(*map, key, crdt::Scalar(std::move(text)));
  };
  PELM_TRY(put_if_changed("crop", to_json(edits.crop)));
  PELM_TRY(put_if_changed("rotate_quarters", Json(edits.rotate_quarters)));
  return {};
}

std::optional<OpenImage> read_open_image(const crdt::Document& doc) {
  auto value = doc.get(crdt::kRoot, kImageKey);
  // A missing key or an unreadable value gives none.
  if (!value || !*value) return std::nullopt;
  return record_of<OpenImage>(**value);
}

Result<void> open_in_editor(crdt::Document& doc, const std::optional<OpenImage>& image) {
  // The open image is written, or cleared to null, and the edits are reset before the library is
  // touched.
  PELM_TRY(put_text(doc, crdt::kRoot, kImageKey, optional_json(image)));
  PELM_TRY(write_edits(doc, Edits{}));
  // Closing the image ends here and does not change the library.
  if (!image) return {};
  PELM_ASSIGN(PhotoLibrary before, load(doc));
  PhotoLibrary after = before;
  // An image whose id is already in the library is left alone, without a save.
  if (!add_photo(after, new_photo(*image))) return {};
  return save(doc, before, after);
}

std::optional<OcrAnalysisComponent> ocr_component(const ImageAnalysis& a) {
  // The component's own provenance wins; without it, non-empty text takes the overall provenance,
  // and empty text gives no component.
  if (a.ocr_provenance) return OcrAnalysisComponent{a.ocr_text, *a.ocr_provenance};
  if (!a.ocr_text.empty()) return OcrAnalysisComponent{a.ocr_text, a.provenance};
  return std::nullopt;
}

std::optional<VisionAnalysisComponent> vision_component(const ImageAnalysis& a) {
  // The same rule as ocr_component: own provenance first, otherwise any vision content with the
  // overall provenance.
  if (a.vision_provenance)
    return VisionAnalysisComponent{a.description, a.objects, a.pets, *a.vision_provenance};
  if (!a.description.empty() || !a.objects.empty() || !a.pets.empty())
    return VisionAnalysisComponent{a.description, a.objects, a.pets, a.provenance};
  return std::nullopt;
}

// ---- Bounds ---------------------------------------------------------------------------------

bool is_valid_photo_id(std::string_view id) { return bounded_clean(id, kMaxPhotoIdChars); }

bool is_valid_album_id(std::string_view id) {
  constexpr std::string_view kPrefix = "photos.album:";
  // Sizes are in bytes; the characters after the prefix are limited to ASCII letters, digits and
  // three punctuation marks, so the byte count equals the character count.
  if (!id.starts_with(kPrefix) || id.size() == kPrefix.size() || id.size() > kMaxAlbumIdChars)
    return false;
  return std::all_of(id.begin() + kPrefix.size(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool is_valid_album_name(std::string_view name) { return bounded_clean(name, kMaxAlbumNameChars); }
// Tags and folders are checked with bounded only, while people, album names and photo ids also
// refuse controls.
bool is_valid_label(std::string_view label) { return bounded(label, kMaxLabelChars); }
bool is_valid_person(std::string_view label) { return bounded_clean(label, kMaxLabelChars); }

bool are_valid_people(const std::vector<std::string>& people) {
  // Count first, then duplicates, then each person.
  return people.size() <= kMaxLabelsPerPhoto && unique(people) &&
         std::all_of(people.begin(), people.end(),
                     [](const std::string& l) { return is_valid_person(l); });
}
bool are_valid_tags(const std::vector<std::string>& tags) {
  return tags.size() <= kMaxLabelsPerPhoto && unique(tags) &&
         std::all_of(tags.begin(), tags.end(),
                     [](const std::string& l) { return is_valid_label(l); });
}

bool is_valid_location(const PhotoLocation& l) { return valid_location(LocationView(l)); }

bool is_valid_crop(const Rect01& c) {
  if (!std::isfinite(c.x) || !std::isfinite(c.y) || !std::isfinite(c.w) || !std::isfinite(c.h))
    return false;
  // Example: x 0.5 with w 0.6 fails because their sum 1.1 is above 1; a width of 0 fails too.
  return c.x >= 0 && c.y >= 0 && c.w > 0 && c.h > 0 && c.x + c.w <= 1 && c.y + c.h <= 1;
}

bool is_valid_edits(const Edits& e) { return is_valid_crop(e.crop) && e.rotate_quarters <= 3; }

bool is_lower_hex64(std::string_view text) {
  // Lowercase only, unlike is_hex, so one content value has one written form.
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool is_valid_library_image(const OpenImage& image) {
  if (!bounded_clean(image.name, 256) || !bounded_clean(image.path, kMaxPhotoIdChars)) return false;
  if (image.width == 0 || image.height == 0) return false;
  // The product is computed in 64 bits, so large dimensions cannot wrap before the comparison.
  if (std::uint64_t{image.width} * image.height > kMaxImagePixels) return false;
  // A library image must carry a content value of 64 lowercase hex characters.
  return image.content && is_lower_hex64(*image.content);
}

bool is_valid_provenance(const AnalysisProvenance& p) {
  const auto& s = p.source;
  if (s != "local-ocr" && s != "local-vision" && s != "local-description" && s != "user")
    return false;
  // Every text field must be valid UTF-8 without controls, including the ones with no length bound
  // below.
  for (const auto* field : {&p.engine, &p.model_id, &p.model_revision, &p.language, &p.content})
    if (!text::is_valid_utf8(*field) || has_control(*field)) return false;
  if (!at_most(p.engine, 128) || !at_most(p.model_id, 128) || !at_most(p.language, 16))
    return false;
  // An empty revision passes; otherwise it must be 40 or 64 hex characters of either case.
  if (!p.model_revision.empty() &&
      !((p.model_revision.size() == 40 || p.model_revision.size() == 64) &&
        is_hex(p.model_revision)))
    return false;
  if (!p.content.empty() && !is_lower_hex64(p.content)) return false;
  if (p.scope != "shared") return false;
  // local-vision also needs its fixed engine name, a model id and a revision.
  if (s == "local-vision")
    return p.engine == "pelm-vision" && !p.model_id.empty() && !p.model_revision.empty();
  return true;
}

bool is_valid_analysis(const ImageAnalysis& a) {
  // OCR text may hold tab, newline and carriage return; the description may hold no control.
  if (!at_most(a.ocr_text, kMaxOcrChars) || has_control(a.ocr_text, "\t\n\r")) return false;
  if (!at_most(a.description, kMaxDescriptionChars) || has_control(a.description)) return false;
  if (!valid_analysis_labels(a.objects) || !valid_analysis_labels(a.pets) ||
      !valid_analysis_labels(a.people))
    return false;
  if (!is_valid_provenance(a.provenance)) return false;
  // The OCR provenance must also come from one of three sources, which excludes local-description.
  if (a.ocr_provenance) {
    const auto& s = a.ocr_provenance->source;
    if (!is_valid_provenance(*a.ocr_provenance) ||
        (s != "local-ocr" && s != "local-vision" && s != "user"))
      return false;
  }
  if (a.vision_provenance && !is_valid_provenance(*a.vision_provenance)) return false;
  if (!has_content(a) && !a.ocr_provenance && !a.vision_provenance) return false;
  return true;
}

bool is_valid_photo_metadata(const LibraryPhoto& p) {
  if (p.folder && !is_valid_label(*p.folder)) return false;
  if (!are_valid_people(p.people) || !are_valid_tags(p.tags)) return false;
  // A capture time must already be in canonical form: canonical_capture_time must give it back
  // unchanged.
  if (p.captured_at && canonical_capture_time(*p.captured_at) != p.captured_at) return false;
  if (p.analysis && !is_valid_analysis(*p.analysis)) return false;
  if (p.location && !is_valid_location(*p.location)) return false;
  return true;
}

namespace {

// The length of the date and time of a capture time written with '-' and 'T' separators:
// "YYYY-MM-DD", or that, 'T' and "HH:MM" with optional ":SS" and fraction of 1 to 9 digits.
// What follows is the zone. None when the date or time does not read.
std::optional<std::size_t> date_time_length(std::string_view s) {
  // Example: a date, then 'T', then "HH:MM:SS.123" and the zone "+01:00" gives 23, and the zone
  // starts there.
  if (s.size() < 10 || !valid_date(s.substr(0, 10))) return std::nullopt;
  if (s.size() == 10) return 10;
  // After the date only 'T' and a valid hour and minute may follow.
  if (s[10] != 'T' || s.size() < 16 || !valid_hh_mm(s.substr(11, 5))) return std::nullopt;
  std::size_t pos = 16;
  if (pos < s.size() && s[pos] == ':') {
    // Seconds need two digits below 60 after the colon.
    if (s.size() < pos + 3 || !digits(s.substr(pos + 1, 2)) || number(s.substr(pos + 1, 2)) >= 60)
      return std::nullopt;
    pos += 3;
    if (pos < s.size() && s[pos] == '.') {
      std::size_t end = pos + 1;
      while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
      std::size_t count = end - pos - 1;
      // A point needs 1 to 9 digits after it.
      if (count < 1 || count > 9) return std::nullopt;
      pos = end;
    }
  }
  return pos;
}

// "+HH:MM" or "-HH:MM".
bool is_offset(std::string_view zone) {
  // The hour and minute of an offset follow the same bounds as a time of day.
  return zone.size() == 6 && (zone.front() == '+' || zone.front() == '-') &&
         valid_hh_mm(zone.substr(1));
}

}  // namespace

std::optional<std::string> canonical_capture_time(std::string_view input) {
  // Inputs over 128 characters or with controls are refused before any rewriting.
  if (!text::is_valid_utf8(input) || text::char_count(input) > 128 || has_control(input))
    return std::nullopt;
  std::string s(input);
  // A date written with colons gets dashes, so both forms read alike.
  if (s.size() >= 8 && s[4] == ':' && s[7] == ':') s[4] = s[7] = '-';
  // A space between date and time becomes 'T'.
  if (s.size() >= 11 && s[10] == ' ') s[10] = 'T';
  auto length = date_time_length(s);
  if (!length) return std::nullopt;
  std::string_view zone = std::string_view(s).substr(*length);
  // A text with no zone is kept as it is.
  if (zone.empty()) return s;
  if (zone != "Z" && !is_offset(zone)) return std::nullopt;
  // Z, +00:00 and -00:00 all become Z, so a zero offset has one written form.
  if (zone == "Z" || zone.substr(1) == "00:00") return s.substr(0, *length) + "Z";
  return s;
}

bool is_canonical_capture_time(std::string_view text) {
  auto length = date_time_length(text);
  if (!length) return false;
  std::string_view zone = text.substr(*length);
  // A zero offset is refused because canonical_capture_time writes it as Z; colon dates and a
  // space before the time are refused too, since nothing is rewritten here.
  return zone.empty() || zone == "Z" || (is_offset(zone) && zone.substr(1) != "00:00");
}

// ---- Resource ids ---------------------------------------------------------------------------

std::string_view id_prefix(LabelKind kind) {
  switch (kind) {
    case LabelKind::Folder:
      return "photos.folder:";
    case LabelKind::Person:
      return "photos.person:";
    case LabelKind::Tag:
      return "photos.tag:";
    case LabelKind::Object:
      return "photos.object:";
    case LabelKind::Pet:
      return "photos.pet:";
  }
  // Reached only for a value outside the enum.
  return "";
}

std::string_view resource_kind(LabelKind kind) {
  auto prefix = id_prefix(kind);
  // Drops the trailing colon of the prefix.
  return prefix.substr(0, prefix.size() - 1);
}

std::string_view index_map(LabelKind kind) {
  switch (kind) {
    case LabelKind::Folder:
      return "metadata_folders";
    case LabelKind::Person:
      return "metadata_people";
    case LabelKind::Tag:
      return "metadata_tags";
    case LabelKind::Object:
      return "metadata_objects";
    case LabelKind::Pet:
      return "metadata_pets";
  }
  // Reached only for a value outside the enum.
  return "";
}

std::string label_id(LabelKind kind, std::string_view label) {
  // The label goes into the id only through its hash, so the id's length does not depend on the
  // label.
  return std::string(id_prefix(kind)) + folio::blobstore::hash_bytes(label);
}

std::vector<std::string> labels_of(const LibraryPhoto& photo, LabelKind kind) {
  switch (kind) {
    case LabelKind::Folder:
      // A folder is a single label; a photograph without one has none.
      return photo.folder ? std::vector<std::string>{*photo.folder} : std::vector<std::string>{};
    case LabelKind::Person:
      return photo.people;
    case LabelKind::Tag:
      return photo.tags;
    case LabelKind::Object:
      // Objects and pets come from the analysis, so a photograph without one has neither.
      return photo.analysis ? photo.analysis->objects : std::vector<std::string>{};
    case LabelKind::Pet:
      return photo.analysis ? photo.analysis->pets : std::vector<std::string>{};
  }
  return {};
}

std::string place_key(const PhotoLocation& location) {
  std::string key;
  // Built the same way as the keys PlaceCounts uses, so summary places and place_key agree.
  append_place_key(key, location.latitude, location.longitude, location.label.value_or(""));
  return key;
}

std::string place_id(std::string_view key) {
  // The key goes into the id only through its hash.
  return "photos.place:" + folio::blobstore::hash_bytes(key);
}

std::optional<std::string> capture_month(std::string_view t) {
  // Checks only the shape, digits and dash, not that the month lies within 1 to 12.
  if (t.size() < 7 || !digits(t.substr(0, 4)) || t[4] != '-' || !digits(t.substr(5, 2)))
    return std::nullopt;
  return std::string(t.substr(0, 7));
}

std::optional<std::string> capture_day(std::string_view t) {
  // Builds on capture_month, then checks the second dash and the two day digits, without checking
  // the day's range.
  if (t.size() < 10 || !capture_month(t) || t[7] != '-' || !digits(t.substr(8, 2)))
    return std::nullopt;
  return std::string(t.substr(0, 10));
}

std::string timeline_day_id(std::string_view day) {
  return "photos.timeline:day:" + std::string(day);
}
std::string timeline_month_id(std::string_view month) {
  return "photos.timeline:month:" + std::string(month);
}

}  // namespace pelm::photos
