-- Wireshark dissector for the Brivet protocol (client <-> device server over TCP).
--
-- Every frame is an 8-byte header (source, source channel, destination,
-- destination channel, big-endian data length, frame type, reserved) and a
-- body padded to a multiple of 4 bytes. Frames are reassembled across TCP
-- segments with dissect_tcp_pdus.
--
-- Use:  tshark -X lua_script:brivet.lua -r capture.pcap
-- or copy the file into Wireshark's personal plugins folder. Port 7000 is
-- Brivet (preference brivet.tcp_port); on other ports a heuristic on the frame
-- header finds it ("brivet_tcp" in Enabled Protocols), and "Decode As" TCP
-- port ... Brivet does it by hand.
--
-- Bus frames go on to Wireshark's CAN dissector (so to ISO 15765 and UDS as
-- configured there), transport messages of the USDT service to UDS; the
-- preference brivet.payloads turns that off.

local brivet = Proto("brivet", "Brivet Protocol")

local frame_types = {
    [0] = "none", [1] = "command", [2] = "response", [3] = "data",
    [4] = "event", [5] = "misc", [6] = "text",
}

local node_types = {
    [1] = "channel", [2] = "server", [3] = "client", [0x10] = "scheduler",
    [0x21] = "programs", [0x22] = "USDT", [0x23] = "bus load", [0x26] = "responders",
}

-- Command names per destination code.
local commands = {
    [2] = {
        [0x03] = "server configuration", [0x06] = "CMD_GET_TIME", [0x09] = "CMD_BCAST_ON",
        [0x0A] = "CMD_BCAST_OFF", [0x0B] = "CMD_SET_TIME", [0x50] = "server registration",
        [0x51] = "CMD_SERVER_SET_SORT", [0x52] = "CMD_SERVER_SET_OPT",
    },
    [1] = {
        [0x01] = "CMD_INIT", [0x04] = "CMD_EVENT_ENABLE", [0x05] = "CMD_EVENT_DISABLE",
        [0x40] = "CMD_CARD_SET_SPEED", [0x41] = "CMD_CARD_GET_SPEED", [0x45] = "CMD_CARD_TX_LOOP_ON",
        [0x46] = "CMD_CARD_TX_LOOP_OFF", [0x47] = "CMD_CARD_IOCTL", [0x48] = "CMD_CARD_ADD_FILTER",
        [0x49] = "CMD_CARD_MODIFY_FILTER", [0x4B] = "CMD_CARD_SET_DEFAULT_FILTER",
        [0x4D] = "CMD_CARD_SET_FILTER_MODE", [0x4F] = "CMD_CARD_GET_EVNAMES", [0x50] = "CMD_CARD_GET_SPEEDS",
    },
    [0x10] = {
        [0x01] = "CMD_INIT", [0x70] = "CMD_SCHED_TX", [0x71] = "CMD_SCHED_KILL_TX",
        [0x72] = "CMD_SCHED_MSG_REPLACE",
    },
    [0x21] = {
        [0x90] = "CMD_PGM_DESC", [0x91] = "CMD_PGM_UPLOAD", [0x92] = "CMD_PGM_DELETE",
        [0x94] = "CMD_PGM_START", [0x95] = "CMD_PGM_STOP", [0x97] = "CMD_PGM_OPTIONS",
    },
    [0x22] = { [0xB0] = "CMD_USDT_REGISTER" },
    [0x23] = { [0xA0] = "CMD_BLM_SET_MODE", [0xA3] = "CMD_BLM_GET_STATS" },
    [0x26] = { [0xB0] = "CMD_MSGRESP_ADD", [0xB1] = "CMD_MSGRESP_GET", [0xB2] = "CMD_MSGRESP_MODIFY" },
}

local return_codes = {
    [0] = "OK", [1] = "unknown error", [2] = "unrecognized command", [3] = "unsupported",
    [4] = "invalid channel specified", [5] = "invalid destination specified", [6] = "invalid parameter(s)",
    [7] = "invalid message", [8] = "invalid length field", [9] = "transmit failed", [10] = "receive failed",
    [11] = "authorization failed", [12] = "memory allocation error", [13] = "timed out", [14] = "unavailable",
    [15] = "buffer full", [16] = "no such job", [17] = "not enough room on disk",
}

