// libFuzzer entry for one target, chosen when compiling, e.g. with a clang whose standard
// library has std::expected:
//   clang++ -std=c++23 -fsanitize=fuzzer,address,undefined -DVESK_FUZZ_TARGET=kelvicv3 \
//     -I. tests/fuzz/libfuzzer_entry.cpp acq/**/*.cpp logging/*.cpp -lyaml-cpp -lz -lfmt
// The HTTP targets (VESK_FUZZ_TARGET=http_request, or http2_frames for HTTP/2 frame sequences)
// also need -DVESK_FUZZ_HTTP and the server's sources (daq/**/*.cpp) with their libraries.
#include <cstddef>
#include <cstdint>

#include "tests/fuzz/targets.hpp"
#ifdef VESK_FUZZ_HTTP
#include "tests/fuzz/http2_target.hpp"
#endif

#ifndef VESK_FUZZ_TARGET
#error "define VESK_FUZZ_TARGET as one of the names in vesk_fuzz::kTargets"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return vesk_fuzz::VESK_FUZZ_TARGET(data, size);
}
