#!/usr/bin/env python3
"""The host guide quotes the example host's files whole: every code block
marked <!-- file: PATH --> must equal the file PATH (relative to the
repository), and every .c and .h file of the example directory must be
quoted.
Usage: check_guide.py GUIDE EXAMPLE_DIR"""
import os
import re
import sys

guide, example_dir = sys.argv[1:3]
root = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(guide)), ".."))
text = open(guide, encoding="utf-8").read()
blocks = re.findall(r"^<!-- file: (\S+) -->\n```c\n(.*?)^```$", text, re.S | re.M)
markers = re.findall(r"^<!-- file: (\S+) -->", text, re.M)

failed = []
if len(blocks) != len(markers):
    failed.append("a <!-- file: --> marker not followed directly by a ```c block")
quoted = set()
for rel, block in blocks:
    path = os.path.join(root, rel)
    quoted.add(os.path.realpath(path))
    try:
        body = open(path, encoding="utf-8").read()
    except OSError as e:
        failed.append(f"{rel}: {e.strerror}")
        continue
    if block != body:
        a, b = block.splitlines(), body.splitlines()
        line = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
        failed.append(f"{rel}: the guide's copy differs from line {line + 1} on")
for name in sorted(os.listdir(example_dir)):
    if name.endswith((".c", ".h")) and os.path.realpath(os.path.join(example_dir, name)) not in quoted:
        failed.append(f"{name} is not quoted in {os.path.basename(guide)}")
for f in failed:
    print("FAIL  " + f)
print(f"{len(blocks)} quoted files checked, {len(failed)} failed")
sys.exit(1 if failed else 0)
