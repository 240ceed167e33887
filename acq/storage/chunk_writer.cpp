#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/os_error.hpp"
#include "logging/log.hpp"

namespace acq {
namespace {

constexpr const char* kTarget = "veskacq::chunk_file";

// The data file's write buffer; events at least this large bypass it.
constexpr std::size_t kWriteBufferSize = 8192;

// Index entries are written in batches, once this many event bytes reached the data file since
// the last batch (and at every truncate): one small index write per batch instead of one per
// event keeps the writer close to the speed of plain buffered appends.
constexpr std::uint64_t kIndexBatchBytes = 256 * 1024;

// Bounds the entries held back, for long runs of tiny or empty events.
constexpr std::size_t kMaxPendingIndexBytes = 64 * 1024;

using Kind = AcquisitionError::Kind;

std::unexpected<AcquisitionError> fail(Kind kind) {
    return std::unexpected(AcquisitionError(kind));
}

// Positioned writes: a failed write retried later lands at the same place again.
bool write_all_at(int fd, const std::uint8_t* bytes, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        ssize_t written = ::pwrite(fd, bytes, size, static_cast<off_t>(offset));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        size -= static_cast<std::size_t>(written);
        offset += static_cast<std::uint64_t>(written);
    }
    return true;
}

void put_u32le(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}

// The one ERROR event of a failed file operation, carrying the operating system's error.
void log_os_error(int error_number) {
    logging::emit(logging::Level::Error, kTarget, "", {{"error", os_error_display(error_number)}});
}

std::expected<FileDescriptor, AcquisitionError> create_new(const std::filesystem::path& path,
                                                           int access) {
    int fd;
    do {
        fd = ::open(path.c_str(), access | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0)
        return FileDescriptor(fd);
    return fail(errno == EEXIST ? Kind::AlreadyExists : Kind::InvalidPath);
}

}  // namespace

WriteChunkFileBuilder::WriteChunkFileBuilder()
    : buffering_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 256) {}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::span<const std::uint8_t> bytes) {
    metadata_.emplace(bytes.begin(), bytes.end());
    return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::metadata(std::string_view text) {
    auto bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return metadata(std::span<const std::uint8_t>(bytes, text.size()));
}

WriteChunkFileBuilder& WriteChunkFileBuilder::capacity(std::uint64_t bytes) {
    capacity_ = bytes;
    return *this;
}

WriteChunkFileBuilder& WriteChunkFileBuilder::buffering(std::size_t bytes) {
    buffering_ = bytes;
    return *this;
}

std::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(
    const std::filesystem::path& directory, std::uint64_t chunk) const {
    // Both files must be new: an existing chunk holds recorded events.
    auto data_path = chunk_data_path(directory, chunk);
    auto data = create_new(data_path, O_RDWR);
    if (!data)
        return std::unexpected(data.error());
    auto index = create_new(chunk_index_path(directory, chunk), O_WRONLY);
    if (!index) {
        ::unlink(data_path.c_str());  // empty, and made just now
        return std::unexpected(index.error());
    }
    WriteChunkFile writer(std::move(*data), std::move(*index), std::move(data_path), capacity_,
                          buffering_);
    if (metadata_) {
        auto written = writer.write_metadata(*metadata_);
        if (!written)
            return std::unexpected(written.error());
    }
    return writer;
}

WriteChunkFile::WriteChunkFile(FileDescriptor data, FileDescriptor index,
                               std::filesystem::path data_path, std::uint64_t capacity,
                               std::size_t buffering)
    : data_(std::move(data)),
      index_(std::move(index)),
      data_path_(std::move(data_path)),
      capacity_(capacity),
      buffering_(buffering),
      buffer_(new std::uint8_t[kWriteBufferSize]) {
    pending_index_.reserve(kMaxPendingIndexBytes);
}

WriteChunkFile::WriteChunkFile(WriteChunkFile&& other) noexcept = default;

WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& other) noexcept {
    if (this != &other) {
        if (data_.valid())
            (void)truncate();
        data_ = std::move(other.data_);
        index_ = std::move(other.index_);
        data_path_ = std::move(other.data_path_);
        capacity_ = other.capacity_;
        buffering_ = other.buffering_;
        buffer_ = std::move(other.buffer_);
        buffered_ = std::exchange(other.buffered_, 0);
        pending_index_ = std::move(other.pending_index_);
        unindexed_flushed_ = other.unindexed_flushed_;
        index_length_ = other.index_length_;
        last_event_offset_ = other.last_event_offset_;
        metadata_written_ = other.metadata_written_;
        allocated_ = other.allocated_;
    }
    return *this;
}

