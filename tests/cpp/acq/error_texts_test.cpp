#include <gtest/gtest.h>

#include <string_view>

#include "acq/calibration/decoding_error.hpp"
#include "acq/export/export_error.hpp"
#include "acq/parsing/parsing_error.hpp"
#include "acq/storage/errors.hpp"

namespace {

// The display texts reach users: veskacq raises "Failed to parse event: <text>", "Could not
// export: <text>" and "Could not process metadata: <text>" (misspelling included, callers match
// it), lists read and parse failures of read_arrays with the text as detail, and the server logs
// them as error=<text>. The tables hold every row; these representative rows make a changed text
// a deliberate act.
TEST(ErrorTexts, DisplayTextsThatReachUsers) {
    struct Case {
        std::string_view display;
        std::string_view expected;
    };
    const Case cases[] = {
        {acq::AcquisitionError(acq::AcquisitionError::Kind::IndexOutOfBounds).display(),
         "bad event index"},
        {acq::AcquisitionError(acq::AcquisitionError::Kind::FullChunk).display(), "chunk is full"},
        {acq::MetadataError(acq::MetadataError::Kind::Serialization).display(),
         "failed to serialized"},
        {acq::ParsingError(acq::ParsingError::Kind::UnexpectedLength).display(),
         "unexpected length of data"},
        {acq::ExportError(acq::ExportError::Kind::AcquisitionAccess).display(),
         "error occurred while accessing acquisition"},
        {acq::DecodingError(acq::DecodingError::Kind::Gzip).display(), "invalid gzip data"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.display, c.expected);
}

// The debug form carries what the fixed text cannot: which cause, which detail.
TEST(ErrorTexts, DebugFormsCarryTheCause) {
    EXPECT_EQ(acq::AcquisitionError(acq::AcquisitionError::Kind::AccessError, "gone").debug(),
              "AccessError(gone)");
    EXPECT_EQ(acq::ExportError::parsing(acq::ParsingError::Kind::InvalidChannel).debug(),
              "Parsing(InvalidChannel)");
    EXPECT_EQ(acq::DecodingError(acq::DecodingError::Kind::Pickle, "opcode 0x63").debug(),
              "Pickle(opcode 0x63)");
}

}  // namespace
