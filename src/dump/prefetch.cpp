// Revisions fetched ahead; see prefetch.h.
#include "dump/prefetch.h"

#include "delta/editor.h"
#include "obfuscate/obfuscate.h"
#include "repos/drive_record.h"
#include "repos/svnserve_link.h"
#include "util/diagnostics.h"
#include "util/path.h"

#include <apr_pools.h>
#include <apr_strings.h>
#include <svn_path.h>
#include <svn_pools.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// A recording stays in memory up to this size, then moves to a file.
constexpr std::size_t recording_memory = 1 << 20;
// Recordings held in memory, all of them together, beyond which the helpers
// wait (unless the one they would fetch next is the one the driver waits
// for).
constexpr std::size_t memory_budget = 8 << 20;
// Recordings held in all, in memory and in files, beyond which the helpers
// wait likewise: revisions fetched far ahead must not fill the disk.
constexpr std::uint64_t recorded_budget = std::uint64_t(64) << 20;
// The log entries of the range stay in memory up to this size.
constexpr std::size_t entry_memory = 4 << 20;
// How many revisions one replay request asks for at most. Over svn:// and
// file:// the server streams a request's revisions one after another;
// over http:// every revision of a request costs a round trip, so that
// short requests spread over the helpers fetch more at a time.
constexpr int replay_run_max = 512;
constexpr int replay_run_max_http = 8;
// A replay begins once this many of its jobs are listed (or the list is
// complete), and takes as many as are listed by then: the log streams in
// more slowly than the server replays, and helpers that waited for a
// request's worth of it would sit idle while it comes.
constexpr int replay_run_start = 64;
// A server may fail to replay a revision that it diffs well (below a
// subtree, a copy from outside it in which a directory is replaced by a
// file, for one); after this many failed replays no more are asked for.
constexpr int replay_failures_max = 8;

// A helper that takes this long to open its connection (two or three round
// trips) talks to a server far away.
constexpr std::chrono::milliseconds far_opening{20};

// What a job needs besides its entry.
struct job {
  svn_revnum_t revision = 0;
  svn_revnum_t diff = 0;
  bool start_empty = false;
  // The revision's replay is the drive its diff would be (replay_fits).
  bool replay = false;
  // The log replaces paths (delta_replaced_paths is not empty).
  bool replaces = false;
  // The revision copies paths from sources the dump holds
  // (log_copies::held is not empty).
  bool copies = false;
  // The copies whose source lies inside the subtree at this revision or
  // later are the held ones (log_classify_copies).
  svn_revnum_t held = 0;
  // The oldest source revision of the held copies, and the latest of the
  // other copies from inside the subtree (-1 for none): a replay whose
  // low-water mark lies between them sends the held copies with their
  // source and the others whole.
  svn_revnum_t oldest_held = -1;
  svn_revnum_t older_copies = -1;
};

struct slot {
  bool claimed = false; // a helper, or the driver, fetches it
  std::string restored; // the entry made exact, when that changed it
  bool done = false;
  bool replayed = false; // the drive is a replay
  svn_error_t *err = nullptr;
  std::unique_ptr<byte_spool> drive;
};

} // namespace

struct prefetch {
  session *sess = nullptr;
  const dump_options *opts = nullptr;
  std::unique_ptr<entry_spool> entries;
  std::vector<job> jobs;
  bool restore_messages = false;
  // Copies whose source the dump holds may come with their source, which
  // the driver expands (copy_expansion_editor).
  bool expand_copies = false;
  // The sources of the held copies older than the revision before theirs,
  // in the order of their jobs.
  std::vector<prefetch_source> sources;
  // The stores no longer keep what sources held before this repository
  // revision (prefetch_forgotten_before).
  svn_revnum_t forgotten_before = 0;
  // The recordings fetched ahead whose held copies the driver rebuilds
  // (replays, and diffs with linked copies), by the oldest source revision
  // of those copies: once the stores forget it, such a job is diffed again
  // by a helper, before the driver reaches it.
  std::multimap<svn_revnum_t, int> expanded_ahead;
  bool replay_allowed = false; // the server replays revisions for us
  // Helpers may talk to the server over links of their own
  // (svnserve_link.h), until a server refuses one.
  bool links = false;
  std::atomic<bool> links_refused{false};
  // Over http:// a replay asks for the properties of every revision it
  // passes, which fails where one cannot be named in XML: its requests
  // cover only the revisions they record.
  bool over_http = false;
  // How many revisions past the one taken may be fetched. Where replays
  // stream, many: a diff among them must be asked for long before the
  // driver needs it.
  int ahead = 0;
  // Helpers started only when the server proves far (grow_if_far).
  int far_helpers = 0;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<slot> slots;
  int next = 0;  // the next job no helper has begun
  int taken = 0; // jobs handed to the driver
  int live = 0;  // helper threads that still fetch
  bool listed = false; // every job is added
  std::size_t buffered = 0;   // bytes of the recordings held in memory
  std::uint64_t recorded = 0; // bytes of the recordings held
  // Replays that failed. The revision a replay failed on is diffed, and
  // later ones are replayed again; after replay_failures_max failures
  // (`replay_failed`) every later revision is diffed.
  int replay_failures = 0;
  bool replay_failed = false;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
};

namespace {

svn_error_t *
prefetch_error(const char *what) {
  return svn_error_create(SVN_ERR_STREAM_MALFORMED_DATA, nullptr, what);
}

} // namespace

