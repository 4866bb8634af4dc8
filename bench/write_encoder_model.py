#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes <out>/Encoder.mlmodelc/coremldata.bin (a korvane model file of kind
"encoder") with the same seeded random weights the ONNX Runtime export uses, so that
both engines can be timed on identical weights.

    /usr/bin/python3 write_encoder_model.py --perf-dir <perf anchor folder> --out <dir> \
        [--config v3] [--seed 3] [--dtype float32|bfloat16]

Needs python3-torch and python3-numpy (development only).
"""

import argparse
import json
import os
import struct
import sys

import numpy as np


def write_model_file(path, tensors, metadata):
    """Safetensors layout: 8-byte header length, JSON header, 64-byte aligned data."""
    header = {"__metadata__": metadata}
    offset = 0
    placed = []
    for name, (dtype, array) in tensors.items():
        offset = (offset + 63) // 64 * 64
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + array.nbytes]}
        placed.append((offset, array))
        offset += array.nbytes
    text = json.dumps(header).encode()
    text += b" " * ((-(8 + len(text))) % 64)
    tmp = path + ".tmp"
    with open(tmp, "wb") as fh:
        fh.write(struct.pack("<Q", len(text)))
        fh.write(text)
        base = fh.tell()
        for off, array in placed:
            fh.seek(base + off)
            fh.write(np.ascontiguousarray(array).tobytes())
        fh.truncate(base + offset)
    os.replace(tmp, path)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--perf-dir", required=True, help="folder of the perf anchor (common.py)")
    ap.add_argument("--ref-dir", help="folder of parakeet_ref.py (default: the anchor's own default)")
    ap.add_argument("--out", required=True)
    ap.add_argument("--config", default="v3")
    ap.add_argument("--seed", type=int, default=3)
    ap.add_argument("--dtype", default="float32", choices=["float32", "bfloat16"])
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.perf_dir))
    import common
    import torch

    ref, mk = common.import_reference(args.ref_dir)
    cfg, sd = common.load_weights(ref, mk, args.config, args.seed)
    tensors = {}
    for name, t in sd.items():
        if not name.startswith("encoder.") or name.endswith("num_batches_tracked"):
            continue
        if args.dtype == "bfloat16" and t.dim() >= 2:
            tensors[name] = ("BF16", t.to(torch.bfloat16).view(torch.int16).numpy())
        else:
            tensors[name] = ("F32", t.numpy().astype(np.float32))
    enc = {k: v for k, v in cfg["encoder"].items() if not k.startswith("_")}
    d_model = enc["d_model"]
    folder = os.path.join(args.out, "Encoder.mlmodelc")
    os.makedirs(folder, exist_ok=True)
    metadata = {
        "format": "korvane-model", "version": "1", "kind": "encoder", "config": json.dumps(enc),
        "inputs": json.dumps([{"name": "mel", "shape": [1, enc["feat_in"], -1], "type": "float32"},
                              {"name": "mel_length", "shape": [1], "type": "int32"}]),
        "outputs": json.dumps([{"name": "encoder", "shape": [1, d_model, -1], "type": "float32"},
                               {"name": "encoder_length", "shape": [1], "type": "int32"}]),
    }
    write_model_file(os.path.join(folder, "coremldata.bin"), tensors, metadata)
    print("wrote", os.path.join(folder, "coremldata.bin"), f"({len(tensors)} tensors)")


if __name__ == "__main__":
    main()
