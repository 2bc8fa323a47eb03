// The ops of committed changes, packed into a byte arena.
//
// The change's op count (uvar: counters, a run's characters each counted), then per op: a byte
// of action | insert << 3 | anchor flags << 4 | same object as the previous op << 6 | "the one
// predecessor is the reference" << 7; a byte of value type | key << 4 | end anchor << 5 |
// predecessor list << 7; then, as flagged, the object (uvar actor + 1, uvar counter; 0 = the
// root), the key, the reference and end anchor (uvar actor + 1, 0 = none, then svar op counter
// − counter), the predecessors (uvar count, then uvar actor and svar op counter − counter each)
// and the value (int/counter svar, uint/character uvar, f64 8 bytes, string/bytes uvar index
// into the document's strings, a run uvar index of its text and uvar character count). A typed
// character costs 4–5 bytes, a pasted run a few bytes whatever its length.
#include <algorithm>
#include <cstring>

#include "engine.hpp"

namespace pelm::crdt::detail {

namespace {

constexpr std::uint8_t kSameObj = 1 << 6;
constexpr std::uint8_t kPredIsRef = 1 << 7;
constexpr std::uint8_t kHasKey = 1 << 4;
constexpr std::uint8_t kHasRef2 = 1 << 5;
constexpr std::uint8_t kHasPreds = 1 << 7;

// Writes through a raw pointer into room the caller has made.
inline void put_uvar(std::uint8_t*& w, std::uint64_t v) {
  while (v >= 0x80) {
    *w++ = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  *w++ = static_cast<std::uint8_t>(v);
}
inline void put_svar(std::uint8_t*& w, std::int64_t v) {
  put_uvar(w, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
inline std::uint64_t get_uvar(const std::uint8_t*& p) {
  std::uint64_t v = 0;
  for (int shift = 0;; shift += 7) {
    std::uint8_t b = *p++;
    v |= static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
}
inline std::int64_t get_svar(const std::uint8_t*& p) {
  std::uint64_t v = get_uvar(p);
  return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

inline void put_ref(std::uint8_t*& w, std::uint64_t ctr, std::uint64_t id) {
  if (id == 0) {
    *w++ = 0;
    return;
  }
  put_uvar(w, id_actor(id) + 1);
  put_svar(w, static_cast<std::int64_t>(ctr - id_counter(id)));
}
inline std::uint64_t get_ref(const std::uint8_t*& p, std::uint64_t ctr) {
  std::uint64_t a = get_uvar(p);
  if (a == 0) return 0;
  std::uint64_t counter = ctr - static_cast<std::uint64_t>(get_svar(p));
  return make_id(counter, static_cast<std::uint32_t>(a - 1));
}

}  // namespace

void pack_ops(ByteBuffer& out, std::uint64_t start_op, const OpSpan& ops,
              const PredSpan& preds) {
  // Room for the count, then for each op in turn: at most 2 bytes of flags, 10 per varint and
  // 20 per id.
  std::size_t used = out.size();
  std::uint8_t* w = nullptr;
  auto room = [&](std::size_t bytes) {
    if (w) used = static_cast<std::size_t>(w - out.data());
    out.resize_for_overwrite(used + bytes);
    w = out.data() + used;
  };
  room(10);
  put_uvar(w, op_counters(ops));
  std::uint64_t prev_obj = 0;
  std::uint64_t ctr = start_op;  // the counter of ops[i]
  for (std::size_t i = 0; i < ops.size(); ctr += op_length(ops[i]), ++i) {
    const Op& op = ops[i];
    if (continues_text_run(ops, i) && op.tag == Tag::Character) {
      // Typed characters: what the general case below writes for them.
      for (; i < ops.size() && continues_text_run(ops, i) && ops[i].tag == Tag::Character;
           ++i, ++ctr) {
        room(32);
        *w++ = static_cast<std::uint8_t>(Action::Put) | 8 | kSameObj;
        *w++ = static_cast<std::uint8_t>(Tag::Character);
        put_ref(w, ctr, ops[i].ref);
        put_uvar(w, ops[i].payload);
      }
      --i;
      --ctr;
      continue;
    }
    room(2 + 20 + 10 + 20 + 20 + 10 + 20 * std::size_t{op.pred_count} + 20);
    const bool pred_is_ref = op.pred_count == 1 && op.ref != 0 && preds[op.pred_begin] == op.ref;
    std::uint8_t b0 = static_cast<std::uint8_t>(static_cast<std::uint8_t>(op.action) |
                                                (op.insert ? 8 : 0) | (op.flags << 4));
    if (op.obj == prev_obj) b0 |= kSameObj;
    if (pred_is_ref) b0 |= kPredIsRef;
    std::uint8_t b1 = static_cast<std::uint8_t>(op.tag);
    if (op.key != kNoKey) b1 |= kHasKey;
    if (op.ref2 != 0 && op.tag != Tag::Run) b1 |= kHasRef2;
    if (!pred_is_ref && op.pred_count) b1 |= kHasPreds;
    *w++ = b0;
    *w++ = b1;
    if (op.obj != prev_obj) {
      if (op.obj == 0) {
        *w++ = 0;
      } else {
        put_uvar(w, id_actor(op.obj) + 1);
        put_uvar(w, id_counter(op.obj));
      }
      prev_obj = op.obj;
    }
    if (op.key != kNoKey) put_uvar(w, op.key);
    put_ref(w, ctr, op.ref);
    if (b1 & kHasRef2) put_ref(w, ctr, op.ref2);
    if (!pred_is_ref && op.pred_count) {
      put_uvar(w, op.pred_count);
      for (std::uint32_t k = 0; k < op.pred_count; ++k) put_ref(w, ctr, preds[op.pred_begin + k]);
    }
    switch (op.tag) {
      case Tag::Int:
      case Tag::Counter:
        put_svar(w, static_cast<std::int64_t>(op.payload));
        break;
      case Tag::Uint:
      case Tag::Character:
      case Tag::Str:
      case Tag::Bytes:
        put_uvar(w, op.payload);
        break;
      case Tag::Run:
        put_uvar(w, op.payload);
        put_uvar(w, op.ref2);
        break;
      case Tag::F64:
        for (int b = 0; b < 8; ++b) *w++ = static_cast<std::uint8_t>(op.payload >> (8 * b));
        break;
      default:
        break;
    }
  }
  out.resize_for_overwrite(static_cast<std::size_t>(w - out.data()));
}

PackedOpReader::PackedOpReader(const std::uint8_t* packed, std::uint32_t actor,
                               std::uint64_t start_op)
    : p_(packed), actor_(actor), start_op_(start_op) {
  count_ = static_cast<std::uint32_t>(get_uvar(p_));
}

void unpack_ops(const std::uint8_t* p, std::uint32_t actor, std::uint64_t start_op,
                std::vector<Op>& ops, std::vector<std::uint64_t>& preds) {
  PackedOpReader reader(p, actor, start_op);
  reader.append(ops, preds, reader.count());
}

void PackedOpReader::append(std::vector<Op>& ops, std::vector<std::uint64_t>& preds,
                            std::size_t max) {
  // One change may hold a million ops (typing in one transaction): room for them at once, not
  // by doubling (runs take fewer records than counters, so this is an upper bound).
  const auto bound = static_cast<std::uint32_t>(std::min<std::size_t>(max, count_ - read_));
  if (ops.capacity() - ops.size() < bound)
    ops.reserve(std::max<std::size_t>(ops.size() + bound, 2 * ops.capacity()));
  const std::uint8_t* p = p_;
  const std::uint32_t actor = actor_;
  std::uint64_t prev_obj = prev_obj_;
  std::uint32_t i = read_;
  for (std::size_t records = 0; records < max && i < count_; ++records) {
    const std::uint64_t ctr = start_op_ + i;
    Op& op = ops.emplace_back();
    op.id = make_id(ctr, actor);
    const std::uint8_t b0 = *p++;
    const std::uint8_t b1 = *p++;
    op.action = static_cast<Action>(b0 & 7);
    op.insert = (b0 & 8) != 0;
    op.flags = (b0 >> 4) & 3;
    op.tag = static_cast<Tag>(b1 & 15);
    if (b0 & kSameObj) {
      op.obj = prev_obj;
    } else {
      std::uint64_t a = get_uvar(p);
      op.obj = a == 0 ? 0 : make_id(get_uvar(p), static_cast<std::uint32_t>(a - 1));
      prev_obj = op.obj;
    }
    if (b1 & kHasKey) op.key = static_cast<std::uint32_t>(get_uvar(p));
    op.ref = get_ref(p, ctr);
    if (b1 & kHasRef2) op.ref2 = get_ref(p, ctr);
    op.pred_begin = static_cast<std::uint32_t>(preds.size());
    if (b0 & kPredIsRef) {
      preds.push_back(op.ref);
      op.pred_count = 1;
    } else if (b1 & kHasPreds) {
      op.pred_count = static_cast<std::uint32_t>(get_uvar(p));
      for (std::uint32_t k = 0; k < op.pred_count; ++k) preds.push_back(get_ref(p, ctr));
    }
    switch (op.tag) {
      case Tag::Int:
      case Tag::Counter:
        op.payload = static_cast<std::uint64_t>(get_svar(p));
        break;
      case Tag::Uint:
      case Tag::Character:
      case Tag::Str:
      case Tag::Bytes:
        op.payload = get_uvar(p);
        break;
      case Tag::Run:
        op.payload = get_uvar(p);
        op.ref2 = get_uvar(p);
        break;
      case Tag::F64:
        for (int b = 0; b < 8; ++b) op.payload |= static_cast<std::uint64_t>(*p++) << (8 * b);
        break;
      default:
        break;
    }
    i += static_cast<std::uint32_t>(op_length(op));
  }
  p_ = p;
  prev_obj_ = prev_obj;
  read_ = i;
}

std::uint32_t scan_packed_names(const std::uint8_t* p, std::vector<char>& actor_seen,
                                std::vector<char>& key_seen) {
  const auto count = static_cast<std::uint32_t>(get_uvar(p));
  auto ref = [&] {
    const std::uint64_t a = get_uvar(p);
    if (a == 0) return;
    actor_seen[a - 1] = 1;
    get_svar(p);
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t b0 = *p++;
    const std::uint8_t b1 = *p++;
    if (!(b0 & kSameObj)) {
      const std::uint64_t a = get_uvar(p);
      if (a != 0) {
        actor_seen[a - 1] = 1;
        get_uvar(p);
      }
    }
    if (b1 & kHasKey) key_seen[get_uvar(p)] = 1;
    ref();
    if (b1 & kHasRef2) ref();
    if (!(b0 & kPredIsRef) && (b1 & kHasPreds))
      for (auto n = get_uvar(p); n > 0; --n) ref();
    switch (static_cast<Tag>(b1 & 15)) {
      case Tag::Int:
      case Tag::Counter:
      case Tag::Uint:
      case Tag::Character:
      case Tag::Str:
      case Tag::Bytes:
        get_uvar(p);
        break;
      case Tag::Run:
        get_uvar(p);
        i += static_cast<std::uint32_t>(get_uvar(p)) - 1;
        break;
      case Tag::F64:
        p += 8;
        break;
      default:
        break;
    }
  }
  return count;
}

}  // namespace pelm::crdt::detail
