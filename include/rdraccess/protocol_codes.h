// Command and response codes of the hand-reader protocol, the well-known
// line addresses and the reader families.
#pragma once

#include <cstdint>

namespace Tarnwick::RdrAccess {

// Addresses with a fixed meaning on a line.
enum KYR_WELL_KNOWN_ADDRESSES : int32_t {
    // The host's own address; every reply carries it. A reader object at this
    // address is not configured and refuses commands.
    KYR_SYSTEM_HOST_ADDRESS = 255,
    // Broadcast; refused as a reader address.
    KYR_BROADCAST_ADDRESS = 170,
};

// Kept for hosts that use them; nothing in the library does.
enum : int32_t {
    KYR_ADDR0 = 0,
    KYR_ADDR1 = 1,
};

// Hand-reader command codes. The wire carries the low 8 bits; the frame
// builder sets bit 7 for a payload of 256 bytes or more and never clears it.
enum KYR_COMMAND_TYPE : int32_t {
    KYR_CMD_LED_CONTROL = 35,                 // '#'
    KYR_CMD_SEND_TIME_ZONES = 36,             // '$'
    KYR_CMD_HERE_IS_EXT_SETUP = 43,           // '+'
    KYR_CMD_SEND_EXT_SETUP = 44,              // ','
    KYR_CMD_RESUME = 49,                      // '1'
    KYR_CMD_ABORT = 50,                       // '2'
    KYR_CMD_HERE_IS_USER_RECORD = 55,         // '7'
    KYR_CMD_SEND_USER_RECORD = 56,            // '8'
    KYR_CMD_CALIBRATE = 58,                   // ':'
    KYR_CMD_SEND_STATUS_CHECKSUM = 59,        // ';'
    KYR_CMD_SEND_CALIBRATION_DATA = 60,       // '<'
    KYR_CMD_HERE_IS_SETUP = 61,               // '='
    KYR_CMD_CLEAR_USER_DATABASE = 62,         // '>'
    KYR_CMD_REMOVE_USER_RECORD = 63,          // '?'
    KYR_CMD_SEND_LAST_USER_RECORD = 64,       // '@'
    KYR_CMD_HERE_IS_TIME = 65,                // 'A'
    KYR_CMD_EMIT_KEYPAD_TEST_DATA = 66,       // 'B'
    KYR_CMD_SEND_RESULTS = 67,                // 'C'
    KYR_CMD_SEND_STATUS_CRC = 68,             // 'D'
    KYR_CMD_ENTER_IDLE_MODE = 69,             // 'E'
    KYR_CMD_HERE_IS_BANK_NUMBER = 70,         // 'F'
    KYR_CMD_HERE_IS_DATA_BANK = 71,           // 'G'
    KYR_CMD_SEND_DATA_BANK = 72,              // 'H'
    KYR_CMD_ENROLL_USER = 73,                 // 'I'
    KYR_CMD_VERIFY_USER_EXTERNAL = 74,        // 'J'
    KYR_CMD_SEND_TEMPLATE = 75,               // 'K'
    KYR_CMD_UPDATE_NV_RAM = 76,               // 'L'
    KYR_CMD_SEND_DATALOG = 77,                // 'M'
    KYR_CMD_SEND_SETUP = 78,                  // 'N'
    KYR_CMD_OUTPUT_CONTROL = 79,              // 'O'
    KYR_CMD_HERE_IS_DISPLAY_MESSAGE = 80,     // 'P'
    KYR_CMD_VERIFY_USER_INTERNAL = 81,        // 'Q'
    KYR_CMD_NEXT_MESSAGE_IS_TIME_ZONES = 82,  // 'R'
    KYR_CMD_HERE_ARE_TIME_ZONES = 83,         // 'S'
    KYR_CMD_DISPLAY_CODED_MESSAGE = 86,       // 'V'
    KYR_CMD_NEXT_MESSAGE_BELL_SCHEDULE = 87,  // 'W'
    KYR_CMD_HERE_IS_BELL_SCHEDULE = 88,       // 'X'
    KYR_CMD_SPECIAL_COMMAND = 90,             // 'Z'
    KYR_CMD_SEND_INTERNAL_ERROR_LOG = 92,     // '\'
    KYR_CMD_SEND_TIME = 97,                   // 'a'
    KYR_CMD_BEEP = 98,                        // 'b'
    KYR_CMD_HERE_IS_FKEY_DATA = 100,          // 'd'
    KYR_CMD_ENTER_IDLE_MODE_2 = 101,          // 'e'
    KYR_CMD_SET_USER_DATA = 102,              // 'f'
    KYR_CMD_SEND_STATUS_WITH_SCAN_DATA = 103, // 'g'
    KYR_CMD_PROGRAM_USER_SMARTCARD = 105,     // 'i'
    KYR_CMD_SEND_PREV_DATALOG = 109,          // 'm'
    KYR_CMD_SEND_OEM_CODE = 111,              // 'o'
    KYR_CMD_PRINTER_PASS_THROUGH = 112,       // 'p'
    KYR_CMD_SEND_READER_INFO = 115,           // 's'
    KYR_CMD_SEND_EXT_USER_RECORD = 116,       // 't'
    KYR_CMD_SET_EXT_USER_DATA = 117,          // 'u'
    KYR_CMD_ADD_USER_MESSAGE = 118,           // 'v'
    KYR_CMD_REMOVE_USER_MESSAGES = 119,       // 'w'
    KYR_CMD_HERE_IS_EXT_USER_RECORD = 120,    // 'x'
    KYR_CMD_CLEAR_USER_MESSAGES = 121,        // 'y'
    KYR_CMD_PLOVER_SETUP = 176,               // 0xB0
    KYR_CMD_QUICK_ENROLL_USER = 224,          // 0xE0
    KYR_CMD_ANTIPASSBACK_USER = 225,          // 0xE1
};

// Hand-reader response codes. The scanner does not judge them; each response
// record checks the codes it accepts.
enum KYR_RESPONSE_TYPE : int32_t {
    KYR_RESP_NONE = -1,  // no reply expected; never on the wire
    KYR_RESP_HERE_ARE_TIME_ZONES = 36,        // '$'
    KYR_RESP_HERE_IS_STATUS = 48,             // '0'
    KYR_RESP_HERE_IS_EXT_USER_RECORD = 49,    // '1'
    KYR_RESP_HERE_IS_USER_RECORD = 50,        // '2'
    KYR_RESP_HERE_IS_CALIBRATION_DATA = 51,   // '3'
    KYR_RESP_HERE_IS_STATUS_WITH_DATA = 52,   // '4'
    KYR_RESP_HERE_ARE_RESULTS = 53,           // '5'
    KYR_RESP_HERE_IS_DATA_BANK = 54,          // '6'
    KYR_RESP_HERE_IS_TEMPLATE_VECTOR = 55,    // '7'
    KYR_RESP_HERE_IS_NEXT_DATALOG = 56,       // '8'
    KYR_RESP_HERE_IS_SETUP = 57,              // '9'
    KYR_RESP_HERE_IS_EXT_SETUP = 65,          // 'A'
    KYR_RESP_HERE_IS_OEM_CODE = 79,           // 'O'
    KYR_RESP_HERE_IS_READER_INFO = 83,        // 'S'
    KYR_RESP_UNABLE_TO_COMPLETE = 88,         // 'X'
    KYR_RESP_HERE_IS_TIME = 97,               // 'a'
};

// Reader families.
enum KYR_FAMILY : int32_t {
    KYR_FAMILY_UNKNOWN = 0,
    KYR_FAMILY_ORIOLE = 1,
    KYR_FAMILY_KESTREL = 2,
    KYR_FAMILY_MERLIN = 3,
    KYR_FAMILY_PLOVER = 4,
    KYR_FAMILY_AVOCET = 5,
};

}  // namespace Tarnwick::RdrAccess
