// The scan worked out directly on the bytes in memory, the plainest way: every FF D8 the
// search meets opens a candidate, each candidate is walked from its SOI with nothing
// remembered, and the search goes on from two bytes into it whatever the walk came to. It
// takes time quadratic in the input on crafted input, and is meant for small ones: the real
// scan must find exactly what it finds.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace fuzz {

struct ModelImage {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::string dims;  // the dimension text the image is named and reported with
};

// The images a scan of `input` writes, in the order it writes them.
std::vector<ModelImage> model_scan(const std::string& input);

}  // namespace fuzz
