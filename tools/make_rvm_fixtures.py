#!/usr/bin/python3
"""Writes the recurrent matting fixtures into tests/fixtures/models/.

    /usr/bin/python3 tools/make_rvm_fixtures.py [output folder]

Built with the helpers of make_model_fixtures.py (same opset, same OpenCV DNN limits).
Every model has the contract the RVM engine loads: "src" [1,3,H,W] (RGB 0 … 1) →
"pha" [1,1,H,W], and four recurrent states "r1i" … "r4i" → "r1o" … "r4o" whose shapes do
not depend on the picture size, so one family's variants share them.

    rvm_fixture_1080.onnx, rvm_fixture_720.onnx
        the two sizes the engine knows (1920 × 1080, 1280 × 720): the matte benchmark and
        an installed copy run them as "rvm1080.onnx" / "rvm720.onnx".
    rvm_fixture_tiny.onnx
        64 × 36, for tests that run a whole frame on the real runtime.
    rvm_fixture_open_state.onnx
        64 × 36 with a symbolic dimension in "r2i": the engine must refuse it.

The files are committed, so building and testing never needs Python.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_model_fixtures import (  # noqa: E402
    ALPHA_BIAS, ALPHA_WEIGHTS, Graph, decaying_state, image_to_planes, model, write_fixtures)

# Shapes of r1 … r4, shared by every size.
STATE_SHAPES = [[1, 4, 9, 16], [1, 4, 5, 8], [1, 4, 3, 4], [1, 4, 2, 2]]


def recurrent_matting(name, width, height, open_state=False):
    """pha = sigmoid(0.5 R − 0.25 G + 1.0 B + 0.1) per pixel; state k out = in · 0.5 + k."""
    g = Graph()
    g.input("src", [1, 3, height, width])
    image_to_planes(g, "src", "pha", ALPHA_WEIGHTS, ALPHA_BIAS, activation="Sigmoid")
    g.output("pha", [1, 1, height, width])
    for k, shape in enumerate(STATE_SHAPES, start=1):
        shape = list(shape)
        if open_state and k == 2:
            shape[2] = "rows"
        decaying_state(g, f"r{k}i", f"r{k}o", shape, keep=0.5, add=float(k))
    return model(g, name)


FIXTURES = {
    "rvm_fixture_1080.onnx": lambda: recurrent_matting("rvm_fixture_1080", 1920, 1080),
    "rvm_fixture_720.onnx": lambda: recurrent_matting("rvm_fixture_720", 1280, 720),
    "rvm_fixture_tiny.onnx": lambda: recurrent_matting("rvm_fixture_tiny", 64, 36),
    "rvm_fixture_open_state.onnx": lambda: recurrent_matting("rvm_fixture_open_state", 64, 36, open_state=True),
}


if __name__ == "__main__":
    write_fixtures(FIXTURES)
