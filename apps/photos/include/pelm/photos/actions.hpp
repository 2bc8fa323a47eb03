// The photos application's action vocabulary: every change to a photo library is one
// `PhotosAction` (operation kind "photos.action", applied to the document here); requests
// that only steer the application are `PhotosOperation`s ("photos.operation", applied by
// the application's window, never by this program).
//
// JSON form: externally tagged, {"Name": {fields in declaration order}}, a variant without
// fields as its bare name ("View"). The changes of a metadata batch are "Keep", "Clear",
// {"Set": value}, {"Add": [labels]}, {"Remove": [labels]}. Records inside are those of
// doc.hpp. Unknown members are ignored when read; every member listed is required, except
// that optional ones may be left out.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pelm/actions/door.hpp"
#include "pelm/actions/params.hpp"
#include "pelm/actions/resource.hpp"
#include "pelm/base/error.hpp"
#include "pelm/base/json.hpp"
#include "pelm/crdt/document.hpp"
#include "pelm/photos/doc.hpp"

namespace pelm::photos {

// These are the kinds that encode() files records under. Only "photos.action" gets an applier from
// register_actions, so records of the second kind are never passed to apply.
inline constexpr std::string_view kActionKind = "photos.action";
inline constexpr std::string_view kOperationKind = "photos.operation";

// Gives each variant its JSON tag as the stringized type name, so SetEdits is written {"SetEdits":
// {...}}, and renaming a struct renames its tag. It also adds memberwise equality. The macro ends
// without a semicolon, so each use supplies one.
#define PELM_PHOTOS_VARIANT(Type)                  \
  static constexpr std::string_view kName = #Type; \
  friend bool operator==(const Type&, const Type&) = default
// Handles variants without fields. kUnit selects the bare-name JSON form ("View"), and fields
// visits nothing. The macro ends in a function body, so uses are written without a trailing
// semicolon.
#define PELM_PHOTOS_UNIT(Type)        \
  PELM_PHOTOS_VARIANT(Type);          \
  static constexpr bool kUnit = true; \
  template <class S, class V>         \
  static void fields(S&, V&&) {}

// A change of one value in a metadata batch.
template <class T>
struct ValueChange {
  // Keep is the default, so a default-constructed change, which is what keep() returns, is Keep
  // with a default value.
  enum class Kind : std::uint8_t { Keep, Clear, Set };
  Kind kind = Kind::Keep;
  T value{};  // meaningful for Set
  static ValueChange keep() { return {}; }
  // The value stays default-constructed. The defaulted equality also compares value, so two
  // clear() results compare equal.
  static ValueChange clear() { return {Kind::Clear, {}}; }
  static ValueChange set(T value) { return {Kind::Set, std::move(value)}; }
  friend bool operator==(const ValueChange&, const ValueChange&) = default;
};

// A change of a label list in a metadata batch.
struct LabelsChange {
  // Unlike ValueChange, this type has no factories, so callers set kind and labels directly. A
  // default-constructed change is Keep with an empty list.
  enum class Kind : std::uint8_t { Keep, Clear, Set, Add, Remove };
  Kind kind = Kind::Keep;
  std::vector<std::string> labels;  // for Set, Add, Remove
  friend bool operator==(const LabelsChange&, const LabelsChange&) = default;
};

namespace action {
// SetEdits is the first alternative of PhotosAction, so a default-constructed PhotosAction holds
// SetEdits with crop {0,0,1,1} and rotate_quarters 0.
struct SetEdits {
  PELM_PHOTOS_VARIANT(SetEdits);
  Rect01 crop{0, 0, 1, 1};
  std::uint8_t rotate_quarters = 0;
  // This is the pattern every fields below follows. It calls the visitor once per member, in
  // declaration order, chained with the comma operator. That order is the JSON member order, and S
  // is generic, so one list can serve a const or a mutable struct.
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("crop", s.crop), v("rotate_quarters", s.rotate_quarters);
  }
};
struct ImportPhoto {
  PELM_PHOTOS_VARIANT(ImportPhoto);
  LibraryPhoto photo;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo", s.photo);
  }
};
struct RefreshImportedMetadata {
  PELM_PHOTOS_VARIANT(RefreshImportedMetadata);
  std::string photo_id;
  // Both optionals may be left out of the JSON. photo_id is required.
  std::optional<std::string> captured_at;
  std::optional<PhotoLocation> location;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id), v("captured_at", s.captured_at), v("location", s.location);
  }
};
struct SelectPhoto {
  PELM_PHOTOS_VARIANT(SelectPhoto);
  std::string photo_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id);
  }
};
struct RemovePhoto {
  PELM_PHOTOS_VARIANT(RemovePhoto);
  std::string photo_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id);
  }
};
struct SetFavorite {
  PELM_PHOTOS_VARIANT(SetFavorite);
  std::string photo_id;
  // The default false applies only to C++ construction. In JSON, favorite is required, because
  // only optional members may be left out.
  bool favorite = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id), v("favorite", s.favorite);
  }
};
struct SetFavorites {
  PELM_PHOTOS_VARIANT(SetFavorites);
  // SetFavorites applies the one flag in favorite to every id in this list.
  std::vector<std::string> photo_ids;
  bool favorite = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_ids", s.photo_ids), v("favorite", s.favorite);
  }
};
struct SetMetadata {
  PELM_PHOTOS_VARIANT(SetMetadata);
  std::string photo_id;
  // Only folder and captured_at may be left out of the JSON. people and tags are plain lists, so
  // they must be present, and an empty list is a value rather than an absence.
  std::optional<std::string> folder;
  std::vector<std::string> people;
  std::vector<std::string> tags;
  std::optional<std::string> captured_at;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id), v("folder", s.folder), v("people", s.people), v("tags", s.tags),
        v("captured_at", s.captured_at);
  }
};
// Each change defaults to Keep, so a default-constructed batch changes none of the fields below.
// Unlike SetMetadata, it also carries location.
struct SetMetadataBatch {
  PELM_PHOTOS_VARIANT(SetMetadataBatch);
  std::vector<std::string> photo_ids;
  ValueChange<std::string> folder;
  LabelsChange people;
  LabelsChange tags;
  ValueChange<std::string> captured_at;
  ValueChange<PhotoLocation> location;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_ids", s.photo_ids), v("folder", s.folder), v("people", s.people), v("tags", s.tags),
        v("captured_at", s.captured_at), v("location", s.location);
  }
};
struct SetPersonMembership {
  PELM_PHOTOS_VARIANT(SetPersonMembership);
  std::string person;
  std::vector<std::string> photo_ids;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("person", s.person), v("photo_ids", s.photo_ids);
  }
};
struct RenamePerson {
  PELM_PHOTOS_VARIANT(RenamePerson);
  std::string from;
  std::string to;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("from", s.from), v("to", s.to);
  }
};
struct RemovePerson {
  PELM_PHOTOS_VARIANT(RemovePerson);
  std::string person;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("person", s.person);
  }
};
struct SetImageAnalysis {
  PELM_PHOTOS_VARIANT(SetImageAnalysis);
  std::string photo_id;
  std::optional<ImageAnalysis> analysis;  // none removes the analysis
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id), v("analysis", s.analysis);
  }
};
// Here analysis is required, unlike SetImageAnalysis, where leaving it out removes the analysis.
struct MergeImageAnalysis {
  PELM_PHOTOS_VARIANT(MergeImageAnalysis);
  std::string photo_id;
  ImageAnalysis analysis;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id), v("analysis", s.analysis);
  }
};
struct SetPhotoLocation {
  PELM_PHOTOS_VARIANT(SetPhotoLocation);
  std::string photo_id;
  PhotoLocation location;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id), v("location", s.location);
  }
};
// ClearPhotoLocation is the removing counterpart of SetPhotoLocation and carries only the photo
// id.
struct ClearPhotoLocation {
  PELM_PHOTOS_VARIANT(ClearPhotoLocation);
  std::string photo_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("photo_id", s.photo_id);
  }
};
struct CreateAlbum {
  PELM_PHOTOS_VARIANT(CreateAlbum);
  std::string id;
  std::string name;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("name", s.name);
  }
};
struct RenameAlbum {
  PELM_PHOTOS_VARIANT(RenameAlbum);
  std::string id;
  std::string name;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("name", s.name);
  }
};
struct RemoveAlbum {
  PELM_PHOTOS_VARIANT(RemoveAlbum);
  std::string id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id);
  }
};
struct SetAlbumMembership {
  PELM_PHOTOS_VARIANT(SetAlbumMembership);
  std::string album_id;
  std::vector<std::string> photo_ids;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("album_id", s.album_id), v("photo_ids", s.photo_ids);
  }
};
struct SaveAlbum {
  PELM_PHOTOS_VARIANT(SaveAlbum);
  std::string id;
  std::string name;
  std::vector<std::string> photo_ids;
  // create defaults to false, but it must be present in JSON. encoders::save_album keeps the
  // album's current name or photo_ids when the arguments omit them.
  bool create = false;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("id", s.id), v("name", s.name), v("photo_ids", s.photo_ids), v("create", s.create);
  }
};
}  // namespace action

