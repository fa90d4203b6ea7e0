#!/usr/bin/env python3
"""Independent NumPy reference of the ViT-S/16 visual backbone (DINOv3 layout) on seeded weights.

Regenerates data/backbone_fixture.json, which the C++ tests compare against, so the test suite
itself needs no NumPy. Run with a Python that has NumPy:

    python3 tests/models/v1/features/reference_vit.py [--seed N]

The weights and inputs come from a counter-based generator (SplitMix64 finaliser over
seed, stream and element index) that test_weights.cpp implements bit for bit, so both sides see
identical float32 weights without shipping an 86 MB file. The forward pass here runs in float64
from those float32 values: it is the "exact" answer that the float32 port must stay close to.
"""

import argparse
import json
import math
import os

import numpy as np

DEPTH = 12
WIDTH = 384
HEADS = 6
HEAD_DIM = 64
MLP = 1536
PATCH = 16
PREFIX = 5  # class token + 4 registers
ROPE_BASE = 100.0
LN_EPS = 1e-5

MEAN = (0.485, 0.456, 0.406)
STD = (0.229, 0.224, 0.225)

IMAGE_STREAM = 1000
TENSOR_STREAM = 1001

MASK64 = np.uint64(0xFFFFFFFFFFFFFFFF)


def weight_specs():
    """(name, shape, scale exponent, offset) in stream order; stream id = position in this list."""
    specs = [
        ("cls_token", (1, 1, WIDTH), 0, 0.0),
        ("reg_token", (1, 4, WIDTH), 0, 0.0),
        ("patch_embed.proj.weight", (WIDTH, 3, PATCH, PATCH), -4, 0.0),
        ("patch_embed.proj.bias", (WIDTH,), -4, 0.0),
    ]
    for n in range(DEPTH):
        p = f"blocks.{n}."
        specs += [
            (p + "norm1.weight", (WIDTH,), -2, 1.0),
            (p + "norm1.bias", (WIDTH,), -3, 0.0),
            (p + "attn.qkv.weight", (3 * WIDTH, WIDTH), -3, 0.0),
            (p + "attn.proj.weight", (WIDTH, WIDTH), -4, 0.0),
            (p + "attn.proj.bias", (WIDTH,), -4, 0.0),
            (p + "gamma_1", (WIDTH,), -1, 0.0),
            (p + "norm2.weight", (WIDTH,), -2, 1.0),
            (p + "norm2.bias", (WIDTH,), -3, 0.0),
            (p + "mlp.fc1.weight", (MLP, WIDTH), -4, 0.0),
            (p + "mlp.fc1.bias", (MLP,), -4, 0.0),
            (p + "mlp.fc2.weight", (WIDTH, MLP), -5, 0.0),
            (p + "mlp.fc2.bias", (WIDTH,), -4, 0.0),
            (p + "gamma_2", (WIDTH,), -1, 0.0),
        ]
    specs += [("norm.weight", (WIDTH,), -2, 1.0), ("norm.bias", (WIDTH,), -3, 0.0)]
    return specs


def raw_u64(seed, stream, count):
    """SplitMix64 finaliser of seed + (stream+1)*A + (i+1)*B for i in 0..count-1 (mod 2^64)."""
    with np.errstate(over="ignore"):
        i = np.arange(1, count + 1, dtype=np.uint64)
        z = (np.uint64(seed) + np.uint64(stream + 1) * np.uint64(0xD1B54A32D192ED03)
             + i * np.uint64(0x9E3779B97F4A7C15)) & MASK64
        z = ((z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)) & MASK64
        z = ((z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)) & MASK64
        z = z ^ (z >> np.uint64(31))
    return z


def uniform_f32(seed, stream, count, exponent, offset):
    """float32((u24 - 2^23)) * 2^(exponent-23) + offset, all in float32 (exact product)."""
    u = (raw_u64(seed, stream, count) >> np.uint64(40)).astype(np.int64) - (1 << 23)
    step = np.float32(2.0 ** (exponent - 23))
    return u.astype(np.float32) * step + np.float32(offset)


def make_weights(seed):
    weights = {}
    for stream, (name, shape, exponent, offset) in enumerate(weight_specs()):
        count = int(np.prod(shape))
        weights[name] = uniform_f32(seed, stream, count, exponent, offset).reshape(shape)
    return weights


def make_image(seed, height, width):
    """uint8 RGB image [H, W, 3], rows top first."""
    z = raw_u64(seed, IMAGE_STREAM, height * width * 3)
    return (z >> np.uint64(56)).astype(np.uint8).reshape(height, width, 3)


def make_tensor_input(seed, height, width):
    return uniform_f32(seed, TENSOR_STREAM, 3 * height * width, 1, 0.0).reshape(1, 3, height, width)


def normalise_image(image):
    """uint8 HWC -> float32 CHW, x / 255 then (x - mean) / std, every step in float32."""
    x = image.astype(np.float32).transpose(2, 0, 1) / np.float32(255.0)
    mean = np.array(MEAN, dtype=np.float32)[:, None, None]
    std = np.array(STD, dtype=np.float32)[:, None, None]
    return ((x - mean) / std)[None]


