#!/usr/bin/python3
"""Checks the TFLite-to-ONNX converter tensor by tensor against the NumPy reference.

    /usr/bin/python3 tools/selfie/check_conversion.py MODEL.tflite IMAGE... [--mistakes]

A missing model file ends with status 77 (a skip for CTest), except under CI (the variable
CI set), where scripts/setup must have fetched it: there it is a failure.

Runs the NumPy reference on the pictures (RGB, 0..1, scaled to the model's size without
letterboxing), then converts every operator alone and runs it in OpenCV DNN (python3-opencv)
on the reference's own inputs: each result must agree with the reference's within TOLERANCE,
measured against the tensor's magnitude (max |a - b| / max(1, max |reference|)), which for
the mask (0..1) is the plain largest difference. Checking each operator on exact inputs keeps
float32 rounding, which grows over the 246 operators, from hiding or faking a fault; the
whole model's mask difference is reported beside it. With --mistakes it then converts once with each deliberate mistake of
the converter and requires the check to fail for every one of them.

Exit status 0 when everything holds; the report goes to standard output.
"""

import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_reader  # noqa: E402
import tflite_reference  # noqa: E402
import warnings  # noqa: E402
warnings.filterwarnings("ignore", "overflow encountered in exp")
from tflite_to_onnx import MISTAKES, OUTPUT_NAME, Converter  # noqa: E402

TOLERANCE = 1e-4
SKIPPED = 77


def load_picture(path, height, width):
    bgr = cv2.imread(path, cv2.IMREAD_COLOR)
    if bgr is None:
        raise OSError(f"cannot read {path}")
    rgb = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB)
    return cv2.resize(rgb, (width, height), interpolation=cv2.INTER_LINEAR).astype(np.float32) / 255.0


def _as_nchw(array):
    return np.ascontiguousarray(array.transpose(0, 3, 1, 2) if array.ndim == 4 else array, np.float32)


def compare(model, references, mistakes=()):
    """Op by op: each converted operator alone, fed the reference's inputs, against the
    reference's output. Returns the largest relative difference and the tensor's name."""
    converter = Converter(mistakes)
    worst, where = 0.0, None
    for index, op in enumerate(model.operators):
        if op.name == "DEQUANTIZE":
            continue
        graph = converter.convert_operator(model, index)
        fed = {value.name for value in graph.graph.input}
        net = cv2.dnn.readNetFromONNX(graph.SerializeToString())
        name = model.tensors[op.outputs[0]].name
        for reference in references:
            for position, i in enumerate(op.inputs):
                if f"in{position}" in fed:
                    net.setInput(_as_nchw(reference[i]), f"in{position}")
            got = net.forward()
            expected = reference[op.outputs[0]]
            got = got.transpose(0, 2, 3, 1) if got.ndim == 4 else got
            if got.shape != expected.shape:
                return float("inf"), f"{name}: shape {got.shape} instead of {expected.shape}"
            difference = float(np.abs(got - expected).max()) / max(1.0, float(np.abs(expected).max()))
            if difference > worst:
                worst, where = difference, name
    return worst, where


def whole_model(model, references, pictures):
    """The converted model end to end against the reference's mask (float32 through 246
    operators: reported, not held to the op-by-op tolerance)."""
    net = cv2.dnn.readNetFromONNX(Converter().convert(model).SerializeToString())
    worst = 0.0
    for picture, reference in zip(pictures, references):
        net.setInput(cv2.dnn.blobFromImage(picture, swapRB=False))
        mask = net.forward().transpose(0, 2, 3, 1)
        worst = max(worst, float(np.abs(mask - reference[model.outputs[0]]).max()))
    return worst


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    with_mistakes = "--mistakes" in argv
    if len(args) < 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    if not os.path.exists(args[0]):
        in_ci = os.environ.get("CI", "") not in ("", "0", "false")
        print(f"{args[0]} is missing: run scripts/setup" + (" (required in CI)" if in_ci else ""), file=sys.stderr)
        return 1 if in_ci else SKIPPED
    model = tflite_reader.read_model(args[0])
    _, height, width, _ = model.tensors[model.inputs[0]].shape
    pictures = [load_picture(p, height, width) for p in args[1:]]
    references = [tflite_reference.run(model, p[None]) for p in pictures]
    name = os.path.basename(args[0])
    worst, where = compare(model, references)
    ok = worst <= TOLERANCE
    print(f"{name}: largest op-by-op difference {worst:.3g} (at {where}) over {len(model.operators)} operators "
          f"and {len(pictures)} pictures: {'pass' if ok else 'FAIL'}; "
          f"whole model, largest mask difference {whole_model(model, references, pictures):.3g}")
    if with_mistakes:
        for mistake in MISTAKES:
            try:
                difference, at = compare(model, references, (mistake,))
            except Exception as error:  # OpenCV refusing the graph also counts as caught
                difference, at = float("inf"), f"{type(error).__name__}: {str(error).splitlines()[0][:80]}"
            caught = difference > TOLERANCE
            ok = ok and caught
            print(f"  mistake {mistake}: difference {difference:.3g} (at {at}): {'caught' if caught else 'NOT CAUGHT'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
