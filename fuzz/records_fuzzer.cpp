// The fuzz targets of the record readers, one per reader, chosen when built: KAVREL_READ_FAT,
// KAVREL_READ_EXFAT, KAVREL_READ_VOLUMES (partition tables, then every reader) or
// KAVREL_READ_EXIF. Each input is a file in memory, read as a volume at its start. Whatever the
// bytes, every record must lie in the input (its pieces within it, complete pieces as long as
// its size) and its path, made safe, must name nothing outside the folder it is taken in, as
// every name the program makes from a photo's Exif block; anything else aborts, so that
// libFuzzer keeps the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/records_check.h"
#include "recover/output/names.h"
#include "recover/records/exfat.h"
#include "recover/records/exif.h"
#include "recover/records/fat.h"
#include "recover/records/volumes.h"

namespace {

void broken(const char* what, const std::string& about) {
  std::fprintf(stderr, "broken: %s: %s\n", what, about.c_str());
  std::abort();
}

// A path the output folder may hold: no empty, "." or ".." component, no control character.
void check_safe(const std::string& path) {
  if (path.empty()) return;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string component = path.substr(at, slash - at);
    if (component.empty() || component == "." || component == ".." || component.size() > 200)
      broken("unsafe component", path);
    at = slash + 1;
  }
  for (const char c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\\') broken("unsafe byte", path);
  }
  if (names::safe_path(path) != path) broken("safe path not kept", path);
}

#if !defined(KAVREL_READ_EXIF)
void check_records(const std::vector<records::FileRecord>& found, std::uint64_t size) {
  for (const records::FileRecord& record : found) {
    std::uint64_t total = 0;
    for (const ByteRun& run : record.pieces) {
      if (run.offset > size || run.length > size - run.offset || run.length == 0)
        broken("piece outside the input", record.path);
      total += run.length;
    }
    if (total > record.size) broken("pieces longer than the file", record.path);
    if (record.pieces_complete && total != record.size)
      broken("complete pieces shorter than the file", record.path);
    check_safe(names::safe_path(record.path));
  }
  const std::string ruled_out = fuzz::check_ruled_out(found);
  if (!ruled_out.empty()) broken(ruled_out.c_str(), "");
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
#if defined(KAVREL_READ_EXIF)
  const records::ExifFacts facts = records::read_exif(data, size);
  if (facts.make.size() > size || facts.model.size() > size) broken("text past the input", "");
  check_safe(names::exif_name(facts));
  // Whether more bytes may hold the block: any answer, read within the input.
  static_cast<void>(records::exif_runs_past(data, size));
#else
  const int fd = ::memfd_create("input", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::size_t done = 0; done < size;) {
    const ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote <= 0) {
      ::close(fd);
      return 0;
    }
    done += static_cast<std::size_t>(wrote);
  }
#if defined(KAVREL_READ_FAT)
  check_records(records::read_fat(fd, size, 0, size), size);
#elif defined(KAVREL_READ_EXFAT)
  check_records(records::read_exfat(fd, size, 0, size), size);
#else
  check_records(records::read_records(fd, size), size);
#endif
  ::close(fd);
#endif
  return 0;
}
