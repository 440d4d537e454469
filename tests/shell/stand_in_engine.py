#!/usr/bin/python3
# A stand-in for quibbet-engine that speaks enough of its protocol for the shell's supervision tests.
# Each start takes its part from $STAND_IN_PLAN, a comma-separated list (the Nth start the Nth part;
# the last part repeats):
#   ready   status loading, then ready; answers "paste" with pasted, ends on "quit" or when stdin ends
#   die     says "stand-in: failing on purpose" on stderr and exits 3 before ready
#   exit    ready, then exits 5 half a second later
#   stop    ready, then stops itself (SIGSTOP) and so reads nothing more
#   relay   ready, with microphones ("pulse", "default", "USB_Mic"); answers "config" as the engine does
#           (config, then mics with the "mic" chosen), and writes out every line written into the FIFO
#           $STAND_IN_DIR/relay (for the test to play engine events)
# In $STAND_IN_DIR it keeps "starts" (how often it started), "pid-N" and "args-N" (its argument),
# and appends every command line it reads to "commands-N".
import json
import os
import signal
import sys
import threading
import time

folder = os.environ["STAND_IN_DIR"]
plan = os.environ.get("STAND_IN_PLAN", "ready").split(",")
starts_file = os.path.join(folder, "starts")
n = int(open(starts_file).read()) + 1 if os.path.exists(starts_file) else 1
with open(starts_file, "w") as f:
    f.write(str(n))
part = plan[min(n, len(plan)) - 1]
with open(os.path.join(folder, "pid-%d" % n), "w") as f:
    f.write(str(os.getpid()))
with open(os.path.join(folder, "args-%d" % n), "w") as f:
    f.write(sys.argv[1] if len(sys.argv) > 1 else "")


lock = threading.Lock()


def emit(event):
    with lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


MICS = ["pulse", "default", "USB_Mic"]


def relay():
    while True:
        with open(os.path.join(folder, "relay")) as fifo:
            for line in fifo:
                with lock:
                    sys.stdout.write(line)
                    sys.stdout.flush()


if part == "die":
    sys.stderr.write("stand-in: loading\nstand-in: failing on purpose\n")
    sys.exit(3)
emit({"type": "status", "state": "loading", "detail": "model"})
if part == "relay":
    emit({"type": "mics", "list": MICS, "current": "default"})
    threading.Thread(target=relay, daemon=True).start()
emit({"type": "status", "state": "ready", "detail": "cpu", "hotkey": "right ctrl"})
if part == "exit":
    time.sleep(0.5)
    sys.exit(5)
if part == "stop":
    os.kill(os.getpid(), signal.SIGSTOP)
for line in sys.stdin:
    with open(os.path.join(folder, "commands-%d" % n), "a") as f:
        f.write(line)
    command = json.loads(line)
    if command.get("cmd") == "quit":
        break
    if command.get("cmd") == "paste":
        emit({"type": "pasted", "id": command.get("id")})
    if command.get("cmd") == "config" and part == "relay":
        emit({"type": "config", "hotkey": command.get("hotkey", "right ctrl"), "language": "auto",
              "chinese": "traditional", "ai": command.get("ai", "off")})
        emit({"type": "mics", "list": MICS, "current": command.get("mic") or "default"})
