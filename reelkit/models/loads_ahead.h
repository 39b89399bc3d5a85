// A provider that can load its model before the work that needs it. Some scan steps do costly
// work of their own before they feed a model: shot detection decodes the whole video before the
// picture model sees a keyframe, and the speech audio is extracted before the speech model runs.
// Such a step asks the provider to load first, so that a model that cannot be had (not
// downloaded, no network, a program missing) fails the step before that work, with the very
// failure the model's own call would have raised, instead of after it.
//
// A capability interface (see base.h): a caller finds it with dynamic_cast, and a provider
// without it simply loads on first use as before.
#pragma once

namespace reelkit::models {

class LoadsAhead {
 public:
  virtual ~LoadsAhead() = default;
  // Loads now what the provider's main call needs (a picture model's picture half, the speech
  // engine), blocking like that call would; a no-op when it is loaded already. Throws what the
  // load throws; a provider that remembers failed loads throws a recent failure again at once.
  virtual void load_ahead() = 0;
};

}  // namespace reelkit::models
