#!/usr/bin/python3
"""Writes the tiny ONNX models that the matte tests load into tests/fixtures/models/.

Run with Debian's own Python and its python3-onnx package (the python3 first on PATH may
be another install):

    /usr/bin/python3 tools/make_model_fixtures.py [output folder]

The files are committed, so building and testing never needs Python. Every model must
import into OpenCV DNN 4.6: static shapes, opset 10, and only simple operators (Conv, Add,
Mul, Sigmoid, Identity, Cast). Weights are small known numbers so tests can check outputs
by hand.

Some fixtures are damaged on purpose (their docstrings say how) to test that loading
fails cleanly.

To add a fixture, write a function that returns an onnx.ModelProto (build it with
`image_to_planes`, `decaying_state` and `model` below) and list it in FIXTURES. Another
script can import these helpers and `write_fixtures` for fixtures of its own.
"""

import os
import sys

import onnx
from onnx import TensorProto, helper

OPSET = 10
IR_VERSION = 5  # the IR that goes with opset 10

FLOAT = TensorProto.FLOAT


class Graph:
    """Collects nodes, initialisers and the graph's inputs and outputs."""

    def __init__(self):
        self.nodes = []
        self.initializers = []
        self.inputs = []
        self.outputs = []

    def input(self, name, shape, elem_type=FLOAT):
        self.inputs.append(helper.make_tensor_value_info(name, elem_type, shape))
        return name

    def output(self, name, shape, elem_type=FLOAT):
        self.outputs.append(helper.make_tensor_value_info(name, elem_type, shape))
        return name

    def constant(self, name, values, shape):
        self.initializers.append(helper.make_tensor(name, FLOAT, shape, values))
        return name

    def node(self, op, inputs, output, domain=None, **attributes):
        self.nodes.append(helper.make_node(op, inputs, [output], name=output, domain=domain, **attributes))
        return output


def image_to_planes(g, source, output, weights, biases, activation=None):
    """A 1 × 1 convolution of a [1, C, H, W] tensor: output plane o = sum over c of
    weights[o][c] · plane c, plus biases[o], optionally through an activation operator."""
    planes_out, planes_in = len(weights), len(weights[0])
    w = g.constant(output + "_w", [v for row in weights for v in row], [planes_out, planes_in, 1, 1])
    b = g.constant(output + "_b", biases, [planes_out])
    if activation is None:
        return g.node("Conv", [source, w, b], output, kernel_shape=[1, 1])
    pre = g.node("Conv", [source, w, b], output + "_pre", kernel_shape=[1, 1])
    return g.node(activation, [pre], output)


def decaying_state(g, state_in, state_out, shape, keep=0.5, add=1.0):
    """Recurrent state that the caller feeds back: out = in · keep + add, so a zero state
    reads add, then add · (1 + keep), … after each feedback."""
    g.input(state_in, shape)
    scaled = g.node("Mul", [state_in, g.constant(state_out + "_keep", [keep], [1])], state_out + "_scaled")
    g.node("Add", [scaled, g.constant(state_out + "_add", [add], [1])], state_out)
    g.output(state_out, shape)