using PhotosAction =
    std::variant<action::SetEdits, action::ImportPhoto, action::RefreshImportedMetadata,
                 action::SelectPhoto, action::RemovePhoto, action::SetFavorite,
                 action::SetFavorites, action::SetMetadata, action::SetMetadataBatch,
                 action::SetPersonMembership, action::RenamePerson, action::RemovePerson,
                 action::SetImageAnalysis, action::MergeImageAnalysis, action::SetPhotoLocation,
                 action::ClearPhotoLocation, action::CreateAlbum, action::RenameAlbum,
                 action::RemoveAlbum, action::SetAlbumMembership, action::SaveAlbum>;

namespace operation {
// Month and Day are the two TimelineAnchor alternatives, written {"Month": {"month": ...}} and
// {"Day": {"day": ...}}.
struct Month {
  PELM_PHOTOS_VARIANT(Month);
  std::string month;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("month", s.month);
  }
};
struct Day {
  PELM_PHOTOS_VARIANT(Day);
  std::string day;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("day", s.day);
  }
};
using TimelineAnchor = std::variant<Month, Day>;

struct View {
  // This is a unit variant, so its JSON form is the bare string "View".
  PELM_PHOTOS_UNIT(View)
};
struct ViewLibrary {
  PELM_PHOTOS_UNIT(ViewLibrary)
};
struct ViewTimeline {
  PELM_PHOTOS_VARIANT(ViewTimeline);
  // The anchor may be left out of the JSON.
  std::optional<TimelineAnchor> anchor;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("anchor", s.anchor);
  }
};
struct ViewPeople {
  PELM_PHOTOS_UNIT(ViewPeople)
};
struct ManagePeopleRecognition {
  PELM_PHOTOS_UNIT(ManagePeopleRecognition)
};
struct EnablePeopleRecognition {
  PELM_PHOTOS_UNIT(EnablePeopleRecognition)
};
struct AnalyzePeopleLibrary {
  PELM_PHOTOS_UNIT(AnalyzePeopleLibrary)
};
struct ViewLibraryAnalysis {
  PELM_PHOTOS_UNIT(ViewLibraryAnalysis)
};
struct AnalyzeLibrary {
  PELM_PHOTOS_UNIT(AnalyzeLibrary)
};
struct PauseLibraryAnalysis {
  PELM_PHOTOS_UNIT(PauseLibraryAnalysis)
};
struct ResumeLibraryAnalysis {
  PELM_PHOTOS_UNIT(ResumeLibraryAnalysis)
};
struct RetryLibraryAnalysisFailures {
  PELM_PHOTOS_UNIT(RetryLibraryAnalysisFailures)
};
struct ViewFavorites {
  PELM_PHOTOS_UNIT(ViewFavorites)
};
struct ViewAlbums {
  PELM_PHOTOS_UNIT(ViewAlbums)
};
struct ViewPlaces {
  PELM_PHOTOS_UNIT(ViewPlaces)
};
// Declares a variant with one string member whose JSON name is the member's spelling. For example,
// ViewPlace is written {"ViewPlace": {"place_key": ...}}. The macro is undefined after its eight
// uses.
#define PELM_PHOTOS_ONE_FIELD(Type, field_name) \
  struct Type {                                 \
    PELM_PHOTOS_VARIANT(Type);                  \
    std::string field_name;                     \
    template <class S, class V>                 \
    static void fields(S& s, V&& v) {           \
      v(#field_name, s.field_name);             \
    }                                           \
  }
PELM_PHOTOS_ONE_FIELD(ViewPlace, place_key);
PELM_PHOTOS_ONE_FIELD(ViewAlbum, album_id);
PELM_PHOTOS_ONE_FIELD(ViewFolder, folder);
PELM_PHOTOS_ONE_FIELD(ViewPerson, person);
PELM_PHOTOS_ONE_FIELD(ViewTag, tag);
PELM_PHOTOS_ONE_FIELD(ViewObject, object);
PELM_PHOTOS_ONE_FIELD(ViewPet, pet);
PELM_PHOTOS_ONE_FIELD(ShareReference, resource_id);
#undef PELM_PHOTOS_ONE_FIELD
struct Open {
  PELM_PHOTOS_VARIANT(Open);
  // The path may be left out of the JSON.
  std::optional<std::string> path;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path);
  }
};
struct ImportDirectory {
  PELM_PHOTOS_VARIANT(ImportDirectory);
  std::optional<std::string> path;
  // The default true applies only to C++ construction. In JSON this flag must be present, because
  // it is not optional.
  bool retain_exif_location = true;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path), v("retain_exif_location", s.retain_exif_location);
  }
};
struct ImportCameraMedia {
  PELM_PHOTOS_VARIANT(ImportCameraMedia);
  std::string media_id;
  std::string name;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("media_id", s.media_id), v("name", s.name);
  }
};
struct ReindexDirectory {
  PELM_PHOTOS_VARIANT(ReindexDirectory);
  // Unlike ImportDirectory, the path here is required.
  std::string path;
  bool retain_exif_location = true;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path), v("retain_exif_location", s.retain_exif_location);
  }
};
// This is a unit variant, written as the bare string "Copy".
struct Copy {
  PELM_PHOTOS_UNIT(Copy)
};
struct ExportEditedContent {
  PELM_PHOTOS_VARIANT(ExportEditedContent);
  std::string resource_id;
  std::string source_content;
  // A full Edits record from doc.hpp.
  Edits edits;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("resource_id", s.resource_id), v("source_content", s.source_content), v("edits", s.edits);
  }
};
struct Save {
  PELM_PHOTOS_VARIANT(Save);
  std::optional<std::string> path;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("path", s.path);
  }
};
struct AnalyzeText {
  PELM_PHOTOS_VARIANT(AnalyzeText);
  std::string resource_id;
  std::string language;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("resource_id", s.resource_id), v("language", s.language);
  }
};
struct AnalyzeImage {
  PELM_PHOTOS_VARIANT(AnalyzeImage);
  std::string resource_id;
  template <class S, class V>
  static void fields(S& s, V&& v) {
    v("resource_id", s.resource_id);
  }
};
}  // namespace operation

