/*
 * Forwards the arguments and options unchanged to a new util::ChildProcess, whose sole owner is
 * the caller.
 */
#include "reelkit/host/children.h"

namespace reelkit::children {

std::unique_ptr<util::ChildProcess> start_tied(const std::vector<std::string>& argv,
                                               util::ChildProcess::Options options) {
  return std::make_unique<util::ChildProcess>(argv, options);
}

}  // namespace reelkit::children