svn_error_t *
prefetch_drive(const session *sess, svn_ra_session_t *ra, svnserve_link *link,
               const dump_options *opts, svn_revnum_t revision,
               svn_revnum_t diff, bool start_empty,
               const apr_array_header_t *replaced,
               const svn_delta_editor_t *editor, void *edit_baton,
               apr_pool_t *pool, const diff_as_replay *linked) {
  if (start_empty && revision == 0) {
    // Revision 0 of every repository is an empty root without properties:
    // its drive is made here instead of asked for, which would cost three
    // round trips at the start.
    void *root = nullptr;
    SVN_ERR(editor->set_target_revision(edit_baton, 0, pool));
    SVN_ERR(editor->open_root(edit_baton, SVN_INVALID_REVNUM, pool, &root));
    SVN_ERR(editor->close_directory(root, pool));
    return editor->close_edit(edit_baton, pool);
  }
  apr_pool_t *diff_pool = svn_pool_create(pool);
  const svn_ra_reporter3_t *reporter = nullptr;
  void *report_baton = nullptr;
  const svn_boolean_t text_deltas = (opts->flags & DF_DRY_RUN) ? FALSE : TRUE;
  svn_error_t *err =
      link ? link_do_diff(link, &reporter, &report_baton, revision, TRUE,
                          text_deltas, sess->encoded_url, editor, edit_baton,
                          diff_pool)
           : svn_ra_do_diff3(ra, &reporter, &report_baton, revision, "",
                             svn_depth_infinity, TRUE, text_deltas,
                             sess->encoded_url, editor, edit_baton, diff_pool);
  if (!err) {
    // A replaced path is reported as missing, so that the new node arrives
    // whole instead of as changes of the old one; a replaced subtree root
    // as empty.
    bool root_replaced =
        replaced->nelts > 0 && !*APR_ARRAY_IDX(replaced, 0, const char *);
    err = reporter->set_path(report_baton, "", diff, svn_depth_infinity,
                             start_empty || root_replaced, nullptr, diff_pool);
    // The report names paths parents first, and all below a path before
    // its siblings: the replaced and the linked paths go out in that
    // order together.
    std::vector<std::pair<const char *, const diff_link *>> reported;
    for (int i = 0; !root_replaced && i < replaced->nelts; ++i)
      reported.emplace_back(APR_ARRAY_IDX(replaced, i, const char *),
                            nullptr);
    for (std::size_t i = 0; linked && i < linked->count; ++i)
      reported.emplace_back(linked->links[i].target, &linked->links[i]);
    if (linked)
      std::sort(reported.begin(), reported.end(),
                [](const auto &a, const auto &b) {
                  return svn_path_compare_paths(a.first, b.first) < 0;
                });
    for (const auto &[path, copy] : reported) {
      if (err)
        break;
      const char *real = obfuscate_reveal_path(&sess->obf, diff_pool, path);
      if (!copy) {
        err = reporter->delete_path(report_baton, real, diff_pool);
        continue;
      }
      const char *source = copy->source + (*copy->source == '/');
      const char *url =
          *source ? apr_pstrcat(diff_pool, sess->root, "/",
                                svn_path_uri_encode(source, diff_pool),
                                SVN_VA_NULL)
                  : sess->root;
      err = reporter->link_path(report_baton, real, url, copy->revision,
                                svn_depth_infinity, FALSE, nullptr, diff_pool);
    }
    if (err)
      svn_error_clear(reporter->abort_report(report_baton, diff_pool));
    else
      err = reporter->finish_report(report_baton, diff_pool);
  }
  svn_pool_destroy(diff_pool);
  return err;
}

