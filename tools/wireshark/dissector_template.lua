-- Wireshark dissector for the byte stream a probe sends to its publish server.
--
-- The stream opens with the init record (int 2000, code 100, ...) and the J2EE
-- (101) or standalone (107) init record, then carries packets: a packet header
-- (code 0, record count, 0x7F7F) followed by that many event records. Records
-- carry no length: each is read field by field from the layout of its code and
-- must end with the 0x7F7F terminator. A text the probe left out (a null text
-- writes nothing) can stand only in a record's closing run of texts: as the
-- publish receiver does, a record is first read with every text present, then
-- with its last text absent, the last two, and so on.
--
-- Records may cross TCP segments: the dissector asks TCP for the missing bytes.
-- A capture that starts inside a stream is read from the first packet header
-- that the records after it confirm.
-- The layout tables below are generated (tools/wireshark/gen_dissector) from the
-- table that is checked against the publish receiver's decoder.
--
-- Use: wireshark -X lua_script:orvprobe.lua capture.pcap, or copy the file to
-- ~/.local/lib/wireshark/plugins/. A stream whose start is in the capture is
-- found by itself; otherwise use Decode As (TCP port -> ORVPROBE), or
-- tshark -d tcp.port==PORT,orvprobe.

local proto = Proto("orvprobe", "Orvela probe stream")

--@LAYOUTS@

local PF_KIND = ProtoField.string("orvprobe.kind", "Record kind")
local PF_OFFSET = ProtoField.uint64("orvprobe.offset", "Stream offset")
local PF_SIZE = ProtoField.uint32("orvprobe.size", "Record size")
local PF_PACKET = ProtoField.uint32("orvprobe.packet", "Packet number")
local PF_ABSENT = ProtoField.string("orvprobe.absent", "Absent text")
local PF_UNDECODED = ProtoField.bytes("orvprobe.undecoded", "Undecoded bytes")
local PF_TIME = ProtoField.absolute_time("orvprobe.time", "Time", base.UTC)

