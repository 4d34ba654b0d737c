// The dump stream writer; see stream.h.
#include "dumpfile/stream.h"

#include "util/diagnostics.h"

#include <apr_file_info.h>
#include <apr_portable.h>
#include <svn_checksum.h>

#include <apr_strings.h>
#include <svn_error_codes.h>
#include <svn_utf.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The padding revision's only log text. Its 38 bytes make the svn:log set entry 56 bytes long, and
// adding the 10-byte terminator gives a padding record a P of 66.
constexpr const char PADDING_LOG[] = "This is an empty revision for padding.";

// Number of decimal digits of `n`.
std::size_t
digits(std::size_t n) {
  // Starts at 1 so that 0 counts as one digit, as the "V 0" entry needs. For 345, the loop divides
  // twice and gives 3.
  std::size_t count = 1;
  while (n >= 10) {
    n /= 10;
    ++count;
  }
  return count;
}

void
append_number(std::string *out, unsigned long long n) {
  // 24 bytes hold the 20 digits of the largest unsigned long long plus the terminating NUL.
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%llu", n);
  out->append(buf, static_cast<std::size_t>(len));
}

void
append_header(std::string *out, const char *name, const char *value) {
  out->append(name);
  out->append(": ");
  out->append(value);
  out->push_back('\n');
}

// The same "name: value\n" line with a signed decimal value; every length and revision number
// passes through here as a long long.
void
append_header(std::string *out, const char *name, long long value) {
  char buf[24];
  int len = std::snprintf(buf, sizeof buf, "%lld", value);
  out->append(name);
  out->append(": ");
  out->append(buf, static_cast<std::size_t>(len));
  out->push_back('\n');
}

svn_error_t *
write_all(svn_stream_t *out, std::string_view bytes) {
  // svn_stream_write takes the length by pointer; the whole view is handed over in one call.
  apr_size_t len = bytes.size();
  return svn_stream_write(out, bytes.data(), &len);
}

const char *
action_word(char action) {
  // Any action other than these three, 'M' included, is written as "change".
  switch (action) {
  case 'A':
    return "add";
  case 'D':
    return "delete";
  case 'R':
    return "replace";
  default:
    return "change";
  }
}

} // namespace

std::vector<dumpfile_prop>
dumpfile_sorted_props(apr_hash_t *props, apr_hash_t *skip, apr_pool_t *pool) {
  // Each entry keeps the hash's own key and value pointers, so the result is usable only while
  // `props` still holds them.
  std::vector<dumpfile_prop> items;
  for (apr_hash_index_t *hi = apr_hash_first(pool, props); hi;
       hi = apr_hash_next(hi)) {
    const void *key = nullptr;
    void *value = nullptr;
    apr_hash_this(hi, &key, nullptr, &value);
    auto *name = static_cast<const char *>(key);
    // A name is dropped when `skip` holds it under any value; with no `skip`, every property is
    // kept.
    if (!skip || !apr_hash_get(skip, name, APR_HASH_KEY_STRING))
      items.push_back({name, static_cast<const svn_string_t *>(value)});
  }
  // Sorting by strcmp, that is by byte value, gives the same order whatever order the hash
  // iterates in.
  std::sort(items.begin(), items.end(), [](const auto &a, const auto &b) {
    return std::strcmp(a.name, b.name) < 0;
  });
  return items;
}

std::size_t
prop_entry_length(const char *name, const svn_string_t *value) {
  if (!name)
    return 0;
  // Worked: the name "svn:log" (7 bytes) with a 38-byte value gives 2+1+1+7+1+2+2+1+38+1 = 56
  // bytes.
  std::size_t name_len = std::strlen(name);
  // A null value counts as length 0, which gives the "V 0\n" line and one newline, matching what
  // dumpfile_append_prop writes for it.
  std::size_t value_len = value ? value->len : 0;
  // "K n\n" name "\n" "V m\n" value "\n"
  return 2 + digits(name_len) + 1 + name_len + 1 + 2 + digits(value_len) + 1 +
         value_len + 1;
}

std::size_t
prop_delete_length(const char *name) {
  if (!name)
    return 0;
  // Worked: "svn:log" gives 2+1+1+7+1 = 12 bytes.
  std::size_t name_len = std::strlen(name);
  // "D n\n" name "\n"
  return 2 + digits(name_len) + 1 + name_len + 1;
}

void
dumpfile_append_prop(std::string *out, const char *name,
                     const svn_string_t *value) {
  if (!name)
    return;
  std::size_t name_len = std::strlen(name);
  out->append("K ");
  append_number(out, name_len);
  out->push_back('\n');
  out->append(name, name_len);
  // The first newline of "\nV 0\n\n" ends the name line; the last one stands for the empty value.
  if (!value) {
    out->append("\nV 0\n\n");
    return;
  }
  out->append("\nV ");
  append_number(out, value->len);
  out->push_back('\n');
  // Appended with its counted length, so NUL bytes inside the value are kept.
  out->append(value->data, value->len);
  out->push_back('\n');
}