namespace {

// Whether the driver can no longer rebuild the held copies of `j` from its
// stores: they no longer keep what the oldest source held. Called with the
// lock held.
bool
expansion_lost(const prefetch *pf, const job &j) {
  return j.copies && j.oldest_held >= 0 &&
         j.oldest_held < pf->forgotten_before;
}

// The copies of a diffed job that its report may link to their sources
// (diff_as_replay): those whose source the dump holds and its stores still
// keep, whose target is new under parents that the revision neither adds
// nor replaces (but for linked copies), and where nothing is replaced at,
// above or below the target. A copy inside a new directory, or one that
// replaces a path, comes whole as before.
std::vector<diff_link>
linkable_copies(prefetch *pf, const job &j, const log_revision *entry,
                const apr_array_header_t *replaced, apr_pool_t *pool) {
  std::vector<diff_link> links;
  if (!pf->expand_copies || !j.copies || j.start_empty)
    return links;
  {
    std::lock_guard<std::mutex> lock(pf->mutex);
    if (expansion_lost(pf, j))
      return links;
  }
  const apr_array_header_t *held =
      log_classify_copies(entry, session_subtree(pf->sess), j.held, pool)
          .held;
  for (int i = 0; i < held->nelts; ++i) {
    const char *target = APR_ARRAY_IDX(held, i, const char *);
    const auto *change = static_cast<const svn_log_changed_path2_t *>(
        apr_hash_get(entry->changed_paths, target, APR_HASH_KEY_STRING));
    bool linkable = *target && change->action == 'A';
    for (const char *dir = target; linkable && *dir;) {
      dir = svn_relpath_dirname(dir, pool);
      const auto *above = static_cast<const svn_log_changed_path2_t *>(
          apr_hash_get(entry->changed_paths, dir, APR_HASH_KEY_STRING));
      // A copy inside a linked copy is linked too (they sort first).
      linkable = !above || (above->action != 'A' && above->action != 'R') ||
                 std::any_of(links.begin(), links.end(),
                             [dir](const diff_link &l) {
                               return std::strcmp(l.target, dir) == 0;
                             });
    }
    for (int k = 0; linkable && k < replaced->nelts; ++k) {
      const char *path = APR_ARRAY_IDX(replaced, k, const char *);
      linkable = !path_is_inside(target, path) && !path_is_inside(path, target);
    }
    if (linkable)
      links.push_back({target, change->copyfrom_path, change->copyfrom_rev});
  }
  return links;
}

// Fetches job `index` over `link`, or `ra` without one, into a new
// recording. With `restore_messages` the job's entry is made exact first,
// and kept in `*restored` when that changed it (it stays empty otherwise).
// With `link_copies` a diff's report links the copies that it may to their
// sources: *asked tells whether it did, and *linked whether the recording
// holds such copies (diff_as_replay), which the driver rebuilds as a
// replay's.
svn_error_t *
fetch_job(prefetch *pf, svn_ra_session_t *ra, svnserve_link *link, int index,
          std::unique_ptr<byte_spool> *drive, std::string *restored,
          bool link_copies, bool *asked, bool *linked, apr_pool_t *pool) {
  *asked = false;
  *linked = false;
  const job &j = pf->jobs[index];
  std::string encoded;
  log_revision entry;
  if (!pf->entries->read(index, &encoded) || !log_decode(encoded, &entry, pool))
    return prefetch_error("A fetched log entry is corrupt");
  bool changed = false;
  if (pf->restore_messages)
    SVN_ERR(log_restore_message_on(pf->sess, ra, &entry, pool, &changed));
  if (changed)
    log_encode(&entry, pool, restored);
  const apr_array_header_t *replaced =
      j.start_empty ? apr_array_make(pool, 0, sizeof(const char *))
                    : delta_replaced_paths(&entry, pool);
  const std::vector<diff_link> links =
      link_copies ? linkable_copies(pf, j, &entry, replaced, pool)
                  : std::vector<diff_link>();
  diff_as_replay shape{links.data(), links.size(), 0};
  *asked = !links.empty();
  for (bool linking : {true, false}) {
    if (linking && links.empty())
      continue;
    *drive =
        std::make_unique<byte_spool>(pf->opts->temp_dir, recording_memory);
    const svn_delta_editor_t *editor = nullptr;
    void *edit_baton = nullptr;
    drive_record_editor(&editor, &edit_baton, drive->get(), &pf->stop,
                        nullptr, pool, linking ? &shape : nullptr);
    SVN_ERR(prefetch_drive(pf->sess, ra, link, pf->opts, entry.revision,
                           j.diff, j.start_empty, replaced, editor,
                           edit_baton, pool, linking ? &shape : nullptr));
    if (!linking)
      break;
    if (shape.opened == shape.count) {
      print_debug("r%ld diffed with %zu copies linked to their sources\n",
                  static_cast<long>(entry.revision), shape.count);
      *linked = true;
      break;
    }
    // A linked copy that the diff did not open is missing from the
    // recording: the revision is diffed again with every copy whole.
    print_debug("r%ld: the diff left out a linked copy\n",
                static_cast<long>(entry.revision));
  }
  return SVN_NO_ERROR;
}

// fetch_job, with a failed allocation as an error.
svn_error_t *
run_job(prefetch *pf, svn_ra_session_t *ra, svnserve_link *link, int index,
        std::unique_ptr<byte_spool> *drive, std::string *restored,
        bool link_copies, bool *asked, bool *linked, apr_pool_t *pool) {
  try {
    return fetch_job(pf, ra, link, index, drive, restored, link_copies, asked,
                     linked, pool);
  } catch (const std::bad_alloc &) {
    return svn_error_create(APR_ENOMEM, nullptr, nullptr);
  }
}

// How many revisions one replay request asks for at most.
int
run_max_of(const prefetch *pf) {
  return pf->over_http ? replay_run_max_http : replay_run_max;
}

// How many listed jobs let a replay begin.
int
run_start_of(const prefetch *pf) {
  return std::min(run_max_of(pf), replay_run_start);
}

// Whether the recordings held leave room for another.
bool
within_budget(const prefetch *pf) {
  return pf->buffered < memory_budget && pf->recorded < recorded_budget;
}

// Whether a helper may begin the next job now.
bool
may_begin(const prefetch *pf) {
  if (pf->next == pf->taken)
    return true; // the driver waits for it
  return pf->next < pf->taken + pf->ahead && within_budget(pf);
}

// Moves `next` past the jobs that the driver, or a helper, has taken
// already.
void
skip_claimed(prefetch *pf) {
  while (pf->next < static_cast<int>(pf->jobs.size()) &&
         pf->slots[pf->next].claimed)
    ++pf->next;
}

// Drops the recording of job `index`, which the driver could not rebuild,
// and lists the job again to be diffed. Called with the lock held.
void
diff_again(prefetch *pf, int index) {
  slot &s = pf->slots[index];
  if (s.drive) {
    pf->buffered -= s.drive->memory_bytes();
    pf->recorded -= s.drive->size();
  }
  svn_error_clear(s.err);
  s = slot();
  pf->jobs[index].replay = false;
  if (pf->next > index)
    pf->next = index;
  pf->changed.notify_all();
}

// Hands the outcome of job `index` to the driver. A recording whose held
// copies the driver rebuilds (`replayed`) is listed again to be diffed if
// the stores have forgotten their sources already.
void
publish(prefetch *pf, int index, svn_error_t *err,
        std::unique_ptr<byte_spool> drive, std::string restored,
        bool replayed = false) {
  std::lock_guard<std::mutex> lock(pf->mutex);
  if (replayed && !err && expansion_lost(pf, pf->jobs[index])) {
    print_debug("r%ld is diffed again: the stores no longer keep the "
                "sources of its copies\n",
                static_cast<long>(pf->jobs[index].revision));
    diff_again(pf, index);
    return;
  }
  if (replayed && !err && pf->jobs[index].copies &&
      pf->jobs[index].oldest_held >= 0)
    pf->expanded_ahead.emplace(pf->jobs[index].oldest_held, index);
  slot &s = pf->slots[index];
  s.err = err;
  s.replayed = replayed;
  s.restored = std::move(restored);
  s.drive = std::move(drive);
  s.done = true;
  if (s.drive) {
    pf->buffered += s.drive->memory_bytes();
    pf->recorded += s.drive->size();
  }
  pf->changed.notify_all();
}

// A replay request over the jobs `jobs` (ascending): each revision of the
// run is recorded as it arrives and handed over at its end; the revisions
// between them (that the dump skips, or that are diffed) are replayed into
// nothing.
struct replay_run {
  prefetch *pf;
  std::vector<int> jobs;
  std::size_t at = 0; // the position in `jobs` of the job awaited
  svn_revnum_t current = -1; // the revision the server replays now
  std::unique_ptr<byte_spool> drive; // of the job being recorded
  std::string restored; // its entry made exact, when that changed it