local fields = { PF_KIND, PF_OFFSET, PF_SIZE, PF_PACKET, PF_ABSENT, PF_UNDECODED, PF_TIME }
for _, pf in pairs(PF) do fields[#fields + 1] = pf end
proto.fields = fields

local EX_BAD = ProtoExpert.new("orvprobe.bad_record", "Record does not decode",
                               expert.group.MALFORMED, expert.severity.ERROR)
local EX_MIDSTREAM = ProtoExpert.new("orvprobe.midstream",
                                     "The capture starts inside the stream: records are read from the first packet header on",
                                     expert.group.SEQUENCE, expert.severity.NOTE)
proto.experts = { EX_BAD, EX_MIDSTREAM }

local MAX_RECORD = 16 * 1024 * 1024
local TERMINATOR = 0x7F7F
local WIDTH = { B = 1, H = 2, I = 4, T = 4, D = 4, L = 8 }

-- Per field, what reading and showing a record would otherwise look up each
-- time: its width, its ProtoField, whether it is a text, and whether its value
-- is needed (checked, counting entries, giving a length or the record's time).
local USED_VALUES = { timeSec = true, timeUSec = true, timeMillis = true, recordCount = true }
local function each_field(list, fn)
  for _, f in ipairs(list) do
    fn(f)
    if f.entries then each_field(f.entries, fn) end
  end
end
local function each_layout_field(fn)
  for _, l in ipairs(INIT_LAYOUTS) do each_field(l.fields, fn) end
  for _, l in pairs(SECOND_INIT_LAYOUTS) do each_field(l.fields, fn) end
  each_field(HEADER_LAYOUT.fields, fn)
  for _, list in pairs(EVENT_LAYOUTS) do
    for _, l in ipairs(list) do each_field(l.fields, fn) end
  end
end
each_layout_field(function(f) if f.rawfrom then USED_VALUES[f.rawfrom] = true end end)
each_layout_field(function(f)
  f.w = WIDTH[f.t]
  f.pfo = PF[f.pf]
  f.text = f.t == "S" or f.t == "O"
  f.keep = (f.eq or f.le or f.ge or f.entries or USED_VALUES[f.n]) and true or false
end)

local f_tcp_stream = Field.new("tcp.stream")

-- Per TCP stream: where the next record stands. On the first pass the state
-- runs along with the stream, and each call keeps the state it started from
-- and which reading each record got; later passes (tshark -2, clicking a
-- packet) get the same frame's bytes cut differently by TCP (the reassembled
-- records up to where the first pass stopped, then the start of a record that
-- a later frame completes) and read from the kept state and readings.
local streams = {}   -- tcp stream -> running state
local frames = {}    -- frame number -> { {len, used, head, state}, ... } one per first-pass call
local readings = {}  -- tcp stream -> { [stream offset] = {layout, budget} }

function proto.init()
  streams = {}
  frames = {}
  readings = {}
end

local function copy_state(s)
  return { slot = s.slot, left = s.left, count = s.count, packets = s.packets,
           consumed = s.consumed, failed = s.failed, guessed = s.guessed }
end

local function looks_like_init(tvb, off, avail)
  return avail >= 5 and tvb(off, 4):uint() == 2000 and tvb(off + 4, 1):uint() == 100
end

-- True when `k` more bytes stand at r.pos; otherwise sets r.status ("more"
-- with the bytes needed, or "error" past the record size limit).
local function need(r, avail, k)
  if k > MAX_RECORD or r.pos > MAX_RECORD - k then
    r.status, r.errpos = "error", r.pos
    r.err = "record longer than the limit of " .. MAX_RECORD .. " bytes"
    return false
  end
  if r.pos + k > avail then
    r.status, r.need = "more", r.pos + k
    return false
  end
  return true
end

-- Reads one layout's fields into r (one reading: `r.budget` closing texts
-- present). Each field read is kept as three slots of r.it (field, offset,
-- length), with r.name for array entries and r.abs for texts left out made
-- only when needed: tables per field cost more than the reading itself.
local function read_fields(tvb, base, avail, list, r, suffix)
  for i = 1, #list do
    local f = list[i]
    local t, w = f.t, f.w
    local at = r.pos
    if t == "O" and r.budget <= 0 then
      -- Nothing on the wire.
      local n = r.n
      r.it[n + 1], r.it[n + 2], r.it[n + 3] = f, at, 0
      r.n = n + 3
      r.abs = r.abs or {}
      r.abs[n] = true
      if suffix then r.name = r.name or {}; r.name[n] = f.n .. suffix end
    elseif w then
      if at + w > avail or at > MAX_RECORD - 8 then
        if not need(r, avail, w) then return end
      end
      r.pos = at + w
      local n = r.n
      r.it[n + 1], r.it[n + 2], r.it[n + 3] = f, at, w
      r.n = n + 3
      if suffix then r.name = r.name or {}; r.name[n] = f.n .. suffix end
      -- Only the values something depends on are read here.
      if f.keep then
        local v
        if t == "I" or t == "T" then v = tvb(base + at, 4):int()
        elseif t == "L" then v = tvb(base + at, 8):int64():tonumber()
        else v = tvb(base + at, w):uint() end
        r.vals = r.vals or {}
        r.vals[f.n] = v
        local bad = (f.eq and v ~= f.eq) or (f.le and v > f.le) or (f.ge and v < f.ge)
        local name = suffix and (f.n .. suffix) or f.n
        if bad then
          r.status, r.errpos = "error", at
          r.err = name .. " is " .. v
          return
        end
        if f.entries then
          if v < 0 then
            r.status, r.errpos, r.err = "error", at, name .. " is negative (" .. v .. ")"
            return
          end
          if v > (MAX_RECORD - r.pos) / f.minentry then
            r.status, r.errpos, r.err = "error", at, "impossible " .. name .. " " .. v
            return
          end
          for e = 0, v - 1 do
            read_fields(tvb, base, avail, f.entries, r, "[" .. e .. "]")
            if r.status then return end
          end
        end
      end
    elseif f.text then
      if t == "O" then
        r.budget = r.budget - 1
        r.optread = r.optread + 1
      end
      if not need(r, avail, 2) then return end
      local n = tvb(base + at, 2):uint()
      r.pos = at + 2
      if not need(r, avail, n) then return end
      r.pos = r.pos + n
      local k = r.n
      r.it[k + 1], r.it[k + 2], r.it[k + 3] = f, at, 2 + n
      r.n = k + 3
      if suffix then r.name = r.name or {}; r.name[k] = f.n .. suffix end
    elseif t == "R" then
      local n = f.raw or (r.vals and r.vals[f.rawfrom]) or 0
      if not need(r, avail, n) then return end
      local k = r.n
      r.it[k + 1], r.it[k + 2], r.it[k + 3] = f, at, n
      r.n = k + 3
      if suffix then r.name = r.name or {}; r.name[k] = f.n .. suffix end
      r.pos = at + n
    end
  end
