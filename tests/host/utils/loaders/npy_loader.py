# Reads scans kept as NumPy .npy files.
import numpy as np


def read_npy(path):
    return np.load(path)