using PhotosOperation = std::variant<
    operation::View, operation::ViewLibrary, operation::ViewTimeline, operation::ViewPeople,
    operation::ManagePeopleRecognition, operation::EnablePeopleRecognition,
    operation::AnalyzePeopleLibrary, operation::ViewLibraryAnalysis, operation::AnalyzeLibrary,
    operation::PauseLibraryAnalysis, operation::ResumeLibraryAnalysis,
    operation::RetryLibraryAnalysisFailures, operation::ViewFavorites, operation::ViewAlbums,
    operation::ViewPlaces, operation::ViewPlace, operation::ViewAlbum, operation::ViewFolder,
    operation::ViewPerson, operation::ViewTag, operation::ViewObject, operation::ViewPet,
    operation::Open, operation::ImportDirectory, operation::ImportCameraMedia,
    operation::ReindexDirectory, operation::Copy, operation::ShareReference,
    operation::ExportEditedContent, operation::Save, operation::AnalyzeText,
    operation::AnalyzeImage>;

#undef PELM_PHOTOS_UNIT
#undef PELM_PHOTOS_VARIANT

// Writes the held alternative in the externally tagged form described at the top of this header.
Json to_json(const PhotosAction& action);
Json to_json(const PhotosOperation& operation);
// Untrusted JSON; never throws.
[[nodiscard]] Result<PhotosAction> action_from_json(const Json& value);
// This is the operations' counterpart of action_from_json. A missing required member is reported
// in the Result rather than producing a default.
[[nodiscard]] Result<PhotosOperation> operation_from_json(const Json& value);
// The variant's name ("SetEdits").
std::string_view name(const PhotosAction& action);
std::string_view name(const PhotosOperation& operation);

