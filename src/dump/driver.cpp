#include "dump/driver.h"

#include "delta/copy_expansion.h"
#include "delta/editor.h"
#include "delta/text_store.h"
#include "dump/mid_history.h"
#include "dump/prefetch.h"
#include "dump/source_needs.h"
#include "dumpfile/stream.h"
#include "history/path_repo.h"
#include "obfuscate/obfuscate.h"
#include "props/property_storage.h"
#include "repos/drive_record.h"
#include "repos/untouched_copies.h"
#include "util/apr_glue.h"
#include "util/cancel.h"
#include "util/diagnostics.h"

#include <apr_strings.h>
#include <svn_dirent_uri.h>
#include <svn_ra.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// Takes `err` into the result that callers fail with; the lifecycle reports
// it.
vh::Error
fail_with(svn_error_t *err) {
  return vh::Error(err);
}

// Receiver that keeps the revision of the one log entry asked for.
svn_error_t *
keep_revision(void *baton, svn_log_entry_t *entry, apr_pool_t *) noexcept {
  *static_cast<svn_revnum_t *>(baton) = entry->revision;
  return SVN_NO_ERROR;
}

// Sets *created to the last revision up to `rev` that changed the session's
// own path, or to SVN_INVALID_REVNUM when nothing exists there at `rev`.
// For the repository root svn_ra_stat answers this. For a subdirectory the
// log does: a directory that came with a copy of its parent and has not
// changed since reports a last-changed revision from before the copy, when
// it did not exist at this path yet. svn_ra_stat also parses the date of
// that revision and fails on a broken svn:date; such a history can still be
// dumped, so the log answers then too.
svn_error_t *
last_change(session *sess, svn_revnum_t rev, svn_revnum_t *created,
            apr_pool_t *pool) {
  *created = SVN_INVALID_REVNUM;
  if (!*sess->repos_path) {
    svn_dirent_t *dirent = nullptr;
    svn_error_t *err = svn_ra_stat(sess->ra, "", rev, &dirent, pool);
    if (!err) {
      if (dirent)
        *created = dirent->created_rev;
      return SVN_NO_ERROR;
    }
    if (err->apr_err != SVN_ERR_BAD_DATE)
      return err;
    svn_error_clear(err);
  }

  svn_node_kind_t kind = svn_node_none;
  SVN_ERR(svn_ra_check_path(sess->ra, "", rev, &kind, pool));
  if (kind == svn_node_none)
    return SVN_NO_ERROR;
  // An invalid start asks the log from the youngest revision, without a
  // question of its own for its number.
  apr_array_header_t *paths = apr_array_make(pool, 1, sizeof(const char *));
  APR_ARRAY_PUSH(paths, const char *) = "";
  apr_array_header_t *no_revprops =
      apr_array_make(pool, 0, sizeof(const char *));
  return svn_ra_get_log2(sess->ra, paths, rev, 0, 1, FALSE, TRUE, FALSE,
                         no_revprops, keep_revision, created, pool);
}

// settle_range for a subdirectory from revision 0: what lies at the end,
// then its last change and its first revision, with one log request. The
// first revision lies on the same line of history as the end (the log
// does not follow copies), so the same kind of node is there.
vh::Error
settle_subtree_range(session *sess, dump_options *opts) {
  svn_node_kind_t kind = svn_node_none;
  vh::Pool scratch(sess->pool);
  svn_error_t *err =
      svn_ra_check_path(sess->ra, "", opts->end, &kind, scratch.get());
  if (err)
    return fail_with(err);
  svn_revnum_t end = opts->end;
  if (kind != svn_node_none)
    if (vh::Error bounds_err = find_revision_bounds(sess, &opts->start, &end))
      return bounds_err;
  if (kind == svn_node_none || !SVN_IS_VALID_REVNUM(end))
    // Whatever the end was, the user named the URL as it is now.
    return vh::Error::createf(SVN_ERR_FS_NOT_FOUND,
                              _("URL '%s' not found in HEAD revision"),
                              sess->url);
  opts->end = end;
  print_debug("adjusted range: %ld:%ld\n", opts->start, opts->end);
  return session_refuse_file(sess, kind);
}

