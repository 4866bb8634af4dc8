# SPDX-License-Identifier: MIT
"""Stages of the small model's training recipe (train.sh runs them in order):

  prepare  WORK        sentences, espeak-ng speech, tokenizer, features
  prepare-extra WORK   a second corpus of new sentences for the last phase
  parity   WORK KORVANE  engine front end and encoder vs this recipe's, on an exported
                       untrained model (run before training)
  train    WORK        RNN-T training; writes WORK/model.pt
  export   WORK OUT    the engine's model folder
  evaluate WORK        held-out word error rate of WORK/model.pt (greedy, in PyTorch)
"""

import json
import os
import random
import subprocess
import sys
import time
import wave

import numpy as np
import torch

import corpus
import export
import model as M

SEED = 20260113
TRAIN_SENTENCES = int(os.environ.get("TRAIN_SENTENCES", "6000"))
STEPS = int(os.environ.get("TRAIN_STEPS", "1000"))
PEAK_LR = float(os.environ.get("TRAIN_LR", "1e-3"))
FRAMES_PER_BATCH = 5000  # padded feature frames (10 ms each) per batch
THREADS = int(os.environ.get("TRAIN_THREADS", "1"))
# Share of training items made of several utterances run together (up to MAX_ITEM_FRAMES),
# so that the model also sees the long windows the engine feeds it.
CONCAT = float(os.environ.get("TRAIN_CONCAT", "0"))
MAX_ITEM_FRAMES = 1500
# Share of training items played faster or slower (features stretched in time by a
# factor between 0.85 and 1.15), for speaking rates between the corpus's fixed speeds.
STRETCH = float(os.environ.get("TRAIN_STRETCH", "0"))
# Sentences of the second corpus (prepare-extra), and whether training uses it too.
EXTRA_SENTENCES = int(os.environ.get("TRAIN_EXTRA_SENTENCES", "12000"))
USE_EXTRA = os.environ.get("TRAIN_EXTRA", "0") == "1"

CONFIG = {
    "encoder": {"n_layers": 4, "d_model": 128, "n_heads": 4, "ff_expansion_factor": 4, "conv_kernel_size": 9,
                "subsampling_conv_channels": 32, "dropout": 0.1, "output_dim": export.ENCODER_WIDTH},
    "pred_hidden": 192,  # trained width; exported into a 640-wide network
    "pred_layers": 2,
    "joint_hidden": 160,
    "dropout": 0.1,
}
VOCAB_SIZE = int(os.environ.get("TRAIN_VOCAB", "192"))  # tokenizer pieces (the training classes, without the blank)


def seed_everything(seed):
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)


