/*
 * Tests the three steps of choosing a microphone: calling a device virtual by phrases in its name,
 * filtering a host's device list down to usable inputs, and picking one from that list by a wanted
 * name and the default input. Each table row carries its reason as a name or trailing comment,
 * which SCOPED_TRACE prints on failure.
 */
#include "audio/mics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quibbet {
namespace {

// Matching is by whole phrase, in any letter case, anywhere in the name. The negative rows are
// near misses that lack a word or the hyphen of a phrase, and the empty name is not virtual.
TEST(IsVirtualMic, MatchesEachPhraseInAnyCaseAnywhere) {
  struct Case {
    const char* name;
    bool is_virtual;
  };
  const Case cases[] = {
      {"Virtual Audio Device", true},
      {"Line 1 (VIRTUAL cable)", true},
      {"Microphone (Steam Streaming Microphone)", true},
      {"ToDesk Virtual Audio", true},
      {"todesk", true},
      {"CABLE Output (VB-Audio Virtual Cable)", true},
      {"vb-audio point", true},
      {"CABLE OUTPUT (2- Something)", true},
      {"VoiceMeeter Output", true},
      {"Microphone (NVIDIA Broadcast)", true},
      {"Microphone (Realtek(R) Audio)", false},
      {"USB PnP Sound Device", false},
      {"Cable Input", false},        // "cable" alone is not the phrase
      {"VB Audio Mic", false},       // without the hyphen
      {"Steam Microphone", false},   // not "steam streaming"
      {"NVIDIA High Definition Audio", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_virtual_mic(c.name), c.is_virtual);
  }
}

TEST(KeepMics, OnlyInputDevicesOfTheFirstHostApiWithoutSoundMapper) {
  // In each DeviceInfo the third field is the host API and the fourth the input channel count, as
  // the row comments show. Output-only devices and rows of other host APIs are dropped.
  const std::vector<DeviceInfo> devices = {
      {0, "Microsoft Sound Mapper - Input", 0, 2},
      {1, "Microphone (USB Audio)", 0, 1},
      {2, "Speakers (Realtek)", 0, 0},                 // output only
      {3, "Microphone (Realtek Audio)", 0, 2},
      {4, "Microphone (USB Audio)", 0, 1},             // same name again: kept too
      {5, "Primary Sound Capture Driver", 1, 2},       // another host API
      {6, "Microphone (Realtek Audio)", 2, 2},         // another host API
      {7, "SOUND MAPPER capture", 0, 1},
      {8, "sound mapper", 0, 1},
      {9, "Headset Microphone (Bluetooth)", 0, 1},
  };
  // List order and duplicate names survive, and "sound mapper" names are dropped in any letter
  // case (devices 0, 7 and 8).
  const std::vector<Mic> expected = {
      {1, "Microphone (USB Audio)"},
      {3, "Microphone (Realtek Audio)"},
      {4, "Microphone (USB Audio)"},
      {9, "Headset Microphone (Bluetooth)"},
  };
  EXPECT_EQ(keep_mics(devices), expected);
  EXPECT_TRUE(keep_mics({}).empty());
}

TEST(PickMic, FirstRuleThatApplies) {
  const Mic usb{1, "Microphone (USB Audio)"};
  const Mic realtek{3, "Microphone (Realtek Audio)"};
  const Mic usb_again{4, "Microphone (USB Audio)"};
  const Mic cable{5, "CABLE Output (VB-Audio Virtual Cable)"};
  const Mic steam{6, "Microphone (Steam Streaming Microphone)"};

  struct Case {
    const char* name;
    std::string want;
    std::vector<Mic> mics;
    std::optional<int> default_input;
    Mic picked;
  };
  // The rules are tried in order: an exact, case-sensitive, whole-name match (the first of
  // duplicates); the default device when it is listed and not virtual; the first real mic in list
  // order; the first listed. default_input is a device index, not a position: in "default not
  // listed", 7 matches none of 6, 1, 3, so usb wins. An empty list gives no index and "default
  // mic", even with a wanted name.
  const Case cases[] = {
      {"wanted name listed and virtual", cable.name, {usb, realtek, cable}, 3, cable},
      {"wanted name listed twice: the first", usb.name, {realtek, usb, usb_again}, 3, usb},
      {"wanted name differs in letter case: not a match", "microphone (usb audio)", {usb, realtek}, 3, realtek},
      {"wanted name is only part of a name: not a match", "USB", {usb, realtek}, 3, realtek},
      {"wanted name not listed: as for no preference", "Gone Mic", {usb, realtek}, 3, realtek},
      {"no preference: the real default device", "", {usb, realtek}, 3, realtek},
      {"virtual default: the first real one", "", {cable, steam, realtek, usb}, 5, realtek},
      {"default not listed: the first real one", "", {steam, usb, realtek}, 7, usb},
      {"no default device: the first real one", "", {cable, usb}, std::nullopt, usb},
      {"all virtual: the first listed", "", {steam, cable}, 5, steam},
      {"empty list", "", {}, 0, {std::nullopt, "default mic"}},
      {"empty list with a wanted name", "Microphone (USB Audio)", {}, std::nullopt, {std::nullopt, "default mic"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Mic picked = pick_mic(c.want, MicList{c.mics, c.default_input, std::nullopt});
    EXPECT_EQ(picked.index, c.picked.index);
    EXPECT_EQ(picked.name, c.picked.name);
  }
}

}  // namespace
}  // namespace quibbet
