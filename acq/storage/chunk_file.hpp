// Chunk files: the events of an acquisition, stored as pairs n.bin / n.idx.
//
// Data file (n.bin), little-endian: u32 tag 1, u32 metadata length M, M metadata bytes, then
// the events back to back. Index file (n.idx): one entry per event, u32 offset of the event in
// the data file and u32 length. A finalised data file ends right after its last event; while a
// chunk is being written it is pre-allocated to its capacity and zero-filled beyond the content.
// The format as users read it, with the acquisition directory around it: docs/format.md.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acq/storage/direct_appender.hpp"
#include "acq/storage/directory_handle.hpp"
#include "acq/storage/errors.hpp"
#include "acq/storage/file_descriptor.hpp"
#include "acq/storage/little_endian.hpp"
#include "acq/storage/sync_cycle.hpp"

namespace acq {

inline constexpr std::uint32_t kMetadataBlockTag = 1;
inline constexpr std::size_t kMetadataBlockHeader = 4 /*tag*/ + 4 /*length*/;
inline constexpr std::size_t kIndexEntrySize = 4 /*offset*/ + 4 /*length*/;

// The largest event a reader takes into memory: above what a chunk of the server's capacity can
// hold, so only a damaged or hostile index entry names a longer one.
inline constexpr std::uint64_t kMaxReadEventSize = std::uint64_t{512} << 20;

// The metadata block's header for `length` metadata bytes.
inline void encode_metadata_header(std::uint32_t length, std::uint8_t* out) {
    store_u32le(out, kMetadataBlockTag);  // tag
    store_u32le(out + 4, length);         // length
}

// Where one event lies in the data file.
struct IndexEntry {
    std::uint64_t offset;
    std::uint64_t length;

    std::uint64_t end() const { return offset + length; }
};

// An index entry's kIndexEntrySize bytes. The writer keeps offset and length below 2^32.
inline void encode_index_entry(const IndexEntry& entry, std::uint8_t* out) {
    store_u32le(out, static_cast<std::uint32_t>(entry.offset));      // offset
    store_u32le(out + 4, static_cast<std::uint32_t>(entry.length));  // length
}

inline IndexEntry decode_index_entry(const std::uint8_t* in) {
    return {load_u32le(in) /*offset*/, load_u32le(in + 4) /*length*/};
}

// "<directory>/<chunk>.bin" and "<directory>/<chunk>.idx".
std::filesystem::path chunk_data_path(const std::filesystem::path& directory, std::uint64_t chunk);
std::filesystem::path chunk_index_path(const std::filesystem::path& directory, std::uint64_t chunk);

// One chunk opened read-only. Every call reads the files afresh, so a reader sees events as the
// writer adds them; the index never names bytes that are not yet in the data file.
class ReadChunkFile {
  public:
    // Opens both files of `chunk`; InvalidPath when either cannot be opened.
    static std::expected<ReadChunkFile, AcquisitionError> open_with_index(
        const std::filesystem::path& directory, std::uint64_t chunk);
    static std::expected<ReadChunkFile, AcquisitionError> open_with_index(
        const DirectoryHandle& directory, std::uint64_t chunk);

    // The number of events: the index file's length divided by the entry size.
    // InvalidPath when the length cannot be read.
    std::expected<std::uint64_t, AcquisitionError> event_count() const;

    // A copy of event `index` (from 0 within this chunk). IndexOutOfBounds beyond the index,
    // CorruptChunk when the data file is too short for the entry or the event is longer than
    // kMaxReadEventSize, InvalidPath when a file cannot be read.
    std::expected<std::vector<std::uint8_t>, AcquisitionError> get(std::uint64_t index) const;

    // CorruptChunk naming this chunk, entry `local` and the data file's length, for an entry
    // that names bytes past the end of the data file: a damaged or truncated chunk (the writer
    // never indexes bytes it has not written).
    AcquisitionError entry_past_end(std::uint64_t local, const IndexEntry& entry) const;
    // CorruptChunk naming this chunk, entry `local` and its length, for an event longer than
    // kMaxReadEventSize.
    AcquisitionError entry_too_long(std::uint64_t local, const IndexEntry& entry) const;

    // Up to `most` index entries from entry `first` on, fewer at the end of the index file.
    // InvalidPath when the index file cannot be read.
    std::expected<std::vector<IndexEntry>, AcquisitionError> entries(std::uint64_t first,
                                                                     std::size_t most) const;

    // The data file's length; InvalidPath when it cannot be read.
    std::expected<std::uint64_t, AcquisitionError> data_size() const;

    // Reads data file bytes at `offset` into `out`: fewer only at the end of the file.
    // InvalidPath when the data file cannot be read.
    std::expected<std::size_t, AcquisitionError> read_data(std::uint64_t offset,
                                                           std::span<std::uint8_t> out) const;

  private:
    ReadChunkFile(FileDescriptor data, FileDescriptor index, std::uint64_t chunk)
        : data_(std::move(data)), index_(std::move(index)), chunk_(chunk) {}