WriteChunkFile::~WriteChunkFile() {
    if (data_.valid())
        (void)truncate();
}

std::expected<void, AcquisitionError> WriteChunkFile::write_metadata(
    std::span<const std::uint8_t> bytes) {
    if (metadata_written_)
        return fail(Kind::MetadataAlreadyWritten);
    // The length field has 32 bits; a longer block could not be read back.
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        return fail(Kind::CreationError);
    std::uint8_t header[kMetadataBlockHeader];
    put_u32le(header, kMetadataBlockTag);                             // tag
    put_u32le(header + 4, static_cast<std::uint32_t>(bytes.size()));  // length
    if (!write_all_at(data_.get(), header, sizeof header, 0) ||
        !write_all_at(data_.get(), bytes.data(), bytes.size(), sizeof header))
        return fail(Kind::CreationError);
    last_event_offset_ = kMetadataBlockHeader + bytes.size();
    metadata_written_ = true;
    return {};
}

bool WriteChunkFile::fits(std::uint64_t length) const {
    // Offsets and lengths are stored in 32 bits, so the content may not pass 4 GiB either.
    std::uint64_t end = last_event_offset_ + length;
    return end < capacity_ && end <= std::numeric_limits<std::uint32_t>::max();
}

std::expected<void, AcquisitionError> WriteChunkFile::write(std::span<const std::uint8_t> event) {
    if (!metadata_written_)
        return fail(Kind::MetadataMissing);
    if (!fits(event.size()))
        return fail(Kind::FullChunk);
    if (pending_index_.size() >= kMaxPendingIndexBytes && !flush())
        return fail(Kind::WriteError);
    if (!allocated_) {
        auto allocated = allocate();
        if (!allocated)
            return allocated;
    }
    if (buffered_ + event.size() > kWriteBufferSize) {
        // Every held-back entry now has its bytes in the data file.
        if (!flush_data())
            return fail(Kind::WriteError);
        if (unindexed_flushed_ >= kIndexBatchBytes && !write_pending_index())
            return fail(Kind::WriteError);
    }
    if (event.size() >= kWriteBufferSize) {
        if (!write_all_at(data_.get(), event.data(), event.size(), last_event_offset_))
            return fail(Kind::WriteError);
        unindexed_flushed_ += event.size();
    } else {
        std::memcpy(buffer_.get() + buffered_, event.data(), event.size());
        buffered_ += event.size();
    }
    std::size_t at = pending_index_.size();
    pending_index_.resize(at + kIndexEntrySize);
    put_u32le(&pending_index_[at], static_cast<std::uint32_t>(last_event_offset_));  // offset
    put_u32le(&pending_index_[at + 4], static_cast<std::uint32_t>(event.size()));    // length
    last_event_offset_ += event.size();
    return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::truncate() {
    logging::Span span(kTarget, "truncate");
    VLOG_DEBUG(kTarget, "Finalizing chunk");
    if (!flush() || ::ftruncate(data_.get(), static_cast<off_t>(last_event_offset_)) != 0) {
        log_os_error(errno);
        return fail(Kind::WriteError);
    }
    return {};
}

std::string WriteChunkFile::debug() const {
    return fmt::format(
        "WriteChunkFile {{ allocated: {}, bin_file: File {{ fd: {}, path: \"{}\" }}, buffering: "
        "{}, capacity: {}, last_event_offset: {}, unwritten_amount: {} }}",
        allocated_, data_.get(), data_path_.string(), buffering_, capacity_, last_event_offset_,
        buffered_);
}

std::expected<void, AcquisitionError> WriteChunkFile::allocate() {
    logging::Span span(kTarget, "allocate");
    VLOG_DEBUG(kTarget, "Allocating chunk with capacity {} MB", capacity_ / 1'000'000);
    if (::ftruncate(data_.get(), static_cast<off_t>(capacity_)) != 0) {
        log_os_error(errno);
        return fail(Kind::WriteError);
    }
    allocated_ = true;
    return {};
}

bool WriteChunkFile::flush_data() {
    if (buffered_ == 0)
        return true;
    if (!write_all_at(data_.get(), buffer_.get(), buffered_, last_event_offset_ - buffered_))
        return false;
    unindexed_flushed_ += buffered_;
    buffered_ = 0;
    return true;
}

bool WriteChunkFile::write_pending_index() {
    if (pending_index_.empty())
        return true;
    if (!write_all_at(index_.get(), pending_index_.data(), pending_index_.size(), index_length_))
        return false;
    index_length_ += pending_index_.size();
    pending_index_.clear();
    unindexed_flushed_ = 0;
    return true;
}

bool WriteChunkFile::flush() {
    return flush_data() && write_pending_index();
}

}  // namespace acq
