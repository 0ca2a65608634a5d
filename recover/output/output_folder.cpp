#include "recover/output/output_folder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "carving/workspace.h"
#include "platform/folders.h"
#include "recover/check/digest.h"
#include "recover/output/layout.h"
#include "recover/output/names.h"

namespace {

constexpr char CANNOT_CREATE[] = "cannot create: %s";
constexpr char CANNOT_WRITE[] = "cannot write: %s";
constexpr char CANNOT_MOVE[] = "cannot move the image here: %s";
constexpr char NAME_TAKEN[] = "exists already with other bytes: left as it is";
constexpr char CANNOT_MAKE_FOLDER[] = "cannot create the folder: %s";

// The error of a call that failed: `message` about `file`, with what the system said.
OutputError system_error(const std::string& file, const char* message) {
  return OutputError{file, message, platform::last_error()};
}

}  // namespace

// Starts writing out each output as it is named, in threads of its own: the device writes the
// outputs while the scan goes on, and sync() at a checkpoint or an input's end finds little left
// to wait for, instead of every output written since the last (its fdatasync() is what makes
// them durable; this only moves the writing earlier).
class OutputFolder::WriteOut {
 public:
  explicit WriteOut(unsigned threads) {
    for (unsigned i = 0; i < std::max(threads, 1u); ++i) threads_.emplace_back([this] { work(); });
  }
  WriteOut(const WriteOut&) = delete;
  WriteOut& operator=(const WriteOut&) = delete;
  ~WriteOut() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    more_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Takes the output `name` in `folder`: the folder stays open until wait() returns.
  void add(platform::Folder folder, const std::string& name) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      waiting_.emplace_back(folder, name);
    }
    more_.notify_one();
  }
  // Waits until the threads are done with every output taken.
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return waiting_.empty() && busy_ == 0; });
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      more_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      const std::pair<platform::Folder, std::string> output = std::move(waiting_.front());
      waiting_.pop_front();
      ++busy_;
      lock.unlock();
      // An output that cannot be opened here is met again by sync(), which reports it.
      const platform::FileHandle fd = platform::open_in_folder(output.first, output.second);
      if (fd != platform::NO_FILE) {
        platform::start_writing_out(fd);
        platform::close_file(fd);
      }
      lock.lock();
      if (--busy_ == 0 && waiting_.empty()) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable more_;  // an output waits, or the threads end
  std::condition_variable done_;  // none waits and none is being written out
  std::deque<std::pair<platform::Folder, std::string>> waiting_;
  std::size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

OutputFolder::OutputFolder(platform::Folder out, platform::Folder work, unsigned threads)
    : out_(out), work_(work), threads_(threads) {}

OutputFolder::~OutputFolder() {
  // The outputs' threads end first: they may still be opening files in the input's folders.
  write_out_.reset();
  end_input();
  if (thumbnails_ != platform::NO_FOLDER) platform::close_folder(thumbnails_);
}

void OutputFolder::known(const std::string& digest, const std::string& filename) {
  outputs_[digest] = filename;
}

bool OutputFolder::begin_input(const std::string& name, OutputError& error) {
  input_name_ = name;
  if (platform::make_folder(out_, name) == platform::Made::FAILED ||
      (input_folder_ = platform::open_folder(out_, name)) == platform::NO_FOLDER) {
    error = system_error(name, CANNOT_MAKE_FOLDER);
    return false;
  }
  return true;
}

void OutputFolder::end_input() {
  if (write_out_ != nullptr) write_out_->wait();
  for (auto& [path, fd] : sub_folders_) {
    if (fd != platform::NO_FOLDER) platform::close_folder(fd);
  }
  sub_folders_.clear();
  for (platform::Folder& fd : class_folders_) {
    if (fd != platform::NO_FOLDER) platform::close_folder(fd);
    fd = platform::NO_FOLDER;
  }
  if (input_folder_ != platform::NO_FOLDER) platform::close_folder(input_folder_);
  input_folder_ = platform::NO_FOLDER;
}

