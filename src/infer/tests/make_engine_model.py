#!/usr/bin/env python3
"""Writes a small ONNX model with the detection model's six inputs and eight outputs.

Outputs are simple functions of the inputs so that tests can predict them:
  verdict_logit          = sum(structural_features)        shape [1] (see --verdict)
  type_logits            = constants --types                shape [1, T]
  tactic_logits          = constants --tactics              shape [1, K]
  evidence_logits        = input_ids (as float) * [0, 1, .., E-1] + mask offset   [1, 512, E']
  url_logits             = constants --urls                 shape [1, U]
  sender_logit           = constant --sender                shape [1]
  injection_logit        = constant --injection             shape [1]
  injection_token_logits = stream_ids (as float) * [-1, 1]  shape [1, 512, 2]
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

p = argparse.ArgumentParser()
p.add_argument("out")
p.add_argument("--evidence-width", type=int, default=3)
p.add_argument("--types", default="0.5,1.5,-1")
p.add_argument("--tactics", default="0,2,-2")
p.add_argument("--urls", default="1,-1")
p.add_argument("--sender", type=float, default=0.0)
p.add_argument("--injection", type=float, default=-3.0)
p.add_argument("--verdict", default="sum", help="sum | nan | empty | wide (shape [1, 3], first value = sum)")
p.add_argument("--omit", default="", help="name of an output to leave out")
p.add_argument("--int-output", default="", help="name of an output to give as int64")
a = p.parse_args()

def floats(text):
    return [float(x) for x in text.split(",")] if text else []

inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, [1, 512])
          for n in ("input_ids", "attention_mask", "stream_ids", "url_index")]
inputs.append(helper.make_tensor_value_info("token_flags", TensorProto.INT64, [1, 512, 4]))
inputs.append(helper.make_tensor_value_info("structural_features", TensorProto.FLOAT, [1, "n"]))

nodes, inits = [], []

def const(name, values, shape):
    inits.append(numpy_helper.from_array(np.array(values, dtype=np.float32).reshape(shape), name=name))

def identity(src, dst):
    nodes.append(helper.make_node("Identity", [src], [dst]))

# verdict
inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), name="axis1"))
nodes.append(helper.make_node("ReduceSum", ["structural_features", "axis1"], ["vsum"], keepdims=0))
if a.verdict == "sum":
    identity("vsum", "verdict_logit")
elif a.verdict == "nan":
    const("nan", [float("nan")], [1])
    nodes.append(helper.make_node("Mul", ["vsum", "nan"], ["verdict_logit"]))
elif a.verdict == "empty":
    const("empty", [], [0])
    identity("empty", "verdict_logit")
elif a.verdict == "wide":
    const("wide_extra", [7.0, 8.0], [2])
    nodes.append(helper.make_node("Concat", ["vsum", "wide_extra"], ["vwide"], axis=0))
    inits.append(numpy_helper.from_array(np.array([1, 3], dtype=np.int64), name="shape13"))
    nodes.append(helper.make_node("Reshape", ["vwide", "shape13"], ["verdict_logit"]))

for name, vals in (("type_logits", floats(a.types)), ("tactic_logits", floats(a.tactics)),
                   ("url_logits", floats(a.urls))):
    const(name + "_c", vals, [1, len(vals)])
    identity(name + "_c", name)
const("sender_c", [a.sender], [1]); identity("sender_c", "sender_logit")
const("injection_c", [a.injection], [1]); identity("injection_c", "injection_logit")

# evidence: ids * ramp, [1, 512, E]
e = a.evidence_width
nodes.append(helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT))
inits.append(numpy_helper.from_array(np.array([2], dtype=np.int64), name="axis2"))
nodes.append(helper.make_node("Unsqueeze", ["ids_f", "axis2"], ["ids_3d"]))
const("ramp", list(range(e)), [e])
nodes.append(helper.make_node("Mul", ["ids_3d", "ramp"], ["evidence_logits"]))

# injection tokens: streams * [-1, 1]
nodes.append(helper.make_node("Cast", ["stream_ids"], ["streams_f"], to=TensorProto.FLOAT))
nodes.append(helper.make_node("Unsqueeze", ["streams_f", "axis2"], ["streams_3d"]))
const("pm", [-1.0, 1.0], [2])
nodes.append(helper.make_node("Mul", ["streams_3d", "pm"], ["injection_token_logits"]))

names = ["verdict_logit", "type_logits", "tactic_logits", "evidence_logits", "url_logits",
         "sender_logit", "injection_logit", "injection_token_logits"]
ranks = {"verdict_logit": 2 if a.verdict == "wide" else 1, "type_logits": 2, "tactic_logits": 2,
         "evidence_logits": 3, "url_logits": 2, "sender_logit": 1, "injection_logit": 1,
         "injection_token_logits": 3}
def dims(n):
    return [f"{n}_{i}" for i in range(ranks[n])]
outputs = []
for n in names:
    if n == a.omit:
        continue
    if n == a.int_output:
        nodes.append(helper.make_node("Cast", [n], [n + "_int"], to=TensorProto.INT64))
        # Rename the int version to the public name.
        for node in nodes:
            node.output[:] = [o + "_f" if o == n else o for o in node.output]
            node.input[:] = [i + "_f" if i == n else i for i in node.input]
        nodes[-1].output[:] = [n]
        outputs.append(helper.make_tensor_value_info(n, TensorProto.INT64, dims(n)))
    else:
        outputs.append(helper.make_tensor_value_info(n, TensorProto.FLOAT, dims(n)))
# An extra output that the engine must compute and ignore.
identity("vsum", "extra_output")
outputs.append(helper.make_tensor_value_info("extra_output", TensorProto.FLOAT, ["x"]))

graph = helper.make_graph(nodes, "engine_test", inputs, outputs, initializer=inits)
model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
model.ir_version = 8
onnx.checker.check_model(model)
onnx.save(model, a.out)
