-- Wireshark dissector for the frames of a line of hand and finger readers:
-- on the TCP connection to a line adaptor (port 3001 by default, settable
-- under Preferences > Protocols > RDRACCESS) and in the pcap files that
-- rdrctl --capture and the library's CKyrCapture write (link type USER0).
--
-- Install: copy this file to ~/.local/lib/wireshark/plugins/ (or the global
-- plugin directory), or load it once: tshark -X lua_script:rdraccess.lua.
--
-- Each frame shows its kind (hand or finger), direction, address, command or
-- response code by name, length, payload and frame check, the check verified
-- as a CRC-16/XMODEM or an 8-bit checksum (which one a reader uses is not on
-- the wire: both are tried, or the preference decides). Finger messages that
-- span several fragments are reassembled; NAK reasons are named. Frames that
-- cannot be parsed are flagged and the dissection goes on behind them.
-- Payloads that carry secrets (setups with passwords, smart-card keys) are
-- marked; bytes a capture file masked are marked as such and their frame's
-- check is not verified.

local rdr = Proto("rdraccess", "RdrAccess reader line")

-- ---------------------------------------------------------------- code tables

local hand_commands = {
    [35] = "KYR_CMD_LED_CONTROL",
    [36] = "KYR_CMD_SEND_TIME_ZONES",
    [43] = "KYR_CMD_HERE_IS_EXT_SETUP",
    [44] = "KYR_CMD_SEND_EXT_SETUP",
    [49] = "KYR_CMD_RESUME",
    [50] = "KYR_CMD_ABORT",
    [55] = "KYR_CMD_HERE_IS_USER_RECORD",
    [56] = "KYR_CMD_SEND_USER_RECORD",
    [58] = "KYR_CMD_CALIBRATE",
    [59] = "KYR_CMD_SEND_STATUS_CHECKSUM",
    [60] = "KYR_CMD_SEND_CALIBRATION_DATA",
    [61] = "KYR_CMD_HERE_IS_SETUP",
    [62] = "KYR_CMD_CLEAR_USER_DATABASE",
    [63] = "KYR_CMD_REMOVE_USER_RECORD",
    [64] = "KYR_CMD_SEND_LAST_USER_RECORD",
    [65] = "KYR_CMD_HERE_IS_TIME",
    [66] = "KYR_CMD_EMIT_KEYPAD_TEST_DATA",
    [67] = "KYR_CMD_SEND_RESULTS",
    [68] = "KYR_CMD_SEND_STATUS_CRC",
    [69] = "KYR_CMD_ENTER_IDLE_MODE",
    [70] = "KYR_CMD_HERE_IS_BANK_NUMBER",
    [71] = "KYR_CMD_HERE_IS_DATA_BANK",
    [72] = "KYR_CMD_SEND_DATA_BANK",
    [73] = "KYR_CMD_ENROLL_USER",
    [74] = "KYR_CMD_VERIFY_USER_EXTERNAL",
    [75] = "KYR_CMD_SEND_TEMPLATE",
    [76] = "KYR_CMD_UPDATE_NV_RAM",
    [77] = "KYR_CMD_SEND_DATALOG",
    [78] = "KYR_CMD_SEND_SETUP",
    [79] = "KYR_CMD_OUTPUT_CONTROL",
    [80] = "KYR_CMD_HERE_IS_DISPLAY_MESSAGE",
    [81] = "KYR_CMD_VERIFY_USER_INTERNAL",
    [82] = "KYR_CMD_NEXT_MESSAGE_IS_TIME_ZONES",
    [83] = "KYR_CMD_HERE_ARE_TIME_ZONES",
    [86] = "KYR_CMD_DISPLAY_CODED_MESSAGE",
    [87] = "KYR_CMD_NEXT_MESSAGE_BELL_SCHEDULE",
    [88] = "KYR_CMD_HERE_IS_BELL_SCHEDULE",
    [90] = "KYR_CMD_SPECIAL_COMMAND",
    [92] = "KYR_CMD_SEND_INTERNAL_ERROR_LOG",
    [97] = "KYR_CMD_SEND_TIME",
    [98] = "KYR_CMD_BEEP",
    [100] = "KYR_CMD_HERE_IS_FKEY_DATA",
    [101] = "KYR_CMD_ENTER_IDLE_MODE_2",
    [102] = "KYR_CMD_SET_USER_DATA",
    [103] = "KYR_CMD_SEND_STATUS_WITH_SCAN_DATA",
    [105] = "KYR_CMD_PROGRAM_USER_SMARTCARD",
    [109] = "KYR_CMD_SEND_PREV_DATALOG",
    [111] = "KYR_CMD_SEND_OEM_CODE",
    [112] = "KYR_CMD_PRINTER_PASS_THROUGH",
    [115] = "KYR_CMD_SEND_READER_INFO",
    [116] = "KYR_CMD_SEND_EXT_USER_RECORD",
    [117] = "KYR_CMD_SET_EXT_USER_DATA",
    [118] = "KYR_CMD_ADD_USER_MESSAGE",
    [119] = "KYR_CMD_REMOVE_USER_MESSAGES",
    [120] = "KYR_CMD_HERE_IS_EXT_USER_RECORD",
    [121] = "KYR_CMD_CLEAR_USER_MESSAGES",
    [176] = "KYR_CMD_PLOVER_SETUP",
    [224] = "KYR_CMD_QUICK_ENROLL_USER",
    [225] = "KYR_CMD_ANTIPASSBACK_USER",
}

