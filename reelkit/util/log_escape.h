// How logged messages are made safe for one line of agent.log and a terminal.
#pragma once

#include <string>
#include <string_view>

namespace reelkit::util {

// `text` with every control character written as an escape ("\n", "\r", "\t", "\x1b", and
// "\u009b" for the C1 controls) and every byte of ill-formed UTF-8 as "\x" and two hex digits,
// so a logged value stays on its line and sends nothing to a terminal. Every log line's message
// passes through it, and so does every name or line the command line prints.
std::string escape_controls(std::string_view text, bool keep_line_ends = false);

// Appends the escape of one ASCII control character (U+0000..U+001F and U+007F): "\n", "\r",
// "\t", else "\x" and two lower-case hex digits. False, appending nothing, for any other code
// point. The path map's messages quote what the user typed with the same escapes.
bool append_control_escape(std::string& out, char32_t c);

}  // namespace reelkit::util
