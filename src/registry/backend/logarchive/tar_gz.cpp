/*
 * Builds a gzip-compressed tar through libarchive and passes the bytes to the destination as they
 * are produced. Open must come first, then a header and its data for each entry, then Close. The
 * write callback keeps the destination's error in err, where failure finds it.
 */
#include "registry/backend/logarchive/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>

#include "platform/gofmt/gofmt.hpp"

namespace registry::backend::logarchive {

TarGzWriter::TarGzWriter(fileslogsloader::ByteWriter& destination) : dst(&destination), a(archive_write_new()) {}

// Freeing an archive that is still open also closes it, which can call the destination, so the
// destination must outlive the writer.
TarGzWriter::~TarGzWriter() { archive_write_free(a); }

platform::Status TarGzWriter::failure(std::string_view prefix) const {
  if (err) return std::unexpected(*err);
  return platform::fail(platform::Sprintf("%s%s", prefix, archive_error_string(a)));
}

platform::Status TarGzWriter::Open() {
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](struct archive*, void* self, const void* buf, size_t n) -> la_ssize_t {
    auto* w = static_cast<TarGzWriter*>(self);
    auto r = w->dst->Write(std::string_view(static_cast<const char*>(buf), n));
    if (!r) {
      // Only the first error is kept, since closing may call the destination again.
      if (!w->err) w->err = r.error();
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  };
  // libarchive keeps this pointer for the callback, so the writer must stay at its address.
  if (archive_write_open(a, this, nullptr, write, nullptr) != ARCHIVE_OK)
    return platform::fail(platform::Sprintf("archive: %s", archive_error_string(a)));
  return platform::ok();
}

platform::Status TarGzWriter::WriteHeader(const Entry& e) {
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, e.Name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, e.Perm);
  archive_entry_set_uid(entry, e.Uid);
  archive_entry_set_gid(entry, e.Gid);
  archive_entry_set_size(entry, e.Size);
  archive_entry_set_mtime(entry, e.MTime, 0);
  int rc = archive_write_header(a, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return failure("archive/tar: ");
  return platform::ok();
}

platform::Status TarGzWriter::WriteData(const char* data, size_t n) {
  if (archive_write_data(a, data, n) < 0) return failure("archive/tar: ");
  return platform::ok();
}

platform::Status TarGzWriter::Close(std::string_view failurePrefix) {
  // Closing pushes out remaining compressed bytes, so the destination may fail here for the first
  // time.
  if (archive_write_close(a) != ARCHIVE_OK) return failure(failurePrefix);
  return platform::ok();
}

}  // namespace registry::backend::logarchive