local hand_responses = {
    [36] = "KYR_RESP_HERE_ARE_TIME_ZONES",
    [48] = "KYR_RESP_HERE_IS_STATUS",
    [49] = "KYR_RESP_HERE_IS_EXT_USER_RECORD",
    [50] = "KYR_RESP_HERE_IS_USER_RECORD",
    [51] = "KYR_RESP_HERE_IS_CALIBRATION_DATA",
    [52] = "KYR_RESP_HERE_IS_STATUS_WITH_DATA",
    [53] = "KYR_RESP_HERE_ARE_RESULTS",
    [54] = "KYR_RESP_HERE_IS_DATA_BANK",
    [55] = "KYR_RESP_HERE_IS_TEMPLATE_VECTOR",
    [56] = "KYR_RESP_HERE_IS_NEXT_DATALOG",
    [57] = "KYR_RESP_HERE_IS_SETUP",
    [65] = "KYR_RESP_HERE_IS_EXT_SETUP",
    [79] = "KYR_RESP_HERE_IS_OEM_CODE",
    [83] = "KYR_RESP_HERE_IS_READER_INFO",
    [88] = "KYR_RESP_UNABLE_TO_COMPLETE",
    [97] = "KYR_RESP_HERE_IS_TIME",
}

local finger_commands = {
    [48] = "KYR_ML_CMD_SEND_STATUS_CRC", [49] = "KYR_ML_CMD_STATUS_CLEAR",
    [50] = "KYR_ML_CMD_GET_USER_BY_ID", [51] = "KYR_ML_CMD_GET_NEXT_USER",
    [52] = "KYR_ML_CMD_PUT_USER", [53] = "KYR_ML_CMD_DELETE_USER_BY_ID",
    [54] = "KYR_ML_CMD_CLEAR_USER_DB", [55] = "KYR_ML_CMD_GET_SETUP",
    [56] = "KYR_ML_CMD_PUT_SETUP", [57] = "KYR_ML_CMD_SET_IDLE_MODE",
    [58] = "KYR_ML_CMD_RESUME", [59] = "KYR_ML_CMD_GET_READER_INFO",
    [60] = "KYR_ML_CMD_GET_TIME", [61] = "KYR_ML_CMD_SET_TIME",
    [62] = "KYR_ML_CMD_ENROLL_USER", [64] = "KYR_ML_CMD_BEEPER_CTRL",
    [65] = "KYR_ML_CMD_LED_CTRL", [66] = "KYR_ML_CMD_PUT_CARD_FMT",
    [67] = "KYR_ML_CMD_DELETE_CARD_FMT", [68] = "KYR_ML_CMD_CLEAR_CARD_FMT_DB",
    [69] = "KYR_ML_CMD_GET_NEXT_CARD_FMT", [70] = "KYR_ML_CMD_SOFT_RESET",
    [71] = "KYR_ML_CMD_LOAD_ICLASS_KEY", [72] = "KYR_ML_CMD_SET_SMARTCARD_AUTO_UPDATES",
    [73] = "KYR_ML_CMD_LOAD_DESFIRE_KEY", [74] = "KYR_ML_CMD_LOAD_MIFARE_KEY",
    [75] = "KYR_ML_CMD_MIFARE_SCAN_MAD", [76] = "KYR_ML_CMD_MIFARE_GET_MAD",
    [77] = "KYR_ML_CMD_MIFARE_PUT_MAD", [126] = "KYR_ML_CMD_TEST_MSG",
}

local finger_responses = {
    [21] = "KYR_ML_RESP_NAK", [48] = "KYR_ML_RESP_HERE_IS_STATUS",
    [55] = "KYR_ML_RESP_GET_SETUP", [59] = "KYR_ML_RESP_GET_READER_INFO",
    [60] = "KYR_ML_RESP_GET_TIME",
}
-- A finger reader answers with the code of the command it answers.
for code, name in pairs(finger_commands) do
    if finger_responses[code] == nil then finger_responses[code] = name end
end