local f = brivet.fields
f.src = ProtoField.uint8("brivet.src", "Source", base.HEX, node_types)
f.src_channel = ProtoField.uint8("brivet.src_channel", "Source channel", base.DEC)
f.dst = ProtoField.uint8("brivet.dst", "Destination", base.HEX, node_types)
f.dst_channel = ProtoField.uint8("brivet.dst_channel", "Destination channel", base.DEC)
f.length = ProtoField.uint16("brivet.length", "Data length", base.DEC)
f.type = ProtoField.uint8("brivet.type", "Frame type", base.DEC, frame_types)
f.reserved = ProtoField.uint8("brivet.reserved", "Reserved", base.HEX)
f.padding = ProtoField.bytes("brivet.padding", "Padding")

f.cmd = ProtoField.uint8("brivet.cmd", "Command id", base.HEX)
f.cmd_name = ProtoField.string("brivet.cmd_name", "Command")
f.context = ProtoField.uint8("brivet.context", "Context", base.DEC)
f.cmd_data = ProtoField.bytes("brivet.cmd_data", "Command data")
f.rc = ProtoField.uint32("brivet.rc", "Return code", base.DEC)
f.rc_text = ProtoField.string("brivet.rc_text", "Return code text")
f.resp_data = ProtoField.bytes("brivet.resp_data", "Response data")

f.event = ProtoField.uint8("brivet.event", "Event id", base.DEC)
f.timestamp = ProtoField.uint32("brivet.timestamp", "Timestamp", base.DEC)
f.event_data = ProtoField.bytes("brivet.event_data", "Event data")

f.hdr_len = ProtoField.uint8("brivet.data.header_length", "Header length", base.DEC)
f.hdr_bits = ProtoField.uint8("brivet.data.header_bits", "Header bits", base.DEC)
f.data_len = ProtoField.uint16("brivet.data.data_length", "Data length", base.DEC)
f.extra_len = ProtoField.uint8("brivet.data.extra_length", "Extra length", base.DEC)
f.mode = ProtoField.uint8("brivet.data.mode", "Mode", base.HEX)
f.priority = ProtoField.uint8("brivet.data.priority", "Priority", base.DEC)
f.err_status = ProtoField.uint8("brivet.data.error_status", "Error status", base.HEX)
f.msg_header = ProtoField.bytes("brivet.data.header", "Message header")
f.msg_data = ProtoField.bytes("brivet.data.data", "Message data")
f.msg_extra = ProtoField.bytes("brivet.data.extra", "Extra data")

f.misc = ProtoField.bytes("brivet.misc", "Data")
f.text = ProtoField.stringz("brivet.text", "Text")

local ef_truncated = ProtoExpert.new("brivet.truncated", "Body shorter than its fields",
    expert.group.MALFORMED, expert.severity.ERROR)
brivet.experts = { ef_truncated }

brivet.prefs.tcp_port = Pref.uint("TCP port", 7000, "TCP port of the device server")
brivet.prefs.payloads = Pref.bool("Dissect payloads", true,
    "Hand bus frames to Wireshark's CAN dissector and transport messages to its UDS dissector")

-- Wireshark's own dissectors for what the frames carry; absent ones are skipped.
local function find_dissector(name)
    local ok, d = pcall(Dissector.get, name)
    return ok and d or nil
end
local can_dissector = find_dissector("can-hostendian")
local canfd_dissector = find_dissector("canfd")
local uds_dissector = find_dissector("uds")

-- The CAN dissectors read a SocketCAN frame: identifier with flags in host
-- byte order, length, flags, two reserved bytes, the data padded to 8 or 64
-- bytes.
local CAN_EFF_FLAG = 0x80000000
local CANFD_FDF = 0x04
local little_endian_host = Struct.pack("=I4", 1):byte(1) == 1

-- The identifier model of the brivet tool: a 2-byte header holds an 11-bit
-- identifier (7E0), a 4-byte header a 29-bit one (000007E0), as candump writes
-- 3 and 8 hex digits; header bits of 29 also mark an extended frame. A 2-byte
-- header above 7FF or a header beyond 29 bits is no CAN identifier (nil).
local function can_identifier(tvb, h, bits)
    local id = tvb(24, h):uint()
    if id > 0x1FFFFFFF then return nil end
    if h == 4 or bits == 29 then return bit32.bor(id, CAN_EFF_FLAG) end
    if id > 0x7FF then return nil end
    return id
end

local function socketcan_frame(id, data, fd, little)
    local room = fd and 64 or 8
    local head = Struct.pack((little and "<" or ">") .. "I4BBBB", id, data:len(), fd and CANFD_FDF or 0, 0, 0)
    local frame = ByteArray.new(Struct.tohex(head))
    frame:append(data)
    if data:len() < room then frame:append(ByteArray.new(string.rep("00", room - data:len()))) end
    return frame
