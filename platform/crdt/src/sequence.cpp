// The RGA sequence of a list or text: elements in chunks of at most kChunkMax, in document order,
// with visible counts per chunk, an index lookup cursor and an element index (see Seq).

#include <algorithm>
#include <tuple>
#include <vector>

#include "impl.hpp"

namespace pelm::crdt {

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
    moved_visible += e.visible;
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
    // At the split point the element stays at the end of the left part, where the text
    // typed after it goes too.
    if (off > at || at == size) {
      ++pos;
      off -= at;
    }
  }
  Chunk& c = s.chunks[s.order[pos]];
  // Chunks grow by doubling up to kChunkMax, so a chunk never holds more than it may use.
  if (c.elems.size() == c.elems.capacity())
    c.elems.reserve(std::min<std::size_t>(kChunkMax, std::max<std::size_t>(8, 2 * c.elems.size())));
  c.elems.insert(c.elems.begin() + static_cast<std::ptrdiff_t>(off), e);
  s.where.put(e.id, s.order[pos]);
  ++s.total;
  if (e.visible) add_visible(s, pos, 1);
  s.last_id = e.id;
  s.last_chunk = s.order[pos];
  s.last_off = static_cast<std::uint32_t>(off);
  return {pos, off};
}

std::pair<std::size_t, std::size_t> Document::Impl::insert_run(Seq& s, std::size_t pos,
                                                               std::size_t off, const Elem* elems,
                                                               std::size_t n) {
  if (n <= 16) {
    // A few typed characters: one at a time, as typing fills chunks.
    for (std::size_t i = 0; i < n; ++i) {
      std::tie(pos, off) = insert_at(s, pos, off, elems[i]);
      ++off;
    }
    return {pos, off - 1};
  }
  const std::uint32_t cid = s.order[pos];
  std::uint32_t run_visible = 0;
  for (std::size_t i = 0; i < n; ++i) run_visible += elems[i].visible;
  // Index writes for consecutive elements with consecutive counters of one actor go in runs.
  auto index = [&s](const Elem* from, std::size_t count, std::uint32_t chunk) {
    for (std::size_t i = 0; i < count;) {
      std::size_t j = i + 1;
      while (j < count && from[j].id == from[j - 1].id + (std::uint64_t{1} << 16)) ++j;
      s.where.put_run(from[i].id, j - i, chunk);
      i = j;
    }
  };
  s.total += n;
  if (s.chunks[cid].elems.size() + n <= kChunkMax) {
    Chunk& c = s.chunks[cid];
    if (c.elems.capacity() < c.elems.size() + n)
      c.elems.reserve(std::min<std::size_t>(
          kChunkMax, std::max<std::size_t>({8, 2 * c.elems.size(), c.elems.size() + n})));
    c.elems.insert(c.elems.begin() + static_cast<std::ptrdiff_t>(off), elems, elems + n);
    index(elems, n, cid);
    add_visible(s, pos, run_visible);
    s.last_id = elems[n - 1].id;
    s.last_chunk = cid;
    s.last_off = static_cast<std::uint32_t>(off + n - 1);
    return {pos, off + n - 1};
  }
  // The elements after `off` move to a chunk of their own behind the run; the run tops up the
  // chunk at `pos` and fills whole new chunks in between.
  std::vector<std::uint32_t> added;
  std::uint32_t tail_visible = 0;
  std::uint32_t tail = 0;
  const bool has_tail = off < s.chunks[cid].elems.size();
  if (has_tail) {
    tail = static_cast<std::uint32_t>(s.chunks.size());
    s.chunks.emplace_back();
    Chunk& c = s.chunks[cid];
    Chunk& t = s.chunks[tail];
    const auto from = c.elems.begin() + static_cast<std::ptrdiff_t>(off);
    t.elems.reserve(std::max<std::size_t>(8, static_cast<std::size_t>(c.elems.end() - from)));
    t.elems.assign(from, c.elems.end());
    c.elems.erase(from, c.elems.end());
    for (const Elem& e : t.elems) {
      s.where.put(e.id, tail);
      tail_visible += e.visible;
    }
    t.visible = tail_visible;
    c.visible -= tail_visible;
  }
  std::size_t done = 0;
  {
    Chunk& c = s.chunks[cid];
    const std::size_t room = kChunkMax - c.elems.size();
    const std::size_t take = std::min(room, n);
    if (take) {
      c.elems.reserve(kChunkMax);
      c.elems.insert(c.elems.end(), elems, elems + take);
      index(elems, take, cid);
      for (std::size_t i = 0; i < take; ++i) c.visible += elems[i].visible;
      done = take;
    }
  }
  std::uint32_t last_chunk = cid;
  std::size_t last_off = s.chunks[cid].elems.size() - 1;
  while (done < n) {
    const std::size_t take = std::min(kChunkMax, n - done);
    const auto nid = static_cast<std::uint32_t>(s.chunks.size());
    s.chunks.emplace_back();
    Chunk& c = s.chunks[nid];
    c.elems.reserve(take == kChunkMax ? kChunkMax : std::max<std::size_t>(8, take));
    c.elems.assign(elems + done, elems + done + take);
    index(elems + done, take, nid);
    for (std::size_t i = 0; i < take; ++i) c.visible += elems[done + i].visible;
    added.push_back(nid);
    last_chunk = nid;
    last_off = take - 1;
    done += take;
  }
  if (has_tail) added.push_back(tail);
  s.order.insert(s.order.begin() + static_cast<std::ptrdiff_t>(pos) + 1, added.begin(),
                 added.end());
  s.order_pos.resize(s.chunks.size());
  for (std::size_t i = pos; i < s.order.size(); ++i)
    s.order_pos[s.order[i]] = static_cast<std::uint32_t>(i);
  s.visible += run_visible;
  // Everything placed sits at `pos` or just after it, before the chunk that followed it.
  if (s.cur_pos > pos) {
    s.cur_pos += added.size();
    s.cur_prefix += run_visible;
  }
  s.last_id = elems[n - 1].id;
  s.last_chunk = last_chunk;
  s.last_off = static_cast<std::uint32_t>(last_off);
  return {s.order_pos[last_chunk], last_off};
}

