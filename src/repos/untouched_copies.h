// The copies of a dump's range that no later revision of the range reads or
// changes: nothing is added, changed or deleted at or below the copy's
// target, nothing above it is deleted or replaced (nor the subtree root or
// anything above it added), and no later copy takes its source at, below
// or above it. The stores need not take the tree of
// such a copy path by path: nobody asks them about it again.
//
// The log entries of the range are added in ascending order, each once;
// the answers hold once the last one is added. Paths are subtree-relative,
// as the log's changed paths are keyed.
#pragma once

#include "repos/log.h"

#include <svn_types.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>

struct untouched_copies {
  // By target: the revision that made the copy, while no entry added
  // after it touches it.
  std::map<std::string, svn_revnum_t, std::less<>> copies;
};

// Adds the log entry `entry` of the dump of the subtree `repos_path`
// (repository-relative, "" for the whole repository): the copies it reads
// or changes are touched, and its own copies are listed.
void untouched_copies_add(untouched_copies *uc, const log_revision *entry,
                          const char *repos_path);

// Whether the copy to `target` that the revision `revision` made is
// untouched by every entry added after it.
bool untouched_copies_has(const untouched_copies *uc, svn_revnum_t revision,
                          std::string_view target);
