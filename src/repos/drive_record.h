// Recorded editor drives: an editor that writes every call the server makes
// into a byte spool, and the replay that makes the same calls, in the same
// order and with the same arguments and text-delta windows, on another
// editor later (and on another thread). A drive fetched ahead of time thus
// reaches the dump's editor exactly as if the server drove it directly.
#pragma once

#include "util/byte_spool.h"

#include <apr_pools.h>
#include <svn_delta.h>

#include <atomic>
#include <cstddef>

// How a replay of a subtree is recorded as the drive of its diff. A replay
// names paths from the repository root and opens the directories above the
// subtree: the subtree's directory becomes the recorded root, paths are
// made relative to it, and calls above it are left out (an add or a
// deletion of the subtree or of a directory above it fails the call). A
// file added without history and without a text delta (a replay leaves out
// the text of an empty file) gets an empty text, as a diff sends it. A
// copy is recorded with its source only at the targets of `copies`, which
// the dump rebuilds itself (delta/copy_expansion.h); any other copy must
// come as an add of the whole tree (a replay whose low-water mark is above
// the copy's source), or the call fails.
struct replay_as_diff {
  const char *root = ""; // repository path without leading slash
  // Subtree-relative paths that the diff reports as missing
  // (delta_replaced_paths): their deletion is left out, and their new nodes
  // arrive whole.
  const apr_array_header_t *replaced = nullptr;
  // Subtree-relative targets of the copies that may come with their
  // source (log_classify_copies), ascending; null for none.
  const apr_array_header_t *copies = nullptr;
};

// A copy that a diff's report linked to its source (link_path): the diff
// opens the copy's target as that source, with the changes the copy made.
struct diff_link {
  const char *target; // subtree-relative
  const char *source; // repository path, as the log names it
  svn_revnum_t revision;
};

// How a diff whose report linked copies to their sources is recorded as
// the replay of the revision would send it: each linked target that the
// diff opens is recorded as added with its source, which the dump rebuilds
// itself (delta/copy_expansion.h). The recording counts the targets that
// the diff opened: one it did not open is missing from the recording.
struct diff_as_replay {
  const diff_link *links = nullptr; // ascending by target
  std::size_t count = 0;
  std::size_t opened = 0;
};

// Makes, in `pool`, an editor that records every call into `spool`. Once
// `*stop` is true its calls fail with SVN_ERR_CANCELLED; a spool that cannot
// be written fails them with the error of the temporary file.
//
// With `replay` the editor receives a replay of a subtree, and records the
// drive that a diff of the subtree would make (see replay_as_diff). With
// `linked` it receives a diff with linked copies (see diff_as_replay). With
// neither, every call is recorded as it comes.
void drive_record_editor(const svn_delta_editor_t **editor, void **edit_baton,
                         byte_spool *spool, const std::atomic<bool> *stop,
                         const replay_as_diff *replay, apr_pool_t *pool,
                         diff_as_replay *linked = nullptr);

// Makes the recorded calls of `spool` (rewound, not read before) on `editor`
// and `edit_baton`, in pools below `pool`. Fails with the editor's first
// error, or when the recording is cut short or corrupt.
svn_error_t *drive_replay(byte_spool *spool, const svn_delta_editor_t *editor,
                          void *edit_baton, apr_pool_t *pool);