// Narrows opts->start and opts->end to the range that will be dumped and
// checks that the URL names a directory at the start. Writes nothing to
// standard output.
vh::Error
settle_range(session *sess, dump_options *opts) {
  if (*sess->repos_path && opts->start == 0)
    return settle_subtree_range(sess, opts);
  apr_pool_t *scratch = nullptr;
  apr_pool_create(&scratch, sess->pool);
  svn_revnum_t created = SVN_INVALID_REVNUM;
  svn_error_t *err = last_change(sess, opts->end, &created, scratch);
  if (err) {
    apr_pool_destroy(scratch);
    return fail_with(err);
  }
  if (!SVN_IS_VALID_REVNUM(created)) {
    // Whatever the end was, the user named the URL as it is now.
    apr_pool_destroy(scratch);
    return vh::Error::createf(SVN_ERR_FS_NOT_FOUND,
                              _("URL '%s' not found in HEAD revision"),
                              sess->url);
  }
  opts->end = created;
  // -r HEAD: the start is the revision the end has just been settled to.
  if (opts->start < 0)
    opts->start = opts->end;

  if (opts->start == 0 && !*sess->repos_path) {
    // The root of revision 0 is a directory in every repository.
    apr_pool_destroy(scratch);
    print_debug("adjusted range: %ld:%ld\n", opts->start, opts->end);
    return {};
  }
  svn_node_kind_t kind = svn_node_none;
  err = svn_ra_check_path(sess->ra, "", opts->start, &kind, scratch);
  apr_pool_destroy(scratch);
  if (err || kind == svn_node_none)
    return vh::Error::wrapf(vh::Error(err),
                            _("URL '%s' not found in revision %ld"),
                            sess->url, opts->start);
  print_debug("adjusted range: %ld:%ld\n", opts->start, opts->end);
  return session_refuse_file(sess, kind);
}

// The revision properties of a revision record, in the order the stream
// writes them: svn:log, svn:author and svn:date, then every other one by
// name; absent ones are left out.
std::vector<dumpfile_prop>
revision_props(const log_revision *logrev, apr_pool_t *pool) {
  std::vector<dumpfile_prop> props;
  if (!logrev->revprops)
    return props;
  apr_hash_t *first = apr_hash_make(pool);
  for (const char *name : {"svn:log", "svn:author", "svn:date"}) {
    apr_hash_set(first, name, APR_HASH_KEY_STRING, name);
    if (auto *value = static_cast<const svn_string_t *>(
            apr_hash_get(logrev->revprops, name, APR_HASH_KEY_STRING)))
      props.push_back({name, value});
  }
  std::vector<dumpfile_prop> rest =
      dumpfile_sorted_props(logrev->revprops, first, pool);
  props.insert(props.end(), rest.begin(), rest.end());
  return props;
}

// Flushes what the revision wrote; a stream that cannot be written fails the
// run instead of ending in a truncated dump reported as success.
vh::Error
flush_stream(dumpfile_output *output) {
  return fail_with(dumpfile_flush(output));
}

struct loop_start;
vh::Error write_stream(session *sess, dump_options *opts, bool start_mid,
                  bool subdir, revision_map *revs, path_repo *prepo,
                  property_storage *props, const loop_start &from,
                  dumpfile_output *output);

// Where the per-revision loop begins.
struct loop_start {
  int list_idx = 0;           // index in `logs` before the first iteration
  svn_revnum_t local_rev = 0; // dump number of the first iteration
  // Each iteration fetches its own log entry; a run that fetched the whole
  // log beforehand walks `logs` instead.
  bool fetch_per_revision = true;
  // The first iteration replays the base of an incremental dump without
  // output.
  bool dry_run = false;
  // The helpers that fetch revisions ahead, made when the run begins so
  // that their sessions open while the range is settled and the log comes;
  // null when each revision is fetched as it is written.
  prefetch *ahead = nullptr;
};

