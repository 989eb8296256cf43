-- Wireshark dissector for RevOro's scan packets, plain over TCP or inside
-- decrypted TLS.
--
-- Every packet starts with three little-endian 32-bit words: version, the
-- whole packet's length (header included) and type. The driver sends
-- WRITEPACKET (1) with its command as the body and the 16-byte READREQUEST
-- (2) whose fourth word is the size it asks for; the device answers NOTYET,
-- ENDOFIMAGEDATA (whose body starts with the end word) or a data block of
-- any other type.
--
-- The protocol has no magic number and devices sit on any port, often one
-- another dissector claims, so a heuristic finds it: a header whose version
-- is the preference (default 2) with a length and type that fit together.
-- Once a connection matched, all of it is decoded as RevOro, so a later
-- packet the library would refuse (a wrong version, a length below 12, a
-- body over 1 MiB) is shown with an expert-info warning instead of being
-- lost. "Decode As..." RevOro works on any TCP or TLS port as well.
--
-- Install: copy this file into Wireshark's personal plugins folder (Help >
-- About Wireshark > Folders > Personal Lua Plugins), e.g.
-- ~/.local/lib/wireshark/plugins/ on Linux, %APPDATA%\Wireshark\plugins\ on
-- Windows, or load it for one run: tshark -X lua_script:revoro.lua.

local NOTYET = 0x80000002
local ENDOFIMAGEDATA = 0x80000004
local WRITEPACKET = 1
local READREQUEST = 2
local HEADER = 12
local READ_REQUEST_SIZE = 16
local MAX_BODY = 0x100000

local revoro = Proto("revoro", "RevOro scan protocol")

local type_names = {
    [WRITEPACKET] = "WRITEPACKET",
    [READREQUEST] = "READREQUEST",
    [NOTYET] = "NOTYET",
    [ENDOFIMAGEDATA] = "ENDOFIMAGEDATA",
}

local f = {
    direction = ProtoField.string("revoro.direction", "Direction"),
    version = ProtoField.uint32("revoro.version", "Version", base.DEC),
    length = ProtoField.uint32("revoro.length", "Length", base.DEC),
    type = ProtoField.uint32("revoro.type", "Type", base.HEX, type_names),
    request_size = ProtoField.uint32("revoro.request_size", "Request size", base.DEC),
    end_word = ProtoField.uint32("revoro.end_word", "End word", base.HEX),
    body_length = ProtoField.uint32("revoro.body_length", "Body length", base.DEC),
    body = ProtoField.bytes("revoro.body", "Body"),
    unframed = ProtoField.bytes("revoro.unframed", "Unframed bytes"),
}
revoro.fields = { f.direction, f.version, f.length, f.type, f.request_size, f.end_word, f.body_length,
                  f.body, f.unframed }

local e = {
    version = ProtoExpert.new("revoro.version_mismatch", "Version other than the expected one",
                              expert.group.PROTOCOL, expert.severity.WARN),
    short = ProtoExpert.new("revoro.length_below_header", "Length below 12",
                            expert.group.MALFORMED, expert.severity.WARN),
    oversize = ProtoExpert.new("revoro.body_over_limit", "Body over 1 MiB",
                               expert.group.PROTOCOL, expert.severity.WARN),
    request_length = ProtoExpert.new("revoro.request_length", "READREQUEST whose length is not 16",
                                     expert.group.MALFORMED, expert.severity.WARN),
    notyet_body = ProtoExpert.new("revoro.notyet_body", "NOTYET announcing a body",
                                  expert.group.PROTOCOL, expert.severity.WARN),
    end_word = ProtoExpert.new("revoro.end_word_short", "End of image with fewer than 4 body bytes",
                               expert.group.PROTOCOL, expert.severity.NOTE),
    unframed = ProtoExpert.new("revoro.unframed", "Bytes after a header that cannot be framed",
                               expert.group.MALFORMED, expert.severity.WARN),
}
revoro.experts = { e.version, e.short, e.oversize, e.request_length, e.notyet_body, e.end_word, e.unframed }

revoro.prefs.version = Pref.uint("Protocol version", 2,
    "The version the driver stamps into its packets and requires of the device's (nVersion)")

-- Per connection, decided once: which endpoint is the driver, and in
-- which frame each direction lost its framing. Keyed by both endpoints so
-- either direction finds it.
local connections = {}

local function endpoint(address, port)
    return tostring(address) .. ":" .. tostring(port)
end

local function connection_key(pinfo)
    local a, b = endpoint(pinfo.src, pinfo.src_port), endpoint(pinfo.dst, pinfo.dst_port)
    if a < b then return a .. " " .. b end
    return b .. " " .. a
