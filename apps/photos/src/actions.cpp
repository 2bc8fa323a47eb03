/*
 * Turns photo actions and file operations into JSON and back, and turns loose action arguments
 * into typed actions. The two codecs write a change as a bare tag ("Keep", "Clear") or a tag
 * holding its value. The registered handler reads a payload of kActionKind and hands the action to
 * photos::apply. The decode helpers trim, split and parse argument text; the encoders combine them
 * into one action or operation. File and directory operations also pass a strict serialisation
 * check before they are returned.
 */
#include "pelm/photos/actions.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "pelm/base/json_record.hpp"
#include "pelm/base/text.hpp"

namespace pelm::json {

// "Keep", "Clear", {"Set": value}.
template <class T>
struct Codec<photos::ValueChange<T>> {
  using Change = photos::ValueChange<T>;
  // The final return only runs when `kind` holds a value outside the three enumerators.
  static Json write(const Change& change) {
    switch (change.kind) {
      case Change::Kind::Keep:
        return unit("Keep");
      case Change::Kind::Clear:
        return unit("Clear");
      case Change::Kind::Set:
        return tagged("Set", write_value(change.value));
    }
    return unit("Keep");
  }
  // A bare "Keep" or "Clear" must carry no fields, "Set" must carry some, and any other tag fails;
  // for ValueChange<std::string>, {"Set": "Trips"} reads as set("Trips").
  static Result<void> read(const Json& j, Change& out) {
    PELM_ASSIGN(Tagged tag, read_tagged(j));
    if (tag.name == "Keep" || tag.name == "Clear") {
      if (tag.fields != nullptr) return fail(tag.name + " takes no value");
      out = tag.name == "Keep" ? Change::keep() : Change::clear();
      return {};
    }
    if (tag.name != "Set") return fail("unknown change \"" + tag.name + "\"");
    if (tag.fields == nullptr) return fail("Set needs a value");
    // The value starts default-constructed and read_value fills it; a read error gets "Set" added
    // as context.
    T value{};
    PELM_TRY_CTX(read_value(*tag.fields, value), "Set");
    out = Change::set(std::move(value));
    return {};
  }
};

// "Keep", "Clear", {"Set" | "Add" | "Remove": [labels]}.
template <>
struct Codec<photos::LabelsChange> {
  using Change = photos::LabelsChange;
  static Json write(const Change& change) {
    switch (change.kind) {
      case Change::Kind::Keep:
        return unit("Keep");
      case Change::Kind::Clear:
        return unit("Clear");
      case Change::Kind::Set:
        return tagged("Set", write_value(change.labels));
      case Change::Kind::Add:
        return tagged("Add", write_value(change.labels));
      case Change::Kind::Remove:
        return tagged("Remove", write_value(change.labels));
    }
    return unit("Keep");
  }
  // "Keep" and "Clear" read with an empty label list; "Set", "Add" and "Remove" need a labels
  // array, so {"Add": ["cat", "dog"]} gives Kind::Add with two labels.
  static Result<void> read(const Json& j, Change& out) {
    PELM_ASSIGN(Tagged tag, read_tagged(j));
    if (tag.name == "Keep" || tag.name == "Clear") {
      if (tag.fields != nullptr) return fail(tag.name + " takes no labels");
      out = {tag.name == "Keep" ? Change::Kind::Keep : Change::Kind::Clear, {}};
      return {};
    }
    Change::Kind kind;
    if (tag.name == "Set")
      kind = Change::Kind::Set;
    else if (tag.name == "Add")
      kind = Change::Kind::Add;
    else if (tag.name == "Remove")
      kind = Change::Kind::Remove;
    else
      return fail("unknown change \"" + tag.name + "\"");
    if (tag.fields == nullptr) return fail(tag.name + " needs labels");
    std::vector<std::string> labels;
    PELM_TRY_CTX(read_value(*tag.fields, labels), tag.name);
    out = {kind, std::move(labels)};
    return {};
  }
};

}  // namespace pelm::json