OutputFolder::Kept OutputFolder::keep(Row& row, std::uint64_t& numbers, const Writer& write,
                                      OutputError& error) {
  const auto earlier = outputs_.find(row.digest);
  if (earlier != outputs_.end()) {
    // The same bytes are written once: this image is listed with the output that holds them.
    row.duplicate = true;
    row.filename = earlier->second;
    return Kept::DUPLICATE;
  }
  const Placement placement = layout::placement_of(row);
  const std::string path = row.name.empty() ? layout::image_name(row) : row.name;
  row.filename = input_name_ + "/" + layout::folder_of(placement) + "/" + path;
  // A name of the file system's records keeps its folders, made in the class folder.
  const std::size_t slash = path.find_last_of('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  platform::Folder folder = class_folder(placement, error);
  if (folder != platform::NO_FOLDER && slash != std::string::npos)
    folder = sub_folder(placement, folder, path.substr(0, slash), error);
  if (folder == platform::NO_FOLDER) return Kept::FAILED;
  const std::string work_name = std::to_string(numbers++) + ".jpg";
  Kept kept = write_work_copy(work_name, write, error);
  if (kept == Kept::NEW) kept = move_into_place(work_name, folder, name, row, error);
  if (kept != Kept::NEW) return kept;
  // The file's time is the photo's, where a record or its Exif block gives it.
  if (row.modified.origin != TimeOrigin::NONE)
    platform::set_modified(folder, name, names::file_seconds(row.modified),
                           row.modified.nanoseconds);
  outputs_[row.digest] = row.filename;
  named(folder, name);
  return Kept::NEW;
}

bool OutputFolder::keep_thumbnail(const Row& row, const std::vector<unsigned char>& bytes,
                                  std::uint64_t& numbers, OutputError& error) {
  if (thumbnails_ == platform::NO_FOLDER &&
      (platform::make_folder(out_, layout::THUMBNAILS) == platform::Made::FAILED ||
       (thumbnails_ = platform::open_folder(out_, layout::THUMBNAILS)) == platform::NO_FOLDER)) {
    error = system_error(layout::THUMBNAILS, CANNOT_MAKE_FOLDER);
    return false;
  }
  const std::string name = layout::thumbnail_name(row);
  const std::string work_name = std::to_string(numbers++) + ".jpg";
  const auto write = [&](OutputFile& output) {
    output.write(bytes.data(), bytes.size());
    return true;
  };
  if (write_work_copy(work_name, write, error) != Kept::NEW) return false;
  switch (platform::move_without_replacing(work_, work_name, thumbnails_, name)) {
    case platform::Moved::MOVED:
      named(thumbnails_, name);
      return true;
    case platform::Moved::NAME_TAKEN:
      // A run cut short left it: made from the same bytes, it stays.
      platform::remove_name(work_, work_name);
      return true;
    case platform::Moved::FAILED:
      break;
  }
  error = system_error(std::string(layout::THUMBNAILS) + "/" + name, CANNOT_MOVE);
  return false;
}

OutputFolder::Kept OutputFolder::write_work_copy(const std::string& name, const Writer& write,
                                                 OutputError& error) {
  Workspace& space = workspace();
  const std::string shown = std::string(layout::STATE) + '/' + layout::WORK + '/' + name;
  OutputFile output(space.output_buffer, space.output_capacity);
  if (output.create(work_, shown.c_str(), name.c_str()) != platform::CreateResult::CREATED) {
    error = system_error(shown, CANNOT_CREATE);
    return Kept::FAILED;
  }
  if (!write(output)) {
    // A read failure ends the input's scan, which reports it.
    output.discard();
    return Kept::NOT_READ;
  }
  if (!output.finish()) {
    error = system_error(shown, CANNOT_WRITE);
    return Kept::FAILED;
  }
  return Kept::NEW;
}

OutputFolder::Kept OutputFolder::move_into_place(const std::string& work_name,
                                                 platform::Folder folder, const std::string& name,
                                                 const Row& row, OutputError& error) {
  switch (platform::move_without_replacing(work_, work_name, folder, name)) {
    case platform::Moved::MOVED:
      return Kept::NEW;
    case platform::Moved::NAME_TAKEN:
      // Only a run cut short before it could save its checkpoint leaves an output there: the
      // same bytes, which stay. Nothing else is ever replaced.
      if (!same_bytes(folder, name, row.digest)) {
        error = OutputError{row.filename, NAME_TAKEN, ""};
        return Kept::FAILED;
      }
      platform::remove_name(work_, work_name);
      return Kept::NEW;
    case platform::Moved::FAILED:
      error = system_error(row.filename, CANNOT_MOVE);
      return Kept::FAILED;
  }
  return Kept::FAILED;
}

bool OutputFolder::move(const Row& from, Row& to, OutputError& error) {
  const platform::Folder source = class_folder(layout::placement_of(from), error);
  if (source == platform::NO_FOLDER) return false;
  const Placement placement = layout::placement_of(to);
  const platform::Folder target = class_folder(placement, error);
  if (target == platform::NO_FOLDER) return false;
  const std::string old_name = layout::image_name(from);
  const std::string name = layout::image_name(to);
  to.filename = input_name_ + "/" + layout::folder_of(placement) + "/" + name;
  switch (platform::move_without_replacing(source, old_name, target, name)) {
    case platform::Moved::MOVED:
      break;
    case platform::Moved::NAME_TAKEN:
      if (!same_bytes(target, name, to.digest)) {
        error = OutputError{to.filename, NAME_TAKEN, ""};
        return false;
      }
      if (same_bytes(source, old_name, to.digest)) platform::remove_name(source, old_name);
      break;
    case platform::Moved::FAILED:
      if (!same_bytes(target, name, to.digest)) {
        error = system_error(to.filename, CANNOT_MOVE);
        return false;
      }
      break;
  }
  outputs_[to.digest] = to.filename;
  named(target, name);
  return true;
}

platform::Folder OutputFolder::class_folder(Placement placement, OutputError& error) {
  platform::Folder& fd = class_folders_[static_cast<int>(placement)];
  if (fd != platform::NO_FOLDER) return fd;
  const char* name = layout::folder_of(placement);
  if (platform::make_folder(input_folder_, name) == platform::Made::FAILED ||
      (fd = platform::open_folder(input_folder_, name)) == platform::NO_FOLDER) {
    error = system_error(input_name_ + "/" + name, CANNOT_MAKE_FOLDER);
  }
  return fd;
}

platform::Folder OutputFolder::sub_folder(Placement placement, platform::Folder folder,
                                          const std::string& path, OutputError& error) {
  // Each folder on the path in turn, from the class folder: its names are safe components.
  const std::string class_name = layout::folder_of(placement);
  platform::Folder parent = folder;
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string key = class_name + "/" + path.substr(0, slash);
    const auto open = sub_folders_.find(key);
    if (open != sub_folders_.end()) {
      parent = open->second;
    } else {
      const std::string name = path.substr(at, slash - at);
      platform::Folder fd = platform::NO_FOLDER;
      if (platform::make_folder(parent, name) == platform::Made::FAILED ||
          (fd = platform::open_folder(parent, name)) == platform::NO_FOLDER) {
        error = system_error(input_name_ + "/" + key, CANNOT_MAKE_FOLDER);
        return platform::NO_FOLDER;
      }
      sub_folders_.emplace(key, fd);
      parent = fd;
    }
    at = slash + 1;
  }
  return parent;
}

