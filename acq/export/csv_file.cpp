/*
 * Collects record text in a memory buffer and hands it to the file in blocks. Writing a record
 * appends its text and then a line feed, and an append that does not fit flushes what is held
 * first, so bytes reach the file in the order they were added. Both steps share used_, the count
 * of bytes still waiting.
 */
#include "acq/export/csv_file.hpp"

#include <fcntl.h>
#include <cstring>

#include "acq/storage/file_io.hpp"
#include "acq/storage/os_error.hpp"

namespace acq::csv {
namespace {

std::span<const std::uint8_t> as_bytes(const char* bytes, std::size_t size) {
    return {reinterpret_cast<const std::uint8_t*>(bytes), size};
}

}  // namespace

void Record::grow(std::size_t field) {
    // Doubling plus the field and its comma fits at any fill level: a 10-byte field with 250 of
    // 256 bytes used gives 523.
    buffer_.resize(2 * buffer_.size() + field + 1);
}

std::expected<CsvFile, ExportError> CsvFile::create(const std::filesystem::path& path) {
    auto file = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (!file)
        return std::unexpected(ExportError::invalid_path(path.string()));
    return CsvFile(std::move(*file));
}

CsvFile::~CsvFile() {
    // Moving leaves buffer_ null but used_ unchanged, so this relies on a moved-from descriptor
    // not being valid.
    if (fd_.valid())
        (void)flush();
}

std::expected<void, ExportError> CsvFile::append(std::string_view bytes) {
    if (used_ + bytes.size() > kBufferSize) {
        if (auto flushed = flush(); !flushed)
            return flushed;
        if (bytes.size() > kBufferSize) {  // larger than the buffer: straight to the file
            if (auto written = write_all(fd_, as_bytes(bytes.data(), bytes.size())); !written)
                return std::unexpected(ExportError::csv(os_error_display(written.error())));
            return {};
        }
    }
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
}

std::expected<void, ExportError> CsvFile::write(const Record& record) {
    if (auto appended = append(record.view()); !appended)
        return appended;
    return append("\n");
}

std::expected<void, ExportError> CsvFile::flush() {
    const std::size_t pending = used_;
    // Reset before writing, so a block that failed is dropped and the destructor does not send it
    // again.
    used_ = 0;
    if (auto written = write_all(fd_, as_bytes(buffer_.get(), pending)); !written)
        return std::unexpected(ExportError::csv(os_error_display(written.error())));
    return {};
}

}  // namespace acq::csv