// How many helper threads fetch revisions ahead: --sessions less the run's
// own session. By default two over the network (and six more once the
// server proves far: prefetch_far_helpers). Close by, two keep the server
// as busy as more would: more connections only add to its work (a forking
// svnserve warms a cache per connection; a threaded one spent four times
// the processor time on four connections that it spent on one). One over
// file://, where the "server" is this process and more threads only
// contend for the repository's files; none over a tunnel (svn+ssh://),
// whose every connection may ask for a password on the terminal. None with
// --obfuscate, whose tables the log and the editor share.
int
prefetch_helpers(const session *sess, const dump_options *opts) {
  if (sess->obf.enabled)
    return 0;
  if (opts->sessions > 0)
    return opts->sessions - 1;
  const char *url = sess->encoded_url;
  if (std::strncmp(url, "svn+", 4) == 0)
    return 0;
  if (std::strncmp(url, "file:", 5) == 0)
    return 1;
  return 2;
}

// How many more helpers start when the server proves far away: six over
// the network, where every helper waits a round trip for each request,
// unless --sessions says how many.
int
prefetch_far_helpers(const session *sess, const dump_options *opts) {
  const char *url = sess->encoded_url;
  const bool network = std::strncmp(url, "svn://", 6) == 0 ||
                       std::strncmp(url, "http", 4) == 0;
  return network && opts->sessions == 0 ? 6 : 0;
}

// Adds every entry of the log, as it streams in, to the prefetch: the
// first revision of the loop is diffed against an empty tree, every later
// one against the revision before it in the list.
struct log_collect {
  prefetch *pf;
  svn_revnum_t previous;
  bool first;
  untouched_copies *untouched;
  const char *subtree;
};

svn_error_t *
collect_entry(void *baton, const log_revision *entry,
              apr_pool_t *scratch) noexcept {
  auto *lc = static_cast<log_collect *>(baton);
  vh::Error err =
      prefetch_add(lc->pf, entry, lc->previous, lc->first, scratch);
  if (!err && lc->untouched) {
    try {
      untouched_copies_add(lc->untouched, entry, lc->subtree);
    } catch (const std::bad_alloc &) {
      return svn_error_create(APR_ENOMEM, nullptr, nullptr);
    }
  }
  lc->previous = entry->revision;
  lc->first = false;
  return err.release();
}

// Lists the revisions of the loop, with their log entries, and starts the
// helpers on them. The log of the whole range comes in one request; an
// incremental dump from the middle of history has it already.
vh::Error
start_prefetch(session *sess, const dump_options *opts, revision_map *revs,
               const loop_start &from, untouched_copies *untouched) {
  log_collect lc{from.ahead, opts->start, true, untouched,
                 session_subtree(sess)};
  if (from.fetch_per_revision) {
    if (vh::Error err =
            log_stream(sess, opts->start, opts->end, collect_entry, &lc))
      return err;
  } else {
    for (int i = from.list_idx + 1; i < revision_map_count(revs); ++i) {
      vh::Pool scratch(sess->pool);
      if (svn_error_t *err = collect_entry(&lc, revision_map_at(revs, i),
                                           scratch.get()))
        return vh::Error(err);
    }
  }
  prefetch_run(from.ahead);
  return {};
}

// How many earlier texts, and as many earlier property sets, the stores
// keep at most for copies from older revisions: a copy whose source they
// no longer know is diffed.
constexpr std::size_t kept_sources_budget = 16384;

// Has the stores keep what the sources of copies from older revisions
// held, as far as the copies still to come (`needs`) ask for it.
void
watch_sources(const prefetch *pf, const source_needs *needs,
              dump_context *ctx) {
  for (const prefetch_source &source : prefetch_sources(pf)) {
    text_store_watch(ctx->texts, source.path.c_str());
    property_storage_watch(ctx->props, source.path.c_str());
  }
  text_store_keep_only(ctx->texts, source_needs_predicate(needs),
                       kept_sources_budget);
  property_storage_keep_only(ctx->props, source_needs_predicate(needs),
                             kept_sources_budget);
}

