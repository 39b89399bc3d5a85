-- Imports the picks sent from {{APP}} into the current DaVinci Resolve project.
--
-- Menu scripts of the free edition cannot read files, so Resolve's own timeline importer reads
-- the picks file (an FCP 7 XML timeline); every clip of that temporary timeline is then put
-- into the picks bin as its whole source file, with in and out points on the picked moment, a
-- name and a marker, so a pick can still be lengthened. The temporary timeline is deleted.

local PICKS = {{PICKS}}
local BIN = {{BIN}}
local APP = {{APP}}

local function say(text)
  print(APP .. ": " .. text)
end

local app = resolve or (bmd and bmd.scriptapp and bmd.scriptapp("Resolve"))
if not app then
  say("run this script from Resolve's Workspace > Scripts menu")
  return
end

local project = app:GetProjectManager():GetCurrentProject()
if not project then
  say("open a project first, then run this script again")
  return
end

local pool = project:GetMediaPool()
local root = pool:GetRootFolder()

local bin = nil
for _, folder in ipairs(root:GetSubFolderList() or {}) do
  if folder:GetName() == BIN then
    bin = folder
  end
end
if not bin then
  bin = pool:AddSubFolder(root, BIN)
end
pool:SetCurrentFolder(bin)

local temporary = APP .. " import"
local timeline = pool:ImportTimelineFromFile(PICKS, { timelineName = temporary, importSourceClips = true })
if not timeline then
  say("couldn't read the picks at " .. PICKS .. ": send the picks from " .. APP .. " again")
  return
end

local placed = 0
local items = timeline:GetItemListInTrack("video", 1) or {}
for index, item in ipairs(items) do
  local clip = item:GetMediaPoolItem()
  if clip then
    local first = item:GetLeftOffset() or 0
    local last = first + (item:GetDuration() or 1) - 1
    pool:MoveClips({ clip }, bin)
    if clip.SetMarkInOut then
      clip:SetMarkInOut(first, last)
    end
    local name = item:GetName() or ("Pick " .. index)
    local markers = timeline:GetMarkers() or {}
    local note = ""
    for frame, marker in pairs(markers) do
      if frame == item:GetStart() - timeline:GetStartFrame() then
        note = marker.note or marker.name or ""
      end
    end
    clip:SetClipProperty("Clip Name", name .. " #" .. index)
    clip:AddMarker(first, "Blue", APP .. " pick " .. index, note, 1)
    placed = placed + 1
  end
end

pool:DeleteTimelines({ timeline })
say(placed .. " picks are in the bin " .. BIN)