void
dumpfile_append_prop_delete(std::string *out, const char *name) {
  if (!name)
    return;
  std::size_t name_len = std::strlen(name);
  out->append("D ");
  append_number(out, name_len);
  out->push_back('\n');
  out->append(name, name_len);
  out->push_back('\n');
}

svn_error_t *
dumpfile_write_header(svn_stream_t *out, int format_version) {
  std::string bytes;
  append_header(&bytes, "SVN-fs-dump-format-version", format_version);
  bytes.push_back('\n');
  return write_all(out, bytes);
}

svn_error_t *
dumpfile_write_uuid(svn_stream_t *out, const char *uuid) {
  std::string bytes;
  append_header(&bytes, "UUID", uuid);
  bytes.push_back('\n');
  return write_all(out, bytes);
}

svn_error_t *
dumpfile_write_revision(svn_stream_t *out, svn_revnum_t local_rev,
                        const std::vector<dumpfile_prop> &props) {
  // The block is built first because both length headers must carry its size before any of it is
  // written.
  std::string block;
  for (const dumpfile_prop &p : props)
    dumpfile_append_prop(&block, p.name, p.value);
  // With no properties, no terminator is added, so P stays 0 and no block follows. A node record
  // with a block differs: it always gets the terminator.
  if (!block.empty())
    block.append(PROPS_END, PROPS_END_LENGTH);
  std::string bytes;
  append_header(&bytes, "Revision-number", local_rev);
  append_header(&bytes, "Prop-content-length",
                static_cast<long long>(block.size()));
  // A revision record carries no text, so Content-length always equals Prop-content-length.
  append_header(&bytes, "Content-length", static_cast<long long>(block.size()));
  bytes.push_back('\n');
  if (!block.empty()) {
    bytes += block;
    // The newline after PROPS-END is written only when a block exists; a revision without
    // properties ends at the blank line after its headers.
    bytes.push_back('\n');
  }
  return write_all(out, bytes);
}

svn_error_t *
dumpfile_write_padding(svn_stream_t *out, svn_revnum_t local_rev) {
  // The length leaves out the array's terminating NUL: 38.
  const svn_string_t message = {PADDING_LOG, sizeof(PADDING_LOG) - 1};
  return dumpfile_write_revision(out, local_rev, {{"svn:log", &message}});
}

// No length headers at all: the directory carries neither properties nor text.
svn_error_t *
dumpfile_write_prefix_dir(svn_stream_t *out, const char *path) {
  std::string bytes;
  append_header(&bytes, "Node-path", path);
  append_header(&bytes, "Node-kind", "dir");
  append_header(&bytes, "Node-action", "add");
  bytes.push_back('\n');
  return write_all(out, bytes);
}

svn_error_t *
dumpfile_normalise_prefix(const char **normalised, const char *prefix,
                          apr_pool_t *pool) {
  *normalised = nullptr;
  // A null prefix leaves *normalised null and is no error.
  if (!prefix)
    return SVN_NO_ERROR;
  const char *utf8 = nullptr;
  // The conversion error becomes the cause of the argument error, so both messages reach the user.
  svn_error_t *err = svn_utf_cstring_to_utf8(&utf8, prefix, pool);
  if (err)
    return svn_error_createf(SVN_ERR_CL_ARG_PARSING_ERROR, err,
                             _("Invalid prefix '%s'"), prefix);
  std::string out;
  // Walks one component at a time. "a//b/" yields "a", "" and "b" in turn; the empty component is
  // dropped below, giving "a/b/".
  for (const char *p = utf8; *p;) {
    const char *slash = std::strchr(p, '/');
    std::size_t len = slash ? static_cast<std::size_t>(slash - p)
                            : std::strlen(p);
    std::string component(p, len);
    // "a/../b" is refused with a message naming "..".
    if (component == "." || component == "..")
      return svn_error_createf(
          SVN_ERR_CL_ARG_PARSING_ERROR, nullptr,
          _("Invalid prefix '%s': a path component is '%s'"), prefix,
          component.c_str());
    for (unsigned char c : component)
      if (c < 0x20 || c == 0x7f)
        return svn_error_createf(
            SVN_ERR_CL_ARG_PARSING_ERROR, nullptr,
            _("Invalid prefix '%s': it holds a control character"), prefix);
    if (!component.empty()) {
      out += component;
      out += '/';
    }
    p += len;
    if (*p == '/')
      ++p;
  }
  // An empty prefix, or one made only of slashes, leaves the result null.
  if (!out.empty())
    *normalised = apr_pstrmemdup(pool, out.data(), out.size());
  return SVN_NO_ERROR;
}

