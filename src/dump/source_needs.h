// What the stores must keep of the sources of copies still to come. A copy
// whose source is older than the revision before it is rebuilt from what
// the text store and the property storage kept of the source's paths at the
// source's revision (their journals); everything else that a watched path
// held is needed by nobody and is not kept, so that what the stores keep
// grows with the copies still to come, not with the history.
#pragma once

#include "dump/prefetch.h"
#include "history/revision_map.h"
#include "util/path_journal.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct source_needs {
  const std::vector<prefetch_source> *sources = nullptr;
  const revision_map *revs = nullptr;
  // The sources of copies still to come whose revision the dump has
  // written, by path: the dump's numbers of those revisions.
  std::map<std::string, std::multiset<long>, std::less<>> at;
  // The same revisions, of every path.
  std::multiset<long> all;
  // The others, by repository revision: indexes into `sources`.
  std::multimap<svn_revnum_t, std::size_t> unreached;
  // For every source, its revision in the dump's numbers once written
  // (-1 before, or when the dump does not hold it).
  std::vector<long> local;
  std::size_t done = 0; // the sources of the jobs written
};

// Tracks the sources of `sources` (prefetch_sources), translated with
// `revs`; both must outlive the result.
std::unique_ptr<source_needs>
source_needs_make(const std::vector<prefetch_source> *sources,
                  const revision_map *revs);

// Before the revision `revision` (repository numbering) is driven, its
// entry in the revision map already: the sources older than it are
// translated into the dump's numbers.
void source_needs_reach(source_needs *needs, svn_revnum_t revision);

// After the job `job` (a prefetch index) is written: its copies are no
// longer to come.
void source_needs_pass(source_needs *needs, int job);

// Whether a copy still to come takes a source at or above `path` at a
// revision from `from` (-1: any) up to `to` (excluded), in the dump's
// numbers: the journal's question (path_journal_need).
bool source_needs_ask(const source_needs *needs, std::string_view path,
                      long from, long to);

// The oldest revision (the dump's numbers) at which a copy still to come
// takes its source, after the revision `current` is written: what the
// stores kept of earlier revisions is needed no more.
long source_needs_oldest(const source_needs *needs, long current);

// source_needs_ask as a journal's predicate.
path_journal_need source_needs_predicate(const source_needs *needs);