// The record under its operation kind.
actions::EncodedAction encode(const PhotosAction& action);
// Operations are filed under "photos.operation", which has no applier here.
actions::EncodedAction encode(const PhotosOperation& operation);

// ---- Applying -------------------------------------------------------------------------------

// Validates the action against the library and writes the change into the document's open
// transaction, or refuses with the fixed message (kind "pelm.invalid_arguments") and writes
// nothing: the transaction holds exactly the operations it held before.
Expected<void, actions::ActionError> apply(const PhotosAction& action, crdt::Document& doc);

// Adds the applier of "photos.action" (nothing is registered for "photos.operation").
[[nodiscard]] Result<void> register_actions(actions::ActionRegistry& registry);

// ---- Decoding catalogue arguments -----------------------------------------------------------

namespace decode {
// Trimmed text; none when absent or empty.
std::optional<std::string> optional_text(const actions::ActionArgs& args, std::string_view name);
// The text split at ",", pieces trimmed, empty pieces dropped; empty when absent.
std::vector<std::string> label_list(const actions::ActionArgs& args, std::string_view name);
// The elements of the array "photo_ids" as text (other elements as their JSON text).
std::vector<std::string> photo_ids(const actions::ActionArgs& args);
// The number, or not-a-number when absent.
double number(const actions::ActionArgs& args, std::string_view name);
// True only when given and true.
bool gate(const actions::ActionArgs& args, std::string_view name);
// The edits after cropping to `region` ("x,y,w,h" in the shown view); the current edits
// when the region is absent or malformed.
Edits crop_to_region(const Edits& current, std::optional<std::string_view> region);
}  // namespace decode