end

local function sender_is_driver(pinfo, first_type, first_length)
    local key = connection_key(pinfo)
    local c = connections[key]
    if c == nil then
        -- The driver speaks first; a capture begun mid-scan is judged by
        -- what the first packet seen can only be.
        local driver_sent = first_type == WRITEPACKET or
                            (first_type == READREQUEST and first_length == READ_REQUEST_SIZE)
        c = { driver = driver_sent and endpoint(pinfo.src, pinfo.src_port) or endpoint(pinfo.dst, pinfo.dst_port),
              unframed_since = {} }
        connections[key] = c
    end
    return c.driver == endpoint(pinfo.src, pinfo.src_port)
end

-- The frame from which on the sender's bytes cannot be framed, or nil.
local function unframed_since(pinfo)
    local c = connections[connection_key(pinfo)]
    return c and c.unframed_since[endpoint(pinfo.src, pinfo.src_port)]
end

local function mark_unframed(pinfo)
    local c = connections[connection_key(pinfo)]
    local sender = endpoint(pinfo.src, pinfo.src_port)
    if c.unframed_since[sender] == nil then c.unframed_since[sender] = pinfo.number end
end

-- Whether a header can start a RevOro connection.
local function plausible(version, length, ptype)
    if version ~= revoro.prefs.version then return false end
    if ptype == READREQUEST then return length == READ_REQUEST_SIZE end
    if ptype == NOTYET then return length == HEADER end
    return length >= HEADER and length - HEADER <= MAX_BODY
end

local function word(tvb, offset)
    return tvb(offset, 4):le_uint()
end