end

local function read_once(tvb, base, avail, layout, budget)
  -- Made at their full size (slots for 16 fields; every key the reading may
  -- set): growing them field by field would cost more than the reading.
  local r = { pos = 0, budget = budget, budget0 = budget, optread = 0, n = 0, layout = layout,
              status = false, size = 0, vals = false, name = false, abs = false,
              it = { false, false, false, false, false, false, false, false, false, false, false, false,
                     false, false, false, false, false, false, false, false, false, false, false, false,
                     false, false, false, false, false, false, false, false, false, false, false, false,
                     false, false, false, false, false, false, false, false, false, false, false, false } }
  read_fields(tvb, base, avail, layout.fields, r, nil)
  if r.status then return r end
  if r.pos + 2 > avail then
    r.status, r.need = "more", r.pos + 2
    return r
  end
  local v = tvb(base + r.pos, 2):uint()
  if v ~= TERMINATOR then
    r.status, r.errpos = "error", r.pos
    r.err = string.format("bad terminator 0x%04X at record byte %d (expected 0x7F7F)", v, r.pos)
    return r
  end
  r.pos = r.pos + 2
  r.status, r.size = "ok", r.pos
  return r
end

-- Decodes the record at `base` with the first layout (and reading) that fits,
-- as the receiver does: every closing text present first, then one fewer, and
-- so on. A reading that needs more bytes than are at hand waits for them, even
-- when a later one would already complete; but once the bytes at hand settle
-- the rest of the packet (`left` records counting this one) after the later
-- reading, that reading is taken: when the rest and the next packet boundary
-- (or the end of the bytes at hand) read cleanly, and also when they cannot
-- be read at all (the fault then shows where it is). The receiver, which has
-- the whole stream, comes to the same reading when the bytes arrive or the
-- stream ends; the dissector cannot wait past the end of a capture.
local rest_of_packet

local function decode(tvb, base, avail, layouts, left, depth)
  local first_err, more
  for _, layout in ipairs(layouts) do
    local budget = math.huge
    while true do
      local r = read_once(tvb, base, avail, layout, budget)
      if r.status == "ok" then
        if not more or depth > 0 then return r end
        local verdict, need = rest_of_packet(tvb, base + r.size, avail - r.size, left - 1, depth + 1)
        if verdict ~= "more" then return r end
        more.need = math.min(more.need, r.size + need)
      elseif r.status == "more" then
        if not left or left < 1 then return r end
        -- Wait for the fewest bytes that could change the outcome.
        if more then more.need = math.min(more.need, r.need) else more = r end
      else
        first_err = first_err or r
      end
      if r.optread == 0 or budget == 0 then break end
      budget = math.min(r.optread, budget) - 1
    end
  end
  return more or first_err
end

-- Whether `left` event records and then a packet boundary (or the end of the
-- bytes at hand) read cleanly at `off`: "ok", "bad", or "more" and the bytes needed.
rest_of_packet = function(tvb, off, avail, left, depth)
  if depth > 32 then return "more", avail + 1 end
  local pos = 0
  for i = left, 1, -1 do
    if pos >= avail then return "more", pos + 1 end
    local layouts = EVENT_LAYOUTS[tvb(off + pos, 1):uint()]
    if not layouts then return "bad" end
    local r = decode(tvb, off + pos, avail - pos, layouts, i, depth)
    if r.status == "ok" then
      pos = pos + r.size
    elseif r.status == "more" then
      return "more", pos + r.need
    else
      return "bad"
    end
  end
  if pos == avail then return "ok" end
  if tvb(off + pos, 1):uint() ~= 0 then return "bad" end
  if avail - pos < 7 then return "more", pos + 7 end
  if tvb(off + pos + 5, 2):uint() == TERMINATOR or looks_like_init(tvb, off + pos, avail - pos) then return "ok" end
  return "bad"
