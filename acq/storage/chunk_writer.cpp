#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <new>
#include <system_error>

#include "acq/storage/chunk_file.hpp"
#include "acq/storage/file_io.hpp"
#include "logging/log.hpp"

namespace acq {
namespace {

constexpr const char* kTarget = "veskacq::chunk_file";

// Small events are gathered into blocks of this size at offsets that are multiples of it, and
// every data write ends at a page boundary, so the page cache sees whole-page writes although
// the content starts after the metadata block. After every write call that wrote a block, the
// index entries of the events now wholly in the data file follow in one index write, so readers
// see an event as soon as its bytes are there. A block of 64 KiB keeps that small index write
// rare enough for the writer to stay as fast as plain buffered appends; flush bounds how long
// events wait in a block that is not yet full.
constexpr std::size_t kWriteBlock = 64 * 1024;
constexpr std::size_t kPage = 4096;

// Bounds the entries held back, for long runs of tiny or empty events that fill no block. Room
// for the events of every buffer the direct path has in flight (24 MiB of 1 KiB events, say).
constexpr std::size_t kMaxPendingIndexBytes = 512 * 1024;
// While a sync cycle holds entries back: room for those of a slow sync (half a second of 1 KiB
// events at 1 GB/s), beyond which writing waits for the cycle.
constexpr std::size_t kMaxHeldIndexBytes = 8 * 512 * 1024;
constexpr std::size_t kIndexReserve = 64 * 1024;

using Kind = AcquisitionError::Kind;

std::unexpected<AcquisitionError> fail(Kind kind) {
    return std::unexpected(AcquisitionError(kind));
}

// A failure of a file operation, carrying its errno for the caller to report.
std::unexpected<AcquisitionError> fail_os(Kind kind, int error_number) {
    return std::unexpected(AcquisitionError::from_os(kind, error_number));
}

std::expected<FileDescriptor, AcquisitionError> create_new(const DirectoryHandle& directory,
                                                           const std::filesystem::path& name,
                                                           int access) {
    auto file = directory.open_file(name, access | O_CREAT | O_EXCL);
    if (file)
        return std::move(*file);
    if (file.error() == EEXIST)
        return fail(Kind::AlreadyExists);
    return fail_os(Kind::InvalidPath, file.error());
}

// Positioned writes for the writer's bool-returning steps; errno tells the cause.
bool write_at(const FileDescriptor& file, std::span<const std::uint8_t> first,
              std::span<const std::uint8_t> second, std::uint64_t offset) {
    return write_all_at(file, first, second, offset).has_value();
}

}  // namespace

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

WriteChunkFileBuilder& WriteChunkFileBuilder::direct_io(DirectIo mode) {
    direct_io_ = mode;
    return *this;
}

std::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(
    const std::filesystem::path& directory, std::uint64_t chunk) const {
    auto handle = DirectoryHandle::open(directory, Resolve::Plain);
    if (!handle)
        return fail_os(Kind::InvalidPath, handle.error());
    return open(*handle, chunk);
}

std::expected<WriteChunkFile, AcquisitionError> WriteChunkFileBuilder::open(
    const DirectoryHandle& directory, std::uint64_t chunk) const {
    // Both files must be new: an existing chunk holds recorded events.
    const auto data_name = chunk_data_path({}, chunk), index_name = chunk_index_path({}, chunk);
    auto data = create_new(directory, data_name, O_RDWR);
    if (!data)
        return std::unexpected(data.error());
    auto index = create_new(directory, index_name, O_WRONLY);
    if (!index) {
        (void)directory.remove(data_name);  // empty, and made just now
        return std::unexpected(index.error());
    }
    WriteChunkFile writer(std::move(*data), std::move(*index), directory.path() / data_name,
                          capacity_, direct_io_);
    if (metadata_) {
        auto written = writer.write_metadata(*metadata_);
        if (!written) {
            // Nothing is stored yet: leave the number free again.
            writer.data_.reset();
            (void)directory.remove(data_name);
            (void)directory.remove(index_name);
            return std::unexpected(written.error());
        }
    }
    return writer;
}

WriteChunkFile::WriteChunkFile(FileDescriptor data, FileDescriptor index,
                               std::filesystem::path data_path, std::uint64_t capacity,
                               DirectIo direct_io)
    : data_(std::move(data)),
      index_(std::move(index)),
      data_path_(std::move(data_path)),
      capacity_(capacity) {
    pending_index_.reserve(kIndexReserve);
    if (direct_io == DirectIo::Auto)
        start_direct_io();
    if (!direct_)
        buffer_.reset(new std::uint8_t[kWriteBlock]);
}

// Direct writes need the data file's alignment, their buffers and a writer thread with a
// descriptor of its own; without any of them the chunk goes through the page cache.
void WriteChunkFile::start_direct_io() {
    auto alignment = enable_direct_io(data_);
    if (!alignment) {
        direct_refusal_ = alignment.error();
        return;
    }
    auto copy = duplicate(data_);
    try {
        if (copy)
            direct_.emplace(std::move(*copy), *alignment);
    } catch (const std::system_error& error) {  // no thread to be had
        copy = std::unexpected(error.code().value());
    } catch (const std::bad_alloc&) {  // no memory for the buffers
        copy = std::unexpected(ENOMEM);
    }
    if (!copy) {
        direct_refusal_ = copy.error();
        (void)set_direct_io(data_, false);
    }
}

WriteChunkFile::WriteChunkFile(WriteChunkFile&& other) noexcept = default;

WriteChunkFile& WriteChunkFile::operator=(WriteChunkFile&& other) noexcept {
    if (this != &other) {
        if (data_.valid())
            (void)truncate();
        direct_ = std::move(other.direct_);  // ends this chunk's writer thread first
        sync_cycle_ = std::move(other.sync_cycle_);
        cycle_open_ = std::exchange(other.cycle_open_, false);
        cycle_index_length_ = other.cycle_index_length_;
        synced_index_length_ = other.synced_index_length_;
        sync_error_ = other.sync_error_;
        data_ = std::move(other.data_);
        index_ = std::move(other.index_);
        data_path_ = std::move(other.data_path_);
        capacity_ = other.capacity_;
        buffer_ = std::move(other.buffer_);
        direct_refusal_ = other.direct_refusal_;
        buffered_ = std::exchange(other.buffered_, 0);
        pending_index_ = std::move(other.pending_index_);
        index_length_ = other.index_length_;
        content_start_ = other.content_start_;
        indexed_end_ = other.indexed_end_;
        written_end_ = other.written_end_;
        synced_hint_ = other.synced_hint_;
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
    encode_metadata_header(static_cast<std::uint32_t>(bytes.size()), header);
    if (direct_ ? !write_metadata_direct(header, bytes) : !write_at(data_, header, bytes, 0))
        return fail_os(Kind::CreationError, errno);
    last_event_offset_ = kMetadataBlockHeader + bytes.size();
    written_end_ = last_event_offset_;
    content_start_ = indexed_end_ = last_event_offset_;
    metadata_written_ = true;
    return {};
}

bool WriteChunkFile::fits(std::uint64_t length) const {
    // Offsets and lengths are stored in 32 bits, so the content may not pass 4 GiB either.
    std::uint64_t end = last_event_offset_ + length;
    return end < capacity_ && end <= std::numeric_limits<std::uint32_t>::max();
}

std::expected<void, AcquisitionError> WriteChunkFile::write(std::span<const std::uint8_t> event) {
    const std::uint64_t size = event.size();
    auto written = write_events(event, std::span(&size, 1));
    if (!written)
        return std::unexpected(written.error());
    return {};
}

std::expected<std::size_t, AcquisitionError> WriteChunkFile::write_events(
    std::span<const std::uint8_t> bytes, std::span<const std::uint64_t> sizes) {
    const EventRun run{bytes, sizes};
    return write_runs(std::span(&run, 1));
}

std::expected<std::size_t, AcquisitionError> WriteChunkFile::write_runs(
    std::span<const EventRun> runs) {
    if (!metadata_written_)
        return fail(Kind::MetadataMissing);
    runs = runs.first(std::min(runs.size(), kMaxRuns));
    // The events that fit, and the pieces of the runs' bytes they take.
    std::size_t count = 0;
    std::uint64_t length = 0;
    pieces_.clear();
    for (const EventRun& run : runs) {
        std::uint64_t taken = 0;
        std::size_t i = 0;
        while (i < run.sizes.size() && taken + run.sizes[i] <= run.bytes.size() &&
               fits(length + run.sizes[i])) {
            taken += run.sizes[i];
            length += run.sizes[i++];
        }
        count += i;
        if (taken > 0)
            pieces_.push_back(run.bytes.first(taken));
        if (i < run.sizes.size())
            break;
    }
    if (count == 0)
        return fail(Kind::FullChunk);
    // Entries left pending belong to events still in the buffer: push it out for their sake.
    if (pending_index_.size() >= pending_bound()) {
        finish_cycle();
        if (!flush_all())
            return fail_os(Kind::WriteError, errno);
    }
    if (!allocated_) {
        auto allocated = allocate();
        if (!allocated)
            return std::unexpected(allocated.error());
    }
    std::uint64_t offset = last_event_offset_;
    std::uint64_t written_before = written_end_;
    if (!append_data(pieces_, length))
        return fail_os(Kind::WriteError, errno);
    std::size_t at = pending_index_.size();
    pending_index_.resize(at + count * kIndexEntrySize);
    for (std::size_t entry = 0; const EventRun& run : runs) {
        for (std::size_t i = 0; i < run.sizes.size() && entry < count; ++i, ++entry) {
            encode_index_entry({offset, run.sizes[i]},
                               &pending_index_[at + entry * kIndexEntrySize]);
            offset += run.sizes[i];
        }
    }
    if (written_end_ != written_before && !write_index())
        return fail_os(Kind::WriteError, errno);
    return count;
}

std::expected<void, AcquisitionError> WriteChunkFile::flush() {
    if (!flush_all())
        return fail_os(Kind::WriteError, errno);
    return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::truncate() {
    logging::Span span(kTarget, "truncate");
    VLOG_DEBUG(kTarget, "Finalizing chunk");
    finish_cycle();
    if (!flush_all() || ::ftruncate(data_.get(), static_cast<off_t>(last_event_offset_)) != 0)
        return fail_os(Kind::WriteError, errno);
    return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::sync() {
    finish_cycle();
    if (!flush_all() || ::fdatasync(data_.get()) != 0 || ::fdatasync(index_.get()) != 0)
        return fail_os(Kind::WriteError, errno);
    synced_index_length_ = index_length_;
    return end_sync();
}

std::expected<void, AcquisitionError> WriteChunkFile::begin_sync() {
    if (cycle_open_)
        return {};
    // A cycle that ended early (entries held to their bound) reports its failure here.
    if (sync_error_ != 0)
        return fail_os(Kind::WriteError, std::exchange(sync_error_, 0));
    // The cycle covers every event written so far: on the direct path the flush waits for the
    // writes in flight, as the steady flush does, a short wait next to the sync's.
    if (!flush_all())
        return fail_os(Kind::WriteError, errno);
    if (!sync_cycle_ && !start_sync_cycle())
        return sync();
    cycle_index_length_ = index_length_;
    sync_cycle_->start();
    cycle_open_ = true;
    return {};
}

bool WriteChunkFile::sync_running() const {
    return cycle_open_ && sync_cycle_->running();
}

std::expected<void, AcquisitionError> WriteChunkFile::end_sync() {
    finish_cycle();
    if (sync_error_ != 0)
        return fail_os(Kind::WriteError, std::exchange(sync_error_, 0));
    return {};
}

std::expected<void, AcquisitionError> WriteChunkFile::write_ready_index() {
    if (direct_)
        written_end_ = direct_->written_end();
    if (!write_index())
        return fail_os(Kind::WriteError, errno);
    return {};
}

bool WriteChunkFile::start_sync_cycle() {
    auto data = duplicate(data_);
    auto index = duplicate(index_);
    if (!data || !index)
        return false;
    try {
        sync_cycle_ = std::make_unique<SyncCycle>(std::move(*data), std::move(*index));
    } catch (const std::system_error&) {  // no thread to be had
        return false;
    }
    return true;
}

// Waits for the open cycle; its failure is kept for end_sync or sync to report.
void WriteChunkFile::finish_cycle() {
    if (!cycle_open_)
        return;
    const int error = sync_cycle_->wait();
    cycle_open_ = false;
    if (error == 0)
        synced_index_length_ = std::max(synced_index_length_, cycle_index_length_);
    else if (sync_error_ == 0)
        sync_error_ = error;
}

std::size_t WriteChunkFile::pending_bound() const {
    return cycle_open_ ? kMaxHeldIndexBytes : kMaxPendingIndexBytes;
}

void WriteChunkFile::start_writeback() {
    if (!direct_ && written_end_ > synced_hint_)
        (void)::sync_file_range(data_.get(), static_cast<off_t>(synced_hint_),
                                static_cast<off_t>(written_end_ - synced_hint_),
                                SYNC_FILE_RANGE_WRITE);
    synced_hint_ = written_end_;
}

void WriteChunkFile::abandon() {
    direct_.reset();  // waits for a write in progress, drops the rest
    sync_cycle_.reset();
    cycle_open_ = false;
    data_.reset();
    index_.reset();
}

std::expected<void, AcquisitionError> WriteChunkFile::allocate() {
    logging::Span span(kTarget, "allocate");
    VLOG_DEBUG(kTarget, "Allocating chunk with capacity {} MB", capacity_ / 1'000'000);
    if (::ftruncate(data_.get(), static_cast<off_t>(capacity_)) != 0)
        return fail_os(Kind::WriteError, errno);
    allocated_ = true;
    return {};
}

// Appends the pieces, `length` bytes in all, to the content. Bytes that stay inside the current
// block are buffered. Bytes that complete the block go out with the buffer, in one call from
// their own memory, up to their last page boundary; the rest is buffered. On failure nothing of
// the pieces counts as appended.
bool WriteChunkFile::append_data(std::span<const std::span<const std::uint8_t>> pieces,
                                 std::uint64_t length) {
    if (direct_) {
        if (!direct_->append(pieces))
            return false;
        last_event_offset_ += length;
        written_end_ = direct_->written_end();
        return true;
    }
    std::uint64_t block_end = (last_event_offset_ / kWriteBlock + 1) * kWriteBlock;
    std::size_t room = block_end - last_event_offset_;
    if (length < room) {
        for (auto piece : pieces) {
            std::copy(piece.begin(), piece.end(), buffer_.get() + buffered_);
            buffered_ += piece.size();
        }
        last_event_offset_ += length;
        return true;
    }
    const std::uint64_t direct = (last_event_offset_ + length) / kPage * kPage - last_event_offset_;
    parts_.assign(1, iovec{buffer_.get(), buffered_});
    std::uint64_t left = direct;
    for (auto piece : pieces) {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
        parts_.push_back({const_cast<std::uint8_t*>(piece.data()), part});
        left -= part;
    }
    if (!write_all_at(data_, parts_, flushed_offset()))
        return false;
    // What lies past the last page boundary, less than a page, starts the buffer.
    buffered_ = 0;
    left = direct;
    for (auto piece : pieces) {
        const auto skip = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), left));
        left -= skip;
        std::copy(piece.begin() + static_cast<std::ptrdiff_t>(skip), piece.end(),
                  buffer_.get() + buffered_);
        buffered_ += piece.size() - skip;
    }
    last_event_offset_ += length;
    written_end_ = std::max(written_end_, flushed_offset());
    return true;
}

// Writes the part of the buffer not yet in the data file. The bytes stay buffered: the write
// that completes their block writes them again, so data writes stay whole aligned blocks.
bool WriteChunkFile::flush_data() {
    if (written_end_ == last_event_offset_)
        return true;
    if (direct_) {
        if (!direct_->flush())
            return false;
        written_end_ = last_event_offset_;
        return true;
    }
    std::size_t from = written_end_ - flushed_offset();
    if (!write_at(data_, {buffer_.get() + from, buffered_ - from}, {}, written_end_))
        return false;
    written_end_ = last_event_offset_;
    return true;
}

// Writes the pending entries whose events lie wholly in the data file, in one write. While a
// sync cycle is open they wait: the index it syncs must not name data written after its data
// sync began.
bool WriteChunkFile::write_index() {
    if (cycle_open_)
        return true;
    std::size_t ready = pending_index_.size() / kIndexEntrySize;
    while (ready > 0) {
        if (decode_index_entry(&pending_index_[(ready - 1) * kIndexEntrySize]).end() <=
            written_end_)
            break;
        --ready;
    }
    if (ready == 0)
        return true;
    std::size_t bytes = ready * kIndexEntrySize;
    if (!write_at(index_, {pending_index_.data(), bytes}, {}, index_length_))
        return false;
    index_length_ += bytes;
    indexed_end_ = decode_index_entry(&pending_index_[bytes - kIndexEntrySize]).end();
    pending_index_.erase(pending_index_.begin(), pending_index_.begin() + bytes);
    return true;
}

bool WriteChunkFile::flush_all() {
    return flush_data() && write_index();
}

// The metadata block is the data file's first write. A file system that took O_DIRECT but
// refused this write (it went through the page cache) gets the page cache path from here on.
bool WriteChunkFile::write_metadata_direct(std::span<const std::uint8_t> header,
                                           std::span<const std::uint8_t> bytes) {
    const std::span<const std::uint8_t> pieces[] = {header, bytes};
    if (!direct_->append(pieces) || !direct_->flush())
        return false;
    if (direct_->refused() && set_direct_io(data_, false)) {
        direct_.reset();
        direct_refusal_ = EINVAL;
        buffer_.reset(new std::uint8_t[kWriteBlock]);
    }
    return true;
}

}  // namespace acq
