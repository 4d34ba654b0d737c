// What the stores must keep for copies still to come; see source_needs.h.
#include "dump/source_needs.h"

#include <algorithm>

std::unique_ptr<source_needs>
source_needs_make(const std::vector<prefetch_source> *sources,
                  const revision_map *revs) {
  auto needs = std::make_unique<source_needs>();
  needs->sources = sources;
  needs->revs = revs;
  needs->local.assign(sources->size(), -1);
  for (std::size_t i = 0; i < sources->size(); ++i)
    needs->unreached.emplace((*sources)[i].revision, i);
  return needs;
}

void
source_needs_reach(source_needs *needs, svn_revnum_t revision) {
  while (!needs->unreached.empty() &&
         needs->unreached.begin()->first < revision) {
    const std::size_t i = needs->unreached.begin()->second;
    needs->unreached.erase(needs->unreached.begin());
    // As the copy's rebuild will ask: the latest revision of the dump up
    // to the source's, before the one being driven.
    const long local =
        revision_map_local_of(needs->revs, (*needs->sources)[i].revision);
    needs->local[i] = local;
    if (local >= 0) {
      needs->at[(*needs->sources)[i].path].insert(local);
      needs->all.insert(local);
    }
  }
}

void
source_needs_pass(source_needs *needs, int job) {
  const std::vector<prefetch_source> &sources = *needs->sources;
  while (needs->done < sources.size() && sources[needs->done].job <= job) {
    const std::size_t i = needs->done++;
    if (needs->local[i] >= 0) {
      needs->all.erase(needs->all.find(needs->local[i]));
      auto it = needs->at.find(sources[i].path);
      if (it != needs->at.end()) {
        auto one = it->second.find(needs->local[i]);
        if (one != it->second.end())
          it->second.erase(one);
        if (it->second.empty())
          needs->at.erase(it);
      }
      continue;
    }
    // A source the dump never reached (it does not hold it).
    auto [first, last] = needs->unreached.equal_range(sources[i].revision);
    for (auto it = first; it != last; ++it)
      if (it->second == i) {
        needs->unreached.erase(it);
        break;
      }
  }
}

bool
source_needs_ask(const source_needs *needs, std::string_view path, long from,
                 long to) {
  for (;;) {
    auto it = needs->at.find(path);
    if (it != needs->at.end()) {
      auto first =
          from < 0 ? it->second.begin() : it->second.lower_bound(from);
      if (first != it->second.end() && *first < to)
        return true;
    }
    if (path.empty())
      return false;
    const std::size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view()
                                           : path.substr(0, slash);
  }
}

long
source_needs_oldest(const source_needs *needs, long current) {
  // A source the dump has not reached yet will be taken at `current` or
  // later.
  return needs->all.empty() ? current : std::min(*needs->all.begin(), current);
}

path_journal_need
source_needs_predicate(const source_needs *needs) {
  return [needs](std::string_view path, long from, long to) {
    return source_needs_ask(needs, path, from, to);
  };
}