    FileDescriptor data_;
    FileDescriptor index_;
    std::uint64_t chunk_;
};

class WriteChunkFile;

// How event data reaches the data file.
enum class DirectIo {
    // Direct I/O (past the page cache) where the file system takes it, else the page cache.
    Auto,
    // Always through the page cache.
    Off,
};

// Settings for opening a chunk for writing.
class WriteChunkFileBuilder {
  public:
    static constexpr std::uint64_t kDefaultCapacity = 500'000'000;

    // No metadata, capacity 500 MB, DirectIo::Auto.
    WriteChunkFileBuilder() = default;

    // Bytes of the metadata block, written on opening; replaces an earlier value. Without it no
    // block is written and the caller must call write_metadata before the first event.
    WriteChunkFileBuilder& metadata(std::span<const std::uint8_t> bytes);
    WriteChunkFileBuilder& metadata(std::string_view text);

    // The data file's pre-allocated size and the bound on its content.
    WriteChunkFileBuilder& capacity(std::uint64_t bytes);

    WriteChunkFileBuilder& direct_io(DirectIo mode);

    // Creates the two files of `chunk` in `directory` (permissions 0666 before the umask).
    // AlreadyExists when either file exists already: stored events are never overwritten, the
    // caller goes on with the next number. InvalidPath when a file cannot be created; the
    // errors of write_metadata when the metadata block cannot be written (the two new files
    // are removed again).
    std::expected<WriteChunkFile, AcquisitionError> open(const std::filesystem::path& directory,
                                                         std::uint64_t chunk) const;
    std::expected<WriteChunkFile, AcquisitionError> open(const DirectoryHandle& directory,
                                                         std::uint64_t chunk) const;

  private:
    std::optional<std::vector<std::uint8_t>> metadata_;
    std::uint64_t capacity_ = kDefaultCapacity;
    DirectIo direct_io_ = DirectIo::Auto;
};

// One chunk open for writing, used by one thread. Event data goes to the data file with direct
// I/O where the file system takes it (through a DirectAppender), else through the page cache
// from a write buffer of one 64 KiB block; the files' bytes are the same either way. An event's
// index entry is written only after the event's bytes reached the data file, so concurrent
// readers never see an entry pointing at bytes that are not there. The entries go out after
// every write of whole blocks, so readers see an event once its block is written; flush and
// truncate make every event written so far visible.
// Destruction finalises the chunk (truncate) and ignores the result.
class WriteChunkFile {
  public:
    WriteChunkFile(WriteChunkFile&& other) noexcept;
    WriteChunkFile& operator=(WriteChunkFile&& other) noexcept;
    WriteChunkFile(const WriteChunkFile&) = delete;
    WriteChunkFile& operator=(const WriteChunkFile&) = delete;
    ~WriteChunkFile();

    // Writes the metadata block. MetadataAlreadyWritten on a second call; CreationError when
    // the block cannot be written.
    std::expected<void, AcquisitionError> write_metadata(std::span<const std::uint8_t> bytes);

    // True when an event of `length` bytes fits: last_event_offset + length < capacity (and the
    // content stays within the 4 GiB that 32-bit index entries can address).
    bool fits(std::uint64_t length) const;

    // Appends one event. MetadataMissing before the metadata block, FullChunk when the event
    // does not fit (nothing written), WriteError when pre-allocation or a write fails.
    std::expected<void, AcquisitionError> write(std::span<const std::uint8_t> event);

    // Appends the events lying back to back in `bytes`, `sizes` giving each one's size, as far
    // as they fit, their bytes with as few writes as their length allows: how many were
    // appended. The errors of write; FullChunk when not even the first one fits.
    std::expected<std::size_t, AcquisitionError> write_events(std::span<const std::uint8_t> bytes,
                                                              std::span<const std::uint64_t> sizes);

    // Events lying back to back in `bytes`, `sizes` giving each one's size.
    struct EventRun {
        std::span<const std::uint8_t> bytes;
        std::span<const std::uint64_t> sizes;
    };
    // Appends the events of the runs in order, as write_events does, with one data write for
    // all of them: how many were appended. Takes at most kMaxRuns runs per call.
    static constexpr std::size_t kMaxRuns = 256;
    std::expected<std::size_t, AcquisitionError> write_runs(std::span<const EventRun> runs);

    // Writes the buffered event bytes to the data file, then the index entries of every event
    // written so far, so readers see all of them. The file keeps its pre-allocated size; writing
    // continues as before. WriteError on failure (a retry writes what is missing).
    std::expected<void, AcquisitionError> flush();

    // Flushes everything and cuts the data file to its content; writing may continue after it.
    // WriteError on failure.
    std::expected<void, AcquisitionError> truncate();

    // Flushes, then makes the data file durable and after it the index file, so an index entry
    // that survives a power cut names bytes that reached the disk. Waits for a sync cycle in
    // flight first. WriteError on failure, also when that cycle failed.
    std::expected<void, AcquisitionError> sync();