svn_error_t *
dumpfile_write_prefix_dirs(svn_stream_t *out, const char *prefix,
                           apr_pool_t *pool) {
  if (!prefix)
    return SVN_NO_ERROR;
  // Relies on the trailing slash that dumpfile_normalise_prefix adds: each slash ends one
  // component, so the last component is written too. "a/b/" gives "a", then "a/b".
  for (const char *slash = std::strchr(prefix, '/'); slash;
       slash = std::strchr(slash + 1, '/'))
    SVN_ERR(dumpfile_write_prefix_dir(
        out, apr_pstrmemdup(pool, prefix, slash - prefix)));
  return SVN_NO_ERROR;
}

svn_error_t *
dumpfile_write_head(svn_stream_t *out, const revision_head &head,
                    apr_pool_t *pool) {
  // Paddings come before the revision's own record. Whichever record is numbered 1, padding or
  // real, is followed at once by the prefix directories.
  for (svn_revnum_t rev : head.paddings) {
    SVN_ERR(dumpfile_write_padding(out, rev));
    if (rev == 1)
      SVN_ERR(dumpfile_write_prefix_dirs(out, head.prefix, pool));
  }
  // Without a record, only the paddings are written.
  if (!head.with_record)
    return SVN_NO_ERROR;
  SVN_ERR(dumpfile_write_revision(out, head.local_rev, head.props));
  if (head.local_rev == 1)
    SVN_ERR(dumpfile_write_prefix_dirs(out, head.prefix, pool));
  return SVN_NO_ERROR;
}

svn_error_t *
dumpfile_write_node(svn_stream_t *out, const node_record &rec,
                    apr_pool_t *pool) {
  // The text length is taken from the first of these that applies: the in-memory text, the given
  // length, or the file's size from the offset on. A 1000-byte file read from offset 200 gives
  // 800; with no text, it stays 0.
  apr_off_t text_len = 0;
  if (rec.text_data) {
    text_len = static_cast<apr_off_t>(rec.text_data->len);
  } else if (rec.text_file && rec.text_length >= 0) {
    text_len = rec.text_length;
  } else if (rec.text_file) {
    apr_finfo_t info;
    // The file is measured before any byte of the record is written, so a failure here leaves the
    // stream untouched.
    if (apr_stat(&info, rec.text_file, APR_FINFO_SIZE, pool) != APR_SUCCESS) {
      print_debug("delta_dump_node: FATAL: cannot stat %s\n", rec.text_file);
      return svn_error_createf(1, nullptr, "Cannot stat %s", rec.text_file);
    }
    text_len = info.size - rec.text_offset;
  }

  std::string bytes;
  append_header(&bytes, "Node-path", rec.path);
  if (rec.action != 'D')
    append_header(&bytes, "Node-kind",
                  rec.kind == svn_node_file ? "file" : "dir");
  append_header(&bytes, "Node-action", action_word(rec.action));
  // A deletion has no lengths, properties or text; its header lines are closed by these two
  // newlines.
  if (rec.action == 'D') {
    bytes.append("\n\n");
    return write_all(out, bytes);
  }
  if (rec.copyfrom_path) {
    append_header(&bytes, "Node-copyfrom-rev", rec.copyfrom_rev);
    append_header(&bytes, "Node-copyfrom-path", rec.copyfrom_path);
  }

  std::string block;
  // A node record with a block always gets PROPS-END, so its P is at least 10 even with no
  // entries.
  if (rec.with_props) {
    for (const dumpfile_prop &p : rec.props)
      dumpfile_append_prop(&block, p.name, p.value);
    // Deletion entries follow all the set entries.
    for (const char *name : rec.prop_deletions)
      dumpfile_append_prop_delete(&block, name);
    block.append(PROPS_END, PROPS_END_LENGTH);
    if (rec.prop_delta)
      append_header(&bytes, "Prop-delta", "true");
    append_header(&bytes, "Prop-content-length",
                  static_cast<long long>(block.size()));
  }
  if (dumpfile_has_text(rec)) {
    if (rec.text_delta)
      append_header(&bytes, "Text-delta", "true");
    append_header(&bytes, "Text-content-length",
                  static_cast<long long>(text_len));
    if (rec.has_md5) {
      svn_checksum_t checksum = {rec.md5, svn_checksum_md5};
      append_header(&bytes, "Text-content-md5",
                    svn_checksum_to_cstring_display(&checksum, pool));
    }
  }
  // This is P + T, where P is 0 with no block and T is 0 with no text. A record without either
  // still gets "Content-length: 0".
  append_header(&bytes, "Content-length",
                static_cast<long long>(block.size() + text_len));
  bytes.push_back('\n');
  bytes += block;
  // The headers and property block go out before the text, which may be copied from a file in
  // pieces.
  SVN_ERR(write_all(out, bytes));

  if (rec.text_data) {
    SVN_ERR(write_all(out, std::string_view(rec.text_data->data,
                                            rec.text_data->len)));
  } else if (rec.text_file) {
    apr_file_t *file = nullptr;
    apr_status_t status = apr_file_open(&file, rec.text_file,
                                        APR_READ | APR_BINARY, APR_OS_DEFAULT,
                                        pool);
    if (status != APR_SUCCESS)
      return svn_error_wrap_apr(status, _("Can't open '%s'"), rec.text_file);
    // Offset 0 needs no seek, since the file was just opened at its start.
    if (rec.text_offset > 0) {
      apr_off_t at = rec.text_offset;
      SVN_ERR(svn_io_file_seek(file, APR_SET, &at, pool));
    }
    // Exactly the length the headers announced.
    std::string chunk(std::min<apr_off_t>(text_len, 64 << 10), '\0');
    // Copies at most 64 KiB at a time. Each svn_io_file_read_full2 call either fills all n bytes
    // or returns an error.
    for (apr_off_t left = text_len; left > 0;) {
      apr_size_t n =
          static_cast<apr_size_t>(std::min<apr_off_t>(left, chunk.size()));
      SVN_ERR(svn_io_file_read_full2(file, chunk.data(), n, nullptr, nullptr,
                                     pool));
      SVN_ERR(write_all(out, std::string_view(chunk.data(), n)));
      left -= static_cast<apr_off_t>(n);
    }
    SVN_ERR(svn_io_file_close(file, pool));
  }
  // Every record except a deletion ends with these two newlines, whether or not it has a text.
  return write_all(out, "\n\n");
}

