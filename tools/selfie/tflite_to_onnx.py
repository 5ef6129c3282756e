#!/usr/bin/python3
"""Turns the person-segmentation TFLite models into ONNX files that OpenCV DNN 4.6 imports.

    /usr/bin/python3 tools/selfie/tflite_to_onnx.py MODEL.tflite OUTPUT.onnx

The TFLite graph is NHWC; the ONNX graph is NCHW throughout, with the picture as input
"image" [1, 3, H, W] (RGB, 0..1, the model's own size) and the mask as output "mask"
[1, 1, H, W] (0..1). Only the operators these models use are known; anything else stops the
conversion with the operator's name. Each TFLite tensor keeps its name in the ONNX graph (the
last node of an operator writes it), so the checker can compare them one by one.

`Converter(mistakes=...)` reproduces plausible conversion mistakes on purpose; the checker
uses them to prove that its comparison notices each one. Production runs use none.
"""

import os
import re
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tflite_reader  # noqa: E402

OPSET = 11  # Resize with half-pixel centres needs 11
IR_VERSION = 6
INPUT_NAME = "image"
OUTPUT_NAME = "mask"

# Conversion mistakes the checker must catch.
MISTAKES = (
    "even-padding",          # stride-2 SAME padding split evenly instead of TFLite's extra row at the end
    "align-corners-resize",  # bilinear resize without half-pixel centres
    "hard-sigmoid-default",  # HardSigmoid with ONNX's default slope instead of x*relu6(x+3)/6
    "custom-flexbuffer",     # custom op options misread (strides taken as 1)
    "custom-weights",        # transposed-convolution weights laid out as a forward convolution
    "bgr-input",             # the picture taken in BGR order by the first convolution
)

# TFLite Padding (builtin options) and TfLitePadding (the custom op's raw record)
_SAME, _VALID = 0, 1
_RAW_SAME, _RAW_VALID = 1, 2
# ActivationFunctionType
_ACTIVATIONS = {0: None, 1: "RELU", 3: "RELU6"}


def _same_pads(size, kernel, stride, dilation=1):
    """TFLite SAME padding of one axis: (before, after); the odd pixel goes after."""
    out = (size + stride - 1) // stride
    effective = (kernel - 1) * dilation + 1
    total = max((out - 1) * stride + effective - size, 0)
    return total // 2, total - total // 2


class ConversionError(Exception):
    pass