local nak_reasons = {
    [0] = "ML_NAK_NoNAK", [1] = "ML_NAK_StatusClearInvalid", [2] = "ML_NAK_WhatFieldInvalid",
    [3] = "ML_NAK_UserRecordBytesInvalid", [4] = "ML_NAK_EndOfUserRecords",
    [5] = "ML_NAK_SeqNumMismatched", [6] = "ML_NAK_UserIDInvalid", [7] = "ML_NAK_UserIDNotFound",
    [8] = "ML_NAK_SensorReadTemplateErr", [9] = "ML_NAK_SensorWriteTemplateErr",
    [10] = "ML_NAK_DBaseIsFull", [11] = "ML_NAK_SetupBytesInvalid", [12] = "ML_NAK_FPTIsBusy",
    [13] = "ML_NAK_NoIdleRecvPreviously", [14] = "ML_NAK_TimeDateParamInvalid",
    [15] = "ML_NAK_BeeperParamInvalid", [16] = "ML_NAK_LedParamInvalid",
    [17] = "ML_NAK_UnexpectedResposeCode", [18] = "ML_NAK_EthernetNotEnabled",
    [19] = "ML_NAK_CardFormatInvalid", [20] = "ML_NAK_CardFormatDBaseFull",
    [21] = "ML_NAK_CardFormatDeleteFailed", [22] = "ML_NAK_CardFormatNumMismatched",
    [23] = "ML_NAK_EndOfCardFormat", [24] = "ML_NAK_LoadIClassKeyParamInvalid",
    [25] = "ML_NAK_SetAutoUpdatesParamInvalid", [26] = "ML_NAK_IClassLoadKeyFailed",
}

-- Codes whose payload carries a secret: the setups (passwords) and the
-- smart-card keys.
local hand_secret_commands = { [61] = true }   -- KYR_CMD_HERE_IS_SETUP
local hand_secret_responses = { [57] = true }  -- KYR_RESP_HERE_IS_SETUP
local finger_secret_commands = { [56] = true, [71] = true, [73] = true, [74] = true }
local finger_secret_responses = { [55] = true }

local NAK = 21
local MAX_PAYLOAD = 4096

-- ---------------------------------------------------------------- fields

local directions = { [0] = "host to readers", [1] = "readers to host" }

