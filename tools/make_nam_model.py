#!/usr/bin/python3
"""Writes amp-model files (.nam, JSON) with random weights for tests.

The weight count follows the architecture's documented layout:

  Linear    (impulse responses x receptive_field) + biases, where there is
            one response when in == out, else max(in, out); and one bias
            when in == out, else out (only with --bias).
  any other architecture: --config gives the JSON config and
            --weight-count the number of weights.

Options shape the file around the weights so that tests can make valid and
broken files alike: --version, --sample-rate, --metadata, --omit KEY,
--root-array, --extra-weights N (negative drops weights).

Examples:
  make_nam_model.py -o ir.nam --architecture Linear --receptive-field 64
  make_nam_model.py -o m.nam --architecture Custom --config '{"x": 1}' \
      --weight-count 3 --version 0.7.1 --metadata '{"loudness": -18.5}'
"""
import argparse
import json
import random
import sys


def linear_weight_count(cfg):
    rf, cin, cout = cfg["receptive_field"], cfg.get("in_channels", 1), cfg.get("out_channels", 1)
    responses = 1 if cin == cout else max(cin, cout)
    biases = (1 if cin == cout else cout) if cfg["bias"] else 0
    return responses * rf + biases


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("-o", "--output", required=True)
    ap.add_argument("--architecture", default="Linear")
    ap.add_argument("--config", help="JSON config (architectures other than Linear)")
    ap.add_argument("--weight-count", type=int, help="number of weights (architectures other than Linear)")
    ap.add_argument("--receptive-field", type=int, default=32)
    ap.add_argument("--in-channels", type=int, default=1)
    ap.add_argument("--out-channels", type=int, default=1)
    ap.add_argument("--bias", action="store_true")
    ap.add_argument("--version", default="0.5.4")
    ap.add_argument("--sample-rate", type=float, help="written as an integer when whole")
    ap.add_argument("--metadata", help="JSON value for the metadata key")
    ap.add_argument("--omit", action="append", default=[], help="leave out a required key")
    ap.add_argument("--root-array", action="store_true", help="wrap the model in a JSON array")
    ap.add_argument("--extra-weights", type=int, default=0)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args(argv)

    if args.architecture == "Linear" and args.config is None:
        config = {"receptive_field": args.receptive_field, "bias": args.bias,
                  "in_channels": args.in_channels, "out_channels": args.out_channels}
        count = linear_weight_count(config)
    else:
        config = json.loads(args.config) if args.config else {}
        if args.weight_count is None:
            ap.error("--weight-count is needed for " + args.architecture)
        count = args.weight_count
    count = max(0, count + args.extra_weights)

    rng = random.Random(args.seed)
    model = {
        "version": args.version,
        "architecture": args.architecture,
        "config": config,
        "weights": [round(rng.uniform(-1.0, 1.0), 7) for _ in range(count)],
    }
    if args.sample_rate is not None:
        sr = args.sample_rate
        model["sample_rate"] = int(sr) if sr == int(sr) else sr
    if args.metadata is not None:
        model["metadata"] = json.loads(args.metadata)
    for key in args.omit:
        model.pop(key, None)
    doc = [model] if args.root_array else model
    with open(args.output, "w") as f:
        json.dump(doc, f)
    return 0


if __name__ == "__main__":
    sys.exit(main())
