// Fuzzes Document::load and Document::load_incremental with untrusted bytes.
//
// load: any input either fails or gives a document whose save() loads again to the same
// value. load_incremental into a document with content: a failure leaves the document's value,
// heads, queue and save bytes exactly as they were.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "pelm/crdt/document.hpp"

using pelm::crdt::Document;
using pelm::crdt::kRoot;

namespace {

Document make_target() {
  Document d("fuzz-target");
  auto t = d.put_object(kRoot, "t", pelm::crdt::ObjType::Text);
  if (t) {
    (void)d.splice_text(*t, 0, 0, "héllo");
    (void)d.mark(*t, 0, 2, "bold", true);
  }
  (void)d.put(kRoot, "n", pelm::crdt::Counter{1});
  d.commit();
  return d;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  if (auto doc = Document::load(bytes)) {
    auto saved = doc->save();
    auto again = Document::load(saved);
    check(again.has_value());
    check(again->to_json() == doc->to_json());
    check(again->heads() == doc->heads());
  }
  static Document target = make_target();
  static const auto value = target.to_json();
  static const auto heads = target.heads();
  static const auto saved = target.clone().save();
  auto r = target.load_incremental(bytes);
  if (!r) {
    check(target.to_json() == value);
    check(target.heads() == heads);
    check(target.queued_changes() == 0);
    check(target.clone().save() == saved);
  } else {
    target = make_target();
  }
  return 0;
}
