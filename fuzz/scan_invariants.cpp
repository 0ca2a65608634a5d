/*
 * Runs the real scan on an input in a fresh temporary folder and judges it only by what it prints
 * and the files it leaves. One pass gathers a record: the printed text is parsed into images, each
 * output file is parsed and compared with the input, and the two sets of images must match. The
 * images are then held against those of the model, and the whole record against a second scan with
 * default options. A broken invariant comes back as text, while trouble in the harness itself
 * throws. Standard output is redirected for the whole process during a scan, so two checks cannot
 * run at once.
 */
#include "fuzz/scan_invariants.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

#include "fuzz/scan_model.h"

namespace fs = std::filesystem;

namespace fuzz {

namespace {

constexpr char INPUT_NAME[] = "input";
// The folder's name differs from scan to scan, so the outputs of two scans can be compared only
// once this stands in its place.
constexpr char FOLDER_TOKEN[] = "DIR";

// An image as its report line gives it, or as its output file does.
struct Image {
  unsigned offset = 0;
  std::string dims;
  long long kib = 0;
  bool original = false;
  // Compares offset first, then dims, kib and original. Sorting and equality both rest on it, so a
  // field added here also has to be filled in by the parsers, the file check and the model.
  auto operator<=>(const Image&) const = default;
};

// One scan as seen from outside.
struct ScanRecord {
  std::string broken;  // the first invariant it broke, or ""
  std::string output;  // its standard output, the folder's path written as FOLDER_TOKEN
  // Keyed by name, so that comparing two scans does not depend on the order in which the folder
  // lists its files.
  std::map<std::string, std::string> outputs;  // every file it wrote, by name, with its bytes
  std::vector<Image> reported;                 // the images its report lines give, in order
};

std::string read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `bytes` to a new file at `path`, leaving every whole block of zeros unwritten, a hole
// where the file system keeps them, as in the sparse disk images the tool is run on.
void write_with_holes(const std::string& path, const std::string& bytes) {
  constexpr std::size_t BLOCK = 4096;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool written = fd >= 0;
  for (std::size_t at = 0; written && at < bytes.size(); at += BLOCK) {
    const std::size_t size = std::min(BLOCK, bytes.size() - at);
    // When only zeros remain the search gives npos, which also passes this test. Of 10000 zero
    // bytes, the blocks at 0 and 4096 are skipped and the last 1808 bytes are written, being no
    // whole block.
    if (size == BLOCK && bytes.find_first_not_of('\0', at) >= at + BLOCK) continue;
    written =
        ::pwrite(fd, bytes.data() + at, size, static_cast<off_t>(at)) == static_cast<ssize_t>(size);
  }
  // Sets the length when the input ends in a hole: 8192 zero bytes write nothing at all, and the
  // file would otherwise stay empty.
  written = written && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  if (fd >= 0) ::close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
}

// Runs the scan with standard output sent to a file of its own, and returns what it printed.
std::string scan_printing_to_file(const std::string& path, const ScanOptions& options) {
  std::FILE* capture = std::tmpfile();
  if (capture == nullptr) throw std::runtime_error("cannot make a file for standard output");
  // Text still buffered from before would otherwise land in the capture.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  if (saved < 0 || ::dup2(::fileno(capture), STDOUT_FILENO) < 0) {
    throw std::runtime_error("cannot redirect standard output");
  }
  scan_input_file(path.c_str(), options);
  // Has to come before the descriptor is put back, or the scan's last buffered text would go to
  // the real standard output.
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);

  std::string printed;
  // The duplicated descriptor shares its file position with the capture, which therefore stands at
  // the end of what was printed.
  std::rewind(capture);
  char chunk[4096];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, capture)) > 0;)
    printed.append(chunk, got);
  std::fclose(capture);
  return printed;
}

std::string report_line(int number, const Image& image) {
  char line[128];
  // The number has at least three digits and the offset eight, so image 1 at 6699 begins "001: "
  // and gives "0x00001A2B". The line is cut at 127 characters, so an overlong one read back by
  // read_report_line cannot match itself.
  std::snprintf(line, sizeof line, "%.3i: %s JPEG @ 0x%.8X -> %14s; %6llikb\n", number,
                image.original ? "original" : "embedded", image.offset, image.dims.c_str(),
                image.kib);
  return line;
}

std::string output_name(const Image& image, int counter) {
  char name[128];
  std::snprintf(name, sizeof name, "%s_%.8X_%s_%i.jpg", INPUT_NAME, image.offset,
                image.dims.c_str(), counter);
  return name;
}

