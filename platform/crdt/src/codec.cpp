// Change hashing and the binary change-set format (docs/crdt-format.md).
#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>

#include "engine.hpp"
#include "pelm/base/text.hpp"

namespace pelm::crdt::detail {

namespace {

// ---- primitive writers and readers ----------------------------------------------------

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
std::uint64_t zigzag(std::int64_t v) {
  return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
void put_svarint(std::string& out, std::int64_t v) { put_varint(out, zigzag(v)); }
// The varint of `v` (below 2^56) in the low bytes of a word, little-endian; `len` is set to its
// byte count.
static_assert(std::endian::native == std::endian::little, "words are stored as their bytes");
inline std::uint64_t varint_word(std::uint64_t v, unsigned& len) {
  std::uint64_t word = 0;
  unsigned n = 0;
  while (v >= 0x80) {
    word |= ((v & 0x7f) | 0x80) << (8 * n);
    v >>= 7;
    ++n;
  }
  len = n + 1;
  return word | v << (8 * n);
}
void put_bytes(std::string& out, std::string_view b) {
  put_varint(out, b.size());
  out.append(b);
}

// ---- canonical encoding for hashing ------------------------------------------------------

struct ActorRefs {
  std::uint32_t own;
  std::vector<std::uint32_t>& others;  // sorted by bytes
  std::uint64_t ref(std::uint64_t id) const {
    if (id == 0) return 0;
    std::uint32_t a = id_actor(id);
    if (a == own) return 1;
    return 2 +
           static_cast<std::uint64_t>(std::find(others.begin(), others.end(), a) - others.begin());
  }
};

void put_payload(std::string& out, StringTable strings, Tag tag, std::uint64_t payload) {
  switch (tag) {
    case Tag::Int:
    case Tag::Counter:
      put_svarint(out, static_cast<std::int64_t>(payload));
      break;
    case Tag::Uint:
    case Tag::Character:
      put_varint(out, payload);
      break;
    case Tag::F64:
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(payload >> (8 * i)));
      break;
    case Tag::Str:
    case Tag::Bytes:
      put_bytes(out, strings[payload]);
      break;
    default:
      break;
  }
}

// The action byte of a run record in the canonical encoding that has them: no op's action.
constexpr std::uint8_t kCanonRun = kMaxAction + 1;
// A long run's bytes are hashed where they are rather than copied.
constexpr std::size_t kDirectFrom = 4096;

// The UTF-8 bytes of the characters a text insert holds.
std::uint64_t text_bytes(StringTable strings, const Op& op) {
  if (op.tag == Tag::Run) return strings[op.payload].size();
  const std::uint64_t cp = op.payload;
  return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

// Writes canonical bytes through a pointer of its own. Kept in a local object whose members
// all inline, the pointer stays in a register: a pointer that lives in memory (one captured by
// reference in a closure, say) is reloaded after every byte, as a char store may alias it.
struct CanonOut {
  char* w;
  const ActorRefs& refs;
  [[gnu::always_inline]] void var(std::uint64_t v) {
    while (v >= 0x80) {
      *w++ = static_cast<char>((v & 0x7f) | 0x80);
      v >>= 7;
    }
    *w++ = static_cast<char>(v);
  }
  [[gnu::always_inline]] void raw(const void* p, std::size_t n) {
    std::memcpy(w, p, n);
    w += n;
  }
  [[gnu::always_inline]] void str(std::string_view v) {
    var(v.size());
    raw(v.data(), v.size());
  }
  [[gnu::always_inline]] void id(std::uint64_t v) {
    var(refs.ref(v));
    if (v != 0) var(id_counter(v));
  }
  // An op after its counter: action, flags, `tag` (a run writes its first character), object,
  // key (`key`), reference, predecessors and value (`str` for a string or bytes).
  [[gnu::always_inline]] void op(const Op& op, Tag tag, std::string_view key,
                                 const PredSpan& preds, std::string_view str) {
    *w++ = static_cast<char>(op.action);
    *w++ = static_cast<char>((op.insert ? 1 : 0) | (op.flags << 1));
    *w++ = static_cast<char>(tag);
    id(op.obj);
    if (op.key == kNoKey) {
      var(0);
    } else {
      var(key.size() + 1);
      raw(key.data(), key.size());
    }
    id(op.ref);
    if (op.action == Action::Mark) id(op.ref2);
    var(op.pred_count);
    for (std::uint32_t k = 0; k < op.pred_count; ++k) id(preds[op.pred_begin + k]);
    switch (op.tag) {
      case Tag::Int:
      case Tag::Counter:
        var(zigzag(static_cast<std::int64_t>(op.payload)));
        break;
      case Tag::Uint:
      case Tag::Character:
        var(op.payload);
        break;
      case Tag::F64:
        for (int b = 0; b < 8; ++b) *w++ = static_cast<char>(op.payload >> (8 * b));
        break;
      case Tag::Str:
      case Tag::Bytes:
        this->str(str);
        break;
      default:
        break;
    }
  }
  // A change's fields after its author's block, up to its dependencies' hashes.
  [[gnu::always_inline]] void header(const ChangeHeader& c, std::span<const ChangeHash> deps) {
    var(c.seq);
    var(c.start_op);
    var(zigzag(c.time_ms));
    if (!c.message) {
      var(0);
    } else {
      var(c.message->size() + 1);
      raw(c.message->data(), c.message->size());
    }
    var(deps.size());
    for (const auto& d : deps) raw(d.bytes.data(), 32);
  }
  // A scalar as UTF-8.
  void utf8(std::uint64_t c) {
    if (c < 0x80) {
      *w++ = static_cast<char>(c);
      return;
    }
    if (c < 0x800) {
      *w++ = static_cast<char>(0xc0 | c >> 6);
    } else {
      if (c < 0x10000) {
        *w++ = static_cast<char>(0xe0 | c >> 12);
      } else {
        *w++ = static_cast<char>(0xf0 | c >> 18);
        *w++ = static_cast<char>(0x80 | (c >> 12 & 0x3f));
      }
      *w++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
    }
    *w++ = static_cast<char>(0x80 | (c & 0x3f));
  }
};

// The hash of the most common change, written on the stack without the general path's
// bookkeeping: one op that is no run and names no actor but its author (so the list of other
// actors is empty in both encodings), at most one dependency, short names. Nothing when the
// change is of another shape. The bytes are the general path's (hash_change), field for field.
std::optional<ChangeHash> hash_small_change(const Names& names, const ChangeHeader& c,
                                            std::span<const ChangeHash> deps, const OpSpan& ops,
                                            const PredSpan& preds, PrefixStates* prefixes) {
  constexpr std::size_t kMaxName = 64;  // bytes of the author, the message, the key, a string
  constexpr std::uint32_t kMaxPreds = 4;
  if (ops.size() != 1 || deps.size() > 1) return std::nullopt;
  const Op& op = ops[0];
  const std::string& author = (*names.actors)[c.actor];
  if (op.tag == Tag::Run || op.pred_count > kMaxPreds || author.size() > kMaxName ||
      (c.message && c.message->size() > kMaxName))
    return std::nullopt;
  auto own = [&](std::uint64_t id) { return id == 0 || id_actor(id) == c.actor; };
  if (!own(op.obj) || !own(op.ref) || (op.action == Action::Mark && !own(op.ref2)))
    return std::nullopt;
  for (std::uint32_t k = 0; k < op.pred_count; ++k)
    if (!own(preds[op.pred_begin + k])) return std::nullopt;
  std::string_view key, str;
  if (op.key != kNoKey) key = (*names.keys)[op.key];
  if (op.tag == Tag::Str || op.tag == Tag::Bytes) str = names.strings[op.payload];
  if (key.size() > kMaxName || str.size() > kMaxName) return std::nullopt;

  // The author's bytes padded to a whole block, then the rest; every field is bounded above.
  alignas(16) char bytes[128 + 512];
  std::vector<std::uint32_t> none;
  const ActorRefs refs{c.actor, none};
  CanonOut out{bytes, refs};
  out.str(author);
  const std::size_t prefix = (static_cast<std::size_t>(out.w - bytes) + 63) / 64 * 64;
  std::memset(out.w, 0, bytes + prefix - out.w);
  out.w = bytes + prefix;
  out.header(c, deps);
  out.var(0);  // no other actors
  out.var(1);  // one counter
  out.op(op, op.tag, key, preds, str);
  const std::string_view head(bytes, prefix);
  const std::string_view rest(bytes + prefix, static_cast<std::size_t>(out.w - bytes) - prefix);
  return prefixes ? prefixes->hash(c.actor, head, rest) : sha256_prefixed(head, rest);
}

}  // namespace

ChangeHash hash_change(const Names& names, const ChangeHeader& c,
                       std::span<const ChangeHash> unsorted, const OpSpan& ops,
                       const PredSpan& preds, ByteBuffer& buffer, PrefixStates* prefixes) {
  thread_local std::vector<ChangeHash> sorted;
  std::span<const ChangeHash> deps = unsorted;
  if (unsorted.size() > 1) {
    sorted.assign(unsorted.begin(), unsorted.end());
    std::sort(sorted.begin(), sorted.end());
    deps = sorted;
  }
  const auto& actors = *names.actors;
  if (auto hash = hash_small_change(names, c, deps, ops, preds, prefixes)) return *hash;
  // Kept from change to change: a change naming another actor does not allocate.
  thread_local std::vector<std::uint32_t> others;
  others.clear();
  ActorRefs refs{c.actor, others};
  std::uint32_t last_noted = c.actor;  // consecutive ops mostly name the same actors
  auto note = [&](std::uint64_t id) {
    if (id == 0) return;
    std::uint32_t a = id_actor(id);
    if (a == last_noted) return;
    last_noted = a;
    if (std::find(refs.others.begin(), refs.others.end(), a) == refs.others.end())
      refs.others.push_back(a);
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (continues_text_run(ops, i)) continue;  // names its own object and its author's op
    const Op& op = ops[i];
    note(op.obj);
    note(op.ref);
    if (op.tag != Tag::Run) note(op.ref2);
    for (std::uint32_t k = 0; k < op.pred_count; ++k) note(preds[op.pred_begin + k]);
  }
  // Hash version 1 lists the author among the others when an op names it right after naming
  // another actor (the walk above only skips an actor equal to the one named before it); its
  // hashes keep that. Hash version 2 lists the others only.
  const bool whole_runs = c.hash_version == kHashRuns;
  if (whole_runs) std::erase(refs.others, c.actor);
  std::sort(refs.others.begin(), refs.others.end(),
            [&](std::uint32_t a, std::uint32_t b) { return actors[a] < actors[b]; });

  // Written through a raw pointer into a scratch buffer that is made big enough for the header
  // and then for each op in turn. It only grows, so it is not cleared or refilled for every
  // change. A long change is hashed as it is written: once more than kFlushAt bytes wait, their
  // whole blocks go into the hash and the rest moves to the front, so the buffer holds about
  // kFlushAt bytes whatever the change's size (unless one value is longer).
  constexpr std::size_t kFlushAt = std::size_t{64} << 10;
  std::optional<Sha256Stream> stream;
  std::size_t pending = 0;  // where the bytes not hashed yet start
  std::size_t prefix = 0;   // the author's whole blocks, until they are hashed
  char* w = nullptr;
  auto base = [&] { return reinterpret_cast<char*>(buffer.data()); };
  auto ensure = [&](std::size_t need) {
    std::size_t used = w ? static_cast<std::size_t>(w - base()) : 0;
    if (w && used + need <= buffer.size()) return;
    if (w && used - pending >= kFlushAt) {
      if (!stream) stream.emplace(std::string_view(base(), prefix));
      const std::size_t whole = (used - pending) / 64 * 64;
      stream->absorb(std::string_view(base() + pending, whole));
      const std::size_t rest = used - pending - whole;
      std::memmove(base(), base() + pending + whole, rest);
      used = rest;
      pending = 0;
    }
    if (used + need > buffer.size())
      buffer.resize_for_overwrite(std::max(used + need, 2 * buffer.size()));
    w = base() + used;
  };
  std::size_t header =
      192 + actors[c.actor].size() + (c.message ? c.message->size() : 0) + 32 * deps.size();
  for (auto a : refs.others) header += 10 + actors[a].size();
  ensure(header);
  // The author, alone in a prefix padded to whole 64-byte blocks: its hash state is reused.
  {
    CanonOut out{w, refs};
    out.str(actors[c.actor]);
    w = out.w;
  }
  prefix = (static_cast<std::size_t>(w - base()) + 63) / 64 * 64;
  std::memset(w, 0, base() + prefix - w);
  w = base() + prefix;
  pending = prefix;
  {
    CanonOut out{w, refs};
    out.header(c, deps);
    out.var(refs.others.size());
    for (auto a : refs.others) out.str(actors[a]);
    out.var(op_counters(ops));
    w = out.w;
  }
  // Typed or pasted characters, each after the one before, take the same bytes as a general
  // op: a head of fixed bytes around the object's encoding (written once per run of them), the
  // reference's counter, no predecessors, the code point.
  char char_head[32];
  std::size_t head_len = 0;
  auto set_char_object = [&](std::uint64_t obj) {
    ensure(32);
    CanonOut out{w, refs};
    *out.w++ = static_cast<char>(Action::Put);
    *out.w++ = 1;
    *out.w++ = static_cast<char>(Tag::Character);
    out.id(obj);
    *out.w++ = 0;  // no key
    *out.w++ = 1;  // the reference is the author's
    head_len = static_cast<std::size_t>(out.w - w);
    std::memcpy(char_head, w, head_len);
  };
  constexpr std::size_t kCharBound = 48;  // a whole head, two varints and a byte
  std::size_t room = 0;                   // characters that fit before the next ensure
  auto put_char = [&](std::uint64_t ref_counter, std::uint64_t cp) {
    if (room == 0) {
      ensure(1024 * kCharBound);
      room = 1024;
    }
    --room;
    std::memcpy(w, char_head, sizeof char_head);
    CanonOut out{w + head_len, refs};
    out.var(ref_counter);
    *out.w++ = 0;
    out.var(cp);
    w = out.w;
  };
  // The characters of run `op` from `from` on (null: all of them, the run continuing the op
  // before it), each after the one before.
  // A run's records differ only in the counter and the code point: after the head, both go in
  // one word (with the empty predecessor list between them), written through a local pointer.
  auto put_run_rest = [&](const Op& op, const std::string_view run_text, const char* from) {
    std::uint64_t ref_counter = id_counter(op.id) - (from ? 0 : 1);
    const char* at = from ? from : run_text.data();
    const char* const end = run_text.data() + run_text.size();
    while (at < end) {
      if (room == 0) {
        ensure(1024 * kCharBound);
        room = 1024;
      }
      // A counter of at most four varint bytes, an empty list and a code point of at most
      // three fit the word.
      if (ref_counter + room >= (std::uint64_t{1} << 28)) {
        put_char(ref_counter++, text::next_scalar(at));
        continue;
      }
      // Locals, so that the stores through `p` (which may alias anything) do not make the loop
      // reload them.
      char head[sizeof char_head];
      std::memcpy(head, char_head, sizeof head);
      const std::size_t head_bytes = head_len;
      char* p = w;
      std::size_t left = room;
      // The counter's varint but for its lowest seven bits, which are all that change until
      // they wrap.
      std::uint64_t counter_word = 0;
      unsigned counter_len = 0;
      bool counter_stale = true;
      for (; left > 0 && at < end; --left, ++ref_counter) {
        if (counter_stale || (ref_counter & 0x7f) == 0) {
          counter_word = varint_word(ref_counter, counter_len) & ~std::uint64_t{0x7f};
          counter_stale = false;
        }
        std::memcpy(p, head, sizeof head);
        p += head_bytes;
        std::uint64_t word = counter_word | (ref_counter & 0x7f);
        unsigned len = counter_len + 1;  // and no predecessors
        const std::uint32_t cp = text::next_scalar(at);
        if (cp < 0x80) {
          word |= std::uint64_t{cp} << (8 * len);
          ++len;
        } else {
          unsigned cp_len = 0;
          word |= varint_word(cp, cp_len) << (8 * len);
          len += cp_len;
        }
        std::memcpy(p, &word, sizeof word);
        p += len;
      }
      w = p;
      room = left;
    }
  };
  // Bytes of a long run go into the hash straight from where they are, not through the buffer:
  // the buffer's bytes are topped up to whole blocks from them and hashed, then their whole
  // blocks, and what is left over starts the buffer again.
  auto put_text = [&](std::string_view bytes) {
    if (bytes.size() < kDirectFrom) {
      ensure(bytes.size());
      std::memcpy(w, bytes.data(), bytes.size());
      w += bytes.size();
      return;
    }
    if (!stream) stream.emplace(std::string_view(base(), prefix));
    ensure(64);
    const std::size_t fill = (64 - (static_cast<std::size_t>(w - base()) - pending) % 64) % 64;
    std::memcpy(w, bytes.data(), fill);
    w += fill;
    stream->absorb(
        std::string_view(base() + pending, static_cast<std::size_t>(w - base()) - pending));
    bytes.remove_prefix(fill);
    const std::size_t whole = bytes.size() / 64 * 64;
    stream->absorb(bytes.substr(0, whole));
    bytes.remove_prefix(whole);
    w = base();
    pending = 0;
    std::memcpy(w, bytes.data(), bytes.size());
    w += bytes.size();
  };
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const Op& op = ops[i];
    if (whole_runs && starts_text(op)) {
      // The chain from here: its characters and their UTF-8 bytes.
      std::uint64_t count = op_length(op), bytes = text_bytes(names.strings, op);
      std::size_t end = i + 1;
      for (; end < ops.size() && continues_text_run(ops, end); ++end) {
        count += op_length(ops[end]);
        bytes += text_bytes(names.strings, ops[end]);
      }
      if (count >= 2) {
        ensure(64);
        CanonOut out{w, refs};
        *out.w++ = static_cast<char>(kCanonRun);
        out.id(op.obj);
        out.id(op.ref);
        out.var(count);
        out.var(bytes);
        w = out.w;
        for (; i < end; ++i) {
          if (ops[i].tag == Tag::Run) {
            put_text(names.strings[ops[i].payload]);
          } else {
            ensure(4);
            CanonOut one{w, refs};
            one.utf8(ops[i].payload);
            w = one.w;
          }
        }
        --i;
        continue;
      }
    }
    if (continues_text_run(ops, i)) {
      set_char_object(op.obj);
      room = 0;
      for (; i < ops.size() && continues_text_run(ops, i); ++i) {
        if (ops[i].tag == Tag::Run) {
          put_run_rest(ops[i], names.strings[ops[i].payload], nullptr);
        } else {
          put_char(id_counter(ops[i].ref), ops[i].payload);
        }
      }
      --i;
      continue;
    }
    std::size_t op_bound = 80 + 11 * std::size_t{op.pred_count};
    if (op.key != kNoKey) op_bound += (*names.keys)[op.key].size();
    if (op.tag == Tag::Str || op.tag == Tag::Bytes) op_bound += names.strings[op.payload].size();
    ensure(op_bound);
    const Tag tag = op.tag == Tag::Run ? Tag::Character : op.tag;
    CanonOut out{w, refs};
    const bool holds_str = op.tag == Tag::Str || op.tag == Tag::Bytes;
    out.op(op, tag, op.key == kNoKey ? std::string_view() : (*names.keys)[op.key], preds,
           holds_str ? names.strings[op.payload] : std::string_view());
    w = out.w;
    if (op.tag == Tag::Run) {
      // The first character as written above, then the others each after the one before.
      const std::string_view run_text = names.strings[op.payload];
      const char* at = run_text.data();
      {
        CanonOut out{w, refs};
        out.var(text::next_scalar(at));
        w = out.w;
      }
      set_char_object(op.obj);
      room = 0;
      put_run_rest(op, run_text, at);
    }
  }
  const std::string_view rest(base() + pending, static_cast<std::size_t>(w - base()) - pending);
  const std::string_view author(base(), prefix);
  ChangeHash hash = stream     ? stream->finish(rest)
                    : prefixes ? prefixes->hash(c.actor, author, rest)
                               : sha256_prefixed(author, rest);
  // A change of very many ops leaves no big buffer behind.
  if (buffer.size() > (std::size_t{1} << 20)) buffer = ByteBuffer();
  return hash;
}

// ---- the change-set format ---------------------------------------------------------------

namespace {

constexpr char kMagic[5] = {'P', 'C', 'R', 'D', 'T'};
constexpr std::uint8_t kFormatVersion = 4;
// Still read, every change with hash version kHashPerChar: no hash versions, and no runs either.
constexpr std::uint8_t kFormatVersionWithoutHashVersions = 3;
constexpr std::uint8_t kFormatVersionWithoutRuns = 2;
constexpr std::uint8_t kFlagZstd = 1;
constexpr std::size_t kMaxBody = std::size_t{1} << 30;
constexpr std::size_t kCompressAbove = 256;
// Level 9 up to 256 KiB of body (most documents); past that level 1. A big body is mostly
// pasted text, where the matches that higher levels look for are rare: level 1 compresses such
// a body about four times faster than level 3 into a file no larger (a megabyte of text mostly
// compresses by entropy coding), and a long typed history about 1.6 times faster into a file
// about 3% larger. Chosen by the body's size alone, so equal bodies still give equal files.
constexpr int kZstdLevel = 9;
constexpr int kZstdLevelLarge = 1;
constexpr std::size_t kLargeBody = std::size_t{256} << 10;
constexpr int kZstdWindowLog = 20;  // 1 MiB: the reader refuses frames needing more

enum Column : std::size_t {
  kChActor,
  kChSeq,
  kChStart,
  kChTime,
  kChMsg,
  kChMsgText,
  kChNDeps,
  kChDeps,
  kChDepHash,
  kChNOps,
  kOpAction,
  kOpTag,
  kOpObjActor,
  kOpObjCtr,
  kOpKey,
  kOpRefActor,
  kOpRefCtr,
  kOpRef2Actor,
  kOpRef2Ctr,
  kOpNPred,
  kOpPredActor,
  kOpPredCtr,
  kOpVal,
  kOpStr,
  kChHashVersion,  // not in versions 2 and 3
  kColumnCount
};
static_assert(kColumnCount == kChangeSetColumns);

constexpr std::uint8_t kActInsert = 8;
constexpr std::uint8_t kActPredIsRef = 64;  // the op's one predecessor is its reference
constexpr std::uint8_t kActRun = 128;       // characters inserted one after the other

// Only puts, increments and marks carry a value type; deletes and object creations do not.
bool has_tag(Action a) { return a == Action::Put || a == Action::Inc || a == Action::Mark; }

// Inserts usually follow the op just before them (typing); other sequence ops usually target
// the element before the previous target (backspacing).
std::uint64_t predicted_ref(bool insert, std::uint64_t ctr, std::uint64_t prev_target) {
  if (insert || prev_target == 0) return ctr - 1;
  return prev_target - 1;
}

}  // namespace

Bytes encode_set(const EncodeSource& in) {
  const auto& actors = *in.actors;
  const auto& keys = *in.keys;
  const StringTable strings = in.strings;
  EncodeChange c;

  // File-local actor and key tables, sorted by bytes.
  std::vector<std::uint32_t> actor_map(actors.size(), UINT32_MAX);
  std::vector<std::uint32_t> key_map(keys.size(), UINT32_MAX);
  std::vector<std::uint32_t> used_actors, used_keys;
  auto use_actor = [&](std::uint32_t a) {
    if (actor_map[a] == UINT32_MAX) {
      actor_map[a] = 0;
      used_actors.push_back(a);
    }
  };
  auto use_id = [&](std::uint64_t id) {
    if (id != 0) use_actor(id_actor(id));
  };
  std::size_t op_count = 0;
  if (in.names) {
    std::vector<char> actor_seen(actors.size(), 0), key_seen(keys.size(), 0);
    for (std::size_t k = 0; k < in.count; ++k) op_count += in.names(k, actor_seen, key_seen);
    for (std::uint32_t a = 0; a < actors.size(); ++a)
      if (actor_seen[a]) use_actor(a);
    for (std::uint32_t k = 0; k < keys.size(); ++k)
      if (key_seen[k]) {
        key_map[k] = 0;
        used_keys.push_back(k);
      }
  }
  for (std::size_t k = 0; !in.names && k < in.count; ++k) {
    in.get(k, c);
    use_actor(c.header.actor);
    op_count += op_counters(c.ops);
    for (const Op& op : c.ops) {
      use_id(op.obj);
      use_id(op.ref);
      if (op.tag != Tag::Run) use_id(op.ref2);
      for (std::uint32_t p = 0; p < op.pred_count; ++p) use_id(c.preds[op.pred_begin + p]);
      if (op.key != kNoKey && key_map[op.key] == UINT32_MAX) {
        key_map[op.key] = 0;
        used_keys.push_back(op.key);
      }
    }
  }
  std::sort(used_actors.begin(), used_actors.end(),
            [&](auto a, auto b) { return actors[a] < actors[b]; });
  std::sort(used_keys.begin(), used_keys.end(), [&](auto a, auto b) { return keys[a] < keys[b]; });
  for (std::uint32_t i = 0; i < used_actors.size(); ++i) actor_map[used_actors[i]] = i;
  for (std::uint32_t i = 0; i < used_keys.size(); ++i) key_map[used_keys[i]] = i;

  // Each column is allocated once: most values take a byte per change or op (room that stays
  // unused is never touched, so costs nothing).
  std::array<std::string, kColumnCount> col;
  for (std::size_t i = 0; i < kColumnCount; ++i)
    col[i].reserve((i < kOpAction || i == kChHashVersion ? in.count : 2 * op_count) + 16);
  // A long string or run text goes into the string column by reference, not copied: the body
  // is written (or compressed) from the column's own bytes and these, in order. A pasted text
  // would otherwise be copied into fresh pages only to be read once.
  constexpr std::size_t kByReferenceFrom = std::size_t{64} << 10;
  struct Borrowed {
    std::size_t at;  // where in col[kOpStr] it stands
    std::string_view bytes;
  };
  std::vector<Borrowed> borrowed;
  std::size_t borrowed_bytes = 0;
  auto append_str = [&](std::string_view bytes) {
    if (bytes.size() < kByReferenceFrom) {
      col[kOpStr].append(bytes);
      return;
    }
    borrowed.push_back({col[kOpStr].size(), bytes});
    borrowed_bytes += bytes.size();
  };
  std::vector<std::uint64_t> last_seq(used_actors.size(), 0);
  std::uint64_t prev_end = 0, prev_obj_ctr = 0;
  std::int64_t prev_time = 0;
  std::size_t op_total = 0;
  std::uint64_t prev_target = 0;
  // A reference is written as its actor (+1, 0 = none) and the difference between a predicted
  // counter and its own (see predicted_ref), which is 0 for typing and for runs of backspaces.
  auto put_ref = [&](Column ca, Column cc, std::uint64_t predicted, std::uint64_t id) {
    if (id == 0) {
      put_varint(col[ca], 0);
      return;
    }
    put_varint(col[ca], actor_map[id_actor(id)] + 1);
    put_svarint(col[cc], static_cast<std::int64_t>(predicted - id_counter(id)));
  };
  for (std::size_t pos = 0; pos < in.count; ++pos) {
    in.get(pos, c);
    const ChangeHeader& h = c.header;
    std::uint32_t a = actor_map[h.actor];
    put_varint(col[kChActor], a);
    put_varint(col[kChSeq], h.seq - last_seq[a] - 1);
    last_seq[a] = h.seq;
    put_svarint(col[kChStart], static_cast<std::int64_t>(h.start_op - prev_end));
    // Packed ops are read a block at a time, so a change of a million ops never sits unpacked.
    std::optional<PackedOpReader> packed;
    if (c.packed) {
      packed.emplace(c.packed, h.actor, h.start_op);
      c.ops.clear();
      c.preds.clear();
    }
    const std::size_t n_ops = packed ? packed->count() : op_counters(c.ops);
    prev_end = h.start_op + n_ops;
    put_svarint(col[kChTime], h.time_ms - prev_time);
    prev_time = h.time_ms;
    if (!h.message) {
      put_varint(col[kChMsg], 0);
    } else {
      put_varint(col[kChMsg], h.message->size() + 1);
      col[kChMsgText].append(*h.message);
    }
    put_varint(col[kChNDeps], c.deps.size());
    for (const auto& d : c.deps) {
      if (d.position >= 0) {
        put_varint(col[kChDeps],
                   static_cast<std::uint64_t>(static_cast<std::int64_t>(pos) - d.position));
      } else {
        put_varint(col[kChDeps], 0);
        col[kChDepHash].append(reinterpret_cast<const char*>(d.hash.bytes.data()), 32);
      }
    }
    put_varint(col[kChNOps], n_ops);
    put_varint(col[kChHashVersion], h.hash_version);
    // One op other than a character insert, with counter `ctr`.
    auto put_op = [&](const Op& op, std::uint64_t ctr) {
      const bool pred_is_ref =
          op.ref != 0 && op.pred_count == 1 && !op.insert && c.preds[op.pred_begin] == op.ref;
      col[kOpAction].push_back(static_cast<char>(static_cast<std::uint8_t>(op.action) |
                                                 (op.insert ? kActInsert : 0) | (op.flags << 4) |
                                                 (pred_is_ref ? kActPredIsRef : 0)));
      if (has_tag(op.action)) col[kOpTag].push_back(static_cast<char>(op.tag));
      if (op.obj == 0) {
        put_varint(col[kOpObjActor], 0);
      } else {
        put_varint(col[kOpObjActor], actor_map[id_actor(op.obj)] + 1);
        put_svarint(col[kOpObjCtr], static_cast<std::int64_t>(id_counter(op.obj) - prev_obj_ctr));
        prev_obj_ctr = id_counter(op.obj);
      }
      put_varint(col[kOpKey], op.key == kNoKey ? 0 : key_map[op.key] + 1);
      put_ref(kOpRefActor, kOpRefCtr, predicted_ref(op.insert, ctr, prev_target), op.ref);
      if (!op.insert && op.ref) prev_target = id_counter(op.ref);
      if (op.action == Action::Mark) put_ref(kOpRef2Actor, kOpRef2Ctr, ctr, op.ref2);
      if (!pred_is_ref && !op.insert) put_varint(col[kOpNPred], op.pred_count);
      for (std::uint32_t k = 0; !pred_is_ref && k < op.pred_count; ++k) {
        std::uint64_t p = c.preds[op.pred_begin + k];
        put_varint(col[kOpPredActor], actor_map[id_actor(p)]);
        put_svarint(col[kOpPredCtr], static_cast<std::int64_t>(ctr - id_counter(p)));
      }
      switch (op.tag) {
        case Tag::Character:
          text::append_utf8(col[kOpStr], static_cast<char32_t>(op.payload));
          break;
        case Tag::Str:
        case Tag::Bytes: {
          std::string_view s = strings[op.payload];
          put_varint(col[kOpVal], s.size());
          append_str(s);
          break;
        }
        default:
          put_payload(col[kOpVal], strings, op.tag, op.payload);
      }
      ++op_total;
    };
    // Character inserts each after the one before (typed, or runs) are one record: its
    // action flagged as a run when it holds more than one character, then its character count
    // and their text. Records follow from the ops alone, however they are split in memory.
    Op last;                // the op before (a copy: the block it was read in may be gone)
    bool in_run = false;    // `last` is in the run being written
    std::uint64_t run = 0;  // characters in it so far
    auto end_run = [&] {
      if (!in_run) return;
      col[kOpAction].push_back(static_cast<char>(static_cast<std::uint8_t>(Action::Put) |
                                                 kActInsert | (run > 1 ? kActRun : 0)));
      if (run > 1) put_varint(col[kOpVal], run);
      op_total += run;
      in_run = false;
    };
    auto add_text = [&](const Op& op) {
      if (op.tag == Tag::Run) {
        append_str(strings[op.payload]);
      } else {
        text::append_utf8(col[kOpStr], static_cast<char32_t>(op.payload));
      }
      run += op_length(op);
      last = op;
    };
    std::size_t k = 0;  // the next op of c.ops
    for (std::uint64_t ctr = h.start_op; ctr < h.start_op + n_ops;) {
      // Packed ops are read a block at a time, so a change of a million ops never sits unpacked.
      if (packed && k == c.ops.size()) {
        k = 0;
        c.ops.clear();
        c.preds.clear();
        packed->append(c.ops, c.preds, 4096);
      }
      const Op& op = c.ops[k++];
      if (in_run && continues_text(last, op)) {
        add_text(op);
        ctr += op_length(op);
        continue;
      }
      end_run();
      if (starts_text(op)) {
        col[kOpTag].push_back(static_cast<char>(Tag::Character));
        put_varint(col[kOpObjActor], actor_map[id_actor(op.obj)] + 1);
        put_svarint(col[kOpObjCtr], static_cast<std::int64_t>(id_counter(op.obj) - prev_obj_ctr));
        prev_obj_ctr = id_counter(op.obj);
        put_varint(col[kOpKey], 0);
        put_ref(kOpRefActor, kOpRefCtr, predicted_ref(true, ctr, prev_target), op.ref);
        in_run = true;
        run = 0;
        add_text(op);
        ctr += op_length(op);
        continue;
      }
      put_op(op, ctr++);
    }
    end_run();
  }

  std::string head;
  put_varint(head, used_actors.size());
  for (auto a : used_actors) put_bytes(head, actors[a]);
  put_varint(head, used_keys.size());
  for (auto k : used_keys) put_bytes(head, keys[k]);
  put_varint(head, in.count);
  put_varint(head, op_total);
  put_varint(head, kColumnCount);
  auto column_size = [&](std::size_t i) {
    return col[i].size() + (i == kOpStr ? borrowed_bytes : 0);
  };
  // Calls part(bytes) for each piece of column i in order.
  auto for_each_part = [&](std::size_t i, auto&& part) {
    if (i != kOpStr || borrowed.empty()) return part(std::string_view(col[i]));
    std::size_t from = 0;
    for (const Borrowed& b : borrowed) {
      if (!part(std::string_view(col[i]).substr(from, b.at - from)) || !part(b.bytes))
        return false;
      from = b.at;
    }
    return part(std::string_view(col[i]).substr(from));
  };
  for (std::size_t i = 0; i < kColumnCount; ++i) put_varint(head, column_size(i));
  std::size_t body_size = head.size();
  for (std::size_t i = 0; i < kColumnCount; ++i) body_size += column_size(i);

  Bytes out(kMagic, kMagic + 5);
  out.push_back(kFormatVersion);
  auto append_raw = [&] {
    out.push_back(0);
    out.insert(out.end(), head.begin(), head.end());
    out.reserve(out.size() + body_size);
    for (std::size_t i = 0; i < kColumnCount; ++i)
      for_each_part(i, [&](std::string_view part) {
        out.insert(out.end(), part.begin(), part.end());
        return true;
      });
    return out;
  };
  if (body_size <= kCompressAbove) return append_raw();
  // The parts go through the compressor one after the other (no copy of the whole body). Table
  // sizes are fixed, so the output does not depend on the machine, and the compressor's memory
  // stays small (about 1.5 MiB) whatever the document's size. The context is kept for the
  // thread's next save: a new one would fault in its tables again. Reset, it compresses exactly
  // as a new one.
  thread_local std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(),
                                                                          &ZSTD_freeCCtx);
  const std::size_t frame_at = out.size() + 1;
  bool ok = cctx != nullptr &&
            !ZSTD_isError(ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters));
  if (ok) {
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel,
                           body_size > kLargeBody ? kZstdLevelLarge : kZstdLevel);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, kZstdWindowLog);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_hashLog, 17);
    ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_chainLog, 17);
    ZSTD_CCtx_setPledgedSrcSize(cctx.get(), body_size);
    out.push_back(kFlagZstd);
  }
  // Compressed straight into `out`, which is reserved for the worst case and grows a step at a
  // time as the frame fills it: only the pages the compressed bytes take are touched, once (a
  // scratch frame copied into `out` touched twice as many, and fresh pages are what a big save
  // pays for most).
  const std::size_t bound = ZSTD_compressBound(body_size);
  out.reserve(frame_at + bound);
  constexpr std::size_t kGrowStep = std::size_t{256} << 10;
  ZSTD_outBuffer dst{nullptr, 0, 0};
  auto grow = [&] {
    const std::size_t room = out.size() - frame_at;
    if (room >= bound) return false;
    out.resize(frame_at + std::min(bound, room + kGrowStep));
    dst.dst = out.data() + frame_at;
    dst.size = out.size() - frame_at;
    return true;
  };
  auto feed = [&](std::string_view part, ZSTD_EndDirective mode) {
    ZSTD_inBuffer src{part.data(), part.size(), 0};
    for (;;) {
      if (dst.pos == dst.size && !grow()) return false;
      std::size_t r = ZSTD_compressStream2(cctx.get(), &dst, &src, mode);
      if (ZSTD_isError(r)) return false;
      if (mode == ZSTD_e_end ? r == 0 : src.pos == src.size) return true;
    }
  };
  ok = ok && feed(head, ZSTD_e_continue);
  for (std::size_t i = 0; ok && i < kColumnCount; ++i)
    ok = for_each_part(i, [&](std::string_view part) { return feed(part, ZSTD_e_continue); });
  ok = ok && feed({}, ZSTD_e_end);
  if (!ok) {
    // Cannot happen with room for the worst case; fall back to the raw body.
    out.resize(frame_at - 1);
    return append_raw();
  }
  out.resize(frame_at + dst.pos);
  return out;
}