  bool
  done() const {
    return at == jobs.size();
  }
  int
  index() const {
    return jobs[at];
  }
};

svn_error_t *
replay_started(svn_revnum_t revision, void *baton,
               const svn_delta_editor_t **editor, void **edit_baton,
               apr_hash_t *rev_props, apr_pool_t *pool) noexcept {
  auto *run = static_cast<replay_run *>(baton);
  prefetch *pf = run->pf;
  run->current = revision;
  run->drive.reset();
  run->restored.clear();
  if (run->done() || pf->jobs[run->index()].revision != revision) {
    *editor = svn_delta_default_editor(pool);
    *edit_baton = nullptr;
    return SVN_NO_ERROR;
  }
  const int index = run->index();
  print_debug("r%ld is recorded from a replay\n", static_cast<long>(revision));
  {
    // The server's stream waits while the recordings held are too many,
    // unless the driver waits for this one.
    std::unique_lock<std::mutex> lock(pf->mutex);
    pf->changed.wait(lock, [pf, index] {
      return pf->stop.load() || index <= pf->taken || within_budget(pf);
    });
  }
  auto *shape =
      static_cast<replay_as_diff *>(apr_pcalloc(pool, sizeof(replay_as_diff)));
  shape->root = session_subtree(pf->sess);
  try {
    const job &j = pf->jobs[index];
    // Only over http:// may the log have rewritten a revision property.
    const bool restore = pf->restore_messages && pf->over_http;
    if (j.replaces || j.copies || restore) {
      std::string encoded;
      log_revision entry;
      if (!pf->entries->read(index, &encoded) ||
          !log_decode(encoded, &entry, pool))
        return prefetch_error("A fetched log entry is corrupt");
      shape->replaced = delta_replaced_paths(&entry, pool);
      if (pf->expand_copies)
        shape->copies =
            log_classify_copies(&entry, shape->root, j.held, pool).held;
      // The replay brings the exact revision properties that the log
      // may have rewritten.
      bool changed = false;
      if (restore)
        log_restore_message_from(pf->sess, &entry, rev_props, pool, &changed);
      if (changed)
        log_encode(&entry, pool, &run->restored);
    }
    run->drive =
        std::make_unique<byte_spool>(pf->opts->temp_dir, recording_memory);
  } catch (const std::bad_alloc &) {
    return svn_error_create(APR_ENOMEM, nullptr, nullptr);
  }
  drive_record_editor(editor, edit_baton, run->drive.get(), &pf->stop, shape,
                      pool);
  return SVN_NO_ERROR;
}

svn_error_t *
replay_finished(svn_revnum_t, void *baton, const svn_delta_editor_t *editor,
                void *edit_baton, apr_hash_t *, apr_pool_t *pool) noexcept {
  auto *run = static_cast<replay_run *>(baton);
  if (!run->drive)
    return SVN_NO_ERROR;
  // A replay leaves the end of the edit to its receiver.
  SVN_ERR(editor->close_edit(edit_baton, pool));
  try {
    publish(run->pf, run->jobs[run->at++], nullptr, std::move(run->drive),
            std::move(run->restored), true);
  } catch (const std::bad_alloc &) {
    return svn_error_create(APR_ENOMEM, nullptr, nullptr);
  }
  return SVN_NO_ERROR;
}

// Whether `err`, from a request over `link`, is the server's demand that
// the link log in; then no helper opens another.
bool
refused_link(prefetch *pf, const svnserve_link *link, const svn_error_t *err) {
  if (!link || !err || err->apr_err != SVN_ERR_RA_NOT_AUTHORIZED)
    return false;
  pf->links_refused = true;
  return true;
}

// Replays the jobs of `run` over `link`, or `ra` without one. When the
// replay fails, the jobs it has not handed over go back to the list: the
// one it failed on to be diffed (a diff that fails too reports the server's
// error), the later ones to be replayed again, or diffed once replays have
// failed too often. Returns false when the replay failed.
bool
replay_jobs(prefetch *pf, svn_ra_session_t *ra, svnserve_link *link,
            replay_run *run, svn_revnum_t low_water, apr_pool_t *pool) {
  const svn_revnum_t first = pf->jobs[run->jobs.front()].revision;
  const svn_revnum_t last = pf->jobs[run->jobs.back()].revision;
  // A copy whose source is older than the low-water mark comes as an add
  // of the whole tree, as the diff sends it; one whose source is not comes
  // as its source and its changes, which the driver expands (claim sets
  // the mark between the two).
  svn_error_t *err = nullptr;
  std::size_t requests = 1;
  if (link) {
    // A link leaves out the jobs between the run's, which other helpers
    // diff: their requests go out together, so that the server sends no
    // drive twice and no round trip is added.
    std::vector<link_range> ranges;
    try {
      for (std::size_t i = 0; i < run->jobs.size(); ++i) {
        const svn_revnum_t revision = pf->jobs[run->jobs[i]].revision;
        if (i == 0 || run->jobs[i] != run->jobs[i - 1] + 1)
          ranges.push_back({revision, revision});
        else
          ranges.back().end = revision;
      }
    } catch (const std::bad_alloc &) {
      err = svn_error_create(APR_ENOMEM, nullptr, nullptr);
    }
    requests = ranges.size();
    if (!err)
      err = link_replay_ranges(link, ranges, low_water, TRUE, replay_started,
                               replay_finished, run, pool);
  } else {
    err = svn_ra_replay_range(ra, first, last, low_water, TRUE,
                              replay_started, replay_finished, run, pool);
  }
  run->drive.reset();
  if (!err && run->done()) {
    print_debug("replayed r%ld to r%ld in %zu requests\n",
                static_cast<long>(first), static_cast<long>(last), requests);
    return true;
  }
  print_debug("replay of r%ld to r%ld failed at r%ld: %s\n",
              static_cast<long>(first), static_cast<long>(last),
              static_cast<long>(run->current),
              err ? err->message : "(no error)");
  // A link that the server would have log in is no failure of the replay:
  // the jobs go back as they were, to be fetched through the libraries.
  const bool refused = refused_link(pf, link, err);
  svn_error_clear(err);
  std::lock_guard<std::mutex> lock(pf->mutex);
  if (!refused && ++pf->replay_failures >= replay_failures_max)
    pf->replay_failed = true;
  // A failure on a revision that the run only passes (one that another
  // helper diffs) leaves the job awaited replayable: the next request
  // begins after that revision.
  if (!refused && !run->done() &&
      pf->jobs[run->index()].revision == run->current)
    pf->jobs[run->index()].replay = false;
  for (std::size_t i = run->at; i < run->jobs.size(); ++i)
    pf->slots[run->jobs[i]].claimed = false;
  if (!run->done() && pf->next > run->index())
    pf->next = run->index();
  pf->changed.notify_all();
  return false;
}

// Claims the next job for a helper, and with it, when *replay comes back
// true, the later jobs that a replay of the same request can fetch, with
// the low-water mark of that request: above the source of every copy that
// must come whole, at or below the source of every held one. The request
// runs on over the jobs that are diffed (which other helpers claim), so
// that one request streams many revisions: every request costs a round
// trip, and often a wait for the acknowledgement of its first bytes.
// Returns false when there is no more work. Called with the lock held.
bool
claim(prefetch *pf, std::unique_lock<std::mutex> &lock,
      std::vector<int> *claimed, bool *replay, svn_revnum_t *low_water) {
  // A replay of a job whose held copy reaches back before what the stores
  // keep would be diffed by the driver after it, one at a time: it is
  // diffed here instead.
  auto replayable = [pf](job &j) {
    if (j.replay && expansion_lost(pf, j))
      j.replay = false;
    return j.replay && !pf->replay_failed;
  };
  const int run_max = run_max_of(pf);
  // The helpers begin while the log still streams in: a diff as soon as
  // its job is listed, a replay once some jobs are (run_start_of) or the
  // list is complete.
  pf->changed.wait(lock, [&] {
    skip_claimed(pf);
    const int listed = static_cast<int>(pf->jobs.size());
    if (pf->stop.load())
      return true;
    if (pf->next >= listed)
      return pf->listed;
    if (!may_begin(pf))
      return false;
    return pf->listed || !replayable(pf->jobs[pf->next]) ||
           listed - pf->next >= run_start_of(pf);
  });
  const int count = static_cast<int>(pf->jobs.size());
  if (pf->stop.load() || pf->next >= count)
    return false;
  const int first = pf->next;
  claimed->assign(1, first);
  pf->slots[first].claimed = true;
  *replay = replayable(pf->jobs[first]);
  if (*replay) {
    auto low_of = [](svn_revnum_t low, const job &j) {
      return j.oldest_held >= 0 && j.oldest_held < low ? j.oldest_held : low;
    };
    svn_revnum_t low = low_of(pf->jobs[first].revision, pf->jobs[first]);
    svn_revnum_t older = pf->jobs[first].older_copies;
    for (int i = first + 1; i < count && i - first < run_max &&
                            i < pf->taken + pf->ahead;
         ++i) {
      job &next = pf->jobs[i];
      // A job that another helper has claimed is left as it is: one that a
      // replay would fetch is another request's.
      const bool by_other = pf->slots[i].claimed;
      if (by_other ? !next.replay || pf->replay_failed : !replayable(next)) {
        if (pf->over_http)
          break;
        continue; // diffed by another helper; replayed into nothing here
      }
      if (by_other)
        break;
      svn_revnum_t next_low = low_of(low, next);
      svn_revnum_t next_older = std::max(older, next.older_copies);
      if (pf->expand_copies && next_older >= next_low)
        break;
      low = next_low;
      older = next_older;
      pf->slots[i].claimed = true;
      claimed->push_back(i);
    }
    // Without expansion every copy comes whole.
    *low_water =
        pf->expand_copies ? low : pf->jobs[claimed->back()].revision;
  }
  skip_claimed(pf);
  return true;
}

// A helper's connection to the server: a link where the server lets one in
// (svnserve_link.h), else a session of the libraries. A diff that fails
// over a link is asked again through a session, which the helper keeps for
// the rest of its work.
struct channel {
  prefetch *pf = nullptr;
  apr_pool_t *pool = nullptr; // of the connection; cleared to close it
  svnserve_link *link = nullptr;
  svn_ra_session_t *ra = nullptr;
  bool links = false; // a link may be opened
};

svn_error_t *
channel_open(channel *ch) {
  svn_pool_clear(ch->pool);
  ch->link = nullptr;
  ch->ra = nullptr;
  if (ch->links && !ch->pf->links_refused.load()) {
    svn_error_t *err = link_open(ch->pf->sess, &ch->link, ch->pool);
    if (!err) {
      print_debug("a helper opened a link\n");
      return SVN_NO_ERROR;
    }
    print_debug("a helper could not open a link: %s\n", err->message);
    // A server that wants credentials wants them on every connection.
    if (err->apr_err == SVN_ERR_RA_NOT_AUTHORIZED)
      ch->pf->links_refused = true;
    svn_error_clear(err);
    ch->link = nullptr;
    svn_pool_clear(ch->pool);
  }
  ch->links = false;
  return session_open_helper(ch->pf->sess, &ch->ra, ch->pool);
}

// Gives a job that a helper has claimed back to the list.
void
release_job(prefetch *pf, int index) {
  std::lock_guard<std::mutex> lock(pf->mutex);
  pf->slots[index].claimed = false;
  if (pf->next > index)
    pf->next = index;
  pf->changed.notify_all();
}

void helper_main(prefetch *pf);

// Starts the helpers kept for a server far away when the first helper to
// open its connection took `far_opening` or more: there, every helper
// waits a round trip for each request, and more of them keep the server
// and the network busy. Close by, they would only contend for the
// processor.
void
grow_if_far(prefetch *pf, std::chrono::steady_clock::duration opening) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(opening).count();
  std::lock_guard<std::mutex> lock(pf->mutex);
  if (pf->far_helpers == 0 || pf->stop.load())
    return;
  print_debug("a helper opened its connection in %ld ms\n",
              static_cast<long>(ms));
  // The first helper to open decides: the quickest, whom a busy machine
  // delays least.
  if (opening < far_opening) {
    pf->far_helpers = 0;
    return;
  }
  print_debug("the server is far: %d more helpers\n", pf->far_helpers);
  for (; pf->far_helpers > 0; --pf->far_helpers) {
    try {
      pf->threads.emplace_back(helper_main, pf);
      ++pf->live;
    } catch (const std::exception &) {
      break;
    }
  }
  pf->far_helpers = 0;
}

