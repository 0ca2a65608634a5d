#include "recover/rebuild/chain_decode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"
#include "recover/decode/jpeg.h"
#include "recover/decode/jpeg_source.h"

namespace {

// Rows at an eighth of the size are at most this wide: 65535 pixels / 8, in up to 4 components.
constexpr std::size_t WIDEST_ROW = 8192 * 4;

// Our source manager: the headers given, then the runs, read a buffer at a time.
struct Source {
  jpeg_source_mgr manager;  // first, so that the library's pointer to it is a pointer to this
  platform::FileHandle fd;
  const ChainRequest* request;
  unsigned char* buffer;
  std::size_t capacity;
  std::uint64_t given;  // bytes of the stream handed to the decoder so far

  std::uint64_t read_so_far() const { return given - manager.bytes_in_buffer; }
  std::uint64_t header_size() const {
    return request->headers == nullptr ? 0 : request->headers->size();
  }
};

// Our error manager: an error, or a warning, ends decoding by jumping back.
struct Errors {
  jpeg_error_mgr manager;  // first, as for Source
  std::jmp_buf jump;
  const Source* source;
  std::uint64_t at;
  bool at_eoi;  // the decoder met the EOI marker where it wanted more data or a restart marker
};

[[noreturn]] void stop(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  errors->at = jpeg_source::fault_offset(cinfo, errors->source->read_so_far());
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  errors->at_eoi = decompress->unread_marker == JPEG_EOI;
  std::longjmp(errors->jump, 1);
}

extern "C" void chain_error_exit(j_common_ptr cinfo) { stop(cinfo); }

extern "C" void chain_emit_message(j_common_ptr cinfo, int msg_level) {
  if (msg_level < 0) stop(cinfo);
}

extern "C" void chain_init_source(j_decompress_ptr) {}
extern "C" void chain_term_source(j_decompress_ptr) {}

bool is_restart_code(unsigned char code) { return code >= 0xD0 && code <= 0xD7; }

// Resumed after restart marker k, the data's next marker is RST k+1, which the decoder must see
// as RST0: each restart marker is given renumbered.
void renumber_restarts(unsigned char* bytes, std::size_t size, unsigned last_restart) {
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (bytes[i] == 0xFF && is_restart_code(bytes[i + 1])) {
      const unsigned number = (bytes[i + 1] - 0xD0u + 8u - (last_restart + 1u) % 8u) % 8u;
      bytes[i + 1] = static_cast<unsigned char>(0xD0u + number);
    }
  }
}

extern "C" boolean chain_fill_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<Source*>(cinfo->src);
  const ChainRequest& request = *source->request;
  const std::uint64_t headers = source->header_size();
  std::size_t got = 0;
  if (source->given < headers) {
    got = static_cast<std::size_t>(
        std::min<std::uint64_t>(headers - source->given, source->capacity));
    std::memcpy(source->buffer, request.headers->data() + source->given, got);
  } else {
    std::uint64_t at = source->given - headers;
    for (const ByteRun& run : request.runs) {
      if (at >= run.length) {
        at -= run.length;
        continue;
      }
      const auto want =
          static_cast<std::size_t>(std::min<std::uint64_t>(run.length - at, source->capacity));
      const std::ptrdiff_t read =
          platform::read_at(source->fd, source->buffer, want, run.offset + at);
      got = read > 0 ? static_cast<std::size_t>(read) : 0;
      break;
    }
    if (got > 0 && request.headers != nullptr) {
      // A restart marker split between two buffers is renumbered with the second.
      if (got > 1 && source->buffer[got - 1] == 0xFF) --got;
      renumber_restarts(source->buffer, got, request.last_restart);
    }
  }
  if (got > 0) {
    source->given += got;
    source->manager.next_input_byte = source->buffer;
    source->manager.bytes_in_buffer = got;
    return TRUE;
  }
  // The stream ends before the decoder is done.
  return jpeg_source::give_eoi(cinfo, source->buffer);
}

double mean_difference(const unsigned char* a, const unsigned char* b, std::size_t size) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += static_cast<unsigned>(std::abs(a[i] - b[i]));
  return size == 0 ? 0 : static_cast<double>(sum) / static_cast<double>(size);
}

// The rows on either side of the join, as they come.
struct Rows {
  unsigned char* before;  // the last row decoded
  unsigned char* row;
  bool have_before;
  int phase;  // 0: before the join; 1: the join's row seen; 2: done
  double first;
  double before_sum;  // the differences between the rows before the join, and their number
  unsigned before_count;
};

