// A connection of our own to an svnserve; see svnserve_link.h.
#include "repos/svnserve_link.h"

#include "util/cancel.h"
#include "util/diagnostics.h"

#include <apr_md5.h>
#include <apr_network_io.h>
#include <apr_portable.h>
#include <apr_strings.h>
#include <apr_uri.h>
#include <svn_delta.h>
#include <svn_pools.h>
#include <svn_ra_svn.h>
#include <svn_types.h>
#include <svn_version.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The protocol's reader and writer are public but deprecated: Subversion
// keeps them for callers like this one, and its own client uses the same
// code under other names.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

struct svnserve_link {
  svn_ra_svn_conn_t *conn = nullptr;
  const session *sess = nullptr;
  // The final response of the last diff is still to be read: it is read
  // before the answer to the next request, which is sent without waiting
  // for it.
  bool unread_response = false;
  // A session of the libraries asks about its own path first, and logs in
  // when the server wants the anonymous user to: the link asks the same
  // with its first request, and is refused when the server would have it
  // log in. (Asked alone, the question would cost a round trip; asked
  // right after the greeting, its small answer would wait on the
  // acknowledgement of the greeting's.)
  bool unchecked = false;
};

namespace {

svn_error_t *
refused(const char *what) {
  return svn_error_create(SVN_ERR_RA_NOT_AUTHORIZED, nullptr, what);
}

svn_error_t *
malformed(const char *what) {
  return svn_error_create(SVN_ERR_RA_SVN_MALFORMED_DATA, nullptr, what);
}

svn_error_t *
socket_read(void *baton, char *buffer, apr_size_t *len) noexcept {
  auto *sock = static_cast<apr_socket_t *>(baton);
#ifdef TCP_QUICKACK
  // svnserve writes with Nagle's algorithm on: a short write that follows
  // one not yet acknowledged waits for our acknowledgement, which the
  // kernel holds back for up to 40 ms in the hope of more data to
  // acknowledge at once. A stream of replays stalled every few writes.
  // The kernel forgets the wish for immediate acknowledgements on its own,
  // so it is made again before every read.
  apr_os_sock_t fd = -1;
  if (apr_os_sock_get(&fd, sock) == APR_SUCCESS) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  }
#endif
  apr_status_t status = apr_socket_recv(sock, buffer, len);
  if (status == APR_EOF) {
    *len = 0;
    return SVN_NO_ERROR;
  }
  if (status)
    return svn_error_wrap_apr(status, "Can't read from connection");
  // Bytes from the server keep the watch for a silent server quiet.
  cancel_activity();
  return SVN_NO_ERROR;
}

svn_error_t *
socket_read_full(void *baton, char *buffer, apr_size_t *len) noexcept {
  apr_size_t total = 0;
  while (total < *len) {
    apr_size_t part = *len - total;
    SVN_ERR(socket_read(baton, buffer + total, &part));
    if (part == 0)
      break;
    total += part;
  }
  *len = total;
  return SVN_NO_ERROR;
}

svn_error_t *
socket_write(void *baton, const char *data, apr_size_t *len) noexcept {
  auto *sock = static_cast<apr_socket_t *>(baton);
  apr_size_t done = 0;
  while (done < *len) {
    apr_size_t part = *len - done;
    apr_status_t status = apr_socket_send(sock, data + done, &part);
    if (status)
      return svn_error_wrap_apr(status, "Can't write to connection");
    done += part;
  }
  return SVN_NO_ERROR;
}

// The writer's tuple functions take variable arguments that they do not
// pass on correctly, so tuples are written an element at a time.
struct element {
  enum { open, close, word, text, number } kind;
  const char *chars = nullptr;
  apr_uint64_t value = 0;
};

constexpr element open_list{element::open};
constexpr element close_list{element::close};

element
word(const char *w) {
  return {element::word, w};
}

element
boolean(bool b) {
  return word(b ? "true" : "false");
}

element
text(const char *t) {
  return {element::text, t};
}

element
number(apr_uint64_t n) {
  return {element::number, nullptr, n};
}

