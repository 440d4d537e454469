// `quibbet talk`: the talk key as a command, for desktops that let a program hear no key of its own
// choosing (GNOME before its global shortcuts portal). The person binds the command to a key as a
// custom keyboard shortcut; each run is one tap of the talk key on the running engine.
//
// The channel is a Unix socket in the user's runtime folder ($XDG_RUNTIME_DIR, which only that user
// may enter). The command connects, writes one request line and reads one answer line:
//
//   tap        the talk key tapped: a recording starts, or a hands-free one ends
//   command    the talk key tapped with Shift: the recording is a spoken command
//
// answered "ok" once the engine has the tap, or "error: WHY". The engine accepts only connections of
// its own user (the socket's peer credentials), whatever the folder's permissions say. Portable
// parts here; the socket itself in talk_socket.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "keys/session.h"

namespace quibbet {

enum class TalkRequest { tap, command };

// The request a line names (its words as above, without the line's end), or none.
std::optional<TalkRequest> parse_talk_request(std::string_view line);
// The line that asks for `request`, newline included.
std::string talk_request_line(TalkRequest request);

// Where the socket is: $XDG_RUNTIME_DIR/quibbet-talk. None when the variable is unset, empty or not
// an absolute path, or the path is too long for a Unix socket; `why` then says which.
std::optional<std::string> talk_socket_path(const Environment& environment, std::string* why);

}  // namespace quibbet