// The oldest repository revision whose state of the watched sources the
// stores still keep (copy_expansion_editor takes older ones from them),
// among the `count` first entries of the map; 0 while they keep them all.
svn_revnum_t
kept_since(const dump_context *ctx, int count) {
  int low = 0;
  int high = count; // entries from `high` on are kept
  while (low < high) {
    const int mid = low + (high - low) / 2;
    const svn_revnum_t local = revision_map_local_at(ctx->revs, mid);
    if (text_store_keeps(ctx->texts, local) &&
        property_storage_keeps(ctx->props, local))
      high = mid;
    else
      low = mid + 1;
  }
  return high == 0 ? 0
         : high < count
             ? revision_map_at(ctx->revs, high)->revision
             : revision_map_at(ctx->revs, count - 1)->revision + 1;
}

// The per-revision loop, from the first revision to dump to opts->end.
vh::Error
dump_loop(session *sess, dump_options *opts, dump_context *ctx,
          untouched_copies *untouched, const loop_start &from,
          bool numbers_in_sync) {
  revision_map *revs = ctx->revs;
  bool dry = from.dry_run;
  const svn_revnum_t start = opts->start;
  int list_idx = from.list_idx;
  svn_revnum_t local_rev = from.local_rev;
  svn_revnum_t global_rev = start;

  // The revisions to dump are listed once; each iteration then asks for its
  // own entry alone. Asking for "the next entry from here to the end"
  // instead makes the server trace the subtree's history over the rest of
  // the range every time, which grows with the square of the history.
  apr_array_header_t *to_dump = nullptr;
  int next_to_dump = 0;
  prefetch *ahead = from.ahead;
  std::unique_ptr<source_needs> needs;
  if (ahead) {
    // Obfuscated names are drawn as paths are first met: there every
    // copied path is still named.
    if (sess->obf.enabled)
      untouched = nullptr;
    if (vh::Error err = start_prefetch(sess, opts, revs, from, untouched))
      return err;
    // The whole range is known now.
    ctx->untouched = untouched;
    needs = source_needs_make(&prefetch_sources(ahead), revs);
    watch_sources(ahead, needs.get(), ctx);
  } else if (from.fetch_per_revision) {
    if (vh::Error err =
            fetch_log_revisions(sess, start, opts->end, &to_dump, sess->pool))
      return err;
  }
  // The status line counts the revisions written; the base replay of an
  // incremental dump writes none.
  progress_begin(ahead ? prefetch_count(ahead) - (from.dry_run ? 1 : 0)
                 : from.fetch_per_revision
                     ? to_dump->nelts
                     : revision_map_count(revs) - from.list_idx - 1 -
                           (from.dry_run ? 1 : 0));
  int taken = 0; // jobs of `ahead` taken

  for (;;) {
    if (svn_error_t *err = cancel_check(nullptr))
      return fail_with(err);
    vh::Pool rev_pool(sess->pool);
    print_debug("dump loop start: local_rev = %ld, global_rev = %ld, "
                "list_idx = %d\n",
                local_rev, global_rev, list_idx);

    std::unique_ptr<byte_spool> drive;
    svn_revnum_t held = -1;
    if (ahead) {
      if (taken == prefetch_count(ahead))
        return {}; // the listed history ends before opts->end
      if (from.fetch_per_revision)
        print_progress(_("Fetching log for original revision %ld... "),
                       global_rev);
      // A mid-history start has its entries in the map already.
      log_revision entry;
      if (vh::Error err = prefetch_take(
              ahead, taken++,
              from.fetch_per_revision ? &entry : nullptr, &drive, &held,
              rev_pool.get())) {
        if (from.fetch_per_revision)
          print_progress("%s", _("failed\n"));
        return err;
      }
      if (from.fetch_per_revision) {
        list_idx = revision_map_append(revs, entry);
        print_progress("%s", _("done\n"));
      } else {
        ++list_idx;
      }
    } else if (from.fetch_per_revision) {
      print_progress(_("Fetching log for original revision %ld... "),
                     global_rev);
      if (next_to_dump == to_dump->nelts)
        return {}; // the listed history ends before opts->end
      const svn_revnum_t rev =
          APR_ARRAY_IDX(to_dump, next_to_dump++, svn_revnum_t);
      log_revision entry;
      if (vh::Error err =
              fetch_log_entry(sess, rev, rev, &entry, rev_pool.get())) {
        print_progress("%s", _("failed\n"));
        return err;
      }
      list_idx = revision_map_append(revs, entry);
      print_progress("%s", _("done\n"));
    } else {
      ++list_idx;
    }
    log_revision *logrev = revision_map_at(revs, list_idx);
    if (needs)
      source_needs_reach(needs.get(), logrev->revision);

    // The padding revisions and the revision record are written with the
    // revision's nodes, once the server has sent the whole revision: the
    // dump never ends in a revision that lacks its changes.
    revision_head head;
    head.prefix = opts->prefix;
    if ((opts->flags & DF_KEEP_REVNUMS) && !dry) {
      vh::Pool pad_pool(rev_pool.get());
      while (local_rev < logrev->revision) {
        if (vh::Error err =
                path_repo_commit(ctx->prepo, local_rev, pad_pool.get()))
          return err;
        head.paddings.push_back(local_rev);
        ++local_rev;
        pad_pool.clear();
      }
    }
    if (!dry) {
      head.with_record = true;
      head.local_rev = local_rev;
      head.repos_rev = logrev->revision;
      head.props = revision_props(logrev, rev_pool.get());
    }

    const svn_revnum_t m = global_rev > 1 ? global_rev : 1;
    const svn_revnum_t diff = m > start ? m - 1 : start;
    const bool start_empty = global_rev == start;
    print_debug("global = %ld, diff = %ld, start = %ld\n", global_rev, diff,
                start);
    if (dry)
      print_verbose("%s", _("Fetching base revision... "));
    else
      print_verbose(_(">>> Dumping new revision, based on original revision "
                      "%ld\n"),
                    logrev->revision);

    const svn_delta_editor_t *editor = nullptr;
    void *edit_baton = nullptr;
    // The first revision of a run arrives against an empty tree: nothing
    // in it replaces anything of the dump.
    text_store_begin_revision(ctx->texts, local_rev);
    property_storage_begin_revision(ctx->props, local_rev);
    const apr_array_header_t *replaced =
        start_empty ? apr_array_make(rev_pool.get(), 0, sizeof(const char *))
                    : delta_replaced_paths(logrev, rev_pool.get());
    svn_error_t *err = delta_get_editor(&editor, &edit_baton, ctx, logrev,
                                        local_rev, dry ? DF_INITIAL_DRY_RUN : 0,
                                        replaced, &head, rev_pool.get());
    if (err)
      return fail_with(err);
    print_debug("diffing %ld against %ld (start_empty = %d)\n",
                logrev->revision, diff, start_empty ? 1 : 0);
    if (drive) {
      // A recorded drive is replayed without the server: the time it takes
      // is the program's own, not silence of the server.
      cancel_set_busy(true);
      // In a replay, a copy whose source the dump holds comes as that
      // source and its changes, and is expanded here into the whole tree
      // that the diff sends.
      const apr_array_header_t *copies =
          held >= 0 ? log_classify_copies(logrev, session_subtree(sess), held,
                                          rev_pool.get())
                          .held
                    : nullptr;
      if (copies && copies->nelts > 0)
        err = copy_expansion_editor(
            &editor, &edit_baton, editor, edit_baton, ctx, logrev, copies, diff,
            dry ? nullptr : ctx->untouched, rev_pool.get());
      if (err && (err->apr_err == SVN_ERR_AUTHZ_UNREADABLE ||
                  err->apr_err == SVN_ERR_UNSUPPORTED_FEATURE)) {
        // The stores cannot rebuild the copy: nothing has reached the
        // editor yet, and the revision is diffed here instead.
        print_debug("%s; diffing r%ld\n", err->message,
                    static_cast<long>(logrev->revision));
        svn_error_clear(err);
        err = nullptr;
        drive.reset();
      } else if (!err) {
        err = drive_replay(drive.get(), editor, edit_baton, rev_pool.get());
      }
      cancel_set_busy(false);
    }
    if (!drive && !err) {
      sess->driving = true;
      err = prefetch_drive(sess, sess->ra, nullptr, opts, logrev->revision,
                           diff, start_empty, replaced, editor, edit_baton,
                           rev_pool.get());
      sess->driving = false;
    }
    drive.reset();
    if (err)
      return fail_with(err);
    for (svn_revnum_t padded : head.paddings) {
      if (verbosity == 0)
        print_normal(_("* Padded revision %ld.\n"), padded);
      else
        print_verbose(_("------ Padded revision %ld <<<\n\n"), padded);
    }

    if (dry) {
      if (vh::Error discard_err =
              path_repo_discard(ctx->prepo, rev_pool.get()))
        return discard_err;
    } else if (vh::Error commit_err =
                   path_repo_commit(ctx->prepo, local_rev, rev_pool.get())) {
      return commit_err;
    }
    if (needs) {
      // What the watched sources held before a revision that no copy still
      // to come reaches back to is needed no more.
      source_needs_pass(needs.get(), taken - 1);
      const long oldest = source_needs_oldest(needs.get(), local_rev);
      text_store_forget_through(ctx->texts, oldest);
      property_storage_forget_through(ctx->props, oldest);
      prefetch_forgotten_before(ahead, kept_since(ctx, list_idx + 1));
    }
    if (vh::Error cleanup_err =
            property_storage_cleanup(ctx->props, rev_pool.get()))
      return vh::Error::wrapf(std::move(cleanup_err), "%s",
                              _("Error cleaning up node property storage"));
    if (verbosity > 0) {
      if (dry)
        print_verbose("%s", _("done\n"));
      else
        print_verbose(_("\n------ Dumped revision %ld <<<\n\n"), local_rev);
    } else if (verbosity == 0 && !dry) {
      if (numbers_in_sync)
        print_normal(_("* Dumped revision %ld.\n"), logrev->revision);
      else
        print_normal(_("* Dumped revision %ld (local %ld).\n"),
                     logrev->revision, local_rev);
    }
    if (!dry)
      progress_revision_done();

    const svn_revnum_t dumped = logrev->revision;
    // Only the revision number of an earlier entry outlives its pool.
    *logrev = log_revision{dumped, nullptr, nullptr, nullptr, nullptr, nullptr};
    global_rev = dumped + 1;
    ++local_rev;
    dry = false;
    if (dumped >= opts->end)
      return {};
  }
}

} // namespace

