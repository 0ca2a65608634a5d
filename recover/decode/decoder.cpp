#include "recover/decode/decoder.h"

// The arena's memory is reserved with mmap. On Windows, where the library is linked statically
// with its own memory functions, there is no arena: joins are decoded from the SOI there.
#if !defined(_WIN32) && !defined(KAVREL_NO_DECODER_ARENA)
#include <sys/mman.h>
#define KAVREL_DECODER_ARENA 1
#endif

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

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
  bool paused;          // the source said to pause: the decoder was told to suspend
  // Bytes still to pass over when the source paused in the middle of passing over them.
  std::uint64_t skip_pending;
  struct Carried* carried;  // a Resumable's: what it keeps to pause with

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
  auto* errors = reinterpret_cast<Errors*>(cinfo->err);
  // The library calls this after each row of blocks it takes in, and as it puts rows out.
  if (errors->source->bytes != nullptr && errors->source->bytes->stop_now()) {
    // A fault with no message: what stopped it is the source's, and says nothing of the image.
    errors->at = errors->source->read_so_far();
    errors->message[0] = '\0';
    std::longjmp(errors->jump, 1);
  }
  if (decompress->input_scan_number <= MOST_SCANS) return;
  errors->scan_cap = true;
  errors->at = errors->source->read_so_far();
  std::snprintf(errors->message, sizeof errors->message, TOO_MANY_SCANS_MESSAGE, MOST_SCANS);
  std::longjmp(errors->jump, 1);
}

extern "C" void init_source(j_decompress_ptr) {}

// Hands the decoder the stream's next stretch, less what is still to be skipped (a stretch
// skipped whole leaves it nothing); false at the stream's end.
bool give_next(Source& source) {
  const std::span<const unsigned char> bytes = source.bytes->next();
  if (bytes.empty()) return false;
  source.given += bytes.size();
  const auto skip =
      static_cast<std::size_t>(std::min<std::uint64_t>(source.skip_pending, bytes.size()));
  source.skip_pending -= skip;
  source.manager.next_input_byte = bytes.data() + skip;
  source.manager.bytes_in_buffer = bytes.size() - skip;
  return true;
}

// The stream ends before the decoder is done: a warning, so a fault; an EOI lets it finish.
void give_end(j_decompress_ptr cinfo, Source& source) {
  WARNMS(cinfo, JWRN_JPEG_EOF);
  source.manager.next_input_byte = END_OF_IMAGE;
  source.manager.bytes_in_buffer = sizeof END_OF_IMAGE;
}

extern "C" boolean fill_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<Source*>(cinfo->src);
  while (give_next(*source)) {
    if (source->manager.bytes_in_buffer > 0) return TRUE;
  }
  give_end(cinfo, *source);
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
    if (!(*manager->fill_input_buffer)(cinfo)) {
      // Paused: the rest is passed over once the stream goes on.
      reinterpret_cast<Source*>(cinfo->src)->skip_pending = left;
      return;
    }
  }
  manager->next_input_byte += left;
  manager->bytes_in_buffer -= left;
}

extern "C" void term_source(j_decompress_ptr) {}

// What an error or a warning ended decoding with.
void ended_by_error(const jpeg_decompress_struct& cinfo, const Errors& errors, Decoded& decoded) {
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
}

// What the headers read say, once jpeg_read_header has read them.
void headers_read(const jpeg_decompress_struct& cinfo, const Source& source, Decoded& decoded) {
  decoded.has_dimensions = true;
  decoded.width = cinfo.image_width;
  decoded.height = cinfo.image_height;
  decoded.headers_read = true;
  decoded.scan_data = source.read_so_far();
  decoded.restart_interval = cinfo.restart_interval;
  decoded.one_scan = !cinfo.progressive_mode && cinfo.comps_in_scan == cinfo.num_components;
}

// What checking needs, and no more: the fastest inverse DCT on an eighth of the size (or the
// part the rows ask for).
void choose_output(jpeg_decompress_struct& cinfo, const RowSink* rows) {
  cinfo.scale_num = 1;
  cinfo.scale_denom = 8;
  if (rows != nullptr) {
    const unsigned denominator = rows->scale_denominator();
    if (denominator == 1 || denominator == 2 || denominator == 4) cinfo.scale_denom = denominator;
  }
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
}

// Tells `rows` the `got` rows of `lines`; true when they are enough.
bool tell_rows(const jpeg_decompress_struct& cinfo, JSAMPARRAY lines, JDIMENSION got,
               JDIMENSION row_size, const Source& source, RowSink& rows) {
  for (JDIMENSION i = 0; i < got; ++i)
    rows.take(lines[i], row_size, static_cast<unsigned>(cinfo.output_components),
              source.read_so_far());
  return rows.enough();
}