void OutputFolder::named(platform::Folder folder, const std::string& name) {
  unsynced_.emplace_back(folder, name);
  if (write_out_ == nullptr) write_out_ = std::make_unique<WriteOut>(threads_);
  write_out_->add(folder, name);
}

bool OutputFolder::sync(const std::vector<platform::FileHandle>& more) {
  // The outputs named since the last sync, the folders that hold them and `more` are made
  // durable in threads of their own, as the file system writes out many files in one commit of
  // its journal faster than one after another. Each output is opened, synced and closed in
  // turn: tens of thousands of them open at once would run out of descriptors. Their writing
  // out began as they were named: here it is mostly waited for.
  if (write_out_ != nullptr) write_out_->wait();
  std::vector<platform::FileHandle> handles;
  if (!unsynced_.empty()) {
    for (platform::Folder fd : class_folders_) {
      if (fd != platform::NO_FOLDER) handles.push_back(fd);
    }
    for (const auto& [path, fd] : sub_folders_) handles.push_back(fd);
    if (input_folder_ != platform::NO_FOLDER) handles.push_back(input_folder_);
    if (thumbnails_ != platform::NO_FOLDER) handles.push_back(thumbnails_);
    handles.push_back(out_);
  }
  handles.insert(handles.end(), more.begin(), more.end());
  bool all_synced = true;
  std::mutex failure;
  sync_error_.clear();
  const auto failed = [&] {
    const std::lock_guard<std::mutex> lock(failure);
    if (all_synced) sync_error_ = platform::last_error();
    all_synced = false;
  };
  const auto in_threads = [&](std::size_t jobs, const std::function<bool(std::size_t)>& sync_one) {
    std::atomic<std::size_t> next{0};
    const auto sync_some = [&] {
      for (std::size_t i; (i = next++) < jobs;) {
        if (!sync_one(i)) failed();
      }
    };
    std::vector<std::thread> threads;
    const std::size_t count = std::min<std::size_t>(threads_, jobs);
    for (std::size_t i = 1; i < count; ++i) threads.emplace_back(sync_some);
    sync_some();
    for (std::thread& thread : threads) thread.join();
  };
  // The outputs and the folders at once: each sync waits for a commit of the file system's
  // journal, and those made together share one, where outputs, then folders, waited for two.
  // Nothing is taken as durable before all of them are.
  const std::size_t outputs = unsynced_.size();
  in_threads(outputs + handles.size(), [&](std::size_t i) {
    if (i >= outputs) return platform::sync_file(handles[i - outputs]);
    const platform::FileHandle fd =
        platform::open_in_folder(unsynced_[i].first, unsynced_[i].second);
    if (fd == platform::NO_FILE) return false;
    const bool synced = platform::sync_file(fd);
    platform::close_file(fd);
    return synced;
  });
  unsynced_.clear();
  return all_synced;
}

bool same_bytes(platform::Folder folder, const std::string& name, const std::string& digest) {
  const platform::FileHandle fd = platform::open_in_folder(folder, name);
  if (fd == platform::NO_FILE) return false;
  Digest hash;
  unsigned char chunk[65536];
  std::ptrdiff_t got;
  while ((got = platform::read_some(fd, chunk, sizeof chunk)) > 0)
    hash.add(chunk, static_cast<std::size_t>(got));
  platform::close_file(fd);
  return got == 0 && hash.finish() == digest;
}
