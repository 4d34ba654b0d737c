// A journal of what paths held before recent revisions changed them, so
// that a store keyed by path can answer what a path held at the end of an
// earlier revision: the oldest entry of the path made after that revision
// holds it, and without one the path still holds it now.
//
// Only paths at or below a watched path are journaled (the sources of
// copies to come); the empty path watches every path. Revisions are the
// dump's own numbers, and only grow. `release` is called with every value
// that leaves the journal, so that the store can hold what the journal
// refers to.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

template <typename V> struct path_journal {
  std::unordered_set<std::string> watched;
  long revision = 0; // the revision whose changes are journaled now
  std::function<void(const V &)> release;
  // In the order made: revision and path of each entry.
  std::deque<std::pair<long, std::string>> order;
  // path -> its entries, oldest first: revision and the value before it.
  std::unordered_map<std::string, std::deque<std::pair<long, V>>> entries;

  bool
  watches(std::string_view path) const {
    if (watched.empty())
      return false;
    if (watched.count(""))
      return true;
    for (;;) {
      if (watched.count(std::string(path)))
        return true;
      std::size_t slash = path.rfind('/');
      if (slash == std::string_view::npos)
        return false;
      path = path.substr(0, slash);
    }
  }

  // Records that `path` held `old` before this revision changed it; false
  // when the path is not watched (the caller keeps no hold on `old`).
  bool
  record(const std::string &path, const V &old) {
    if (!watches(path))
      return false;
    auto &list = entries[path];
    if (!list.empty() && list.back().first == revision)
      return false; // the revision's first change holds the old value
    list.emplace_back(revision, old);
    order.emplace_back(revision, path);
    return true;
  }

  // What `path` held at the end of `at`, when a later revision changed it.
  const V *
  held_at(const std::string &path, long at) const {
    auto it = entries.find(path);
    if (it == entries.end())
      return nullptr;
    for (const auto &[rev, old] : it->second)
      if (rev > at)
        return &old;
    return nullptr;
  }

  // Forgets the entries of the revisions up to `last`.
  void
  forget_through(long last) {
    while (!order.empty() && order.front().first <= last) {
      auto it = entries.find(order.front().second);
      if (it != entries.end() && !it->second.empty()) {
        if (release)
          release(it->second.front().second);
        it->second.pop_front();
        if (it->second.empty())
          entries.erase(it);
      }
      order.pop_front();
    }
  }

  // Forgets every entry.
  void
  clear() {
    for (auto &[path, list] : entries)
      for (auto &entry : list)
        if (release)
          release(entry.second);
    entries.clear();
    order.clear();
  }
};
