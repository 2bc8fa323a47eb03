// The shared photo library kept inside a photos document: the typed records with their JSON
// form, the stored layout, the resource ids derived from it and the bounds the model keeps.
//
// JSON form: each record is an object of its fields in declaration order; writing emits
// every field (an absent optional as null), except that ImageAnalysis leaves out
// "ocr_provenance" and "vision_provenance" when absent. Reading requires only the members
// each record lists in kRequiredMembers; any other missing member takes its empty value,
// and a missing provenance takes source "user" and scope "shared".
//
// Stored layout (all keys exact; "JSON text" = a text scalar holding a value's JSON form):
//   root "image"         JSON text of the OpenImage open in the editor; JSON text null after
//                        it left the library; absent while none was ever opened
//   root "photos_edits"  map: "crop" -> JSON text of Rect01, "rotate_quarters" -> JSON text
//                        (the older root "edits", one JSON value, is read when it is absent)
//   root "photos_library" map of the maps named in kLibraryMaps and lists "photo_order",
//                        "album_order". Each attribute of a photograph is its own entry,
//                        keyed by photograph id, in its own map, so concurrent changes to
//                        different attributes never meet at one key:
//     "photo_core" OpenImage; "photo_favorite" true/false; "photo_folder",
//     "photo_captured_at" text or null; "photo_location" PhotoLocation or null;
//     "photo_analysis" ImageAnalysis or null; "photo_analysis_ocr" /
//     "photo_analysis_vision" the analysis components or null (all JSON texts);
//     "photo_people", "photo_tags" a nested map label -> bool (false once removed);
//     "photos" the older single map per photograph, read when "photo_core" lacks it;
//     "albums" id -> map {"name": text, "photo_ids": JSON text of the id array};
//     "removed_photos", "removed_albums" id -> true once removed (other entries stay);
//     "metadata_folders", "_people", "_tags", "_objects", "_pets": label indexes,
//     label resource id -> JSON text of MetadataIndexEntry, rebuilt on every save.
//
// Reading is lenient: an entry that does not read is skipped or read as empty, never a
// reason to refuse the whole library. Values left side by side by concurrent writers are
// chosen by fixed rules (see doc.cpp), the same on every replica.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/base/json_record.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::photos {

struct OpenImage {
  std::string path;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> content;  // the reference (content hash) of the image bytes
  static constexpr std::array<std::string_view, 4> kRequiredMembers{"path", "name", "width",
                                                                    "height"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path), v("name", s.name), v("width", s.width), v("height", s.height),
        v("content", s.content);
  }
  friend bool operator==(const OpenImage&, const OpenImage&) = default;
};

// A rectangle in fractions of the image.
struct Rect01 {
  double x = 0, y = 0, w = 0, h = 0;
  static constexpr std::array<std::string_view, 0> kRequiredMembers{};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("x", s.x), v("y", s.y), v("w", s.w), v("h", s.h);
  }
  friend bool operator==(const Rect01&, const Rect01&) = default;
};

// The editor's crop and quarter turns of the open photograph.
struct Edits {
  Rect01 crop{0, 0, 1, 1};
  std::uint8_t rotate_quarters = 0;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("crop", s.crop), v("rotate_quarters", s.rotate_quarters);
  }
  friend bool operator==(const Edits&, const Edits&) = default;
};

struct AnalysisProvenance {
  std::string source = "user";  // "local-ocr", "local-vision", "local-description", "user"
  std::string engine;
  std::string model_id;
  std::string model_revision;
  std::string language;
  std::string content;
  std::string scope = "shared";
  static constexpr std::array<std::string_view, 0> kRequiredMembers{};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("source", s.source), v("engine", s.engine), v("model_id", s.model_id),
        v("model_revision", s.model_revision), v("language", s.language), v("content", s.content),
        v("scope", s.scope);
  }
  friend bool operator==(const AnalysisProvenance&, const AnalysisProvenance&) = default;
};