end

-- The Info column in one line; UDS lines its text up in columns, one space
-- each is enough here.
local function info_text(pinfo)
    return (tostring(pinfo.cols.info):gsub("%s+", " "):gsub(" $", ""))
end

-- Hands the payload of a data frame on: a transport message (to or from the
-- USDT service) to UDS, a bus frame with a 2- or 4-byte header to CAN (CAN FD
-- above 8 data bytes). Returns the text the dissector put in the Info column.
local function dissect_payload(tvb, pinfo, tree, src, dst, h, bits, d)
    if not brivet.prefs.payloads or d == 0 then return nil end
    local data = tvb(24 + h, d)
    local before = info_text(pinfo)
    if src == 0x22 or dst == 0x22 then
        if not uds_dissector then return nil end
        uds_dissector:call(data:tvb(), pinfo, tree)
    elseif (src == 1 or dst == 1) and (h == 2 or h == 4) and d <= 64 then
        local id = can_identifier(tvb, h, bits)
        if not id then return nil end
        local fd = d > 8
        local d_fn = fd and canfd_dissector or can_dissector
        if not d_fn then return nil end
        local frame = socketcan_frame(id, data:bytes(), fd, little_endian_host)
        d_fn:call(frame:tvb(fd and "CAN FD frame" or "CAN frame"), pinfo, tree)
    else
        return nil
    end
    local after = info_text(pinfo)
    if after ~= before and after ~= "" then return after end
    return nil
end

local function command_name(dest, id)
    local names = commands[dest]
    return (names and names[id]) or string.format("command 0x%02X", id)
end

local function frame_len(tvb, pinfo, offset)
    local length = tvb(offset + 4, 2):uint()
    return 8 + bit32.band(length + 3, bit32.bnot(3))
end

local function dissect_body(tvb, pinfo, root, tree, ftype, src, dst, len)
    local info
    if ftype == 1 then
        if len < 4 then return "command (short)" end
        local id = tvb(8, 1):uint()
        local name = command_name(dst, id)
        tree:add(f.cmd, tvb(8, 1))
        tree:add(f.cmd_name, tvb(8, 1), name)
        tree:add(f.context, tvb(9, 1))
        if len > 4 then tree:add(f.cmd_data, tvb(12, len - 4)) end
        info = string.format("%s ctx=%d", name, tvb(9, 1):uint())
    elseif ftype == 2 then
        if len < 8 then return "response (short)" end
        local id = tvb(8, 1):uint()
        local name = command_name(src, id)
        local rc = tvb(12, 4):uint()
        tree:add(f.cmd, tvb(8, 1))
        tree:add(f.cmd_name, tvb(8, 1), name)
        tree:add(f.context, tvb(9, 1))
        tree:add(f.rc, tvb(12, 4))
        tree:add(f.rc_text, tvb(12, 4), return_codes[rc] or "")
        if len > 8 then tree:add(f.resp_data, tvb(16, len - 8)) end
        info = string.format("%s ctx=%d rc=%d", name, tvb(9, 1):uint(), rc)
        if return_codes[rc] and rc ~= 0 then info = info .. " (" .. return_codes[rc] .. ")" end
    elseif ftype == 3 then
        if len < 16 then return "data (short)" end
        local h, d, e = tvb(8, 1):uint(), tvb(10, 2):uint(), tvb(12, 1):uint()
        tree:add(f.hdr_len, tvb(8, 1))
        tree:add(f.hdr_bits, tvb(9, 1))
        tree:add(f.data_len, tvb(10, 2))
        tree:add(f.extra_len, tvb(12, 1))
        tree:add(f.mode, tvb(13, 1))
        tree:add(f.priority, tvb(14, 1))
        tree:add(f.err_status, tvb(15, 1))
        tree:add(f.timestamp, tvb(16, 4))
        tree:add(f.context, tvb(20, 1))
        if 16 + h + d + e > len then
            tree:add_proto_expert_info(ef_truncated)
            return "data (lengths beyond body)"
        end
        local o = 24
        if h > 0 then tree:add(f.msg_header, tvb(o, h)) end
        o = o + h
        if d > 0 then tree:add(f.msg_data, tvb(o, d)) end
        o = o + d
        if e > 0 then tree:add(f.msg_extra, tvb(o, e)) end
        local id = h > 0 and tvb(24, h):bytes():tohex() or ""
        info = string.format("data %s [%d]", id, d)
        local inner = dissect_payload(tvb, pinfo, root, src, dst, h, tvb(9, 1):uint(), d)
        if inner then info = info .. ": " .. inner end
    elseif ftype == 4 then
        if len < 8 then return "event (short)" end
        tree:add(f.event, tvb(8, 1))
        tree:add(f.context, tvb(9, 1))
        tree:add(f.timestamp, tvb(12, 4))
        if len > 8 then tree:add(f.event_data, tvb(16, len - 8)) end
        info = string.format("event %d", tvb(8, 1):uint())
    elseif ftype == 5 then
        if len > 0 then tree:add(f.misc, tvb(8, len)) end
        info = string.format("misc [%d]", len)
    elseif ftype == 6 then
        if len > 0 then tree:add(f.text, tvb(8, len)) end
        info = "text"
    else
        info = string.format("type %d", ftype)
    end
    return info
