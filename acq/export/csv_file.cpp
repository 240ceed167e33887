#include "acq/export/csv_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "acq/storage/os_error.hpp"

namespace acq::csv {
namespace {

// Writes all of `bytes`, retrying short writes; the errno of a failure, else 0.
int write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

}  // namespace

void Record::grow(std::size_t field) {
    buffer_.resize(2 * buffer_.size() + field + 1);
}

std::expected<CsvFile, ExportError> CsvFile::create(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::unexpected(ExportError::invalid_path(path.string()));
    return CsvFile(FileDescriptor(fd));
}

CsvFile::~CsvFile() {
    if (fd_.valid())
        (void)flush();
}

std::expected<void, ExportError> CsvFile::append(std::string_view bytes) {
    if (used_ + bytes.size() > kBufferSize) {
        if (auto flushed = flush(); !flushed)
            return flushed;
        if (bytes.size() > kBufferSize) {  // larger than the buffer: straight to the file
            if (int error = write_all(fd_.get(), bytes.data(), bytes.size()))
                return std::unexpected(ExportError::csv(os_error_display(error)));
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
    used_ = 0;
    if (int error = write_all(fd_.get(), buffer_.get(), pending))
        return std::unexpected(ExportError::csv(os_error_display(error)));
    return {};
}

}  // namespace acq::csv
