#include "recover/check/jpeg_check.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/folders.h"
#include "recover/decode/jpeg.h"
#include "recover/decode/jpeg_source.h"

namespace {

// What the report says of an image left unchecked for its scans, in the decoder's words.
constexpr char TOO_MANY_SCANS[] = "Progressive JPEG with more than %d scans";

// Our source manager: the image's bytes read from its file a buffer at a time, by their offsets.
// It knows how far the decoder has read: all it was given but what is left unused.
struct Source {
  jpeg_source_mgr manager;  // first, so that the library's pointer to it is a pointer to this
  platform::FileHandle fd;
  std::uint64_t start;  // the image's offset in the file
  std::uint64_t size;   // its bytes
  unsigned char* buffer;
  std::size_t capacity;
  std::uint64_t given;  // bytes handed to the decoder so far
  bool read_failed;

  std::uint64_t read_so_far() const { return given - manager.bytes_in_buffer; }
};

// Our error manager: an error, or a warning, ends decoding by jumping back to check_image.
struct Errors {
  jpeg_error_mgr manager;  // first, as for Source
  std::jmp_buf jump;
  const Source* source;
  bool scan_limit;  // the progress monitor stopped a progressive image with too many scans
  std::uint64_t at;
  char message[JMSG_LENGTH_MAX];
};

// The codes of errors that say the library cannot decode this kind of image, rather than that
// the image is damaged.
bool is_unsupported_kind(int code) {
  switch (code) {
    case JERR_SOF_UNSUPPORTED:     // lossless, hierarchical, and others
    case JERR_BAD_PRECISION:       // 12-bit and 16-bit samples
    case JERR_NOT_COMPILED:        // a feature left out of this build
    case JERR_ARITH_NOTIMPL:       // arithmetic coding, where left out
    case JERR_NO_BACKING_STORE:    // more memory than the decoder may take
    case JERR_CONVERSION_NOTIMPL:  // a colour space the library cannot convert
      return true;
    default:
      return false;
  }
}

[[noreturn]] void stop(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  errors->at = jpeg_source::fault_offset(cinfo, errors->source->read_so_far());
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

extern "C" void error_exit(j_common_ptr cinfo) { stop(cinfo); }

extern "C" void emit_message(j_common_ptr cinfo, int msg_level) {
  // -1 is a warning, which counts as damage; other levels are trace messages.
  if (msg_level < 0) stop(cinfo);
}

extern "C" void watch_scans(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number <= ImageChecker::MOST_SCANS) return;
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  errors->scan_limit = true;
  errors->at = errors->source->read_so_far();
  std::snprintf(errors->message, sizeof errors->message, TOO_MANY_SCANS, ImageChecker::MOST_SCANS);
  std::longjmp(errors->jump, 1);
}

extern "C" void init_source(j_decompress_ptr) {}

extern "C" boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<Source*>(cinfo->src);
  const std::uint64_t left = source->size - source->given;
  const std::ptrdiff_t got =
      left == 0 ? 0
                : platform::read_at(
                      source->fd, source->buffer,
                      static_cast<std::size_t>(std::min<std::uint64_t>(left, source->capacity)),
                      source->start + source->given);
  if (got > 0) {
    source->given += static_cast<std::uint64_t>(got);
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = static_cast<std::size_t>(got);
    return TRUE;
  }
  if (got < 0) source->read_failed = true;
  // The image ends before the decoder is done.
  return jpeg_source::give_eoi(cinfo, source->buffer);
}

extern "C" void term_source(j_decompress_ptr) {}

// The decoding itself. Nothing here may need a destructor: an error jumps back over it.
void decode_image(jpeg_decompress_struct& cinfo, Errors& errors, std::uint64_t min_pixels,
                  Check& check) {
  if (setjmp(errors.jump) != 0) {
    // The frame header may have been read before the error.
    if (cinfo.image_width > 0 && cinfo.image_height > 0) {
      check.has_dimensions = true;
      check.width = cinfo.image_width;
      check.height = cinfo.image_height;
    }
    check.message = errors.message;
    if (errors.scan_limit || is_unsupported_kind(errors.manager.msg_code)) {
      check.state = ImageState::UNCHECKED;
    } else {
      check.state = ImageState::DAMAGED;
      check.failed_at = errors.at;
    }
    return;
  }
  jpeg_read_header(&cinfo, TRUE);
  check.has_dimensions = true;
  check.width = cinfo.image_width;
  check.height = cinfo.image_height;
  if (std::uint64_t{cinfo.image_width} * cinfo.image_height < min_pixels) {
    check.too_few_pixels = true;
    return;
  }
  // What checking needs, and no more: the fastest inverse DCT on an eighth of the size.
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  if (jpeg_source::converts_to_grey(cinfo.jpeg_color_space)) cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  const JDIMENSION row_size = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  JSAMPARRAY rows =
      (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE, row_size,
                                 static_cast<JDIMENSION>(cinfo.rec_outbuf_height));
  while (cinfo.output_scanline < cinfo.output_height)
    jpeg_read_scanlines(&cinfo, rows, static_cast<JDIMENSION>(cinfo.rec_outbuf_height));
  jpeg_finish_decompress(&cinfo);
  check.state = ImageState::WHOLE;
}

}  // namespace

ImageChecker::ImageChecker() : buffer_(new unsigned char[BUFFER_SIZE]) {}

bool ImageChecker::hash(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                        std::string& digest) {
  for (std::uint64_t read = 0; read < size;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - read, BUFFER_SIZE));
    const std::ptrdiff_t got = platform::read_at(fd, buffer_.get(), want, start + read);
    if (got <= 0) {
      digest_.finish();
      return false;
    }
    digest_.add(buffer_.get(), static_cast<std::size_t>(got));
    read += static_cast<std::uint64_t>(got);
  }
  digest = digest_.finish();
  return true;
}

bool ImageChecker::decode(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                          std::uint64_t min_pixels, Check& check) {
  const std::string digest = check.digest;
  check = Check{};
  check.digest = digest;
  Source source{};
  source.manager.init_source = init_source;
  source.manager.fill_input_buffer = fill_input_buffer;
  source.manager.skip_input_data = jpeg_source::recover_skip_input_data;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = term_source;
  source.fd = fd;
  source.start = start;
  source.size = size;
  source.buffer = buffer_.get();
  source.capacity = BUFFER_SIZE;

  Errors errors{};
  errors.source = &source;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = error_exit;
  errors.manager.emit_message = emit_message;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = watch_scans;
  jpeg_create_decompress(&cinfo);
  cinfo.src = &source.manager;
  cinfo.progress = &progress;
  cinfo.mem->max_memory_to_use = jpeg_source::DECODER_MEMORY;

  decode_image(cinfo, errors, min_pixels, check);
  jpeg_destroy_decompress(&cinfo);
  return !source.read_failed;
}

bool ImageChecker::check(platform::FileHandle fd, std::uint64_t start, std::uint64_t size,
                         std::uint64_t min_pixels, Check& check) {
  check = Check{};
  return hash(fd, start, size, check.digest) && decode(fd, start, size, min_pixels, check);
}