def model(g, name, legacy_initializer_inputs=False):
    inputs = list(g.inputs)
    if legacy_initializer_inputs:
        # Older exporters also list every weight among the graph's inputs.
        inputs += [helper.make_tensor_value_info(t.name, t.data_type, list(t.dims)) for t in g.initializers]
    graph = helper.make_graph(g.nodes, name, inputs, g.outputs, initializer=g.initializers)
    m = helper.make_model(graph, producer_name="veltrin-fixtures", opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = IR_VERSION
    onnx.checker.check_model(m)
    return m


# --- fixtures -----------------------------------------------------------------------------

# Shared by the fixtures and their tests: pha / output = sigmoid(0.5 R − 0.25 G + 1.0 B + 0.1).
ALPHA_WEIGHTS = [[0.5, -0.25, 1.0]]
ALPHA_BIAS = [0.1]


def single_frame():
    """Single-frame matte: "input" [1,3,4,6] → "output" [1,1,4,6] through a final Identity,
    weights listed as inputs the way older exporters do."""
    g = Graph()
    g.input("input", [1, 3, 4, 6])
    image_to_planes(g, "input", "alpha", ALPHA_WEIGHTS, ALPHA_BIAS, activation="Sigmoid")
    g.node("Identity", ["alpha"], "output")
    g.output("output", [1, 1, 4, 6])
    return model(g, "single_frame", legacy_initializer_inputs=True)


def recurrent_matte():
    """Recurrent matte: "src" [1,3,8,8] → "pha" [1,1,8,8] with states "r1i".."r4i" →
    "r1o".."r4o" of shrinking sizes, each out = in · 0.5 + k (k = 1 … 4)."""
    g = Graph()
    g.input("src", [1, 3, 8, 8])
    image_to_planes(g, "src", "pha", ALPHA_WEIGHTS, ALPHA_BIAS, activation="Sigmoid")
    g.output("pha", [1, 1, 8, 8])
    for k, (channels, side) in enumerate([(2, 4), (2, 2), (3, 2), (4, 1)], start=1):
        decaying_state(g, f"r{k}i", f"r{k}o", [1, channels, side, side], keep=0.5, add=float(k))
    return model(g, "recurrent_matte")


# coef plane p = COEF_WEIGHTS[p] · (R, G, B) + COEF_BIAS[p]
COEF_WEIGHTS = [[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0], [0.25, 0.25, 0.25]]
COEF_BIAS = [0.0, 0.0, 0.0, 0.5]


def coefficient_grid():
    """Coefficient grid: "src" [1,3,6,8] → "coef" [1,4,6,8] (four planes) with one state
    "r1i" [1,2,3,4] → "r1o" = r1i · 0.5 + 1."""
    g = Graph()
    g.input("src", [1, 3, 6, 8])
    image_to_planes(g, "src", "coef", COEF_WEIGHTS, COEF_BIAS)
    g.output("coef", [1, 4, 6, 8])
    decaying_state(g, "r1i", "r1o", [1, 2, 3, 4])
    return model(g, "coefficient_grid")


def half_precision_input():
    """Declares a float16 input, a symbolic batch dimension and a float output; used to read
    model descriptions, not to run."""
    g = Graph()
    g.input("src", ["batch", 3, 2, 2], elem_type=TensorProto.FLOAT16)
    g.node("Cast", ["src"], "out", to=FLOAT)
    g.output("out", ["batch", 3, 2, 2])
    return model(g, "half_precision_input")


def unknown_operator():
    """A well-formed model whose operator no runtime knows: loading it must fail cleanly."""
    g = Graph()
    g.input("src", [1, 3, 2, 2])
    g.node("VeltrinMystery", ["src"], "pha", domain="veltrin.test")
    g.output("pha", [1, 3, 2, 2])
    graph = helper.make_graph(g.nodes, "unknown_operator", g.inputs, g.outputs)
    m = helper.make_model(graph, producer_name="veltrin-fixtures",
                          opset_imports=[helper.make_opsetid("", OPSET), helper.make_opsetid("veltrin.test", 1)])
    m.ir_version = IR_VERSION
    return m


def mismatched_weights():
    """A weight whose data is shorter than its dimensions say (3 values declared, 2 stored):
    a damaged file that must be refused before any backend copies the weight."""
    g = Graph()
    g.input("src", [1, 3, 2, 2])
    image_to_planes(g, "src", "pha", ALPHA_WEIGHTS, ALPHA_BIAS, activation="Sigmoid")
    g.output("pha", [1, 1, 2, 2])
    m = model(g, "mismatched_weights")
    del m.graph.initializer[0].float_data[-1]
    return m


def unbiased_convolution(side=2, name="unbiased_convolution"):
    """A 1 × 1 convolution without bias: "src" [1,3,2,2] → "pha" [1,1,2,2]. Valid; the
    mutation sweeps damage it, since a backend divides by its weight's dimensions."""
    g = Graph()
    g.input("src", [1, 3, side, side])
    w = g.constant("pha_w", ALPHA_WEIGHTS[0], [1, 3, 1, 1])
    g.node("Conv", ["src", w], "pha", kernel_shape=[1, 1])
    g.output("pha", [1, 1, side, side])
    return model(g, name)


def zero_element_weights():
    """unbiased_convolution whose weight dimensions hold no element ([1,0,1,1]) while its
    data still holds three values: a backend's importer divides by zero on it."""
    m = unbiased_convolution()
    m.graph.initializer[0].dims[1] = 0
    return m


def empty_convolution_weights():
    """unbiased_convolution whose weight has no element and no data ([0,3,1,1]): consistent
    as a tensor, but no convolution can use it."""
    m = unbiased_convolution()
    m.graph.initializer[0].dims[0] = 0
    del m.graph.initializer[0].float_data[:]
    return m


def dangling_input():
    """A node that reads a value nothing produces (a damaged name)."""
    g = Graph()
    g.input("src", [1, 3, 2, 2])
    g.node("Add", ["src", "nowhere"], "pha")
    g.output("pha", [1, 3, 2, 2])
    graph = helper.make_graph(g.nodes, "dangling_input", g.inputs, g.outputs)
    m = helper.make_model(graph, producer_name="veltrin-fixtures", opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = IR_VERSION
    return m


def external_weights():
    """Weights said to live in another file, which the runtime does not read."""
    g = Graph()
    g.input("src", [1, 3, 2, 2])
    image_to_planes(g, "src", "pha", ALPHA_WEIGHTS, ALPHA_BIAS)
    g.output("pha", [1, 1, 2, 2])
    m = model(g, "external_weights")
    weight = m.graph.initializer[0]
    del weight.float_data[:]
    weight.data_location = TensorProto.EXTERNAL
    entry = weight.external_data.add()
    entry.key, entry.value = "location", "weights.bin"
    return m


def zero_group_convolution():
    """unbiased_convolution whose "group" is 0: the backend's importer divides by it."""
    m = unbiased_convolution()
    m.graph.node[0].attribute.append(helper.make_attribute("group", 0))
    return m


def zero_group_transposed_convolution():
    """A transposed 1 × 1 convolution, "src" [1,3,2,2] → "pha" [1,1,2,2], with "group" 0."""
    g = Graph()
    g.input("src", [1, 3, 2, 2])
    w = g.constant("pha_w", ALPHA_WEIGHTS[0], [3, 1, 1, 1])
    g.node("ConvTranspose", ["src", w], "pha", kernel_shape=[1, 1], group=0)
    g.output("pha", [1, 1, 2, 2])
    m = helper.make_model(helper.make_graph(g.nodes, "zero_group_transposed_convolution", g.inputs, g.outputs,
                                            initializer=g.initializers),
                          producer_name="veltrin-fixtures", opset_imports=[helper.make_opsetid("", OPSET)])
    m.ir_version = IR_VERSION
    return m


def huge_resize():
    """"src" [1,3,64,64] → a Resize by ×400 → "pha" [1,3,25600,25600]: well-formed, but its
    first frame would take about 8 GB."""
    g = Graph()
    g.input("src", [1, 3, 64, 64])
    scales = g.constant("scales", [1.0, 1.0, 400.0, 400.0], [4])
    g.node("Resize", ["src", scales], "pha", mode="nearest")
    g.output("pha", [1, 3, 25600, 25600])
    return model(g, "huge_resize")


def huge_input():
    """unbiased_convolution on a declared 20000 × 20000 picture."""
    return unbiased_convolution(20000, "huge_input")


def resize_chain():
    """"src" [1,3,64,64] → three Resizes by ×6 each (every scale within reason) → "pha"
    [1,3,13824,13824]: only the sizes the model makes for its input show it is too big."""
    g = Graph()
    g.input("src", [1, 3, 64, 64])
    scales = g.constant("scales", [1.0, 1.0, 6.0, 6.0], [4])
    previous = "src"
    for k in range(3):
        previous = g.node("Resize", [previous, scales], f"up{k}" if k < 2 else "pha", mode="nearest")
    g.output("pha", [1, 3, 13824, 13824])
    return model(g, "resize_chain")


def attribute_sweep():
    """"src" [1,3,8,8] → a 3 × 3 convolution (group 1, strides 1, pads 1, dilations 1) to
    one plane → a Resize by 2 → "pha" [1,1,16,16]. Valid; the attribute sweep of the tests
    sets its attribute values and resize scales to what damaged files hold."""
    g = Graph()
    g.input("src", [1, 3, 8, 8])
    w = g.constant("conv_w", [0.1] * 27, [1, 3, 3, 3])
    g.node("Conv", ["src", w], "conv", kernel_shape=[3, 3], strides=[1, 1], pads=[1, 1, 1, 1], dilations=[1, 1],
           group=1)
    scales = g.constant("scales", [1.0, 1.0, 2.0, 2.0], [4])
    g.node("Resize", ["conv", scales], "pha", mode="nearest")
    g.output("pha", [1, 1, 16, 16])
    return model(g, "attribute_sweep")


def wrong_size_segmenter():
    """Shaped like the person model ("src" [1,3,16,16]) but gives two planes, not one: it
    loads, and every frame's mask would have the wrong size."""
    g = Graph()
    g.input("src", [1, 3, 16, 16])
    image_to_planes(g, "src", "mask", [ALPHA_WEIGHTS[0], ALPHA_WEIGHTS[0]], ALPHA_BIAS * 2, activation="Sigmoid")
    g.output("mask", [1, 2, 16, 16])
    return model(g, "wrong_size_segmenter")


FIXTURES = {
    "attribute_sweep.onnx": attribute_sweep,
    "wrong_size_segmenter.onnx": wrong_size_segmenter,
    "zero_group_convolution.onnx": zero_group_convolution,
    "zero_group_transposed_convolution.onnx": zero_group_transposed_convolution,
    "huge_resize.onnx": huge_resize,
    "huge_input.onnx": huge_input,
    "resize_chain.onnx": resize_chain,
    "single_frame.onnx": single_frame,
    "recurrent_matte.onnx": recurrent_matte,
    "coefficient_grid.onnx": coefficient_grid,
    "half_precision_input.onnx": half_precision_input,
    "unknown_operator.onnx": unknown_operator,
    "mismatched_weights.onnx": mismatched_weights,
    "unbiased_convolution.onnx": unbiased_convolution,
    "zero_element_weights.onnx": zero_element_weights,
    "empty_convolution_weights.onnx": empty_convolution_weights,
    "external_weights.onnx": external_weights,
    "dangling_input.onnx": dangling_input,
}


def write_fixtures(fixtures, argv=None):
    """Writes every (file name → builder) of `fixtures` into the folder named by the first
    command-line argument, else tests/fixtures/models. Other fixture scripts call this too."""
    argv = sys.argv if argv is None else argv
    here = os.path.dirname(os.path.abspath(__file__))
    out = argv[1] if len(argv) > 1 else os.path.join(here, "..", "tests", "fixtures", "models")
    os.makedirs(out, exist_ok=True)
    for name, build in fixtures.items():
        path = os.path.join(out, name)
        with open(path, "wb") as f:
            f.write(build().SerializeToString())
        print(f"wrote {os.path.normpath(path)}")


if __name__ == "__main__":
    write_fixtures(FIXTURES)
