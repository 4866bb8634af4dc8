#!/bin/sh
# SPDX-License-Identifier: MIT
# Times ONNX Runtime (float32, and int8 by dynamic quantization: the configuration
# Linux dictation apps ship) and our encoder (float32, bfloat16, int8) on identical
# weights (the seeded random v3 encoder), side by side in one run, and prints the ratios.
#
#   PERF_DIR=<perf anchor folder> sh bench/encoder_vs_onnxruntime.sh <scratch dir> [runs] [rounds]
#
# PERF_DIR holds export_onnx.py, quantize_dynamic.py, bench_ort.js and compare_int8.js
# (the ONNX Runtime anchor). The scratch folder (~9 GB free) receives, once:
# onnxruntime-node 1.31.1 (npm, without its install script), the ONNX export with its
# reference check data, its int8 copy, and our model file. Then ONNX Runtime float32,
# ONNX Runtime int8 and korvane run alternately, `rounds` times each (default 2), with
# `runs` timed runs after a warm-up (default 7); the best round of each counts, and the
# int8 ratio is also given per round (ONNX Runtime's int8 times drift within a set).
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
if [ ! -f "$SCRATCH/onnx_int8/encoder.onnx" ]; then
  mkdir -p "$SCRATCH/onnx_int8"
  (cd "$PERF_DIR" && "$PY" quantize_dynamic.py --in "$SCRATCH/onnx/encoder.onnx" --out "$SCRATCH/onnx_int8/encoder.onnx")
fi
if [ ! -f "$SCRATCH/logs/ort_int8_compare.log" ]; then
  NODE_PATH="$SCRATCH/ort/node_modules" node "$PERF_DIR/compare_int8.js" --fp32 "$SCRATCH/onnx/encoder.onnx" \
    --int8 "$SCRATCH/onnx_int8/encoder.onnx" --check "$SCRATCH/onnx/check" > "$SCRATCH/logs/ort_int8_compare.log"
fi
if [ ! -f "$SCRATCH/models/Encoder.mlmodelc/coremldata.bin" ]; then
  "$PY" "$HERE/write_encoder_model.py" --perf-dir "$PERF_DIR" --config v3 --seed 3 --out "$SCRATCH/models"
fi

round=1
while [ "$round" -le "$ROUNDS" ]; do
  NODE_PATH="$SCRATCH/ort/node_modules" node "$PERF_DIR/bench_ort.js" --model "$SCRATCH/onnx/encoder.onnx" \
    --check "$SCRATCH/onnx/check" --seconds 15,5 --runs "$RUNS" > "$SCRATCH/logs/ort_$round.log"
  NODE_PATH="$SCRATCH/ort/node_modules" node "$PERF_DIR/bench_ort.js" --model "$SCRATCH/onnx_int8/encoder.onnx" \
    --seconds 15,5 --runs "$RUNS" > "$SCRATCH/logs/ort_int8_$round.log"
  "$KORVANE" bench --models "$SCRATCH/models" --check "$SCRATCH/onnx/check" --runs "$RUNS" \
    --precision all > "$SCRATCH/logs/korvane_$round.log"
  round=$((round + 1))
done

"$PY" - "$SCRATCH/logs" "$ROUNDS" <<'PYEOF'
import json, sys
logs, rounds = sys.argv[1], int(sys.argv[2])
ort, ort8, ours, peak, dev, ref = {}, {}, {}, {}, {}, {}
ort_peak, ort8_peak, ort_check, per_round = 0.0, 0.0, {}, []

def ort_results(path):
    out = json.loads(open(path).read().splitlines()[-1])
    return out, {f"{r['seconds']:g}s": r for r in out["results"]}

def keep_best(table, key, value):
    if key not in table or value[0] < table[key][0]:
        table[key] = value

