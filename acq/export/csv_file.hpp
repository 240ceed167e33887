// A CSV output file: comma-separated fields, records ending in a line feed, written through a
// 5000-byte buffer. No field this system writes needs quoting.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "acq/export/export_error.hpp"
#include "acq/export/number_format.hpp"
#include "acq/storage/file_descriptor.hpp"

namespace acq::csv {

// The fields of one record, joined by commas.
class Record {
  public:
    void text(std::string_view field) {
        separate();
        text_.append(field);
    }
    // A number cell; NaN and the infinities leave it empty.
    void number(float value) {
        separate();
        std::size_t used = text_.size();
        text_.resize(used + kMaxNumberChars);
        char* end = format_float32(text_.data() + used, value);
        text_.resize(static_cast<std::size_t>(end - text_.data()));
    }
    void empty() { separate(); }
    std::string_view view() const { return text_; }
    // Starts a new record, keeping the allocated room.
    void begin() {
        text_.clear();
        started_ = false;
    }

  private:
    void separate() {
        if (started_)
            text_.push_back(',');
        started_ = true;
    }
    std::string text_;
    bool started_ = false;
};

class CsvFile {
  public:
    static constexpr std::size_t kBufferSize = 5000;

    // Opens `path` for writing, creating it or emptying it; InvalidPath when it cannot be opened.
    static std::expected<CsvFile, ExportError> create(const std::filesystem::path& path);

    CsvFile(CsvFile&&) noexcept = default;
    CsvFile& operator=(CsvFile&&) noexcept = default;
    ~CsvFile();  // flushes and ignores failures; callers flush() first to see them

    // Writes the record and its line feed; Csv when the file cannot be written.
    std::expected<void, ExportError> write(const Record& record);
    std::expected<void, ExportError> flush();

  private:
    explicit CsvFile(FileDescriptor fd) : fd_(std::move(fd)) {}
    std::expected<void, ExportError> append(std::string_view bytes);

    FileDescriptor fd_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kBufferSize);
    std::size_t used_ = 0;
};

}  // namespace acq::csv