void
helper_main(prefetch *pf) {
  apr_pool_t *root = nullptr;
  apr_pool_create_unmanaged_ex(&root, nullptr, nullptr);
  channel ch;
  ch.pf = pf;
  ch.pool = svn_pool_create(root);
  ch.links = pf->links;
  apr_pool_t *job_pool = svn_pool_create(root);
  const auto opening = std::chrono::steady_clock::now();
  svn_error_t *open_err = channel_open(&ch);
  if (!open_err)
    grow_if_far(pf, std::chrono::steady_clock::now() - opening);
  while (!open_err) {
    replay_run run{pf, {}, 0, -1, nullptr, {}};
    bool replay = false;
    svn_revnum_t low_water = 0;
    {
      std::unique_lock<std::mutex> lock(pf->mutex);
      if (!claim(pf, lock, &run.jobs, &replay, &low_water))
        break;
    }
    const int first = run.jobs.front();
    if (replay) {
      bool replayed = replay_jobs(pf, ch.ra, ch.link, &run, low_water, job_pool);
      svn_pool_clear(job_pool);
      // The connection may be left in the middle of the failed request.
      if (!replayed)
        open_err = channel_open(&ch);
      continue;
    }
    std::unique_ptr<byte_spool> drive;
    std::string restored;
    bool asked = false;
    bool linked = false;
    print_debug("r%ld is diffed over %s\n",
                static_cast<long>(pf->jobs[first].revision),
                ch.link ? "a link" : "a session");
    svn_error_t *err = run_job(pf, ch.ra, ch.link, first, &drive, &restored,
                               true, &asked, &linked, job_pool);
    svn_pool_clear(job_pool);
    // A diff that failed is asked again without linked copies on a new
    // connection: of the same kind when the linked copies may be what
    // failed, else, after a failure over a link, through the libraries,
    // whose answer, or error, stands.
    for (int attempt = 0; err && attempt < 2 && !pf->stop.load(); ++attempt) {
      const bool over_link = ch.link != nullptr;
      if (!asked && !over_link)
        break;
      print_debug("a diff %s failed: %s\n",
                  asked ? "with linked copies" : "over a link", err->message);
      if (!asked) {
        refused_link(pf, ch.link, err);
        ch.links = false;
      }
      svn_error_clear(err);
      drive.reset();
      restored.clear();
      open_err = channel_open(&ch);
      if (open_err)
        break;
      err = run_job(pf, ch.ra, ch.link, first, &drive, &restored, false,
                    &asked, &linked, job_pool);
      svn_pool_clear(job_pool);
    }
    if (open_err) {
      release_job(pf, first);
      break;
    }
    // A drive with linked copies is rebuilt by the driver as a replay.
    publish(pf, first, err, std::move(drive), std::move(restored), linked);
    if (err)
      break; // the driver stops at this job; nothing after it is needed
  }
  // A helper whose session cannot be opened leaves its work to the others,
  // or to the driver.
  if (open_err)
    print_debug("a helper could not open its session: %s\n",
                open_err->message);
  svn_error_clear(open_err);
  apr_pool_destroy(root);
  std::lock_guard<std::mutex> lock(pf->mutex);
  --pf->live;
  pf->changed.notify_all();
}

