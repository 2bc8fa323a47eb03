/*
 * Builds the tree of resources the photos app offers: the open image when the document names one,
 * and the library with its analysis, favorites, albums, places, people, timeline, listed
 * photographs and labels. Each resource carries actions. Fixed ones hold an already encoded
 * PhotosAction or PhotosOperation; argument-built ones hold an encoder that turns caller arguments
 * into a record. A fixed entry whose record cannot be encoded as UTF-8-valid JSON is left out.
 * resources() decides vision readiness once per call and reads labels from a bundle parsed once
 * per process.
 */
#include "pelm/photos/catalogue.hpp"

#include <algorithm>
#include <cmath>

#include "pelm/base/text.hpp"
#include "pelm/photos/actions.hpp"
#include "pelm/photos/doc.hpp"

namespace pelm::photos {
namespace {

using actions::ActionArgs;
using actions::ActionContract;
using actions::ActionParam;
using actions::ActionSpec;
using actions::Encoded;
using actions::EncodedAction;
using actions::Resource;

// Shown both as the description and as the reason when an image-analysis entry is marked
// unavailable.
constexpr std::string_view kVisionUnavailable =
    "No verified local image-analysis model is ready. Install and start one in Settings.";
// Byte budget for one visible text. Longer text is split into parts no longer than this.
constexpr std::size_t kLabelBytes = 480;
// At most this many text parts, and at most kListedListLabels list labels, become children; the
// parent label still counts them all.
constexpr std::size_t kListedParts = 12;
constexpr std::size_t kListedListLabels = 16;

// ---- Contracts --------------------------------------------------------------------------------

// The contract of a request to the application: tags and values by operation.
ActionContract contract_for(const PhotosOperation& op) {
  using namespace operation;
  // Every request is tagged "device-local". The visit adds tags by operation type and picks one of
  // four value sets; an operation stays Quick unless its branch says otherwise.
  ActionContract c;
  c.tags = {"device-local"};
  enum class Values { Presentation, Job, Quick, File } values = Values::Quick;
  std::visit(
      [&](const auto& o) {
        using O = std::remove_cvref_t<decltype(o)>;
        auto add = [&](std::initializer_list<const char*> tags) {
          for (const char* t : tags) c.tags.emplace_back(t);
        };
        // `if constexpr` picks the branch for each alternative at compile time, so each operation
        // type reaches exactly one branch.
        if constexpr (std::is_same_v<O, ViewLibraryAnalysis>) {
          add({"presentation", "local-analysis"});
          values = Values::Presentation;
        } else if constexpr (std::is_same_v<O, ManagePeopleRecognition>) {
          // The recognition-settings, consent and pause operations keep the Quick values: write
          // permission, low risk and idempotent retry.
          add({"privacy-sensitive", "signed-model", "settings-route"});
        } else if constexpr (std::is_same_v<O, EnablePeopleRecognition>) {
          add({"privacy-sensitive", "explicit-consent"});
        } else if constexpr (std::is_same_v<O, AnalyzePeopleLibrary>) {
          add({"privacy-sensitive", "local-analysis", "biometric", "explicit-consent",
               "not-shared"});
          values = Values::Job;
        } else if constexpr (std::is_same_v<O, AnalyzeLibrary> ||
                             std::is_same_v<O, ResumeLibraryAnalysis> ||
                             std::is_same_v<O, RetryLibraryAnalysisFailures> ||
                             std::is_same_v<O, AnalyzeText> || std::is_same_v<O, AnalyzeImage>) {
          add({"privacy-sensitive", "local-analysis", "explicit-share"});
          values = Values::Job;
        } else if constexpr (std::is_same_v<O, PauseLibraryAnalysis>) {
          add({"local-analysis", "job-control"});
        } else if constexpr (std::is_same_v<O, Open> || std::is_same_v<O, ImportDirectory> ||
                             std::is_same_v<O, ImportCameraMedia> ||
                             std::is_same_v<O, ReindexDirectory> ||
                             std::is_same_v<O, ExportEditedContent> || std::is_same_v<O, Save>) {
          // E.g. ImportDirectory gets device-local, filesystem, portal, sensitive-path and
          // bounded-index, the File values and host filesystem access. ExportEditedContent keeps
          // the Quick values, and neither it nor ImportCameraMedia gets host filesystem access.
          add({"filesystem", "portal", "sensitive-path"});
          if constexpr (std::is_same_v<O, ImportDirectory> || std::is_same_v<O, ReindexDirectory>)
            add({"bounded-index"});
          if constexpr (!std::is_same_v<O, ExportEditedContent>) values = Values::File;
          if constexpr (std::is_same_v<O, Open> || std::is_same_v<O, Save> ||
                        std::is_same_v<O, ImportDirectory> || std::is_same_v<O, ReindexDirectory>)
            c.host_access = actions::HostAccess::Filesystem;
        } else if constexpr (std::is_same_v<O, Copy> || std::is_same_v<O, ShareReference>) {
          // Copy and ShareReference keep the Quick values.
          add({"clipboard"});
        } else {
          // Any operation not named above, such as View or ViewLibrary, becomes a read-only
          // presentation with no risk.
          add({"presentation"});
          values = Values::Presentation;
        }
      },
      op);
  // Defaults shared by every value set. Only Job replaces the execution and the result.
  c.confirmation = actions::Confirmation::none();
  c.reversible = false;
  c.result = actions::ContractResult::none();
  c.execution = actions::Execution::immediate();
  switch (values) {
    case Values::Presentation:
      c.permission = actions::Permission::Read;
      c.risk = actions::Risk::None;
      c.retry = actions::Retry::Idempotent;
      break;
    // Jobs run in the background, return a job result and are retried at most once.
    case Values::Job:
      c.permission = actions::Permission::Write;
      c.risk = actions::Risk::Low;
      c.retry = actions::Retry::AtMostOnce;
      c.execution = actions::Execution::background(true);
      c.result = actions::ContractResult::job();
      break;
    case Values::Quick:
      c.permission = actions::Permission::Write;
      c.risk = actions::Risk::Low;
      c.retry = actions::Retry::Idempotent;
      break;
    case Values::File:
      c.permission = actions::Permission::Write;
      c.risk = actions::Risk::Low;
      c.retry = actions::Retry::AtMostOnce;
      break;
  }
  return c;
}

// Whether `value` can be written as JSON text: every string in it, member names too, is valid
// UTF-8 (what a strict dump checks), found without writing the text.
bool writable(const Json& value) {
  // Checks what a strict dump would check without building the text. Strings and member names must
  // be valid UTF-8, while numbers, booleans and null always pass. Recursion depth follows the
  // value's nesting.
  if (value.is_string()) return text::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (const auto& [name, member] : value.items())
      if (!text::is_valid_utf8(name) || !writable(member)) return false;
  } else if (value.is_array()) {
    for (const auto& element : value)
      if (!writable(element)) return false;
  }
  return true;
}

// The encoded record, or none when it cannot be written as JSON text.
template <class Record>
std::optional<EncodedAction> encodable(const Record& record) {
  // A std::exception from encode is treated like an unwritable payload. The caller then leaves out
  // only that entry instead of failing the whole tree.
  try {
    EncodedAction encoded = encode(record);
    if (!writable(encoded.payload)) return std::nullopt;
    return encoded;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Appends a fixed request; left out when its record cannot be encoded.
void add_op(Resource& r, std::string id, std::string label, std::optional<std::string> description,
            const PhotosOperation& op) {
  // The same operation is both encoded and used to choose the contract.
  auto encoded = encodable(op);
  if (!encoded) return;
  auto spec = ActionSpec::fixed(std::move(id), std::move(label), std::move(*encoded))
                  .with_contract(contract_for(op));
  if (description) spec.with_description(std::move(*description));
  r.with_action(std::move(spec));
}

// Reversible marks an entry reversible; Destructive marks it destructive and reversible; Plain
// marks neither.
enum class Change : std::uint8_t { Reversible, Destructive, Plain };

ActionSpec change_contract(ActionSpec spec, Change change) {
  // Destructive entries are also marked reversible. Plain leaves the spec with whatever defaults
  // it has.
  if (change == Change::Destructive) spec.destructive();
  if (change != Change::Plain) spec.reversible(true);
  return spec;
}

// Appends a fixed change; left out when its record cannot be encoded.
void add_act(Resource& r, std::string id, std::string label, std::optional<std::string> description,
             const PhotosAction& action, Change change = Change::Reversible) {
  // Changes get no contract_for contract, only the markers change_contract sets.
  auto encoded = encodable(action);
  if (!encoded) return;
  auto spec = ActionSpec::fixed(std::move(id), std::move(label), std::move(*encoded));
  if (description) spec.with_description(std::move(*description));
  r.with_action(change_contract(std::move(spec), change));
}

// An argument-built change.
ActionSpec encoded_act(std::string id, std::string label, std::string description,
                       actions::Encoder encoder, std::vector<ActionParam> params,
                       std::string hint) {
  // Argument-built changes are always Reversible. An empty description is left off rather than set
  // blank.
  auto spec = ActionSpec::encoded(std::move(id), std::move(label), std::string(kActionKind),
                                  std::move(encoder))
                  .with_params(std::move(params), std::move(hint));
  if (!description.empty()) spec.with_description(std::move(description));
  return change_contract(std::move(spec), Change::Reversible);
}

// An argument-built request; `sample` names the operation for its contract.
ActionSpec encoded_op(std::string id, std::string label, std::optional<std::string> description,
                      const PhotosOperation& sample, actions::Encoder encoder,
                      std::vector<ActionParam> params, std::string hint) {
  // `sample` is never encoded and only chooses the contract, so a default-constructed operation of
  // the right type is enough, e.g. operation::Open{} for both "open" and "import".
  auto spec = ActionSpec::encoded(std::move(id), std::move(label), std::string(kOperationKind),
                                  std::move(encoder))
                  .with_params(std::move(params), std::move(hint))
                  .with_contract(contract_for(sample));
  if (description) spec.with_description(std::move(*description));
  return spec;
}

Json photo_ids_schema(int min_items) {
  // Asks for an array of 256 or fewer distinct strings, each 1 to 4096 characters long. min_items
  // is 0 where an empty list clears something, and 1 where a batch must name at least one
  // photograph.
  return Json{{"type", "array"},
              {"minItems", min_items},
              {"maxItems", 256},
              {"uniqueItems", true},
              {"items", Json{{"type", "string"}, {"minLength", 1}, {"maxLength", 4096}}}};
}

ActionParam photo_ids_param(std::string description, bool required, int min_items = 0) {
  return ActionParam::array("photo_ids", std::move(description))
      .required(required)
      .with_schema(photo_ids_schema(min_items));
}

// Four comma-separated values with optional whitespace around each. A value is 0, 0 followed by
// decimals, or 1 optionally followed by zeros after the point. "0.25,0.25,0.5,0.5" matches;
// "1.5,0,0,0" does not.
const char* const kRegionPattern =
    R"(^[[:space:]]*(0(\.[0-9]+)?|1(\.0+)?)[[:space:]]*,[[:space:]]*(0(\.[0-9]+)?|1(\.0+)?)[[:space:]]*,[[:space:]]*(0(\.[0-9]+)?|1(\.0+)?)[[:space:]]*,[[:space:]]*(0(\.[0-9]+)?|1(\.0+)?)[[:space:]]*$)";

constexpr const char* kPathHint =
    "path (omit to use the system file picker or suggested save path)";
constexpr const char* kFolderDescription =
    "Recursively index a selected folder with bounded real-file reads; paths never enter "
    "collaboration and EXIF GPS is never uploaded";

std::vector<ActionParam> path_params() {
  // Not required, matching kPathHint: leaving the path out defers to the picker.
  return {ActionParam::text("path", "Direct filesystem path")};
}

// ---- Labels and children ----------------------------------------------------------------------

std::string plural(std::size_t n, std::string_view noun, std::string_view plural_form) {
  // Chooses the noun by count: 1 gives "1 album", 0 gives "0 albums", 2 gives "2 albums".
  return std::to_string(n) + " " + std::string(n == 1 ? noun : plural_form);
}

std::string count_label(std::size_t n) { return std::to_string(n) + " photographs"; }

Resource count_child(const std::string& parent, std::string label,
                     std::string_view suffix = "#count") {
  // The child id is the parent's id plus `suffix`, "#count" unless given, so a parent can hold
  // counts under different names.
  return Resource(parent + std::string(suffix), "photos.count", std::move(label));
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  // The separator goes only between items; an empty list gives an empty string.
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Parts of at most 480 bytes, cut at character boundaries.
std::vector<std::string_view> text_parts(std::string_view text) {
  // Steps one character at a time using the lead byte's length. 0xF0 and above is four bytes, 0xE0
  // three, 0xC0 two, and anything lower, continuation bytes included, one.
  std::vector<std::string_view> parts;
  std::size_t start = 0, end = 0;
  while (end < text.size()) {
    std::size_t len = 1;
    auto lead = static_cast<unsigned char>(text[end]);
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    // Clamped so a sequence cut short at the end of the text never steps past it.
    len = std::min(len, text.size() - end);
    // A part closes before any character that would take it past kLabelBytes, but never while
    // empty, so no character is ever split. E.g. 479 ASCII bytes and then a three-byte character:
    // 479 + 3 > 480, so the first part is the 479 bytes and the character starts the next.
    if (end > start && end + len - start > kLabelBytes) {
      parts.push_back(text.substr(start, end - start));
      start = end;
    }
    end += len;
  }
  // Empty text yields no parts at all.
  if (end > start) parts.push_back(text.substr(start, end - start));
  return parts;
}

Resource text_child(std::string id, std::string kind, std::string_view title,
                    std::string_view text) {
  // The label counts characters and every part, but only the first kListedParts parts become
  // children. E.g. 1000 ASCII bytes give parts of 480, 480 and 40 bytes and a label ending "1000
  // characters · 3 parts".
  auto parts = text_parts(text);
  std::size_t chars = text::char_count(text);
  std::string label = std::string(title) + " · " + plural(chars, "character", "characters") +
                      " · " + plural(parts.size(), "part", "parts");
  Resource r(id, kind, std::move(label));
  for (std::size_t i = 0; i < parts.size() && i < kListedParts; ++i)
    r.with_child(Resource(id + "/" + std::to_string(i), kind + ".part", std::string(parts[i])));
  return r;
}

Resource list_child(std::string id, std::string kind, std::string_view noun,
                    std::string_view noun_plural, const std::vector<std::string>& labels) {
  // The label counts every label; children are the first kListedListLabels, with ids numbered from
  // 0.
  Resource r(id, kind, plural(labels.size(), noun, noun_plural));
  for (std::size_t i = 0; i < labels.size() && i < kListedListLabels; ++i)
    r.with_child(Resource(id + "/" + std::to_string(i), kind + ".label", labels[i]));
  return r;
}

Resource provenance_child(const std::string& component_id, std::string_view component_name,
                          const AnalysisProvenance& p) {
  std::string id = component_id + "/provenance";
  Resource r(id, "photos.analysis.provenance", std::string(component_name) + " provenance");
  // Seven fields, always listed in this order, each becoming one child under
  // "<component>/provenance".
  const std::pair<const char*, const std::string*> fields[] = {
      {"source", &p.source},     {"engine", &p.engine},
      {"model", &p.model_id},    {"revision", &p.model_revision},
      {"language", &p.language}, {"content", &p.content},
      {"scope", &p.scope}};
  for (const auto& [field, value] : fields) {
    std::string_view title = field;
    // Only "model" and "revision" get rewritten titles. The others show the field name itself,
    // e.g. "source: local-ocr".
    if (title == "model") title = "Model";
    if (title == "revision") title = "Model revision";
    std::string child_id = id + "/" + field;
    std::string kind = std::string("photos.analysis.provenance.") + field;
    // An empty value shows "Not recorded" rather than a bare colon.
    std::string shown = value->empty() ? "Not recorded" : *value;
    std::string label = std::string(title) + ": " + shown;
    // A label longer than kLabelBytes becomes a split text child with the same id and kind, so a
    // long value is still shown in parts.
    if (label.size() > kLabelBytes)
      r.with_child(text_child(std::move(child_id), std::move(kind), title, shown));
    else
      r.with_child(Resource(std::move(child_id), std::move(kind), std::move(label)));
  }
  return r;
}

// ---- Availability -----------------------------------------------------------------------------

bool verified_revision(const std::optional<std::string>& stored) {
  // Absent gives false. Otherwise the revision is trimmed first and must then be exactly 40 or 64
  // hexadecimal digits, in either case.
  if (!stored) return false;
  std::string_view revision = text::trim(*stored);
  return (revision.size() == 40 || revision.size() == 64) &&
         std::all_of(revision.begin(), revision.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// ---- The tree ---------------------------------------------------------------------------------

class Builder {
 public:
  // Holds the document and the messages by reference, so a Builder must not outlive them.
  // resources() uses each Builder for a single build only.
  Builder(const crdt::Document& doc, bool vision_ready, const i18n::I18nManager& messages)
      : doc_(doc), vision_ready_(vision_ready), messages_(messages) {}

  std::vector<Resource> build() {
    std::vector<Resource> roots;
    // The open image comes first when the document names one. The library resource is always
    // added, built from an empty summary when summarize fails.
    if (auto image = read_open_image(doc_)) roots.push_back(image_resource(*image));
    auto summary = summarize(doc_, kListedPhotos);
    roots.push_back(library_resource(summary ? *summary : LibrarySummary{}));
    return roots;
  }

 private:
  std::string msg(std::string_view key) const {
    // A missing key shows as the key itself, e.g. "photos-timeline". An empty bundle therefore
    // still yields readable labels.
    auto text = messages_.lookup(key);
    return text ? *text : std::string(key);
  }

  void analyze_image(Resource& r, std::string label, std::string description,
                     const std::string& photo_id) {
    operation::AnalyzeImage op{photo_id};
    auto encoded = encodable(PhotosOperation(op));
    if (!encoded) return;
    // One operation under two action ids: "analyze-image" on a photograph resource, "refresh" on
    // the vision component.
    auto spec =
        ActionSpec::fixed(std::string(r.kind() == "photos.photo" ? "analyze-image" : "refresh"),
                          std::move(label), std::move(*encoded))
            .with_contract(contract_for(op));
    // Without a ready local model the entry is still listed, but marked unavailable with a reason
    // code and the kVisionUnavailable text.
    if (vision_ready_) {
      spec.with_description(std::move(description));
    } else {
      spec.with_description("Unavailable: " + std::string(kVisionUnavailable))
          .unavailable("local_vision_unavailable", std::string(kVisionUnavailable));
    }
    r.with_action(std::move(spec));
  }

  Resource image_resource(const OpenImage& image) {
    // The id prefers recorded content over the path, so the same content opened from two paths
    // shares one id.
    std::string id = "photos.image:" + image.content.value_or(image.path);
    Resource r(id, "photos.image", image.name);
    r.with_child(size_child(id, image));
    // The edits are read once. Rotation, crop, export and reset all encode these values, so each
    // describes the document as of this build.
    Edits edits = read_edits(doc_);
    add_op(r, "view", "View photograph", "Bring this photograph into view", operation::View{});
    add_act(
        r, "rotate-right", "Rotate right", "Turn the photograph a quarter turn clockwise",
        action::SetEdits{edits.crop, static_cast<std::uint8_t>((edits.rotate_quarters + 1) % 4)});
    add_act(
        r, "rotate-left", "Rotate left", "Turn the photograph a quarter turn anticlockwise",
        action::SetEdits{edits.crop, static_cast<std::uint8_t>((edits.rotate_quarters + 3) % 4)});
    // The crop encoder captures the edits by value, so the region applies to the crop that was
    // current when the tree was built.
    r.with_action(encoded_act(
        "crop", "Crop to a region",
        "Keep a region of what is currently shown, in normalized coordinates",
        [edits](const ActionArgs& args) { return encoders::crop(edits, args); },
        {ActionParam::text("region", "normalized x,y,width,height values between 0 and 1")
             .required()
             .with_schema(Json{{"type", "string"}, {"pattern", kRegionPattern}})},
        "0.25,0.25,0.5,0.5"));
    r.with_action(encoded_op("open", "Open another photograph", std::nullopt, operation::Open{},
                             encoders::open, path_params(), kPathHint));
    add_op(r, "copy", "Copy photograph", std::nullopt, operation::Copy{});
    add_op(r, "share-reference", "Share photograph reference", std::nullopt,
           operation::ShareReference{id});
    // Export is offered only with recorded content, which its operation names.
    if (image.content) {
      operation::ExportEditedContent op{id, *image.content, edits};
      if (auto encoded = encodable(PhotosOperation(op))) {
        r.with_action(
            ActionSpec::fixed("export-edited-content", "Produce edited image content",
                              std::move(*encoded))
                .with_description("Render this photograph's current crop and rotation into "
                                  "immutable PNG content")
                .with_contract(contract_for(op))
                .returns(actions::ContractResult::resource(std::string(actions::kContentKind))));
      }
    }
    r.with_action(encoded_op("save", "Save edited photograph", std::nullopt, operation::Save{},
                             encoders::save, path_params(), kPathHint));
    // Edits count as untouched when the crop lies within 1e-6 of the whole frame and the rotation
    // is a multiple of 4. Reset is offered only otherwise, e.g. for a crop that starts at x =
    // 0.25.
    auto near = [](double a, double b) { return std::fabs(a - b) <= 0.000001; };
    bool untouched = near(edits.crop.x, 0) && near(edits.crop.y, 0) && near(edits.crop.w, 1) &&
                     near(edits.crop.h, 1) && edits.rotate_quarters % 4 == 0;
    if (!untouched)
      add_act(r, "reset", "Reset edits", "Discard the crop and rotation, returning to the original",
              action::SetEdits{Rect01{0, 0, 1, 1}, 0});
    return r;
  }

  static Resource size_child(const std::string& id, const OpenImage& image) {
    // The child id is the resource id plus "#size", labelled "width x height pixels".
    return Resource(id + "#size", "photos.size",
                    std::to_string(image.width) + " x " + std::to_string(image.height) + " pixels");
  }

  Resource library_resource(const LibrarySummary& s) {
    Resource r("photos.library", "photos.library", "Photo library");
    // Summary resources come first, then the listed photographs and then the label entries, in
    // that order.
    r.with_child(library_analysis());
    r.with_child(favorites(s));
    r.with_child(albums(s));
    r.with_child(places(s));
    r.with_child(people(s));
    r.with_child(timeline(s));
    // Only the photographs in the summary's first_photos are listed, however large the library.
    for (const auto& photo : s.first_photos) r.with_child(photo_resource(photo));
    // Each label kind contributes at most kListedLabels entries.
    for (std::size_t k = 0; k < kLabelKinds.size(); ++k) {
      const auto& entries = s.labels[k];
      for (std::size_t i = 0; i < entries.size() && i < kListedLabels; ++i)
        r.with_child(label_resource(kLabelKinds[k], entries[i]));
    }
    add_op(r, "open", "View photo library", "Browse and manage photographs in Photos",
           operation::ViewLibrary{});
    // Import reuses the Open operation and encoder under a different action id.
    r.with_action(encoded_op("import", "Import photograph", std::nullopt, operation::Open{},
                             encoders::open, path_params(), kPathHint));
    r.with_action(
        encoded_op("import-directory", "Import photo folder", kFolderDescription,
                   operation::ImportDirectory{}, encoders::import_directory,
                   {ActionParam::text("path",
                                      "authorised local folder path; omit to use the system folder "
                                      "picker"),
                    ActionParam::boolean("retain_exif_location",
                                         "retain GPS read from imported files; defaults to true")},
                   "A local folder and EXIF-location choice"));
    r.with_action(
        encoded_op("reindex-directory", "Reindex photo folder", kFolderDescription,
                   operation::ReindexDirectory{}, encoders::reindex_directory,
                   {ActionParam::text("path", "explicit authorised local folder path"),
                    ActionParam::boolean("retain_exif_location",
                                         "retain GPS read from imported files; defaults to true")},
                   "A local folder and EXIF-location choice"));
    r.with_action(encoded_act(
        "create-album", "Create album",
        "Create an album and its initial photograph membership atomically", encoders::create_album,
        {ActionParam::text("id", "stable album id, for example photos.album:holiday"),
         ActionParam::text("name", "visible album name"),
         photo_ids_param("JSON array of stable photo ids", false)},
        "Stable album id and visible name"));
    r.with_action(encoded_act(
        "set-favorites", "Set favorites",
        "Set the favorite marker for a bounded batch of selected photographs",
        encoders::set_favorites,
        {photo_ids_param("non-empty JSON array of stable photograph resource ids", true, 1),
         ActionParam::boolean("favorite", "whether to mark favorite").required()},
        "Photograph ids and desired favorite state"));
    // Shared choices for both people_mode and tags_mode.
    const std::vector<std::string> kModes = {"set", "add", "remove", "clear"};
    r.with_action(encoded_act(
        "set-metadata-batch", "Edit selected photo details",
        "Atomically change chosen metadata: labels can be set, added, removed, or cleared "
        "without replacing unrelated values",
        encoders::set_metadata_batch,
        {photo_ids_param("non-empty JSON array of stable photograph resource ids", true, 1),
         ActionParam::boolean("apply_folder", "replace folder values"),
         ActionParam::text("folder", "new folder; omit to clear"),
         ActionParam::boolean("apply_people", "apply people operation"),
         ActionParam::text("people", "comma-separated people labels"),
         ActionParam::text("people_mode", "set, add, remove, or clear").with_choices(kModes),
         ActionParam::boolean("apply_tags", "apply tag operation"),
         ActionParam::text("tags", "comma-separated tag labels"),
         ActionParam::text("tags_mode", "set, add, remove, or clear").with_choices(kModes),
         ActionParam::boolean("apply_captured_at", "replace capture date/time"),
         ActionParam::text("captured_at", "new capture date/time; omit to clear"),
         ActionParam::boolean("apply_location", "replace or clear shared location"),
         ActionParam::number("latitude", "latitude from -90 to 90"),
         ActionParam::number("longitude", "longitude from -180 to 180"),
         ActionParam::text("place", "optional shared place label")},
        "Photograph ids and explicit metadata dimensions to replace"));
    return r;
  }

  Resource library_analysis() {
    Resource r("photos.library-analysis", "photos.library-analysis", "Photo analysis");
    // All five are fixed requests. contract_for gives the view the read contract, analyze, resume
    // and retry the job contract, and pause the quick one.
    add_op(r, "open", "Open photo analysis",
           "Review local model availability, library coverage, progress, and failures",
           operation::ViewLibraryAnalysis{});
    add_op(r, "analyze-library", "Analyze unprocessed photographs",
           "Use the verified local model on locally available photographs and share only bounded "
           "searchable results",
           operation::AnalyzeLibrary{});
    add_op(r, "pause", "Pause photo analysis",
           "Stop scheduling photographs after the current local item finishes",
           operation::PauseLibraryAnalysis{});
    add_op(r, "resume", "Resume photo analysis",
           "Continue the explicitly started queue on this device",
           operation::ResumeLibraryAnalysis{});
    add_op(r, "retry-failures", "Retry failed photographs",
           "Retry only photographs listed in the bounded local failure report",
           operation::RetryLibraryAnalysisFailures{});
    return r;
  }

  Resource favorites(const LibrarySummary& s) {
    Resource r("photos.favorites", "photos.favorites", "Favorites");
    // The count comes straight from the summary's favorite_count.
    r.with_child(count_child(r.id(), count_label(s.favorite_count)));
    add_op(r, "open", "View favorites",
           "Show photographs marked as favorites in the shared library",
           operation::ViewFavorites{});
    return r;
  }

  Resource albums(const LibrarySummary& s) {
    Resource r("photos.albums", "photos.albums", "Albums");
    r.with_child(count_child(r.id(), plural(s.albums.size(), "album", "albums")));
    // album_counts is read at the same index as albums, so the summary must give one count per
    // album.
    for (std::size_t i = 0; i < s.albums.size(); ++i)
      r.with_child(album_resource(s.albums[i], s.album_counts[i]));
    add_op(r, "open", "View albums", "Browse and manage the shared library's durable albums",
           operation::ViewAlbums{});
    return r;
  }

  Resource album_resource(const Album& album, std::size_t count) {
    // The album's stable id doubles as its resource id; the name is only its label.
    Resource r(album.id, "photos.album", album.name);
    r.with_child(count_child(album.id, count_label(count)));
    add_op(r, "open", "Open album", "Show this album's photographs without changing membership",
           operation::ViewAlbum{album.id});
    add_act(r, "remove", "Remove album", std::nullopt, action::RemoveAlbum{album.id},
            Change::Destructive);
    // Copied so the lambdas own their id after the summary is gone. save captures the whole album
    // by value for the same reason.
    std::string id = album.id;
    r.with_action(encoded_act(
        "rename", "Rename album", "Change this album's visible name while keeping its stable id",
        [id](const ActionArgs& args) { return encoders::rename_album(id, args); },
        {ActionParam::text("name", "new album name").required()}, "New album name"));
    r.with_action(encoded_act(
        "set-membership", "Set album membership",
        "Replace this album's photograph membership atomically",
        [id](const ActionArgs& args) { return encoders::set_album_membership(id, args); },
        {photo_ids_param("JSON array of stable photo ids; an empty array clears the album", true)},
        "JSON array of photos.photo:… ids (an empty array clears the album)"));
    r.with_action(encoded_act(
        "save", "Save album", "Atomically rename this album and replace its membership",
        [album](const ActionArgs& args) { return encoders::save_album(album, args); },
        {ActionParam::text("name", "visible album name"),
         photo_ids_param("JSON array of stable photo ids", false)},
        "Name and complete membership"));
    return r;
  }

  Resource places(const LibrarySummary& s) {
    Resource r("photos.places", "photos.places", "Places");
    r.with_child(count_child(r.id(), std::to_string(s.located_count) + " located photographs"));
    // At most kListedPlaces places are listed. An unlabelled place shows "Shared location".
    for (std::size_t i = 0; i < s.places.size() && i < kListedPlaces; ++i) {
      const auto& place = s.places[i];
      Resource p(place_id(place.key), "photos.place", place.label.value_or("Shared location"));
      p.with_child(count_child(p.id(), count_label(place.count)));
      add_op(p, "open", "View place",
             "Show this offline-capable place cluster; no location is sent to a map service",
             operation::ViewPlace{place.key});
      r.with_child(std::move(p));
    }
    add_op(r, "open", "View places",
           "Browse explicitly shared photo locations on an offline-first map; Photos never "
           "uploads coordinates",
           operation::ViewPlaces{});
    return r;
  }

  Resource people(const LibrarySummary& s) {
    Resource r("photos.people", "photos.people", "People");
    // The approved count is the length of the summary's label list at index 1. The child uses
    // "#approved-count" rather than the default suffix.
    std::size_t approved = s.labels[1].size();
    r.with_child(count_child(r.id(), plural(approved, "approved person", "approved people"),
                             "#approved-count"));
    add_op(r, "open", "Open People", "Review local suggestions and browse approved people",
           operation::ViewPeople{});
    add_op(r, "manage-recognition", "Manage local recognition model",
           "Install or manage a signed local face-recognition model in Settings",
           operation::ManagePeopleRecognition{});
    add_op(r, "enable-local-recognition", "Enable private People recognition",
           "Allow signed local face recognition on this device; it does not scan or share "
           "anything yet",
           operation::EnablePeopleRecognition{});
    add_op(r, "scan-local-library", "Scan local library for faces",
           "Use the opt-in signed local face model on a bounded local batch; suggestions remain "
           "private until approved",
           operation::AnalyzePeopleLibrary{});
    // With no person fixed, the encoder takes the name from the arguments.
    r.with_action(encoded_act(
        "set-person-membership", "Create or set person membership",
        "Create a shared person or replace one person's complete approved membership",
        [](const ActionArgs& args) { return encoders::set_person_membership(std::nullopt, args); },
        {ActionParam::text("name", "approved person label"),
         photo_ids_param("JSON array of stable photo ids", true)},
        "An approved name and the complete JSON array of approved photos.photo:… ids"));
    return r;
  }

  Resource timeline(const LibrarySummary& s) {
    // The leading space joins each count to the localized noun, e.g. "12" and " photographs".
    std::string photographs = " " + msg("photos-photographs");
    Resource r("photos.timeline", "photos.timeline", msg("photos-timeline"));
    r.with_child(count_child(r.id(), std::to_string(s.timed_count) + photographs));
    // At most kListedMonths months and kListedDays days are listed, each with its own count child.
    for (std::size_t i = 0; i < s.months.size() && i < kListedMonths; ++i) {
      const auto& [month, count] = s.months[i];
      Resource m(timeline_month_id(month), "photos.timeline.month", month);
      m.with_child(count_child(m.id(), std::to_string(count) + photographs));
      add_op(m, "open", msg("photos-open-timeline-month"), msg("photos-timeline-month-description"),
             operation::ViewTimeline{operation::Month{month}});
      r.with_child(std::move(m));
    }
    for (std::size_t i = 0; i < s.days.size() && i < kListedDays; ++i) {
      const auto& [day, count] = s.days[i];
      Resource d(timeline_day_id(day), "photos.timeline.day", day);
      d.with_child(count_child(d.id(), std::to_string(count) + photographs));
      add_op(d, "open", msg("photos-open-timeline-day"), msg("photos-timeline-day-description"),
             operation::ViewTimeline{operation::Day{day}});
      r.with_child(std::move(d));
    }
    add_op(r, "open", msg("photos-open-timeline"), msg("photos-timeline-description"),
           operation::ViewTimeline{});
    return r;
  }

  static std::string metadata_label(const LibraryPhoto& p) {
    // Present parts are joined with " · ". A photograph with none gives an empty string, and
    // photo_resource then adds no metadata child.
    std::vector<std::string> parts;
    if (p.folder) parts.push_back("Folder: " + *p.folder);
    if (!p.people.empty()) parts.push_back("People: " + join(p.people, ", "));
    if (!p.tags.empty()) parts.push_back("Tags: " + join(p.tags, ", "));
    if (p.captured_at) parts.push_back("Captured: " + *p.captured_at);
    if (p.location) parts.push_back("Place: " + p.location->label.value_or("Shared location"));
    if (p.analysis) {
      if (!p.analysis->description.empty())
        parts.push_back("Description: " + p.analysis->description);
      if (!p.analysis->objects.empty())
        parts.push_back("Objects: " + join(p.analysis->objects, ", "));
      if (!p.analysis->pets.empty()) parts.push_back("Pets: " + join(p.analysis->pets, ", "));
    }
    return join(parts, " · ");
  }

  Resource analysis_resource(const LibraryPhoto& p, const ImageAnalysis& a) {
    std::string id = p.id + "#analysis";
    Resource r(id, "photos.analysis", "Shared image intelligence");

    Resource ocr(id + "/ocr", "photos.analysis.ocr", "Recognized text");
    ocr.with_child(
        text_child(ocr.id() + "/text", "photos.analysis.ocr.text", "Recognized text", a.ocr_text));
    // A provenance child is added only when ocr_component finds an OCR component; vision_component
    // works the same way below.
    if (auto component = ocr_component(a))
      ocr.with_child(provenance_child(ocr.id(), "OCR", component->provenance));
    // Text recognition is requested with the language code "eng".
    add_op(ocr, "refresh", "Recognize text again locally",
           "Replace only the shared OCR component after a bounded local recognition job",
           operation::AnalyzeText{p.id, "eng"});
    r.with_child(std::move(ocr));

    Resource vision(id + "/vision", "photos.analysis.vision", "Visual analysis");
    vision.with_child(text_child(vision.id() + "/description", "photos.analysis.description",
                                 "Description", a.description));
    vision.with_child(list_child(vision.id() + "/objects", "photos.analysis.objects", "object",
                                 "objects", a.objects));
    vision.with_child(
        list_child(vision.id() + "/pets", "photos.analysis.pets", "pet", "pets", a.pets));
    vision.with_child(list_child(vision.id() + "/people", "photos.analysis.people", "person",
                                 "persons", a.people));
    if (auto component = vision_component(a))
      vision.with_child(provenance_child(vision.id(), "Visual analysis", component->provenance));
    analyze_image(vision, "Analyze image again locally",
                  "Replace only the shared description and recognized-object components after a "
                  "signed local analysis job",
                  p.id);
    r.with_child(std::move(vision));

    // Removal encodes SetImageAnalysis with no analysis, which apply accepts as clearing the
    // stored analysis.
    add_act(r, "remove", "Remove all shared analysis",
            "Remove recognized text, description, object and pet labels, and their provenance "
            "without changing the photograph",
            action::SetImageAnalysis{p.id, std::nullopt}, Change::Destructive);
    return r;
  }

  Resource photo_resource(const LibraryPhoto& p) {
    // A library photograph is labelled by its image path.
    Resource r(p.id, "photos.photo", p.image.path);
    r.with_child(size_child(p.id, p.image));
    std::string metadata = metadata_label(p);
    if (!metadata.empty()) r.with_child(Resource(p.id + "#metadata", "photos.metadata", metadata));
    if (p.analysis) r.with_child(analysis_resource(p, *p.analysis));
    if (p.location)
      r.with_child(Resource(p.id + "#location", "photos.location",
                            p.location->label.value_or("Shared location") +
                                " · explicitly shared from " + p.location->provenance.source));

    if (p.location)
      add_op(r, "view-place", "View on map",
             "Open the local Places view without sending this coordinate anywhere",
             operation::ViewPlace{place_key(*p.location)});
    // Opening is Plain: it only moves the editor and changes no photograph.
    add_act(r, "open", "Open photograph", std::nullopt, action::SelectPhoto{p.id}, Change::Plain);
    // The label shows the current state while the encoded action sets the opposite: a favorite
    // shows "Remove favorite" and encodes false.
    add_act(r, "favorite", p.favorite ? "Remove favorite" : "Favorite", std::nullopt,
            action::SetFavorite{p.id, !p.favorite});
    add_op(r, "share-reference", "Share photograph reference",
           "Copy this library photograph's portable resource reference to the local clipboard",
           operation::ShareReference{p.id});
    std::string id = p.id;
    r.with_action(encoded_act(
        "set-metadata", "Set photo metadata",
        "Replace this photograph's shared folder, people, tags, and capture date",
        [id](const ActionArgs& args) { return encoders::set_metadata(id, args); },
        {ActionParam::text("folder", "shared folder label"),
         ActionParam::text("people", "comma-separated people"),
         ActionParam::text("tags", "comma-separated tags"),
         ActionParam::text("captured_at", "capture date or time")},
        "Folder, people, tags, and capture date"));
    r.with_action(encoded_act(
        "set-location", "Set shared location",
        "Explicitly share a compact location. Photos never uploads it for geocoding or map tiles.",
        [id](const ActionArgs& args) { return encoders::set_location(id, args); },
        {ActionParam::number("latitude", "latitude from -90 to 90").required(),
         ActionParam::number("longitude", "longitude from -180 to 180").required(),
         ActionParam::text("label", "optional shared place label"),
         ActionParam::text("source", "user, exif, or device; defaults to user")},
        "Explicit WGS-84 coordinates and optional place label"));
    // Offered only when a location exists, since apply refuses to clear a missing one.
    if (p.location)
      add_act(r, "clear-location", "Remove shared location",
              "Remove the explicit shared location from this photograph; no files or pixels are "
              "changed",
              action::ClearPhotoLocation{p.id}, Change::Destructive);
    add_op(r, "recognize-text", "Recognize text locally",
           "Run local OCR and explicitly share only bounded text and provenance",
           operation::AnalyzeText{p.id, "eng"});
    analyze_image(r, "Analyze image locally",
                  "Use the signed local model to describe this image, extract generic labels and "
                  "recognize text; explicitly share only the bounded result",
                  p.id);
    if (p.analysis)
      add_act(r, "remove-analysis", "Remove shared analysis", std::nullopt,
              action::SetImageAnalysis{p.id, std::nullopt}, Change::Destructive);
    add_act(r, "remove", "Remove from library", std::nullopt, action::RemovePhoto{p.id},
            Change::Destructive);
    return r;
  }

  Resource label_resource(LabelKind kind, const MetadataIndexEntry& entry) {
    std::string id = label_id(kind, entry.label);
    Resource r(id, std::string(resource_kind(kind)), entry.label);
    r.with_child(count_child(id, count_label(entry.count)));
    const std::string& label = entry.label;
    // Only person labels get changes. Folder, tag, object and pet labels offer just "open".
    switch (kind) {
      case LabelKind::Folder:
        add_op(r, "open", "Open folder", "Show photographs in this shared folder",
               operation::ViewFolder{label});
        break;
      case LabelKind::Person:
        add_op(r, "open", "View person", "Show photographs tagged with this person",
               operation::ViewPerson{label});
        r.with_action(encoded_act(
            "set-membership", "Set person membership",
            "Replace this approved person's shared photograph membership atomically",
            [label](const ActionArgs& args) {
              return encoders::set_person_membership(label, args);
            },
            {photo_ids_param("JSON array of stable photo ids; an empty array removes this person "
                             "label",
                             true)},
            "JSON array of approved photos.photo:… ids (an empty array removes the label)"));
        // Renaming onto an existing label merges memberships, since apply adds the new label only
        // where missing.
        r.with_action(encoded_act(
            "rename", "Rename or merge person",
            "Rename this approved person label, or merge it into an existing label",
            [label](const ActionArgs& args) { return encoders::rename_person(label, args); },
            {ActionParam::text("name", "new approved person label").required()},
            "New approved person label; an existing label merges shared memberships"));
        add_act(r, "remove-person", "Remove person label",
                "Remove this approved person label from every shared photograph",
                action::RemovePerson{label}, Change::Destructive);
        break;
      case LabelKind::Tag:
        add_op(r, "open", "View tag", "Show photographs carrying this shared tag",
               operation::ViewTag{label});
        break;
      case LabelKind::Object:
        add_op(r, "open", "View object",
               "Show photographs with this explicitly shared object label",
               operation::ViewObject{label});
        break;
      case LabelKind::Pet:
        add_op(r, "open", "View pet", "Show photographs with this explicitly shared pet label",
               operation::ViewPet{label});
        break;
    }
    return r;
  }

  const crdt::Document& doc_;
  bool vision_ready_;
  const i18n::I18nManager& messages_;
};

}  // namespace

std::optional<gateway::ProviderProfile> active_provider_profile() {
  // Returns a copy of the active profile, or none when the loaded config has no active profile.
  auto config = gateway::ProviderConfig::load();
  const auto* profile = config.active_profile();
  if (profile == nullptr) return std::nullopt;
  return *profile;
}

std::optional<std::string> local_vision_problem(const gateway::ProviderProfile* profile) {
  // Runs the checks in order and returns the first failure's reason; none means local vision is
  // ready. E.g. an http endpoint on another host passes the scheme and user-info checks and stops
  // at the loopback check.
  if (profile == nullptr) return "there is no active provider profile";
  if (!profile->local.hold()) return "the active profile's local-model settings do not hold";
  auto endpoint = gateway::parse_endpoint(profile->endpoint);
  if (!endpoint || (endpoint->scheme != "http" && endpoint->scheme != "https"))
    return "the endpoint is not an http or https URL";
  if (endpoint->has_user_info) return "the endpoint carries a user name or password";
  if (!endpoint->loopback()) return "the endpoint is not on this machine's loopback interface";
  if (!profile->image_analysis_model) return "the profile selects no image-analysis model";
  const auto* model = profile->image_analysis();
  if (model == nullptr)
    return "the selected image-analysis model is not among the profile's models";
  if (!model->ready) return "the selected image-analysis model is not marked ready";
  if (!verified_revision(model->revision))
    return "the selected image-analysis model has no 40 or 64 hex-digit revision";
  return std::nullopt;
}

std::string_view message_bundle() {
  // "key = value" lines that msg() looks up. Builder::timeline reads the timeline and photographs
  // keys from here.
  return R"(photos-open = Open
photos-library = Library
photos-timeline = Timeline
photos-open-timeline = Open timeline
photos-open-timeline-month = Open month in timeline
photos-open-timeline-day = Open day in timeline
photos-timeline-description = Browse the shared library in chronological order.
photos-timeline-month-description = Jump to this recorded capture month in the timeline.
photos-timeline-day-description = Jump to this recorded capture day in the timeline.
photos-photographs = photographs
photos-library-empty-title = Your library is empty
photos-library-empty-body = Import a photograph to start a shared library.
photos-open-title = Open a photograph
photos-filter-images = Images
photos-rotate-left = Rotate left
photos-rotate-right = Rotate right
photos-crop = Crop to view
photos-reset = Reset
photos-copy = Copy
photos-share = Share
photos-save = Save
photos-more = More
photos-edited = edited
photos-copied = Copied to the clipboard
photos-copy-failed = Could not reach the clipboard
photos-share-copied = Shareable photo reference copied to the clipboard
photos-share-failed = No portable photograph reference is available
photos-saved = Saved to
photos-save-failed = Could not save
photos-open-failed = That file is not an image this app can read
photos-crop-noop = Zoom in first — cropping to the whole photograph would change nothing
photos-empty-title = No photograph open
photos-empty-body = Open an image to view and adjust it.
photos-loading-title = Waiting for photograph
photos-loading-body = The shared image is arriving.
photos-error-title = Could not load photograph
photos-error-body = Open another image to continue.
photos-app = Photos
photos-tools = Photo tools
photos-image = Photograph
photos-image-help = Scroll to zoom and drag to pan the photograph.
photos-shared-details = Shared details
photos-no-shared-context = No capture time or place has been shared
photos-description = Description
photos-captured = Captured
photos-place = Place
photos-people = People
photos-tags = Tags
photos-folder = Folder
)";
}

Result<i18n::I18nManager> messages() {
  i18n::I18nManager manager;
  // Each step returns its failure with context. The en-US locale is both initialised and then
  // given the bundle.
  PELM_TRY_CTX(manager.init("en-US"), "initialise the photos messages");
  PELM_TRY_CTX(manager.add_resource("en-US", message_bundle()), "load the photos bundle");
  return manager;
}

std::vector<Resource> resources(const actions::CatalogueContext&, const crdt::Document& doc,
                                const ProfileReader& read_profile) {
  // Without a reader, vision stays unavailable. With one, vision is ready only when
  // local_vision_problem finds nothing wrong.
  bool vision_ready = false;
  if (read_profile) {
    auto profile = read_profile();
    vision_ready = !local_vision_problem(profile ? &*profile : nullptr).has_value();
  }
  // The bundle is part of the program: parsed once, read by every build.
  static const i18n::I18nManager bundle = [] {
    // A parse failure leaves an empty manager, and msg() then falls back to the keys. The
    // function-local static is initialised once, even with concurrent callers.
    auto parsed = messages();
    return parsed ? std::move(*parsed) : i18n::I18nManager{};
  }();
  return Builder(doc, vision_ready, bundle).build();
}

std::optional<std::string> denoted_content(const actions::CatalogueContext&,
                                           const crdt::Document&) {
  // Returns none for every context and document.
  return std::nullopt;
}

}  // namespace pelm::photos