// Reads a report line numbered `number`; false unless it is one, in exactly its format.
bool read_report_line(const std::string& line, int number, Image& image) {
  int read_number = 0;
  char label[16] = {};
  int dims_at = 0;
  // The position from %n is not counted among the 3 conversions. If the arrow is missing it stays
  // 0, and the comparison at the end rejects the line. The number is read with %d, as %i would
  // take "010" for octal 8.
  if (std::sscanf(line.c_str(), "%d: %15s JPEG @ 0x%x -> %n", &read_number, label, &image.offset,
                  &dims_at) != 3) {
    return false;
  }
  const std::size_t semicolon = line.find(';', static_cast<std::size_t>(dims_at));
  if (semicolon == std::string::npos) return false;
  image.dims =
      line.substr(static_cast<std::size_t>(dims_at), semicolon - static_cast<std::size_t>(dims_at));
  if (std::sscanf(line.c_str() + semicolon + 1, "%lld", &image.kib) != 1) return false;
  image.original = std::string(label) == "original";
  // The scanning above is lenient about spaces, signs, labels and padding. Writing the line again
  // from the values read and comparing it is what makes the format exact.
  return read_number == number && report_line(number, image) == line;
}

// Reads an output file's name; false unless it is one, in exactly its format.
bool read_output_name(const std::string& name, Image& image, int& counter) {
  const std::string prefix = std::string(INPUT_NAME) + "_";
  const std::size_t last_underscore = name.rfind('_');
  // The 9 is eight hex digits and an underscore. In "input_00001A2B_640x480_0.jpg" the dims start
  // at 6 + 9 = 15 and the last underscore is at 22, leaving 7 characters. Without this test the
  // length below could wrap around.
  if (name.compare(0, prefix.size(), prefix) != 0 || last_underscore < prefix.size() + 9)
    return false;
  if (std::sscanf(name.c_str() + prefix.size(), "%8x_", &image.offset) != 1) return false;
  image.dims = name.substr(prefix.size() + 9, last_underscore - prefix.size() - 9);
  if (std::sscanf(name.c_str() + last_underscore, "_%d.jpg", &counter) != 1) return false;
  // Also catches a wrong ending: sscanf returns 1 once the counter is read, whether or not ".jpg"
  // follows.
  return output_name(image, counter) == name;
}

// The invariants on standard output: the images its report lines give, in order, or "broken".
std::string check_output(const std::string& output, const std::string& input_path,
                         std::vector<Image>& reported) {
  const std::string start = "\nProcessing file \"" + input_path + "\"...\n";
  if (output.compare(0, start.size(), start) != 0)
    return "the output does not begin with the start line";
  std::size_t at = start.size();
  for (;;) {
    const std::size_t end = output.find('\n', at);
    if (end == std::string::npos) return "the output has no summary";
    const std::string line = output.substr(at, end + 1 - at);
    at = end + 1;
    Image image;
    // The number expected is one more than the images so far, so a skipped or repeated number
    // fails here and then fails as the summary too.
    if (read_report_line(line, static_cast<int>(reported.size()) + 1, image)) {
      reported.push_back(image);
      continue;
    }
    if (line != "-> done, " + std::to_string(reported.size()) + " JPEG file(s) found\n") {
      return "the line \"" + line.substr(0, line.size() - 1) +
             "\" is neither the next report line nor the summary";
    }
    if (at != output.size()) return "the output goes on after the summary";
    return "";
  }
}

// The invariants on one output file, at `name` and holding `bytes`.
std::string check_output_file(const std::string& name, const std::string& bytes,
                              const std::string& input, Image& image) {
  int counter = -1;
  if (!read_output_name(name, image, counter))
    return "the file " + name + " is not named as an output";
  if (counter != 0)
    return "the file " + name + " is not numbered 0 in a folder that held only the input";
  // The size is tested first because the position of the last two bytes would wrap around for a
  // shorter file, and compare throws on a position past the end.
  if (bytes.size() < 4 || bytes.compare(0, 2, "\xFF\xD8") != 0 ||
      bytes.compare(bytes.size() - 2, 2, "\xFF\xD9") != 0) {
    return "the file " + name + " does not run from an FF D8 to an FF D9";
  }
  // An offset past the input would make compare throw. A file longer than what is left of the
  // input simply compares unequal.
  if (image.offset > input.size() || input.compare(image.offset, bytes.size(), bytes) != 0) {
    return "the file " + name + " is not the input's bytes at its offset";
  }
  // Taken from the file itself, rounded down (2047 bytes give 1), so that matching it with the
  // report line tests the size printed there.
  image.kib = static_cast<long long>(bytes.size() / 1024);
  image.original = image.offset == 0 && bytes.size() == input.size();
  return "";
}

