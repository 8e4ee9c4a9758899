// Finding the readers that answer on a line: every hand-reader address (0 to
// 254 but the broadcast address) and every finger-reader address (0 to 32)
// asked for its status once, with a short receive time-out, in each frame
// check asked for; then what each reader found says about itself.
//
// Used by rdrctl (`scan`, `status --all`) and the Python module alike; the
// progress, the stop and the wording of the results are the caller's.
//
// Library: RdrAccess::line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "rdraccess/finger_reader_info.h"
#include "rdraccess/network.h"
#include "rdraccess/reader_info.h"

namespace Tarnwick::RdrAccess {

// The wait for a reply at each address when the caller gives none: a reader
// answers a status within a few milliseconds, and a line of 287 addresses
// polled once each is then scanned in well under a minute.
inline constexpr uint32_t kLineScanTimeoutMs = 100;
// Addresses a scan polls: 254 hand-reader addresses, 33 finger-reader ones.
inline constexpr size_t kLineScanHandAddresses = 254;
inline constexpr size_t kLineScanFingerAddresses = 33;
inline constexpr size_t kLineScanAddresses = kLineScanHandAddresses + kLineScanFingerAddresses;

// A reader that answered a status, and the frame check it answered in.
struct FoundReader {
    uint8_t address = 0;
    bool finger = false;
    KYR_FCS_TYPE fcs = KYR_CRC;
};

struct LineScanOptions {
    // The frame checks tried at each address, in order; the first one
    // answered is the reader's. Empty: the CRC alone.
    std::vector<KYR_FCS_TYPE> checks{KYR_CRC};
    // The receive time-out at each address (the channel's own is put back
    // when the scan ends, also when a callback throws).
    uint32_t timeoutMs = kLineScanTimeoutMs;
    // Called before each address is polled with the address, its kind and
    // the readers found so far; false ends the scan there (what was found
    // is returned). It may throw to end it as well.
    std::function<bool(uint8_t address, bool finger, size_t found)> before;
    // Called after each address with the count of addresses done.
    std::function<void(size_t done)> step;
};

// Polls every address of the network's line (hand readers first), each
// once with one attempt, and returns the readers that answered in address
// order of each kind.
std::vector<FoundReader> ScanLine(CKyrNetwork& network, const LineScanOptions& options);

// What a found reader tells about itself, asked with `retries` attempts in
// its frame check; empty when it does not answer the question. A hand
// reader fills `hand`, a finger reader `finger`.
struct FoundReaderInfo {
    std::optional<KYR_READER_INFO> hand;
    std::optional<KYR_ML_READER_INFO> finger;
};
FoundReaderInfo AskFoundReader(CKyrNetwork& network, const FoundReader& found, uint32_t retries);

// "crc" or "checksum", as a scan's results name a frame check.
const char* LineScanCheckName(KYR_FCS_TYPE fcs) noexcept;

}  // namespace Tarnwick::RdrAccess
