// Whole loads that hash on a second thread against the same loads hashed on the loading
// thread: the same hashes, heads and saved bytes for good files, the same error for bad ones
// (an op broken late in the set, a dependency named by a hash that is wrong), and nothing
// loaded when either side fails.
#include <gtest/gtest.h>
#include <zstd.h>

#include <array>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../src/engine.hpp"
#include "../src/impl.hpp"
#include "pelm/crdt/document.hpp"

namespace pelm::crdt {
namespace {

using HashThread = Document::Impl::HashThread;

// What a whole load gives: every hash in set order, the heads, the saved bytes; or the error.
struct Outcome {
  bool ok = false;
  std::string error;
  std::vector<ChangeHash> hashes;
  std::vector<std::uint32_t> heads;
  Bytes saved;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* out) {
  if (!o.ok) {
    *out << "error: " << o.error;
    return;
  }
  *out << o.hashes.size() << " changes, " << o.heads.size() << " heads, " << o.saved.size()
       << " bytes saved, hashes";
  for (const auto& h : o.hashes) *out << " " << h.hex().substr(0, 8);
}

Outcome load_with(const Bytes& bytes, HashThread hash_thread) {
  Document::Impl impl("loader");
  Outcome out;
  auto r = impl.load_whole(bytes, LoadLimits{}, hash_thread);
  if (!r) {
    out.error = r.error().display();
    return out;
  }
  out.ok = true;
  for (std::size_t i = 0; i < impl.changes.size(); ++i) out.hashes.push_back(impl.hashes[i]);
  out.heads = impl.heads;
  out.saved = impl.encode(impl.canonical_order());
  return out;
}

// Many one-edit changes by two actors with merges between them (changes of two deps), map
// puts with times and messages, a list, a counter, marks and deletes: past the size at which a
// load hashes on a second thread.
Bytes edited_document() {
  Document a("alice"), b("bob");
  const ObjId t = *a.put_object(kRoot, "text", ObjType::Text);
  const ObjId l = *a.put_object(kRoot, "list", ObjType::List);
  (void)a.put(kRoot, "n", Counter{0});
  a.commit();
  (void)b.merge(a);
  const std::string typed = "the quick brown fox jumps over the lazy dog; ";
  for (int round = 0; round < 8; ++round) {
    for (char ch : typed) {
      const std::size_t len = *a.length(t);
      (void)a.splice_text(t, len, 0, std::string(1, ch));
      a.commit();
    }
    for (int k = 0; k < 12; ++k) {
      (void)b.splice_text(t, static_cast<std::size_t>(k), 0, "é");
      b.commit();
      (void)b.insert(l, 0, std::int64_t{k});
      b.commit(std::string("bob ") + std::to_string(k), 1000 + k);
    }
    (void)a.increment(kRoot, "n", round + 1);
    (void)a.put(kRoot, "round", std::int64_t{round});
    a.commit(std::string("round"), 5000 + round);
    (void)a.splice_text(t, 3, 2, "");
    (void)a.mark(t, 1, 6, "bold", true, Expand::After);
    a.commit();
    (void)a.merge(b);
    (void)b.merge(a);
  }
  for (char ch : typed) {
    (void)a.splice_text(t, *a.length(t), 0, std::string(1, ch));
    a.commit();
  }
  return a.save();
}

// One paste of more characters than ops a load hashes aside from, then a few edits.
Bytes pasted_document() {
  Document d("paster");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  std::string text;
  for (int i = 0; i < 70000; ++i) text.push_back(static_cast<char>('a' + i % 26));
  (void)d.splice_text(t, 0, 0, text);
  d.commit();
  (void)d.splice_text(t, 10, 5, "ünïcode");
  d.commit();
  (void)d.put(kRoot, "k", std::string("v"));
  d.commit();
  return d.save();
}

// Past 256 bytes of body when `large` (then stored compressed).
Bytes small_document(bool large = false) {
  Document d("writer");
  auto t = *d.put_object(kRoot, "t", ObjType::Text);
  (void)d.splice_text(t, 0, 0, large ? std::string(300, 'x') + "ü😀" : "héllo");
  (void)d.mark(t, 1, 3, "bold", true, Expand::After);
  auto l = *d.put_object(kRoot, "l", ObjType::List);
  (void)d.insert(l, 0, 1.5);
  (void)d.put(kRoot, "n", Counter{3});
  d.commit(std::string("one"), 77);
  (void)d.increment(kRoot, "n", 2);
  (void)d.splice_text(t, 2, 1, "");
  d.commit();
  return d.save();
}

// A saved file taken apart into its tables and columns, to be changed and written again with
// its body stored raw.
struct Parts {
  std::uint8_t version = 0;
  std::string tables;  // the actor and key tables, as stored
  std::uint64_t changes = 0, ops = 0;
  std::array<std::string, kChangeSetColumns> cols;

