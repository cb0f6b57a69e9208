#!/usr/bin/python3
# Stands in for a user's --on-alarm command: writes down its arguments and the alarm variables of
# its environment, byte for byte (hex), into a file of its own in the folder named by its first
# argument. The file appears whole (written, then renamed), so a reader never sees half of it.
import os
import sys

folder = sys.argv[1]
lines = ["argv " + a.encode("utf-8", "surrogateescape").hex() for a in sys.argv[1:]]
for name, value in sorted(os.environb.items()):
    if name.startswith(b"TERVANO_"):
        lines.append("env " + name.decode() + " " + value.hex())
part = os.path.join(folder, ".%d.part" % os.getpid())
with open(part, "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename(part, os.path.join(folder, "%d.call" % os.getpid()))
