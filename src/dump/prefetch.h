// Revisions fetched ahead: helper threads, each with a session of its own,
// ask the server for the drives of the revisions after the one being written
// and record them, so that the server and the network are busy while the
// dump is written. The driver takes the recordings in revision order and
// replays them into the dump's editor: the editor sees the very calls that a
// drive on the run's own session would make, so the dump is the same.
//
// Helper sessions never prompt; when none can be opened, or when they fail
// to open later, the remaining revisions are fetched on the run's own
// session, one at a time, as they are written.
#pragma once

#include "dumpfile/dump_options.h"
#include "repos/drive_record.h"
#include "repos/log.h"
#include "repos/session.h"
#include "util/apr_glue.h"
#include "util/byte_spool.h"

#include <memory>
#include <string>
#include <vector>

struct svnserve_link; // repos/svnserve_link.h

struct prefetch;
using prefetch_ptr = std::unique_ptr<prefetch, void (*)(prefetch *)>;

// An empty list of revisions to fetch, and `helpers` (> 0) helper threads,
// which open their sessions and begin on the revisions as they are added
// (a replay once a request's worth is listed, or the list ends). With
// `restore_messages` the helpers also make each entry's revision properties
// exact (log_restore_message). With `expand_copies` a replayed revision may
// bring copies whose source the dump holds (log_copies::held) with their
// source, which the driver must expand (copy_expansion_editor); the stores
// must then hold every path of the dumped tree, as a dump from its start
// does (the path repository of a dump from the middle of history knows the
// earlier paths from the log alone). `far_helpers` more helpers start when
// the first helper finds the server far away (opening its connection takes
// several round trips of some milliseconds). `sess` and `opts` must outlive
// the prefetch; the helpers read them only.
prefetch_ptr prefetch_make(session *sess, const dump_options *opts,
                           bool restore_messages, bool expand_copies,
                           int helpers, int far_helpers = 0);

// Appends a revision: its log entry, and how its drive is asked for (the
// changes of the entry's revision against revision `diff`, or against an
// empty tree with `start_empty`). The entries are kept in memory while they
// are few, then in a temporary file. Before prefetch_run only; the entries
// ascend and end at opts->end.
vh::Error prefetch_add(prefetch *pf, const log_revision *entry,
                       svn_revnum_t diff, bool start_empty,
                       apr_pool_t *scratch);

// Ends the list: the helpers fetch every revision added.
void prefetch_run(prefetch *pf);

// Number of revisions.
int prefetch_count(const prefetch *pf);

// Waits for revision `index` (taken in order, each once) and hands over its
// log entry, decoded into `pool` (unless `entry` is null), and its recorded
// drive. When the drive is a replay in which the copies held from revision
// *held on (log_classify_copies) come with their source, *held is that
// revision; else -1. Fails with the error of the fetch.
vh::Error prefetch_take(prefetch *pf, int index, log_revision *entry,
                        std::unique_ptr<byte_spool> *drive, svn_revnum_t *held,
                        apr_pool_t *pool);

// A source of a held copy older than the revision before the copy's: the
// copy's job, the source (subtree-relative) and its revision. The driver's
// stores must keep what such a source held (text_store_watch,
// property_storage_watch) at the revisions that copies still to come name.
struct prefetch_source {
  int job;
  std::string path;
  svn_revnum_t revision;
};

// Every such source, in the order of their jobs. After prefetch_run only.
const std::vector<prefetch_source> &prefetch_sources(const prefetch *pf);

// Says that the driver's stores no longer keep what the sources held before
// the repository revision `rev` (it only grows): a job whose held copies
// reach back before it, and that no helper has begun, is diffed instead of
// replayed, as the driver would diff it after the replay.
void prefetch_forgotten_before(prefetch *pf, svn_revnum_t rev);

// Has the server drive `editor` over `link` (svnserve_link.h), or over `ra`
// (a session on the run's URL) without one, with the changes that turn
// revision `diff` (or an empty tree when `start_empty`) into revision
// `revision`. The paths of `replaced` (delta_replaced_paths) are reported as
// missing, so that their new nodes arrive whole; a replaced subtree root as
// an empty one. The targets of `linked` (none of them at, above or below a
// replaced path; may be null) are reported as their sources, so that the
// server sends only what the copies changed. Scratch memory lives in a
// child of `pool`. This is the only place where a revision's changes are
// asked for. Revision 0 against an empty tree, an empty root without
// properties in every repository, is driven without the server.
svn_error_t *prefetch_drive(const session *sess, svn_ra_session_t *ra,
                            svnserve_link *link, const dump_options *opts,
                            svn_revnum_t revision, svn_revnum_t diff,
                            bool start_empty,
                            const apr_array_header_t *replaced,
                            const svn_delta_editor_t *editor, void *edit_baton,
                            apr_pool_t *pool,
                            const diff_as_replay *linked = nullptr);
