# Counts how often the file is run: one line per run in the file "runs"
# beside it.
import os

with open(os.path.join(os.path.dirname(__file__), "runs"), "a") as counter:
    counter.write("run\n")


def read_oct(path):
    return None


def read_seg(path):
    return {"path": path}