svn_error_t *
write(svnserve_link *link, apr_pool_t *pool,
      std::initializer_list<element> elements) {
  for (const element &e : elements) {
    switch (e.kind) {
    case element::open:
      SVN_ERR(svn_ra_svn_start_list(link->conn, pool));
      break;
    case element::close:
      SVN_ERR(svn_ra_svn_end_list(link->conn, pool));
      break;
    case element::word:
      SVN_ERR(svn_ra_svn_write_word(link->conn, pool, e.chars));
      break;
    case element::text:
      SVN_ERR(svn_ra_svn_write_cstring(link->conn, pool, e.chars));
      break;
    case element::number:
      SVN_ERR(svn_ra_svn_write_number(link->conn, pool, e.value));
      break;
    }
  }
  return SVN_NO_ERROR;
}

// Writes the command `name` with the parameters `params`.
svn_error_t *
write_command(svnserve_link *link, apr_pool_t *pool, const char *name,
              std::initializer_list<element> params) {
  SVN_ERR(write(link, pool, {open_list, word(name), open_list}));
  SVN_ERR(write(link, pool, params));
  return write(link, pool, {close_list, close_list});
}

svn_error_t *
connect(const char *url, apr_socket_t **sock, apr_pool_t *pool) {
  apr_uri_t uri;
  if (apr_uri_parse(pool, url, &uri) != APR_SUCCESS || !uri.hostname)
    return malformed("Not an svn:// URL");
  const apr_port_t port = uri.port ? uri.port : SVN_RA_SVN_PORT;
  apr_sockaddr_t *address = nullptr;
  apr_status_t status =
      apr_sockaddr_info_get(&address, uri.hostname, APR_UNSPEC, port, 0, pool);
  if (status)
    return svn_error_wrap_apr(status, "Unknown hostname '%s'", uri.hostname);
  for (; address; address = address->next) {
    status = apr_socket_create(sock, address->family, SOCK_STREAM,
                               APR_PROTO_TCP, pool);
    if (status)
      continue;
    status = apr_socket_connect(*sock, address);
    if (!status) {
      apr_socket_opt_set(*sock, APR_TCP_NODELAY, 1);
      return SVN_NO_ERROR;
    }
    apr_socket_close(*sock);
  }
  return svn_error_wrap_apr(status, "Can't connect to host '%s'",
                            uri.hostname);
}

// The reader's parse of a tuple hands lists out in a form of its own, so
// lists are read whole as items and taken apart here.
const svn_ra_svn_item_t &
item_at(const apr_array_header_t *list, int i) {
  return APR_ARRAY_IDX(list, i, svn_ra_svn_item_t);
}

bool
is(const apr_array_header_t *list, int i, svn_ra_svn_item_kind_t kind) {
  return i < list->nelts && item_at(list, i).kind == kind;
}

// Reads one list.
svn_error_t *
read_list(svnserve_link *link, apr_pool_t *pool, apr_array_header_t **list) {
  svn_ra_svn_item_t *item = nullptr;
  SVN_ERR(svn_ra_svn_read_item(link->conn, pool, &item));
  if (item->kind != SVN_RA_SVN_LIST)
    return malformed("Expected a list from the server");
  *list = item->u.list;
  return SVN_NO_ERROR;
}

// The error that a "failure" response carries in `list`: its first
// entry, ( code message file line ).
svn_error_t *
failure_of(const apr_array_header_t *list) {
  if (!is(list, 0, SVN_RA_SVN_LIST))
    return malformed("Malformed error list");
  const apr_array_header_t *entry = item_at(list, 0).u.list;
  if (!is(entry, 0, SVN_RA_SVN_NUMBER) || !is(entry, 1, SVN_RA_SVN_STRING))
    return malformed("Malformed error list");
  const svn_string_t *message = item_at(entry, 1).u.string;
  return svn_error_create(
      static_cast<apr_status_t>(item_at(entry, 0).u.number), nullptr,
      message->len ? message->data : nullptr);
}

// Reads a tuple of a word and a list: the list when the word is `tag`, the
// error of a "failure".
svn_error_t *
read_tagged(svnserve_link *link, apr_pool_t *pool, const char *tag,
            apr_array_header_t **params) {
  apr_array_header_t *list = nullptr;
  SVN_ERR(read_list(link, pool, &list));
  if (!is(list, 0, SVN_RA_SVN_WORD) || !is(list, 1, SVN_RA_SVN_LIST))
    return malformed("Malformed response");
  const char *word = item_at(list, 0).u.word;
  if (std::strcmp(word, "failure") == 0)
    return failure_of(item_at(list, 1).u.list);
  if (std::strcmp(word, tag) != 0)
    return malformed("Unexpected response");
  *params = item_at(list, 1).u.list;
  return SVN_NO_ERROR;
}

