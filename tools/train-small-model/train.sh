#!/bin/sh
# SPDX-License-Identifier: MIT
# Trains the small test model and writes it as an engine model folder.
#   tools/train-small-model/train.sh OUT_DIR [WORK_DIR]
# OUT_DIR receives Preprocessor.mlmodelc, Encoder.mlmodelc, Decoder.mlmodelc,
# JointDecision.mlmodelc and parakeet_vocab.json. WORK_DIR (default OUT_DIR.work) keeps the
# corpus, the features and the PyTorch checkpoint. KORVANE names the engine's command-line
# tool (default build/engine/korvane, built with `cmake --build build --target korvane-cli`).
# Needs espeak-ng, sox and Debian's python3-torch, python3-torchaudio, python3-numpy and
# python3-sentencepiece.
set -eu

if [ $# -lt 1 ]; then
    echo "usage: $0 OUT_DIR [WORK_DIR]" >&2
    exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
out=$1
work=${2:-$out.work}
korvane=${KORVANE:-$here/../../build/engine/korvane}
python=/usr/bin/python3

if [ ! -x "$korvane" ]; then
    echo "$korvane not found: build the korvane-cli target or set KORVANE" >&2
    exit 2
fi
mkdir -p "$work"
# One thread: the work is many small operations, where a second thread mostly waits.
export OMP_NUM_THREADS=1

cd "$here"
started=$(date +%s)
nice -n 10 $python recipe.py prepare "$work"
nice -n 10 $python recipe.py prepare-extra "$work"
nice -n 10 $python recipe.py parity "$work" "$korvane"
# The run that made the committed model: 600 steps of a 1000-step schedule, then 1400
# steps from there with a second warm-up and a lower peak, then 900 more with a third,
# all on the first corpus's single sentences; then 4000 steps on both corpora, in which
# half of the training items are several sentences run together (up to 15 s, the
# engine's window) and half are played faster or slower.
TRAIN_STEPS=1000 TRAIN_STOP_AFTER=600 TRAIN_CHECKPOINT="$work/phase1.pt" \
    nice -n 10 $python recipe.py train "$work"
TRAIN_STEPS=1400 TRAIN_LR=7e-4 TRAIN_RESUME="$work/phase1.pt" TRAIN_CHECKPOINT="$work/phase2.pt" \
    nice -n 10 $python recipe.py train "$work"
TRAIN_STEPS=900 TRAIN_LR=4e-4 TRAIN_RESUME="$work/phase2.pt" TRAIN_CHECKPOINT="$work/phase3.pt" \
    nice -n 10 $python recipe.py train "$work"
TRAIN_STEPS=4000 TRAIN_LR=5e-4 TRAIN_CONCAT=0.5 TRAIN_STRETCH=0.5 TRAIN_EXTRA=1 \
    TRAIN_RESUME="$work/phase3.pt" TRAIN_CHECKPOINT="$work/model.pt" \
    nice -n 10 $python recipe.py train "$work"
nice -n 10 $python recipe.py evaluate "$work"
nice -n 10 $python recipe.py export "$work" "$out"
nice -n 10 $python recipe.py parity "$work" "$korvane" "$out"
echo "done in $(( $(date +%s) - started )) s"