void
prefetch_destroy(prefetch *pf) {
  {
    std::lock_guard<std::mutex> lock(pf->mutex);
    pf->stop = true;
    pf->changed.notify_all();
  }
  for (std::thread &t : pf->threads)
    t.join();
  for (slot &s : pf->slots)
    svn_error_clear(s.err);
  delete pf;
}

// Whether a replay of `entry`'s revision, recorded as a diff
// (replay_as_diff), is the drive that its diff would be: the revision
// changes the subtree only inside it, so the diff against the revision
// before it in the dump (which left the subtree as it was) sends the very
// changes that the revision made there. Only where the log shows the
// whole revision: a replay leaves out what the user may not read without a
// word, a diff names it, so that the dump can say what it lacks.
bool
replay_fits(const prefetch *pf, const log_revision *entry, bool start_empty) {
  return pf->replay_allowed && !start_empty && entry->changes_inside &&
         entry->changed_paths && entry->fully_readable;
}

} // namespace

prefetch_ptr
prefetch_make(session *sess, const dump_options *opts, bool restore_messages,
              bool expand_copies, int helpers, int far_helpers) {
  auto *pf = new prefetch();
  pf->sess = sess;
  pf->opts = opts;
  pf->restore_messages = restore_messages;
  pf->expand_copies = expand_copies;
  // A replay of a revision can stand for its diff (replay_fits), and costs
  // the server and the network far less: one request streams many
  // revisions (over http:// many requests in a row), and copies come as
  // their source. Over svn+ssh:// every revision is diffed.
  const char *url = sess->encoded_url;
  pf->over_http = std::strncmp(url, "http", 4) == 0;
  pf->replay_allowed =
      !(opts->flags & DF_DRY_RUN) &&
      (std::strncmp(url, "svn://", 6) == 0 ||
       std::strncmp(url, "file:", 5) == 0 || pf->over_http);
  pf->links = link_usable(sess);
  pf->entries = std::make_unique<entry_spool>(opts->temp_dir, entry_memory);
  pf->ahead = (pf->replay_allowed ? replay_run_max : 4) * helpers;
  // The helpers open their sessions while the log streams in. (They wait
  // for the lock before they may start more.)
  std::lock_guard<std::mutex> lock(pf->mutex);
  pf->far_helpers = far_helpers;
  for (int i = 0; i < helpers; ++i) {
    try {
      pf->threads.emplace_back(helper_main, pf);
      ++pf->live;
    } catch (const std::exception &) {
      // A helper that cannot start leaves its share to the others, or to
      // the driver.
    }
  }
  return {pf, prefetch_destroy};
}