namespace pelm::photos {
namespace {

using actions::ActionArgs;
using actions::ActionError;
using actions::Encoded;

std::string_view trimmed(std::string_view s) { return text::trim(s); }

// The payload after a strict serialisation check: a record that cannot be written as JSON
// text (bytes that are not UTF-8) is refused with `what` named.
Encoded checked(actions::EncodedAction encoded, std::string_view what) {
  // The dumped text is thrown away; only whether the dump throws matters.
  try {
    (void)encoded.payload.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    // Catching here turns the throw into an invalid_arguments error instead of letting it leave
    // the encoder.
    return std::unexpected(ActionError::invalid_arguments("photos " + std::string(what) +
                                                          " could not be serialized: " + e.what()));
  }
  return encoded;
}

// Trims, then requires from_chars to use up the whole text: " 0.25 " gives 0.25, while "", "0.25x"
// or "abc" give none.
std::optional<double> parse_double(std::string_view text) {
  text = trimmed(text);
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// x and y go into [0, 1] first, so w and h can then be bounded by the space left: x = 0.8 with w =
// 0.5 becomes w = 0.2, and the rectangle never passes the image edge.
Rect01 clamped(Rect01 r) {
  auto clamp = [](double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); };
  r.x = clamp(r.x, 0, 1);
  r.y = clamp(r.y, 0, 1);
  r.w = clamp(r.w, 0, 1 - r.x);
  r.h = clamp(r.h, 0, 1 - r.y);
  return r;
}

}  // namespace

Json to_json(const PhotosAction& action) { return json::write_value(action); }
Json to_json(const PhotosOperation& operation) { return json::write_value(operation); }

Result<PhotosAction> action_from_json(const Json& value) {
  return json::read_record<PhotosAction>(value);
}
Result<PhotosOperation> operation_from_json(const Json& value) {
  return json::read_record<PhotosOperation>(value);
}

// Each alternative of the variant supplies its own static kName.
std::string_view name(const PhotosAction& action) {
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::kName; }, action);
}
std::string_view name(const PhotosOperation& operation) {
  return std::visit([](const auto& a) { return std::remove_cvref_t<decltype(a)>::kName; },
                    operation);
}

actions::EncodedAction encode(const PhotosAction& action) {
  return {std::string(kActionKind), to_json(action)};
}
actions::EncodedAction encode(const PhotosOperation& operation) {
  return {std::string(kOperationKind), to_json(operation)};
}

// The handler answers a payload that does not read with invalid_arguments carrying the read
// error's text, passes apply's error through unchanged, and on success gives an output with an
// empty first member and null JSON.
Result<void> register_actions(actions::ActionRegistry& registry) {
  return registry.add(
      std::string(kActionKind),
      [](crdt::Document& doc, const actions::EncodedAction& encoded,
         const actions::Invocation&) -> Expected<actions::ActionOutput, ActionError> {
        auto action = action_from_json(encoded.payload);
        if (!action)
          return std::unexpected(ActionError::invalid_arguments(
              "the " + std::string(kActionKind) +
              " payload does not read: " + action.error().display()));
        auto applied = photos::apply(*action, doc);
        if (!applied) return std::unexpected(std::move(applied).error());
        return actions::ActionOutput{{}, Json(nullptr)};
      });
}

// ---- Decoding -------------------------------------------------------------------------------

