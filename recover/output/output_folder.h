// The images in the output folder: each input's folder, its class folders, and the outputs in
// them. Each content is written once: an image whose bytes an earlier output holds is listed
// with that output. A new output is written in the state's work folder, then moved to its name,
// never replacing a file there; what was named is made durable by sync().
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "carving/output_file.h"
#include "platform/platform.h"
#include "recover/row.h"

// Why the output folder cannot go on: the file concerned, relative to the output folder, and
// the reason: `message`, with what the system said (`cause`) in place of its "%s".
struct OutputError {
  std::string file;
  const char* message = "";
  std::string cause;
};

class OutputFolder {
 public:
  // What keep() did with an image.
  enum class Kept {
    NEW,        // its bytes are in an output of their own, under the row's file name
    DUPLICATE,  // an earlier output holds its bytes: the row names that one
    NOT_READ,   // its bytes could not be read from the input: nothing was written
    FAILED,     // an output or a folder could not be made: the error says which and why
  };
  // Appends an image's bytes to `output`; false when they cannot be read from the input.
  using Writer = std::function<bool(OutputFile& output)>;

  // The output folder `out`, the state's folder `work` for the files being made. Each output
  // named is handed to one of up to `threads` threads of its own, which start writing it out to
  // the device while the run goes on; sync() makes the outputs durable in as many threads. Both
  // folders stay open as long as this.
  OutputFolder(platform::Folder out, platform::Folder work, unsigned threads);
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;
  // Closes the input's folders.
  ~OutputFolder();

  // Notes that the output `filename` holds the bytes whose SHA-256 is `digest`: an output of an
  // earlier run, which later images with those bytes are listed with.
  void known(const std::string& digest, const std::string& filename);

  // Opens the folder `name` of an input, creating it, for the images kept until end_input().
  // Returns false with `error` set when it cannot be made.
  bool begin_input(const std::string& name, OutputError& error);
  // Closes the input's folders, once the threads are done with the outputs named in them; call
  // sync() first for what was named in them.
  void end_input();

  // Gives `row`, whose digest is set, its file name and keeps its bytes: a duplicate when an
  // output holds them already; otherwise `write` writes them to a work copy named by the next
  // of `numbers` (which it takes: numbers the run gives nothing else), and that is moved to the
  // row's name in its class folder. A file found under that name is kept when it holds the same
  // bytes (a run cut short before its checkpoint left it); with other bytes it is left as it
  // is, and FAILED.
  Kept keep(Row& row, std::uint64_t& numbers, const Writer& write, OutputError& error);

  // Moves the output of `from`, an image of the input open kept earlier in its own output, to
  // the class folder of `to`, the same image as the row now gives it, and gives `to` that file
  // name: later images with its bytes are listed with it there. Where the output is there
  // already with its bytes (moved by a run cut short), that is kept. Returns false with `error`
  // set when it can be neither moved nor found there.
  bool move(const Row& from, Row& to, OutputError& error);

  // Writes `bytes` as the thumbnail of the output of `row` (kept first) in the thumbnails'
  // folder, made at its first use: a work copy named by the next of `numbers`, moved to its
  // name without replacing anything (a thumbnail there already, from the same bytes, stays).
  // Returns false with `error` set when it cannot be written.
  bool keep_thumbnail(const Row& row, const std::vector<unsigned char>& bytes,
                      std::uint64_t& numbers, OutputError& error);

  // Makes durable the outputs named since the last sync, the folders that hold them, and
  // `files`. Returns false when any of them cannot be, or an output cannot be opened;
  // sync_error() then says why.
  bool sync(const std::vector<platform::FileHandle>& files);
  const std::string& sync_error() const { return sync_error_; }

 private:
  // The class folder of the input for `placement`, made at its first use; NO_FOLDER with
  // `error` set when it cannot be.
  platform::Folder class_folder(Placement placement, OutputError& error);
  // The folder `path` (safe components joined by '/') in the class folder `folder`, made at
  // its first use; NO_FOLDER with `error` set when it cannot be.
  platform::Folder sub_folder(Placement placement, platform::Folder folder, const std::string& path,
                              OutputError& error);
  // Writes the work copy `name`: NEW when it is written.
  Kept write_work_copy(const std::string& name, const Writer& write, OutputError& error);
  // Moves the work copy `work_name` to `name` in `folder`, or keeps the file there with the
  // same bytes: NEW either way.
  Kept move_into_place(const std::string& work_name, platform::Folder folder,
                       const std::string& name, const Row& row, OutputError& error);

  // Notes the output `name`, just named in `folder`, for the next sync, and hands it to the
  // threads that start writing it out.
  void named(platform::Folder folder, const std::string& name);

  class WriteOut;
  platform::Folder out_;
  platform::Folder work_;
  unsigned threads_;
  std::unique_ptr<WriteOut> write_out_;  // the outputs' threads, started at the first output
  std::string sync_error_;
  // Every output, by the SHA-256 of its bytes: where a later image with the same bytes finds
  // them.
  std::unordered_map<std::string, std::string> outputs_;
  std::string input_name_;  // the input's folder, as the rows' file names begin
  platform::Folder input_folder_ = platform::NO_FOLDER;
  platform::Folder class_folders_[PLACEMENTS] = {-1, -1, -1, -1, -1};
  platform::Folder thumbnails_ = platform::NO_FOLDER;  // the thumbnails' folder, once opened
  // The folders made in them for the names the records give, by "CLASS/PATH".
  std::map<std::string, platform::Folder> sub_folders_;
  // Outputs given their names since the last sync: their bytes and the folders that hold them
  // are made durable by the next.
  std::vector<std::pair<platform::Folder, std::string>> unsynced_;
};

// Whether the file `name` in `folder` holds the bytes whose SHA-256 is `digest`: read whole,
// never through a link.
bool same_bytes(platform::Folder folder, const std::string& name, const std::string& digest);
