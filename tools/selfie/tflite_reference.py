"""A plain NumPy interpreter of the TFLite operators the segmentation models use.

Written from the TFLite operator documentation, independently of the converter, in float64
and NHWC, so that the converted ONNX graph can be compared with it tensor by tensor:
- SAME padding puts the odd pixel at the end (bottom, right);
- RESIZE_BILINEAR with half-pixel centres samples at (o + 0.5) * in/out - 0.5, clamped to
  the picture; with align_corners at o * (in-1)/(out-1); else at o * in/out;
- HARD_SWISH is x * relu6(x + 3) / 6;
- the custom "Convolution2DTransposeBias" takes weights [O, KH, KW, I] and a 12-byte record
  (padding, stride_w, stride_h) with TfLitePadding values (1 SAME, 2 VALID).
"""

import struct

import numpy as np


def _same(size, kernel, stride):
    out = (size + stride - 1) // stride
    total = max((out - 1) * stride + kernel - size, 0)
    return out, total // 2, total - total // 2


def _window_geometry(x, kernel, stride, padding):
    n, h, w, c = x.shape
    kh, kw = kernel
    sh, sw = stride
    if padding == 0:  # SAME
        oh, top, bottom = _same(h, kh, sh)
        ow, left, right = _same(w, kw, sw)
    else:
        oh, ow = (h - kh) // sh + 1, (w - kw) // sw + 1
        top = bottom = left = right = 0
    padded = np.pad(x, ((0, 0), (top, bottom), (left, right), (0, 0)))
    return padded, oh, ow


def _activate(x, code):
    if code == 0:
        return x
    if code == 1:
        return np.maximum(x, 0)
    if code == 3:
        return np.clip(x, 0, 6)
    raise ValueError(f"activation {code}")


def conv2d(x, weights, bias, stride, padding, activation):
    """weights [O, KH, KW, I]"""
    o, kh, kw, _ = weights.shape
    padded, oh, ow = _window_geometry(x, (kh, kw), stride, padding)
    sh, sw = stride
    out = np.zeros((x.shape[0], oh, ow, o))
    for i in range(kh):
        for j in range(kw):
            patch = padded[:, i:i + sh * (oh - 1) + 1:sh, j:j + sw * (ow - 1) + 1:sw, :]
            out += patch @ weights[:, i, j, :].T
    if bias is not None:
        out += bias
    return _activate(out, activation)


def depthwise_conv2d(x, weights, bias, stride, padding, multiplier, activation):
    """weights [1, KH, KW, C * multiplier]"""
    _, kh, kw, _ = weights.shape
    x = np.repeat(x, multiplier, axis=3)
    padded, oh, ow = _window_geometry(x, (kh, kw), stride, padding)
    sh, sw = stride
    out = np.zeros((x.shape[0], oh, ow, x.shape[3]))
    for i in range(kh):
        for j in range(kw):
            out += padded[:, i:i + sh * (oh - 1) + 1:sh, j:j + sw * (ow - 1) + 1:sw, :] * weights[0, i, j, :]
    if bias is not None:
        out += bias
    return _activate(out, activation)


def average_pool(x, kernel, stride, padding, activation):
    """Averages only the pixels inside the picture."""
    kh, kw = kernel
    padded, oh, ow = _window_geometry(x, kernel, stride, padding)
    ones, _, _ = _window_geometry(np.ones_like(x[..., :1]), kernel, stride, padding)
    sh, sw = stride
    total = np.zeros((x.shape[0], oh, ow, x.shape[3]))
    count = np.zeros((x.shape[0], oh, ow, 1))
    for i in range(kh):
        for j in range(kw):
            total += padded[:, i:i + sh * (oh - 1) + 1:sh, j:j + sw * (ow - 1) + 1:sw, :]
            count += ones[:, i:i + sh * (oh - 1) + 1:sh, j:j + sw * (ow - 1) + 1:sw, :]
    return _activate(total / count, activation)


def _resize_axis(size_in, size_out, align_corners, half_pixel):
    o = np.arange(size_out, dtype=np.float64)
    if align_corners and size_out > 1:
        position = o * (size_in - 1) / (size_out - 1)
    elif half_pixel:
        position = (o + 0.5) * size_in / size_out - 0.5
    else:
        position = o * size_in / size_out
    floor = np.floor(position)
    lower = np.clip(floor, 0, size_in - 1).astype(int)
    upper = np.clip(np.ceil(position), 0, size_in - 1).astype(int)
    return lower, upper, position - floor


