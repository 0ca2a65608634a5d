#include "tests/support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace test {

TempDir::TempDir() : TempDir(fs::temp_directory_path().string()) {}

// mkdtemp replaces the X's inside the string itself, so the pattern needs its own writable buffer,
// and path_ is taken from it only after success.
TempDir::TempDir(const std::string& base) {
  std::string pattern = (fs::path(base) / "kavrel-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep the file system calls from throwing out of a destructor.
  std::error_code ignored;
  // Tests take rights away from files and folders; give them back so all can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Changing permissions follows a symlink to its target, which may lie outside this folder, so
    // links are skipped. A folder gets its rights back before the iterator advances into it.
    if (!it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(path_, ignored);
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so tests can compare against a sorted list.
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// Rewinds first: the child's descriptor shares its file offset with this one, so after the child
// writes, the offset stands past the output.
std::string slurp_fd(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

// The file loses its name at once, and its storage lasts until the last descriptor closes. Unlike
// a pipe, it lets the child write much output with nobody reading yet.
int scratch_fd() {
  std::string name = (fs::temp_directory_path() / "kavrel-test-out-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

namespace {

// Starts `program` as run_command describes, its output going to `out_fd` and `err_fd`.
pid_t start_command(const std::string& program, std::vector<std::string> words,
                    const std::string& cwd, const std::function<void()>& in_child, int out_fd,
                    int err_fd) {
  std::vector<char*> argv;
  // argv points into `words`, which this function holds by value, so the pointers stay good until
  // exec.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        ::chdir(cwd.c_str()) != 0) {
      ::_exit(127);
    }
    // Runs after the redirections and chdir but before exec, so variables it sets reach the
    // program and never the test process.
    if (in_child) in_child();
    ::execvp(program.c_str(), argv.data());
    ::_exit(127);
  }
  return pid;
}

// Waits before reading, so the output is complete. The pid check matters because waitpid(-1) after
// a failed fork would reap some other child.
RunResult finish_command(pid_t pid, int out_fd, int err_fd) {
  RunResult result;
  int wait_status = 0;
  if (pid > 0 && ::waitpid(pid, &wait_status, 0) == pid) {
    if (WIFEXITED(wait_status)) result.status = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) result.signal = WTERMSIG(wait_status);
  }
  result.out = slurp_fd(out_fd);
  result.err = slurp_fd(err_fd);
  ::close(out_fd);
  ::close(err_fd);
  return result;
}

std::vector<std::string> kavrel_words(const std::vector<std::string>& args) {
  std::vector<std::string> words{"kavrel"};
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace

RunResult run_command(const std::string& program, std::vector<std::string> words,
                      const std::string& cwd, const std::function<void()>& in_child) {
  const int out_fd = scratch_fd();
  const int err_fd = scratch_fd();
  const pid_t pid = start_command(program, std::move(words), cwd, in_child, out_fd, err_fd);
  return finish_command(pid, out_fd, err_fd);
}

BackgroundRun::BackgroundRun(const std::vector<std::string>& args, const std::string& cwd,
                             const std::function<void()>& in_child)
    : out_fd_(scratch_fd()), err_fd_(scratch_fd()) {
  pid_ = start_command(KAVREL_BINARY, kavrel_words(args), cwd, in_child, out_fd_, err_fd_);
}

BackgroundRun::BackgroundRun(const std::string& program, std::vector<std::string> words,
                             const std::string& cwd)
    : out_fd_(scratch_fd()), err_fd_(scratch_fd()) {
  pid_ = start_command(program, std::move(words), cwd, {}, out_fd_, err_fd_);
}

// A run that was never waited for is killed, then reaped, so no process outlives its test.
BackgroundRun::~BackgroundRun() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    finish_command(pid_, out_fd_, err_fd_);
  }
}

RunResult BackgroundRun::wait() {
  const RunResult result = finish_command(pid_, out_fd_, err_fd_);
  // Tells the destructor that the child is reaped and the descriptors closed. Call wait() only
  // once.
  pid_ = -1;
  return result;
}

MemoryFile::MemoryFile(const Bytes& bytes) : fd_(::memfd_create("input", MFD_CLOEXEC)) {
  for (std::size_t done = 0; fd_ >= 0 && done < bytes.size();) {
    const ssize_t wrote = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (wrote <= 0) break;
    done += static_cast<std::size_t>(wrote);
  }
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) ::close(fd_);
}

InputFile::InputFile(const Bytes& bytes, bool writable) {
  write_file(dir_ / "input.img", bytes);
  fd_ = ::open((dir_ / "input.img").c_str(), writable ? O_RDWR : O_RDONLY);
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool run_shell(const std::string& command, std::string& output) {
  std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char chunk[256];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
  return ::pclose(pipe) == 0;
}

RunResult run_kavrel(const std::vector<std::string>& args, const std::string& cwd,
                     const std::function<void()>& in_child) {
  return run_command(KAVREL_BINARY, kavrel_words(args), cwd, in_child);
}

std::string banner() { return "Kavrel v" KAVREL_VERSION " by Ostrevan\n"; }

std::string framed(const std::string& scans) { return banner() + scans + "\n\n< press ENTER >\n"; }

std::string report_line(int count, bool original, std::size_t offset, const std::string& dims,
                        std::size_t size) {
  char line[128];
  // The size is whole KiB, rounded down: 968 bytes print as 0kb, and 2147491840 bytes as
  // 2097160kb, wider than the six columns. Dividing before the cast keeps that value within int.
  std::snprintf(line, sizeof line, "%.3i: %s JPEG @ 0x%.8X -> %14s; %6ikb\n", count,
                original ? "original" : "embedded", static_cast<unsigned>(offset), dims.c_str(),
                static_cast<int>(size / 1024));
  return line;
}

std::string output_name(const std::string& input, std::size_t offset, const std::string& dims) {
  char suffix[64];
  // For "growing.img", offset 8388608 and "160x120x24" the name is
  // growing.img_00800000_160x120x24_0.jpg.
  std::snprintf(suffix, sizeof suffix, "_%.8X_%s_0.jpg", static_cast<unsigned>(offset),
                dims.c_str());
  return input + suffix;
}

std::string corpus_dir() {
  const fs::path dir = fs::path(KAVREL_SOURCE_DIR) / ".." / "shared" / "corpus";
  std::error_code ignored;
  // A missing folder gives an empty string instead of an exception, so callers must check for it.
  return fs::is_directory(dir, ignored) ? fs::weakly_canonical(dir).string() : std::string();
}

std::string fixture_path(const std::string& name) {
  return std::string(KAVREL_SOURCE_DIR) + "/tests/fixtures/" + name;
}

}  // namespace test
