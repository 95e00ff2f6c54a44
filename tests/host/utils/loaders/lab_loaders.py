# Loader functions as a lab would write them, with the helpers a module holds
# besides: only the public functions defined here are loaders.
from os.path import basename

import numpy as np


def zeta_volume(path):
    """A (2, 3, 4) uint16 volume counting up, whatever the path."""
    return np.arange(24, dtype=np.uint16).reshape(2, 3, 4)


def alpha_record(path):
    curves = {"ILM": np.full((2, 4), 1.5), "RPEBM": np.array([[np.nan, 2, 3, 4], [5, 6, 7, 8]])}
    return {"curve": {"curves": curves, "permute": "0,1,2", "flip": "None",
                      "volume_size": (2, 3, 4), "source": basename(path),
                      "flags": [True, np.int32(7), np.float32(0.5), None]}}


def nothing(path):
    return None


def swapped_bytes(path):
    return np.arange(6, dtype=">i4").reshape(1, 2, 3)


def column_major(path):
    return np.asfortranarray(np.arange(6, dtype=np.float64).reshape(1, 2, 3))


def raising(path):
    raise ValueError("no scan in " + path)


def wrong_kind(path):
    return "a text"


def complex_elements(path):
    return np.zeros((1, 2, 2), dtype=np.complex64)


def foreign_value(path):
    return {"meta": {"when": object()}}


def text_keys_only(path):
    return {1: np.zeros(3)}


def _private_helper(path):
    return None


class NotALoader:
    pass


def echo_path(path):
    return {"path": path}
