#include "recover/output/report.h"

#include <libxml/xmlversion.h>
#include <libxml/xmlwriter.h>

#include <cstdio>
#include <utility>

#include "recover/check/digest.h"
#include "recover/decode/jpeg.h"
#include "recover/output/text.h"
#include "recover/records/bytes.h"

namespace {

constexpr char DFXML_NAMESPACE[] =
    "http://www.forensicswiki.org/wiki/Category:Digital_Forensics_XML";
constexpr char DUBLIN_CORE[] = "http://purl.org/dc/elements/1.1/";
constexpr char DFXML_VERSION[] = "2.0.0-beta.0";
constexpr char PROGRAM_NAME[] = "kavrel-recover";

#define KAVREL_STRING(x) #x
// The extra step makes the preprocessor expand the version macro before quoting it; KAVREL_STRING
// alone would give the text "LIBJPEG_TURBO_VERSION". The value comes from the header built
// against, not from the library loaded at run time.
#define KAVREL_EXPAND(x) KAVREL_STRING(x)
constexpr char JPEG_VERSION[] = KAVREL_EXPAND(LIBJPEG_TURBO_VERSION);

xmlTextWriterPtr as_writer(void* writer) { return static_cast<xmlTextWriterPtr>(writer); }

// Only a cast, with no conversion or check: text from outside, such as a path, must go through
// xml_text() first.
const xmlChar* text_of(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// A UTF-8 text an XML document can hold: every byte that does not start a character it may
// hold becomes U+FFFD.
std::string xml_text(const std::string& bytes) {
  static constexpr char REPLACEMENT[] = "\xEF\xBF\xBD";
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = text_character(bytes, i);
    if (length > 0) {
      text.append(bytes, i, length);
      i += length;
    } else {
      // One mark for each bad byte, so "a", 0xFF, 0xFE, "b" becomes "a", two marks, "b".
      // Characters such as "<" and "&" are kept here because libxml2 escapes them when writing.
      text += REPLACEMENT;
      ++i;
    }
  }
  return text;
}

// libxml2 writes the report through the platform's own writes, which take a file of any system.
int write_to_file(void* context, const char* bytes, int size) {
  const auto fd = static_cast<platform::FileHandle>(reinterpret_cast<std::intptr_t>(context));
  return platform::write_all(fd, bytes, static_cast<std::size_t>(size)) ? size : -1;
}

const char* state_name(ImageState state) {
  switch (state) {
    case ImageState::WHOLE:
      return "whole";
    case ImageState::DAMAGED:
      return "damaged";
    case ImageState::UNCHECKED:
      return "unchecked";
  }
  return "";
}

// A file's time as DFXML writes one: "2024-06-11T14:03:22", a fraction where it has one, and
// "Z" when it is UTC (a local time has no zone).
std::string time_text(const FileTime& time) {
  const records::CivilTime civil = records::civil_time(time.seconds);
  char text[200];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d",
                static_cast<long long>(civil.year), civil.month, civil.day, civil.hour,
                civil.minute, civil.second);
  std::string written = text;
  if (time.nanoseconds != 0) {
    std::snprintf(text, sizeof text, ".%09u",
                  static_cast<unsigned>(time.nanoseconds % 1000000000u));
    std::string fraction = text;
    while (fraction.back() == '0') fraction.pop_back();
    written += fraction;
  }
  return time.local ? written : written + "Z";
}

const char* origin_name(TimeOrigin origin) {
  return origin == TimeOrigin::RECORD ? "record" : "exif";
}

}  // namespace

Report::~Report() {
  writes_.stop();
  if (writer_ != nullptr) xmlFreeTextWriter(as_writer(writer_));
}

void Report::element(const char* name, const std::string& text) {
  if (xmlTextWriterWriteElement(as_writer(writer_), text_of(name),
                                text_of(xml_text(text).c_str())) < 0)
    failed_ = true;
}

void Report::own_element(const char* name, const std::string& text) {
  // The prefix is bound to its namespace on the root element, which start() writes.
  element((std::string("kr:") + name).c_str(), text);
}