  static std::uint64_t varint(const std::string& s, std::size_t& at) {
    std::uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<std::uint8_t>(s.at(at++));
      v |= std::uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) return v;
    }
  }
  static void put_varint(std::string& out, std::uint64_t v) {
    for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    out.push_back(static_cast<char>(v));
  }

  explicit Parts(const Bytes& file) {
    version = file.at(5);
    std::string body(file.begin() + 7, file.end());
    if (file.at(6) == 1) {
      std::string out(ZSTD_getFrameContentSize(body.data(), body.size()), '\0');
      const std::size_t n = ZSTD_decompress(out.data(), out.size(), body.data(), body.size());
      EXPECT_EQ(n, out.size());
      body = out;
    }
    std::size_t at = 0;
    for (int table = 0; table < 2; ++table) {
      const std::uint64_t n = varint(body, at);
      for (std::uint64_t i = 0; i < n; ++i) at += varint(body, at);
    }
    tables = body.substr(0, at);
    changes = varint(body, at);
    ops = varint(body, at);
    EXPECT_EQ(varint(body, at), kChangeSetColumns);
    std::array<std::uint64_t, kChangeSetColumns> lens{};
    for (auto& len : lens) len = varint(body, at);
    for (std::size_t c = 0; c < kChangeSetColumns; ++c) {
      cols[c] = body.substr(at, lens[c]);
      at += lens[c];
    }
    EXPECT_EQ(at, body.size());
  }

