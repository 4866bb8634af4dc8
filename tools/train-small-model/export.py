# SPDX-License-Identifier: MIT
"""Writes a trained (or freshly initialised) transducer as the engine's model folder:
Preprocessor.mlmodelc, Encoder.mlmodelc, Decoder.mlmodelc and JointDecision.mlmodelc,
each holding "coremldata.bin" in the safetensors layout, plus "parakeet_vocab.json".

The interface is the real model's: token ids 0..8191 with the blank at 8192, five
duration outputs, a 2-layer 640-wide prediction network and a 1024-wide encoder output.
The compact class set of training (the tokenizer's pieces plus a blank) is expanded
here: pieces keep their tokenizer ids, the blank moves to 8192, unused ids get zero
weights and a very negative bias. The model was trained as a plain RNN-T, so the
duration outputs have zero weights and a bias that always selects class 0 (no advance):
with the engine's decoder a token keeps its frame and a blank moves one frame on.
"""

import json
import os
import struct

import numpy as np
import torch

import model as M

VOCAB = 8192
BLANK = VOCAB
DURATIONS = [0, 1, 2, 3, 4]
PRED_WIDTH = 640
ENCODER_WIDTH = 1024
UNUSED_BIAS = -10000.0


def feature(name, shape, kind):
    return {"name": name, "shape": shape, "type": kind}


def write_model_file(path, kind, config, inputs, outputs, tensors):
    """tensors: {name: numpy array} (float32, float16 or int8), written in name order,
    each on a 64-byte boundary of the file."""
    header = {"__metadata__": {
        "format": "korvane-model", "version": "1", "kind": kind,
        "config": json.dumps(config), "inputs": json.dumps(inputs), "outputs": json.dumps(outputs)}}
    offset = 0
    blobs = []
    for name in sorted(tensors):
        a = np.ascontiguousarray(tensors[name])
        dtype = {np.dtype(np.float32): "F32", np.dtype(np.float16): "F16", np.dtype(np.int8): "I8"}[a.dtype]
        begin = (offset + 63) // 64 * 64
        header[name] = {"dtype": dtype, "shape": list(a.shape), "data_offsets": [begin, begin + a.nbytes]}
        blobs.append((begin, a))
        offset = begin + a.nbytes
    text = json.dumps(header).encode("utf-8")
    # 8 length bytes + header, padded with spaces so the data starts on a 64-byte boundary
    text += b" " * ((-(8 + len(text))) % 64)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        base = f.tell()
        for begin, a in blobs:
            f.seek(base + begin)
            f.write(a.tobytes())


def _weights(a, half):
    a = a.detach().float().numpy() if isinstance(a, torch.Tensor) else a
    # vectors stay float32 (they are tiny); matrices are stored in half precision
    return a.astype(np.float16) if half and a.ndim >= 2 else a.astype(np.float32)


def _int8_rows(name, a):
    """The matrix as int8 with one float32 scale per row (largest magnitude / 127), the
    engine's compact weight form: {name: int8 values, name + ".scale": scales}. Rows of
    zeros (the unused ids and units) get the scale 1."""
    a = a.detach().float().numpy() if isinstance(a, torch.Tensor) else np.asarray(a, np.float32)
    largest = np.abs(a).max(axis=1)
    scale = np.where(largest > 0, largest / 127.0, 1.0).astype(np.float32)
    q = np.clip(np.rint(a / scale[:, None]), -127, 127).astype(np.int8)
    return {name: q, name + ".scale": scale}


def preprocessor_config():
    return {"sample_rate": M.SAMPLE_RATE, "normalize": "per_feature", "window_size": 0.025,
            "window_stride": 0.01, "window": "hann", "features": M.N_MELS, "n_fft": M.N_FFT, "log": True,
            "frame_splicing": 1, "dither": 1e-05, "pad_to": 0, "pad_value": 0.0, "preemph": M.PREEMPH,
            "lowfreq": 0, "highfreq": None, "log_zero_guard_type": "add", "log_zero_guard_value": M.LOG_GUARD,
            "mag_power": 2.0, "mel_norm": "slaney", "exact_pad": False}