vh::Error
dump_repository(session *sess, dump_options *opts, dump_outcome *outcome) {
  *outcome = dump_outcome{};
  // A prefix that no loader would accept is refused before anything else.
  if (svn_error_t *err =
          dumpfile_normalise_prefix(&opts->prefix, opts->prefix, sess->pool))
    return fail_with(err);
  if (opts->flags & DF_USE_DELTAS)
    opts->format_version = 3;
  print_debug("initial range: %ld:%ld\n", opts->start, opts->end);
  // The start as the user gave it (HEAD is -1), not as settled, decides.
  const bool start_mid = (opts->flags & DF_INCREMENTAL) && opts->start != 0;
  // The helpers open their sessions while the range is settled and the log
  // streams in. A dump from the middle of history knows the paths before
  // its start from the log alone: its copies are not rebuilt from the
  // stores.
  const int helpers = prefetch_helpers(sess, opts);
  prefetch_ptr ahead =
      helpers > 0 ? prefetch_make(sess, opts, !start_mid, !start_mid, helpers,
                                  prefetch_far_helpers(sess, opts))
                  : prefetch_ptr(nullptr, nullptr);
  if (vh::Error err = settle_range(sess, opts))
    return err;

  const bool subdir = *session_subtree(sess) != '\0';
  revision_map *revs = revision_map_make(
      sess->pool, subdir, (opts->flags & DF_KEEP_REVNUMS) != 0);

  property_storage *props = nullptr;
  if (vh::Error err =
          property_storage_create(opts->temp_dir, sess->pool, &props))
    return err;
  path_repo *prepo = nullptr;
  if (vh::Error err = path_repo_create(opts->temp_dir, sess->pool, &prepo))
    return err;

  // An incremental dump from the middle of history first replays the
  // earlier log into the path repository; the loop then begins at the base
  // revision, which it replays without output, and walks the fetched log.
  loop_start from;
  if (start_mid) {
    mid_history_start mid;
    if (vh::Error err = mid_history_prepare(sess, opts, prepo, revs, &mid))
      return err;
    from.list_idx = mid.list_idx;
    from.local_rev = mid.local_rev;
    from.fetch_per_revision = false;
    from.dry_run = mid.dry_run;
  } else {
    if (subdir && opts->start == 0)
      opts->start = 1;
    from.local_rev = opts->start != 0 ? 1 : 0;
  }

  from.ahead = ahead.get();

  dumpfile_output output;
  if (svn_error_t *err = dumpfile_open_stdout(&output, sess->pool))
    return fail_with(err);
  outcome->started = true;
  vh::Error failed = write_stream(sess, opts, start_mid, subdir, revs, prepo,
                                 props, from, &output);
  // After a failure the dump ends with the last complete revision.
  if (failed && !dumpfile_rollback(&output))
    std::fprintf(stderr, "%s",
                 _("WARNING: the dump could not be cut back to the last "
                   "complete revision.\n"));
  outcome->header = output.header;
  outcome->last_repos_rev = output.last_repos_rev;
  outcome->last_local_rev = output.last_local_rev;
  return failed;
}