def write_wav(path, samples, rate=16000):
    pcm = np.clip(np.round(samples * 32767.0), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def read_wav(path):
    with wave.open(path, "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


# --------------------------------------------------------------------------


def spoken_features(texts, seed, sp):
    """The texts spoken in random training voices (seeded), as features (float16, at a
    random level between 0.3 and 1) and token ids."""
    started = time.time()
    spoken = corpus.synthesise(texts, seed, workers=2)
    print(f"synthesised {len(spoken)} sentences, {sum(len(a) for _, a in spoken) / 16000 / 3600:.2f} h, "
          f"in {time.time() - started:.0f} s", flush=True)
    fe = M.FrontEnd()
    feats, targets = [], []
    for text, audio in spoken:
        audio = M.pad_to_frames(audio * random.uniform(0.3, 1.0))
        feats.append(fe(audio).to(torch.float16))
        targets.append(torch.tensor(sp.encode(text), dtype=torch.int16))
    return feats, targets


def prepare(work):
    import sentencepiece as spm

    seed_everything(SEED)
    os.makedirs(work, exist_ok=True)
    held_out = corpus.load_held_out()
    texts = corpus.sentences(TRAIN_SENTENCES, SEED, exclude=held_out)
    with open(os.path.join(work, "text.txt"), "w") as f:
        f.write("\n".join(texts) + "\n")
    spm.SentencePieceTrainer.train(
        input=os.path.join(work, "text.txt"), model_prefix=os.path.join(work, "tokenizer"), model_type="bpe",
        vocab_size=VOCAB_SIZE, character_coverage=1.0, bos_id=-1, eos_id=-1, unk_id=0, pad_id=-1,
        num_threads=1, minloglevel=2)
    sp = spm.SentencePieceProcessor(model_file=os.path.join(work, "tokenizer.model"))
    pieces = [sp.id_to_piece(i) for i in range(sp.get_piece_size())]

    started = time.time()
    feats, targets = spoken_features(texts, SEED + 1, sp)
    torch.save({"pieces": pieces, "feats": feats, "targets": targets, "texts": texts},
               os.path.join(work, "train.pt"))

    held = corpus.synthesise_held_out(held_out)
    os.makedirs(os.path.join(work, "held_out"), exist_ok=True)
    for i, (text, audio) in enumerate(held):
        write_wav(os.path.join(work, "held_out", f"{i:02d}.wav"), audio)
    print(f"prepared in {time.time() - started:.0f} s", flush=True)


def prepare_extra(work):
    """A second corpus for the last training phase: new sentences, mostly random word
    orders, in the training voices, encoded with the tokenizer `prepare` made."""
    import sentencepiece as spm

    seed_everything(SEED + 2)
    sp = spm.SentencePieceProcessor(model_file=os.path.join(work, "tokenizer.model"))
    texts = corpus.random_sentences(EXTRA_SENTENCES, SEED + 2, exclude=corpus.load_held_out())
    feats, targets = spoken_features(texts, SEED + 3, sp)
    torch.save({"feats": feats, "targets": targets, "texts": texts}, os.path.join(work, "train_extra.pt"))


def load_pieces(work):
    return torch.load(os.path.join(work, "train.pt"))["pieces"]


def checkpoint_path(work):
    return os.environ.get("TRAIN_CHECKPOINT", os.path.join(work, "model.pt"))


def new_model(classes):
    seed_everything(SEED)
    return M.Transducer(CONFIG, classes)


# --------------------------------------------------------------------------


def dump(korvane, folder, wav, out):
    subprocess.run([korvane, "dump", "--models", folder, "--wav", wav, "--out", out], check=True,
                   stdout=subprocess.DEVNULL)
    return np.load(os.path.join(out, "features.npy")), np.load(os.path.join(out, "encoded.npy"))


def parity(work, korvane, folder=None, half=False):
    """Engine features must equal this recipe's; the engine's encoder output must equal the
    PyTorch encoder's on the engine's features. Exits non-zero on a mismatch."""
    pieces = load_pieces(work)
    if folder is None:
        net = new_model(len(pieces))
        folder = os.path.join(work, "untrained")
        export.export(net, pieces, folder, half=half)
    else:
        net = new_model(len(pieces))
        net.load_state_dict(torch.load(checkpoint_path(work)))
    net.eval()
    fe = M.FrontEnd()
    worst_feat, worst_enc = 0.0, 0.0
    for name in sorted(os.listdir(os.path.join(work, "held_out")))[:3]:
        wav = os.path.join(work, "held_out", name)
        samples = read_wav(wav)
        ours = fe(samples)
        theirs, encoded = dump(korvane, folder, wav, os.path.join(work, "dump"))
        valid = ours.shape[1]
        worst_feat = max(worst_feat, float(np.abs(theirs[:, :valid] - ours.numpy()).max()))
        with torch.no_grad():
            enc, n = net.encoder(torch.from_numpy(theirs[:, :valid].copy())[None], torch.tensor([valid]))
        reference = enc[0, : int(n[0])].T.numpy()
        if reference.shape != encoded.shape:
            sys.exit(f"encoder output shape {encoded.shape}, expected {reference.shape}")
        scale = float(np.abs(reference).max())
        worst_enc = max(worst_enc, float(np.abs(encoded - reference).max()) / scale)
    print(f"parity: features max abs diff {worst_feat:.2e}, encoder max diff {worst_enc:.2e} of its range")
    # the engine may run the encoder in bfloat16 (about 3 significant digits)
    if worst_feat > 1e-3 or worst_enc > 2e-2:
        sys.exit("parity check failed")


# --------------------------------------------------------------------------


def spec_augment(feat, rng):
    feat = feat.clone()
    m, t = feat.shape
    for _ in range(2):
        w = rng.randint(0, 20)
        f0 = rng.randint(0, m - w)
        feat[f0:f0 + w] = 0.0
    for _ in range(max(1, t // 150)):
        w = rng.randint(0, min(25, t // 8))
        t0 = rng.randint(0, max(t - w, 0))
        feat[:, t0:t0 + w] = 0.0
    return feat


def items(lengths, concat, rng):
    """Training items: single utterances, and with probability concat a run of 2 to 6
    utterances joined end to end, at most MAX_ITEM_FRAMES long."""
    order = list(range(len(lengths)))
    rng.shuffle(order)
    out, k = [], 0
    while k < len(order):
        group = [order[k]]
        k += 1
        if rng.random() < concat:
            want = rng.randint(2, 6)
            total = lengths[group[0]]
            while len(group) < want and k < len(order) and total + lengths[order[k]] <= MAX_ITEM_FRAMES:
                total += lengths[order[k]]
                group.append(order[k])
                k += 1
        out.append(group)
    return out


def batches(lengths, frames_per_batch, rng):
    """Batches of utterances of similar length, at most frames_per_batch padded frames each."""
    order = sorted(range(len(lengths)), key=lambda i: lengths[i] + rng.random() * 40)
    out, cur, longest = [], [], 0
    for i in order:
        longest2 = max(longest, lengths[i])
        if cur and longest2 * (len(cur) + 1) > frames_per_batch:
            out.append(cur)
            cur, longest2 = [], lengths[i]
        cur.append(i)
        longest = longest2
    if cur:
        out.append(cur)
    rng.shuffle(out)
    return out


def train(work):
    import torchaudio

    torch.set_num_threads(THREADS)
    data = torch.load(os.path.join(work, "train.pt"))
    pieces, feats, targets = data["pieces"], data["feats"], data["targets"]
    if USE_EXTRA:
        extra = torch.load(os.path.join(work, "train_extra.pt"))
        feats, targets = feats + extra["feats"], targets + extra["targets"]
    classes = len(pieces)
    net = new_model(classes)
    resume = os.environ.get("TRAIN_RESUME")
    if resume:
        # continue from a checkpoint with the same schedule, for a longer run
        net.load_state_dict(torch.load(resume))
    checkpoint = checkpoint_path(work)
    # An auxiliary CTC head on the encoder output (training only, not exported). Without it
    # the encoder of this small model collapses early to an input-independent output and
    # the transducer only learns the word statistics (all-blank greedy output).
    ctc_weight = float(os.environ.get("TRAIN_CTC", "0.5"))
    stop_after = int(os.environ.get("TRAIN_STOP_AFTER", "0"))  # ends a run early, keeping its schedule
    params = list(net.parameters())
    if ctc_weight > 0:
        ctc_head = torch.nn.Linear(CONFIG["encoder"]["output_dim"], classes + 1)
        params += list(ctc_head.parameters())
    print(f"parameters: {sum(p.numel() for p in net.parameters()) / 1e6:.2f} M, {len(feats)} utterances",
          flush=True)
    opt = torch.optim.AdamW(params, lr=PEAK_LR, betas=(0.9, 0.98), weight_decay=1e-3)
    warmup = max(STEPS // 12, 20)

    def lr_at(step):
        if step < warmup:
            return (step + 1) / warmup
        progress = (step - warmup) / max(STEPS - warmup, 1)
        return 0.05 + 0.95 * 0.5 * (1 + np.cos(np.pi * progress))

    sched = torch.optim.lr_scheduler.LambdaLR(opt, lr_at)
    rng = random.Random(SEED)
    utterance_lengths = [f.shape[1] for f in feats]
    step, started = 0, time.time()
    loss_avg = None
    while step < STEPS:
        groups = items(utterance_lengths, CONCAT, rng) if CONCAT > 0 else [[i] for i in range(len(feats))]
        lengths = [sum(utterance_lengths[i] for i in g) for g in groups]
        stretched = {}
        if STRETCH > 0:
            for k in range(len(groups)):
                if rng.random() < STRETCH:
                    lengths[k] = max(16, int(round(lengths[k] * rng.uniform(0.85, 1.15))))
                    stretched[k] = lengths[k]
        for batch in batches(lengths, FRAMES_PER_BATCH, rng):
            if step >= STEPS:
                break
            net.train()
            t_max = max(lengths[i] for i in batch)
            x = torch.zeros(len(batch), M.N_MELS, t_max)
            for k, i in enumerate(batch):
                joined = torch.cat([feats[u].float() for u in groups[i]], dim=1)
                if i in stretched:
                    joined = torch.nn.functional.interpolate(joined[None], size=stretched[i], mode="linear",
                                                             align_corners=False)[0]
                x[k, :, : lengths[i]] = spec_augment(joined, rng)
            flen = torch.tensor([lengths[i] for i in batch])
            ys = [torch.cat([targets[u].long() for u in groups[i]]) for i in batch]
            u_max = max(len(y) for y in ys)
            y = torch.zeros(len(batch), u_max, dtype=torch.long)
            for k, t in enumerate(ys):
                y[k, : len(t)] = t
            ylen = torch.tensor([len(t) for t in ys], dtype=torch.int32)
            enc, elen = net.encoder(x, flen)
            pred = net.decoder.prediction(y)
            logits = net.joint(enc, pred)
            loss = torchaudio.functional.rnnt_loss(logits, y.int(), elen.int(), ylen, blank=classes,
                                                   reduction="mean", clamp=-1)
            if ctc_weight > 0:
                log_probs = torch.log_softmax(ctc_head(enc), dim=-1).transpose(0, 1)
                ctc = torch.nn.functional.ctc_loss(log_probs, y, elen, ylen.long(), blank=classes,
                                                   reduction="mean", zero_infinity=True)
                loss = loss + ctc_weight * ctc * float(ylen.float().mean())
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            opt.step()
            sched.step()
            step += 1
            loss_avg = float(loss) if loss_avg is None else 0.98 * loss_avg + 0.02 * float(loss)
            if step % 10 == 0 or step == 1:
                print(f"step {step}/{STEPS} loss {loss_avg:.3f} lr {sched.get_last_lr()[0]:.2e} "
                      f"{time.time() - started:.0f} s", flush=True)
            if step % 100 == 0:
                torch.save(net.state_dict(), checkpoint)
            if step == stop_after:
                break
        if step == stop_after:
            break
    torch.save(net.state_dict(), checkpoint)
    print(f"trained {step} steps in {time.time() - started:.0f} s", flush=True)


# --------------------------------------------------------------------------


def word_errors(ref, hyp):
    r, h = ref.split(), hyp.split()
    d = list(range(len(h) + 1))
    for i in range(1, len(r) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(h) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (r[i - 1] != h[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(h)], len(r)


def evaluate(work):
    torch.set_num_threads(THREADS)
    pieces = load_pieces(work)
    net = new_model(len(pieces))
    net.load_state_dict(torch.load(checkpoint_path(work)))
    net.eval()
    fe = M.FrontEnd()
    errors = words = 0
    with torch.no_grad():
        for i, text in enumerate(corpus.load_held_out()):
            samples = M.pad_to_frames(read_wav(os.path.join(work, "held_out", f"{i:02d}.wav")))
            feat = fe(samples)
            ids = net.greedy(feat, feat.shape[1])
            hyp = "".join(pieces[k] for k in ids).replace("\u2581", " ").strip()
            e, n = word_errors(text, hyp)
            errors, words = errors + e, words + n
            if e:
                print(f"  ref: {text}\n  hyp: {hyp}")
    print(f"held-out WER {100.0 * errors / words:.1f}% ({errors}/{words} words)")
    return errors / words


def main():
    stage, work = sys.argv[1], sys.argv[2]
    if stage == "prepare":
        prepare(work)
    elif stage == "prepare-extra":
        prepare_extra(work)
    elif stage == "parity":
        parity(work, sys.argv[3], *(sys.argv[4:5] or [None]), half=len(sys.argv) > 4)
    elif stage == "train":
        train(work)
    elif stage == "export":
        pieces = load_pieces(work)
        net = new_model(len(pieces))
        net.load_state_dict(torch.load(checkpoint_path(work)))
        export.export(net, pieces, sys.argv[3])
    elif stage == "evaluate":
        evaluate(work)
    else:
        sys.exit(f"unknown stage {stage}")


if __name__ == "__main__":
    main()