def rope_tables(gh, gw):
    """sin, cos [gh*gw, 64]: separate-axis centre coordinates in [-1, 1], rotate-half layout."""
    exponents = (np.float32(2.0) * np.arange(HEAD_DIM // 4, dtype=np.float32)) / np.float32(HEAD_DIM // 2)
    periods = np.power(np.float32(ROPE_BASE), exponents, dtype=np.float32)
    ys = np.float32(2.0) * ((np.arange(gh, dtype=np.float32) + np.float32(0.5)) / np.float32(gh)) - np.float32(1.0)
    xs = np.float32(2.0) * ((np.arange(gw, dtype=np.float32) + np.float32(0.5)) / np.float32(gw)) - np.float32(1.0)
    two_pi = np.float32(2.0 * math.pi)
    rows = []
    for r in range(gh):
        for c in range(gw):
            ay = (two_pi * ys[r]) / periods
            ax = (two_pi * xs[c]) / periods
            angles = np.concatenate([ay, ax]).astype(np.float64)
            rows.append(np.concatenate([angles, angles]))
    angles = np.stack(rows)
    return np.sin(angles), np.cos(angles)


def layer_norm(x, weight, bias):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + LN_EPS) * weight + bias


_ERF = np.frompyfunc(math.erf, 1, 1)


def gelu(x):
    return 0.5 * x * (1.0 + _ERF(x / math.sqrt(2.0)).astype(np.float64))


def rotate(v, sin, cos):
    """v [..., P, 64]: dimension d pairs with d + 32 and turns by the angle of d."""
    half = HEAD_DIM // 2
    rot = np.concatenate([-v[..., half:], v[..., :half]], axis=-1)
    return v * cos + rot * sin


def forward_features(weights, image):
    """image float [3, H, W] -> tokens float64 [5 + P, 384]."""
    w = {k: v.astype(np.float64) for k, v in weights.items()}
    _, height, width = image.shape
    gh, gw = height // PATCH, width // PATCH
    x = image.astype(np.float64)
    patches = x.reshape(3, gh, PATCH, gw, PATCH).transpose(1, 3, 0, 2, 4).reshape(gh * gw, 3 * PATCH * PATCH)
    tokens = patches @ w["patch_embed.proj.weight"].reshape(WIDTH, -1).T + w["patch_embed.proj.bias"]
    x = np.concatenate([w["cls_token"][0], w["reg_token"][0], tokens], axis=0)
    sin, cos = rope_tables(gh, gw)
    t = x.shape[0]
    for n in range(DEPTH):
        p = f"blocks.{n}."
        h = layer_norm(x, w[p + "norm1.weight"], w[p + "norm1.bias"])
        qkv = (h @ w[p + "attn.qkv.weight"].T).reshape(t, 3, HEADS, HEAD_DIM).transpose(1, 2, 0, 3)
        q, k, v = qkv[0].copy(), qkv[1].copy(), qkv[2]
        q[:, PREFIX:] = rotate(q[:, PREFIX:], sin, cos)
        k[:, PREFIX:] = rotate(k[:, PREFIX:], sin, cos)
        logits = (q / math.sqrt(HEAD_DIM)) @ k.transpose(0, 2, 1)
        logits -= logits.max(axis=-1, keepdims=True)
        attn = np.exp(logits)
        attn /= attn.sum(axis=-1, keepdims=True)
        o = (attn @ v).transpose(1, 0, 2).reshape(t, WIDTH)
        o = o @ w[p + "attn.proj.weight"].T + w[p + "attn.proj.bias"]
        x = x + w[p + "gamma_1"] * o
        h = layer_norm(x, w[p + "norm2.weight"], w[p + "norm2.bias"])
        m = gelu(h @ w[p + "mlp.fc1.weight"].T + w[p + "mlp.fc1.bias"])
        m = m @ w[p + "mlp.fc2.weight"].T + w[p + "mlp.fc2.bias"]
        x = x + w[p + "gamma_2"] * m
    return layer_norm(x, w["norm.weight"], w["norm.bias"])


def adaptive_pool(fmap, out_h, out_w):
    """fmap [C, H, W] -> [C, out_h, out_w] with the standard adaptive-average windows."""
    _, height, width = fmap.shape
    out = np.empty((fmap.shape[0], out_h, out_w))
    for i in range(out_h):
        r0, r1 = (i * height) // out_h, ((i + 1) * height + out_h - 1) // out_h
        for j in range(out_w):
            c0, c1 = (j * width) // out_w, ((j + 1) * width + out_w - 1) // out_w
            out[:, i, j] = fmap[:, r0:r1, c0:c1].mean(axis=(1, 2))
    return out


def feature_vector(tokens):
    """tokens [5 + P, 384] -> 384 x 7 x 7 pooled map flattened channel-major."""
    patches = tokens[PREFIX:]
    side = int(round(math.sqrt(patches.shape[0])))
    fmap = patches.reshape(side, side, WIDTH).transpose(2, 0, 1)
    return adaptive_pool(fmap, 7, 7).reshape(-1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=20240517)
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "data", "backbone_fixture.json"))
    args = parser.parse_args()

    weights = make_weights(args.seed)
    image = make_image(args.seed, 224, 224)
    feature = feature_vector(forward_features(weights, normalise_image(image)[0]))
    tensor_input = make_tensor_input(args.seed, 48, 64)
    tokens = forward_features(weights, tensor_input[0])

    feature_stride = 11
    token_stride = 3
    fixture = {
        "seed": args.seed,
        "image": {"height": 224, "width": 224, "stream": IMAGE_STREAM},
        "feature_stride": feature_stride,
        "feature": [float(f"{v:.9g}") for v in feature[::feature_stride]],
        "tensor_input": {"shape": [1, 3, 48, 64], "stream": TENSOR_STREAM},
        "tokens_shape": list(tokens.shape),
        "token_stride": token_stride,
        "tokens": [float(f"{v:.9g}") for v in tokens.reshape(-1)[::token_stride]],
    }
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w", encoding="utf-8") as handle:
        json.dump(fixture, handle, indent=1)
        handle.write("\n")
    print(f"wrote {args.out}: {len(fixture['feature'])} feature values, {len(fixture['tokens'])} token values")


if __name__ == "__main__":
    main()