  Bytes bytes() const {
    std::string body = tables;
    put_varint(body, changes);
    put_varint(body, ops);
    put_varint(body, kChangeSetColumns);
    for (const auto& c : cols) put_varint(body, c.size());
    for (const auto& c : cols) body += c;
    Bytes out = {'P', 'C', 'R', 'D', 'T', version, 0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  // Where the `k`-th varint of column `c` starts.
  std::size_t varint_at(std::size_t c, std::uint64_t k) const {
    std::size_t at = 0;
    for (std::uint64_t i = 0; i < k; ++i) varint(cols[c], at);
    return at;
  }
};

// Column numbers (see docs/crdt-format.md).
constexpr std::size_t kSeq = 1, kNDeps = 6, kDeps = 7, kDepHash = 8, kAction = 10, kStr = 23;

// The position among all deps of the first dep of change `c`.
std::uint64_t first_dep_of(const Parts& p, std::uint64_t c) {
  std::size_t at = 0;
  std::uint64_t deps = 0;
  for (std::uint64_t i = 0; i < c; ++i) deps += Parts::varint(p.cols[kNDeps], at);
  EXPECT_GT(Parts::varint(p.cols[kNDeps], at), 0u) << "change " << c << " has no deps";
  return deps;
}

// Names the first dep of change `c` by a hash instead of its place in the set: its own hash
// (`hashes` in set order), or `instead`.
Bytes with_dep_by_hash(const Bytes& file, std::uint64_t c, const std::vector<ChangeHash>& hashes,
                       std::optional<ChangeHash> instead = std::nullopt) {
  Parts p(file);
  EXPECT_TRUE(p.cols[kDepHash].empty());
  const std::size_t at = p.varint_at(kDeps, first_dep_of(p, c));
  std::size_t end = at;
  const std::uint64_t back = Parts::varint(p.cols[kDeps], end);
  EXPECT_TRUE(back > 0 && back <= c);
  const ChangeHash hash = instead ? *instead : hashes.at(c - back);
  p.cols[kDeps].replace(at, end - at, std::string(1, '\0'));
  p.cols[kDepHash].assign(reinterpret_cast<const char*>(hash.bytes.data()), 32);
  return p.bytes();
}

TEST(CrdtWholeLoad, HashingOnASecondThreadGivesTheSameDocument) {
  const struct {
    const char* name;
    Bytes file;
  } cases[] = {
      {"many small changes, merges", edited_document()},
      {"one long paste", pasted_document()},
      {"small", small_document()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome serial = load_with(c.file, HashThread::Never);
    ASSERT_TRUE(serial.ok) << serial.error;
    EXPECT_EQ(serial.saved, c.file);
    EXPECT_EQ(load_with(c.file, HashThread::Always), serial);
    EXPECT_EQ(load_with(c.file, HashThread::WhenItPays), serial);
    // The same as the hashes the writer computed as it committed.
    auto doc = Document::load(c.file);
    ASSERT_TRUE(doc.has_value());
    std::vector<ChangeHash> written;
    for (const auto& info : doc->get_changes({})) written.push_back(info.hash);
    std::vector<ChangeHash> loaded = serial.hashes;
    std::sort(written.begin(), written.end());
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, written);
  }
  // The big sets are past the size that takes a second thread on its own.
  ChangeReader edited, pasted;
  ASSERT_TRUE(edited.open(cases[0].file).has_value());
  ASSERT_TRUE(pasted.open(cases[1].file).has_value());
  EXPECT_GE(edited.change_count(), 512u);
  EXPECT_GE(pasted.op_count(), 65536u);
}

// Each file is loaded both ways: the same outcome, and a bad one loads nothing through the
// public call either.
TEST(CrdtWholeLoad, FailuresFoundOnEitherSideAreTheSameFailures) {
  const Bytes good = edited_document();
  const Outcome original = load_with(good, HashThread::Never);
  ASSERT_TRUE(original.ok) << original.error;
  const Parts parts(good);
  const std::uint64_t n = parts.changes;
  ASSERT_GE(n, 512u);
  const std::uint64_t late = n - 3;  // a change with a dep, near the end of the set

  auto edit = [&](auto change) {
    Parts p = parts;
    change(p);
    return p.bytes();
  };
  const auto& hashes = original.hashes;
  auto flipped = [](ChangeHash h) {
    h.bytes[31] ^= 1;
    return h;
  };
  const struct {
    const char* name;
    Bytes file;
    const char* error;  // empty: loads, to the original document
  } cases[] = {
      {"stored raw", edit([](Parts&) {}), ""},
      {"a late dep by its hash", with_dep_by_hash(good, late, hashes), ""},
      {"an early dep by its hash", with_dep_by_hash(good, 1, hashes), ""},
      {"a dep by a wrong hash", with_dep_by_hash(good, late, hashes, flipped(hashes[late - 1])),
       "depends on changes it does not contain"},
      {"a dep by the hash of a later change",
       with_dep_by_hash(good, late, hashes, hashes[late + 1]),
       "depends on changes it does not contain"},
      {"the last op's action broken",
       edit([](Parts& p) { p.cols[kAction].back() = 7; }), "bad op action"},
      {"the last character not UTF-8",
       edit([](Parts& p) { p.cols[kStr].back() = static_cast<char>(0xff); }), "bad character"},
      {"a late change skipping a seq",
       edit([&](Parts& p) {
         const std::size_t at = p.varint_at(kSeq, late);
         ASSERT_EQ(p.cols[kSeq][at], 0);
         p.cols[kSeq][at] = 1;
       }),
       "earlier changes by its actor are missing"},
      {"the last op cut off", edit([](Parts& p) { p.cols[kAction].pop_back(); }), "malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome serial = load_with(c.file, HashThread::Never);
    const Outcome aside = load_with(c.file, HashThread::Always);
    EXPECT_EQ(aside, serial);
    const std::string expected = c.error;
    if (expected.empty()) {
      ASSERT_TRUE(serial.ok) << serial.error;
      EXPECT_EQ(serial.hashes, original.hashes);
      EXPECT_EQ(serial.heads, original.heads);
      EXPECT_EQ(serial.saved, good);
    } else {
      EXPECT_FALSE(serial.ok);
      EXPECT_NE(serial.error.find(expected), std::string::npos) << serial.error;
    }
    EXPECT_EQ(Document::load(c.file).has_value(), expected.empty());
  }
}

// Every truncation and a spread of byte changes of small files, stored raw and compressed:
// with a second thread the load fails with the same error or gives the same document.
TEST(CrdtWholeLoad, DamagedFilesFailAlikeWithAndWithoutTheSecondThread) {
  Document d("writer");
  const ObjId t = *d.put_object(kRoot, "t", ObjType::Text);
  (void)d.splice_text(t, 0, 0, "ab");
  d.commit();
  const Bytes tiny = d.save();
  ASSERT_EQ(tiny[6], 0) << "stored raw";
  const Bytes compressed = small_document(true);
  ASSERT_EQ(compressed[6], 1);
  for (const Bytes& good : {tiny, compressed, Parts(compressed).bytes()}) {
    auto same = [&](const Bytes& file, std::size_t where) {
      ASSERT_EQ(load_with(file, HashThread::Always), load_with(file, HashThread::Never))
          << "size " << good.size() << " at " << where;
    };
    for (std::size_t len = 0; len < good.size(); ++len)
      same(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)), len);
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (int delta : {1, 2, 0x40, 0x7f, 0x80, 0xff}) {
        Bytes bad = good;
        bad[i] = static_cast<std::uint8_t>(bad[i] + delta);
        same(bad, i);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace pelm::crdt
