// The RGA sequence of a list or text: runs of elements in chunks of at most kChunkMax runs, in
// document order, with visible counts per chunk, an index lookup cursor and an index from run
// start to chunk (see Seq).

#include <algorithm>
#include <limits>
#include <vector>

#include "impl.hpp"
#include "pelm/base/text.hpp"

namespace pelm::crdt {

namespace {

// Whether run `b` could be the rest of run `a`: the same actor's next counters, its characters
// (or registers) right after a's in the store.
bool adjacent(const Elem& a, const Elem& b) {
  if (b.id != a.id_at(a.len)) return false;
  if (a.bytes == 0) return b.bytes == 0 && b.value == a.value + a.len;
  return b.bytes != 0 && b.value == a.value + a.bytes;
}

// Whether run `b` continues run `a`: adjacent, and of the same visibility.
bool continues(const Elem& a, const Elem& b) { return a.visible == b.visible && adjacent(a, b); }

}  // namespace

void Document::Impl::split(Seq& s, std::size_t pos, std::size_t at) {
  const std::uint32_t cid = s.order[pos];
  const auto nid = static_cast<std::uint32_t>(s.chunks.size());
  s.chunks.emplace_back();
  Chunk& a = s.chunks[cid];
  Chunk& b = s.chunks[nid];
  const std::size_t size = a.elems.size();
  const bool move_head = at < size - at;
  const auto from = a.elems.begin() + static_cast<std::ptrdiff_t>(move_head ? 0 : at);
  const auto to = move_head ? a.elems.begin() + static_cast<std::ptrdiff_t>(at) : a.elems.end();
  b.elems.reserve(std::max<std::size_t>(8, static_cast<std::size_t>(to - from)));
  b.elems.assign(from, to);
  a.elems.erase(from, to);
  std::uint32_t moved_visible = 0;
  for (const Elem& e : b.elems) {
    s.where.put(e.id, nid);
    if (e.visible) moved_visible += e.len;
  }
  a.visible -= moved_visible;
  b.visible = moved_visible;
  // The new chunk goes before the old one when it took the head. Either way the visible count
  // before position `pos` is unchanged, so the cursor stays valid.
  s.order.insert(s.order.begin() + static_cast<std::ptrdiff_t>(pos) + (move_head ? 0 : 1), nid);
  s.order_pos.push_back(0);
  for (std::size_t i = pos; i < s.order.size(); ++i)
    s.order_pos[s.order[i]] = static_cast<std::uint32_t>(i);
  if (s.cur_pos > pos) ++s.cur_pos;
}

std::pair<std::size_t, std::size_t> Document::Impl::insert_at(Seq& s, std::size_t pos,
                                                              std::size_t off, const Elem& e) {
  if (s.chunks[s.order[pos]].elems.size() >= kChunkMax) {
    const std::size_t size = s.chunks[s.order[pos]].elems.size();
    const std::size_t at = off == size ? size : std::clamp(off, size / 4, size - size / 4);
    split(s, pos, at);
    // At the split point the run stays at the end of the left part, where the text typed
    // after it goes too.
    if (off > at || at == size) {
      ++pos;
      off -= at;
    }
  }
  const std::uint32_t cid = s.order[pos];
  Chunk& c = s.chunks[cid];
  // Chunks grow by doubling up to kChunkMax, so a chunk never holds more than it may use.
  if (c.elems.size() == c.elems.capacity())
    c.elems.reserve(std::min<std::size_t>(kChunkMax, std::max<std::size_t>(4, 2 * c.elems.size())));
  c.elems.insert(c.elems.begin() + static_cast<std::ptrdiff_t>(off), e);
  s.where.put(e.id, cid);
  s.total += e.len;
  if (e.visible) add_visible(s, pos, e.len);
  return {pos, off};
}

std::pair<std::size_t, std::size_t> Document::Impl::place(Seq& s, std::size_t pos,
                                                           std::size_t off, const Elem& e) {
  Chunk& c = s.chunks[s.order[pos]];
  if (off > 0 && continues(c.elems[off - 1], e)) {
    Elem& a = c.elems[off - 1];
    a.len += e.len;
    a.bytes += e.bytes;
    s.total += e.len;
    if (e.visible) add_visible(s, pos, e.len);
    --off;
  } else {
    std::tie(pos, off) = insert_at(s, pos, off, e);
  }
  s.last_id = e.id;
  s.last_chunk = s.order[pos];
  s.last_off = static_cast<std::uint32_t>(off);
  return {pos, off};
}

std::size_t Document::Impl::byte_offset_in(const Seq& s, const Elem& e, std::size_t k) {
  if (e.bytes == e.len) return k;  // ASCII
  const char* p = s.text.data() + e.value;
  return *text::byte_offset(std::string_view(p, e.bytes), k);
}

char32_t Document::Impl::char_at(const Seq& s, const Spot& at) {
  const Elem& e = elem_at(s, at);
  const char* p =
      s.text.data() + e.value + byte_offset_in(s, e, at.k);
  return text::next_scalar(p);
}

Spot Document::Impl::split_run(Seq& s, Spot at) {
  Elem& e = elem_at(s, at);
  Elem tail = e;
  tail.id = e.id_at(at.k);
  tail.len = static_cast<std::uint32_t>(e.len - at.k);
  if (e.bytes) {
    const auto b = static_cast<std::uint32_t>(byte_offset_in(s, e, at.k));
    tail.value = e.value + b;
    tail.bytes = e.bytes - b;
    e.bytes = b;
  } else {
    tail.value = e.value + static_cast<std::uint32_t>(at.k);
  }
  e.len = static_cast<std::uint32_t>(at.k);
  // insert_at counts the tail's elements again.
  s.total -= tail.len;
  if (tail.visible) add_visible(s, at.pos, -static_cast<std::int64_t>(tail.len));
  auto [pos, off] = insert_at(s, at.pos, at.off + 1, tail);
  return Spot{pos, off, 0};
}

std::pair<std::size_t, std::size_t> Document::Impl::before(const Seq& s, std::size_t pos,
                                                           std::size_t off) {
  while (off == 0) off = s.chunks[s.order[--pos]].elems.size();
  return {pos, off - 1};
}

void Document::Impl::join_around(Seq& s, std::size_t pos, std::size_t off) {
  auto& elems = s.chunks[s.order[pos]].elems;
  auto join_next = [&](std::size_t i) {
    Elem& a = elems[i];
    const Elem& b = elems[i + 1];
    a.len += b.len;
    a.bytes += b.bytes;
    s.where.erase(b.id);
    elems.erase(elems.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  };
  if (off + 1 < elems.size() && continues(elems[off], elems[off + 1])) join_next(off);
  if (off > 0 && continues(elems[off - 1], elems[off])) join_next(off - 1);
}

void Document::Impl::set_visible(Seq& s, Spot at, std::size_t n, bool visible) {
  auto& elems = s.chunks[s.order[at.pos]].elems;
  Elem& e = elems[at.off];
  const auto vis = static_cast<std::uint32_t>(visible);
  if (e.visible == vis) return;
  const auto delta = visible ? static_cast<std::int64_t>(n) : -static_cast<std::int64_t>(n);
  if (at.k == 0 && n == e.len) {  // the whole run
    e.visible = vis;
    add_visible(s, at.pos, delta);
    join_around(s, at.pos, at.off);
    return;
  }
  // An end of the run that the neighbouring run, already so, continues or is continued by
  // (a backspace after a backspace, a delete after a delete) moves over to it: no split.
  const auto n32 = static_cast<std::uint32_t>(n);
  if (at.k + n == e.len && at.off + 1 < elems.size() && elems[at.off + 1].visible == vis &&
      adjacent(e, elems[at.off + 1])) {
    Elem& next = elems[at.off + 1];
    const std::uint64_t old_first = next.id;
    const auto b = static_cast<std::uint32_t>(e.bytes ? byte_offset_in(s, e, at.k) : 0);
    next.id = e.id_at(at.k);
    next.len += n32;
    next.value = e.bytes ? e.value + b : e.value + static_cast<std::uint32_t>(at.k);
    next.bytes += e.bytes - b;
    e.len -= n32;
    e.bytes = b;
    s.where.rekey(old_first, next.id);
    add_visible(s, at.pos, delta);
    return;
  }
  if (at.k == 0 && at.off > 0 && elems[at.off - 1].visible == vis &&
      adjacent(elems[at.off - 1], e)) {
    Elem& prev = elems[at.off - 1];
    const std::uint64_t old_first = e.id;
    const auto b = static_cast<std::uint32_t>(e.bytes ? byte_offset_in(s, e, n) : 0);
    prev.len += n32;
    prev.bytes += b;
    e.id = e.id_at(n);
    e.len -= n32;
    e.value += e.bytes ? b : n32;
    e.bytes -= b;
    s.where.rekey(old_first, e.id);
    add_visible(s, at.pos, delta);
    return;
  }
  if (at.k > 0) at = split_run(s, at);
  if (n < elem_at(s, at).len) {
    const Spot tail = split_run(s, Spot{at.pos, at.off, n});
    std::tie(at.pos, at.off) = before(s, tail.pos, tail.off);
  }
  elem_at(s, at).visible = vis;
  add_visible(s, at.pos, delta);
  join_around(s, at.pos, at.off);
}

std::pair<std::size_t, std::size_t> Document::Impl::integrate(Seq& s, const Spot* ref,
                                                              const Elem& e) {
  std::size_t pos = 0, off = 0;
  if (ref) {
    const Elem& r = elem_at(s, *ref);
    if (ref->k + 1 < r.len) {
      // The reference is inside its run: the new run goes right after it unless the rest of
      // the run (greater ids from its next element on) was inserted concurrently after it too.
      if (!greater(r.id_at(ref->k + 1), e.id)) {
        const Spot tail = split_run(s, Spot{ref->pos, ref->off, ref->k + 1});
        return place(s, tail.pos, tail.off, e);
      }
    }
    pos = ref->pos;
    off = ref->off + 1;
  }
  for (;;) {
    const Chunk& c = s.chunks[s.order[pos]];
    if (off < c.elems.size()) {
      if (!greater(c.elems[off].id, e.id)) break;
      ++off;
    } else if (pos + 1 < s.order.size()) {
      ++pos;
      off = 0;
    } else {
      break;
    }
  }
  return place(s, pos, off, e);
}

Result<std::uint32_t> Document::Impl::store_text(Seq& s, std::string_view utf8) {
  const std::size_t at = s.text.size();
  if (utf8.size() > std::numeric_limits<std::uint32_t>::max() - at)
    return fail("text too long");
  reserve_text(s.text, at + utf8.size());
  if (utf8.size() >= (std::size_t{64} << 10)) prefault(s.text.data() + at, utf8.size());
  s.text.append(utf8);
  return static_cast<std::uint32_t>(at);
}

Result<Elem> Document::Impl::text_run(Seq& s, std::uint64_t first_id, std::string_view utf8,
                                      std::size_t n) {
  if (n == 0 || n > std::numeric_limits<std::uint32_t>::max()) return fail("bad run length");
  PELM_ASSIGN(auto at, store_text(s, utf8));
  return Elem{first_id, at, static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(utf8.size()),
              1};
}

Result<Elem> Document::Impl::text_char(Seq& s, std::uint64_t id, std::uint64_t code_point) {
  const std::size_t at = s.text.size();
  if (at > std::numeric_limits<std::uint32_t>::max() - 4) return fail("text too long");
  if (code_point < 0x80) {
    s.text.push_back(static_cast<char>(code_point));
  } else {
    std::string utf8;  // at most 4 bytes: no allocation
    text::append_utf8(utf8, static_cast<char32_t>(code_point));
    s.text.append(utf8);
  }
  return Elem{id, static_cast<std::uint32_t>(at), 1, static_cast<std::uint32_t>(s.text.size() - at),
              1};
}

std::optional<Spot> Document::Impl::locate(const Seq& s, std::uint64_t id) {
  if (id == 0) return std::nullopt;
  if (s.last_id != 0 && s.last_chunk < s.chunks.size()) {
    const auto& elems = s.chunks[s.last_chunk].elems;
    if (s.last_off < elems.size() && elems[s.last_off].holds(id))
      return Spot{s.order_pos[s.last_chunk], s.last_off, elems[s.last_off].offset_of(id)};
  }
  // Deletes and overwrites cluster: the run found last, or one next to it, often holds it.
  if (s.found_chunk < s.chunks.size()) {
    const auto& elems = s.chunks[s.found_chunk].elems;
    const std::size_t from = s.found_off > 0 ? s.found_off - 1 : 0;
    for (std::size_t i = from; i < std::min<std::size_t>(elems.size(), s.found_off + 2); ++i)
      if (elems[i].holds(id)) {
        s.found_off = static_cast<std::uint32_t>(i);
        return Spot{s.order_pos[s.found_chunk], i, elems[i].offset_of(id)};
      }
  }
  const std::uint32_t* cid = s.where.find(id);
  if (!cid) return std::nullopt;
  const auto& elems = s.chunks[*cid].elems;
  const std::size_t n = elems.size();
  // From just before the last run found in this chunk to the end, then the rest.
  std::size_t from = 0;
  if (*cid == s.found_chunk && s.found_off < n) from = s.found_off > 2 ? s.found_off - 2 : 0;
  auto found = [&](std::size_t i) {
    s.found_chunk = *cid;
    s.found_off = static_cast<std::uint32_t>(i);
    return Spot{s.order_pos[*cid], i, elems[i].offset_of(id)};
  };
  for (std::size_t i = from; i < n; ++i)
    if (elems[i].holds(id)) return found(i);
  for (std::size_t i = 0; i < from; ++i)
    if (elems[i].holds(id)) return found(i);
  return std::nullopt;
}

Spot Document::Impl::find_visible(const Seq& s, std::size_t index) {
  std::size_t pos = s.cur_pos, prefix = s.cur_prefix;
  if (pos >= s.order.size()) pos = prefix = 0;
  while (index < prefix) {
    --pos;
    prefix -= s.chunks[s.order[pos]].visible;
  }
  while (index >= prefix + s.chunks[s.order[pos]].visible) {
    prefix += s.chunks[s.order[pos]].visible;
    ++pos;
  }
  s.cur_pos = pos;
  s.cur_prefix = prefix;
  const auto& elems = s.chunks[s.order[pos]].elems;
  std::size_t k = index - prefix;
  for (std::size_t off = 0;; ++off) {
    const Elem& e = elems[off];
    if (!e.visible) continue;
    if (k < e.len) return Spot{pos, off, k};
    k -= e.len;
  }
}

void Document::Impl::remove_run(Seq& s, std::uint64_t first, std::uint64_t n) {
  std::uint64_t id = first;
  for (std::uint64_t left = n; left > 0;) {
    auto at = locate(s, id);
    if (!at) {  // not placed: nothing to remove
      id += std::uint64_t{1} << 16;
      --left;
      continue;
    }
    if (at->k > 0) at = split_run(s, *at);
    const Elem& r = elem_at(s, *at);
    const std::size_t take = std::min<std::uint64_t>(left, r.len);
    if (take < r.len) {
      const Spot tail = split_run(s, Spot{at->pos, at->off, take});
      std::tie(at->pos, at->off) = before(s, tail.pos, tail.off);
    }
    // Elements [id, id + take) are the run at `at` now.
    auto& elems = s.chunks[s.order[at->pos]].elems;
    const Elem e = elems[at->off];
    if (e.visible) add_visible(s, at->pos, -static_cast<std::int64_t>(e.len));
    s.total -= e.len;
    s.where.erase(e.id);
    elems.erase(elems.begin() + static_cast<std::ptrdiff_t>(at->off));
    // The undo of the last insert into a text gives its characters' bytes back.
    if (e.bytes && e.value + e.bytes == s.text.size()) s.text.resize(e.value);
    id = e.id_at(e.len);
    left -= e.len;
  }
  s.last_id = 0;
}

}  // namespace pelm::crdt