bool Report::start(platform::FileHandle fd, const RunInfo& run) {
  run_ = &run;
  fd_ = fd;
  xmlOutputBufferPtr output = xmlOutputBufferCreateIO(
      write_to_file, nullptr, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)), nullptr);
  if (output == nullptr) return false;
  writer_ = xmlNewTextWriter(output);
  if (writer_ == nullptr) {
    xmlOutputBufferClose(output);
    return false;
  }
  xmlTextWriterPtr writer = as_writer(writer_);
  xmlTextWriterSetIndent(writer, 1);
  xmlTextWriterSetIndentString(writer, text_of("  "));
  xmlTextWriterStartDocument(writer, nullptr, "UTF-8", nullptr);
  xmlTextWriterStartElement(writer, text_of("dfxml"));
  xmlTextWriterWriteAttribute(writer, text_of("xmlns"), text_of(DFXML_NAMESPACE));
  xmlTextWriterWriteAttribute(writer, text_of("xmlns:dc"), text_of(DUBLIN_CORE));
  xmlTextWriterWriteAttribute(writer, text_of("xmlns:kr"), text_of(OWN_NAMESPACE));
  xmlTextWriterWriteAttribute(writer, text_of("version"), text_of(DFXML_VERSION));

  xmlTextWriterStartElement(writer, text_of("metadata"));
  element("dc:type", "Carved JPEG images");
  xmlTextWriterEndElement(writer);

  xmlTextWriterStartElement(writer, text_of("creator"));
  element("program", PROGRAM_NAME);
  element("version", KAVREL_VERSION);
  xmlTextWriterStartElement(writer, text_of("execution_environment"));
  element("command_line", run.command_line);
  xmlTextWriterEndElement(writer);
  xmlTextWriterStartElement(writer, text_of("library"));
  xmlTextWriterWriteAttribute(writer, text_of("name"), text_of("libjpeg-turbo"));
  xmlTextWriterWriteAttribute(writer, text_of("version"), text_of(JPEG_VERSION));
  xmlTextWriterEndElement(writer);
  xmlTextWriterStartElement(writer, text_of("library"));
  xmlTextWriterWriteAttribute(writer, text_of("name"), text_of("libxml2"));
  xmlTextWriterWriteAttribute(writer, text_of("version"), text_of(LIBXML_DOTTED_VERSION));
  xmlTextWriterEndElement(writer);
  xmlTextWriterEndElement(writer);

  xmlTextWriterStartElement(writer, text_of("source"));
  for (const InputInfo& input : run.inputs) {
    xmlTextWriterStartElement(writer, text_of("image_filename"));
    if (input.known) {
      xmlTextWriterWriteAttribute(writer, text_of("kr:size"),
                                  text_of(std::to_string(input.size).c_str()));
    }
    xmlTextWriterWriteString(writer, text_of(xml_text(input.path).c_str()));
    xmlTextWriterEndElement(writer);
  }
  if (xmlTextWriterEndElement(writer) < 0) failed_ = true;
  writes_.start();
  return !failed_;
}

void Report::begin_input(std::size_t index) {
  writes_.post([this, index] { write_begin_input(index); });
}

void Report::write_begin_input(std::size_t index) {
  const InputInfo& input = run_->inputs[index];
  xmlTextWriterPtr writer = as_writer(writer_);
  xmlTextWriterStartElement(writer, text_of("diskimageobject"));
  xmlTextWriterStartElement(writer, text_of("kr:input"));
  xmlTextWriterWriteAttribute(writer, text_of("folder"), text_of(xml_text(input.folder).c_str()));
  if (input.known) {
    xmlTextWriterWriteAttribute(writer, text_of("size"),
                                text_of(std::to_string(input.size).c_str()));
  }
  if (run_->range_start > 0 || run_->range_end != UINT64_MAX) {
    xmlTextWriterWriteAttribute(writer, text_of("range_start"),
                                text_of(std::to_string(run_->range_start).c_str()));
    if (run_->range_end != UINT64_MAX) {
      xmlTextWriterWriteAttribute(writer, text_of("range_end"),
                                  text_of(std::to_string(run_->range_end).c_str()));
    }
  }
  xmlTextWriterWriteString(writer, text_of(xml_text(input.path).c_str()));
  if (xmlTextWriterEndElement(writer) < 0) failed_ = true;
}