struct ImageAnalysis {
  std::string ocr_text;
  std::string description;
  std::vector<std::string> objects;
  std::vector<std::string> pets;
  std::vector<std::string> people;
  AnalysisProvenance provenance;
  std::optional<AnalysisProvenance> ocr_provenance;
  std::optional<AnalysisProvenance> vision_provenance;
  static constexpr std::array<std::string_view, 0> kRequiredMembers{};
  static constexpr std::array<std::string_view, 2> kOmittedWhenEmpty{"ocr_provenance",
                                                                     "vision_provenance"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("ocr_text", s.ocr_text), v("description", s.description), v("objects", s.objects),
        v("pets", s.pets), v("people", s.people), v("provenance", s.provenance),
        v("ocr_provenance", s.ocr_provenance), v("vision_provenance", s.vision_provenance);
  }
  friend bool operator==(const ImageAnalysis&, const ImageAnalysis&) = default;
};

struct OcrAnalysisComponent {
  std::string text;
  AnalysisProvenance provenance;
  static constexpr std::array<std::string_view, 2> kRequiredMembers{"text", "provenance"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("text", s.text), v("provenance", s.provenance);
  }
  friend bool operator==(const OcrAnalysisComponent&, const OcrAnalysisComponent&) = default;
};

struct VisionAnalysisComponent {
  std::string description;
  std::vector<std::string> objects;
  std::vector<std::string> pets;
  AnalysisProvenance provenance;
  static constexpr std::array<std::string_view, 4> kRequiredMembers{"description", "objects",
                                                                    "pets", "provenance"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("description", s.description), v("objects", s.objects), v("pets", s.pets),
        v("provenance", s.provenance);
  }
  friend bool operator==(const VisionAnalysisComponent&, const VisionAnalysisComponent&) = default;
};

struct LocationProvenance {
  std::string source = "user";  // "user", "map", "exif", "device"
  std::string scope = "shared";
  static constexpr std::array<std::string_view, 0> kRequiredMembers{};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("source", s.source), v("scope", s.scope);
  }
  friend bool operator==(const LocationProvenance&, const LocationProvenance&) = default;
};

// WGS-84 degrees.
struct PhotoLocation {
  double latitude = 0;
  double longitude = 0;
  std::optional<std::string> label;
  LocationProvenance provenance;
  static constexpr std::array<std::string_view, 2> kRequiredMembers{"latitude", "longitude"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("latitude", s.latitude), v("longitude", s.longitude), v("label", s.label),
        v("provenance", s.provenance);
  }
  friend bool operator==(const PhotoLocation&, const PhotoLocation&) = default;
};

struct LibraryPhoto {
  std::string id;
  OpenImage image;
  bool favorite = false;
  std::optional<std::string> folder;
  std::vector<std::string> people;
  std::vector<std::string> tags;
  std::optional<std::string> captured_at;  // canonical capture time
  std::optional<PhotoLocation> location;
  std::optional<ImageAnalysis> analysis;
  static constexpr std::array<std::string_view, 2> kRequiredMembers{"id", "image"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("image", s.image), v("favorite", s.favorite), v("folder", s.folder),
        v("people", s.people), v("tags", s.tags), v("captured_at", s.captured_at),
        v("location", s.location), v("analysis", s.analysis);
  }
  friend bool operator==(const LibraryPhoto&, const LibraryPhoto&) = default;
};

struct Album {
  std::string id;
  std::string name;
  std::vector<std::string> photo_ids;
  static constexpr std::array<std::string_view, 2> kRequiredMembers{"id", "name"};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("name", s.name), v("photo_ids", s.photo_ids);
  }
  friend bool operator==(const Album&, const Album&) = default;
};

struct PhotoLibrary {
  std::vector<LibraryPhoto> photos;  // library order
  std::vector<Album> albums;         // album order
  static constexpr std::array<std::string_view, 0> kRequiredMembers{};
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photos", s.photos), v("albums", s.albums);
  }
  friend bool operator==(const PhotoLibrary&, const PhotoLibrary&) = default;
};

struct MetadataIndexEntry {
  std::string label;
  std::uint64_t count = 0;  // photographs carrying the label
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("label", s.label), v("count", s.count);
  }
  friend bool operator==(const MetadataIndexEntry&, const MetadataIndexEntry&) = default;
};

// JSON forms (header comment). Reading never throws.
template <class T>
Json to_json(const T& record) {
  return json::write_value(record);
}
template <class T>
[[nodiscard]] Result<T> from_json(const Json& value) {
  return json::read_record<T>(value);
}