def resize_bilinear(x, height, width, align_corners, half_pixel):
    y0, y1, fy = _resize_axis(x.shape[1], height, align_corners, half_pixel)
    x0, x1, fx = _resize_axis(x.shape[2], width, align_corners, half_pixel)
    top = x[:, y0][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y0][:, :, x1] * fx[None, None, :, None]
    bottom = x[:, y1][:, :, x0] * (1 - fx)[None, None, :, None] + x[:, y1][:, :, x1] * fx[None, None, :, None]
    return top * (1 - fy)[None, :, None, None] + bottom * fy[None, :, None, None]


def transpose_conv_bias(x, weights, bias, raw_options, out_shape):
    padding, sw, sh = struct.unpack("<3i", raw_options)
    o, kh, kw, _ = weights.shape
    n, h, w, _ = x.shape
    oh, ow = out_shape[1], out_shape[2]
    if padding == 1:  # SAME: the padding of the forward convolution from the output size
        _, top, _ = _same(oh, kh, sh)
        _, left, _ = _same(ow, kw, sw)
    else:
        top = left = 0
    full = np.zeros((n, (h - 1) * sh + kh, (w - 1) * sw + kw, o))
    for i in range(kh):
        for j in range(kw):
            full[:, i:i + sh * (h - 1) + 1:sh, j:j + sw * (w - 1) + 1:sw, :] += x @ weights[:, i, j, :].T
    return full[:, top:top + oh, left:left + ow, :] + bias


def run(model, image):
    """Runs the model on one NHWC picture; returns every tensor's value by index."""
    t = model.tensors
    values = {model.inputs[0]: image.astype(np.float64)}

    def get(i):
        if i in values:
            return values[i]
        if t[i].data is not None:
            return t[i].data.astype(np.float64)
        raise KeyError(f"tensor {t[i].name} has no value")

    for op in model.operators:
        o = op.options
        ins = [get(i) if i >= 0 else None for i in op.inputs]
        name = op.name
        if name == "DEQUANTIZE":
            result = ins[0].astype(np.float64)
        elif name == "CONV_2D":
            result = conv2d(ins[0], ins[1], ins[2], (o.scalar(2, "i"), o.scalar(1, "i")), o.scalar(0, "b"),
                            o.scalar(3, "b"))
        elif name == "DEPTHWISE_CONV_2D":
            result = depthwise_conv2d(ins[0], ins[1], ins[2], (o.scalar(2, "i"), o.scalar(1, "i")),
                                      o.scalar(0, "b"), o.scalar(3, "i", 1), o.scalar(4, "b"))
        elif name in ("ADD", "MUL"):
            combined = ins[0] + ins[1] if name == "ADD" else ins[0] * ins[1]
            result = _activate(combined, o.scalar(0, "b") if o else 0)
        elif name == "RELU":
            result = np.maximum(ins[0], 0)
        elif name == "LOGISTIC":
            result = 1.0 / (1.0 + np.exp(-ins[0]))
        elif name == "HARD_SWISH":
            result = ins[0] * np.clip(ins[0] + 3, 0, 6) / 6
        elif name == "AVERAGE_POOL_2D":
            result = average_pool(ins[0], (o.scalar(4, "i"), o.scalar(3, "i")), (o.scalar(2, "i"), o.scalar(1, "i")),
                                  o.scalar(0, "b"), o.scalar(5, "b"))
        elif name == "MEAN":
            axes = tuple(int(a) for a in ins[1].reshape(-1))
            result = ins[0].mean(axis=axes, keepdims=bool(o.scalar(0, "b")))
        elif name == "RESIZE_BILINEAR":
            height, width = (int(v) for v in ins[1].reshape(-1))
            result = resize_bilinear(ins[0], height, width, bool(o.scalar(2, "b")), bool(o.scalar(3, "b")))
        elif name == "CUSTOM" and op.custom_code == "Convolution2DTransposeBias":
            result = transpose_conv_bias(ins[0], ins[1], ins[2], op.custom_options, t[op.outputs[0]].shape)
        else:
            raise ValueError(f"operator {op.custom_code or name} is not known to the reference")
        if list(result.shape) != list(t[op.outputs[0]].shape):
            raise ValueError(f"{name}: computed shape {list(result.shape)}, model says {t[op.outputs[0]].shape}")
        values[op.outputs[0]] = result
    return values