// The decoding itself. Nothing here may need a destructor: an error jumps back over it.
void run_decoder(jpeg_decompress_struct& cinfo, Errors& errors, const Source& source,
                 std::uint64_t min_pixels, RowSink* rows, Decoded& decoded) {
  if (setjmp(errors.jump) != 0) {
    ended_by_error(cinfo, errors, decoded);
    return;
  }
  jpeg_read_header(&cinfo, TRUE);
  headers_read(cinfo, source, decoded);
  if (std::uint64_t{cinfo.image_width} * cinfo.image_height < min_pixels) {
    decoded.end = Decoded::End::TOO_FEW_PIXELS;
    return;
  }
  choose_output(cinfo, rows);
  jpeg_start_decompress(&cinfo);
  const JDIMENSION row_size = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
  const auto batch = static_cast<JDIMENSION>(cinfo.rec_outbuf_height);
  JSAMPARRAY lines = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                row_size, batch);
  while (cinfo.output_scanline < cinfo.output_height) {
    const JDIMENSION got = jpeg_read_scanlines(&cinfo, lines, batch);
    if (rows != nullptr && tell_rows(cinfo, lines, got, row_size, source, *rows)) {
      decoded.end = Decoded::End::STOPPED;
      decoded.at = source.read_so_far();
      return;
    }
  }
  jpeg_finish_decompress(&cinfo);
  decoded.end = Decoded::End::WHOLE;
  decoded.at = source.read_so_far();
}

void set_up_source(Source& source) {
  source.manager.init_source = init_source;
  source.manager.fill_input_buffer = fill_input_buffer;
  source.manager.skip_input_data = skip_input_data;
  source.manager.resync_to_restart = jpeg_resync_to_restart;
  source.manager.term_source = term_source;
}

void set_up_errors(Errors& errors) {
  errors.manager.error_exit = error_exit;
  errors.manager.emit_message = emit_message;
}

// The memory of one Resumable's decoder: reserved once, at a fixed address, and handed out from
// the start on; nothing is given back but all of it at once, when a new stream begins.
class Arena {
 public:
  // The decoder's memory, DECODER_MEMORY, and room for its other buffers, which its image's
  // width bounds.
  static constexpr std::size_t CAPACITY = std::size_t{DECODER_MEMORY} + (std::size_t{64} << 20);
  // Alignment of what is handed out, as the library's SIMD code wants it.
  static constexpr std::size_t ALIGNMENT = 64;
  // Pages beyond this many bytes are given back to the system when a new stream begins.
  static constexpr std::size_t KEPT = std::size_t{8} << 20;

  Arena() {
#ifdef KAVREL_DECODER_ARENA
    void* at = mmap(nullptr, CAPACITY, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at != MAP_FAILED) base_ = static_cast<unsigned char*>(at);
#endif
  }
  ~Arena() {
#ifdef KAVREL_DECODER_ARENA
    if (base_ != nullptr) munmap(base_, CAPACITY);
#endif
  }
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  bool usable() const { return base_ != nullptr; }
  void* take(std::size_t size) {
    const std::size_t at = (top_ + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
    if (base_ == nullptr || at > CAPACITY || size > CAPACITY - at) return nullptr;
    top_ = at + size;
    return base_ + at;
  }
  bool holds(const void* object) const {
    const auto* byte = static_cast<const unsigned char*>(object);
    return base_ != nullptr && byte >= base_ && byte < base_ + CAPACITY;
  }
  void clear() {
#ifdef KAVREL_DECODER_ARENA
    if (top_ > KEPT) madvise(base_ + KEPT, top_ - KEPT, MADV_DONTNEED);
#endif
    top_ = 0;
  }
  std::size_t used() const { return top_; }
  unsigned char* base() const { return base_; }
  void set_used(std::size_t used) { top_ = used; }

 private:
  unsigned char* base_ = nullptr;
  std::size_t top_ = 0;
};

// The arena the decoder running on this thread takes its memory from; none for decode_stream.
thread_local Arena* current_arena = nullptr;

// Sets the thread's arena for as long as it lives.
class InArena {
 public:
  explicit InArena(Arena& arena) { current_arena = &arena; }
  ~InArena() { current_arena = nullptr; }
  InArena(const InArena&) = delete;
  InArena& operator=(const InArena&) = delete;
};

}  // namespace

