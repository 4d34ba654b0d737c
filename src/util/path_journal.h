// A journal of what paths held before recent revisions changed them, so
// that a store keyed by path can answer what a path held at the end of an
// earlier revision: the oldest entry of the path made after that revision
// holds it, and without one the path still holds it now.
//
// Only paths at or below a watched path are journaled (the sources of
// copies to come); the empty path watches every path. With `needed`, an
// entry is kept only when somebody will ask for it. Revisions are the
// dump's own numbers, and only grow. `release` is called with every value
// that leaves the journal, so that the store can hold what the journal
// refers to.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

// Whether anybody will ask what `path` held from the end of revision
// `from` (its change before, or -1 when none is known) to the end of
// revision `to` - 1.
using path_journal_need =
    std::function<bool(std::string_view path, long from, long to)>;

// Hashes a path held as a string or looked up by a view of one, so that a
// lookup needs no copy of the path.
struct path_journal_hash {
  using is_transparent = void;
  std::size_t
  operator()(std::string_view path) const noexcept {
    return std::hash<std::string_view>{}(path);
  }
};

template <typename V> struct path_journal {
  // A watched path that changed: the revision of its last change, and its
  // entries, oldest first: the revision and the value before it (a path
  // has few).
  struct path_state {
    long changed_at = -1;
    std::vector<std::pair<long, V>> entries;
  };

  // The watched paths (watch), and their lengths, ascending and distinct:
  // a path is looked up only at the lengths where a watched one may end.
  std::unordered_set<std::string, path_journal_hash, std::equal_to<>> watched;
  std::vector<std::size_t> watched_lengths;
  long revision = 0; // the revision whose changes are journaled now
  std::function<void(const V &)> release;
  // An entry that answers nobody is not kept.
  path_journal_need needed;
  // Every watched path that changed. A path stays when its entries are
  // forgotten: its last change still bounds what its next entry answers.
  std::unordered_map<std::string, path_state, path_journal_hash,
                     std::equal_to<>>
      paths;
  // In the order made: revision and path of each entry (the elements of
  // `paths` never move).
  std::deque<std::pair<long, path_state *>> order;
  // At most this many entries are kept (0: no limit); beyond, the oldest
  // go, and what paths held before `horizon` is no longer known.
  std::size_t budget = 0;
  long horizon = -1;
  // The number of paths at which forget_quiet_paths runs next.
  std::size_t prune_at = 4096;

  // From now on journals `path` and every path below it.
  void
  watch(std::string_view path) {
    if (!watched.emplace(path).second)
      return;
    auto at = std::lower_bound(watched_lengths.begin(), watched_lengths.end(),
                               path.size());
    if (at == watched_lengths.end() || *at != path.size())
      watched_lengths.insert(at, path.size());
  }

  // Whether `path` is, or lies below, a watched path.
  bool
  watches(std::string_view path) const {
    for (const std::size_t length : watched_lengths) {
      if (length == 0)
        return true; // the empty path watches every path
      if (length > path.size())
        return false;
      if ((length == path.size() || path[length] == '/') &&
          watched.contains(path.substr(0, length)))
        return true;
    }
    return false;
  }

  // Records that `path` held `old` before this revision changed it; false
  // when the path is not watched or nobody needs the entry (the caller
  // keeps no hold on `old`).
  bool
  record(std::string_view path, const V &old) {
    if (!watches(path))
      return false;
    if (paths.size() >= prune_at) {
      forget_quiet_paths(revision);
      prune_at = std::max<std::size_t>(2 * paths.size(), 4096);
    }
    auto found = paths.find(path);
    path_state &state = found != paths.end()
                            ? found->second
                            : paths.emplace(std::string(path), path_state())
                                  .first->second;
    if (state.changed_at == revision)
      return false; // the revision's first change holds the old value
    const long from = state.changed_at;
    state.changed_at = revision;
    if (needed && !needed(path, from, revision))
      return false;
    // Room is made before the entry is added: the caller takes its hold on
    // `old` only once this returns, and the budget may forget every entry
    // of this revision.
    if (budget && order.size() >= budget) {
      // Entries answer for the revisions before their own.
      const long oldest = order.front().first;
      forget_through(oldest);
      if (oldest > horizon)
        horizon = oldest;
    }
    // Before the horizon nothing is known any more: such an entry would
    // answer nobody.
    if (revision <= horizon)
      return false;
    state.entries.emplace_back(revision, old);
    order.emplace_back(revision, &state);
    return true;
  }

  // Whether what watched paths held at the end of `at` is known.
  bool
  knows(long at) const {
    return at >= horizon;
  }

  // What `path` held at the end of `at`, when a later revision changed it.
  const V *
  held_at(std::string_view path, long at) const {
    auto it = paths.find(path);
    if (it == paths.end())
      return nullptr;
    for (const auto &[rev, old] : it->second.entries)
      if (rev > at)
        return &old;
    return nullptr;
  }

  // Forgets the entries of the revisions up to `last`.
  void
  forget_through(long last) {
    while (!order.empty() && order.front().first <= last) {
      std::vector<std::pair<long, V>> &entries = order.front().second->entries;
      if (!entries.empty()) {
        if (release)
          release(entries.front().second);
        entries.erase(entries.begin());
        if (entries.empty())
          entries.shrink_to_fit();
      }
      order.pop_front();
    }
  }

  // Forgets the paths without entries that last changed before `before`:
  // the next entry of such a path is then taken to answer for all that
  // came before it, which keeps more, never less.
  void
  forget_quiet_paths(long before) {
    for (auto it = paths.begin(); it != paths.end();)
      it = it->second.entries.empty() && it->second.changed_at < before
               ? paths.erase(it)
               : std::next(it);
  }

  // Forgets every entry.
  void
  clear() {
    for (auto &[path, state] : paths)
      for (auto &entry : state.entries)
        if (release)
          release(entry.second);
    paths.clear();
    order.clear();
  }
};
