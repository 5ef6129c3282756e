#!/usr/bin/python3
"""Writes the own engine's grid model fixture into tests/fixtures/models/.

    /usr/bin/python3 tools/make_veltrin_fixtures.py [output folder]

Built with the helpers of make_model_fixtures.py (same opset, same OpenCV DNN limits).
The file is committed, so building and testing never needs Python.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_model_fixtures import Graph, decaying_state, image_to_planes, model, write_fixtures  # noqa: E402

# Every grid cell answers these four coefficients, whatever the picture: exact in float, so
# the engine's mask can be checked byte for byte.
VELTRIN_COEFFICIENTS = [0.25, 0.5, 0.125, 0.0625]


def veltrin_grid():
    """"src" [1,3,10,12] → "coef" [1,4,10,12] holding VELTRIN_COEFFICIENTS in planes 0..3
    (a 1 × 1 convolution with zero weights), and one state "r1i" [1,1,2,2] →
    "r1o" = r1i · 0.5 + 1."""
    g = Graph()
    g.input("src", [1, 3, 10, 12])
    image_to_planes(g, "src", "coef", [[0.0, 0.0, 0.0]] * 4, VELTRIN_COEFFICIENTS)
    g.output("coef", [1, 4, 10, 12])
    decaying_state(g, "r1i", "r1o", [1, 1, 2, 2])
    return model(g, "veltrin_grid")


FIXTURES = {"veltrin_grid.onnx": veltrin_grid}


if __name__ == "__main__":
    write_fixtures(FIXTURES)