class Converter:
    def __init__(self, mistakes=()):
        unknown = set(mistakes) - set(MISTAKES)
        if unknown:
            raise ValueError(f"unknown mistakes: {sorted(unknown)}")
        self.mistakes = set(mistakes)

    # -- graph building -------------------------------------------------------------------
    def _name(self, tensor):
        return re.sub(r"[^A-Za-z0-9_]", "_", tensor.name) + f"__{tensor.index}"

    def _const(self, array, hint):
        name = f"{hint}__c{len(self.initializers)}"
        self.initializers.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def _node(self, op, inputs, output, **attrs):
        self.nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))
        return output

    def _tmp(self, base, suffix):
        return f"{base}__{suffix}"

    def _constant(self, index):
        t = self.model.tensors[index]
        if index in self.folded:
            return self.folded[index]
        return None if t.data is None else t.data.astype(np.float32)

    def _value(self, index, hint):
        """The ONNX name of an operand; constants become initialisers in NCHW layout."""
        data = self._constant(index)
        if data is None:
            return self.names[index]
        if data.ndim == 4:
            data = data.transpose(0, 3, 1, 2)
        elif data.ndim == 1 and data.size > 1:
            data = data.reshape(1, -1, 1, 1)
        return self._const(data.astype(np.float32), hint)

    def _activation(self, code, value, output):
        kind = _ACTIVATIONS.get(code, "unknown")
        if kind == "unknown":
            raise ConversionError(f"fused activation {code} is not supported")
        if kind is None:
            return self._node("Identity", [value], output) if value != output else output
        if kind == "RELU":
            return self._node("Relu", [value], output)
        return self._node("Clip", [value, self._const(np.float32(0), output), self._const(np.float32(6), output)],
                          output)

    def _pads(self, shape_in, kernel, stride, padding, dilation=(1, 1)):
        if padding == _VALID:
            return [0, 0, 0, 0]
        top, bottom = _same_pads(shape_in[1], kernel[0], stride[0], dilation[0])
        left, right = _same_pads(shape_in[2], kernel[1], stride[1], dilation[1])
        if "even-padding" in self.mistakes:
            top = bottom = (top + bottom + 1) // 2
            left = right = (left + right + 1) // 2
        return [top, left, bottom, right]

    # -- operators --------------------------------------------------------------------------
    def _conv(self, op, out, depthwise):
        t = self.model.tensors
        o = op.options
        x = t[op.inputs[0]]
        weights = self._constant(op.inputs[1])
        bias = self._constant(op.inputs[2]) if len(op.inputs) > 2 and op.inputs[2] >= 0 else None
        if weights is None:
            raise ConversionError(f"{op.name}: weights are not constant")
        if depthwise:
            padding, sw, sh, multiplier = o.scalar(0, "b"), o.scalar(1, "i"), o.scalar(2, "i"), o.scalar(3, "i")
            activation, dw, dh = o.scalar(4, "b"), o.scalar(5, "i", 1), o.scalar(6, "i", 1)
            # [1, KH, KW, C*M] -> [C*M, 1, KH, KW], one group per input channel
            w = weights.transpose(3, 0, 1, 2)
            group = x.shape[3]
            del multiplier
        else:
            padding, sw, sh, activation = o.scalar(0, "b"), o.scalar(1, "i"), o.scalar(2, "i"), o.scalar(3, "b")
            dw, dh = o.scalar(4, "i", 1), o.scalar(5, "i", 1)
            w = weights.transpose(0, 3, 1, 2)  # [O, KH, KW, I] -> [O, I, KH, KW]
            group = 1
            if "bgr-input" in self.mistakes and op.inputs[0] == self.model.inputs[0]:
                w = w[:, ::-1]  # the same as feeding the picture in BGR order
        kernel = weights.shape[1:3]
        inputs = [self.names[op.inputs[0]], self._const(w, out)]
        if bias is not None:
            inputs.append(self._const(bias.reshape(-1), out))
        conv = self._tmp(out, "conv") if _ACTIVATIONS.get(activation) else out
        self._node("Conv", inputs, conv, kernel_shape=list(kernel), strides=[sh, sw],
                   dilations=[dh, dw], group=group,
                   pads=self._pads(x.shape, kernel, (sh, sw), padding, (dh, dw)))
        if conv != out:
            self._activation(activation, conv, out)

    def _transpose_conv(self, op, out):
        """The custom "Convolution2DTransposeBias": input, weights [O, KH, KW, I], bias [O]."""
        t = self.model.tensors
        raw = op.custom_options
        if len(raw) != 12:
            raise ConversionError(f"{op.custom_code}: options of {len(raw)} bytes, expected 12")
        padding, sw, sh = struct.unpack("<3i", raw)
        if "custom-flexbuffer" in self.mistakes:
            sw = sh = 1
        weights = self._constant(op.inputs[1])
        bias = self._constant(op.inputs[2])
        if weights is None or bias is None:
            raise ConversionError(f"{op.custom_code}: weights are not constant")
        if "custom-weights" in self.mistakes:
            # the stored order taken as it is
            w = weights.reshape(weights.shape[3], weights.shape[0], *weights.shape[1:3])
        else:
            w = weights.transpose(3, 0, 1, 2)  # [O, KH, KW, I] -> [I, O, KH, KW]
        kh, kw = weights.shape[1:3]
        x = t[op.inputs[0]]
        y = t[op.outputs[0]]
        pads = [0, 0, 0, 0]
        if padding == _RAW_SAME:
            # the padding of the forward convolution that this one transposes
            top, bottom = _same_pads(y.shape[1], kh, sh)
            left, right = _same_pads(y.shape[2], kw, sw)
            pads = [top, left, bottom, right]
        elif padding != _RAW_VALID:
            raise ConversionError(f"{op.custom_code}: padding {padding} is not supported")
        del x
        self._node("ConvTranspose", [self.names[op.inputs[0]], self._const(w, out), self._const(bias.reshape(-1), out)],
                   out, kernel_shape=[kh, kw], strides=[sh, sw], pads=pads)

    def _pool(self, op, out):
        o = op.options
        x = self.model.tensors[op.inputs[0]]
        padding, sw, sh, fw, fh, activation = (o.scalar(0, "b"), o.scalar(1, "i"), o.scalar(2, "i"),
                                                o.scalar(3, "i"), o.scalar(4, "i"), o.scalar(5, "b"))
        pooled = self._tmp(out, "pool") if _ACTIVATIONS.get(activation) else out
        if (fh, fw) == tuple(x.shape[1:3]) and padding == _VALID:
            self._node("GlobalAveragePool", [self.names[op.inputs[0]]], pooled)
        else:
            # TFLite divides by the count of pixels inside the picture: count_include_pad 0
            self._node("AveragePool", [self.names[op.inputs[0]]], pooled, kernel_shape=[fh, fw],
                       strides=[sh, sw], pads=self._pads(x.shape, (fh, fw), (sh, sw), padding),
                       count_include_pad=0)
        if pooled != out:
            self._activation(activation, pooled, out)

    def _mean(self, op, out):
        axes = self._constant(op.inputs[1])
        keep = op.options.scalar(0, "b") if op.options else 0
        x = self.model.tensors[op.inputs[0]]
        if axes is None or sorted(int(a) for a in axes.reshape(-1)) != [1, 2] or len(x.shape) != 4 or not keep:
            raise ConversionError("MEAN is supported over height and width with kept dimensions only")
        self._node("GlobalAveragePool", [self.names[op.inputs[0]]], out)

    def _binary(self, op, out, onnx_op):
        a = self._value(op.inputs[0], out)
        b = self._value(op.inputs[1], out)
        activation = op.options.scalar(0, "b") if op.options else 0
        result = self._tmp(out, "sum") if _ACTIVATIONS.get(activation) else out
        self._node(onnx_op, [a, b], result)
        if result != out:
            self._activation(activation, result, out)

    def _resize(self, op, out):
        x = self.model.tensors[op.inputs[0]]
        size = self._constant(op.inputs[1])
        if size is None:
            raise ConversionError("RESIZE_BILINEAR needs a constant size")
        align_corners = bool(op.options.scalar(2, "b")) if op.options else False
        half_pixel = bool(op.options.scalar(3, "b")) if op.options else False
        if align_corners:
            mode = "align_corners"
        elif half_pixel and "align-corners-resize" not in self.mistakes:
            mode = "half_pixel"
        elif half_pixel:
            mode = "align_corners"
        else:
            mode = "asymmetric"
        h, w = (int(v) for v in size.reshape(-1))
        scales = np.array([1, 1, h / x.shape[1], w / x.shape[2]], np.float32)
        self._node("Resize", [self.names[op.inputs[0]], self._const(np.zeros(0, np.float32), out),
                              self._const(scales, out)], out,
                   mode="linear", coordinate_transformation_mode=mode)

    def _hard_swish(self, op, out):
        x = self.names[op.inputs[0]]
        if "hard-sigmoid-default" in self.mistakes:
            gate = self._node("HardSigmoid", [x], self._tmp(out, "gate"))
        else:
            gate = self._node("HardSigmoid", [x], self._tmp(out, "gate"), alpha=1.0 / 6.0, beta=0.5)
        self._node("Mul", [x, gate], out)

    # -- whole model ------------------------------------------------------------------------
    def _begin(self, model):
        self.model = model
        self.nodes, self.initializers = [], []
        self.names = {}
        # float16 weights are unpacked once, at conversion time
        self.folded = {}
        for op in model.operators:
            if op.name == "DEQUANTIZE":
                data = self._constant(op.inputs[0])
                if data is None:
                    raise ConversionError("DEQUANTIZE of a non-constant tensor")
                self.folded[op.outputs[0]] = data.astype(np.float32)

    def _emit(self, op):
        t = self.model.tensors
        out_tensor = t[op.outputs[0]]
        out = self._name(out_tensor)
        for i in op.inputs:
            if i >= 0 and i not in self.names and self._constant(i) is None:
                raise ConversionError(f"{op.name}: input {t[i].name} has no producer")
        if op.name == "CONV_2D":
            self._conv(op, out, depthwise=False)
        elif op.name == "DEPTHWISE_CONV_2D":
            self._conv(op, out, depthwise=True)
        elif op.name == "ADD":
            self._binary(op, out, "Add")
        elif op.name == "MUL":
            self._binary(op, out, "Mul")
        elif op.name == "RELU":
            self._node("Relu", [self.names[op.inputs[0]]], out)
        elif op.name == "LOGISTIC":
            self._node("Sigmoid", [self.names[op.inputs[0]]], out)
        elif op.name == "AVERAGE_POOL_2D":
            self._pool(op, out)
        elif op.name == "MEAN":
            self._mean(op, out)
        elif op.name == "RESIZE_BILINEAR":
            self._resize(op, out)
        elif op.name == "HARD_SWISH":
            self._hard_swish(op, out)
        elif op.name == "CUSTOM" and op.custom_code == "Convolution2DTransposeBias":
            self._transpose_conv(op, out)
        else:
            raise ConversionError(f"operator {op.custom_code or op.name} is not supported")
        self.names[out_tensor.index] = out
        return out

    def _finish(self, inputs, outputs, name):
        graph = helper.make_graph(self.nodes, name, inputs, outputs, self.initializers)
        onnx_model = helper.make_model(graph, producer_name="veltrin-tflite-converter",
                                       opset_imports=[helper.make_opsetid("", OPSET)])
        onnx_model.ir_version = IR_VERSION
        onnx.checker.check_model(onnx_model)
        return onnx_model

    @staticmethod
    def _nchw(shape):
        return [shape[0], shape[3], shape[1], shape[2]] if len(shape) == 4 else list(shape)

    def convert(self, model):
        self._begin(model)
        t = model.tensors
        if len(model.inputs) != 1 or len(model.outputs) != 1:
            raise ConversionError("expected one input and one output")
        source = t[model.inputs[0]]
        if len(source.shape) != 4 or source.shape[0] != 1 or source.shape[3] != 3:
            raise ConversionError(f"input shape {source.shape} is not [1, H, W, 3]")
        height, width = source.shape[1:3]
        self.names[source.index] = INPUT_NAME
        for op in model.operators:
            if op.name != "DEQUANTIZE":
                self._emit(op)
        result = t[model.outputs[0]]
        if result.index not in self.names or result.shape != [1, height, width, 1]:
            raise ConversionError(f"output shape {result.shape} is not [1, {height}, {width}, 1]")
        self._node("Identity", [self.names[result.index]], OUTPUT_NAME)
        return self._finish(
            [helper.make_tensor_value_info(INPUT_NAME, TensorProto.FLOAT, [1, 3, height, width])],
            [helper.make_tensor_value_info(OUTPUT_NAME, TensorProto.FLOAT, [1, 1, height, width])],
            "person_segmentation")

    def convert_operator(self, model, index):
        """One operator alone, its computed inputs as graph inputs "in0", "in1"... (NCHW) and
        its result as the output "out": the checker feeds it the reference's own inputs."""
        self._begin(model)
        op = model.operators[index]
        inputs = []
        for position, i in enumerate(op.inputs):
            if i >= 0 and self._constant(i) is None:
                self.names[i] = f"in{position}"
                inputs.append(helper.make_tensor_value_info(f"in{position}", TensorProto.FLOAT,
                                                            self._nchw(model.tensors[i].shape)))
        result = self._emit(op)
        self._node("Identity", [result], "out")
        shape = self._nchw(model.tensors[op.outputs[0]].shape)
        return self._finish(inputs, [helper.make_tensor_value_info("out", TensorProto.FLOAT, shape)],
                            f"operator_{index}")

    def tensor_names(self):
        """TFLite tensor index -> ONNX value name, for every tensor an operator computed."""
        return {i: n for i, n in self.names.items() if n != INPUT_NAME}


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    source, target = argv[1], argv[2]
    try:
        model = Converter().convert(tflite_reader.read_model(source))
    except (ConversionError, ValueError, OSError, struct.error) as error:
        print(f"tflite_to_onnx: {source}: {error}", file=sys.stderr)
        return 1
    temporary = target + ".part"
    onnx.save(model, temporary)
    os.replace(temporary, target)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