void note_row(Rows& rows, const unsigned char* row, std::size_t size, std::uint64_t read_so_far,
              std::uint64_t join, ChainOutcome& outcome) {
  outcome.rows.push_back(
      RowMark{read_so_far, rows.have_before ? mean_difference(row, rows.before, size) : 0});
  if (rows.phase == 0 && read_so_far <= join && rows.have_before) {
    rows.before_sum += mean_difference(row, rows.before, size);
    ++rows.before_count;
  }
  if (rows.phase == 0 && read_so_far > join) {
    if (!rows.have_before) {
      rows.phase = 2;  // the join lies in the first row: nothing to compare it with
    } else {
      rows.first = mean_difference(row, rows.before, size);
      rows.phase = 1;
    }
  } else if (rows.phase == 1) {
    outcome.score = (rows.first + mean_difference(row, rows.before, size)) / 2;
    outcome.has_score = true;
    outcome.usual = rows.before_count == 0 ? outcome.score : rows.before_sum / rows.before_count;
    rows.phase = 2;
  }
  std::memcpy(rows.before, row, size);
  rows.have_before = true;
}

// The decoding itself. Nothing here may need a destructor: an error jumps back over it.
void decode_chain(jpeg_decompress_struct& cinfo, Errors& errors, Source& source, Rows& rows,
                  std::uint64_t join, ChainOutcome& outcome) {
  if (setjmp(errors.jump) != 0) {
    outcome.failed_at = errors.at;
    const bool resumed = source.request->headers != nullptr;
    outcome.kind =
        resumed && errors.at_eoi ? ChainOutcome::Kind::REACHED_EOI : ChainOutcome::Kind::FAILED;
    return;
  }
  jpeg_read_header(&cinfo, TRUE);
  outcome.width = cinfo.image_width;
  outcome.height = cinfo.image_height;
  outcome.scan_data = source.read_so_far();
  outcome.restart_interval = cinfo.restart_interval;
  outcome.one_scan = !cinfo.progressive_mode && cinfo.comps_in_scan == cinfo.num_components;
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  cinfo.dct_method = JDCT_IFAST;
  cinfo.do_fancy_upsampling = FALSE;
  cinfo.do_block_smoothing = FALSE;
  if (jpeg_source::converts_to_grey(cinfo.jpeg_color_space)) cinfo.out_color_space = JCS_GRAYSCALE;
  jpeg_start_decompress(&cinfo);
  const JDIMENSION row_size = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  const JDIMENSION batch = static_cast<JDIMENSION>(cinfo.rec_outbuf_height);
  JSAMPARRAY lines = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                row_size, batch);
  const std::size_t compared = std::min<std::size_t>(row_size, WIDEST_ROW);
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, lines, batch);
    for (JDIMENSION i = 0; i < got; ++i)
      note_row(rows, lines[i], compared, source.read_so_far(), join, outcome);
  }
  jpeg_finish_decompress(&cinfo);
  outcome.kind = ChainOutcome::Kind::WHOLE;
  outcome.end = source.read_so_far();
}

}  // namespace

std::uint64_t input_offset(const std::vector<ByteRun>& runs, std::uint64_t at) {
  for (const ByteRun& run : runs) {
    if (at < run.length) return run.offset + at;
    at -= run.length;
  }
  return runs.empty() ? at : runs.back().offset + runs.back().length + at;
}

ChainDecoder::ChainDecoder(platform::FileHandle fd)
    : fd_(fd), buffer_(new unsigned char[BUFFER_SIZE]), row_before_(WIDEST_ROW), row_(WIDEST_ROW) {}

ChainOutcome ChainDecoder::decode(const ChainRequest& request) {
  Source source{};
  source.manager.init_source = chain_init_source;
  source.manager.fill_input_buffer = chain_fill_input_buffer;
  source.manager.skip_input_data = jpeg_source::recover_skip_input_data;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = chain_term_source;
  source.fd = fd_;
  source.request = &request;
  source.buffer = buffer_.get();
  source.capacity = BUFFER_SIZE;

  Errors errors{};
  errors.source = &source;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = chain_error_exit;
  errors.manager.emit_message = chain_emit_message;
  jpeg_create_decompress(&cinfo);
  cinfo.src = &source.manager;
  cinfo.mem->max_memory_to_use = jpeg_source::DECODER_MEMORY;

  Rows rows{row_before_.data(), row_.data(), false, 0, 0, 0, 0};
  ChainOutcome outcome;
  decode_chain(cinfo, errors, source, rows, request.join + source.header_size(), outcome);
  jpeg_destroy_decompress(&cinfo);
  // Positions in the stream past the headers, where the runs begin.
  const std::uint64_t headers = source.header_size();
  outcome.failed_at = outcome.failed_at > headers ? outcome.failed_at - headers : 0;
  outcome.end = outcome.end > headers ? outcome.end - headers : 0;
  if (headers > 0) outcome.rows.clear();  // resumed: its rows are not where the image's are
  return outcome;
}