// Reads a command response: the parameters of a success, or the error of
// a failure.
svn_error_t *
read_response(svnserve_link *link, apr_pool_t *pool,
              apr_array_header_t **params) {
  return read_tagged(link, pool, "success", params);
}

// Whether the mechanisms of a request for credentials offer `name`.
bool
offers(const apr_array_header_t *mechanisms, const char *name) {
  for (int i = 0; i < mechanisms->nelts; ++i)
    if (is(mechanisms, i, SVN_RA_SVN_WORD) &&
        std::strcmp(item_at(mechanisms, i).u.word, name) == 0)
      return true;
  return false;
}

// Whether a list from the server is the word `tag` and a list.
bool
tagged(const apr_array_header_t *list, const char *tag) {
  return is(list, 0, SVN_RA_SVN_WORD) && is(list, 1, SVN_RA_SVN_LIST) &&
         std::strcmp(item_at(list, 0).u.word, tag) == 0;
}

// The HMAC-MD5 of `message` keyed with `key`, in hexadecimal.
const char *
hmac_md5_hex(std::string_view key, const svn_string_t *message,
             apr_pool_t *pool) {
  constexpr std::size_t block = 64;
  unsigned char padded[block] = {};
  if (key.size() > block)
    apr_md5(padded, key.data(), key.size());
  else
    std::memcpy(padded, key.data(), key.size());
  unsigned char inner[APR_MD5_DIGESTSIZE];
  unsigned char outer[APR_MD5_DIGESTSIZE];
  unsigned char pad[block];
  apr_md5_ctx_t ctx;
  for (std::size_t i = 0; i < block; ++i)
    pad[i] = padded[i] ^ 0x36;
  apr_md5_init(&ctx);
  apr_md5_update(&ctx, pad, block);
  apr_md5_update(&ctx, message->data, message->len);
  apr_md5_final(inner, &ctx);
  for (std::size_t i = 0; i < block; ++i)
    pad[i] = padded[i] ^ 0x5c;
  apr_md5_init(&ctx);
  apr_md5_update(&ctx, pad, block);
  apr_md5_update(&ctx, inner, sizeof inner);
  apr_md5_final(outer, &ctx);
  char *hex = static_cast<char *>(apr_palloc(pool, 2 * sizeof outer + 1));
  for (std::size_t i = 0; i < sizeof outer; ++i)
    apr_snprintf(hex + 2 * i, 3, "%02x", outer[i]);
  return hex;
}

// Logs in with CRAM-MD5 as the credentials that a helper's session would
// use for `realm`: the server's challenge is answered with the user's name
// and the challenge's HMAC-MD5 keyed with the password.
svn_error_t *
log_in(svnserve_link *link, const char *realm, apr_pool_t *pool) {
  apr_uri_t uri;
  if (apr_uri_parse(pool, link->sess->encoded_url, &uri) != APR_SUCCESS ||
      !uri.hostname)
    return malformed("Not an svn:// URL");
  const char *realmstring =
      apr_psprintf(pool, "<svn://%s:%d> %s", uri.hostname,
                   uri.port ? uri.port : SVN_RA_SVN_PORT, realm);
  const char *username = nullptr;
  const char *password = nullptr;
  SVN_ERR(session_helper_credentials(link->sess, realmstring, &username,
                                     &password, pool));
  if (!username)
    return refused("The server asks for credentials");
  print_debug("a link logs in as %s\n", username);
  SVN_ERR(
      write(link, pool,
            {open_list, word("CRAM-MD5"), open_list, close_list, close_list}));
  apr_array_header_t *step = nullptr;
  SVN_ERR(read_list(link, pool, &step));
  const apr_array_header_t *challenge =
      tagged(step, "step") ? item_at(step, 1).u.list : nullptr;
  if (!challenge || !is(challenge, 0, SVN_RA_SVN_STRING))
    return refused("The server does not take the credentials");
  SVN_ERR(
      write(link, pool,
            {text(apr_pstrcat(
                pool, username, " ",
                hmac_md5_hex(password, item_at(challenge, 0).u.string, pool),
                SVN_VA_NULL))}));
  apr_array_header_t *answer = nullptr;
  SVN_ERR(read_list(link, pool, &answer));
  if (!tagged(answer, "success"))
    return refused("The server does not take the credentials");
  return SVN_NO_ERROR;
}

