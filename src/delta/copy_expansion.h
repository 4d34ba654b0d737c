// Copies rebuilt from the dump's own stores. A replay sends a copy as its
// source and the changes made to it in the revision; the diff of the same
// revision, which the dump's editor takes, sends the copy as an add of the
// whole new tree. This editor stands in front of the dump's editor and turns
// the one drive into the other:
//   - before the revision changes anything, it takes the tree of every copy
//     source that may come with history (paths, texts and properties) from
//     the path repository, the text store and the property storage: a move
//     deletes its source before it adds the copy;
//   - a copy, and every path below it that the replay opens, is added
//     without history; a text delta is applied to the source's text, and a
//     property change to the source's properties; the node then gets its
//     whole text and its whole property set, as the diff sends them;
//   - a deletion below a copy only takes the path out of the copy;
//   - at the close of a copied directory, every entry of the source that the
//     replay did not touch goes to the dump's editor, with everything below
//     it, as untouched nodes of the copy (delta_add_copied): where the copy
//     is kept, the stores take them without a node each.
// Everything else passes through unchanged.
#pragma once

#include "delta/editor.h"

#include <apr_pools.h>
#include <apr_tables.h>
#include <svn_delta.h>

// Makes, in `pool`, an editor that drives `inner` and `inner_baton` (the
// dump's editor for `logrev`) as the revision's diff would, from a replay
// of the revision in which the copies to the subtree-relative targets
// `copies` (log_copies::held) may come with history. The stores stand at
// the repository revision `current`; a source older than that is taken as
// the stores kept it (text_store_watch). The sources' trees are taken now,
// before the drive; of a copy of a directory that `untouched` (null for
// none) lists, which the log lists nothing below and which the dump keeps,
// only the root: its untouched nodes are left out (delta_withhold_copied).
// Fails when the stores do not hold a source, with SVN_ERR_AUTHZ_UNREADABLE
// when a source holds a path that a drive named unreadable
// (dump_context::unreadable): the stores lack what lies there, and with
// SVN_ERR_UNSUPPORTED_FEATURE when the stores no longer keep what an older
// source held (text_store_keeps).
svn_error_t *
copy_expansion_editor(const svn_delta_editor_t **editor, void **edit_baton,
                      const svn_delta_editor_t *inner, void *inner_baton,
                      const dump_context *ctx, const log_revision *logrev,
                      const apr_array_header_t *copies, svn_revnum_t current,
                      const untouched_copies *untouched, apr_pool_t *pool);
