#!/usr/bin/env python3
"""Prints a module-definition file for vulkan-1.dll, the Vulkan loader of Windows, from vulkan_core.h.

The list holds the commands of core Vulkan 1.0 to 1.3, which every loader of version 1.3 exports by
name; extensions' commands are left out, because the loader exports only a few of those (the window
system ones) and a program reaches the others through vkGetInstanceProcAddr. A module that called
one of them directly would then fail to link here instead of failing to load on Windows.

Usage: vulkan-1-def.py PATH/TO/vulkan_core.h > vulkan-1.def
"""
import re
import sys

CORE = re.compile(r"VK_VERSION_1_[0-3]")


def main(header: str) -> int:
    block = None
    names = []
    with open(header, encoding="utf-8") as f:
        for line in f:
            # Each feature of the header opens with "#define VK_<feature> 1", its commands below it.
            opened = re.match(r"#define (VK_\w+) 1$", line.rstrip())
            if opened:
                block = opened.group(1)
                continue
            command = re.match(r"VKAPI_ATTR .*\bVKAPI_CALL (vk\w+)\(", line)
            if command and block and CORE.fullmatch(block):
                names.append(command.group(1))
    if "vkCreateInstance" not in names or "vkGetInstanceProcAddr" not in names:
        sys.exit(f"{header}: no core Vulkan commands found; the header's layout changed")
    if len(set(names)) != len(names):
        sys.exit(f"{header}: a core command is declared twice; the header's layout changed")
    print("LIBRARY vulkan-1.dll")
    print("EXPORTS")
    for name in names:
        print(f"    {name}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
