// What the tests share: temporary folders, files, and running the real binary.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace test {

// Binary-safe byte strings.
using Bytes = std::string;

// A fresh, empty folder, removed with everything in it when the object goes: in the system's
// temporary folder, or in `base`.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& base);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const Bytes& bytes);
Bytes read_file(const std::string& path);

// A file in memory holding `bytes`, open for reading and writing while the object lives.
class MemoryFile {
 public:
  explicit MemoryFile(const Bytes& bytes);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A file holding `bytes` in a folder of its own, open for reading (and writing, when
// `writable`) while the object lives: an input for the code that reads one by descriptor.
class InputFile {
 public:
  explicit InputFile(const Bytes& bytes, bool writable = false);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  int fd() const { return fd_; }

 private:
  TempDir dir_;
  int fd_ = -1;
};

// The names in `dir`, sorted.
std::vector<std::string> list_dir(const std::string& dir);

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  // exit status, or -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if one did
};

// Runs `program` (found on PATH unless it holds a "/") with the argument vector `words`, its
// own name first, in `cwd`, standard input at end of input. `in_child`, when given, runs in the
// child just before the program starts (to set a resource limit, say).
RunResult run_command(const std::string& program, std::vector<std::string> words,
                      const std::string& cwd, const std::function<void()>& in_child = {});

// Runs the shell command `command`; its standard output and error go to `output`. True when
// it exits with 0.
bool run_shell(const std::string& command, std::string& output);

// Runs the built kavrel with `args` in `cwd`, as run_command does.
RunResult run_kavrel(const std::vector<std::string>& args, const std::string& cwd,
                     const std::function<void()>& in_child = {});

// The built kavrel running with `args` in `cwd`, standard input at end of input, while the test
// acts on it. It is killed if it is still running when the object goes.
class BackgroundRun {
 public:
  BackgroundRun(const std::vector<std::string>& args, const std::string& cwd,
                const std::function<void()>& in_child = {});
  // Any program, as run_command runs it.
  BackgroundRun(const std::string& program, std::vector<std::string> words, const std::string& cwd);
  BackgroundRun(const BackgroundRun&) = delete;
  BackgroundRun& operator=(const BackgroundRun&) = delete;
  ~BackgroundRun();
  int pid() const { return pid_; }
  // Waits for it to end.
  RunResult wait();

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

// The first line kavrel prints, with the version the build gives it.
std::string banner();

// The banner and the closing prompt around the output of the scans.
std::string framed(const std::string& scans);

// The report line of the `count`th image, at `offset`, `size` bytes long.
std::string report_line(int count, bool original, std::size_t offset, const std::string& dims,
                        std::size_t size);

// The name of the output file for the image at `offset` of `input`, with the counter 0.
std::string output_name(const std::string& input, std::size_t offset, const std::string& dims);

// The folder of real camera photos shared by the team, or "" where it is absent.
std::string corpus_dir();

// The small encoder-made JPEGs committed with the tests.
std::string fixture_path(const std::string& name);

// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(const Bytes& bytes);

}  // namespace test