end

local function error_result(msg)
  return { status = "error", err = msg, errpos = 0 }
end

-- Which layouts apply at `off` given the stream state; nil plus a result when
-- the bytes cannot say yet (need more) or are wrong.
local function layouts_at(tvb, off, avail, st)
  local slot = st.slot
  if slot == "boundary" then
    if looks_like_init(tvb, off, avail) then
      -- A packet header whose count is 0x0007D064 starts so too; its terminator decides.
      if avail < 7 then return nil, { status = "more", need = 7 } end
      if not (tvb(off + 5, 1):uint() == 0x7F and tvb(off + 6, 1):uint() == 0x7F) then return INIT_LAYOUTS end
      return { HEADER_LAYOUT }
    end
    local code = tvb(off, 1):uint()
    if code ~= 0 then
      local name = CODE_NAMES[code]
      return nil, error_result("record code " .. code .. (name and (" (" .. name .. ")") or "") ..
                               " where a packet header (code 0) is expected")
    end
    return { HEADER_LAYOUT }
  elseif slot == "init" then
    return INIT_LAYOUTS
  elseif slot == "second" then
    local code = tvb(off, 1):uint()
    local l = SECOND_INIT_LAYOUTS[code]
    if not l then
      return nil, error_result("record code " .. code .. " where the J2EE init record (code 101) must follow the init record")
    end
    return { l }
  end
  local code = tvb(off, 1):uint()
  local l = EVENT_LAYOUTS[code]
  if not l then
    local name = CODE_NAMES[code]
    if name then return nil, error_result("record code " .. code .. " (" .. name .. ") has no layout") end
    return nil, error_result("unknown record code " .. code)
  end
  return l
end

-- For a capture that starts inside a stream: the first packet header (or init
-- record) at or after `off` that the records after it confirm. Returns its
-- offset; or nil and the offset from which to keep the bytes for the next
-- segment (the first candidate that needs more bytes to be confirmed, while
-- it is less than KEEP_LIMIT bytes back); or nil, nil.
local KEEP_LIMIT = 65536

local function confirm_header(tvb, p, len)
  local count = tvb(p + 1, 4):int()
  if count < 0 then return "bad" end
  if count == 0 then
    if p + 7 == len then return "more" end
    return tvb(p + 7, 1):uint() == 0 and "ok" or "bad"
  end
  -- The packet's first records (up to three) must decode.
  local pos = p + 7
  for i = count, math.max(count - 2, 1), -1 do
    if pos >= len then return "more" end
    local layouts = EVENT_LAYOUTS[tvb(pos, 1):uint()]
    if not layouts then return "bad" end
    local r = decode(tvb, pos, len - pos, layouts, i, 1)
    if r.status ~= "ok" then return r.status end
    pos = pos + r.size
  end
  return "ok"
end

