/*
 * Turns a search result into JSON by copying its fields, leaving the record unchanged;
 * ordered_json keeps keys in the order they are assigned.
 */
#include "reelkit/search/hit.h"

namespace reelkit::search {
namespace {

template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
  // Both branches are wrapped because a conditional needs one common type. A set 0 or empty string
  // stays itself; only an absent value becomes null.
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json SearchHit::to_dict() const {
  // Made an array up front, so a result without links gives [] and not null.
  nlohmann::ordered_json linked_list = nlohmann::ordered_json::array();
  for (const auto& clip : linked) {
    nlohmann::ordered_json c;
    c["asset_id"] = clip.asset_id;
    c["path"] = clip.path;
    c["start_sec"] = clip.start_sec;
    linked_list.push_back(std::move(c));
  }
  nlohmann::ordered_json d;
  d["asset_id"] = asset_id;
  d["path"] = path;
  d["start_sec"] = start_sec;
  d["end_sec"] = opt(end_sec);
  d["kind"] = kind;
  d["snippet"] = snippet;
  d["score"] = score;
  d["language"] = opt(language);
  d["linked"] = std::move(linked_list);
  d["shot_id"] = opt(shot_id);
  d["thumb"] = opt(thumb);
  d["frame_thumb"] = opt(frame_thumb);
  d["show"] = opt(show);
  d["episode"] = opt(episode);
  d["motion"] = opt(motion);
  d["characters"] = characters;
  d["relevance"] = opt(relevance);
  d["match"] = opt(match);
  return d;
}

}  // namespace reelkit::search