// Reads the server's word on credentials: nothing asked, or, at the
// greeting only, the anonymous user let in, or else, where the server lets
// nobody in anonymously, the user that a helper's session would log in as.
// Anything else refuses the link.
svn_error_t *
read_auth_request(svnserve_link *link, bool greeting, apr_pool_t *pool) {
  apr_array_header_t *params = nullptr;
  SVN_ERR(read_response(link, pool, &params));
  if (!is(params, 0, SVN_RA_SVN_LIST))
    return malformed("Malformed request for credentials");
  const apr_array_header_t *mechanisms = item_at(params, 0).u.list;
  if (mechanisms->nelts == 0)
    return SVN_NO_ERROR;
  // Later in the connection the server would take the request that follows
  // the one it asks about for the login: a link that sends requests ahead
  // cannot log in there.
  if (!greeting)
    return refused("The server asks for credentials");
  if (!offers(mechanisms, "ANONYMOUS")) {
    if (!offers(mechanisms, "CRAM-MD5") || !is(params, 1, SVN_RA_SVN_STRING))
      return refused("The server asks for credentials");
    return log_in(link, item_at(params, 1).u.string->data, pool);
  }
  SVN_ERR(write(link, pool,
                {open_list, word("ANONYMOUS"), open_list, text(""), close_list,
                 close_list}));
  apr_array_header_t *answer = nullptr;
  SVN_ERR(read_list(link, pool, &answer));
  if (!is(answer, 0, SVN_RA_SVN_WORD) ||
      std::strcmp(item_at(answer, 0).u.word, "success") != 0)
    return refused("The server does not let the anonymous user in");
  return SVN_NO_ERROR;
}

// Writes what goes before a request: the question about the link's path,
// when it is still to be asked.
svn_error_t *
begin_request(svnserve_link *link, apr_pool_t *pool) {
  if (!link->unchecked)
    return SVN_NO_ERROR;
  return write_command(link, pool, "check-path",
                       {text(""), open_list, close_list});
}

// Reads the answers that come before the answer to a request: the final
// response of the last diff, when it is still unread, and the answer to
// the question about the link's path.
svn_error_t *
catch_up(svnserve_link *link, apr_pool_t *pool) {
  apr_array_header_t *params = nullptr;
  if (link->unread_response) {
    link->unread_response = false;
    SVN_ERR(read_response(link, pool, &params));
  }
  if (link->unchecked) {
    link->unchecked = false;
    // svnserve may also close the connection: it takes the request that
    // follows the question for the login it asked for. Either way the
    // link is refused.
    svn_error_t *err = read_auth_request(link, false, pool);
    if (!err)
      err = read_response(link, pool, &params);
    if (err && err->apr_err != SVN_ERR_RA_NOT_AUTHORIZED)
      err = svn_error_create(SVN_ERR_RA_NOT_AUTHORIZED, err,
                             "The server asks for credentials");
    return err;
  }
  return SVN_NO_ERROR;
}

// Takes the capabilities that `list` names, when it is one.
svn_error_t *
take_capabilities(svnserve_link *link, const apr_array_header_t *params,
                  int i) {
  if (!is(params, i, SVN_RA_SVN_LIST))
    return SVN_NO_ERROR;
  return svn_ra_svn_set_capabilities(link->conn, item_at(params, i).u.list);
}

struct link_report {
  svnserve_link *link;
  const svn_delta_editor_t *editor;
  void *edit_baton;
  apr_pool_t *pool;
};

// Ends the report of a path: its optional lock token and its depth.
svn_error_t *
end_path_report(svnserve_link *link, const char *lock_token,
                svn_depth_t depth, apr_pool_t *pool) {
  SVN_ERR(write(link, pool, {open_list}));
  if (lock_token)
    SVN_ERR(write(link, pool, {text(lock_token)}));
  return write(link, pool,
               {close_list, word(svn_depth_to_word(depth)), close_list,
                close_list});
}