namespace decode {

// A missing argument and one that is blank after trimming both give none, so "   " counts as not
// given.
std::optional<std::string> optional_text(const ActionArgs& args, std::string_view name) {
  auto text = args.text(name);
  if (!text) return std::nullopt;
  std::string_view t = trimmed(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Splits on commas, trims each piece and drops empty ones: " a, ,b," gives ["a", "b"]. Duplicates
// are kept.
std::vector<std::string> label_list(const ActionArgs& args, std::string_view name) {
  std::vector<std::string> labels;
  auto text = args.text(name);
  if (!text) return labels;
  std::string_view rest = *text;
  while (true) {
    auto comma = rest.find(',');
    std::string_view piece = trimmed(rest.substr(0, comma));
    if (!piece.empty()) labels.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return labels;
}

// String elements are taken as they are; any other element becomes its JSON text, so 42 becomes
// "42". A missing array gives no ids.
std::vector<std::string> photo_ids(const ActionArgs& args) {
  std::vector<std::string> ids;
  auto array = args.array("photo_ids");
  if (!array) return ids;
  for (const auto& element : *array)
    ids.push_back(element.is_string() ? element.get<std::string>() : json::dump(element));
  return ids;
}

// A missing number reads as NaN, not 0, so it is never taken for the real coordinate 0.
double number(const ActionArgs& args, std::string_view name) {
  return args.number(name).value_or(std::numeric_limits<double>::quiet_NaN());
}

// Only an explicit true opens the gate; a missing argument or false gives false.
bool gate(const ActionArgs& args, std::string_view name) {
  return args.boolean(name) == std::optional<bool>(true);
}

// The region is "x,y,w,h" in fractions of the view the user sees, that is after the current crop
// and turns; any region that does not read, or fails is_valid_crop, leaves `current` as it was.
Edits crop_to_region(const Edits& current, std::optional<std::string_view> region) {
  if (!region) return current;
  Rect01 r;
  double* parts[] = {&r.x, &r.y, &r.w, &r.h};
  std::string_view rest = *region;
  for (std::size_t i = 0; i < 4; ++i) {
    auto comma = rest.find(',');
    // Each of the first three numbers must be followed by a comma and the fourth must not, so
    // "0,0,1" and "0,0,1,1,2" are both refused.
    if ((i < 3) == (comma == std::string_view::npos)) return current;
    auto value = parse_double(rest.substr(0, comma));
    if (!value) return current;
    *parts[i] = *value;
    if (comma != std::string_view::npos) rest.remove_prefix(comma + 1);
  }
  if (!is_valid_crop(r)) return current;
  r = clamped(r);
  // Each step undoes one quarter turn, (x, y, w, h) -> (y, 1 - x - w, h, w): with one turn, (0, 0,
  // 0.5, 1) becomes (0, 0.5, 1, 0.5). Turn counts of 4 or more wrap.
  for (int turn = 0; turn < current.rotate_quarters % 4; ++turn)
    r = clamped(Rect01{r.y, 1 - r.x - r.w, r.h, r.w});
  const Rect01& c = current.crop;
  // Maps the region into the current crop's frame: crop (0.2, 0.2, 0.5, 0.5) with region (0.5,
  // 0.5, 0.5, 0.5) gives (0.45, 0.45, 0.25, 0.25).
  r = clamped(Rect01{c.x + c.w * r.x, c.y + c.h * r.y, c.w * r.w, c.h * r.h});
  return Edits{r, current.rotate_quarters};
}

}  // namespace decode

// ---- Encoders -------------------------------------------------------------------------------

namespace encoders {
namespace {

Encoded action_of(PhotosAction action) { return encode(action); }

// A closed gate keeps the value; an open gate sets the trimmed text, or clears the value when the
// text is missing or blank.
ValueChange<std::string> gated_text(const ActionArgs& args, std::string_view gate,
                                    std::string_view name) {
  if (!decode::gate(args, gate)) return ValueChange<std::string>::keep();
  auto value = decode::optional_text(args, name);
  return value ? ValueChange<std::string>::set(std::move(*value))
               : ValueChange<std::string>::clear();
}

// The mode defaults to "set" and is matched exactly, so an unknown mode also sets. Setting an
// empty list becomes Clear.
LabelsChange gated_labels(const ActionArgs& args, std::string_view gate, std::string_view name,
                          std::string_view mode_name) {
  if (!decode::gate(args, gate)) return {};
  std::string mode = decode::optional_text(args, mode_name).value_or("set");
  auto labels = decode::label_list(args, name);
  if (mode == "clear") return {LabelsChange::Kind::Clear, {}};
  if (mode == "add") return {LabelsChange::Kind::Add, std::move(labels)};
  if (mode == "remove") return {LabelsChange::Kind::Remove, std::move(labels)};
  if (labels.empty()) return {LabelsChange::Kind::Clear, {}};
  return {LabelsChange::Kind::Set, std::move(labels)};
}

}  // namespace

// Only the crop changes; the quarter turns pass through as they are.
Encoded crop(const Edits& current, const ActionArgs& args) {
  Edits edits = decode::crop_to_region(current, args.text("region"));
  return action_of(action::SetEdits{edits.crop, edits.rotate_quarters});
}

Encoded open(const ActionArgs& args) {
  return checked(encode(PhotosOperation(operation::Open{decode::optional_text(args, "path")})),
                 "file operation");
}

Encoded save(const ActionArgs& args) {
  return checked(encode(PhotosOperation(operation::Save{decode::optional_text(args, "path")})),
                 "file operation");
}

// Keeps the EXIF location unless the argument is explicitly false; a missing argument counts as
// true.
Encoded import_directory(const ActionArgs& args) {
  return checked(encode(PhotosOperation(operation::ImportDirectory{
                     decode::optional_text(args, "path"),
                     args.boolean("retain_exif_location") != std::optional<bool>(false)})),
                 "directory operation");
}

// A missing path becomes an empty string rather than none.
Encoded reindex_directory(const ActionArgs& args) {
  return checked(encode(PhotosOperation(operation::ReindexDirectory{
                     std::string(trimmed(args.text("path").value_or(""))),
                     args.boolean("retain_exif_location") != std::optional<bool>(false)})),
                 "directory operation");
}

// A missing id or name becomes an empty string.
Encoded create_album(const ActionArgs& args) {
  return action_of(action::SaveAlbum{decode::optional_text(args, "id").value_or(""),
                                     decode::optional_text(args, "name").value_or(""),
                                     decode::photo_ids(args), true});
}

Encoded set_favorites(const ActionArgs& args) {
  return action_of(action::SetFavorites{decode::photo_ids(args), decode::gate(args, "favorite")});
}

Encoded set_metadata_batch(const ActionArgs& args) {
  action::SetMetadataBatch batch;
  batch.photo_ids = decode::photo_ids(args);
  batch.folder = gated_text(args, "apply_folder", "folder");
  batch.people = gated_labels(args, "apply_people", "people", "people_mode");
  batch.tags = gated_labels(args, "apply_tags", "tags", "tags_mode");
  batch.captured_at = gated_text(args, "apply_captured_at", "captured_at");
  // A location is written only when both coordinates are present; with the gate open and either
  // one missing, the location is cleared.
  if (decode::gate(args, "apply_location")) {
    auto latitude = args.number("latitude");
    auto longitude = args.number("longitude");
    if (latitude && longitude) {
      batch.location = ValueChange<PhotoLocation>::set(PhotoLocation{
          *latitude, *longitude, decode::optional_text(args, "place"), LocationProvenance{}});
    } else {
      batch.location = ValueChange<PhotoLocation>::clear();
    }
  }
  return action_of(std::move(batch));
}

// Every field is taken from the arguments: missing text gives none and missing lists give empty
// lists.
Encoded set_metadata(const std::string& photo_id, const ActionArgs& args) {
  return action_of(action::SetMetadata{
      photo_id, decode::optional_text(args, "folder"), decode::label_list(args, "people"),
      decode::label_list(args, "tags"), decode::optional_text(args, "captured_at")});
}

// Missing coordinates become NaN; the source defaults to "user" and the scope is always "shared".
Encoded set_location(const std::string& photo_id, const ActionArgs& args) {
  PhotoLocation location{
      decode::number(args, "latitude"), decode::number(args, "longitude"),
      decode::optional_text(args, "label"),
      LocationProvenance{decode::optional_text(args, "source").value_or("user"), "shared"}};
  return action_of(action::SetPhotoLocation{photo_id, std::move(location)});
}

Encoded rename_album(const std::string& album_id, const ActionArgs& args) {
  return action_of(action::RenameAlbum{album_id, decode::optional_text(args, "name").value_or("")});
}

Encoded set_album_membership(const std::string& album_id, const ActionArgs& args) {
  return action_of(action::SetAlbumMembership{album_id, decode::photo_ids(args)});
}

// A missing name keeps the album's name. has() tells a missing "photo_ids" (keep the members) from
// one that is given but empty (no members).
Encoded save_album(const Album& album, const ActionArgs& args) {
  return action_of(
      action::SaveAlbum{album.id, decode::optional_text(args, "name").value_or(album.name),
                        args.has("photo_ids") ? decode::photo_ids(args) : album.photo_ids, false});
}

// A given person takes precedence over the "name" argument.
Encoded set_person_membership(const std::optional<std::string>& person, const ActionArgs& args) {
  std::string label = person ? *person : decode::optional_text(args, "name").value_or("");
  return action_of(action::SetPersonMembership{std::move(label), decode::photo_ids(args)});
}

Encoded rename_person(const std::string& person, const ActionArgs& args) {
  return action_of(action::RenamePerson{person, decode::optional_text(args, "name").value_or("")});
}

}  // namespace encoders
}  // namespace pelm::photos
