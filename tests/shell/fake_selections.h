// Selections without a display: what other clients hold is set by the test, reads and take-overs
// are scripted, and every change the shell makes is written to a log ("own clipboard: hello",
// "restore clipboard: kept", "put back clipboard: kept", "hand over 2").
#pragma once

#include <string>
#include <vector>

#include "shell/selections.h"

namespace quibbet::shell {

class FakeSelections final : public Selections {
 public:
  // What another client holds (when the selection is not ours).
  void hold(Selection s, SelectionContent content) { at(s).held = std::move(content); }
  // Another client makes itself the owner.
  void take(Selection s, SelectionContent content) {
    at(s).held = std::move(content);
    at(s).ours = false;
    ++at(s).taken;
  }
  // A client (by its window id) reads what we serve.
  void read_by(Selection s, uint64_t id) { at(s).readers.push_back(id); }

  SelectionContent snapshot(Selection s) override {
    ++snapshots;
    return at(s).ours ? at(s).served : at(s).held;
  }
  std::future<SelectionContent> snapshot_later(Selection s) override {
    ++snapshots_later;
    std::promise<SelectionContent> done;
    done.set_value(at(s).ours ? at(s).served : at(s).held);
    return done.get_future();
  }
  bool own(Selection s, const SelectionContent& content) override {
    log.push_back("own " + name(s) + ": " + describe(content));
    serve(s, content);
    return true;
  }
  bool restore(Selection s, const SelectionContent& previous) override {
    if (!at(s).ours) {
      log.push_back("restore " + name(s) + " refused");
      return false;
    }
    log.push_back("restore " + name(s) + ": " + describe(previous));
    serve(s, previous);
    return true;
  }
  void put_back(Selection s, const SelectionContent& previous) override {
    log.push_back("put back " + name(s) + ": " + describe(previous));
    serve(s, previous);
  }
  std::optional<std::string> read_text(Selection s) override {
    const SelectionContent& c = at(s).ours ? at(s).served : at(s).held;
    for (const auto& item : c.items) {
      if (item.target == "UTF8_STRING") return item.data;
    }
    return std::nullopt;
  }
  std::vector<uint64_t> readers(Selection s) const override { return at(s).readers; }
  uint64_t taken(Selection s) const override { return at(s).taken; }
  bool ours(Selection s) const override { return at(s).ours; }
  bool hand_over(double seconds) override {
    log.push_back("hand over " + std::to_string(static_cast<int>(seconds)));
    return true;
  }

  // A content of one text target, as an application would offer it.
  static SelectionContent text(const std::string& t) { return {true, {{"UTF8_STRING", "UTF8_STRING", 8, t}}, {}}; }

  std::vector<std::string> log;
  int snapshots = 0, snapshots_later = 0;

 private:
  struct One {
    SelectionContent held, served;
    bool ours = false;
    uint64_t taken = 0;
    std::vector<uint64_t> readers;
  };
  One& at(Selection s) { return one_[s == Selection::clipboard ? 0 : 1]; }
  const One& at(Selection s) const { return one_[s == Selection::clipboard ? 0 : 1]; }
  static std::string name(Selection s) { return s == Selection::clipboard ? "clipboard" : "primary"; }
  static std::string describe(const SelectionContent& c) {
    if (!c.owned) return "nothing";
    for (const auto& item : c.items) {
      if (item.target == "UTF8_STRING") return item.data;
    }
    return c.items.empty() ? "empty" : c.items.front().target;
  }
  void serve(Selection s, const SelectionContent& c) {
    at(s).served = c;
    at(s).ours = c.owned;
    at(s).readers.clear();
  }
  One one_[2];
};

}  // namespace quibbet::shell
