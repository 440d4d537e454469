// quibbet-test-wlclip: a small data control client for the tests, independent of the shell's own
// clipboard code. wl-copy offers one type only; this offers as many as it is given.
//
//   quibbet-test-wlclip set TYPE FILE [TYPE FILE...]   owns the clipboard with every TYPE served from
//                                                       its FILE; prints OWNED once the compositor
//                                                       announced it, READ TYPE after each read served,
//                                                       and exits when another client takes it
//   quibbet-test-wlclip types                          the clipboard's types, one a line
//   quibbet-test-wlclip get TYPE                       the clipboard's TYPE on standard output
//
// Exits 1 with a message on standard error when the compositor has no data control or the
// clipboard has nothing of that type.
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "wayland/wlr-data-control-unstable-v1-client-protocol.h"

namespace {

// Binds the seat and the data control manager in a first roundtrip, gets that seat's data device,
// and in a second roundtrip collects every offer's types and the current selection through the
// device and offer listeners. The set command builds one source offering each given type, makes it
// the selection, then dispatches until a selection event arrives and again until the source is
// cancelled. The types and get commands read only what the second roundtrip recorded. All state
// sits in these globals, shared by the listeners and main.
wl_seat* seat = nullptr;
zwlr_data_control_manager_v1* manager = nullptr;
// Types announced per offer by offer_type; data_offer creates the entry, so an offer with no types
// still maps to an empty list.
std::map<zwlr_data_control_offer_v1*, std::vector<std::string>> offers;
zwlr_data_control_offer_v1* selection = nullptr;
// Set by every selection event, also one with a null offer; set clears it just before
// set_selection so its wait ends on the next announcement.
bool selection_seen = false;
std::map<std::string, std::string> served;  // type -> bytes
// Set by the compositor's cancel event, which ends set's second dispatch loop.
bool cancelled = false;

void global(void*, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  // Only the first seat is bound; a second manager global would replace the first one bound.
  if (std::strcmp(interface, wl_seat_interface.name) == 0 && !seat) {
    seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
    manager = static_cast<zwlr_data_control_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, 1));
  }
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {global, global_remove};

void offer_type(void*, zwlr_data_control_offer_v1* offer, const char* type) { offers[offer].push_back(type); }
const zwlr_data_control_offer_v1_listener offer_listener = {offer_type};

void data_offer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  offers[offer];
  zwlr_data_control_offer_v1_add_listener(offer, &offer_listener, nullptr);
}
void device_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* offer) {
  selection = offer;
  selection_seen = true;
}
void finished(void*, zwlr_data_control_device_v1*) {}
void primary_selection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
const zwlr_data_control_device_v1_listener device_listener = {data_offer, device_selection, finished,
                                                              primary_selection};

void send(void*, zwlr_data_control_source_v1*, const char* type, int32_t fd) {
  // operator[] gives an empty string for a type never loaded, so such a request is answered with
  // zero bytes and still reported as READ.
  const std::string& data = served[type];
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    // A failed or zero-length write stops sending; the descriptor is closed and READ printed
    // either way.
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  std::printf("READ %s\n", type);
  std::fflush(stdout);
}
void source_cancelled(void*, zwlr_data_control_source_v1*) { cancelled = true; }
const zwlr_data_control_source_v1_listener source_listener = {send, source_cancelled};

int fail(const std::string& message) {
  std::fprintf(stderr, "quibbet-test-wlclip: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return fail("usage: set TYPE FILE... | types | get TYPE");
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return fail("no Wayland display");
  wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, nullptr);
  wl_display_roundtrip(display);
  if (!manager || !seat) return fail("the compositor offers no data control");
  zwlr_data_control_device_v1* device = zwlr_data_control_manager_v1_get_data_device(manager, seat);
  zwlr_data_control_device_v1_add_listener(device, &device_listener, nullptr);
  // The device's data_offer, offer and selection events arrive during this roundtrip, so offers
  // and selection are filled before any command runs.
  wl_display_roundtrip(display);

  if (args[0] == "set") {
    // args[0] is the command, so valid counts are odd and at least 3: "set A a" has 3, "set A a B
    // b" has 5.
    if (args.size() < 3 || args.size() % 2 == 0) return fail("set wants pairs of TYPE FILE");
    zwlr_data_control_source_v1* source = zwlr_data_control_manager_v1_create_data_source(manager);
    zwlr_data_control_source_v1_add_listener(source, &source_listener, nullptr);
    for (size_t i = 1; i < args.size(); i += 2) {
      std::ifstream in(args[i + 1], std::ios::binary);
      if (!in) return fail("cannot read " + args[i + 1]);
      std::stringstream bytes;
      bytes << in.rdbuf();
      served[args[i]] = bytes.str();
      zwlr_data_control_source_v1_offer(source, args[i].c_str());
    }
    selection_seen = false;
    zwlr_data_control_device_v1_set_selection(device, source);
    // wl_display_dispatch returns -1 when the connection fails, which also ends this loop; OWNED
    // is printed in that case too.
    while (!selection_seen && wl_display_dispatch(display) >= 0) {
    }
    std::printf("OWNED\n");
    std::fflush(stdout);
    while (!cancelled && wl_display_dispatch(display) >= 0) {
    }
    return 0;
  }
  // A null selection means the device announced no offer.
  if (!selection) return fail("the clipboard is empty");
  const std::vector<std::string>& types = offers[selection];
  if (args[0] == "types") {
    for (const std::string& type : types) std::printf("%s\n", type.c_str());
    return 0;
  }
  if (args[0] == "get" && args.size() == 2) {
    if (std::find(types.begin(), types.end(), args[1]) == types.end()) return fail("no " + args[1] + " on the clipboard");
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return fail("pipe failed");
    zwlr_data_control_offer_v1_receive(selection, args[1].c_str(), p[1]);
    // The flush sends the receive request carrying the write end; closing this process's copy
    // afterwards lets read see end of file once the owner closes its own.
    wl_display_flush(display);
    close(p[1]);
    char buffer[65536];
    ssize_t n;
    while ((n = read(p[0], buffer, sizeof buffer)) > 0) fwrite(buffer, 1, static_cast<size_t>(n), stdout);
    // n is 0 after end of file and -1 after a read error.
    return n == 0 ? 0 : fail("reading failed");
  }
  return fail("unknown command " + args[0]);
}
