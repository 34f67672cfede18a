#!/usr/bin/python3
"""Writes amp-model files (.nam, JSON) with random weights for tests.

The weight count follows the architecture's documented layout:

  Linear    (impulse responses x receptive_field) + biases, where there is
            one response when in == out, else max(in, out); and one bias
            when in == out, else out (only with --bias).
  WaveNet   counted from --config: per layer array the input 1x1, each
            layer's convolution, condition 1x1, optional 1x1s and
            modulators, and the head convolution; then the post-stack head's
            convolutions and one head scale.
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


def conv_count(cin, cout, kernel=1, bias=True, groups=1):
    per_tap = cin if cin == cout == groups else cout * cin // groups
    return per_tap * kernel + (cout if bias else 0)


FILMS = ("conv_pre_film", "conv_post_film", "input_mixin_pre_film", "input_mixin_post_film",
         "activation_pre_film", "activation_post_film", "layer1x1_post_film", "head1x1_post_film")


def wavenet_weight_count(cfg):
    total = 0
    for la in cfg["layers"]:
        ch = la["channels"]
        b = la.get("bottleneck", ch)
        n = len(la["dilations"])
        ks = la.get("kernel_sizes", [la.get("kernel_size")] * n)
        if "gating_mode" in la:
            gm = la["gating_mode"]
            modes = gm if isinstance(gm, list) else [gm] * n
        else:
            modes = ["gated" if la.get("gated") else "none"] * n
        l1 = la.get("layer1x1", {"active": True, "groups": 1})
        h1 = la.get("head1x1", {"active": False, "out_channels": ch, "groups": 1})
        cond = la["condition_size"]
        total += conv_count(la["input_size"], ch, bias=False)
        for i in range(n):
            g = 1 if modes[i] == "none" else 2
            total += conv_count(ch, g * b, ks[i], True, la.get("groups_input", 1))
            total += conv_count(cond, g * b, 1, False, la.get("groups_input_mixin", 1))
            if l1["active"]:
                total += conv_count(b, ch, 1, True, l1["groups"])
            if h1["active"]:
                total += conv_count(b, h1["out_channels"], 1, True, h1["groups"])
            dims = [ch, g * b, cond, g * b, g * b, b, ch, h1["out_channels"]]
            for name, dim in zip(FILMS, dims):
                f = la.get(name, False)
                if f is False or not f.get("active", True):
                    continue
                if (name == "layer1x1_post_film" and not l1["active"]) or (
                        name == "head1x1_post_film" and not h1["active"]):
                    continue
                total += conv_count(cond, 2 * dim if f.get("shift", True) else dim, 1, True, f.get("groups", 1))
        head = la.get("head")
        if head is not None:
            hs, hk, hb = head["out_channels"], head["kernel_size"], head["bias"]
        else:
            hs, hk, hb = la["head_size"], 1, la["head_bias"]
        total += conv_count(h1["out_channels"] if h1["active"] else b, hs, hk, hb)
        last_head = hs
    post = cfg.get("head")
    if post is not None:
        kss = post["kernel_sizes"]
        for i, k in enumerate(kss):
            cin = last_head if i == 0 else post["channels"]
            cout = post["out_channels"] if i == len(kss) - 1 else post["channels"]
            total += conv_count(cin, cout, k)
    return total + 1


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
    ap.add_argument("--weight-scale", type=float, default=1.0, help="weights are uniform in +-scale")
    args = ap.parse_args(argv)

    if args.architecture == "Linear" and args.config is None:
        config = {"receptive_field": args.receptive_field, "bias": args.bias,
                  "in_channels": args.in_channels, "out_channels": args.out_channels}
        count = linear_weight_count(config)
    else:
        config = json.loads(args.config) if args.config else {}
        if args.weight_count is None and args.architecture == "WaveNet":
            args.weight_count = wavenet_weight_count(config)
        if args.weight_count is None:
            ap.error("--weight-count is needed for " + args.architecture)
        count = args.weight_count
    count = max(0, count + args.extra_weights)

    rng = random.Random(args.seed)
    model = {
        "version": args.version,
        "architecture": args.architecture,
        "config": config,
        "weights": [round(rng.uniform(-args.weight_scale, args.weight_scale), 7) for _ in range(count)],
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
