#!/usr/bin/python3
"""Builds the stand-in segmentation models of ScanStudio.

No trained model ships with ScanStudio. These fixed-weight ONNX graphs label
the synthetic layered phantom of `scan-studio make-demo` (each region of the
phantom has its own grey level) and nothing else; they are not fit for real
scans.

Graph: input float32 [N, H, W, C] (grey values 0..1; C = 1 for the sparse
model, 3 = previous, current and next frame for the standard one) -> median
over the channels -> median over 3 columns -> nearest grey level -> uint8
labels [N, H, W] in the label convention of utils/utils.h (0..14 regions,
15 fluid). Medians remove noise without blending neighbouring regions.

Then each model is sealed with the model-seal tool, and the 3-channel one is
cut into MD5-listed chunks for the package's model/chunks folder. The output
is the same on every run.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# Grey level (0..255) of each region label 0..14 and of fluid (label 15);
# tools/scan-studio/Phantom.h draws the phantom with the same table.
REGION_LEVELS = [0, 51, 204, 119, 170, 68, 153, 34, 102, 221, 85, 255, 136, 187, 238]
FLUID_LEVEL = 17
CHUNK_SIZE = 256


def median3(nodes, a, b, c, out):
    """median(a, b, c) = max(min(a, b), min(max(a, b), c)); it never blends two regions."""
    nodes += [
        helper.make_node("Min", [a, b], [out + "_lo"]),
        helper.make_node("Max", [a, b], [out + "_hi"]),
        helper.make_node("Min", [out + "_hi", c], [out + "_mid"]),
        helper.make_node("Max", [out + "_lo", out + "_mid"], [out]),
    ]


def build_model(channels):
    levels = np.array(REGION_LEVELS + [FLUID_LEVEL], dtype=np.float32) / 255.0
    # argmax_k (2 l_k s - l_k^2) is the level nearest to s.
    score_w = (2.0 * levels).reshape(len(levels), 1, 1, 1).astype(np.float32)
    score_b = (-(levels ** 2)).astype(np.float32)
    big = np.iinfo(np.int64).max

    def const(name, values):
        return numpy_helper.from_array(np.array(values, dtype=np.int64), name)

    inits = [
        const("edge_pads", [0, 0, 0, 1, 0, 0, 0, 1]),
        const("axis_w", [3]), const("at0", [0]), const("at1", [1]), const("at2", [2]),
        const("end_m2", [-2]), const("end_m1", [-1]), const("end_max", [big]),
        numpy_helper.from_array(score_w, "score_w"),
        numpy_helper.from_array(score_b, "score_b"),
    ]
    nodes = [helper.make_node("Transpose", ["input"], ["nchw"], perm=[0, 3, 1, 2])]
    if channels == 3:
        # Median of the previous, current and next frame.
        inits += [const("axis_c", [1]), const("at3", [3])]
        for i, (start, end) in enumerate((("at0", "at1"), ("at1", "at2"), ("at2", "at3"))):
            nodes.append(helper.make_node("Slice", ["nchw", start, end, "axis_c"], ["frame%d" % i]))
        median3(nodes, "frame0", "frame1", "frame2", "grey")
    else:
        nodes.append(helper.make_node("Identity", ["nchw"], ["grey"]))
    # Median of each pixel and its left and right neighbours (edges repeated).
    nodes.append(helper.make_node("Pad", ["grey", "edge_pads"], ["padded"], mode="edge"))
    for name, start, end in (("left", "at0", "end_m2"), ("centre", "at1", "end_m1"), ("right", "at2", "end_max")):
        nodes.append(helper.make_node("Slice", ["padded", start, end, "axis_w"], [name]))
    median3(nodes, "left", "centre", "right", "smooth")
    nodes += [
        helper.make_node("Conv", ["smooth", "score_w", "score_b"], ["scores"]),
        helper.make_node("ArgMax", ["scores"], ["label64"], axis=1, keepdims=0),
        helper.make_node("Cast", ["label64"], ["labels"], to=TensorProto.UINT8),
    ]
    graph = helper.make_graph(
        nodes,
        "stratamodel_stand_in_%dch" % channels,
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, ["N", "H", "W", channels])],
        [helper.make_tensor_value_info("labels", TensorProto.UINT8, ["N", "H", "W"])],
        inits,
    )
    model = helper.make_model(graph, producer_name="scanstudio-stand-in", opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model.SerializeToString()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def seal(tool, manifest, onnx_path, enc_path):
    # The key stays inside the tool: it reads the manifest (or its environment variable) itself.
    subprocess.run([tool, "--manifest", manifest, onnx_path, enc_path], check=True)


def cut_into_chunks(enc_path, chunks_dir):
    with open(enc_path, "rb") as f:
        data = f.read()
    name = os.path.basename(enc_path)
    os.makedirs(chunks_dir, exist_ok=True)
    for old in os.listdir(chunks_dir):
        if old.startswith(name + ".part"):
            os.remove(os.path.join(chunks_dir, old))
    chunks = []
    for i in range(0, len(data), CHUNK_SIZE):
        part = data[i:i + CHUNK_SIZE]
        chunk_name = "%s.part%03d" % (name, len(chunks))
        write(os.path.join(chunks_dir, chunk_name), part)
        chunks.append({"filename": chunk_name, "md5": hashlib.md5(part).hexdigest()})
    meta = {
        "original_filename": name,
        "original_size": len(data),
        "original_md5": hashlib.md5(data).hexdigest(),
        "total_chunks": len(chunks),
        "chunks": chunks,
    }
    with open(os.path.join(chunks_dir, "stratamodel.meta.json"), "w") as f:
        json.dump(meta, f, indent=2)
        f.write("\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seal-tool", required=True, help="path of the model-seal program")
    parser.add_argument("--manifest", required=True, help="the package's extension.json (holds the model key)")
    parser.add_argument("--work-dir", required=True, help="folder for the plain and whole sealed models")
    parser.add_argument("--package-dir", required=True, help="the package folder that receives model/")
    args = parser.parse_args()

    model_dir = os.path.join(args.package_dir, "model")
    for channels, name, target in ((1, "stratamodel_sparse", model_dir), (3, "stratamodel", args.work_dir)):
        onnx_path = os.path.join(args.work_dir, name + ".onnx")
        enc_path = os.path.join(target, name + ".enc")
        write(onnx_path, build_model(channels))
        os.makedirs(target, exist_ok=True)
        seal(args.seal_tool, args.manifest, onnx_path, enc_path)
    cut_into_chunks(os.path.join(args.work_dir, "stratamodel.enc"), os.path.join(model_dir, "chunks"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
