#include "fuzz/scan_model.h"

#include <cstdio>

namespace fuzz {

namespace {

class Model {
 public:
  explicit Model(const std::string& input) : input_(input) {}

  std::vector<ModelImage> run() {
    std::vector<ModelImage> images;
    std::size_t search = 0;
    std::size_t soi = 0;
    while (find_soi(search, soi)) {
      std::size_t end = 0;
      if (walk(soi, end)) images.push_back({soi, end - soi, dims_});
      search = soi + 2;
    }
    return images;
  }

 private:
  // The byte at `at`, or -1 past the end.
  int at(std::size_t offset) const {
    return offset < input_.size() ? static_cast<unsigned char>(input_[offset]) : -1;
  }

  // The next FF D8 from `from`, where the last FF of a run of them may start it.
  bool find_soi(std::size_t from, std::size_t& soi) const {
    for (std::size_t i = from; i < input_.size(); ++i) {
      if (at(i) != 0xFF) continue;
      std::size_t j = i + 1;
      while (at(j) == 0xFF) ++j;
      if (at(j) < 0) return false;
      if (at(j) == 0xD8) {
        soi = j - 1;
        return true;
      }
      i = j;  // the byte after the FFs was read and dropped
    }
    return false;
  }

  // Walks the candidate at `soi`: true, with `end` just past its FF D9, for a complete image.
  bool walk(std::size_t soi, std::size_t& end) {
    std::size_t p = soi + 2;
    for (;;) {
      // A segment boundary: FF, fill bytes, a code.
      if (at(p) != 0xFF) return false;
      std::size_t k = p + 1;
      while (at(k) == 0xFF) ++k;
      const int code = at(k);
      if (code < 0) return false;
      std::size_t q = k + 1;
      if (code == 0xD9) {
        end = q;
        return true;
      }
      if (at(q) < 0 || at(q + 1) < 0) return false;
      const std::size_t length = static_cast<std::size_t>(at(q) * 256 + at(q + 1));
      q += 2;
      const bool frame = code == 0xC0 || code == 0xC1 || code == 0xC2;
      if (length < (frame ? 8u : 2u)) return false;
      std::size_t skip = length - 2;
      if (frame) {
        if (q + 6 > input_.size()) return false;
        char dims[32];
        std::snprintf(dims, sizeof dims, "%ix%ix%i", at(q + 3) * 256 + at(q + 4),
                      at(q + 1) * 256 + at(q + 2), at(q + 5) * at(q));
        dims_ = dims;
        q += 6;
        skip -= 6;
      }
      if (q + skip > input_.size()) return false;
      p = q + skip;
      if (code != 0xDA) continue;
      // Entropy-coded data, up to a marker other than a stuffed zero or a restart marker.
      for (;;) {
        while (at(p) >= 0 && at(p) != 0xFF) ++p;
        if (at(p) < 0 || at(p + 1) < 0) return false;
        const int next = at(p + 1);
        if (next != 0x00 && (next < 0xD0 || next > 0xD7)) break;
        p += 2;
      }
    }
  }

  const std::string& input_;
  std::string dims_;  // from the last frame header read in the input, whatever walk read it
};

}  // namespace

std::vector<ModelImage> model_scan(const std::string& input) { return Model(input).run(); }

}  // namespace fuzz