end

local function dissect_frame(tvb, pinfo, tree)
    local len = tvb(4, 2):uint()
    local ftype = tvb(6, 1):uint()
    local src, dst = tvb(0, 1):uint(), tvb(2, 1):uint()
    local sub = tree:add(brivet, tvb(), "Brivet " .. (frame_types[ftype] or "frame"))
    sub:add(f.src, tvb(0, 1))
    sub:add(f.src_channel, tvb(1, 1))
    sub:add(f.dst, tvb(2, 1))
    sub:add(f.dst_channel, tvb(3, 1))
    sub:add(f.length, tvb(4, 2))
    sub:add(f.type, tvb(6, 1))
    sub:add(f.reserved, tvb(7, 1))
    local prev = tostring(pinfo.cols.info)
    local info = dissect_body(tvb, pinfo, tree, sub, ftype, src, dst, len)
    if tvb:len() > 8 + len then sub:add(f.padding, tvb(8 + len, tvb:len() - 8 - len)) end
    pinfo.cols.protocol = "Brivet"
    local entry = string.format("%d.%d > %d.%d %s", src, tvb(1, 1):uint(), dst, tvb(3, 1):uint(), info)
    if prev ~= "" and pinfo.private.brivet_seen == "1" then
        -- CAN or UDS of this frame may have replaced the column meanwhile
        pinfo.cols.info:set(prev .. " | " .. entry)
    else
        pinfo.cols.info:set(entry)
        pinfo.private.brivet_seen = "1"
    end
    return tvb:len()
end

function brivet.dissector(tvb, pinfo, tree)
    dissect_tcp_pdus(tvb, tree, 8, frame_len, dissect_frame, true)
    return tvb:len()
end

-- Smallest body of each frame type that carries its fixed fields.
local min_body = { [1] = 4, [2] = 8, [3] = 16, [4] = 8, [5] = 0, [6] = 0 }

-- Whether a TCP segment starts with a plausible Brivet header: a known frame
-- type, known node types at both ends, a body that fits the frame buffer and
-- holds the type's fixed fields, and for a data frame payload lengths that fit.
local function looks_like_brivet(tvb)
    if tvb:len() < 8 then return false end
    local ftype, len = tvb(6, 1):uint(), tvb(4, 2):uint()
    if not min_body[ftype] or len < min_body[ftype] or len > 7184 then return false end
    if not node_types[tvb(0, 1):uint()] or not node_types[tvb(2, 1):uint()] then return false end
    if tvb(7, 1):uint() ~= 0 then return false end
    if ftype == 3 and tvb:len() >= 8 + 16 then
        local h, d, e = tvb(8, 1):uint(), tvb(10, 2):uint(), tvb(12, 1):uint()
        if 16 + h + d + e > len then return false end
    end
    return true
end

-- Found on any port: the first segment of a connection that looks like a
-- frame makes the whole conversation Brivet.
local function heuristic(tvb, pinfo, tree)
    if not looks_like_brivet(tvb) then return false end
    pinfo.conversation = brivet
    brivet.dissector(tvb, pinfo, tree)
    return true
end
brivet:register_heuristic("tcp", heuristic)
DissectorTable.get("tcp.port"):add_for_decode_as(brivet)

local current_port = 0
local function register_port()
    local tcp = DissectorTable.get("tcp.port")
    if current_port ~= 0 then tcp:remove(current_port, brivet) end
    current_port = brivet.prefs.tcp_port
    if current_port ~= 0 then tcp:add(current_port, brivet) end
end

function brivet.prefs_changed()
    register_port()
end

register_port()