ScanRecord scan_in_fresh_folder(const std::string& input, const ScanOptions& options) {
  std::string folder = (fs::temp_directory_path() / "kavrel-fuzz-XXXXXX").string();
  // Replaces the X's in the string's own buffer, so `folder` holds the real path from here on.
  if (::mkdtemp(folder.data()) == nullptr)
    throw std::runtime_error("cannot make a temporary folder");
  const std::string input_path = folder + "/" + INPUT_NAME;
  write_with_holes(input_path, input);

  ScanRecord record;
  const std::string output = scan_printing_to_file(input_path, options);
  for (std::size_t at = 0; at < output.size();) {
    const std::size_t found = output.find(folder, at);
    // With no further match the length is larger than what remains, and substr stops at the end of
    // the output.
    record.output += output.substr(at, found - at);
    if (found == std::string::npos) break;
    record.output += FOLDER_TOKEN;
    at = found + folder.size();
  }

  std::vector<Image>& reported = record.reported;
  // Needs the output as printed, since the start line is compared with the real path and not the
  // token.
  record.broken = check_output(output, input_path, reported);
  std::vector<Image> written;
  bool input_seen = false;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || entry.is_symlink()) {
      if (record.broken.empty())
        record.broken = "the folder holds " + name + ", which is not a regular file";
      continue;
    }
    const std::string bytes = read_whole(entry.path());
    if (name == INPUT_NAME) {
      input_seen = true;
      if (bytes != input && record.broken.empty()) record.broken = "the input changed";
      continue;
    }
    record.outputs[name] = bytes;
    Image image;
    const std::string broken = check_output_file(name, bytes, input, image);
    // Only the first fault is kept, but the loop goes on so that the folder is read to its end
    // before it is removed.
    if (!broken.empty() && record.broken.empty()) record.broken = broken;
    written.push_back(image);
  }
  fs::remove_all(folder);

  if (!record.broken.empty()) return record;
  if (!input_seen) {
    record.broken = "the input is gone";
    return record;
  }
  // A copy is sorted, because the folder lists files in no set order while check_scan still needs
  // the reported images in theirs. Two equal images count twice, so each needs a file.
  std::vector<Image> sorted = reported;
  std::sort(sorted.begin(), sorted.end());
  std::sort(written.begin(), written.end());
  if (sorted != written) record.broken = "the files written are not the images reported";
  return record;
}

// The images the model of the scan finds, as their report lines give them.
std::vector<Image> model_images(const std::string& input) {
  std::vector<Image> images;
  for (const ModelImage& found : model_scan(input)) {
    Image image;
    image.offset = static_cast<unsigned>(found.offset);
    image.dims = found.dims;
    image.kib = static_cast<long long>(found.size / 1024);
    // The same rule as for an output file: the image has to span the whole input.
    image.original = found.offset == 0 && found.size == input.size();
    images.push_back(image);
  }
  return images;
}

std::string describe_images(const std::vector<Image>& images) {
  std::string text;
  for (std::size_t i = 0; i < images.size(); ++i)
    text += report_line(static_cast<int>(i) + 1, images[i]);
  return text.empty() ? "none\n" : text;
}

std::string describe(const ScanOptions& options) {
  return "buffer of " + std::to_string(options.buffer_capacity) + " bytes on the " +
         (options.read_path == ReadPath::FAST ? "fast" : "byte") + " path";
}

}  // namespace

std::string check_scan(const std::string& input, const ScanOptions& options) {
  const ScanRecord record = scan_in_fresh_folder(input, options);
  if (!record.broken.empty()) return describe(options) + ": " + record.broken;
  const std::vector<Image> expected = model_images(input);
  // The order counts here as well: the same images reported in another sequence are a mismatch.
  if (record.reported != expected) {
    return describe(options) + " finds\n" + describe_images(record.reported) +
           "where every candidate walked from its SOI finds\n" + describe_images(expected);
  }
  // The defaults serve as the reference, so any effect of the buffer size or read path shows up as
  // a difference below.
  const ScanOptions reference_options;
  const ScanRecord reference = scan_in_fresh_folder(input, reference_options);
  if (!reference.broken.empty()) return describe(reference_options) + ": " + reference.broken;
  if (record.output != reference.output) {
    return describe(options) + " prints\n" + record.output + "where " +
           describe(reference_options) + " prints\n" + reference.output;
  }
  if (record.outputs != reference.outputs) {
    return describe(options) + " writes other files than " + describe(reference_options);
  }
  return "";
}

}  // namespace fuzz