// The library's own memory, which it asks for through these (jmemsys.h): a Resumable's arena
// while one runs on this thread, the heap otherwise.
#ifdef KAVREL_DECODER_ARENA
extern "C" {
void* jpeg_get_small(j_common_ptr cinfo, std::size_t size);
void jpeg_free_small(j_common_ptr cinfo, void* object, std::size_t size);
void* jpeg_get_large(j_common_ptr cinfo, std::size_t size);
void jpeg_free_large(j_common_ptr cinfo, void* object, std::size_t size);

void* jpeg_get_small(j_common_ptr, std::size_t size) {
  return current_arena != nullptr ? current_arena->take(size) : std::malloc(size);
}
void jpeg_free_small(j_common_ptr, void* object, std::size_t) {
  if (current_arena == nullptr || !current_arena->holds(object)) std::free(object);
}
void* jpeg_get_large(j_common_ptr, std::size_t size) {
  return current_arena != nullptr ? current_arena->take(size) : std::malloc(size);
}
void jpeg_free_large(j_common_ptr, void* object, std::size_t) {
  if (current_arena == nullptr || !current_arena->holds(object)) std::free(object);
}
}
#endif

namespace {

// What a Resumable's source keeps so that it can pause. The library reads the stretches it is
// given into registers of its own, and only once it is done with a block of data (or a marker)
// does it set the source's pointer past what it read: suspended before that, it goes back there
// and reads again. That point can lie in an earlier stretch than the last one given, when a block
// runs across a short one: what was given from it on is kept, to be read again on resuming.
struct Carried {
  std::vector<unsigned char> bytes;     // from where the library last set the pointer, to `last`
  const unsigned char* last = nullptr;  // the stretch given last, which the pointer was set to
  std::size_t last_size = 0;
  std::vector<unsigned char> pending;  // while paused: the bytes to read again first

  // Before the next stretch is given or the source pauses.
  void before_next(const jpeg_source_mgr& manager) {
    if (last != nullptr && manager.next_input_byte == last &&
        manager.bytes_in_buffer == last_size) {
      // The library has not set the pointer since: all of that stretch is still to be read.
      bytes.insert(bytes.end(), last, last + last_size);
    } else {
      bytes.assign(manager.next_input_byte, manager.next_input_byte + manager.bytes_in_buffer);
    }
  }
  // Paused: the source's pointer is set to the bytes to read again.
  void pause(jpeg_source_mgr& manager) {
    pending = bytes;
    resumed(manager);
  }
  // Restored or paused: the pending bytes are the stretch given last.
  void resumed(jpeg_source_mgr& manager) {
    manager.next_input_byte = pending.data();
    manager.bytes_in_buffer = pending.size();
    last = pending.data();
    last_size = pending.size();
    bytes.clear();
  }
};

extern "C" boolean fill_pausing_input_buffer(j_decompress_ptr cinfo) {
  auto* source = reinterpret_cast<Source*>(cinfo->src);
  Carried& carried = *source->carried;
  for (;;) {
    carried.before_next(source->manager);
    if (source->bytes->pause_here()) {
      source->paused = true;
      carried.pause(source->manager);
      return FALSE;
    }
    if (!give_next(*source)) break;
    carried.last = source->manager.next_input_byte;
    carried.last_size = source->manager.bytes_in_buffer;
    if (source->manager.bytes_in_buffer > 0) return TRUE;
  }
  give_end(cinfo, *source);
  carried.last = nullptr;
  return TRUE;
}

// Where a Resumable's decoding stands.
enum class Phase { HEADERS, START, ROWS, FINISH, ENDED };

// Everything of a Resumable's decoder outside its arena, copied as it is: the library's
// structures and ours, which point at one another and into the arena, never elsewhere.
struct Core {
  jpeg_decompress_struct cinfo;
  Source source;
  Errors errors;
  jpeg_progress_mgr progress;
  Phase phase;
  JSAMPARRAY lines;
  JDIMENSION row_size;
  JDIMENSION batch;
};
static_assert(std::is_trivially_copyable_v<Core>);

}  // namespace