svn_error_t *
dumpfile_open_stdout(dumpfile_output *output, apr_pool_t *pool) {
  struct stat st;
  // Only a regular file at descriptor 1 can later be cut back by dumpfile_rollback; a pipe or
  // terminal leaves `regular` false.
  output->regular = fstat(1, &st) == 0 && S_ISREG(st.st_mode);
  if (output->regular) {
    // The dump begins at the current offset, not at 0, so a rollback before the first commit cuts
    // back to where the dump began. If lseek fails, the file is treated as not regular.
    off_t at = lseek(1, 0, SEEK_CUR);
    output->regular = at >= 0;
    output->complete = at;
  }
  apr_os_file_t fd = 1;
  apr_status_t status = apr_os_file_put(
      &output->file, &fd, APR_FOPEN_WRITE | APR_FOPEN_BUFFERED, pool);
  if (status != APR_SUCCESS)
    return svn_error_wrap_apr(status, _("Can't open standard output"));
  // Fewer, larger writes than APR's default of 4 KiB.
  constexpr apr_size_t buffer_size = 64 * 1024;
  // The buffer comes from `pool`, so the pool must outlive every use of the output.
  apr_file_buffer_set(output->file,
                      static_cast<char *>(apr_palloc(pool, buffer_size)),
                      buffer_size);
  output->stream = svn_stream_from_aprfile2(output->file, TRUE, pool);
  return SVN_NO_ERROR;
}

svn_error_t *
dumpfile_flush(dumpfile_output *output) {
  if (!output || !output->file)
    return SVN_NO_ERROR;
  apr_status_t status = apr_file_flush(output->file);
  if (status != APR_SUCCESS)
    return svn_error_wrap_apr(status, _("Error writing to standard output"));
  return SVN_NO_ERROR;
}

svn_error_t *
dumpfile_commit(dumpfile_output *output, svn_revnum_t repos_rev,
                svn_revnum_t local_rev) {
  // The flush must come first: lseek sees only bytes that reached the descriptor, and `complete`
  // must cover the whole revision.
  SVN_ERR(dumpfile_flush(output));
  if (output->regular)
    output->complete = lseek(1, 0, SEEK_CUR);
  // -1 marks the stream's head and leaves the last-revision numbers as they were.
  if (repos_rev < 0) {
    output->header = true;
  } else {
    output->last_repos_rev = repos_rev;
    output->last_local_rev = local_rev;
  }
  return SVN_NO_ERROR;
}

bool
dumpfile_rollback(dumpfile_output *output) {
  // A pipe cannot be cut, so there is nothing to undo and the call reports success.
  if (!output->regular)
    return true;
  // Truncating alone would leave the descriptor's offset past the new end; the seek puts it back
  // at the cut, so the next write continues there.
  return ftruncate(1, output->complete) == 0 &&
         lseek(1, output->complete, SEEK_SET) == output->complete;
}
