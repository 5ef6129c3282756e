"""Reads the parts of a TFLite flatbuffer that the converter needs, with no generated code.

A flatbuffer table starts with a signed 32-bit offset back to its vtable; the vtable lists,
per field, the field's offset inside the table (0: absent, take the default). Vectors and
strings are reached through unsigned 32-bit offsets relative to where the offset is stored.
Field numbers below follow the public TFLite schema (schema.fbs).
"""

import struct

import numpy as np

# TensorType
FLOAT32, FLOAT16, INT32 = 0, 1, 2
_NUMPY_TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}

# BuiltinOperator codes of the operators the converter knows
BUILTIN_NAMES = {
    0: "ADD", 1: "AVERAGE_POOL_2D", 2: "CONCATENATION", 3: "CONV_2D", 4: "DEPTHWISE_CONV_2D",
    6: "DEQUANTIZE", 14: "LOGISTIC", 17: "MAX_POOL_2D", 18: "MUL", 19: "RELU", 21: "RELU6",
    22: "RESHAPE", 23: "RESIZE_BILINEAR", 32: "CUSTOM", 40: "MEAN", 117: "HARD_SWISH",
}


class Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vtable = pos - struct.unpack_from("<i", buf, pos)[0]
        self._vtable = vtable
        self._vtable_size = struct.unpack_from("<H", buf, vtable)[0]

    def _field(self, index):
        slot = 4 + 2 * index
        if slot >= self._vtable_size:
            return 0
        return struct.unpack_from("<H", self.buf, self._vtable + slot)[0]

    def has(self, index):
        return self._field(index) != 0

    def scalar(self, index, fmt, default=0):
        off = self._field(index)
        if off == 0:
            return default
        return struct.unpack_from("<" + fmt, self.buf, self.pos + off)[0]

    def _indirect(self, index):
        off = self._field(index)
        if off == 0:
            return None
        at = self.pos + off
        return at + struct.unpack_from("<I", self.buf, at)[0]

    def table(self, index):
        at = self._indirect(index)
        return None if at is None else Table(self.buf, at)

    def string(self, index):
        at = self._indirect(index)
        if at is None:
            return None
        n = struct.unpack_from("<I", self.buf, at)[0]
        return bytes(self.buf[at + 4:at + 4 + n]).decode("utf-8")

    def vector(self, index, dtype):
        """A vector of scalars as a NumPy array (empty when absent)."""
        at = self._indirect(index)
        if at is None:
            return np.zeros(0, dtype)
        n = struct.unpack_from("<I", self.buf, at)[0]
        return np.frombuffer(self.buf, dtype=dtype, count=n, offset=at + 4).copy()

    def tables(self, index):
        at = self._indirect(index)
        if at is None:
            return []
        n = struct.unpack_from("<I", self.buf, at)[0]
        result = []
        for i in range(n):
            element = at + 4 + 4 * i
            result.append(Table(self.buf, element + struct.unpack_from("<I", self.buf, element)[0]))
        return result


class Tensor:
    def __init__(self, index, name, shape, dtype, data):
        self.index = index
        self.name = name
        self.shape = shape
        self.dtype = dtype
        self.data = data  # NumPy array for constants, None for activations


class Operator:
    def __init__(self, name, custom_code, inputs, outputs, options, custom_options):
        self.name = name                  # builtin name, or "CUSTOM"
        self.custom_code = custom_code    # name of a custom operator
        self.inputs = inputs              # tensor indices (-1: absent)
        self.outputs = outputs
        self.options = options            # builtin options table or None
        self.custom_options = custom_options  # raw bytes


class Model:
    def __init__(self, tensors, operators, inputs, outputs):
        self.tensors = tensors
        self.operators = operators
        self.inputs = inputs
        self.outputs = outputs


def read_model(path):
    with open(path, "rb") as f:
        buf = bytearray(f.read())
    if len(buf) < 8 or bytes(buf[4:8]) != b"TFL3":
        raise ValueError(f"{path}: not a TFLite flatbuffer")
    root = Table(buf, struct.unpack_from("<I", buf, 0)[0])
    codes = []
    for code in root.tables(1):
        builtin = max(code.scalar(0, "b"), code.scalar(3, "i"))
        codes.append((BUILTIN_NAMES.get(builtin, f"BUILTIN_{builtin}"), code.string(1)))
    buffers = [b.vector(0, np.uint8) for b in root.tables(4)]
    subgraphs = root.tables(2)
    if len(subgraphs) != 1:
        raise ValueError(f"{path}: expected one subgraph, found {len(subgraphs)}")
    graph = subgraphs[0]
    tensors = []
    for i, t in enumerate(graph.tables(0)):
        shape = [int(d) for d in t.vector(0, np.int32)]
        ttype = t.scalar(1, "b")
        if ttype not in _NUMPY_TYPES:
            raise ValueError(f"tensor {i}: unsupported element type {ttype}")
        dtype = _NUMPY_TYPES[ttype]
        raw = buffers[t.scalar(2, "I")] if t.scalar(2, "I") < len(buffers) else np.zeros(0, np.uint8)
        data = None
        if raw.size:
            data = np.frombuffer(raw.tobytes(), dtype=dtype).reshape(shape)
        tensors.append(Tensor(i, t.string(3) or f"t{i}", shape, dtype, data))
    operators = []
    for op in graph.tables(3):
        name, custom = codes[op.scalar(0, "I")]
        options = op.table(4)
        operators.append(Operator(name, custom, [int(x) for x in op.vector(1, np.int32)],
                                  [int(x) for x in op.vector(2, np.int32)], options,
                                  op.vector(5, np.uint8).tobytes()))
    return Model(tensors, operators, [int(x) for x in graph.vector(1, np.int32)],
                 [int(x) for x in graph.vector(2, np.int32)])