Decoded decode_stream(ByteSource& bytes, std::uint64_t min_pixels, RowSink* rows) {
  Source source{};
  set_up_source(source);
  source.bytes = &bytes;

  Errors errors{};
  errors.source = &source;
  jpeg_decompress_struct cinfo{};
  cinfo.err = jpeg_std_error(&errors.manager);
  set_up_errors(errors);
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

struct Resumable::Machine {
  Arena arena;
  Core core{};
  Carried carried;  // while paused: the bytes given but not yet read, among others
  Decoded decoded;
  RowSink* rows = nullptr;

  void begin() {
    arena.clear();
    carried = Carried{};
    decoded = Decoded{};
    core = Core{};
    set_up_source(core.source);
    core.source.manager.fill_input_buffer = fill_pausing_input_buffer;
    core.source.carried = &carried;
    core.errors.source = &core.source;
    core.cinfo.err = jpeg_std_error(&core.errors.manager);
    set_up_errors(core.errors);
    core.progress.progress_monitor = watch_scans;
    const InArena in(arena);
    jpeg_create_decompress(&core.cinfo);
    core.cinfo.src = &core.source.manager;
    core.cinfo.progress = &core.progress;
    core.cinfo.mem->max_memory_to_use = DECODER_MEMORY;
    core.phase = Phase::HEADERS;
  }

  // Decodes on until the source pauses (true) or decoding ends.
  bool run(ByteSource& source, RowSink* sink) {
    if (core.phase == Phase::ENDED) return false;
    if (!arena.usable()) {
      decoded.end = Decoded::End::FAULT;
      decoded.message = "No memory for the decoder";
      core.phase = Phase::ENDED;
      return false;
    }
    core.source.bytes = &source;
    core.source.paused = false;
    rows = sink;
    bool paused = false;
    {
      const InArena in(arena);
      paused = step();
    }
    return paused;
  }

  // One stretch of decoding: true when the source paused it. Nothing here may need a
  // destructor: an error jumps back over it.
  bool step() {
    jpeg_decompress_struct& cinfo = core.cinfo;
    if (setjmp(core.errors.jump) != 0) {
      ended_by_error(cinfo, core.errors, decoded);
      core.phase = Phase::ENDED;
      return false;
    }
    if (core.phase == Phase::HEADERS) {
      if (jpeg_read_header(&cinfo, TRUE) == JPEG_SUSPENDED) return true;
      headers_read(cinfo, core.source, decoded);
      choose_output(cinfo, rows);
      core.phase = Phase::START;
    }
    if (core.phase == Phase::START) {
      if (!jpeg_start_decompress(&cinfo)) return true;
      core.row_size = cinfo.output_width * static_cast<JDIMENSION>(cinfo.output_components);
      core.batch = static_cast<JDIMENSION>(cinfo.rec_outbuf_height);
      core.lines = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              core.row_size, core.batch);
      core.phase = Phase::ROWS;
    }
    if (core.phase == Phase::ROWS) {
      while (cinfo.output_scanline < cinfo.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&cinfo, core.lines, core.batch);
        if (got == 0) {
          if (core.source.paused) return true;
          // Not met: the library gives no rows only when its source suspends it.
          decoded.end = Decoded::End::FAULT;
          decoded.at = core.source.read_so_far();
          decoded.message = "No rows decoded";
          core.phase = Phase::ENDED;
          return false;
        }
        if (rows != nullptr &&
            tell_rows(cinfo, core.lines, got, core.row_size, core.source, *rows)) {
          decoded.end = Decoded::End::STOPPED;
          decoded.at = core.source.read_so_far();
          core.phase = Phase::ENDED;
          return false;
        }
      }
      core.phase = Phase::FINISH;
    }
    if (core.phase == Phase::FINISH) {
      if (!jpeg_finish_decompress(&cinfo)) return true;
      decoded.end = Decoded::End::WHOLE;
      decoded.at = core.source.read_so_far();
      core.phase = Phase::ENDED;
    }
    return false;
  }
};

Resumable::Resumable() : machine_(new Machine) {}

Resumable::~Resumable() { delete machine_; }

bool Resumable::usable() {
  machine_->begin();
  return machine_->arena.usable() && machine_->arena.holds(machine_->core.cinfo.mem);
}

bool Resumable::start(ByteSource& source, RowSink* rows) {
  machine_->begin();
  return machine_->run(source, rows);
}

bool Resumable::resume(ByteSource& source, RowSink* rows) { return machine_->run(source, rows); }

const Decoded& Resumable::decoded() const { return machine_->decoded; }

std::uint64_t Resumable::read_so_far() const { return machine_->core.source.read_so_far(); }

std::size_t Resumable::state_size() const {
  return machine_->arena.used() + sizeof(Core) + machine_->carried.pending.size();
}

void Resumable::save(Saved& saved) const {
  const Machine& m = *machine_;
  saved.arena.assign(m.arena.base(), m.arena.base() + m.arena.used());
  const auto* core = reinterpret_cast<const unsigned char*>(&m.core);
  saved.core.assign(core, core + sizeof(Core));
  saved.pending = m.carried.pending;
  saved.decoded = m.decoded;
}

void Resumable::restore(const Saved& saved) {
  Machine& m = *machine_;
  if (!saved.arena.empty()) std::memcpy(m.arena.base(), saved.arena.data(), saved.arena.size());
  m.arena.set_used(saved.arena.size());
  std::memcpy(&m.core, saved.core.data(), sizeof(Core));
  m.carried.pending = saved.pending;
  m.core.source.carried = &m.carried;
  m.carried.resumed(m.core.source.manager);
  m.decoded = saved.decoded;
}

}  // namespace decode
