// A connection of our own to an svnserve, for the requests that the
// Subversion libraries answer one round trip at a time.
//
// Over svn:// a diff through the libraries costs three round trips: the
// client waits for the server's word on credentials after the request,
// again after the report, and after the end of the edit for the
// acknowledgement. The server needs none of those waits. A link writes a
// request and its report in one go, and reads the acknowledgement of one
// request only when it sends the next, so that a diff costs one round trip
// and a replay request none beyond its answer.
//
// The link speaks the protocol through the libraries' own reader, writer
// and editor driver (svn_ra_svn.h), so that a drive reaches the editor
// exactly as through an RA session. It is the user that a session of the
// libraries would be: svnserve lets such a session in anonymously where
// it may, and has it log in when it asks about a path that the anonymous
// user may not read, as it asks about its URL first. Replays and diffs
// never ask; they leave out what the user may not read. So the link asks
// about its URL with its first request; a server that asks for
// credentials then refuses the link with SVN_ERR_RA_NOT_AUTHORIZED, and
// the caller asks through a session of the libraries instead. A server
// that lets nobody in anonymously asks at the greeting: the link logs in
// with CRAM-MD5 as a helper's session would (the command line's or the
// cache's credentials), and is refused where it has none, or where the
// server offers no CRAM-MD5 or turns them down. After any error the link
// is broken: close it.
#pragma once

#include "repos/session.h"

#include <apr_pools.h>
#include <svn_delta.h>
#include <svn_ra.h>

#include <span>

struct svnserve_link;

// Whether links can serve `sess`: an svn:// URL.
bool link_usable(const session *sess);

// Connects to the server of sess->encoded_url and greets it as an
// anonymous client. Everything of the link lives in `pool`; destroying the
// pool closes the connection.
svn_error_t *link_open(const session *sess, svnserve_link **link,
                       apr_pool_t *pool);

// As svn_ra_do_diff3 with target "" and depth infinity: sets *reporter and
// *report_baton to a reporter whose finish_report drives `editor` with the
// changes from the reported state to `revision` of `versus_url`.
svn_error_t *link_do_diff(svnserve_link *link,
                          const svn_ra_reporter3_t **reporter,
                          void **report_baton, svn_revnum_t revision,
                          svn_boolean_t ignore_ancestry,
                          svn_boolean_t text_deltas, const char *versus_url,
                          const svn_delta_editor_t *editor, void *edit_baton,
                          apr_pool_t *pool);

// The revisions `start` to `end` of a replay request.
struct link_range {
  svn_revnum_t start;
  svn_revnum_t end;
};

// As svn_ra_replay_range, for each of `ranges` (ascending) in turn: the
// requests go out together, and their answers come back in one stream, so
// that revisions between the ranges cost neither a round trip nor their
// drives.
svn_error_t *link_replay_ranges(svnserve_link *link,
                                std::span<const link_range> ranges,
                                svn_revnum_t low_water_mark,
                                svn_boolean_t send_deltas,
                                svn_ra_replay_revstart_callback_t revstart,
                                svn_ra_replay_revfinish_callback_t revfinish,
                                void *baton, apr_pool_t *pool);