// ---- Stored layout --------------------------------------------------------------------------

inline constexpr std::string_view kLibraryKey = "photos_library";
inline constexpr std::string_view kEditsKey = "photos_edits";
inline constexpr std::string_view kOlderEditsKey = "edits";
inline constexpr std::string_view kImageKey = "image";
// The maps inside root "photos_library"; the lists are "photo_order" and "album_order".
inline constexpr std::array<std::string_view, 19> kLibraryMaps{"photos",
                                                               "photo_core",
                                                               "photo_favorite",
                                                               "photo_folder",
                                                               "photo_people",
                                                               "photo_tags",
                                                               "photo_captured_at",
                                                               "photo_analysis",
                                                               "photo_analysis_ocr",
                                                               "photo_analysis_vision",
                                                               "photo_location",
                                                               "albums",
                                                               "removed_photos",
                                                               "removed_albums",
                                                               "metadata_folders",
                                                               "metadata_people",
                                                               "metadata_tags",
                                                               "metadata_objects",
                                                               "metadata_pets"};

// The photos application's claim: root "photos_edits" is a map, or root "edits" holds a
// value that is not a map.
bool claims(const crdt::Document& doc);

// ---- The library layer ----------------------------------------------------------------------

// Creates every missing map and list of the layout, then reads the library.
[[nodiscard]] Result<PhotoLibrary> load(crdt::Document& doc);
// Reads the library without writing: missing maps read as empty.
[[nodiscard]] Result<PhotoLibrary> read(const crdt::Document& doc);
// Writes what differs between `before` (the library as loaded) and `after`, then rebuilds
// the label indexes; writes nothing when they are equal and the indexes are current.
[[nodiscard]] Result<void> save(crdt::Document& doc, const PhotoLibrary& before,
                                const PhotoLibrary& after);

const LibraryPhoto* find_photo(const PhotoLibrary& library, std::string_view id);
LibraryPhoto* find_photo(PhotoLibrary& library, std::string_view id);
const Album* find_album(const PhotoLibrary& library, std::string_view id);
// Appends the photograph and answers true; false, changing nothing, when its id is there.
bool add_photo(PhotoLibrary& library, LibraryPhoto photo);
// The library entry of an image: the derived id and empty attributes.
LibraryPhoto new_photo(OpenImage image);
// "photos.photo:" + content, or "photos.photo:path:" + path when there is no content.
std::string photo_id_for(const OpenImage& image);

// The editor's edits: root "photos_edits", else the older "edits", else the full crop with
// no quarter turn. Unreadable parts read as the full crop / no turn.
Edits read_edits(const crdt::Document& doc);
// Writes "photos_edits" (creating the map; an older "edits" is left as it is) with only
// the entries that differ.
[[nodiscard]] Result<void> write_edits(crdt::Document& doc, const Edits& edits);
// The image open in the editor: none when root "image" is absent, null or unreadable.
std::optional<OpenImage> read_open_image(const crdt::Document& doc);
// Writes root "image" (JSON text null for none) and resets the edits to the full crop; an
// image whose photograph the library lacks is added and the library saved.
[[nodiscard]] Result<void> open_in_editor(crdt::Document& doc,
                                          const std::optional<OpenImage>& image);

// What a catalogue lists of a library, read without reading what it will not list: the
// photographs' labels come from the label indexes, and only the first `photo_limit`
// photographs are read whole.
struct LibrarySummary {
  // The ids that "photo_core" (or the older "photos") holds and that are not removed, less the
  // listed ones whose image does not read.
  std::size_t photo_count = 0;
  std::size_t favorite_count = 0;
  std::vector<LibraryPhoto> first_photos;  // library order
  std::vector<Album> albums;               // album order
  std::vector<std::size_t> album_counts;   // photographs of each album still in the library
  // Photographs with a valid location, by place key (ascending): the count and the label.
  struct Place {
    std::string key;
    std::optional<std::string> label;
    std::size_t count = 0;
  };
  std::vector<Place> places;
  std::size_t located_count = 0;
  // Valid capture times: counts by month (YYYY-MM) and day (YYYY-MM-DD), ascending.
  std::vector<std::pair<std::string, std::size_t>> months;
  std::vector<std::pair<std::string, std::size_t>> days;
  std::size_t timed_count = 0;
  // The label indexes, by kind (kLabelKinds order), ascending by label.
  std::array<std::vector<MetadataIndexEntry>, 5> labels;
};
[[nodiscard]] Result<LibrarySummary> summarize(const crdt::Document& doc, std::size_t photo_limit);

