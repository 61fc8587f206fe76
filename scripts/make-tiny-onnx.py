#!/usr/bin/env python3
"""Writes a tiny ONNX model for the runtime smoke test: y = x * 2 + 1 over a float[N] input."""
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

out = sys.argv[1]
x = helper.make_tensor_value_info("x", TensorProto.FLOAT, ["n"])
y = helper.make_tensor_value_info("y", TensorProto.FLOAT, ["n"])
two = numpy_helper.from_array(np.array([2.0], dtype=np.float32), name="two")
one = numpy_helper.from_array(np.array([1.0], dtype=np.float32), name="one")
graph = helper.make_graph(
    [helper.make_node("Mul", ["x", "two"], ["t"]), helper.make_node("Add", ["t", "one"], ["y"])],
    "smoke", [x], [y], initializer=[two, one])
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, out)
