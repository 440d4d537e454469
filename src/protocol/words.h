// The words of the engine's protocol that both ends spell: the engine writes them, the desktop shell
// reads them. Each is written here once so that the two programs cannot drift apart; the bytes on the
// wire are exactly these. Header only, no dependencies: the shell includes it without linking the
// engine. docs/protocol.md describes what each word means.
#pragma once

#include <array>
#include <string_view>

namespace quibbet::protocol {

// Members of events and commands.
namespace member {
inline constexpr std::string_view TYPE = "type";  // every event's first member
inline constexpr std::string_view CMD = "cmd";    // every command's name
inline constexpr std::string_view STATE = "state";
inline constexpr std::string_view DETAIL = "detail";
inline constexpr std::string_view HOTKEY = "hotkey";
inline constexpr std::string_view MIC = "mic";
inline constexpr std::string_view MESSAGE = "message";
inline constexpr std::string_view V = "v";
inline constexpr std::string_view LIST = "list";
inline constexpr std::string_view CURRENT = "current";
inline constexpr std::string_view LANGUAGE = "language";
inline constexpr std::string_view CHINESE = "chinese";
inline constexpr std::string_view AI = "ai";
inline constexpr std::string_view READY = "ready";
inline constexpr std::string_view TEXT = "text";
inline constexpr std::string_view RAW = "raw";
inline constexpr std::string_view APP = "app";
inline constexpr std::string_view MODE = "mode";
inline constexpr std::string_view SECONDS = "seconds";
inline constexpr std::string_view MS = "ms";
inline constexpr std::string_view INSTRUCTION = "instruction";
inline constexpr std::string_view SELECTION = "selection";
inline constexpr std::string_view ID = "id";
}  // namespace member

// Event types.
namespace event {
inline constexpr std::string_view STATUS = "status";
inline constexpr std::string_view ERROR_EVENT = "error";  // not ERROR: a macro of <windows.h>
inline constexpr std::string_view LEVEL = "level";
inline constexpr std::string_view MICS = "mics";
inline constexpr std::string_view CONFIG = "config";
inline constexpr std::string_view AI = "ai";
inline constexpr std::string_view TEXT = "text";
inline constexpr std::string_view COMMAND = "command";
inline constexpr std::string_view PASTED = "pasted";
inline constexpr std::string_view COPIED = "copied";
inline constexpr std::string_view UNDONE = "undone";
}  // namespace event

// Command names.
namespace command {
inline constexpr std::string_view PASTE = "paste";
inline constexpr std::string_view COPY = "copy";
inline constexpr std::string_view UNDO = "undo";
inline constexpr std::string_view QUIT = "quit";
inline constexpr std::string_view CONFIG = "config";
inline constexpr std::string_view CAPTURE_KEY = "capture-key";
inline constexpr std::string_view REWRITE = "rewrite";
}  // namespace command

// The states of a "status" event.
namespace state {
inline constexpr std::string_view LOADING = "loading";
inline constexpr std::string_view READY = "ready";
inline constexpr std::string_view RECORDING = "recording";
inline constexpr std::string_view TRANSCRIBING = "transcribing";
}  // namespace state

// Fixed details of "status" events, and the mode of a rewritten selection's "text".
namespace detail {
inline constexpr std::string_view HANDS_FREE = "hands-free";  // a recording after a tap of the talk key
inline constexpr std::string_view COMMAND = "command";        // a recording (or its work) for command mode
// A recording ended without a job: too short or too quiet, Escape, or another key with the talk key.
inline constexpr std::string_view NOTHING_HEARD = "nothing heard";
inline constexpr std::string_view CANCELLED = "cancelled";
inline constexpr std::string_view SHORTCUT = "shortcut";
}  // namespace detail

// The settings of the start argument and the "config" command, in the order the engine takes them.
namespace setting {
inline constexpr std::string_view MODEL = "model";  // start argument only
inline constexpr std::string_view HOTKEY = member::HOTKEY;
inline constexpr std::string_view LANGUAGE = member::LANGUAGE;
inline constexpr std::string_view CHINESE = member::CHINESE;
inline constexpr std::string_view MIC = member::MIC;
inline constexpr std::string_view WORDS = "words";
inline constexpr std::string_view AI_MODEL = "aiModel";
inline constexpr std::string_view AI = member::AI;
}  // namespace setting

// What the engine takes for a setting that was never given.
namespace defaults {
inline constexpr std::string_view HOTKEY = "right ctrl";
inline constexpr std::string_view LANGUAGE = "auto";  // the language is detected
inline constexpr std::string_view CHINESE = "traditional";
inline constexpr std::string_view MIC = "";  // the system's default microphone
inline constexpr std::string_view AI_MODEL = "qwen/qwen3-4b-2507";
}  // namespace defaults

// The values of the "ai" setting.
namespace tier {
inline constexpr std::string_view OFF = "off";
inline constexpr std::string_view LIGHT = "light";
inline constexpr std::string_view FULL = "full";
}  // namespace tier

// An "error" event whose message starts with GPU_UNAVAILABLE says that recognition runs on the CPU;
// the reason follows in brackets. The reasons below mean only that this machine has no GPU to use
// (a note for the user, not a fault); any other reason is a failure worth showing.
namespace gpu {
inline constexpr std::string_view GPU_UNAVAILABLE = "GPU unavailable, using CPU (";
inline constexpr std::string_view NO_LOADER = "no Vulkan loader";  // followed by " (why)"
inline constexpr std::string_view NO_DRIVER = "no Vulkan driver";
inline constexpr std::string_view NO_DEVICE = "Vulkan found no GPU device";
inline constexpr std::string_view CHECK_SILENT = "the Vulkan check did not answer";
}  // namespace gpu

// The Parakeet model: the name the settings give it, and the languages it speaks as Whisper's codes,
// alphabetically (the engine refuses a setting that allows none of them; the shell's first settings
// file names it only for a user whose language is among them).
namespace parakeet {
inline constexpr std::string_view MODEL = "parakeet-tdt-0.6b-v3";
inline constexpr std::array<std::string_view, 25> LANGUAGES = {
    "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it",
    "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
}  // namespace parakeet

}  // namespace quibbet::protocol
