// Applying a PhotosAction: every check runs on the library as read, before anything is
// written; only an action that passes them all writes (the library's differences, the
// editor's root keys), so a refusal leaves the open transaction exactly as it was.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "pelm/photos/actions.hpp"

namespace pelm::photos {
namespace {

using actions::ActionError;
using Applied = Expected<void, ActionError>;

// Wraps a message as an invalid-arguments ActionError. Every failed check in this file goes
// through here, so a caller can tell a bad request apart from a failed read or write.
std::unexpected<ActionError> refuse(std::string_view message) {
  return std::unexpected(ActionError::invalid_arguments(std::string(message)));
}

// Turns a document result into Applied. Success passes through, and any failure becomes a
// kInternalFailure error whose text carries the underlying error's display form. run sends a
// failed library read through here too, so read and write failures look alike to callers.
Applied written(const Result<void>& result) {
  if (result) return {};
  return std::unexpected(
      ActionError{std::string(actions::kInternalFailure),
                  "the photo library could not be written: " + result.error().display(),
                  {}});
}

// Refusal texts shared by several handlers, so the same condition reads the same wherever it is
// found.
constexpr std::string_view kInvalidId = "photograph resource id is invalid or too long";
constexpr std::string_view kGone = "that photograph is no longer in the library";
constexpr std::string_view kAlbumGone = "that album is no longer in the library";
constexpr std::string_view kAlbumExists = "that album already exists";
constexpr std::string_view kPersonGone = "that person is no longer in the shared library";
constexpr std::string_view kSelectedGone = "a selected photograph is no longer in the library";
// Largest id list accepted by the favorite, metadata and person batches. The catalogue's photo_ids
// schema advertises the same 256 bound.
constexpr std::size_t kMaxBatch = 256;
// Album membership allows a longer list than the batches do. Both SetAlbumMembership and SaveAlbum
// refuse anything longer.
constexpr std::size_t kMaxAlbumPhotos = 4096;

// True only when each id passes is_valid_photo_id and none repeats. An empty list returns true, so
// callers that need at least one id test emptiness themselves. The set holds views into `ids`,
// which outlives it.
bool valid_unique_ids(const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids)
    if (!is_valid_photo_id(id) || !seen.insert(id).second) return false;
  return true;
}

// Builds the set of library ids once and then tests each requested id. A batch of n ids against m
// photographs therefore costs about n + m lookups rather than n times m. An empty `ids` counts as
// all present.
bool all_present(const PhotoLibrary& library, const std::vector<std::string>& ids) {
  std::unordered_set<std::string_view> present;
  for (const auto& p : library.photos) present.insert(p.id);
  return std::all_of(ids.begin(), ids.end(),
                     [&](const std::string& id) { return present.contains(id); });
}

// Sorts and then drops adjacent repeats, leaving each label once in ascending order; e.g.
// {"b","a","b"} becomes {"a","b"}. Handlers run this after changing labels so stored lists stay
// canonical.
void sort_labels(std::vector<std::string>& labels) {
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
}

// Linear membership test over a label list.
bool carries(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// Runs a document write through written() and returns the failure from the enclosing handler, so
// no later write runs once one has failed.
#define PELM_TRY_APPLIED(expr)                \
  do {                                        \
    auto pelm_applied_ = written(expr);       \
    if (!pelm_applied_) return pelm_applied_; \
  } while (0)

// The library as read and the changes an action makes to a copy of it.
class Apply {
 public:
  // Holds the document by reference. apply() builds one Apply per action, so before_ and after_
  // never carry state from one action into the next.
  explicit Apply(crdt::Document& doc) : doc_(doc) {}

  // SetEdits is dispatched before the library is read because it writes only the edit key, so it
  // still works when the library cannot be read. Every other action gets before_ as read and
  // after_ as a copy. Handlers change only after_ until save_library, so an early refusal leaves
  // the document untouched.
  Applied run(const PhotosAction& action) {
    if (const auto* edits = std::get_if<action::SetEdits>(&action)) return set_edits(*edits);
    auto library = read(doc_);
    if (!library) return written(std::unexpected(library.error()));
    before_ = std::move(*library);
    after_ = before_;
    return std::visit([&](const auto& a) { return on(a); }, action);
  }

 private:
  // Hands both snapshots to save. Each library-changing handler calls this last, after all of its
  // checks have passed.
  Applied save_library() { return written(save(doc_, before_, after_)); }

  // Points the editor at `image`, writing JSON null when there is none, and then writes
  // default-constructed Edits, so a crop or rotation of the previous photograph is not kept. The
  // edits are written only if the image key write succeeded.
  Applied reset_editor(const std::optional<OpenImage>& image) {
    auto json = image ? to_json(*image) : Json(nullptr);
    PELM_TRY_APPLIED(doc_.put(crdt::kRoot, kImageKey, crdt::Scalar(json::dump(json))));
    return written(write_edits(doc_, Edits{}));
  }

  // The check and the write use the same Edits built from the request. The refusal text spells out
  // the rule: a non-empty crop inside the image and a quarter turn from 0 to 3.
  Applied set_edits(const action::SetEdits& a) {
    if (!is_valid_edits(Edits{a.crop, a.rotate_quarters}))
      return refuse(
          "photo edits must name a non-empty crop inside the image and a quarter turn from 0 to 3");
    return written(write_edits(doc_, Edits{a.crop, a.rotate_quarters}));
  }

  // run returns before std::visit for SetEdits, so std::visit never selects this overload; it
  // gives the visit an overload for every alternative.
  Applied on(const action::SetEdits& a) { return set_edits(a); }

  Applied on(const action::ImportPhoto& a) {
    const LibraryPhoto& p = a.photo;
    // The id must equal the one photo_id_for derives from the image, so an image cannot be filed
    // under some other id.
    if (p.id != photo_id_for(p.image) || !is_valid_photo_id(p.id) ||
        !is_valid_library_image(p.image) || !is_valid_photo_metadata(p))
      return refuse("photo metadata must be canonical, portable, and bounded");
    // The entry is looked up again after add_photo, and the editor opens the image as stored
    // rather than the request's copy.
    add_photo(after_, p);
    const LibraryPhoto* stored = find_photo(after_, p.id);
    if (stored == nullptr) return refuse("photo import did not produce a library entry");
    OpenImage image = stored->image;
    // The library is saved before the editor is reset. If the save fails, the editor keys are left
    // as they were.
    auto saved = save_library();
    if (!saved) return saved;
    return reset_editor(image);
  }

  Applied on(const action::RefreshImportedMetadata& a) {
    // Only EXIF-sourced locations are accepted, since this action carries what a reindex read from
    // the files themselves.
    if (!is_valid_photo_id(a.photo_id) || (a.location && (!is_valid_location(*a.location) ||
                                                          a.location->provenance.source != "exif")))
      return refuse("reindexed metadata must be valid local EXIF metadata");
    // captured_at is replaced even when the request has none: a reindex that finds no capture time
    // clears the stored one.
    std::optional<std::string> captured;
    if (a.captured_at) {
      captured = canonical_capture_time(*a.captured_at);
      if (!captured) return refuse("reindexed capture time is not valid EXIF or ISO metadata");
    }
    LibraryPhoto* photo = find_photo(after_, a.photo_id);
    if (photo == nullptr) return refuse(kGone);
    photo->captured_at = std::move(captured);
    // A stored location from another source, such as "user", survives. The location is replaced,
    // or cleared when a.location is empty, only when the photograph has none or the stored one
    // came from EXIF.
    if (!photo->location || photo->location->provenance.source == "exif")
      photo->location = a.location;
    return save_library();
  }

  // The checks shared by the single-photograph actions: a valid id of a present photograph.
  Expected<LibraryPhoto*, ActionError> existing(std::string_view id) {
    // The id's form is checked before the lookup, so a malformed id is reported as invalid rather
    // than gone. The pointer aims into after_ and stays valid while after_.photos keeps its size.
    if (!is_valid_photo_id(id)) return refuse(kInvalidId);
    LibraryPhoto* photo = find_photo(after_, id);
    if (photo == nullptr) return refuse(kGone);
    return photo;
  }

  Applied on(const action::SelectPhoto& a) {
    auto photo = existing(a.photo_id);
    if (!photo) return std::unexpected(photo.error());
    // Only the editor keys change. The library is not saved, since selecting alters no photograph.
    return reset_editor((*photo)->image);
  }

  Applied on(const action::RemovePhoto& a) {
    auto photo = existing(a.photo_id);
    if (!photo) return std::unexpected(photo.error());
    // Removes the photograph and every album reference to it, so no album keeps naming an id that
    // left the library.
    std::erase_if(after_.photos, [&](const LibraryPhoto& p) { return p.id == a.photo_id; });
    for (auto& album : after_.albums) std::erase(album.photo_ids, a.photo_id);
    auto saved = save_library();
    if (!saved) return saved;
    // The editor is cleared only when the open image derives the removed id. An unreadable open
    // image, or a different one, is left alone.
    auto open = read_open_image(doc_);
    if (open && photo_id_for(*open) == a.photo_id) return reset_editor(std::nullopt);
    return {};
  }

  Applied on(const action::SetFavorite& a) {
    auto photo = existing(a.photo_id);
    if (!photo) return std::unexpected(photo.error());
    (*photo)->favorite = a.favorite;
    return save_library();
  }

  Applied on(const action::ClearPhotoLocation& a) {
    auto photo = existing(a.photo_id);
    if (!photo) return std::unexpected(photo.error());
    // Refuses when there is nothing to clear, so a clear never succeeds without changing anything.
    if (!(*photo)->location) return refuse("that photograph does not have a shared location");
    (*photo)->location.reset();
    return save_library();
  }

  Applied on(const action::SetPhotoLocation& a) {
    // The id form and the location are checked together before the lookup, so a bad location for a
    // missing photograph is reported as bad arguments, not as gone.
    if (!is_valid_photo_id(a.photo_id) || !is_valid_location(a.location))
      return refuse(
          "a shared location needs finite WGS-84 coordinates, an explicit shared scope, and safe "
          "provenance");
    LibraryPhoto* photo = find_photo(after_, a.photo_id);
    if (photo == nullptr) return refuse(kGone);
    photo->location = a.location;
    return save_library();
  }

  Applied on(const action::SetFavorites& a) {
    // Three gates come before any change: 1 to kMaxBatch distinct valid ids, then every id
    // present. The presence check is what makes each find_photo below non-null.
    if (a.photo_ids.empty() || a.photo_ids.size() > kMaxBatch || !valid_unique_ids(a.photo_ids))
      return refuse("favorite batch must contain unique, valid photograph ids");
    if (!all_present(after_, a.photo_ids)) return refuse(kSelectedGone);
    for (const auto& id : a.photo_ids) find_photo(after_, id)->favorite = a.favorite;
    return save_library();
  }

  Applied on(const action::SetMetadata& a) {
    // SetMetadata replaces all four fields at once. An absent folder or capture time clears the
    // stored value, and people and tags are sorted and deduplicated after copying.
    if (!is_valid_photo_id(a.photo_id) || (a.folder && !is_valid_label(*a.folder)) ||
        !are_valid_people(a.people) || !are_valid_tags(a.tags))
      return refuse("photo metadata must be short, non-empty labels without duplicates");
    std::optional<std::string> captured;
    if (a.captured_at) {
      captured = canonical_capture_time(*a.captured_at);
      if (!captured) return refuse("capture date/time must be a valid ISO 8601 value");
    }
    LibraryPhoto* photo = find_photo(after_, a.photo_id);
    if (photo == nullptr) return refuse(kGone);
    photo->folder = a.folder;
    photo->people = a.people;
    photo->tags = a.tags;
    sort_labels(photo->people);
    sort_labels(photo->tags);
    photo->captured_at = std::move(captured);
    return save_library();
  }

  static bool valid_change(const LabelsChange& change, bool (*valid)(std::string_view)) {
    // Checks the list whatever the change's kind, so even Keep or Clear must carry at most
    // kMaxLabelsPerPhoto valid, distinct labels. `valid` picks the rule: is_valid_person for
    // people, is_valid_label for tags.
    if (change.labels.size() > kMaxLabelsPerPhoto) return false;
    std::unordered_set<std::string_view> seen;
    for (const auto& l : change.labels)
      if (!valid(l) || !seen.insert(l).second) return false;
    return true;
  }

  static void change_labels(std::vector<std::string>& labels, const LabelsChange& change) {
    // Keep and Clear return before sorting, and Keep leaves the list in its existing order. Set,
    // Add and Remove end sorted and deduplicated; e.g. {"b","a"} with Add {"a","c"} becomes
    // {"b","a","c"} and then {"a","b","c"}.
    switch (change.kind) {
      case LabelsChange::Kind::Keep:
        return;
      case LabelsChange::Kind::Clear:
        labels.clear();
        return;
      case LabelsChange::Kind::Set:
        labels = change.labels;
        break;
      case LabelsChange::Kind::Add:
        for (const auto& l : change.labels)
          if (!carries(labels, l)) labels.push_back(l);
        break;
      case LabelsChange::Kind::Remove:
        std::erase_if(labels, [&](const std::string& l) { return carries(change.labels, l); });
        break;
    }
    sort_labels(labels);
  }

  Applied on(const action::SetMetadataBatch& a) {
    if (a.photo_ids.empty() || a.photo_ids.size() > kMaxBatch || !valid_unique_ids(a.photo_ids))
      return refuse("metadata batch must contain unique, valid photograph ids");
    // The capture time is canonicalised once for the whole batch. For kind Clear it stays empty,
    // so the per-photograph assignment below clears the value.
    std::optional<std::string> captured;
    if (a.captured_at.kind == ValueChange<std::string>::Kind::Set) {
      captured = canonical_capture_time(a.captured_at.value);
      if (!captured) return refuse("capture date/time must be a valid canonical ISO 8601 value");
    }
    constexpr std::string_view kBadLabels =
        "batch metadata must be short, valid, and free of duplicate labels";
    if ((a.folder.kind == ValueChange<std::string>::Kind::Set && !is_valid_label(a.folder.value)) ||
        !valid_change(a.people, is_valid_person) || !valid_change(a.tags, is_valid_label) ||
        (a.location.kind == ValueChange<PhotoLocation>::Kind::Set &&
         !is_valid_location(a.location.value)))
      return refuse(kBadLabels);
    // Presence is checked for the whole list before the first change, so one missing id refuses
    // the batch without touching any photograph.
    if (!all_present(after_, a.photo_ids)) return refuse(kSelectedGone);
    for (const auto& id : a.photo_ids) {
      LibraryPhoto& photo = *find_photo(after_, id);
      // Kind Clear empties the folder; only Set writes a value.
      if (a.folder.kind != ValueChange<std::string>::Kind::Keep)
        photo.folder = a.folder.kind == ValueChange<std::string>::Kind::Set
                           ? std::optional(a.folder.value)
                           : std::nullopt;
      change_labels(photo.people, a.people);
      change_labels(photo.tags, a.tags);
      if (a.captured_at.kind != ValueChange<std::string>::Kind::Keep) photo.captured_at = captured;
      if (a.location.kind != ValueChange<PhotoLocation>::Kind::Keep)
        photo.location = a.location.kind == ValueChange<PhotoLocation>::Kind::Set
                             ? std::optional(a.location.value)
                             : std::nullopt;
      // Add can push a photograph past the limit even though the request itself was within it, so
      // the size is checked after each photograph changes. A refusal here leaves after_ unsaved,
      // so no photograph in the batch changes in the document.
      if (photo.people.size() > kMaxLabelsPerPhoto || photo.tags.size() > kMaxLabelsPerPhoto)
        return refuse(kBadLabels);
    }
    return save_library();
  }

  Applied on(const action::SetPersonMembership& a) {
    // Unlike the other batches, an empty list is allowed. Membership is a complete replacement, so
    // an empty list removes the person from every photograph.
    if (!is_valid_person(a.person) || a.photo_ids.size() > kMaxBatch ||
        !valid_unique_ids(a.photo_ids))
      return refuse("person membership must name a short label and unique valid photograph ids");
    if (!all_present(after_, a.photo_ids))
      return refuse("a person membership photograph is no longer in the library");
    std::unordered_set<std::string_view> members(a.photo_ids.begin(), a.photo_ids.end());
    // Every photograph is visited: listed ones gain the person when missing, and all others lose
    // it. E.g. with ids {p1}, a person on p1 and p2 ends up on p1 only.
    for (auto& photo : after_.photos) {
      bool member = members.contains(photo.id);
      if (member && !carries(photo.people, a.person)) {
        photo.people.push_back(a.person);
        sort_labels(photo.people);
        // Only the add can grow the list, so the limit is checked right after it.
        if (photo.people.size() > kMaxLabelsPerPhoto)
          return refuse("person membership would exceed this photograph's metadata limit");
      } else if (!member) {
        std::erase(photo.people, a.person);
      }
    }
    return save_library();
  }

  bool anyone_carries(std::string_view person) const {
    // Scans after_, which is still unchanged when the rename and remove handlers call this.
    return std::any_of(after_.photos.begin(), after_.photos.end(),
                       [&](const LibraryPhoto& p) { return carries(p.people, person); });
  }

  Applied on(const action::RenamePerson& a) {
    if (!is_valid_person(a.from) || !is_valid_person(a.to))
      return refuse("person labels must be short, non-empty, and free of control characters");
    // A person no photograph carries is refused as gone rather than silently accepted.
    if (!anyone_carries(a.from)) return refuse(kPersonGone);
    for (auto& photo : after_.photos) {
      if (!carries(photo.people, a.from)) continue;
      std::erase(photo.people, a.from);
      // The new label is added only when missing, so renaming onto an existing label merges the
      // two. E.g. "Ann" to "Anna" on a photograph carrying both leaves just "Anna".
      if (!carries(photo.people, a.to)) photo.people.push_back(a.to);
      sort_labels(photo.people);
      if (photo.people.size() > kMaxLabelsPerPhoto)
        return refuse("renaming this person would exceed a photograph's metadata limit");
    }
    return save_library();
  }

  Applied on(const action::RemovePerson& a) {
    if (!is_valid_person(a.person))
      return refuse("person label must be short, non-empty, and free of control characters");
    if (!anyone_carries(a.person)) return refuse(kPersonGone);
    for (auto& photo : after_.photos) std::erase(photo.people, a.person);
    return save_library();
  }

  static std::vector<const AnalysisProvenance*> provenances(const ImageAnalysis& a) {
    // The main provenance comes first, then the OCR and vision provenances when present. The
    // pointers aim into `a`, which must outlive the vector.
    std::vector<const AnalysisProvenance*> out{&a.provenance};
    if (a.ocr_provenance) out.push_back(&*a.ocr_provenance);
    if (a.vision_provenance) out.push_back(&*a.vision_provenance);
    return out;
  }

  Applied on(const action::SetImageAnalysis& a) {
    // An absent analysis passes this check and clears the stored one below.
    if (!is_valid_photo_id(a.photo_id) || (a.analysis && !is_valid_analysis(*a.analysis)))
      return refuse("image analysis must be compact, explicitly shared, and carry safe provenance");
    LibraryPhoto* photo = find_photo(after_, a.photo_id);
    if (photo == nullptr) return refuse(kGone);
    if (a.analysis) {
      for (const auto* p : provenances(*a.analysis)) {
        // A provenance with empty content is skipped. One that names content must name this
        // photograph's, and a photograph without recorded content accepts none that do.
        if (p->content.empty()) continue;
        if (!photo->image.content || p->content != *photo->image.content)
          return refuse("analysis provenance does not name this photograph's content");
      }
    }
    photo->analysis = a.analysis;
    return save_library();
  }

  Applied on(const action::MergeImageAnalysis& a) {
    const ImageAnalysis& result = a.analysis;
    const std::string& source = result.provenance.source;
    // The result's main source decides which component it replaces. "local-ocr" is an OCR result,
    // "local-vision" and "local-description" are vision results, and any other source is refused.
    bool ocr_result = source == "local-ocr";
    bool vision_result = source == "local-vision" || source == "local-description";
    if (!is_valid_photo_id(a.photo_id) || !is_valid_analysis(result) ||
        (!ocr_result && !vision_result))
      return refuse(
          "image analysis must be compact, explicitly shared, and carry analyzer provenance");
    LibraryPhoto* photo = find_photo(after_, a.photo_id);
    if (photo == nullptr) return refuse(kGone);
    const auto& content = photo->image.content;
    // Unlike SetImageAnalysis, empty content is not skipped here. Every provenance of the result
    // must equal the photograph's content, and a photograph with no content refuses any merge.
    for (const auto* p : provenances(result))
      if (!content || p->content != *content)
        return refuse("analysis components do not name this photograph's content");

    // Starts from the stored analysis, or an empty one. Fields this merge never assigns, such as
    // people, carry over unchanged.
    ImageAnalysis merged = photo->analysis.value_or(ImageAnalysis{});
    auto names_other = [&](const AnalysisProvenance& p) {
      return !p.content.empty() && p.content != *content;
    };
    // A stored component whose provenance (its own, else the main one) names other non-empty
    // content is dropped first, so results about a different image do not sit beside the new ones.
    if (names_other(merged.ocr_provenance.value_or(merged.provenance))) {
      merged.ocr_text.clear();
      merged.ocr_provenance.reset();
    }
    if (names_other(merged.vision_provenance.value_or(merged.provenance))) {
      merged.description.clear();
      merged.objects.clear();
      merged.pets.clear();
      merged.vision_provenance.reset();
    }
    // Stored components without their own provenance are given the main one. OCR text always gets
    // it; vision fields get it only when the main source is an analyzer or "user". The rules below
    // then know who produced each part.
    if (!merged.ocr_text.empty() && !merged.ocr_provenance)
      merged.ocr_provenance = merged.provenance;
    const std::string& stored_source = merged.provenance.source;
    if ((!merged.description.empty() || !merged.objects.empty() || !merged.pets.empty()) &&
        !merged.vision_provenance &&
        (stored_source == "local-vision" || stored_source == "local-description" ||
         stored_source == "user"))
      merged.vision_provenance = merged.provenance;

    // An OCR result replaces only the OCR text and its provenance; the vision fields stay as they
    // are.
    if (ocr_result) {
      merged.ocr_text = result.ocr_text;
      merged.ocr_provenance = result.ocr_provenance.value_or(result.provenance);
    } else {
      merged.description = result.description;
      merged.objects = result.objects;
      merged.pets = result.pets;
      // A "local-vision" result also carries OCR text. It replaces the stored text only when that
      // text has no provenance or came from neither "local-ocr" nor "user". A "local-description"
      // result never touches OCR.
      if (source == "local-vision" &&
          (!merged.ocr_provenance || (merged.ocr_provenance->source != "local-ocr" &&
                                      merged.ocr_provenance->source != "user"))) {
        merged.ocr_text = result.ocr_text;
        if (result.ocr_provenance)
          merged.ocr_provenance = result.ocr_provenance;
        else if (!result.ocr_text.empty())
          merged.ocr_provenance = result.provenance;
        else
          merged.ocr_provenance.reset();
      }
      merged.vision_provenance = result.vision_provenance.value_or(result.provenance);
    }
    // The main provenance follows the vision component when there is one, else the OCR component.
    // With neither, it stays as stored.
    if (merged.vision_provenance)
      merged.provenance = *merged.vision_provenance;
    else if (merged.ocr_provenance)
      merged.provenance = *merged.ocr_provenance;
    // Checked again because combining stored and new components can exceed a bound that each part
    // met alone.
    if (!is_valid_analysis(merged))
      return refuse("merged image analysis is invalid or exceeds a shared-data bound");
    photo->analysis = std::move(merged);
    return save_library();
  }

  Album* album(std::string_view id) {
    // Linear search of after_'s albums. The pointer is valid while after_.albums keeps its size.
    for (auto& a : after_.albums)
      if (a.id == id) return &a;
    return nullptr;
  }

  Applied on(const action::CreateAlbum& a) {
    if (!is_valid_album_id(a.id) || !is_valid_album_name(a.name))
      return refuse("an album needs an id and a name");
    // Album ids must be new. A created album starts with no photographs.
    if (album(a.id) != nullptr) return refuse(kAlbumExists);
    after_.albums.push_back(Album{a.id, a.name, {}});
    return save_library();
  }

  Applied on(const action::RenameAlbum& a) {
    if (!is_valid_album_id(a.id) || !is_valid_album_name(a.name))
      return refuse("an album needs a name");
    Album* target = album(a.id);
    if (target == nullptr) return refuse(kAlbumGone);
    target->name = a.name;
    return save_library();
  }

  Applied on(const action::RemoveAlbum& a) {
    if (!is_valid_album_id(a.id)) return refuse("that album id is invalid");
    if (album(a.id) == nullptr) return refuse(kAlbumGone);
    // Removing an album leaves its photographs in the library.
    std::erase_if(after_.albums, [&](const Album& x) { return x.id == a.id; });
    return save_library();
  }

  // Unknown or repeated photographs in a membership.
  bool membership_known(const std::vector<std::string>& ids) const {
    // Rejects repeats and any id not in after_. An empty list passes, which lets a membership be
    // cleared.
    std::unordered_set<std::string_view> seen;
    for (const auto& id : ids)
      if (!seen.insert(id).second) return false;
    return all_present(after_, ids);
  }

  Applied on(const action::SetAlbumMembership& a) {
    if (!is_valid_album_id(a.album_id) || a.photo_ids.size() > kMaxAlbumPhotos)
      return refuse("album membership or stable id is invalid");
    // Membership is checked before the album lookup, so a bad list is reported even when the album
    // is also missing.
    if (!membership_known(a.photo_ids))
      return refuse("album membership contains an unknown or duplicate photograph");
    Album* target = album(a.album_id);
    if (target == nullptr) return refuse(kAlbumGone);
    target->photo_ids = a.photo_ids;
    return save_library();
  }

  Applied on(const action::SaveAlbum& a) {
    if (!is_valid_album_id(a.id) || !is_valid_album_name(a.name) ||
        a.photo_ids.size() > kMaxAlbumPhotos)
      return refuse("an album needs an id and a name");
    if (!membership_known(a.photo_ids))
      return refuse("album membership contains an unknown or duplicate photograph");
    Album* target = album(a.id);
    // `create` chooses the rule. True needs an unused id and appends a new album; false needs an
    // existing album and replaces its name and membership together.
    if (a.create && target != nullptr) return refuse(kAlbumExists);
    if (!a.create && target == nullptr) return refuse(kAlbumGone);
    if (target == nullptr) {
      after_.albums.push_back(Album{a.id, a.name, a.photo_ids});
    } else {
      target->name = a.name;
      target->photo_ids = a.photo_ids;
    }
    return save_library();
  }

  // Target of every write. before_ is the library as run read it, and after_ is the copy handlers
  // change; save_library passes both together.
  crdt::Document& doc_;
  PhotoLibrary before_;
  PhotoLibrary after_;
};

#undef PELM_TRY_APPLIED

}  // namespace

// A fresh Apply per call keeps each action's snapshots apart.
Expected<void, ActionError> apply(const PhotosAction& action, crdt::Document& doc) {
  return Apply(doc).run(action);
}

}  // namespace pelm::photos