vh::Error
prefetch_add(prefetch *pf, const log_revision *entry, svn_revnum_t diff,
             bool start_empty, apr_pool_t *scratch) {
  try {
    std::string encoded;
    log_encode(entry, scratch, &encoded);
    if (!pf->entries->append(encoded))
      return vh::Error::from_errno(errno, "Can't write to a temporary file");
    job j;
    j.revision = entry->revision;
    j.diff = diff;
    j.start_empty = start_empty;
    // The stores rebuild the subtree as it was at any revision since the
    // first; without expansion no copy is held.
    const int index = static_cast<int>(pf->jobs.size());
    const svn_revnum_t held = !pf->expand_copies || index == 0
                                  ? entry->revision + 1
                                  : pf->jobs[0].revision;
    const char *subtree = session_subtree(pf->sess);
    const log_copies copies =
        log_classify_copies(entry, subtree, held, scratch);
    for (int i = 0; i < copies.held->nelts; ++i) {
      const auto *change = static_cast<const svn_log_changed_path2_t *>(
          apr_hash_get(entry->changed_paths,
                       APR_ARRAY_IDX(copies.held, i, const char *),
                       APR_HASH_KEY_STRING));
      if (change->copyfrom_rev < diff) {
        const char *source = path_skip_prefix(subtree, change->copyfrom_path);
        pf->sources.push_back({index, source, change->copyfrom_rev});
      }
    }
    j.replay = replay_fits(pf, entry, start_empty) && !copies.whole_changed &&
               log_revprops_askable(pf->sess, entry, scratch);
    j.replaces = delta_replaced_paths(entry, scratch)->nelts > 0;
    j.copies = copies.held->nelts > 0;
    j.held = held;
    j.oldest_held = copies.oldest_held;
    j.older_copies = copies.older;
    // The helpers read the jobs and slots listed so far while more are
    // added: room for every revision of the range is made at once, so
    // that adding one never moves the others.
    std::lock_guard<std::mutex> lock(pf->mutex);
    if (pf->jobs.empty()) {
      // The entries ascend and end at the end of the range.
      const auto room = static_cast<std::size_t>(
          std::max<svn_revnum_t>(pf->opts->end - entry->revision, 0) + 2);
      pf->jobs.reserve(room);
      pf->slots.reserve(room);
    }
    if (pf->jobs.size() == pf->jobs.capacity())
      return vh::Error(prefetch_error("More log entries than revisions"));
    pf->jobs.push_back(j);
    pf->slots.emplace_back();
    // A waiting helper may begin now if the job it waits for is this diff,
    // or this job lists enough replays to begin one (claim). Waking the
    // helpers for every entry would cost more than the log.
    const int listed = static_cast<int>(pf->jobs.size());
    if (listed - pf->next == (j.replay ? run_start_of(pf) : 1))
      pf->changed.notify_all();
  } catch (const std::bad_alloc &) {
    return vh::Error(svn_error_create(APR_ENOMEM, nullptr, nullptr));
  }
  return {};
}

