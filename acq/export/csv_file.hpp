// A CSV output file: comma-separated fields, records ending in a line feed, written through a
// 5000-byte buffer. No field this system writes needs quoting.
#pragma once

#include <cstddef>
#include <cstring>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "acq/export/export_error.hpp"
#include "acq/export/number_format.hpp"
#include "acq/storage/file_descriptor.hpp"

namespace acq::csv {

// The fields of one record, joined by commas. Numbers are formatted straight into the record's
// buffer, which keeps its room from record to record.
class Record {
  public:
    // Starts a new record.
    void begin() {
        used_ = 0;
        started_ = false;
    }
    void text(std::string_view field) {
        separate(field.size());
        std::memcpy(buffer_.data() + used_, field.data(), field.size());
        used_ += field.size();
    }
    // A number cell; NaN and the infinities leave it empty.
    void number(float value) {
        separate(kMaxNumberChars);
        used_ = static_cast<std::size_t>(format_float32(buffer_.data() + used_, value) -
                                         buffer_.data());
    }
    void empty() { separate(0); }
    std::string_view view() const { return {buffer_.data(), used_}; }

  private:
    // Writes the comma before every field but the first, with room for `field` more bytes.
    void separate(std::size_t field) {
        if (buffer_.size() - used_ < field + 1)
            grow(field);
        if (started_)
            buffer_[used_++] = ',';
        started_ = true;
    }

    // Out of line: inlined into a caller that has just built the 256-byte buffer, g++ 14 takes
    // the reallocation for a write past that buffer and warns (-Warray-bounds).
    void grow(std::size_t field);

    std::vector<char> buffer_ = std::vector<char>(256);
    std::size_t used_ = 0;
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
