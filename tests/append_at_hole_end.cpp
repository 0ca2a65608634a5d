// Loaded into kavrel by the test that needs it: the first time a look for data finds none up to
// the end of a file, the bytes of the file named by KAVREL_APPEND_FROM are appended to the file
// named by KAVREL_APPEND_TO before the answer returns, as another process writing to the input
// at that moment would.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

void append(const char* to, const char* from) {
  const int in = ::open(from, O_RDONLY);
  const int out = ::open(to, O_WRONLY | O_APPEND);
  char chunk[4096];
  for (ssize_t n; in >= 0 && out >= 0 && (n = ::read(in, chunk, sizeof chunk)) > 0;) {
    if (::write(out, chunk, static_cast<std::size_t>(n)) != n) break;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
}

}  // namespace

extern "C" off_t lseek(int fd, off_t offset, int whence) {
  using Lseek = off_t (*)(int, off_t, int);
  static const auto real = reinterpret_cast<Lseek>(::dlsym(RTLD_NEXT, "lseek"));
  static bool appended = false;
  const off_t result = real(fd, offset, whence);
  if (whence == SEEK_DATA && result < 0 && errno == ENXIO && !appended) {
    appended = true;
    const char* to = std::getenv("KAVREL_APPEND_TO");
    const char* from = std::getenv("KAVREL_APPEND_FROM");
    if (to != nullptr && from != nullptr) append(to, from);
    errno = ENXIO;
  }
  return result;
}