svn_error_t *
report_set_path(void *baton, const char *path, svn_revnum_t revision,
                svn_depth_t depth, svn_boolean_t start_empty,
                const char *lock_token, apr_pool_t *pool) noexcept {
  auto *b = static_cast<link_report *>(baton);
  SVN_ERR(write(b->link, pool,
                {open_list, word("set-path"), open_list, text(path),
                 number(static_cast<apr_uint64_t>(revision)),
                 boolean(start_empty)}));
  return end_path_report(b->link, lock_token, depth, pool);
}

svn_error_t *
report_delete_path(void *baton, const char *path, apr_pool_t *pool) noexcept {
  auto *b = static_cast<link_report *>(baton);
  return write_command(b->link, pool, "delete-path", {text(path)});
}

svn_error_t *
report_link_path(void *baton, const char *path, const char *url,
                 svn_revnum_t revision, svn_depth_t depth,
                 svn_boolean_t start_empty, const char *lock_token,
                 apr_pool_t *pool) noexcept {
  auto *b = static_cast<link_report *>(baton);
  SVN_ERR(write(b->link, pool,
                {open_list, word("link-path"), open_list, text(path),
                 text(url), number(static_cast<apr_uint64_t>(revision)),
                 boolean(start_empty)}));
  return end_path_report(b->link, lock_token, depth, pool);
}

// The request, the report and the acknowledgement of the last request go
// out together; the answers come back in order.
svn_error_t *
report_finish(void *baton, apr_pool_t *) noexcept {
  auto *b = static_cast<link_report *>(baton);
  svnserve_link *link = b->link;
  SVN_ERR(write_command(link, b->pool, "finish-report", {}));
  SVN_ERR(catch_up(link, b->pool));
  SVN_ERR(read_auth_request(link, false, b->pool)); // for the request
  SVN_ERR(read_auth_request(link, false, b->pool)); // for the report
  SVN_ERR(svn_ra_svn_drive_editor2(link->conn, b->pool, b->editor,
                                   b->edit_baton, nullptr, FALSE));
  // The acknowledgement of the end of the edit leaves with the next
  // request, and the server answers both in one piece.
  link->unread_response = true;
  return SVN_NO_ERROR;
}

svn_error_t *
report_abort(void *baton, apr_pool_t *) noexcept {
  auto *b = static_cast<link_report *>(baton);
  // The link is given up after this: the server's answer is not awaited.
  SVN_ERR(write_command(b->link, b->pool, "abort-report", {}));
  return svn_ra_svn_flush(b->link->conn, b->pool);
}

const svn_ra_reporter3_t link_reporter = {
    report_set_path, report_delete_path, report_link_path, report_finish,
    report_abort};

} // namespace

bool
link_usable(const session *sess) {
  return std::strncmp(sess->encoded_url, "svn://", 6) == 0;
}

svn_error_t *
link_open(const session *sess, svnserve_link **result, apr_pool_t *pool) {
  auto *link = static_cast<svnserve_link *>(
      apr_pcalloc(pool, sizeof(svnserve_link)));
  link->sess = sess;
  // A run that is cancelled opens no link: the watch for a silent server
  // shuts the sockets that are open when it gives up, and a read on one
  // opened after would wait for ever.
  SVN_ERR(cancel_check(nullptr));
  apr_socket_t *sock = nullptr;
  SVN_ERR(connect(sess->encoded_url, &sock, pool));
  svn_stream_t *in = svn_stream_create(sock, pool);
  svn_stream_set_read2(in, socket_read, socket_read_full);
  svn_stream_t *out = svn_stream_create(sock, pool);
  svn_stream_set_write(out, socket_write);
  link->conn = svn_ra_svn_create_conn5(nullptr, in, out,
                                       SVN_DELTA_COMPRESSION_LEVEL_DEFAULT, 0,
                                       0, 0, 0, pool);
  // The greeting, as the libraries' client gives it.
  apr_array_header_t *greeting = nullptr;
  SVN_ERR(read_response(link, pool, &greeting));
  if (!is(greeting, 0, SVN_RA_SVN_NUMBER) ||
      !is(greeting, 1, SVN_RA_SVN_NUMBER) ||
      item_at(greeting, 0).u.number > 2 || item_at(greeting, 1).u.number < 2)
    return malformed("The server does not speak protocol version 2");
  SVN_ERR(take_capabilities(link, greeting, 3));
  if (!svn_ra_svn_has_capability(link->conn, SVN_RA_SVN_CAP_EDIT_PIPELINE))
    return malformed("The server does not pipeline edits");
  SVN_ERR(write(link, pool,
                {open_list, number(2), open_list,
                 word(SVN_RA_SVN_CAP_EDIT_PIPELINE),
                 word(SVN_RA_SVN_CAP_SVNDIFF1),
                 word(SVN_RA_SVN_CAP_SVNDIFF2_ACCEPTED),
                 word(SVN_RA_SVN_CAP_ABSENT_ENTRIES),
                 word(SVN_RA_SVN_CAP_DEPTH), word(SVN_RA_SVN_CAP_MERGEINFO),
                 word(SVN_RA_SVN_CAP_LOG_REVPROPS), close_list,
                 text(sess->encoded_url), text("SVN/" SVN_VER_NUMBER " vornhald"),
                 open_list, close_list, close_list}));
  SVN_ERR(read_auth_request(link, true, pool));
  // The repository's identity and capabilities.
  apr_array_header_t *repository = nullptr;
  SVN_ERR(read_response(link, pool, &repository));
  SVN_ERR(take_capabilities(link, repository, 2));
  link->unchecked = true;
  *result = link;
  return SVN_NO_ERROR;
}