void
prefetch_run(prefetch *pf) {
  std::lock_guard<std::mutex> lock(pf->mutex);
  pf->listed = true;
  pf->changed.notify_all();
}

int
prefetch_count(const prefetch *pf) {
  return static_cast<int>(pf->jobs.size());
}

vh::Error
prefetch_take(prefetch *pf, int index, log_revision *entry,
              std::unique_ptr<byte_spool> *drive, svn_revnum_t *held,
              apr_pool_t *pool) {
  *held = -1;
  bool fetch_here = false;
  svn_error_t *err = nullptr;
  {
    std::unique_lock<std::mutex> lock(pf->mutex);
    // A job that no helper has begun within a moment is fetched here: a
    // helper may never get its connection (a server that takes no more),
    // and none may be left.
    pf->changed.wait_for(lock, std::chrono::seconds(2), [pf, index] {
      const slot &s = pf->slots[index];
      return s.done || s.claimed || pf->live == 0;
    });
    pf->changed.wait(lock, [pf, index] {
      const slot &s = pf->slots[index];
      return s.done || !s.claimed;
    });
    slot &s = pf->slots[index];
    if (!s.done) {
      // No helper has it: it is fetched on the run's own session.
      fetch_here = true;
      s.claimed = true;
      if (pf->next <= index)
        pf->next = index + 1;
    } else {
      err = s.err;
      s.err = nullptr;
      if (s.replayed && pf->expand_copies)
        *held = pf->jobs[index].held;
      if (s.replayed) {
        auto [it, last] =
            pf->expanded_ahead.equal_range(pf->jobs[index].oldest_held);
        while (it != last && it->second != index)
          ++it;
        if (it != last)
          pf->expanded_ahead.erase(it);
      }
      *drive = std::move(s.drive);
      if (*drive) {
        pf->buffered -= (*drive)->memory_bytes();
        pf->recorded -= (*drive)->size();
      }
    }
    pf->taken = index + 1;
    pf->changed.notify_all();
  }
  std::string encoded;
  if (fetch_here) {
    print_debug("r%ld is fetched by the driver\n",
                static_cast<long>(pf->jobs[index].revision));
    // The run's own session asks as one session would, without links.
    bool asked = false;
    bool linked = false;
    err = run_job(pf, pf->sess->ra, nullptr, index, drive, &encoded, false,
                  &asked, &linked, pool);
  } else
    encoded = std::move(pf->slots[index].restored);
  if (err)
    return vh::Error(err);
  if (!entry)
    return {};
  // The entry as the helper made it exact, or as the log sent it.
  if ((encoded.empty() && !pf->entries->read(index, &encoded)) ||
      !log_decode(encoded, entry, pool))
    return vh::Error(prefetch_error("A fetched log entry is corrupt"));
  return {};
}

const std::vector<prefetch_source> &
prefetch_sources(const prefetch *pf) {
  return pf->sources;
}

void
prefetch_forgotten_before(prefetch *pf, svn_revnum_t rev) {
  std::lock_guard<std::mutex> lock(pf->mutex);
  if (rev <= pf->forgotten_before)
    return;
  pf->forgotten_before = rev;
  // The recordings fetched ahead that the driver could not rebuild now are
  // diffed again, while the driver writes the revisions before them.
  while (!pf->expanded_ahead.empty() &&
         pf->expanded_ahead.begin()->first < rev) {
    const int index = pf->expanded_ahead.begin()->second;
    pf->expanded_ahead.erase(pf->expanded_ahead.begin());
    const slot &s = pf->slots[index];
    if (index >= pf->taken && s.done && s.replayed && !s.err) {
      print_debug("r%ld is diffed again: the stores no longer keep the "
                  "sources of its copies\n",
                  static_cast<long>(pf->jobs[index].revision));
      diff_again(pf, index);
    }
  }
}