namespace encoders {
using actions::ActionArgs;
using actions::Encoded;
// Takes the current edits besides the arguments, because a crop region is read relative to the
// shown view, as decode::crop_to_region describes.
Encoded crop(const Edits& current, const ActionArgs& args);
Encoded open(const ActionArgs& args);  // Open from "path" (image "open", library "import")
Encoded save(const ActionArgs& args);
Encoded import_directory(const ActionArgs& args);
Encoded reindex_directory(const ActionArgs& args);
Encoded create_album(const ActionArgs& args);
Encoded set_favorites(const ActionArgs& args);
Encoded set_metadata_batch(const ActionArgs& args);
// The encoders from here on take the target id from the caller rather than from args. args
// supplies only the changed values.
Encoded set_metadata(const std::string& photo_id, const ActionArgs& args);
Encoded set_location(const std::string& photo_id, const ActionArgs& args);
Encoded rename_album(const std::string& album_id, const ActionArgs& args);
Encoded set_album_membership(const std::string& album_id, const ActionArgs& args);
// An absent "name" or "photo_ids" keeps the album's current one.
Encoded save_album(const Album& album, const ActionArgs& args);
// The person is optional here, unlike rename_person, which always names one.
Encoded set_person_membership(const std::optional<std::string>& person, const ActionArgs& args);
Encoded rename_person(const std::string& person, const ActionArgs& args);
}  // namespace encoders

}  // namespace pelm::photos