svn_error_t *
link_do_diff(svnserve_link *link, const svn_ra_reporter3_t **reporter,
             void **report_baton, svn_revnum_t revision,
             svn_boolean_t ignore_ancestry, svn_boolean_t text_deltas,
             const char *versus_url, const svn_delta_editor_t *editor,
             void *edit_baton, apr_pool_t *pool) {
  SVN_ERR(begin_request(link, pool));
  SVN_ERR(write_command(
      link, pool, "diff",
      {open_list, number(static_cast<apr_uint64_t>(revision)), close_list,
       text(""), boolean(true), boolean(ignore_ancestry), text(versus_url),
       boolean(text_deltas), word(svn_depth_to_word(svn_depth_infinity))}));
  auto *b = static_cast<link_report *>(apr_palloc(pool, sizeof(link_report)));
  *b = {link, editor, edit_baton, pool};
  *reporter = &link_reporter;
  *report_baton = b;
  return SVN_NO_ERROR;
}

svn_error_t *
link_replay_ranges(svnserve_link *link, std::span<const link_range> ranges,
                   svn_revnum_t low_water_mark, svn_boolean_t send_deltas,
                   svn_ra_replay_revstart_callback_t revstart,
                   svn_ra_replay_revfinish_callback_t revfinish, void *baton,
                   apr_pool_t *pool) {
  SVN_ERR(begin_request(link, pool));
  for (const link_range &range : ranges)
    SVN_ERR(write_command(link, pool, "replay-range",
                          {number(static_cast<apr_uint64_t>(range.start)),
                           number(static_cast<apr_uint64_t>(range.end)),
                           number(static_cast<apr_uint64_t>(low_water_mark)),
                           boolean(send_deltas)}));
  SVN_ERR(catch_up(link, pool));
  apr_pool_t *iterpool = svn_pool_create(pool);
  for (const link_range &range : ranges) {
    SVN_ERR(read_auth_request(link, false, pool));
    for (svn_revnum_t revision = range.start; revision <= range.end;
         ++revision) {
      svn_pool_clear(iterpool);
      apr_array_header_t *list = nullptr;
      SVN_ERR(read_tagged(link, iterpool, "revprops", &list));
      apr_hash_t *revprops = nullptr;
      SVN_ERR(svn_ra_svn_parse_proplist(list, iterpool, &revprops));
      const svn_delta_editor_t *editor = nullptr;
      void *edit_baton = nullptr;
      SVN_ERR(revstart(revision, baton, &editor, &edit_baton, revprops,
                       iterpool));
      svn_boolean_t aborted = FALSE;
      SVN_ERR(svn_ra_svn_drive_editor2(link->conn, iterpool, editor,
                                       edit_baton, &aborted, TRUE));
      if (aborted)
        return svn_error_create(SVN_ERR_RA_SVN_EDIT_ABORTED, nullptr,
                                "Error while replaying commit");
      SVN_ERR(revfinish(revision, baton, editor, edit_baton, revprops,
                        iterpool));
    }
    apr_array_header_t *params = nullptr;
    SVN_ERR(read_response(link, pool, &params));
  }
  svn_pool_destroy(iterpool);
  return SVN_NO_ERROR;
}