// The analysis components (derivation rules in doc.cpp).
std::optional<OcrAnalysisComponent> ocr_component(const ImageAnalysis& analysis);
std::optional<VisionAnalysisComponent> vision_component(const ImageAnalysis& analysis);

// ---- Bounds ---------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPhotoIdChars = 4096;
inline constexpr std::size_t kMaxAlbumIdChars = 160;
inline constexpr std::size_t kMaxAlbumNameChars = 256;
inline constexpr std::size_t kMaxLabelChars = 128;
inline constexpr std::size_t kMaxLabelsPerPhoto = 32;
inline constexpr std::size_t kMaxAnalysisLabels = 64;
inline constexpr std::size_t kMaxOcrChars = 32768;
inline constexpr std::size_t kMaxDescriptionChars = 1024;
inline constexpr std::uint64_t kMaxImagePixels = 33'554'432;

// Control characters are U+0000-U+001F and U+007F-U+009F; lengths count characters after
// trimming.
bool is_valid_photo_id(std::string_view id);
bool is_valid_album_id(std::string_view id);
bool is_valid_album_name(std::string_view name);
// Folder and tag labels; person labels also refuse control characters.
bool is_valid_label(std::string_view label);
bool is_valid_person(std::string_view label);
// At most 32, each valid, no duplicates.
bool are_valid_people(const std::vector<std::string>& people);
bool are_valid_tags(const std::vector<std::string>& tags);
bool is_valid_location(const PhotoLocation& location);
bool is_valid_crop(const Rect01& crop);
bool is_valid_edits(const Edits& edits);
bool is_valid_library_image(const OpenImage& image);
bool is_valid_provenance(const AnalysisProvenance& provenance);
bool is_valid_analysis(const ImageAnalysis& analysis);
// The metadata of a photograph to import: folder, people, tags, an already canonical
// capture time, the analysis and the location all within their bounds.
bool is_valid_photo_metadata(const LibraryPhoto& photo);
bool is_lower_hex64(std::string_view text);

// The canonical notation of an ISO 8601 or EXIF capture time; none when it does not read.
std::optional<std::string> canonical_capture_time(std::string_view text);
// Whether `text` is already in that notation (canonical_capture_time(text) == text), decided
// without building the notation.
bool is_canonical_capture_time(std::string_view text);

// ---- Resource ids ---------------------------------------------------------------------------

enum class LabelKind : std::uint8_t { Folder, Person, Tag, Object, Pet };
inline constexpr std::array<LabelKind, 5> kLabelKinds{
    LabelKind::Folder, LabelKind::Person, LabelKind::Tag, LabelKind::Object, LabelKind::Pet};
// "photos.folder:", "photos.person:", "photos.tag:", "photos.object:", "photos.pet:".
std::string_view id_prefix(LabelKind kind);
// "photos.folder", ...
std::string_view resource_kind(LabelKind kind);
// "metadata_folders", ...
std::string_view index_map(LabelKind kind);
// prefix + the content hash of the label's UTF-8 bytes.
std::string label_id(LabelKind kind, std::string_view label);
// The labels of one kind a photograph carries (objects and pets from its analysis).
std::vector<std::string> labels_of(const LibraryPhoto& photo, LabelKind kind);

// "<lat>:<lon>:<label>", coordinates times 10000 rounded half away from zero and saturated
// to 32-bit (not-a-number gives 0), label empty when none.
std::string place_key(const PhotoLocation& location);
// "photos.place:" + hash of the place key.
std::string place_id(std::string_view place_key);
// The date (YYYY-MM-DD) and month (YYYY-MM) of a capture time whose year, month and day are
// digits; none otherwise.
std::optional<std::string> capture_day(std::string_view captured_at);
std::optional<std::string> capture_month(std::string_view captured_at);
std::string timeline_day_id(std::string_view day);
std::string timeline_month_id(std::string_view month);

}  // namespace pelm::photos
