#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the encoder test fixture in tests/data/encoder/: a reduced-width encoder
(2 layers, d_model 64, 4 heads, 16 subsampling channels, kernel 9, 128 mels) with
seeded random weights as a korvane model file, random features, and the PyTorch
reference's encoder outputs for them.

    /usr/bin/python3 make_fixture.py --ref-dir <folder of parakeet_ref.py> [--out <dir>]

Needs python3-torch, python3-numpy and python3-yaml (development only; the tests
read the files it writes).
"""

import argparse
import json
import os
import struct
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))


def write_model_file(path, tensors, metadata):
    """The safetensors layout our runtime reads: 8-byte header length, JSON header,
    data on 64-byte boundaries."""
    header = {"__metadata__": metadata}
    offset = 0
    blobs = []
    for name, array in tensors.items():
        array = np.ascontiguousarray(array, dtype=np.float32)
        offset = (offset + 63) // 64 * 64
        header[name] = {"dtype": "F32", "shape": list(array.shape),
                        "data_offsets": [offset, offset + array.nbytes]}
        blobs.append((offset, array.tobytes()))
        offset += array.nbytes
    text = json.dumps(header).encode()
    pad = (-(8 + len(text))) % 64
    text += b" " * pad
    with open(path, "wb") as fh:
        fh.write(struct.pack("<Q", len(text)))
        fh.write(text)
        base = fh.tell()
        for off, blob in blobs:
            fh.seek(base + off)
            fh.write(blob)
        fh.truncate(base + offset)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--ref-dir", required=True)
    ap.add_argument("--out", default=os.path.normpath(os.path.join(HERE, "..", "..", "data", "encoder")))
    ap.add_argument("--seed", type=int, default=5)
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.ref_dir))
    import parakeet_ref as ref
    import make_nemo

    cfg = ref.shallow_config()
    enc = cfg["encoder"]
    enc.update({"n_layers": 2, "d_model": 64, "n_heads": 4, "subsampling_conv_channels": 16})
    d = ref.Dims(cfg)
    sd = make_nemo.random_state_dict(cfg, args.seed)
    # A stronger batch norm than the generator's, so that folding it is really tested.
    gen = torch.Generator().manual_seed(args.seed + 1)
    for i in range(d.n_layers):
        p = f"encoder.layers.{i}.conv.batch_norm."
        sd[p + "running_mean"] = torch.randn(d.d_model, generator=gen) * 0.5
        sd[p + "running_var"] = torch.rand(d.d_model, generator=gen) * 2.0 + 0.2

    os.makedirs(args.out, exist_ok=True)
    tensors = {k: v.numpy() for k, v in sd.items()
               if k.startswith("encoder.") and not k.endswith("num_batches_tracked")}
    config = {k: v for k, v in enc.items() if not k.startswith("_")}
    write_model_file(os.path.join(args.out, "encoder_small.bin"), tensors,
                     {"format": "korvane-model", "version": "1", "kind": "encoder",
                      "config": json.dumps(config)})

    # Features as the preprocessor hands them over: [128, Tf] with the last frames padding.
    rng = np.random.default_rng(args.seed)
    frames, valid, short = 211, 203, 37
    feat = rng.standard_normal((d.feat_in, frames)).astype(np.float32)
    feat[:, valid:] = 0.0
    np.save(os.path.join(args.out, "features.npy"), feat)
    with torch.no_grad():
        for name, n in (("encoded", valid), ("encoded_short", short)):
            out, length, _ = ref.encode(torch.from_numpy(feat[:, :n].copy()), n, sd, d)
            np.save(os.path.join(args.out, name + ".npy"), out.numpy().astype(np.float32))
            print(name, "valid", n, "->", length, "frames, max |x|", float(out.abs().max()))


if __name__ == "__main__":
    main()