namespace {

// Writes the stream's head and every revision to `output`.
vh::Error
write_stream(session *sess, dump_options *opts, bool start_mid, bool subdir,
             revision_map *revs, path_repo *prepo, property_storage *props,
             const loop_start &from, dumpfile_output *output) {
  if (mid_history_writes_header(opts, start_mid)) {
    if (svn_error_t *err =
            dumpfile_write_header(output->stream, opts->format_version))
      return fail_with(err);
    if (!opts->prefix && !subdir) {
      const char *uuid = nullptr;
      if (vh::Error uuid_err = session_get_uuid(sess, &uuid))
        return uuid_err;
      if (svn_error_t *err = dumpfile_write_uuid(output->stream, uuid))
        return fail_with(err);
    }
    if (svn_error_t *err = dumpfile_commit(output, -1, -1))
      return fail_with(err);
  }

  print_debug("start_mid = %d, list_idx = %d\n", start_mid ? 1 : 0,
              from.list_idx);
  const bool numbers_in_sync =
      (opts->flags & DF_KEEP_REVNUMS) || (!subdir && opts->start == 0);
  dump_context ctx;
  ctx.sess = sess;
  ctx.opts = opts;
  ctx.prepo = prepo;
  ctx.props = props;
  ctx.revs = revs;
  ctx.texts = text_store_create(sess->pool, opts->temp_dir);
  ctx.out = output->stream;
  ctx.output = output;
  std::set<std::string> unreadable;
  ctx.unreadable = &unreadable;
  untouched_copies untouched;
  if (vh::Error err =
          dump_loop(sess, opts, &ctx, &untouched, from, numbers_in_sync))
    return err;
  return flush_stream(output);
}

} // namespace