namespace {

// Moves `at` past `n` UTF-8 encoded scalars (minimal form) before `end`; false when there are
// fewer or one is malformed. ASCII goes eight bytes at a time.
bool skip_scalars(const char*& at, const char* end, std::uint64_t n) {
  while (n > 0) {
    if (n >= 8 && end - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, at, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        at += 8;
        n -= 8;
        continue;
      }
    }
    if (!text::next_scalar_checked(at, end)) return false;
    --n;
  }
  return true;
}

Result<ByteBuffer> decompress(std::span<const std::uint8_t> in, std::uint64_t max_body) {
  const std::size_t frame = ZSTD_findFrameCompressedSize(in.data(), in.size());
  if (ZSTD_isError(frame))
    return fail(std::string("corrupt compressed data: ") + ZSTD_getErrorName(frame));
  if (frame != in.size()) return fail("bytes after the compressed data");
  const unsigned long long size = ZSTD_getFrameContentSize(in.data(), in.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return fail("corrupt compressed data");
  if (size == ZSTD_CONTENTSIZE_UNKNOWN) return fail("compressed data without its size");
  if (size > kMaxBody) return fail("document too large");
  if (size > max_body)
    return fail("the document is past the load limit max_bytes (" + std::to_string(max_body) +
                " bytes decompressed; it holds " + std::to_string(size) + ")");
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!dctx) return fail("out of memory");
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, kZstdWindowLog);
  ByteBuffer out;
  // A size in line with the input is decoded in one go into a buffer of exactly that size. A
  // claimed size far beyond what the input could hold is not trusted: the buffer then grows only
  // as output appears.
  if (size <= std::max<std::size_t>(std::size_t{1} << 20, in.size() * 256)) {
    out.resize_for_overwrite(size);
    std::size_t n = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), in.data(), in.size());
    if (ZSTD_isError(n))
      return fail(std::string("corrupt compressed data: ") + ZSTD_getErrorName(n));
    if (n != size) return fail("truncated compressed data");
    return out;
  }
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  out.resize(std::size_t{1} << 20);
  std::size_t produced = 0;
  for (;;) {
    ZSTD_outBuffer dst{out.data(), out.size(), produced};
    std::size_t r = ZSTD_decompressStream(dctx.get(), &dst, &src);
    produced = dst.pos;
    if (ZSTD_isError(r))
      return fail(std::string("corrupt compressed data: ") + ZSTD_getErrorName(r));
    if (r == 0) break;
    if (dst.pos == dst.size) {
      if (out.size() >= size) return fail("more data than the compressed frame declares");
      out.resize(std::min<std::size_t>(out.size() * 2, size));
    } else if (src.pos == src.size) {
      return fail("truncated compressed data");
    }
  }
  if (produced != size) return fail("truncated compressed data");
  out.resize(produced);
  return out;
}

}  // namespace

