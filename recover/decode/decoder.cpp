#include "recover/decode/decoder.h"

#include <csetjmp>
#include <cstdio>

#include "carving/markers.h"
#include "recover/decode/jpeg.h"

namespace decode {
namespace {

// What the decoder says of an image stopped at the scan cap, in the library's manner.
constexpr char TOO_MANY_SCANS_MESSAGE[] = "Progressive JPEG with more than %d scans";

// What the decoder is given where the stream ends before it is done, as the library's own
// source managers give it.
constexpr JOCTET END_OF_IMAGE[] = {marker::PREFIX, marker::EOI};

// Our source manager: the ByteSource's stretches, one at a time. It knows how far the decoder
// has read: all it was given but what is left unused.
struct Source {
  jpeg_source_mgr manager;  // first, so that the library's pointer to it is a pointer to this
  ByteSource* bytes;
  std::uint64_t given;  // bytes of the stream handed to the decoder so far

  std::uint64_t read_so_far() const { return given - manager.bytes_in_buffer; }
};

// Our error manager: an error, or a warning, ends decoding by jumping back to run_decoder.
struct Errors {
  jpeg_error_mgr manager;  // first, as for Source
  std::jmp_buf jump;
  const Source* source;
  bool scan_cap;  // the progress monitor stopped a progressive image with too many scans
  std::uint64_t at;
  bool at_eoi;  // the decoder met the EOI marker where it wanted more data or a restart marker
  char message[JMSG_LENGTH_MAX];
};

// The codes of errors that say the library cannot decode this kind of image, rather than that
// the image is damaged.
bool is_unsupported_kind(const jpeg_error_mgr& error) {
  switch (error.msg_code) {
    case JERR_SOF_UNSUPPORTED:     // lossless, hierarchical, and others
    case JERR_NOT_COMPILED:        // a feature left out of this build
    case JERR_ARITH_NOTIMPL:       // arithmetic coding, where left out
    case JERR_NO_BACKING_STORE:    // more memory than the decoder may take
    case JERR_CONVERSION_NOTIMPL:  // a colour space the library cannot convert
    case JERR_EMPTY_IMAGE:         // a height of 0, given later by a DNL marker
    case JERR_IMAGE_TOO_BIG:       // wider or higher than 65500, which T.81 allows
      return true;
    case JERR_BAD_PRECISION:
      // 12-bit and 16-bit samples; any other precision is no JPEG image at all.
      return error.msg_parm.i[0] == 12 || error.msg_parm.i[0] == 16;
    default:
      return false;
  }
}

// Colour spaces the library turns into grey by taking one component or a weighted sum: then
// the other components are decoded from the data, but need no inverse DCT or conversion.
bool converts_to_grey(J_COLOR_SPACE space) {
  return space == JCS_YCbCr || space == JCS_GRAYSCALE || space == JCS_RGB;
}

// Where the data went wrong, for an error or a warning met once the decoder had read `read`
// bytes: bytes left over before a marker (FF and its code, just read) are where it went wrong.
std::uint64_t fault_offset(j_common_ptr cinfo, std::uint64_t read) {
  if (cinfo->err->msg_code != JWRN_EXTRANEOUS_DATA) return read;
  const auto extra = static_cast<std::uint64_t>(cinfo->err->msg_parm.i[0]) + 2;
  return read > extra ? read - extra : 0;
}

[[noreturn]] void stop(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  errors->at = fault_offset(cinfo, errors->source->read_so_far());
  errors->at_eoi = reinterpret_cast<j_decompress_ptr>(cinfo)->unread_marker == marker::EOI;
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
  if (decompress->input_scan_number <= MOST_SCANS) return;
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  errors->scan_cap = true;
  errors->at = errors->source->read_so_far();
  std::snprintf(errors->message, sizeof errors->message, TOO_MANY_SCANS_MESSAGE, MOST_SCANS);
  std::longjmp(errors->jump, 1);
}

extern "C" void init_source(j_decompress_ptr) {}

extern "C" boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<Source*>(cinfo->src);
  const std::span<const unsigned char> bytes = source->bytes->next();
  if (!bytes.empty()) {
    source->given += bytes.size();
    source->manager.next_input_byte = bytes.data();
    source->manager.bytes_in_buffer = bytes.size();
    return TRUE;
  }
  // The stream ends before the decoder is done: a warning, so a fault.
  WARNMS(cinfo, JWRN_JPEG_EOF);
  source->manager.next_input_byte = END_OF_IMAGE;
  source->manager.bytes_in_buffer = sizeof END_OF_IMAGE;
  return TRUE;
}

// Passes over `num_bytes`, asking for the stream's next stretches as often as needed.
extern "C" void skip_input_data(j_decompress_ptr cinfo, long num_bytes) {
  if (num_bytes <= 0) return;
  jpeg_source_mgr* manager = cinfo->src;
  auto left = static_cast<std::size_t>(num_bytes);
  while (left > manager->bytes_in_buffer) {
    left -= manager->bytes_in_buffer;
    manager->bytes_in_buffer = 0;
    (*manager->fill_input_buffer)(cinfo);
  }
  manager->next_input_byte += left;
  manager->bytes_in_buffer -= left;
}

extern "C" void term_source(j_decompress_ptr) {}

// The decoding itself. Nothing here may need a destructor: an error jumps back over it.
void run_decoder(jpeg_decompress_struct& cinfo, Errors& errors, const Source& source,
                 std::uint64_t min_pixels, RowSink* rows, Decoded& decoded) {
  if (setjmp(errors.jump) != 0) {
    // The frame header may have been read before the error.
    decoded.has_dimensions = cinfo.image_width > 0 && cinfo.image_height > 0;
    if (decoded.has_dimensions) {
      decoded.width = cinfo.image_width;
      decoded.height = cinfo.image_height;
    }
    decoded.at = errors.at;
    decoded.at_eoi = errors.at_eoi;
    decoded.message = errors.message;
    if (errors.scan_cap) {
      decoded.end = Decoded::End::TOO_MANY_SCANS;
    } else if (is_unsupported_kind(errors.manager)) {
      decoded.end = Decoded::End::UNSUPPORTED;
    } else {
      decoded.end = Decoded::End::FAULT;
    }
    return;
  }
  jpeg_read_header(&cinfo, TRUE);
  decoded.has_dimensions = true;
  decoded.width = cinfo.image_width;
  decoded.height = cinfo.image_height;
  decoded.headers_read = true;
  decoded.scan_data = source.read_so_far();
  decoded.restart_interval = cinfo.restart_interval;
  decoded.one_scan = !cinfo.progressive_mode && cinfo.comps_in_scan == cinfo.num_components;
  if (std::uint64_t{cinfo.image_width} * cinfo.image_height < min_pixels) {
    decoded.end = Decoded::End::TOO_FEW_PIXELS;
    return;
  }
  // What checking needs, and no more: the fastest inverse DCT on an eighth of the size.
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  // The rows told are each component as stored: the colour of a join's rows is evidence too.
  // Rows to be seen are RGB (or grey), as a thumbnail shows them.
  if (rows != nullptr && rows->to_be_seen() && converts_to_grey(cinfo.jpeg_color_space)) {
    cinfo.out_color_space = cinfo.jpeg_color_space == JCS_GRAYSCALE ? JCS_GRAYSCALE : JCS_RGB;
  } else if (rows != nullptr) {
    cinfo.out_color_space = cinfo.jpeg_color_space;
  } else if (converts_to_grey(cinfo.jpeg_color_space)) {
    cinfo.out_color_space = JCS_GRAYSCALE;
  }
  jpeg_start_decompress(&cinfo);
  const JDIMENSION row_size = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  const auto batch = static_cast<JDIMENSION>(cinfo.rec_outbuf_height);
  JSAMPARRAY lines = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                row_size, batch);
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, lines, batch);
    if (rows == nullptr) continue;
    for (JDIMENSION i = 0; i < got; ++i)
      rows->take(lines[i], row_size, static_cast<unsigned>(cinfo.output_components),
                 source.read_so_far());
  }
  jpeg_finish_decompress(&cinfo);
  decoded.end = Decoded::End::WHOLE;
  decoded.at = source.read_so_far();
}

}  // namespace

Decoded decode_stream(ByteSource& bytes, std::uint64_t min_pixels, RowSink* rows) {
  Source source{};
  source.manager.init_source = init_source;
  source.manager.fill_input_buffer = fill_input_buffer;
  source.manager.skip_input_data = skip_input_data;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = term_source;
  source.bytes = &bytes;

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
  cinfo.mem->max_memory_to_use = DECODER_MEMORY;

  Decoded decoded;
  run_decoder(cinfo, errors, source, min_pixels, rows, decoded);
  jpeg_destroy_decompress(&cinfo);
  return decoded;
}

}  // namespace decode