    // The same guarantee without waiting for the syncs: flushes, then starts a cycle on the
    // chunk's sync thread (made on first use) that syncs the data file, then the index file.
    // Writing goes on meanwhile, but new index entries are held back until end_sync, so the
    // index the cycle syncs names only data synced before it (a long run of entries ends the
    // cycle early, waiting for it). Without a thread to be had, syncs as sync() does. Nothing
    // happens while a cycle is in flight. WriteError on failure, also when a cycle that ended
    // early failed (nothing is started then).
    std::expected<void, AcquisitionError> begin_sync();
    // True from begin_sync until end_sync; while the cycle's syncs run, sync_running too.
    bool sync_in_flight() const { return cycle_open_; }
    bool sync_running() const;
    // Waits for the cycle in flight and lets the held entries go to the index with the next
    // index write. WriteError when it, or a cycle that ended earlier unreported, failed.
    std::expected<void, AcquisitionError> end_sync();

    // Writes the index entries of the events whose bytes are in the data file, writing no data:
    // readers see them. WriteError on failure.
    std::expected<void, AcquisitionError> write_ready_index();

    // Asks the kernel to start writing back what the data file holds so far, without waiting:
    // a later sync then has little left to wait for.
    void start_writeback();

    std::uint64_t capacity() const { return capacity_; }

    // True while event data goes to the data file with direct I/O.
    bool direct() const { return direct_.has_value(); }
    // Why direct I/O was asked for but is not used (an errno, EINVAL when the file system
    // refuses it); 0 when it is used or was not asked for.
    int direct_io_refusal() const { return direct_refusal_; }

    // The data file's content length so far: where the next event starts.
    std::uint64_t last_event_offset() const { return last_event_offset_; }

    // Bytes of the content not yet in the data file.
    std::size_t unwritten_amount() const { return last_event_offset_ - written_end_; }

    // The events readers can see (their index entries are in the index file) and their bytes.
    std::uint64_t events_indexed() const { return index_length_ / kIndexEntrySize; }
    std::uint64_t bytes_indexed() const { return indexed_end_ - content_start_; }
    // The events written but not yet visible: lost if the chunk can never be flushed.
    std::uint64_t events_pending() const { return pending_index_.size() / kIndexEntrySize; }
    // The events whose index entries and bytes were last made durable together.
    std::uint64_t events_synced() const { return synced_index_length_ / kIndexEntrySize; }

    // Closes the files as they are, without flushing or cutting the data file: for a chunk
    // whose directory is gone.
    void abandon();

  private:
    friend class WriteChunkFileBuilder;
    WriteChunkFile(FileDescriptor data, FileDescriptor index, std::filesystem::path data_path,
                   std::uint64_t capacity, DirectIo direct_io);

    void start_direct_io();
    std::expected<void, AcquisitionError> allocate();
    std::uint64_t flushed_offset() const { return last_event_offset_ - buffered_; }
    bool append_data(std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t length);
    bool flush_data();
    bool write_index();
    bool flush_all();
    bool start_sync_cycle();
    void finish_cycle();
    std::size_t pending_bound() const;
    bool write_metadata_direct(std::span<const std::uint8_t> header,
                               std::span<const std::uint8_t> bytes);

    FileDescriptor data_;
    FileDescriptor index_;
    std::filesystem::path data_path_;
    std::uint64_t capacity_;
    // The content from the start of the current block (or the end of the metadata block) on;
    // flush writes it without emptying it, so its start may already be in the data file.
    std::unique_ptr<std::uint8_t[]> buffer_;
    // The content on the direct path, which has no use for buffer_.
    std::optional<DirectAppender> direct_;
    int direct_refusal_ = 0;
    std::size_t buffered_ = 0;
    // Index entries not yet in the index file, in event order.
    std::vector<std::uint8_t> pending_index_;
    // The pieces of content a write_runs call appends, kept for their memory.
    std::vector<std::span<const std::uint8_t>> pieces_;
    std::vector<iovec> parts_;
    std::uint64_t index_length_ = 0;   // bytes in the index file
    std::uint64_t content_start_ = 0;  // where the first event starts
    std::uint64_t indexed_end_ = 0;    // where the last event named by the index file ends
    std::uint64_t written_end_ = 0;    // data offset up to which the content is in the data file
    std::uint64_t last_event_offset_ = 0;
    std::uint64_t synced_hint_ = 0;  // data offset up to which write-back was started
    // Syncs on a thread of its own; a cycle is open from begin_sync to end_sync.
    std::unique_ptr<SyncCycle> sync_cycle_;
    bool cycle_open_ = false;
    std::uint64_t cycle_index_length_ = 0;   // the index length the open cycle syncs
    std::uint64_t synced_index_length_ = 0;  // the index length last made durable
    int sync_error_ = 0;                     // of a cycle that ended, not yet reported
    bool metadata_written_ = false;
    bool allocated_ = false;
};

}  // namespace acq