Result<void> ChangeReader::open(std::span<const std::uint8_t> bytes, std::uint64_t max_body,
                                std::uint64_t max_ops) {
  if (bytes.size() < 7 || std::memcmp(bytes.data(), kMagic, 5) != 0)
    return fail("not a CRDT document (bad magic)");
  if (bytes[5] != kFormatVersion && bytes[5] != kFormatVersionWithoutHashVersions &&
      bytes[5] != kFormatVersionWithoutRuns)
    return fail("unsupported CRDT format version " + std::to_string(bytes[5]));
  runs_ = bytes[5] != kFormatVersionWithoutRuns;
  hash_versions_ = bytes[5] == kFormatVersion;
  // Versions before 4 have no column of hash versions (the last one).
  const std::size_t n_columns = hash_versions_ ? kColumnCount : kColumnCount - 1;
  std::string_view body;
  if (bytes[6] == kFlagZstd) {
    PELM_ASSIGN(owned_, decompress(bytes.subspan(7), max_body));
    body = std::string_view(reinterpret_cast<const char*>(owned_.data()), owned_.size());
  } else if (bytes[6] == 0) {
    body = std::string_view(reinterpret_cast<const char*>(bytes.data()) + 7, bytes.size() - 7);
    if (body.size() > max_body)
      return fail("the document is past the load limit max_bytes (" + std::to_string(max_body) +
                  " bytes)");
  } else {
    return fail("unknown CRDT format flags");
  }

  ByteReader r{reinterpret_cast<const std::uint8_t*>(body.data()),
               reinterpret_cast<const std::uint8_t*>(body.data()) + body.size()};
  auto read_table = [&](std::vector<std::string>& table, std::size_t max,
                        bool utf8) -> Result<void> {
    std::uint64_t n = r.varint();
    if (r.bad || n > r.remaining() || n > max) return fail("bad table size");
    table.reserve(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      std::string_view s = r.bytes();
      if (r.bad) return fail("truncated table");
      if (utf8 && !text::is_valid_utf8(s)) return fail("key is not UTF-8");
      if (!table.empty() && !(table.back() < s)) return fail("table not in canonical order");
      table.emplace_back(s);
    }
    return {};
  };
  PELM_TRY_CTX(read_table(actors_, kMaxActors, false), "actors");
  for (const auto& a : actors_)
    if (a.empty()) return fail("empty actor id");
  PELM_TRY_CTX(read_table(keys_, kNoKey - 1, true), "keys");
  n_changes_ = r.varint();
  n_ops_ = r.varint();
  std::uint64_t n_cols = r.varint();
  if (r.bad || n_cols != n_columns) return fail("bad column header");
  if (n_ops_ > max_ops)
    return fail("the document is past the load limit max_ops (" + std::to_string(max_ops) +
                " operations; it holds " + std::to_string(n_ops_) + ")");
  std::array<std::uint64_t, kColumnCount> lens{};
  for (std::size_t i = 0; i < n_columns; ++i) lens[i] = r.varint();
  if (r.bad) return fail("truncated column header");
  cols_.fill(ByteReader{});
  for (std::size_t i = 0; i < n_columns; ++i) {
    if (lens[i] > r.remaining()) return fail("column longer than the data");
    cols_[i] = ByteReader{r.p, r.p + lens[i]};
    cols_[i].also_bad = &bad_;
    r.p += lens[i];
  }
  if (!r.done()) return fail("bytes after the last column");
  // Every change and op takes at least one byte in its first column, but for the characters of
  // a run after the first, which take at least one in the value bytes.
  const std::size_t op_bytes =
      cols_[kOpAction].remaining() + (runs_ ? cols_[kOpStr].remaining() : 0);
  if (n_changes_ > cols_[kChActor].remaining() || n_ops_ > op_bytes)
    return fail("counts exceed the data");
  last_seq_.assign(actors_.size(), 0);
  open_ = true;
  return {};
}