def export(net, pieces, out_dir, half=True):
    """net: model.Transducer with net.classes = len(pieces); pieces: the tokenizer's pieces by id."""
    net = net.eval()
    sd = {k: v.detach().float() for k, v in net.state_dict().items()}
    cfg = net.encoder.cfg
    classes = net.classes
    assert classes == len(pieces) and classes < VOCAB

    # Preprocessor: the very window and filterbank training used.
    fe = M.FrontEnd()
    write_model_file(
        os.path.join(out_dir, "Preprocessor.mlmodelc", "coremldata.bin"), "preprocessor", preprocessor_config(),
        [feature("audio_signal", [1, -1], "float32"), feature("audio_length", [1], "int32")],
        [feature("mel", [1, M.N_MELS, -1], "float32"), feature("mel_length", [1], "int32")],
        {"preprocessor.featurizer.window": fe.window.numpy().astype(np.float32),
         "preprocessor.featurizer.fb": fe.fb.numpy().astype(np.float32)[None]})

    # Encoder
    enc_cfg = {"feat_in": M.N_MELS, "feat_out": -1, "n_layers": cfg["n_layers"], "d_model": cfg["d_model"],
               "use_bias": False, "subsampling": "dw_striding", "subsampling_factor": 8,
               "subsampling_conv_channels": cfg["subsampling_conv_channels"], "causal_downsampling": False,
               "ff_expansion_factor": cfg["ff_expansion_factor"], "self_attention_model": "rel_pos",
               "n_heads": cfg["n_heads"], "att_context_size": [-1, -1], "att_context_style": "regular",
               "xscaling": False, "untie_biases": True, "pos_emb_max_len": 5000,
               "conv_kernel_size": cfg["conv_kernel_size"], "conv_norm_type": "batch_norm",
               "output_dim": ENCODER_WIDTH}
    tensors = {}
    for k, v in sd.items():
        if not k.startswith("encoder."):
            continue
        if k.endswith("num_batches_tracked"):
            continue
        tensors[k] = _weights(v, half)
    write_model_file(
        os.path.join(out_dir, "Encoder.mlmodelc", "coremldata.bin"), "encoder", enc_cfg,
        [feature("mel", [1, M.N_MELS, -1], "float32"), feature("mel_length", [1], "int32")],
        [feature("encoder", [1, ENCODER_WIDTH, -1], "float32"), feature("encoder_length", [1], "int32")],
        tensors)

    # Decoder: the trained prediction network sits in the first h units of each
    # 640-wide layer; every other weight and bias is zero, which keeps those units at
    # exactly zero (c' = 0.5 c + 0.5 tanh(0), h' = 0.5 tanh(c')).
    h = net.decoder.prediction.embed.weight.shape[1]
    layers = net.decoder.prediction.dec_rnn.lstm.num_layers
    embed = np.zeros((VOCAB + 1, PRED_WIDTH), np.float32)
    trained = sd["decoder.prediction.embed.weight"].numpy()
    embed[:classes, :h] = trained[:classes]
    embed[BLANK, :h] = trained[classes]  # the padding row: zero
    # The prediction network's matrices (mostly the zeros of the 640-wide padding) are
    # stored as int8 with row scales when exporting compactly.
    def matrix(name, a):
        return _int8_rows(name, a) if half else {name: _weights(a, half)}

    tensors = matrix("decoder.prediction.embed.weight", embed)
    for l in range(layers):
        p = "decoder.prediction.dec_rnn.lstm."
        for kind in ("weight_ih", "weight_hh", "bias_ih", "bias_hh"):
            src = sd[p + f"{kind}_l{l}"].numpy()
            if kind.startswith("weight"):
                dst = np.zeros((4 * PRED_WIDTH, PRED_WIDTH), np.float32)
                for gate in range(4):
                    dst[gate * PRED_WIDTH: gate * PRED_WIDTH + h, :h] = src[gate * h:(gate + 1) * h]
            else:
                dst = np.zeros(4 * PRED_WIDTH, np.float32)
                for gate in range(4):
                    dst[gate * PRED_WIDTH: gate * PRED_WIDTH + h] = src[gate * h:(gate + 1) * h]
            if kind.startswith("weight"):
                tensors.update(matrix(p + f"{kind}_l{l}", dst))
            else:
                tensors[p + f"{kind}_l{l}"] = _weights(dst, half)
    dec_cfg = {"blank_as_pad": True, "vocab_size": VOCAB,
               "prednet": {"pred_hidden": PRED_WIDTH, "pred_rnn_layers": layers, "t_max": None, "dropout": 0.2}}
    state = [layers, 1, PRED_WIDTH]
    write_model_file(
        os.path.join(out_dir, "Decoder.mlmodelc", "coremldata.bin"), "decoder", dec_cfg,
        [feature("targets", [1, 1], "int32"), feature("target_length", [1], "int32"),
         feature("h_in", state, "float32"), feature("c_in", state, "float32")],
        [feature("decoder", [1, PRED_WIDTH, 1], "float32"), feature("h_out", state, "float32"),
         feature("c_out", state, "float32")],
        tensors)

    # Joint
    j = sd["joint.enc.weight"].shape[0]
    pred_w = np.zeros((j, PRED_WIDTH), np.float32)
    pred_w[:, :h] = sd["joint.pred.weight"].numpy()
    out_w = np.zeros((VOCAB + 1 + len(DURATIONS), j), np.float32)
    out_b = np.full(VOCAB + 1 + len(DURATIONS), UNUSED_BIAS, np.float32)
    w, b = sd["joint.joint_net.2.weight"].numpy(), sd["joint.joint_net.2.bias"].numpy()
    out_w[:classes], out_b[:classes] = w[:classes], b[:classes]
    out_w[BLANK], out_b[BLANK] = w[classes], b[classes]
    out_b[BLANK + 1:] = 0.0
    out_b[BLANK + 1] = 1.0  # duration class 0 always wins
    joint_cfg = {"log_softmax": None, "preserve_memory": False, "fuse_loss_wer": True, "fused_batch_size": 4,
                 "jointnet": {"joint_hidden": j, "activation": "relu", "dropout": 0.2,
                              "encoder_hidden": ENCODER_WIDTH, "pred_hidden": PRED_WIDTH},
                 "num_extra_outputs": len(DURATIONS), "num_classes": VOCAB, "durations": DURATIONS}
    write_model_file(
        os.path.join(out_dir, "JointDecision.mlmodelc", "coremldata.bin"), "joint", joint_cfg,
        [feature("encoder_step", [1, ENCODER_WIDTH, 1], "float32"),
         feature("decoder_step", [1, PRED_WIDTH, 1], "float32")],
        [feature("token_id", [1], "int32"), feature("token_prob", [1], "float32"),
         feature("duration", [1], "int32")],
        {"joint.enc.weight": _weights(sd["joint.enc.weight"], half),
         "joint.enc.bias": _weights(sd["joint.enc.bias"], half),
         "joint.pred.weight": _weights(pred_w, half), "joint.pred.bias": _weights(sd["joint.pred.bias"], half),
         **matrix("joint.joint_net.2.weight", out_w), "joint.joint_net.2.bias": out_b})

    # Vocabulary: the tokenizer's pieces, placeholders for the unused ids.
    vocab = {str(i): (pieces[i] if i < classes else f"<unused_{i}>") for i in range(VOCAB)}
    with open(os.path.join(out_dir, "parakeet_vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False, indent=0)
        f.write("\n")
