// libjpeg-turbo's API. jpeglib.h uses size_t and FILE without declaring them, so their headers
// come first, and jerror.h, the message codes, after it: an order clang-format must keep.
#pragma once

// clang-format off
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>
// clang-format on