Result<void> ChangeReader::open_like(const ChangeReader& first) {
  if (!first.open_ || first.changes_read_ != 0) return fail("no change set to read again");
  actors_ = first.actors_;
  keys_ = first.keys_;
  n_changes_ = first.n_changes_;
  n_ops_ = first.n_ops_;
  ops_read_ = changes_read_ = 0;
  bad_ = false;
  cols_ = first.cols_;
  for (auto& col : cols_) col.also_bad = &bad_;
  runs_ = first.runs_;
  hash_versions_ = first.hash_versions_;
  last_seq_.assign(actors_.size(), 0);
  prev_end_ = prev_obj_ctr_ = prev_target_ = 0;
  prev_time_ = 0;
  object_limits_ = first.object_limits_;
  objects_ = 0;
  object_depth_ = IdMap();
  open_ = true;
  return {};
}

namespace {
// Copied into each op's slot: a few vector stores, where the compiler zeroes a fresh op with
// a string instruction that is slow to start.
constexpr Op kBlankOp{};
}  // namespace

Result<void> ChangeReader::next(ReadChange& out) {
  auto& c = cols_;
  const std::size_t n_actors = actors_.size();
  auto read_ref = [&](Column ca, Column cc, std::uint64_t predicted)
                      __attribute__((always_inline)) -> std::uint64_t {
    std::uint64_t a = c[ca].varint();
    if (a == 0) return 0;
    if (a > n_actors) {
      c[ca].set_bad();
      return 0;
    }
    std::uint64_t ctr = predicted - static_cast<std::uint64_t>(c[cc].svarint());
    if (ctr == 0 || ctr > kMaxCounter) {
      c[cc].set_bad();
      return 0;
    }
    return make_id(ctr, static_cast<std::uint32_t>(a - 1));
  };
  auto any_bad = [&] { return bad_; };
  const std::uint64_t ci = changes_read_++;
  ChangeHeader& ch = out.header;
  out.dep_back.clear();
  out.dep_hashes.clear();
  out.ops.clear();
  out.preds.clear();
  out.strings.clear();
  std::uint64_t a = c[kChActor].varint();
  if (a >= n_actors) return fail("change names an unknown actor");
  ch.actor = static_cast<std::uint32_t>(a);
  std::uint64_t seq_delta = c[kChSeq].varint();
  if (seq_delta >= kMaxCounter) return fail("bad sequence number");
  ch.seq = last_seq_[a] + seq_delta + 1;
  last_seq_[a] = ch.seq;
  ch.start_op = prev_end_ + static_cast<std::uint64_t>(c[kChStart].svarint());
  ch.time_ms = static_cast<std::int64_t>(static_cast<std::uint64_t>(prev_time_) +
                                         static_cast<std::uint64_t>(c[kChTime].svarint()));
  prev_time_ = ch.time_ms;
  ch.message.reset();
  std::uint64_t msg = c[kChMsg].varint();
  if (msg > 0) {
    std::string_view m = c[kChMsgText].take(msg - 1);
    if (c[kChMsgText].bad || !text::is_valid_utf8(m)) return fail("bad change message");
    ch.message = m;
  }
  std::uint64_t n_deps = c[kChNDeps].varint();
  if (n_deps > c[kChDeps].remaining()) return fail("bad dependency count");
  for (std::uint64_t k = 0; k < n_deps; ++k) {
    std::uint64_t d = c[kChDeps].varint();
    if (d == 0) {
      std::string_view raw = c[kChDepHash].take(32);
      if (c[kChDepHash].bad) return fail("truncated dependency hash");
      ChangeHash h;
      std::memcpy(h.bytes.data(), raw.data(), 32);
      out.dep_hashes.push_back(h);
    } else if (d > ci) {
      return fail("dependency outside the change set");
    }
    out.dep_back.push_back(d);
  }
  std::uint64_t nops = c[kChNOps].varint();
  if (nops > n_ops_ - ops_read_) return fail("more ops than the set declares");
  ch.hash_version = kHashPerChar;
  if (hash_versions_) {
    const std::uint64_t v = c[kChHashVersion].varint();
    if (c[kChHashVersion].bad) return fail("truncated change columns");
    if (v != kHashPerChar && v != kHashRuns)
      return fail("unknown change hash version " + std::to_string(v));
    ch.hash_version = static_cast<std::uint8_t>(v);
  }
  if (ch.start_op == 0 || ch.start_op > kMaxCounter || nops > kMaxCounter - ch.start_op + 1)
    return fail("bad op counter");
  prev_end_ = ch.start_op + nops;
  ops_read_ += nops;
  // At most an op per byte of the action column.
  out.ops.reserve(std::min<std::uint64_t>(nops, c[kOpAction].remaining()));
  // The value bytes of the last character op read, and of the op being read.
  const char *run_char_begin = nullptr, *run_char_end = nullptr;
  const char *char_begin = nullptr, *char_end = nullptr;
  for (std::uint64_t i = 0; i < nops; ++i) {
    std::uint64_t ctr = ch.start_op + i;
    // Built in its slot: most changes hold one op, and a copy of an op costs about as much as
    // reading one. A character that continues the run before it is taken back out below, and
    // an op refused part way is not left behind.
    Op& op = out.ops.emplace_back(kBlankOp);
    struct Unfinished {
      decltype(out.ops)& ops;
      bool kept = false;
      ~Unfinished() {
        if (!kept) ops.pop_back();
      }
    } unfinished{out.ops};
    op.id = make_id(ctr, ch.actor);
    char_begin = char_end = nullptr;
    std::uint8_t act = c[kOpAction].byte();
    if ((act & 7) > kMaxAction || ((act & kActRun) && !runs_)) return fail("bad op action");
    const bool run = (act & kActRun) != 0;
    op.action = static_cast<Action>(act & 7);
    op.insert = (act & kActInsert) != 0;
    op.flags = (act >> 4) & 3;
    const bool pred_is_ref = (act & kActPredIsRef) != 0;
    if (pred_is_ref && op.insert) return fail("bad op action");
    if (has_tag(op.action)) {
      std::uint8_t tag = c[kOpTag].byte();
      if (tag > kMaxWireTag) return fail("bad value type");
      op.tag = static_cast<Tag>(tag);
    }
    if (run && (op.action != Action::Put || !op.insert || op.tag != Tag::Character))
      return fail("bad op action");
    std::uint64_t oa = c[kOpObjActor].varint();
    if (oa > n_actors) return fail("op names an unknown actor");
    if (oa > 0) {
      std::uint64_t octr = prev_obj_ctr_ + static_cast<std::uint64_t>(c[kOpObjCtr].svarint());
      if (octr == 0 || octr > kMaxCounter) return fail("bad object id");
      prev_obj_ctr_ = octr;
      op.obj = make_id(octr, static_cast<std::uint32_t>(oa - 1));
    }
    if (object_limits_ && (op.action == Action::MakeMap || op.action == Action::MakeList ||
                           op.action == Action::MakeText)) {
      // An unknown parent fails when the op applies; counted here as the root.
      const std::uint32_t* above = op.obj ? object_depth_.find(op.obj) : nullptr;
      const std::uint32_t depth = above ? *above + 1 : 1;
      if (depth > object_limits_->max_depth)
        return fail("the document is past the load limit max_depth (objects nested " +
                    std::to_string(object_limits_->max_depth) + " deep)");
      if (++objects_ > object_limits_->max_objects)
        return fail("the document is past the load limit max_objects (" +
                    std::to_string(object_limits_->max_objects) + " objects)");
      object_depth_.put(op.id, depth);
    }
    std::uint64_t key = c[kOpKey].varint();
    if (key > keys_.size()) return fail("op names an unknown key");
    op.key = key == 0 ? kNoKey : static_cast<std::uint32_t>(key - 1);
    op.ref = read_ref(kOpRefActor, kOpRefCtr, predicted_ref(op.insert, ctr, prev_target_));
    if (!op.insert && op.ref) prev_target_ = id_counter(op.ref);
    if (op.action == Action::Mark) op.ref2 = read_ref(kOpRef2Actor, kOpRef2Ctr, ctr);
    op.pred_begin = static_cast<std::uint32_t>(out.preds.size());
    std::uint64_t np = 0;
    if (pred_is_ref) {
      if (op.ref == 0) return fail("predecessor names no element");
      out.preds.push_back(op.ref);
      op.pred_count = 1;
    } else if (!op.insert) {
      np = c[kOpNPred].varint();
      if (np > c[kOpPredActor].remaining()) return fail("bad predecessor count");
      op.pred_count = static_cast<std::uint32_t>(np);
    }
    for (std::uint64_t k = 0; k < np; ++k) {
      std::uint64_t pa = c[kOpPredActor].varint();
      std::uint64_t pctr = ctr - static_cast<std::uint64_t>(c[kOpPredCtr].svarint());
      if (pa >= n_actors || pctr == 0 || pctr > kMaxCounter) return fail("bad predecessor");
      out.preds.push_back(make_id(pctr, static_cast<std::uint32_t>(pa)));
    }
    switch (op.tag) {
      case Tag::Int:
      case Tag::Counter:
        op.payload = static_cast<std::uint64_t>(c[kOpVal].svarint());
        break;
      case Tag::Uint:
        op.payload = c[kOpVal].varint();
        break;
      case Tag::F64: {
        std::string_view raw = c[kOpVal].take(8);
        for (std::size_t b = 0; b < raw.size(); ++b)
          op.payload |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(raw[b])) << (8 * b);
        break;
      }
      case Tag::Str:
      case Tag::Bytes: {
        std::string_view s = c[kOpStr].take(c[kOpVal].varint());
        if (op.tag == Tag::Str && !text::is_valid_utf8(s)) return fail("string is not UTF-8");
        op.payload = out.strings.size();
        out.strings.push_back(s);
        break;
      }
      case Tag::Character: {
        if (run) {
          // Its character count, then that many UTF-8 encoded scalars, minimal form.
          const std::uint64_t n = c[kOpVal].varint();
          if (n < 2 || n > nops - i) return fail("bad run length");
          ByteReader& s = c[kOpStr];
          const auto* at = reinterpret_cast<const char*>(s.p);
          if (!skip_scalars(at, reinterpret_cast<const char*>(s.end), n))
            return fail("bad character");
          op.tag = Tag::Run;
          op.ref2 = n;
          op.payload = out.strings.size();
          out.strings.emplace_back(
              reinterpret_cast<const char*>(s.p),
              static_cast<std::size_t>(at - reinterpret_cast<const char*>(s.p)));
          s.p = reinterpret_cast<const std::uint8_t*>(at);
          i += n - 1;
          break;
        }
        // One UTF-8 encoded scalar, minimal form (mostly one byte: typed text).
        ByteReader& s = c[kOpStr];
        const auto* at = reinterpret_cast<const char*>(s.p);
        char_begin = at;
        if (s.p != s.end && *s.p < 0x80) [[likely]] {
          op.payload = *s.p++;
        } else {
          const auto scalar =
              text::next_scalar_checked(at, reinterpret_cast<const char*>(s.end));
          if (!scalar) return fail("bad character");
          s.p = reinterpret_cast<const std::uint8_t*>(at);
          op.payload = *scalar;
        }
        char_end = reinterpret_cast<const char*>(s.p);
        break;
      }
      default:
        break;
    }
    // Characters typed or pasted one after the other become one run, its text a view of the
    // value bytes (theirs are consecutive there).
    if (op.tag == Tag::Character && out.ops.size() > 1 &&
        continues_text(out.ops[out.ops.size() - 2], op)) {
      Op& run = out.ops[out.ops.size() - 2];
      if (run.tag == Tag::Character && run_char_end == char_begin) {
        run.tag = Tag::Run;
        run.ref2 = 2;
        run.payload = out.strings.size();
        out.strings.emplace_back(run_char_begin,
                                 static_cast<std::size_t>(char_end - run_char_begin));
        continue;
      }
      if (run.tag == Tag::Run) {
        std::string_view& t = out.strings[run.payload];
        if (t.data() + t.size() == char_begin) {
          ++run.ref2;
          t = std::string_view(t.data(), static_cast<std::size_t>(char_end - t.data()));
          continue;
        }
      }
    }
    run_char_begin = char_begin;
    run_char_end = char_end;
    // A read past a column's end gives zeros and marks the column; checked once per change.
    unfinished.kept = true;
  }
  if (any_bad()) return fail("truncated or malformed change or op columns");
  return {};
}