-- Dissects the packet at `offset`. Returns the bytes it took, or, when the
-- packet is not all there yet, nil and the bytes still missing.
local function dissect_packet(tvb, offset, pinfo, tree, summaries)
    local available = tvb:len() - offset
    if available < HEADER then return nil, HEADER - available end
    local version, length, ptype = word(tvb, offset), word(tvb, offset + 4), word(tvb, offset + 8)
    local from_driver = sender_is_driver(pinfo, ptype, length)
    local expected = revoro.prefs.version

    -- What a reader takes: NOTYET is a bare header; a length below 12, or
    -- a device's body over the limit, ends the framing of that direction,
    -- as ND_Read reads nothing more after it (and so nothing is waited for).
    local size, unframed = length, false
    if ptype == NOTYET and not from_driver then
        size = HEADER
    elseif length < HEADER or (not from_driver and length - HEADER > MAX_BODY) then
        size, unframed = HEADER, true
    end
    if available < size then return nil, size - available end

    local name = type_names[ptype]
    local label
    if from_driver then
        label = name or string.format("type 0x%x", ptype)
    elseif ptype == NOTYET or ptype == ENDOFIMAGEDATA then
        label = name
    else
        label = "data block"
    end

    local item = tree:add(revoro, tvb(offset, size))
    item:add(f.direction, from_driver and "driver to device" or "device to driver"):set_generated()
    local version_item = item:add_le(f.version, tvb(offset, 4))
    local length_item = item:add_le(f.length, tvb(offset + 4, 4))
    item:add_le(f.type, tvb(offset + 8, 4))

    local summary = label
    local body_length = size - HEADER
    if version ~= expected and not (ptype == NOTYET and not from_driver) then
        version_item:add_proto_expert_info(e.version,
            string.format("Version %d, not the expected %d: ND_Read refuses the packet", version, expected))
    end
    if length < HEADER then
        length_item:add_proto_expert_info(e.short,
            string.format("Length %d is below the 12-byte header: the body length wraps, ND_Read refuses it", length))
    elseif not from_driver and ptype ~= NOTYET and length - HEADER > MAX_BODY then
        length_item:add_proto_expert_info(e.oversize,
            string.format("Body of %d bytes is over the 1 MiB (1048576 bytes) a reader accepts: ND_Read refuses it",
                          length - HEADER))
    end

    if from_driver and ptype == READREQUEST and length == READ_REQUEST_SIZE then
        local request = word(tvb, offset + 12)
        item:add_le(f.request_size, tvb(offset + 12, 4))
        item:set_text(string.format("RevOro READSCLPACKET, READREQUEST, request size %d", request))
        summary = string.format("READREQUEST %d", request)
    elseif not from_driver and ptype == NOTYET then
        item:set_text("RevOro NOTYET")
        if length ~= HEADER then
            length_item:add_proto_expert_info(e.notyet_body,
                string.format("NOTYET of length %d: a reader reads no body after it, so %d bytes stay unread",
                              length, length >= HEADER and length - HEADER or 0))
        end
        body_length = 0
    else
        if from_driver and ptype == READREQUEST then
            length_item:add_proto_expert_info(e.request_length,
                string.format("READREQUEST of length %d, not 16", length))
        end
        if not unframed then
            item:add(f.body_length, body_length):set_generated()
            if body_length > 0 then item:add(f.body, tvb(offset + HEADER, body_length)) end
        end
        if not from_driver and ptype == ENDOFIMAGEDATA and not unframed then
            local bytes = math.min(body_length, 4)
            local word_value = 0
            for i = bytes - 1, 0, -1 do
                word_value = word_value * 256 + tvb(offset + HEADER + i, 1):uint()
            end
            if bytes > 0 then
                item:add_le(f.end_word, tvb(offset + HEADER, bytes), word_value)
            end
            if bytes < 4 then
                item:add_proto_expert_info(e.end_word,
                    string.format("End of image with a body of %d byte(s): the end word has only those", bytes))
            end
            summary = string.format("ENDOFIMAGEDATA end word 0x%08x", word_value)
            item:set_text(string.format("RevOro ENDOFIMAGEDATA, end word 0x%08x, body %d bytes", word_value, body_length))
        elseif unframed then
            local what = from_driver and label or string.format("%s type %d", label, ptype)
            summary = string.format("%s, length %d", what, length)
            item:set_text(string.format("RevOro %s, length %d: cannot be framed", what, length))
        elseif from_driver then
            summary = string.format("%s %d bytes", label, body_length)
            item:set_text(string.format("RevOro %s, body %d bytes", label, body_length))
        else
            summary = string.format("data block type %d, %d bytes", ptype, body_length)
            item:set_text(string.format("RevOro data block, type %d, body %d bytes", ptype, body_length))
        end
    end
    if version ~= expected and not (ptype == NOTYET and not from_driver) then
        summary = summary .. string.format(" [version %d]", version)
    end
    summaries[#summaries + 1] = summary

    if unframed then
        mark_unframed(pinfo)
        local rest = tvb:len() - offset - HEADER
        if rest > 0 then
            local u = tree:add(f.unframed, tvb(offset + HEADER, rest))
            u:add_proto_expert_info(e.unframed,
                "The header's length cannot frame a body: ND_Read stops here, the rest is not decoded")
        end
        return tvb:len() - offset
    end
    return size
end

-- Bytes after a header that could not be framed, in a later frame.
local function dissect_unframed(tvb, pinfo, tree, since)
    local u = tree:add(revoro, tvb())
    u:set_text(string.format("RevOro, unframed %d bytes", tvb:len()))
    u:add(f.unframed, tvb()):add_proto_expert_info(e.unframed,
        string.format("After the header in frame %d that could not be framed: not decoded", since))
    pinfo.cols.protocol = "RevOro"
    pinfo.cols.info = string.format("unframed %d bytes", tvb:len())
    return tvb:len()
end

function revoro.dissector(tvb, pinfo, tree)
    local since = unframed_since(pinfo)
    if since ~= nil and since < pinfo.number then return dissect_unframed(tvb, pinfo, tree, since) end
    local offset, summaries = 0, {}
    while offset < tvb:len() do
        local taken, missing = dissect_packet(tvb, offset, pinfo, tree, summaries)
        if taken == nil then
            pinfo.desegment_offset = offset
            pinfo.desegment_len = missing
            break
        end
        offset = offset + taken
    end
    if #summaries > 0 then
        pinfo.cols.protocol = "RevOro"
        pinfo.cols.info = table.concat(summaries, ", ")
    end
    return tvb:len()
end

local function starts_revoro(tvb)
    if tvb:len() < HEADER then return false end
    return plausible(word(tvb, 0), word(tvb, 4), word(tvb, 8))
end

-- Over TCP the connection is handed to the dissector from then on.
local function heuristic_tcp(tvb, pinfo, tree)
    if not starts_revoro(tvb) then return false end
    pinfo.conversation = revoro
    revoro.dissector(tvb, pinfo, tree)
    return true
end

-- Inside TLS the records keep going through TLS, so the connection is
-- remembered here: once matched, every later record is RevOro's too.
local function heuristic_tls(tvb, pinfo, tree)
    local key = connection_key(pinfo)
    if connections[key] == nil and not starts_revoro(tvb) then return false end
    revoro.dissector(tvb, pinfo, tree)
    return true
end

revoro:register_heuristic("tcp", heuristic_tcp)
revoro:register_heuristic("tls", heuristic_tls)
DissectorTable.get("tcp.port"):add_for_decode_as(revoro)
DissectorTable.get("tls.port"):add_for_decode_as(revoro)

function revoro.init()
    connections = {}
end