void Report::add(const Row& row) {
  writes_.post([this, row] { write_row(row); });
}

void Report::write_row(const Row& row) {
  xmlTextWriterPtr writer = as_writer(writer_);
  xmlTextWriterStartElement(writer, text_of("fileobject"));
  element("filename", row.filename);
  // The path the file system's record gave the file, where one did.
  if (!row.original.empty()) {
    xmlTextWriterStartElement(writer, text_of("filename"));
    xmlTextWriterWriteAttribute(writer, text_of("kr:source"), text_of("record"));
    xmlTextWriterWriteString(writer, text_of(xml_text(row.original).c_str()));
    xmlTextWriterEndElement(writer);
  }
  element("filesize", std::to_string(row.length));
  for (const auto& [name, time] :
       {std::pair{"mtime", &row.modified}, std::pair{"crtime", &row.created}}) {
    if (time->origin == TimeOrigin::NONE) continue;
    xmlTextWriterStartElement(writer, text_of(name));
    xmlTextWriterWriteAttribute(writer, text_of("kr:source"), text_of(origin_name(time->origin)));
    xmlTextWriterWriteString(writer, text_of(time_text(*time).c_str()));
    xmlTextWriterEndElement(writer);
  }
  xmlTextWriterStartElement(writer, text_of("byte_runs"));
  const std::vector<ByteRun> runs =
      row.pieces.empty() ? std::vector<ByteRun>{ByteRun{row.offset, row.length}} : row.pieces;
  std::uint64_t file_offset = 0;
  for (const ByteRun& run : runs) {
    xmlTextWriterStartElement(writer, text_of("byte_run"));
    xmlTextWriterWriteAttribute(writer, text_of("file_offset"),
                                text_of(std::to_string(file_offset).c_str()));
    xmlTextWriterWriteAttribute(writer, text_of("img_offset"),
                                text_of(std::to_string(run.offset).c_str()));
    xmlTextWriterWriteAttribute(writer, text_of("len"),
                                text_of(std::to_string(run.length).c_str()));
    xmlTextWriterEndElement(writer);
    file_offset += run.length;
  }
  xmlTextWriterEndElement(writer);
  xmlTextWriterStartElement(writer, text_of("hashdigest"));
  xmlTextWriterWriteAttribute(writer, text_of("type"), text_of("sha256"));
  xmlTextWriterWriteString(writer, text_of(hex(row.digest).c_str()));
  xmlTextWriterEndElement(writer);
  if (row.has_dimensions) {
    own_element("width", std::to_string(row.width));
    own_element("height", std::to_string(row.height));
  }
  own_element("state", state_name(row.state));
  if (row.state == ImageState::DAMAGED)
    own_element("decode_failed_at", std::to_string(row.failed_at));
  if (row.state != ImageState::WHOLE) own_element("decoder_message", row.message);
  if (row.nested) own_element("nested_in", std::to_string(row.nested_in));
  if (row.duplicate) own_element("duplicate_of", row.filename);
  if (!row.pieces.empty()) own_element("joins_tried", std::to_string(row.joins_tried));
  if (xmlTextWriterEndElement(writer) < 0) failed_ = true;
}

void Report::add_error(const std::string& text) {
  writes_.post([this, text] { element("error", text); });
}

void Report::end_input() {
  writes_.post([this] {
    if (xmlTextWriterEndElement(as_writer(writer_)) < 0) failed_ = true;
  });
}

bool Report::flush() {
  writes_.drain();
  if (xmlTextWriterFlush(as_writer(writer_)) < 0) failed_ = true;
  return !failed_;
}

bool Report::finish() {
  writes_.drain();
  if (xmlTextWriterEndDocument(as_writer(writer_)) < 0) failed_ = true;
  return flush();
}
