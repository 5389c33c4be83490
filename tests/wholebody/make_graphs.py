#!/usr/bin/python3
"""Writes small ONNX graphs with the inputs and outputs of the whole-body backend's models, with
weights chosen so that their answers are known, for the tests that run the backend on the real
ONNX Runtime.

Usage: make_graphs.py SPEC.json OUT_FOLDER

SPEC.json (written by the test) holds any of:
  "detector": {"file": NAME, "dets": [[x1, y1, x2, y2, score], ...], "labels": [class, ...]}
      the person detector: input "input" float 1x3x640x640; outputs "dets" float 1xNx5 and
      "labels" int64 1xN, both these constants.
  "pose": {"file": NAME, "peaks": [[x_bin, y_bin, z_bin, score], ... 133 of them], "z_bins": D}
      the whole-body pose model: input "input" float 1x3x384x288; SimCC outputs "simcc_x"
      1x133x576, "simcc_y" 1x133x768 and "simcc_z" 1x133xD, zero but for each point's peak (the
      score on x and y, 1 on z).
  "matte": [{"file": NAME, "half": BOOL}, ...]
      the matting model: inputs "src" 1x3xHxW, "r1i".."r4i" 1x1x1x1, "downsample_ratio" float
      [1]; outputs "fgr" (src), "pha" = the mean of src's three channels + 0.1 * r1i, "r1o" =
      r1i + 1, "r2o", "r3o" = r2i, r3i, "r4o" = r4i + downsample_ratio. With "half" the image,
      the states and every output are float16 (the arithmetic runs in float32 between casts).

Exits 3 with a message on the error stream when Debian's python3-onnx is not installed.
"""
import json
import os
import sys

try:
    import numpy as np
    import onnx
    from onnx import TensorProto, helper, numpy_helper
except ImportError as e:  # the test skips, naming the package
    sys.stderr.write("python3-onnx is not installed (%s): apt-get install python3-onnx\n" % e)
    sys.exit(3)

OPSET = 13
NUM_POINTS = 133
POSE_W, POSE_H = 288, 384
SIMCC_SPLIT = 2


def constant(name, array):
    return helper.make_node("Constant", [], [name], value=numpy_helper.from_array(array, name + "_value"))


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    onnx.save(model, path)


def detector(spec, out):
    dets = np.array(spec["dets"], dtype=np.float32).reshape(1, -1, 5)
    labels = np.array(spec.get("labels", [0] * dets.shape[1]), dtype=np.int64).reshape(1, -1)
    n = dets.shape[1]
    graph = helper.make_graph(
        [constant("dets", dets), constant("labels", labels)],
        "person_detector",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 640, 640])],
        [helper.make_tensor_value_info("dets", TensorProto.FLOAT, [1, n, 5]),
         helper.make_tensor_value_info("labels", TensorProto.INT64, [1, n])])
    save(graph, os.path.join(out, spec["file"]))


def pose(spec, out):
    peaks = spec["peaks"]
    if len(peaks) != NUM_POINTS:
        raise ValueError("the pose graph needs %d peaks, got %d" % (NUM_POINTS, len(peaks)))
    z_bins = int(spec.get("z_bins", POSE_W * SIMCC_SPLIT))
    x = np.zeros((1, NUM_POINTS, POSE_W * SIMCC_SPLIT), dtype=np.float32)
    y = np.zeros((1, NUM_POINTS, POSE_H * SIMCC_SPLIT), dtype=np.float32)
    z = np.zeros((1, NUM_POINTS, z_bins), dtype=np.float32)
    for k, (bx, by, bz, score) in enumerate(peaks):
        x[0, k, int(bx)] = score
        y[0, k, int(by)] = score
        z[0, k, int(bz)] = 1.0
    graph = helper.make_graph(
        [constant("simcc_x", x), constant("simcc_y", y), constant("simcc_z", z)],
        "wholebody_pose",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, POSE_H, POSE_W])],
        [helper.make_tensor_value_info("simcc_x", TensorProto.FLOAT, list(x.shape)),
         helper.make_tensor_value_info("simcc_y", TensorProto.FLOAT, list(y.shape)),
         helper.make_tensor_value_info("simcc_z", TensorProto.FLOAT, list(z.shape))])
    save(graph, os.path.join(out, spec["file"]))


def matte(spec, out):
    half = bool(spec.get("half", False))
    io_type = TensorProto.FLOAT16 if half else TensorProto.FLOAT
    nodes = []

    def as_float(name):  # the name of `name` in float32
        if not half:
            return name
        nodes.append(helper.make_node("Cast", [name], [name + "_f"], to=TensorProto.FLOAT))
        return name + "_f"

    def output(value, name):  # `value` (float32) as the output `name`
        if half:
            nodes.append(helper.make_node("Cast", [value], [name], to=TensorProto.FLOAT16))
        else:
            nodes.append(helper.make_node("Identity", [value], [name]))

    src, r1, r4 = as_float("src"), as_float("r1i"), as_float("r4i")
    nodes.append(helper.make_node("ReduceMean", [src], ["mean"], axes=[1], keepdims=1))
    nodes.append(constant("tenth", np.array([0.1], dtype=np.float32)))
    nodes.append(constant("one", np.array([1.0], dtype=np.float32)))
    nodes.append(helper.make_node("Mul", [r1, "tenth"], ["carried"]))
    nodes.append(helper.make_node("Add", ["mean", "carried"], ["alpha"]))
    nodes.append(helper.make_node("Add", [r1, "one"], ["next_r1"]))
    nodes.append(helper.make_node("Add", [r4, "downsample_ratio"], ["next_r4"]))
    output(src, "fgr")
    output("alpha", "pha")
    output("next_r1", "r1o")
    nodes.append(helper.make_node("Identity", ["r2i"], ["r2o"]))
    nodes.append(helper.make_node("Identity", ["r3i"], ["r3o"]))
    output("next_r4", "r4o")

    image = [1, 3, "height", "width"]
    state = [1, 1, 1, 1]
    inputs = [helper.make_tensor_value_info("src", io_type, image)]
    inputs += [helper.make_tensor_value_info(r, io_type, state) for r in ("r1i", "r2i", "r3i", "r4i")]
    inputs.append(helper.make_tensor_value_info("downsample_ratio", TensorProto.FLOAT, [1]))
    outputs = [helper.make_tensor_value_info("fgr", io_type, image),
               helper.make_tensor_value_info("pha", io_type, [1, 1, "height", "width"])]
    outputs += [helper.make_tensor_value_info(r, io_type, state) for r in ("r1o", "r2o", "r3o", "r4o")]
    save(helper.make_graph(nodes, "matting", inputs, outputs), os.path.join(out, spec["file"]))


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    os.makedirs(argv[2], exist_ok=True)
    if "detector" in spec:
        detector(spec["detector"], argv[2])
    if "pose" in spec:
        pose(spec["pose"], argv[2])
    for m in spec.get("matte", []):
        matte(m, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