local F = {
    direction = ProtoField.uint8("rdraccess.direction", "Direction", base.DEC, directions),
    kind = ProtoField.string("rdraccess.kind", "Frame kind"),
    address = ProtoField.uint8("rdraccess.address", "Address", base.DEC),
    hand_command = ProtoField.uint8("rdraccess.hand.command", "Command", base.HEX, hand_commands, 0x7F),
    hand_response = ProtoField.uint8("rdraccess.hand.response", "Response", base.HEX, hand_responses, 0x7F),
    long_length = ProtoField.bool("rdraccess.hand.long_length", "Two-byte length", 8, nil, 0x80),
    total_frags = ProtoField.uint8("rdraccess.finger.total_fragments", "Total fragments", base.DEC),
    frag_num = ProtoField.uint8("rdraccess.finger.fragment", "Fragment number", base.DEC),
    finger_command = ProtoField.uint8("rdraccess.finger.command", "Command", base.DEC, finger_commands),
    finger_response = ProtoField.uint8("rdraccess.finger.response", "Response", base.DEC, finger_responses),
    nak_command = ProtoField.uint8("rdraccess.finger.nak_command", "Refused command", base.DEC, finger_commands),
    nak_reason = ProtoField.uint8("rdraccess.finger.nak_reason", "NAK reason", base.DEC, nak_reasons),
    length = ProtoField.uint16("rdraccess.length", "Length", base.DEC),
    payload = ProtoField.bytes("rdraccess.payload", "Payload"),
    secret = ProtoField.string("rdraccess.secret", "Secret"),
    masked = ProtoField.uint16("rdraccess.masked", "Bytes masked by the capture", base.DEC),
    check = ProtoField.uint16("rdraccess.check", "Frame check", base.HEX),
    check_type = ProtoField.string("rdraccess.check.type", "Check type"),
    check_status = ProtoField.string("rdraccess.check.status", "Check status"),
    check_computed = ProtoField.uint16("rdraccess.check.computed", "Computed check", base.HEX),
    skipped = ProtoField.bytes("rdraccess.skipped", "Bytes outside a frame"),
    reassembled = ProtoField.bytes("rdraccess.reassembled", "Reassembled message"),
    reassembled_length = ProtoField.uint32("rdraccess.reassembled.length", "Reassembled length", base.DEC),
    reassembled_in = ProtoField.framenum("rdraccess.reassembled_in", "Fragments in frames"),
}
local field_list = {}
for _, f in pairs(F) do field_list[#field_list + 1] = f end
rdr.fields = field_list

local E = {
    malformed = ProtoExpert.new("rdraccess.malformed", "Malformed frame", expert.group.MALFORMED,
                                expert.severity.ERROR),
    bad_check = ProtoExpert.new("rdraccess.bad_check", "Frame check does not match", expert.group.CHECKSUM,
                                expert.severity.ERROR),
    secret = ProtoExpert.new("rdraccess.secret_payload", "Payload carries a secret", expert.group.SECURITY,
                             expert.severity.NOTE),
    nak = ProtoExpert.new("rdraccess.nak", "Negative acknowledgement", expert.group.RESPONSE_CODE,
                          expert.severity.WARN),
}
rdr.experts = { E.malformed, E.bad_check, E.secret, E.nak }

local check_choices = { { 1, "Either (the one that matches)", 0 }, { 2, "CRC-16", 1 }, { 3, "8-bit checksum", 2 } }
rdr.prefs.port = Pref.uint("TCP port", 3001, "TCP port of the line adaptor")
rdr.prefs.check = Pref.enum("Frame check", 0, "Which frame check the readers use", check_choices, false)

-- ---------------------------------------------------------------- frame checks

local crc_table = {}
for i = 0, 255 do
    local c = bit32.lshift(i, 8)
    for _ = 1, 8 do
        if bit32.band(c, 0x8000) ~= 0 then
            c = bit32.band(bit32.bxor(bit32.lshift(c, 1), 0x1021), 0xFFFF)
        else
            c = bit32.band(bit32.lshift(c, 1), 0xFFFF)
        end
    end
    crc_table[i] = c
end

-- CRC-16/XMODEM and the negated 8-bit sum of a list of byte values.
local function checks(values, first, last)
    local crc, sum = 0, 0
    for i = first, last do
        local b = values[i]
        local index = bit32.bxor(bit32.rshift(crc, 8), b)
        crc = bit32.band(bit32.bxor(bit32.lshift(crc, 8), crc_table[index]), 0xFFFF)
        sum = (sum + b) % 256
    end
    return crc, (256 - sum) % 256
end

-- ---------------------------------------------------------------- helpers

local hex_digit = {}
for i = 0, 9 do hex_digit[48 + i] = i end
for i = 0, 5 do hex_digit[65 + i] = 10 + i end

-- Reassembly state of finger messages: per stream and direction the
-- fragments seen so far, and per frame number what was reassembled in it.
local partial = {}
local reassembled = {}

function rdr.init()
    partial = {}
    reassembled = {}
end

local function in_mask(ctx, first, last)
    if ctx.mask_len == 0 then return false end
    return first < ctx.mask_off + ctx.mask_len and last >= ctx.mask_off
end

local function add_payload(ctx, tree, range, secret)
    local item = tree:add(F.payload, range)
    if secret then
        tree:add(F.secret, range, "yes")
        item:add_proto_expert_info(E.secret)
        item:append_text(" [secret]")
    end
    if ctx.mask_len > 0 and in_mask(ctx, range:offset(), range:offset() + range:len() - 1) then
        item:append_text(" [masked by the capture]")
    end
end

-- Verifies the received check against the computed ones and chooses the
-- check type. Returns the check length used.
local function check_kind(crc, sum, got_crc, got_sum, pref)
    if pref == 1 then return 2, got_crc == crc end
    if pref == 2 then return 1, got_sum == sum end
    if got_crc ~= nil and got_crc == crc then return 2, true end
    if got_sum ~= nil and got_sum == sum then return 1, true end
    return 2, false
end

local function add_check(ctx, tree, range, check_len, good, crc, sum, masked, little_endian)
    local got = little_endian and range:le_uint() or range:uint()
    tree:add(F.check_type, range, check_len == 2 and "CRC-16" or "checksum")
    local item = little_endian and tree:add_le(F.check, range, got) or tree:add(F.check, range, got)
    if masked then
        tree:add(F.check_status, range, "not verified (masked)")
        item:append_text(" [not verified: bytes masked]")
        return
    end
    tree:add(F.check_computed, range, check_len == 2 and crc or sum)
    if good then
        tree:add(F.check_status, range, "good")
        item:append_text(" [correct]")
    else
        tree:add(F.check_status, range, "bad")
        item:add_proto_expert_info(E.bad_check)
        ctx.bad = true
    end
end

local function set_info(pinfo, text)
    if pinfo.private.rdr_info == nil or pinfo.private.rdr_info == "" then
        pinfo.private.rdr_info = text
    else
        pinfo.private.rdr_info = pinfo.private.rdr_info .. ", " .. text
    end
    pinfo.cols.info:set(pinfo.private.rdr_info)
end

-- ---------------------------------------------------------------- hand frames

-- A hand frame starting at `s` (the 0x0A). Returns the bytes used, or nil and
-- the number of bytes the frame needs when the buffer ends first.
local function dissect_hand(ctx, tvb, s, tree)
    local n = tvb:len()
    if n < s + 4 then return nil, s + 4 - n end
    local code = tvb(s + 2, 1):uint()
    local hdr = (bit32.band(code, 0x80) ~= 0) and 5 or 4
    if n < s + hdr then return nil, s + hdr - n end
    local len = tvb(s + 3, 1):uint()
    if hdr == 5 then len = len + 256 * tvb(s + 4, 1):uint() end
    if not ctx.to_reader and len > MAX_PAYLOAD then
        local t = tree:add(rdr, tvb(s, hdr), "Hand frame, declared length " .. len)
        t:add(F.kind, tvb(s, 1), "hand")
        t:add(F.length, tvb(s + 3, hdr - 3), len)
        t:add_proto_expert_info(E.malformed, "Declared payload length above 4096")
        ctx.bad = true
        return hdr
    end
    local pend = s + hdr + len
    local trailer = ctx.to_reader and 1 or 0
    local lead = (ctx.to_reader and s > 0 and tvb(s - 1, 1):uint() == 0xFF) and 1 or 0
    if n < pend + 1 then return nil, pend + 1 - n end
    local values = {}
    for i = s + 1, pend - 1 do values[#values + 1] = tvb(i, 1):uint() end
    local crc, sum = checks(values, 1, #values)
    local got_crc = n >= pend + 2 and (tvb(pend, 1):uint() + 256 * tvb(pend + 1, 1):uint()) or nil
    local got_sum = tvb(pend, 1):uint()
    local pref = rdr.prefs.check
    local masked = in_mask(ctx, s, pend - 1)
    local check_len, good
    if masked and pref == 0 then
        -- Masked bytes cannot tell the check type: the trailer of a command
        -- frame can, and a CRC is assumed otherwise.
        if ctx.to_reader and n >= pend + 2 and tvb(pend + 1, 1):uint() == 0xFF and
           not (n >= pend + 3 and tvb(pend + 2, 1):uint() == 0xFF) then
            check_len = 1
        else
            check_len = 2
        end
        good = true
    else
        check_len, good = check_kind(crc, sum, got_crc, got_sum, pref)
    end
    if n < pend + check_len + trailer then return nil, pend + check_len + trailer - n end

    local total = lead + (pend + check_len + trailer - s)
    local t = tree:add(rdr, tvb(s - lead, total))
    t:add(F.direction, tvb(s, 1), ctx.to_reader and 0 or 1)
    t:add(F.kind, tvb(s, 1), "hand")
    t:add(F.address, tvb(s + 1, 1))
    local names, field, secrets = hand_commands, F.hand_command, hand_secret_commands
    if not ctx.to_reader then names, field, secrets = hand_responses, F.hand_response, hand_secret_responses end
    local base_code = bit32.band(code, 0x7F)
    if code >= 0xB0 and ctx.to_reader and hand_commands[code] then base_code = code end
    t:add(field, tvb(s + 2, 1))
    t:add(F.long_length, tvb(s + 2, 1))
    t:add(F.length, tvb(s + 3, hdr - 3), len)
    local name = names[base_code] or names[code] or string.format("code 0x%02X", code)
    if len > 0 then add_payload(ctx, t, tvb(s + hdr, len), secrets[base_code] == true) end
    add_check(ctx, t, tvb(pend, check_len), check_len, good, crc, sum, masked, true)
    if trailer == 1 and tvb(pend + check_len, 1):uint() ~= 0xFF then
        t:add_proto_expert_info(E.malformed, "Trailer byte 0xFF missing")
        ctx.bad = true
    end
    local addr = tvb(s + 1, 1):uint()
    local text
    if ctx.to_reader then
        text = string.format("Hand %d %s", addr, name)
    else
        text = string.format("Hand reply %s", name)
    end
    if len > 0 then text = text .. string.format(" (%d bytes)", len) end
    if not good and not masked then text = text .. " [bad check]" end
    t:append_text(", " .. text)
    set_info(ctx.pinfo, text)
    return total - lead
end

-- ---------------------------------------------------------------- finger frames

-- A finger frame: the binary head (`head` bytes from `s`), then ASCII hex.
-- Returns the bytes used, or nil and the bytes still needed.
local function dissect_finger(ctx, tvb, s, tree)
    local n = tvb:len()
    -- Command: 0C 0A 3E addr total frag (after the lead 0xFF);
    -- reply: 0D 0A 3E FF total frag.
    local head = 6
    if n < s + head + 4 then return nil, s + head + 4 - n end
    local values = {}
    for i = s, s + head - 1 do values[#values + 1] = tvb(i, 1):uint() end
    local bad_hex = false
    local function hex_byte(pos)
        local hi = hex_digit[tvb(pos, 1):uint()]
        local lo = hex_digit[tvb(pos + 1, 1):uint()]
        -- Bytes the capture masked are no characters of the reader's.
        if (hi == nil or lo == nil) and not in_mask(ctx, pos, pos + 1) then bad_hex = true end
        return (hi or 0) * 16 + (lo or 0)
    end
    local total_frags = tvb(s + 4, 1):uint() - 0x30
    local frag = tvb(s + 5, 1):uint() - 0x30
    local p = s + head
    local lh, ll = hex_byte(p), hex_byte(p + 2)
    values[#values + 1] = lh
    values[#values + 1] = ll
    local len = lh * 256 + ll
    local has_code = frag == 1
    local plen = len
    if has_code then plen = len - 1 end
    if plen < 0 or plen > MAX_PAYLOAD then
        local t = tree:add(rdr, tvb(s, head + 4), "Finger frame, declared length " .. len)
        t:add(F.kind, tvb(s, 1), "finger")
        t:add(F.length, tvb(p, 4), len)
        t:add_proto_expert_info(E.malformed, "Declared payload length out of range")
        ctx.bad = true
        return head + 4
    end
    local body = p + 4
    local code_pos
    if has_code then
        code_pos = body
        body = body + 2
    end
    local pend = body + 2 * plen
    local trailer = ctx.to_reader and 1 or 0
    if n < pend + 2 then return nil, pend + 2 - n end
    if has_code then values[#values + 1] = hex_byte(code_pos) end
    local first_payload = #values + 1
    for i = body, pend - 1, 2 do values[#values + 1] = hex_byte(i) end
    local crc, sum = checks(values, 1, #values)
    local got_sum = hex_byte(pend)
    local got_crc = nil
    if n >= pend + 4 then got_crc = hex_byte(pend) * 256 + hex_byte(pend + 2) end
    local masked = in_mask(ctx, s, pend - 1)
    local pref = rdr.prefs.check
    local check_len, good
    if masked and pref == 0 then
        check_len, good = 2, true
        if ctx.to_reader and n >= pend + 3 and tvb(pend + 2, 1):uint() == 0xFF then check_len = 1 end
    else
        check_len, good = check_kind(crc, sum, got_crc, got_sum, pref)
    end
    local hex_check = 2 * check_len
    if n < pend + hex_check + trailer then return nil, pend + hex_check + trailer - n end
    local lead = (ctx.to_reader and s > 0 and tvb(s - 1, 1):uint() == 0xFF) and 1 or 0
    local total = lead + (pend + hex_check + trailer - s)

    local t = tree:add(rdr, tvb(s - lead, total))
    t:add(F.direction, tvb(s, 1), ctx.to_reader and 0 or 1)
    t:add(F.kind, tvb(s, 1), "finger")
    local addr = nil
    if ctx.to_reader then
        addr = tvb(s + 3, 1):uint()
        t:add(F.address, tvb(s + 3, 1))
    end
    t:add(F.total_frags, tvb(s + 4, 1), total_frags)
    t:add(F.frag_num, tvb(s + 5, 1), frag)
    t:add(F.length, tvb(p, 4), len)
    local code = nil
    local secret = false
    local name = nil
    if has_code then
        code = values[first_payload - 1]
        if ctx.to_reader then
            t:add(F.finger_command, tvb(code_pos, 2), code)
            name = finger_commands[code]
            secret = finger_secret_commands[code] == true
        else
            t:add(F.finger_response, tvb(code_pos, 2), code)
            name = finger_responses[code]
            secret = finger_secret_responses[code] == true
        end
        name = name or string.format("code %d", code)
    end
    local payload = {}
    for i = first_payload, #values do payload[#payload + 1] = values[i] end
    if plen > 0 then
        local bytes = ByteArray.new()
        bytes:set_size(plen)
        for i = 1, plen do bytes:set_index(i - 1, payload[i]) end
        local ptvb = bytes:tvb("Finger payload")
        local item = t:add(F.payload, ptvb())
        if secret then
            t:add(F.secret, tvb(body, 2 * plen), "yes")
            item:add_proto_expert_info(E.secret)
            item:append_text(" [secret]")
        end
        if in_mask(ctx, body, pend - 1) then item:append_text(" [masked by the capture]") end
        if not ctx.to_reader and code == NAK then
            if plen >= 2 then
                t:add(F.nak_command, ptvb(0, 1))
                t:add(F.nak_reason, ptvb(1, 1))
                local reason = nak_reasons[payload[2]] or string.format("reason %d", payload[2])
                t:add_proto_expert_info(E.nak, "NAK of " .. (finger_commands[payload[1]] or tostring(payload[1])) ..
                                        ": " .. reason)
                name = "NAK " .. reason
            else
                t:add_proto_expert_info(E.malformed, "NAK without command and reason")
                ctx.bad = true
            end
        end
    end
    if bad_hex then
        t:add_proto_expert_info(E.malformed, "Character outside 0-9 and A-F in the hexadecimal part")
        ctx.bad = true
    end
    -- Check bytes: add_check reads the decoded value from a small tvb.
    local cb = ByteArray.new()
    cb:set_size(check_len)
    if check_len == 2 then
        cb:set_index(0, hex_byte(pend))
        cb:set_index(1, hex_byte(pend + 2))
    else
        cb:set_index(0, got_sum)
    end
    local ctvb = cb:tvb("Finger check")
    add_check(ctx, t, ctvb(0, check_len), check_len, good, crc, sum, masked)
    if trailer == 1 and tvb(pend + hex_check, 1):uint() ~= 0xFF then
        t:add_proto_expert_info(E.malformed, "Trailer byte 0xFF missing")
        ctx.bad = true
    end

    -- Reassembly of a message in several fragments.
    local key = ctx.stream .. (ctx.to_reader and ">" or "<")
    local number = ctx.pinfo.number
    local text
    if ctx.to_reader then
        text = string.format("Finger %d %s", addr, name or ("fragment " .. frag))
    else
        text = "Finger reply " .. (name or ("fragment " .. frag))
    end
    if total_frags > 1 or (total_frags == 0 and frag > 1) then
        text = text .. string.format(" [fragment %d/%d]", frag, total_frags)
    end
    if total_frags > 1 and good then
        if not ctx.pinfo.visited then
            if frag == 1 then partial[key] = { parts = {}, frames = {}, code = code, total = total_frags } end
            local m = partial[key]
            if m ~= nil and m.total == total_frags then
                m.parts[frag] = payload
                m.frames[frag] = number
                if frag == total_frags then
                    local all = {}
                    local complete = true
                    for i = 1, total_frags do
                        if m.parts[i] == nil then complete = false break end
                        for _, b in ipairs(m.parts[i]) do all[#all + 1] = b end
                    end
                    if complete then
                        reassembled[number] = { bytes = all, frames = m.frames, code = m.code }
                    end
                    partial[key] = nil
                end
            end
        end
        local r = reassembled[number]
        if r ~= nil and frag == total_frags then
            local bytes = ByteArray.new()
            bytes:set_size(#r.bytes)
            for i = 1, #r.bytes do bytes:set_index(i - 1, r.bytes[i]) end
            local rtvb = bytes:tvb("Reassembled finger message")
            local rt = t:add(F.reassembled, rtvb())
            rt:add(F.reassembled_length, rtvb(), #r.bytes)
            for i = 1, #r.frames do rt:add(F.reassembled_in, rtvb(), r.frames[i]) end
            text = text .. string.format(" [reassembled, %d bytes]", #r.bytes)
        end
    end
    if not good and not masked then text = text .. " [bad check]" end
    t:append_text(", " .. text)
    set_info(ctx.pinfo, text)
    return total - lead
end

-- ---------------------------------------------------------------- a buffer of line bytes

-- Where the next frame starts from `offset`: its first byte and its kind, or
-- nil when the buffer holds none (yet).
local function find_frame(tvb, offset, to_reader)
    local n = tvb:len()
    for i = offset, n - 1 do
        local b = tvb(i, 1):uint()
        if to_reader then
            if b == 0xFF and i + 1 < n then
                local c = tvb(i + 1, 1):uint()
                if c == 0x0A then return i + 1, "hand" end
                if c == 0x0C then return i + 1, "finger" end
            end
        else
            if b == 0x0D and i + 3 < n and tvb(i + 1, 1):uint() == 0x0A and tvb(i + 2, 1):uint() == 0x3E and
               tvb(i + 3, 1):uint() == 0xFF then
                return i, "finger"
            end
            if b == 0x0A and i + 1 < n and tvb(i + 1, 1):uint() == 0xFF then return i, "hand" end
        end
    end
    return nil
end

-- Whether the bytes from `offset` to the end could still grow into a frame.
local function may_start_frame(tvb, offset, to_reader)
    local n = tvb:len()
    for i = offset, n - 1 do
        local b = tvb(i, 1):uint()
        if to_reader and b == 0xFF and i == n - 1 then return i end
        if not to_reader and ((b == 0x0A and i == n - 1) or (b == 0x0D and i >= n - 3)) then return i end
    end
    return nil
end

-- Dissects every frame of `tvb` from `offset`. With `stream` set (TCP) a
-- frame cut by the end of the segment asks for more; otherwise it is flagged.
local function dissect_bytes(ctx, tvb, offset, tree, can_desegment)
    local n = tvb:len()
    while offset < n do
        local start, kind = find_frame(tvb, offset, ctx.to_reader)
        if start == nil then
            local maybe = may_start_frame(tvb, offset, ctx.to_reader)
            if maybe ~= nil and can_desegment then
                if maybe > offset then tree:add(F.skipped, tvb(offset, maybe - offset)) end
                ctx.pinfo.desegment_offset = maybe
                ctx.pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
                return n
            end
            tree:add(F.skipped, tvb(offset, n - offset))
            return n
        end
        local frame_first = start
        if ctx.to_reader then frame_first = start - 1 end
        if frame_first > offset then tree:add(F.skipped, tvb(offset, frame_first - offset)) end
        local used, need
        if kind == "hand" then
            used, need = dissect_hand(ctx, tvb, start, tree)
        else
            used, need = dissect_finger(ctx, tvb, start, tree)
        end
        if used == nil then
            if can_desegment then
                ctx.pinfo.desegment_offset = frame_first
                ctx.pinfo.desegment_len = need
                return n
            end
            local t = tree:add(rdr, tvb(frame_first, n - frame_first), "Incomplete " .. kind .. " frame")
            t:add(F.kind, tvb(start, 1), kind)
            t:add_proto_expert_info(E.malformed, "Frame ends before its check")
            set_info(ctx.pinfo, "Incomplete " .. kind .. " frame")
            return n
        end
        offset = start + used
    end
    return n
end

-- ---------------------------------------------------------------- entry points

local function new_ctx(pinfo, to_reader, stream)
    return { pinfo = pinfo, to_reader = to_reader, stream = stream, mask_off = 0, mask_len = 0, bad = false }
end

-- TCP: the host talks to the adaptor's port.
local tcp_stream_field = Field.new("tcp.stream")

function rdr.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol:set("RDRACCESS")
    pinfo.private.rdr_info = ""
    local to_reader = pinfo.dst_port == rdr.prefs.port
    local stream = tcp_stream_field()
    local ctx = new_ctx(pinfo, to_reader, "tcp" .. tostring(stream and stream.value or 0))
    return dissect_bytes(ctx, tvb, 0, tree, true)
end

-- Capture files of the library: an 8-byte header per record, then the bytes.
local capture = Proto("rdraccess_capture", "RdrAccess capture record")
local C = {
    version = ProtoField.uint8("rdraccess_capture.version", "Header version", base.DEC),
    direction = ProtoField.uint8("rdraccess_capture.direction", "Direction", base.DEC, directions),
    flags = ProtoField.uint8("rdraccess_capture.flags", "Flags", base.HEX),
    mask_offset = ProtoField.uint16("rdraccess_capture.mask_offset", "Masked from", base.DEC),
    mask_length = ProtoField.uint16("rdraccess_capture.mask_length", "Masked bytes", base.DEC),
}
capture.fields = { C.version, C.direction, C.flags, C.mask_offset, C.mask_length }

function capture.dissector(tvb, pinfo, tree)
    pinfo.cols.protocol:set("RDRACCESS")
    pinfo.private.rdr_info = ""
    if tvb:len() < 8 then
        local t = tree:add(capture, tvb(), "Capture record too short")
        t:add_proto_expert_info(E.malformed, "Capture record shorter than its header")
        return tvb:len()
    end
    local h = tree:add(capture, tvb(0, 8))
    h:add(C.version, tvb(0, 1))
    h:add(C.direction, tvb(1, 1))
    h:add(C.flags, tvb(2, 1))
    h:add(C.mask_offset, tvb(4, 2))
    h:add(C.mask_length, tvb(6, 2))
    local to_reader = tvb(1, 1):uint() == 0
    pinfo.cols.src:set(to_reader and "host" or "line")
    pinfo.cols.dst:set(to_reader and "line" or "host")
    local body = tvb(8):tvb()
    local ctx = new_ctx(pinfo, to_reader, "capture")
    ctx.mask_off = tvb(4, 2):uint()
    ctx.mask_len = tvb(6, 2):uint()
    if ctx.mask_len > 0 then tree:add(F.masked, tvb(6, 2), ctx.mask_len) end
    dissect_bytes(ctx, body, 0, tree, false)
    return tvb:len()
end

-- ---------------------------------------------------------------- registration

local registered_port = nil
local function register_port()
    local tcp = DissectorTable.get("tcp.port")
    if registered_port ~= nil then tcp:remove(registered_port, rdr) end
    tcp:add(rdr.prefs.port, rdr)
    registered_port = rdr.prefs.port
end

function rdr.prefs_changed()
    if registered_port ~= rdr.prefs.port then register_port() end
end

register_port()
DissectorTable.get("wtap_encap"):add(wtap.USER0, capture)
