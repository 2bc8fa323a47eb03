// Interim bodies: the API compiles; the engine lands next.
#include "pelm/crdt/document.hpp"

namespace pelm::crdt {

struct Document::Impl {
  std::string actor;
};

namespace {
std::unexpected<Error> todo() { return fail("the CRDT engine is not built yet"); }
}  // namespace

Document::Document() : impl_(std::make_unique<Impl>()) {}
Document::Document(std::string actor) : impl_(std::make_unique<Impl>(Impl{std::move(actor)})) {}
Document::Document(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document Document::fork() const { return Document(); }
Document Document::clone() const { return Document(impl_->actor); }
const std::string& Document::actor() const { return impl_->actor; }
void Document::set_actor(std::string actor) { impl_->actor = std::move(actor); }
Result<void> Document::put(const ObjId&, std::string_view, Scalar) { return todo(); }
Result<ObjId> Document::put_object(const ObjId&, std::string_view, ObjType) { return todo(); }
Result<void> Document::remove(const ObjId&, std::string_view) { return todo(); }
Result<void> Document::increment(const ObjId&, std::string_view, std::int64_t) { return todo(); }
Result<void> Document::put(const ObjId&, std::size_t, Scalar) { return todo(); }
Result<ObjId> Document::put_object(const ObjId&, std::size_t, ObjType) { return todo(); }
Result<void> Document::insert(const ObjId&, std::size_t, Scalar) { return todo(); }
Result<ObjId> Document::insert_object(const ObjId&, std::size_t, ObjType) { return todo(); }
Result<void> Document::remove(const ObjId&, std::size_t) { return todo(); }
Result<void> Document::increment(const ObjId&, std::size_t, std::int64_t) { return todo(); }
Result<void> Document::splice_text(const ObjId&, std::size_t, std::size_t, std::string_view) {
  return todo();
}
Result<void> Document::mark(const ObjId&, std::size_t, std::size_t, std::string_view, Scalar,
                            Expand) {
  return todo();
}
Result<void> Document::unmark(const ObjId&, std::size_t, std::size_t, std::string_view, Expand) {
  return todo();
}
std::size_t Document::pending_ops() const { return 0; }
std::optional<ChangeHash> Document::commit(std::optional<std::string>, std::int64_t) {
  return std::nullopt;
}
void Document::rollback() {}
Transaction Document::transaction() { return Transaction(*this); }
std::optional<ObjType> Document::object_type(const ObjId& obj) const {
  if (obj.is_root()) return ObjType::map;
  return std::nullopt;
}
Result<std::optional<Value>> Document::get(const ObjId&, std::string_view) const { return todo(); }
Result<std::optional<Value>> Document::get(const ObjId&, std::size_t) const { return todo(); }
Result<std::vector<Value>> Document::get_all(const ObjId&, std::string_view) const { return todo(); }
Result<std::vector<Value>> Document::get_all(const ObjId&, std::size_t) const { return todo(); }
Result<std::vector<std::string>> Document::keys(const ObjId&) const { return todo(); }
Result<std::size_t> Document::length(const ObjId&) const { return todo(); }
Result<std::string> Document::text(const ObjId&) const { return todo(); }
Result<std::vector<MarkSpan>> Document::marks(const ObjId&) const { return todo(); }
Result<ObjId> Document::object_at(const ObjId& from, std::initializer_list<Prop> path) const {
  return object_at(from, std::span<const Prop>(path.begin(), path.size()));
}
Result<ObjId> Document::object_at(const ObjId&, std::span<const Prop>) const { return todo(); }
std::optional<ObjId> Document::get_object(const ObjId&, std::string_view) const { return {}; }
std::optional<ObjId> Document::get_object(const ObjId&, std::size_t) const { return {}; }
Json Document::to_json() const { return Json::object(); }
Json Document::to_json(const ObjId&) const { return Json::object(); }
std::vector<ChangeHash> Document::heads() const { return {}; }
std::vector<ChangeInfo> Document::versions() const { return {}; }
std::optional<ChangeInfo> Document::get_change_by_hash(const ChangeHash&) const { return {}; }
std::vector<ChangeInfo> Document::get_changes(std::span<const ChangeHash>) const { return {}; }
Bytes Document::encode_changes(std::span<const ChangeHash>) const { return {}; }
std::vector<ChangeHash> Document::get_missing_deps(std::span<const ChangeHash>) const { return {}; }
std::size_t Document::queued_changes() const { return 0; }
Bytes Document::save() { return {}; }
Result<Document> Document::load(std::span<const std::uint8_t>) { return todo(); }
Result<Document> Document::load(std::span<const std::uint8_t>, std::string) { return todo(); }
Bytes Document::save_incremental() { return {}; }
Result<ApplyStats> Document::load_incremental(std::span<const std::uint8_t>) { return todo(); }
Result<ApplyStats> Document::apply_changes(std::span<const std::uint8_t>) { return todo(); }
Result<ApplyStats> Document::merge(const Document&) { return todo(); }

}  // namespace pelm::crdt
