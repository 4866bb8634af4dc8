#!/bin/sh
# SPDX-License-Identifier: MIT
# Times ONNX Runtime and our encoder on identical weights (the seeded random v3
# encoder), side by side in one run, and prints the ratios.
#
#   PERF_DIR=<perf anchor folder> sh bench/encoder_vs_onnxruntime.sh <scratch dir> [runs] [rounds]
#
# PERF_DIR holds export_onnx.py and bench_ort.js (the ONNX Runtime anchor). The scratch
# folder (~8 GB free) receives, once: onnxruntime-node 1.31.1 (npm, without its install
# script), the ONNX export with its reference check data, and our model file. Then
# ONNX Runtime and korvane run alternately, `rounds` times each (default 2), with
# `runs` timed runs after a warm-up (default 7); the best round of each counts.
# KORVANE (default build/engine/korvane), PYTHON (default /usr/bin/python3) and
# PARAKEET_REF_DIR (the PyTorch reference, default <PERF_DIR>/../reference) may be
# overridden. Timings on a shared machine vary with the other load on it.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
SCRATCH=${1:?scratch folder}
RUNS=${2:-7}
ROUNDS=${3:-2}
PERF_DIR=${PERF_DIR:?set PERF_DIR to the folder of export_onnx.py and bench_ort.js}
PY=${PYTHON:-/usr/bin/python3}
# The PyTorch reference the anchor imports: PARAKEET_REF_DIR, else ../reference beside it.
if [ -z "${PARAKEET_REF_DIR:-}" ] && [ -f "$PERF_DIR/../reference/parakeet_ref.py" ]; then
  PARAKEET_REF_DIR=$(cd "$PERF_DIR/../reference" && pwd)
fi
export PARAKEET_REF_DIR
KORVANE=${KORVANE:-$HERE/../build/engine/korvane}
mkdir -p "$SCRATCH/logs"

if [ ! -d "$SCRATCH/ort/node_modules/onnxruntime-node" ]; then
  mkdir -p "$SCRATCH/ort"
  (cd "$SCRATCH/ort" && npm install --ignore-scripts --no-audit --no-fund onnxruntime-node@1.31.1)
fi
if [ ! -f "$SCRATCH/onnx/encoder.onnx" ]; then
  (cd "$PERF_DIR" && "$PY" export_onnx.py --config v3 --seed 3 --out-dir "$SCRATCH/onnx")
fi
if [ ! -f "$SCRATCH/models/Encoder.mlmodelc/coremldata.bin" ]; then
  "$PY" "$HERE/write_encoder_model.py" --perf-dir "$PERF_DIR" --config v3 --seed 3 --out "$SCRATCH/models"
fi

round=1
while [ "$round" -le "$ROUNDS" ]; do
  NODE_PATH="$SCRATCH/ort/node_modules" node "$PERF_DIR/bench_ort.js" --model "$SCRATCH/onnx/encoder.onnx" \
    --check "$SCRATCH/onnx/check" --seconds 15,5 --runs "$RUNS" > "$SCRATCH/logs/ort_$round.log"
  "$KORVANE" bench --models "$SCRATCH/models" --check "$SCRATCH/onnx/check" --runs "$RUNS" \
    > "$SCRATCH/logs/korvane_$round.log"
  round=$((round + 1))
done

"$PY" - "$SCRATCH/logs" "$ROUNDS" <<'PYEOF'
import json, re, sys
logs, rounds = sys.argv[1], int(sys.argv[2])
ort, ours, peak, dev, ref = {}, {}, {}, {}, {}
ort_peak, ort_check = 0.0, {}
for r in range(1, rounds + 1):
    lines = open(f"{logs}/ort_{r}.log").read().splitlines()
    out = json.loads(lines[-1])
    for res in out["results"]:
        key = f"{res['seconds']:g}s"
        best = ort.get(key)
        if best is None or res["min_ms"] < best[0]:
            ort[key] = (res["min_ms"], res["median_ms"])
        ort_peak = max(ort_peak, res["mem"]["VmHWM_MB"] / 1000)
    for c in out.get("checks", []):
        ort_check[f"{c['seconds']:g}s"] = c["encoder_maxabs_vs_torch_ref"]
    for line in open(f"{logs}/korvane_{r}.log"):
        if not line.startswith("RESULT network=encoder"):
            continue
        kv = dict(p.split("=", 1) for p in line.split()[1:])
        if kv.get("kind") == "deviation":
            dev[kv["case"]] = float(kv["relative"])
        elif "peak_bytes" in kv:
            peak[kv["precision"]] = (int(kv["peak_bytes"]) / 1e9, int(kv["weight_bytes"]) / 1e9, kv["isa"])
        else:
            key = (kv["precision"], kv["case"])
            if key not in ours or float(kv["min_ms"]) < ours[key][0]:
                ours[key] = (float(kv["min_ms"]), float(kv["median_ms"]))
            if "ref_maxabs" in kv:
                ref[key] = float(kv["ref_maxabs"])

print(f"\nencoder, features -> encoder output; best of {rounds} alternating rounds; ms min / median")
print(f"{'case':5} {'ONNX Runtime f32':>18} {'korvane float32':>18} {'ratio':>7} {'korvane bfloat16':>18} {'ratio':>7}")
for case in ("15s", "5s"):
    o = ort.get(case)
    f = ours.get(("float32", case))
    b = ours.get(("bfloat16", case))
    fmt = lambda t: f"{t[0]:8.1f} / {t[1]:7.1f}" if t else "        -"
    ratio = lambda t: f"{o[0] / t[0]:6.2f}x" if (o and t) else "     -"
    print(f"{case:5} {fmt(o):>18} {fmt(f):>18} {ratio(f):>7} {fmt(b):>18} {ratio(b):>7}")
print("(ratio = ONNX Runtime min time / korvane min time; above 1 means korvane is faster)")
if ours.get(("float32", "15s")) and ours.get(("float32", "5s")):
    print(f"5 s / 15 s cost: float32 {ours[('float32', '5s')][0] / ours[('float32', '15s')][0]:.0%}", end="")
    if ours.get(("bfloat16", "15s")) and ours.get(("bfloat16", "5s")):
        print(f", bfloat16 {ours[('bfloat16', '5s')][0] / ours[('bfloat16', '15s')][0]:.0%}", end="")
    print()
for p, (pk, w, isa) in peak.items():
    print(f"peak memory korvane {p}: {pk:.2f} GB (weights {w:.2f} GB, +{(pk - w) * 1000:.0f} MB); isa {isa}")
print(f"peak memory ONNX Runtime: {ort_peak:.2f} GB")
for case, v in dev.items():
    print(f"bfloat16 vs float32 max deviation {case}: {v:.3g} of the largest output")
for (p, case), v in sorted(ref.items()):
    print(f"max abs error vs the PyTorch reference, korvane {p} {case}: {v:.3g}")
for case, v in ort_check.items():
    print(f"max abs error vs the PyTorch reference, ONNX Runtime {case}: {v}")
PYEOF
