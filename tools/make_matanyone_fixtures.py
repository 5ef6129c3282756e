#!/usr/bin/python3
"""Writes a tiny MatAnyone 2 model folder into tests/fixtures/models/matanyone2/: the six
models the inference core runs and their manifest.json.

    /usr/bin/python3 tools/make_matanyone_fixtures.py [output folder]

Built with the helpers of make_model_fixtures.py (same opset, same OpenCV DNN limits).
The files are committed, so building and testing never needs Python.

Working size 16 × 32 (W × H), stride 16: a feature map of w × h = 1 × 2 cells (top and
bottom half of the frame), sensory dimension S = 2, key dimension 64. Every weight is a
small known number so a test can work out every output by hand:

  encoder      cell = the mean of each image plane over a 16 × 16 cell
               "pix_feat" = cell (R, G, B means) [1, 3, 2, 1]
               "key" = the cell's R mean in all 64 channels; "shrinkage" = 1; "selection" = 1
               "f16" = 0 [1, 1, 2, 1]; "f8", "f4", "f2" = plane means over 8, 4, 2 pixel
               squares; "f1" = the image
  maskencoder  m = the mask's mean over each cell; "mask_value" = (m, 2·m) [1, 2, 2, 1]
               "new_sensory" = sensory · 0.5 + 1
  objsummary   "obj_summaries" [1, 1, 1, 16, 3]: every element 0.25 · (sum of mask_value)
  uncert       "prob" = sigmoid(0) = 0.5 [1, 1, 2, 1]
  readout      "memory_readout" = "pixel" as [1, 2, 2, 1]
  decoder      "logits" [1, 1, 32, 16]: each pixel 0.25 · (channel 0 + channel 1) of its
               cell of "memory_readout"
               "new_sensory" = sensory · 0.5 + 2
OpenCV DNN refuses graph inputs that no node reads, so inputs a model does not need are
read into zeros (pooled to the feature size, then a 1 × 1 convolution with zero weights)
and added; they do not change any output.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_model_fixtures import Graph, decaying_state, image_to_planes, model  # noqa: E402
from onnx import TensorProto, helper  # noqa: E402

H, W = 32, 16
STRIDE = 16
h, w = H // STRIDE, W // STRIDE
S = 2
KEY_DIM = 64
SUMMARIES = 16

IMAGE = [1, 3, H, W]
MASK = [1, 1, H, W]
PIX_FEAT = [1, 3, h, w]
SENSORY = [1, 1, S, h, w]
PLANES = [1, S, h, w]
OBJ = [1, 1, 1, SUMMARIES, S + 1]


def pool(g, source, output, size):
    return g.node("AveragePool", [source], output, kernel_shape=[size, size], strides=[size, size])


def zeros_from(g, source, channels, out_channels, output, pool_kernel=None):
    """A [1, out_channels, h, w] tensor of zeros read from `source` (channels planes, pooled
    by pool_kernel to h × w first when given)."""
    if pool_kernel:
        source = g.node("AveragePool", [source], output + "_pool", kernel_shape=pool_kernel, strides=pool_kernel)
    return image_to_planes(g, source, output, [[0.0] * channels] * out_channels, [0.0] * out_channels)


def plus_zeros(g, value, zeros, output):
    """value + each tensor of zeros, the last sum named `output`."""
    for i, zero in enumerate(zeros):
        value = g.node("Add", [value, zero], output if i == len(zeros) - 1 else f"{output}_{i}")
    return value


def int64s(g, name, values):
    g.initializers.append(helper.make_tensor(name, TensorProto.INT64, [len(values)], values))
    return name


def encoder():
    g = Graph()
    g.input("image", IMAGE)
    cell = pool(g, "image", "cell", STRIDE)
    g.node("Identity", [cell], "pix_feat")
    image_to_planes(g, cell, "key", [[1.0, 0.0, 0.0]] * KEY_DIM, [0.0] * KEY_DIM)
    image_to_planes(g, cell, "shrinkage", [[0.0, 0.0, 0.0]], [1.0])
    image_to_planes(g, cell, "selection", [[0.0, 0.0, 0.0]] * KEY_DIM, [1.0] * KEY_DIM)
    image_to_planes(g, cell, "f16", [[0.0, 0.0, 0.0]], [0.0])
    for size in (8, 4, 2):
        pool(g, "image", f"f{size}", size)
    g.node("Identity", ["image"], "f1")
    g.output("pix_feat", PIX_FEAT)
    g.output("key", [1, KEY_DIM, h, w])
    g.output("shrinkage", [1, 1, h, w])
    g.output("selection", [1, KEY_DIM, h, w])
    g.output("f16", [1, 1, h, w])
    for size in (8, 4, 2):
        g.output(f"f{size}", [1, 3, H // size, W // size])
    g.output("f1", IMAGE)
    return model(g, "encoder")


def mask_encoder():
    g = Graph()
    g.input("image", IMAGE)
    g.input("pix_feat", PIX_FEAT)
    g.input("masks", MASK)
    cell = pool(g, "masks", "mask_cell", STRIDE)
    value = image_to_planes(g, cell, "mask_value_raw", [[1.0], [2.0]], [0.0, 0.0])
    image_cell = pool(g, "image", "image_cell", STRIDE)
    features = g.node("Add", [image_cell, "pix_feat"], "features_seen")
    plus_zeros(g, value, [zeros_from(g, features, 3, S, "features_zero")], "mask_value")
    g.output("mask_value", PLANES)
    decaying_state(g, "sensory", "new_sensory", SENSORY, keep=0.5, add=1.0)
    return model(g, "maskencoder")


def obj_summary():
    g = Graph()
    g.input("masks", MASK)
    g.input("mask_value", PLANES)
    count = SUMMARIES * (S + 1)
    weights = g.constant("obj_w", [0.25] * (count * S * h * w), [count, S, h, w])
    value = plus_zeros(g, "mask_value", [zeros_from(g, "masks", 1, S, "masks_zero", [STRIDE, STRIDE])], "obj_value")
    flat = g.node("Conv", [value, weights], "obj_flat", kernel_shape=[h, w])
    g.node("Reshape", [flat, int64s(g, "obj_shape", OBJ)], "obj_summaries")
    g.output("obj_summaries", OBJ)
    return model(g, "objsummary")


def uncert():
    g = Graph()
    g.input("last_pix_feat", PIX_FEAT)
    g.input("pix_feat", PIX_FEAT)
    g.input("last_mask", MASK)
    g.input("mem_val_diff", PLANES)
    zero = image_to_planes(g, "mem_val_diff", "prob_zero", [[0.0] * S], [0.0])
    features = g.node("Add", ["last_pix_feat", "pix_feat"], "features_seen")
    seen = plus_zeros(g, zero, [zeros_from(g, features, 3, 1, "features_zero"),
                                zeros_from(g, "last_mask", 1, 1, "last_mask_zero", [STRIDE, STRIDE])], "prob_logit")
    g.node("Sigmoid", [seen], "prob")
    g.output("prob", [1, 1, h, w])
    return model(g, "uncert")


def readout():
    g = Graph()
    for name, shape in (("pix_feat", PIX_FEAT), ("pixel", SENSORY), ("sensory", SENSORY), ("last_mask", MASK),
                        ("obj_memory", OBJ)):
        g.input(name, shape)
    pixel = g.node("Reshape", ["pixel", int64s(g, "readout_shape", PLANES)], "pixel_planes")
    sensory = g.node("Reshape", ["sensory", int64s(g, "sensory_shape", PLANES)], "sensory_planes")
    # The 16 summaries of S + 1 values as S + 1 planes of 16 rows, pooled to h rows.
    objects = g.node("Reshape", ["obj_memory", int64s(g, "obj_shape", [1, SUMMARIES, S + 1, 1])], "obj_rows")
    objects = g.node("Transpose", [objects], "obj_planes", perm=[0, 2, 1, 3])
    plus_zeros(g, pixel, [zeros_from(g, sensory, S, S, "sensory_zero"),
                          zeros_from(g, "pix_feat", 3, S, "features_zero"),
                          zeros_from(g, "last_mask", 1, S, "last_mask_zero", [STRIDE, STRIDE]),
                          zeros_from(g, objects, S + 1, S, "obj_zero", [SUMMARIES // h, 1])], "memory_readout")
    g.output("memory_readout", PLANES)
    return model(g, "readout")


def decoder():
    g = Graph()
    g.input("f16", [1, 1, h, w])
    for size in (8, 4, 2):
        g.input(f"f{size}", [1, 3, H // size, W // size])
    g.input("f1", IMAGE)
    g.input("memory_readout", PLANES)
    weights = g.constant("logits_w", [0.25] * (S * STRIDE * STRIDE), [S, 1, STRIDE, STRIDE])
    zeros = [zeros_from(g, "f16", 1, S, "f16_zero")]
    zeros += [zeros_from(g, f"f{size}", 3, S, f"f{size}_zero", [STRIDE // size] * 2) for size in (8, 4, 2, 1)]
    readout = plus_zeros(g, "memory_readout", zeros, "readout_seen")
    g.node("ConvTranspose", [readout, weights], "logits", kernel_shape=[STRIDE, STRIDE], strides=[STRIDE, STRIDE])
    g.output("logits", MASK)
    decaying_state(g, "sensory", "new_sensory", SENSORY, keep=0.5, add=2.0)
    return model(g, "decoder")


MODELS = {
    "encoder": encoder,
    "maskencoder": mask_encoder,
    "objsummary": obj_summary,
    "uncert": uncert,
    "readout": readout,
    "decoder": decoder,
}

MANIFEST = """{
  "working_h": %d,
  "working_w": %d,
  "models": [%s]
}
""" % (H, W, ", ".join('{"name": "%s"}' % name for name in MODELS))


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) > 1 else os.path.join(here, "..", "tests", "fixtures", "models", "matanyone2")
    os.makedirs(out, exist_ok=True)
    for name, build in MODELS.items():
        path = os.path.join(out, name + ".onnx")
        with open(path, "wb") as f:
            f.write(build().SerializeToString())
        print(f"wrote {os.path.normpath(path)}")
    with open(os.path.join(out, "manifest.json"), "w") as f:
        f.write(MANIFEST)


if __name__ == "__main__":
    main(sys.argv)