Result<void> ChangeReader::finish() const {
  if (ops_read_ != n_ops_) return fail("op count mismatch");
  for (const auto& col : cols_)
    if (!col.done()) return fail("unread bytes in a column");
  return {};
}

Result<DecodedSet> decode_set(std::span<const std::uint8_t> bytes) {
  ChangeReader reader;
  PELM_TRY(reader.open(bytes));
  DecodedSet set;
  set.actors = reader.actors();
  set.keys = reader.keys();
  set.changes.reserve(reader.change_count());
  ReadChange rc;
  ByteBuffer scratch;
  PrefixStates prefixes;
  std::vector<ChangeHash> dep_hashes;
  for (std::uint64_t ci = 0; ci < reader.change_count(); ++ci) {
    PELM_TRY(reader.next(rc));
    DecodedChange ch;
    ch.actor = rc.header.actor;
    ch.seq = rc.header.seq;
    ch.start_op = rc.header.start_op;
    ch.time_ms = rc.header.time_ms;
    ch.hash_version = rc.header.hash_version;
    if (rc.header.message) {
      ch.message = static_cast<std::int32_t>(set.messages.size());
      set.messages.emplace_back(*rc.header.message);
    }
    dep_hashes.clear();
    std::size_t external = 0;
    for (auto d : rc.dep_back)
      dep_hashes.push_back(d == 0 ? rc.dep_hashes[external++] : set.changes[ci - d].hash);
    ch.dep_begin = static_cast<std::uint32_t>(set.deps.size());
    ch.dep_count = static_cast<std::uint32_t>(dep_hashes.size());
    set.deps.insert(set.deps.end(), dep_hashes.begin(), dep_hashes.end());
    ch.hash = hash_change(Names{&set.actors, &set.keys, StringTable{nullptr, rc.strings.data()}},
                          rc.header, dep_hashes, rc.ops, rc.preds, scratch, &prefixes);
    ch.op_begin = static_cast<std::uint32_t>(set.ops.size());
    ch.op_count = static_cast<std::uint32_t>(rc.ops.size());
    const auto pred_base = static_cast<std::uint32_t>(set.preds.size());
    set.preds.insert(set.preds.end(), rc.preds.begin(), rc.preds.end());
    for (Op op : rc.ops) {
      op.pred_begin += pred_base;
      if (op.tag == Tag::Str || op.tag == Tag::Bytes || op.tag == Tag::Run) {
        set.strings.emplace_back(rc.strings[op.payload]);
        op.payload = set.strings.size() - 1;
      }
      set.ops.push_back(op);
    }
    set.changes.push_back(ch);
  }
  PELM_TRY(reader.finish());
  return set;
}

}  // namespace pelm::crdt::detail