for r in range(1, rounds + 1):
    out, res = ort_results(f"{logs}/ort_{r}.log")
    for key, x in res.items():
        keep_best(ort, key, (x["min_ms"], x["median_ms"]))
        ort_peak = max(ort_peak, x["mem"]["VmHWM_MB"] / 1000)
    for c in out.get("checks", []):
        ort_check[f"{c['seconds']:g}s"] = c["encoder_maxabs_vs_torch_ref"]
    _, res8 = ort_results(f"{logs}/ort_int8_{r}.log")
    for key, x in res8.items():
        keep_best(ort8, key, (x["min_ms"], x["median_ms"]))
        ort8_peak = max(ort8_peak, x["mem"]["VmHWM_MB"] / 1000)
    this_round = {}
    for line in open(f"{logs}/korvane_{r}.log"):
        if not line.startswith("RESULT network=encoder"):
            continue
        kv = dict(p.split("=", 1) for p in line.split()[1:])
        if kv.get("kind") == "deviation":
            dev[(kv["precision"], kv["case"])] = (float(kv["relative"]), float(kv["rel_l2"]))
        elif "peak_bytes" in kv:
            peak[kv["precision"]] = (int(kv["peak_bytes"]) / 1e9, int(kv["weight_bytes"]) / 1e9, kv["isa"])
        else:
            key = (kv["precision"], kv["case"])
            keep_best(ours, key, (float(kv["min_ms"]), float(kv["median_ms"])))
            this_round[key] = float(kv["min_ms"])
            if "ref_maxabs" in kv:
                ref[key] = float(kv["ref_maxabs"])
    per_round.append((res8, this_round))

fmt = lambda t: f"{t[0]:8.1f} / {t[1]:7.1f}" if t else "        -"
print(f"\nencoder, features -> encoder output; best of {rounds} alternating rounds; ms min / median")
print(f"{'case':5} {'ONNX Runtime f32':>18} {'ONNX Runtime int8':>18} {'korvane float32':>18} "
      f"{'korvane bfloat16':>18} {'korvane int8':>18}")
for case in ("15s", "5s"):
    print(f"{case:5} {fmt(ort.get(case)):>18} {fmt(ort8.get(case)):>18} {fmt(ours.get(('float32', case))):>18} "
          f"{fmt(ours.get(('bfloat16', case))):>18} {fmt(ours.get(('int8', case))):>18}")
print("\nratios of min times (above 1 means korvane is faster):")
for case in ("15s", "5s"):
    o, o8 = ort.get(case), ort8.get(case)
    paths = [(p, ours[(p, case)]) for p in ("float32", "bfloat16", "int8") if (p, case) in ours]
    if not paths:
        continue
    fastest = min(paths, key=lambda x: x[1][0])
    parts = [f"{p} vs ONNX Runtime f32 {o[0] / t[0]:.2f}x" for p, t in paths if o]
    line = f"  {case}: " + ", ".join(parts)
    if o8:
        line += f"; fastest ({fastest[0]}) vs ONNX Runtime int8 {o8[0] / fastest[1][0]:.2f}x"
    print(line)
    rounds_text = []
    for res8, mine in per_round:
        fast = min((t for (p, c), t in mine.items() if c == case), default=None)
        if fast and case in res8:
            rounds_text.append(f"{res8[case]['min_ms'] / fast:.2f}x")
    if rounds_text:
        print(f"        fastest vs ONNX Runtime int8, round by round: {' '.join(rounds_text)}")
if ours.get(("float32", "15s")) and ours.get(("float32", "5s")):
    costs = [f"{p} {ours[(p, '5s')][0] / ours[(p, '15s')][0]:.0%}" for p in ("float32", "bfloat16", "int8")
             if (p, "5s") in ours and (p, "15s") in ours]
    print("5 s / 15 s cost: " + ", ".join(costs))
for p, (pk, w, isa) in peak.items():
    print(f"peak memory korvane {p}: {pk:.2f} GB (weights {w:.2f} GB, +{(pk - w) * 1000:.0f} MB); isa {isa}")
print(f"peak memory ONNX Runtime f32: {ort_peak:.2f} GB, int8: {ort8_peak:.2f} GB")
ort8_l2 = {}
try:
    cmp_out = json.loads(open(f"{logs}/ort_int8_compare.log").read().splitlines()[-1])
    for c in cmp_out["cases"]:
        ort8_l2[f"{c['seconds']:g}s"] = c["int8_vs_ort_fp32"]["rel_l2"]
except (OSError, ValueError, KeyError, IndexError):
    pass
for (p, case), (rel, l2) in sorted(dev.items()):
    beside = f"; ONNX Runtime int8 vs its float32: {100 * ort8_l2[case]:.2f}%" if (p == "int8" and case in ort8_l2) else ""
    print(f"{p} vs float32 {case}: relative L2 {100 * l2:.2f}%, max deviation {rel:.3g} of the largest output{beside}")
for (p, case), v in sorted(ref.items()):
    print(f"max abs error vs the PyTorch reference, korvane {p} {case}: {v:.3g}")
for case, v in ort_check.items():
    print(f"max abs error vs the PyTorch reference, ONNX Runtime {case}: {v}")
PYEOF