local function find_boundary(tvb, off, len)
  local bytes = tvb:raw(off, len - off)
  local from, keep = 1, nil
  while true do
    local a = bytes:find("\0....\127\127", from)
    local b = bytes:find("\0\0\7\208\100", from)
    local q = (a and b) and math.min(a, b) or a or b
    if not q then break end
    local p = off + q - 1
    if q == b and q ~= a then return p end
    local verdict = confirm_header(tvb, p, len)
    if verdict == "ok" then return p end
    if verdict == "more" and not keep and len - p < KEEP_LIMIT then keep = p end
    from = q + 1
  end
  if keep then return nil, keep end
  -- A header cut by the end of the bytes: keep its start for the next segment.
  local z = bytes:find("\0", math.max(1, #bytes - 5))
  return nil, z and (off + z - 1) or nil
end

-- Moves the stream state past a decoded record.
local function advance(st, r)
  local layout = r.layout
  st.consumed = st.consumed + r.size
  if layout == INIT_LAYOUTS[1] then
    st.slot = "second"
  elseif layout == HEADER_LAYOUT then
    st.packets = st.packets + 1
    st.count = r.vals.recordCount
    st.left = st.count
    st.slot = st.left > 0 and "packet" or "boundary"
  elseif layout.code ~= 0 and SECOND_INIT_LAYOUTS[layout.code] == layout then
    st.slot = "boundary"
  elseif st.slot == "packet" then
    st.left = st.left - 1
    if st.left == 0 then st.slot = "boundary" end
  end
end

local NO_VALUES = {}

local function add_record(tvb, base, r, tree, st)
  local layout = r.layout
  local rec = tvb(base, r.size)
  local rt = tree:add(proto, rec, layout.kind)
  rt:add(PF_KIND, rec, layout.kind)
  if not st.guessed then rt:add(PF_OFFSET, rec, UInt64(st.consumed)):set_generated() end
  rt:add(PF_SIZE, rec, r.size):set_generated()
  if st.packets > 0 and not st.guessed and layout.code ~= 100 and not SECOND_INIT_LAYOUTS[layout.code] then
    rt:add(PF_PACKET, rec, st.packets):set_generated()
  end
  -- The record's wall-clock time (seconds and microseconds, or the init record's milliseconds).
  local vals = r.vals or NO_VALUES
  local sec, usec, ms = vals.timeSec, vals.timeUSec, vals.timeMillis
  if sec and usec then
    rt:add(PF_TIME, rec, NSTime(sec, usec * 1000)):set_generated()
  elseif ms then
    rt:add(PF_TIME, rec, NSTime(math.floor(ms / 1000), (ms % 1000) * 1000000)):set_generated()
  end
  local unmatched = layout.code == 0 and layout ~= HEADER_LAYOUT
  local it, names, abs = r.it, r.name or NO_VALUES, r.abs or NO_VALUES
  for i = 0, r.n - 3, 3 do
    local f = it[i + 1]
    local name = names[i]
    local item
    if abs[i] then
      name = name or f.n
      item = rt:add(PF_ABSENT, rec, name)
      item:set_generated()
      item:set_text(name .. ": (absent: the probe wrote nothing)")
    else
      local at, len = base + it[i + 2], it[i + 3]
      if f.text then
        -- Plain ASCII as it stands; anything else decoded as UTF-8 by Wireshark.
        local text = ""
        if len > 2 then
          text = tvb:raw(at + 2, len - 2)
          if text:find("[^\1-\127]") then text = tvb(at + 2, len - 2):string(ENC_UTF_8) end
        end
        item = rt:add(f.pfo, tvb(at, len), text)
      else
        item = rt:add(f.pfo, tvb(at, len))
      end
      if name then item:append_text(" (" .. name .. ")") end
      if unmatched and f.n == "code" then
        item:set_text("code: 0 (an event whose subtype matched no record kind)")
      end
    end
  end
  return rt
end

function proto.dissector(tvb, pinfo, tree)
  local len = tvb:len()
  if len == 0 then return 0 end
  local fi = f_tcp_stream()
  local sid = fi and fi.value or 0
  local memo = readings[sid]
  if not memo then
    memo = {}
    readings[sid] = memo
  end
  local head = tostring(tvb(0, math.min(len, 16)):bytes())
  local st, entry
  if not pinfo.visited then
    st = streams[sid]
    if not st then
      st = { slot = "init", left = 0, count = 0, packets = 0, consumed = 0, failed = false, guessed = false }
      if not looks_like_init(tvb, 0, len) and len >= 5 then
        st.slot, st.guessed = "guess", true
      end
      streams[sid] = st
    end
    entry = { len = len, used = 0, head = head, state = copy_state(st) }
    local list = frames[pinfo.number]
    if not list then
      list = {}
      frames[pinfo.number] = list
    end
    list[#list + 1] = entry
  else
    for _, e in ipairs(frames[pinfo.number] or {}) do
      local n = math.min(#head, #e.head)
      if (len == e.len or len == e.used) and head:sub(1, n) == e.head:sub(1, n) then
        entry = e
        break
      end
    end
    if not entry or entry.used == 0 then
      tree:add(proto, tvb(0, len), "Orvela probe stream: start of a record that a later segment completes")
      return len
    end
    st = copy_state(entry.state)
  end

  pinfo.cols.protocol = "ORVPROBE"
  local root = tree
  if st.slot == "guess" and not pinfo.private["orvprobe_note"] then
    pinfo.private["orvprobe_note"] = "1"
    tree:add(proto, tvb(0, len), "Orvela probe stream (looking for the first packet header)"):add_proto_expert_info(EX_MIDSTREAM)
  end

  local off = 0
  local kinds, order = {}, {}
  while off < len do
    if st.failed then
      local it = root:add(PF_UNDECODED, tvb(off, len - off))
      it:append_text(" (after a stream error)")
      off = len
      break
    end
    if st.slot == "guess" then
      -- Later passes take the boundary the first pass found (their bytes may end sooner).
      local p, keep
      if pinfo.visited then
        p = entry.found
      else
        p, keep = find_boundary(tvb, off, len)
        entry.found = p
      end
      local stop = p or keep or len
      if stop > off then
        root:add(PF_UNDECODED, tvb(off, stop - off)):append_text(" (before the first packet header)")
        st.consumed = st.consumed + (stop - off)
        off = stop
      end
      if p then
        st.slot = "boundary"
      elseif keep then
        pinfo.desegment_offset = off
        pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
        break
      end
      if off >= len then break end
    end
    local avail = len - off
    local r
    local known = memo[st.consumed]
    if pinfo.visited and known then
      r = read_once(tvb, off, avail, known.layout, known.budget)
    else
      local layouts, res = layouts_at(tvb, off, avail, st)
      r = res
      if layouts then
        r = decode(tvb, off, avail, layouts, st.slot == "packet" and st.left or nil, 0)
      end
      if r.status == "ok" and not pinfo.visited then memo[st.consumed] = { layout = r.layout, budget = r.budget0 } end
    end
    if r.status == "more" then
      -- Records carry no length, so how much more is needed is known only
      -- field by field: ask for whole segments (fewer reassembly steps, and
      -- later passes find the same reassembled bytes).
      pinfo.desegment_offset = off
      pinfo.desegment_len = DESEGMENT_ONE_MORE_SEGMENT
      break
    elseif r.status == "error" then
      local it = root:add(PF_UNDECODED, tvb(off, len - off))
      it:add_proto_expert_info(EX_BAD, string.format("%s (stream offset %d, record at %d)",
                                                     r.err, st.consumed + r.errpos, st.consumed))
      st.failed = true
      off = len
      break
    end
    add_record(tvb, off, r, root, st)
    local k = r.layout.kind
    if not kinds[k] then order[#order + 1] = k; kinds[k] = 0 end
    kinds[k] = kinds[k] + 1
    advance(st, r)
    off = off + r.size
  end

  if not pinfo.visited then entry.used = off end
  if #order > 0 then
    local parts = {}
    for i, k in ipairs(order) do
      if i > 4 then parts[#parts + 1] = "..."; break end
      parts[#parts + 1] = kinds[k] > 1 and (k .. " x" .. kinds[k]) or k
    end
    local text = table.concat(parts, ", ")
    if not pinfo.private["orvprobe_info"] then
      pinfo.private["orvprobe_info"] = "1"
      pinfo.cols.info:set(text)
    else
      pinfo.cols.info:append(" | " .. text)
    end
  end
  return len
end

-- A stream whose start is in the capture is recognised by its init record.
local function heuristic(tvb, pinfo, tree)
  if not looks_like_init(tvb, 0, tvb:len()) then return false end
  pinfo.conversation = proto
  proto.dissector(tvb, pinfo, tree)
  return true
end
proto:register_heuristic("tcp", heuristic)

-- "Decode As" (TCP port) and tshark -d tcp.port==PORT,orvprobe.
local tcp_table = DissectorTable.get("tcp.port")
if tcp_table.add_for_decode_as then tcp_table:add_for_decode_as(proto) end

proto.prefs.port = Pref.uint("TCP port", 0, "A TCP port (1-65535) that carries the probe's stream; 0: none")
local registered_port = 0
function proto.prefs_changed()
  if registered_port ~= 0 then tcp_table:remove(registered_port, proto) end
  registered_port = proto.prefs.port
  if registered_port > 65535 then registered_port = 0 end  -- not a port: none
  if registered_port ~= 0 then tcp_table:add(registered_port, proto) end
end