std::pair<std::size_t, std::size_t> Document::Impl::integrate(Seq& s, std::size_t pos,
                                                              std::size_t off, const Elem& e) {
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
  return insert_at(s, pos, off, e);
}

std::optional<std::pair<std::size_t, std::size_t>> Document::Impl::locate(const Seq& s,
                                                                          std::uint64_t id) {
  if (id == s.last_id && id != 0)
    return std::pair{static_cast<std::size_t>(s.order_pos[s.last_chunk]),
                     static_cast<std::size_t>(s.last_off)};
  const std::uint32_t* cid = s.where.find(id);
  if (!cid) return std::nullopt;
  const Chunk& c = s.chunks[*cid];
  const std::size_t n = c.elems.size();
  // From just before the last element found in this chunk to the end, then the rest.
  std::size_t from = 0;
  if (*cid == s.found_chunk && s.found_off < n) from = s.found_off > 2 ? s.found_off - 2 : 0;
  auto found = [&](std::size_t i) {
    s.found_chunk = *cid;
    s.found_off = static_cast<std::uint32_t>(i);
    return std::pair{static_cast<std::size_t>(s.order_pos[*cid]), i};
  };
  for (std::size_t i = from; i < n; ++i)
    if (c.elems[i].id == id) return found(i);
  for (std::size_t i = 0; i < from; ++i)
    if (c.elems[i].id == id) return found(i);
  return std::nullopt;
}

std::pair<std::size_t, std::size_t> Document::Impl::find_visible(const Seq& s, std::size_t index) {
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
  const Chunk& c = s.chunks[s.order[pos]];
  std::size_t k = index - prefix;
  for (std::size_t off = 0;; ++off) {
    if (c.elems[off].visible) {
      if (k == 0) return {pos, off};
      --k;
    }
  }
}

void Document::Impl::remove_elem(Seq& s, std::uint64_t id) {
  auto at = locate(s, id);
  if (!at) return;
  Chunk& c = s.chunks[s.order[at->first]];
  if (c.elems[at->second].visible) add_visible(s, at->first, -1);
  c.elems.erase(c.elems.begin() + static_cast<std::ptrdiff_t>(at->second));
  s.where.erase(id);
  --s.total;
}

void Document::Impl::remove_run(Seq& s, std::uint64_t first, std::uint64_t n) {
  constexpr std::uint64_t kStep = std::uint64_t{1} << 16;
  std::uint64_t id = first;
  for (std::uint64_t left = n; left > 0;) {
    auto at = locate(s, id);
    if (!at) {  // not placed: nothing to remove
      id += kStep;
      --left;
      continue;
    }
    Chunk& c = s.chunks[s.order[at->first]];
    std::size_t end = at->second;
    std::int64_t visible = 0;
    for (; end < c.elems.size() && left > 0 && c.elems[end].id == id; ++end, --left, id += kStep) {
      visible += c.elems[end].visible;
      s.where.erase(id);
    }
    if (visible) add_visible(s, at->first, -visible);
    s.total -= end - at->second;
    c.elems.erase(c.elems.begin() + static_cast<std::ptrdiff_t>(at->second),
                  c.elems.begin() + static_cast<std::ptrdiff_t>(end));
  }
  s.last_id = 0;
}

}  // namespace pelm::crdt
