#!/usr/bin/python3
"""Builds the tiny stand-in ONNX models the tests and benchmarks run.

Run with Debian's interpreter (python3-onnx, python3-numpy):
    /usr/bin/python3 scripts/make_test_models.py [output folder]
The default folder is tests/fixtures/models beside this script's checkout. The output is
deterministic, so running it again leaves the committed files unchanged.

Models:
  tiny_embed.onnx (+ tiny_embed.onnx.data, external weights)
      pixel_values float32 [batch, 3, height, width] -> embedding float32 [batch, 2]
      embedding = mean over height and width, times W (3x2), plus b.
  mixed_types.onnx
      ids int64 [batch, seq]   -> ids_plus_one int64 [batch, seq]   (ids + 1)
      mask int32 [batch, seq]  -> mask_total int32 [batch]          (sum over seq)
      half float16 [n]         -> half_doubled float16 [n]          (half + half)
      flag bool [n]            -> flag_not bool [n]                 (logical not)
  bench_mlp.onnx
      features float32 [batch, 256] -> scores float32 [batch, 64]: two dense layers with
      ReLU, a model big enough for run times to mean something in the benchmark.
  text_embed/model_quantized.onnx, text_embed/model_no_types.onnx
      the multilingual text embedder's tensors: input_ids, attention_mask (and, in the first,
      token_type_ids) int64 [batch, seq] -> last_hidden_state float32 [batch, seq, 384]; each
      token's state is a table row picked by its id (ids taken modulo 97), so a text's mean
      over its real tokens does not depend on the padding around it.
  text_embed/words_model.onnx, text_embed/words_tokenizer.json
      the same tensors over a vocabulary of whole words (TEXT_WORDS, TEXT_LITTLE): texts are as
      close as the content words they share, so a paraphrase finds the text it rewords.
  florence/decoder_two_scenes.onnx
      the caption decoder for a dark keyframe ("the night sky") and a bright one ("dog sitting
      with his people").
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
IR_VERSION = 8

# Values the tests recompute by hand.
EMBED_W = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]], dtype=np.float32)
EMBED_B = np.array([0.5, -0.5], dtype=np.float32)


def finish(graph, name):
    model = helper.make_model(graph, producer_name="reelkit-test-models",
                              opset_imports=[helper.make_opsetid("", OPSET)])
    model.ir_version = IR_VERSION
    onnx.checker.check_model(model)
    return model


def tiny_embed(folder):
    x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT,
                                      ["batch", 3, "height", "width"])
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch", 2])
    w = numpy_helper.from_array(EMBED_W, "W")
    b = numpy_helper.from_array(EMBED_B, "b")
    nodes = [
        # ReduceMean of this opset takes its axes as an attribute.
        helper.make_node("ReduceMean", ["pixel_values"], ["pooled"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["pooled", "W"], ["projected"]),
        helper.make_node("Add", ["projected", "b"], ["embedding"]),
    ]
    graph = helper.make_graph(nodes, "tiny_embed", [x], [y], initializer=[w, b])
    model = finish(graph, "tiny_embed")
    path = os.path.join(folder, "tiny_embed.onnx")
    data = "tiny_embed.onnx.data"
    if os.path.exists(os.path.join(folder, data)):
        os.remove(os.path.join(folder, data))
    onnx.save_model(model, path, save_as_external_data=True, all_tensors_to_one_file=True,
                    location=data, size_threshold=0, convert_attribute=False)


def mixed_types(folder):
    inputs = [
        helper.make_tensor_value_info("ids", TensorProto.INT64, ["batch", "seq"]),
        helper.make_tensor_value_info("mask", TensorProto.INT32, ["batch", "seq"]),
        helper.make_tensor_value_info("half", TensorProto.FLOAT16, ["n"]),
        helper.make_tensor_value_info("flag", TensorProto.BOOL, ["n"]),
    ]
    outputs = [
        helper.make_tensor_value_info("ids_plus_one", TensorProto.INT64, ["batch", "seq"]),
        helper.make_tensor_value_info("mask_total", TensorProto.INT32, ["batch"]),
        helper.make_tensor_value_info("half_doubled", TensorProto.FLOAT16, ["n"]),
        helper.make_tensor_value_info("flag_not", TensorProto.BOOL, ["n"]),
    ]
    one = numpy_helper.from_array(np.array(1, dtype=np.int64), "one")
    axis = numpy_helper.from_array(np.array([1], dtype=np.int64), "seq_axis")
    nodes = [
        helper.make_node("Add", ["ids", "one"], ["ids_plus_one"]),
        helper.make_node("ReduceSum", ["mask", "seq_axis"], ["mask_total"], keepdims=0),
        helper.make_node("Add", ["half", "half"], ["half_doubled"]),
        helper.make_node("Not", ["flag"], ["flag_not"]),
    ]
    graph = helper.make_graph(nodes, "mixed_types", inputs, outputs, initializer=[one, axis])
    onnx.save_model(finish(graph, "mixed_types"), os.path.join(folder, "mixed_types.onnx"))


def bench_mlp(folder):
    rng = np.random.default_rng(20260131)
    w1 = rng.standard_normal((256, 256)).astype(np.float32) / 16.0
    w2 = rng.standard_normal((256, 64)).astype(np.float32) / 16.0
    x = helper.make_tensor_value_info("features", TensorProto.FLOAT, ["batch", 256])
    y = helper.make_tensor_value_info("scores", TensorProto.FLOAT, ["batch", 64])
    nodes = [
        helper.make_node("MatMul", ["features", "W1"], ["h"]),
        helper.make_node("Relu", ["h"], ["a"]),
        helper.make_node("MatMul", ["a", "W2"], ["scores"]),
    ]
    graph = helper.make_graph(nodes, "bench_mlp", [x], [y], initializer=[
        numpy_helper.from_array(w1, "W1"), numpy_helper.from_array(w2, "W2")])
    onnx.save_model(finish(graph, "bench_mlp"), os.path.join(folder, "bench_mlp.onnx"))


# ---- image models and the speaker model: stand-ins with the real graphs' tensor names ----
# Each writes into its own subfolder of the output folder. Weights come from fixed seeds, so
# the files are the same on every run.

def _save(model, path):
    onnx.checker.check_model(model)
    onnx.save_model(model, path)


def _save_external(model, folder, name, data):
    if os.path.exists(os.path.join(folder, data)):
        os.remove(os.path.join(folder, data))
    # Small constants (axes, shapes) stay inside the graph: ONNX Runtime reads them while
    # inferring shapes, before external data is loaded.
    onnx.save_model(model, os.path.join(folder, name), save_as_external_data=True,
                    all_tensors_to_one_file=True, location=data, size_threshold=64,
                    convert_attribute=False)


def _patch_embedder(prefix, size, patch, width, rng, out_name, input_type=TensorProto.FLOAT,
                    extra_outputs=()):
    """pixel_values [n, 3, size, size] -> patches (Conv) -> ReLU -> mean -> [n, width]."""
    chans = 16
    w1 = (rng.standard_normal((chans, 3, patch, patch)) / (patch * 4.0)).astype(np.float32)
    b1 = (rng.standard_normal(chans) * 0.1).astype(np.float32)
    w2 = rng.standard_normal((chans, width)).astype(np.float32)
    b2 = (rng.standard_normal(width) * 0.1).astype(np.float32)
    x = helper.make_tensor_value_info("pixel_values", input_type, ["batch", 3, size, size])
    nodes = []
    src = "pixel_values"
    if input_type != TensorProto.FLOAT:
        nodes.append(helper.make_node("Cast", ["pixel_values"], ["pixels32"], to=TensorProto.FLOAT))
        src = "pixels32"
    nodes += [
        helper.make_node("Conv", [src, prefix + "W1", prefix + "B1"], ["patches"],
                         kernel_shape=[patch, patch], strides=[patch, patch]),
        helper.make_node("Relu", ["patches"], ["active"]),
        helper.make_node("ReduceMean", ["active"], ["pooled"], axes=[2, 3], keepdims=0),
        helper.make_node("MatMul", ["pooled", prefix + "W2"], ["projected"]),
        helper.make_node("Add", ["projected", prefix + "B2"], [out_name]),
    ]
    inits = [numpy_helper.from_array(w1, prefix + "W1"), numpy_helper.from_array(b1, prefix + "B1"),
             numpy_helper.from_array(w2, prefix + "W2"), numpy_helper.from_array(b2, prefix + "B2")]
    return x, nodes, inits


def _ids_embedder(prefix, length, width, rng, out_name, modulus=97):
    """input_ids int64 [1, length] -> sum of a per-position-free table row per id -> [1, width].
    Ids go through Mod so any vocabulary fits a small table; the position of an id adds a small
    term so reordered texts differ."""
    table = rng.standard_normal((modulus, width)).astype(np.float32)
    x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, length])
    nodes = [
        helper.make_node("Mod", ["input_ids", prefix + "modulus"], ["small_ids"]),
        helper.make_node("Gather", [prefix + "table", "small_ids"], ["rows"], axis=0),
        helper.make_node("ReduceSum", ["rows", prefix + "axis1"], [out_name], keepdims=0),
    ]
    inits = [numpy_helper.from_array(table, prefix + "table"),
             numpy_helper.from_array(np.array(modulus, dtype=np.int64), prefix + "modulus"),
             numpy_helper.from_array(np.array([1], dtype=np.int64), prefix + "axis1")]
    return x, nodes, inits


def siglip_models(folder):
    out = os.path.join(folder, "siglip")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(2101)
    # vision: float16 pixels in, float32 "pooler_output" [n, 768] after "last_hidden_state".
    x, nodes, inits = _patch_embedder("v", 256, 16, 768, rng, "pooler_output",
                                      input_type=TensorProto.FLOAT16)
    nodes.append(helper.make_node("Unsqueeze", ["pooler_output", "vaxis1"], ["last_hidden_state"]))
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "vaxis1"))
    outs = [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", 1, 768]),
            helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT, ["batch", 768])]
    _save(finish(helper.make_graph(nodes, "siglip_vision", [x], outs, initializer=inits), ""),
          os.path.join(out, "vision_model_fp16.onnx"))
    # text: "input_ids" [1, 64] -> float16 "pooler_output" [1, 768] (first output here, so the
    # name, not the place, picks it).
    x, nodes, inits = _ids_embedder("t", 64, 768, rng, "pooled32")
    nodes += [helper.make_node("Cast", ["pooled32"], ["pooler_output"], to=TensorProto.FLOAT16),
              helper.make_node("Unsqueeze", ["pooled32", "taxis"], ["last_hidden_state"])]
    inits.append(numpy_helper.from_array(np.array([1], dtype=np.int64), "taxis"))
    outs = [helper.make_tensor_value_info("pooler_output", TensorProto.FLOAT16, [1, 768]),
            helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, 1, 768])]
    _save(finish(helper.make_graph(nodes, "siglip_text", [x], outs, initializer=inits), ""),
          os.path.join(out, "text_model_fp16.onnx"))


def pe_core_models(folder):
    out = os.path.join(folder, "pe_core")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(2102)
    x, nodes, inits = _patch_embedder("v", 336, 14, 1024, rng, "image_embeds")
    outs = [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["batch", 1024])]
    _save_external(finish(helper.make_graph(nodes, "pe_image", [x], outs, initializer=inits), ""),
                   out, "image.onnx", "image.onnx_data")
    x, nodes, inits = _ids_embedder("t", 32, 1024, rng, "text_embeds")
    outs = [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 1024])]
    text = finish(helper.make_graph(nodes, "pe_text", [x], outs, initializer=inits), "")
    _save_external(text, out, "text.onnx", "text.onnx_data")
    # What an int8 copy looks like on disk: a graph and its weights under the copy's names.
    text = finish(helper.make_graph(nodes, "pe_text", [x], outs, initializer=inits), "")
    _save_external(text, out, "text-int8.onnx", "text-int8.onnx.data")


def clip_models(folder):
    out = os.path.join(folder, "clip")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(2103)
    x, nodes, inits = _patch_embedder("v", 224, 32, 512, rng, "image_embeds")
    outs = [helper.make_tensor_value_info("image_embeds", TensorProto.FLOAT, ["batch", 512])]
    _save(finish(helper.make_graph(nodes, "clip_vision", [x], outs, initializer=inits), ""),
          os.path.join(out, "vision_model_quantized.onnx"))
    x, nodes, inits = _ids_embedder("t", "sequence", 512, rng, "text_embeds")
    outs = [helper.make_tensor_value_info("text_embeds", TensorProto.FLOAT, [1, 512])]
    _save(finish(helper.make_graph(nodes, "clip_text", [x], outs, initializer=inits), ""),
          os.path.join(out, "text_model_quantized.onnx"))


# Candidates of the face detector stand-in, in pixels of the 608 x 608 input:
# (x0, y0, x1, y1, objectness, score). The first is the worked example of a 1280 x 720 frame.
FACE_CANDIDATES = [
    (100, 50, 200, 150, 0.9, 0.95),     # kept: (210.53, 105.26, 421.05, 315.79) in the frame
    (102, 52, 202, 152, 0.9, 0.80),     # overlaps the first by far more than 0.45: suppressed
    (300, 60, 360, 120, 0.9, 0.60),     # kept
    (400, 60, 410, 70, 0.9, 0.70),      # too small for the default filter (about 21 px)
    (500, 100, 560, 160, 0.004, 0.99),  # objectness under 0.005: dropped before suppression
    (500, 200, 560, 260, 0.9, 0.04),    # score under 0.05: dropped
    (560, 200, 640, 300, 0.9, 0.55),    # reaches past the right edge: clipped to 1280
    (100, 400, 200, 500, 0.9, 0.65),    # wholly in the padding below the picture: negative size
    (20, 200, 80, 260, 0.9, 0.30),      # under 0.5: only with all faces
]


def face_model(folder):
    out = os.path.join(folder, "faces", "anime-face-yolov3")
    os.makedirs(out, exist_ok=True)
    c = np.array(FACE_CANDIDATES, dtype=np.float32)
    x = helper.make_tensor_value_info("image", TensorProto.FLOAT, [1, 3, 608, 608])
    outs = [helper.make_tensor_value_info("boxes", TensorProto.FLOAT, [len(c), 4]),
            helper.make_tensor_value_info("objectness", TensorProto.FLOAT, [len(c)]),
            helper.make_tensor_value_info("scores", TensorProto.FLOAT, [len(c)])]
    # The candidates are constants; the input still flows in (times zero), as in a real graph.
    nodes = [
        helper.make_node("ReduceSum", ["image"], ["total"], keepdims=0),
        helper.make_node("Mul", ["total", "zero"], ["nothing"]),
        helper.make_node("Add", ["cand_boxes", "nothing"], ["boxes"]),
        helper.make_node("Add", ["cand_obj", "nothing"], ["objectness"]),
        helper.make_node("Add", ["cand_scores", "nothing"], ["scores"]),
    ]
    inits = [numpy_helper.from_array(np.array(0.0, dtype=np.float32), "zero"),
             numpy_helper.from_array(np.ascontiguousarray(c[:, :4]), "cand_boxes"),
             numpy_helper.from_array(np.ascontiguousarray(c[:, 4]), "cand_obj"),
             numpy_helper.from_array(np.ascontiguousarray(c[:, 5]), "cand_scores")]
    _save(finish(helper.make_graph(nodes, "anime_face", [x], outs, initializer=inits), ""),
          os.path.join(out, "anime-face-yolov3.onnx"))


# The tagger stand-in's labels (name, category); scores come from the picture's mean colour.
TAGGER_LABELS = [
    ("general", 9), ("sensitive", 9), ("questionable", 9), ("explicit", 9),
    ("rain", 0), ("black_bra", 0), ("glasses", 0), ("buttons", 0), ("long_hair", 0),
    ("solo", 0), ("chair", 0), ("first_last", 4), ("name_(show_title)", 4), ("other_thing", 1),
]
TAGGER_SIZE = 64


def tagger_model(folder):
    out = os.path.join(folder, "tagger")
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "selected_tags.csv"), "w", newline="") as f:
        f.write("tag_id,name,category,count\n")
        for i, (name, cat) in enumerate(TAGGER_LABELS):
            f.write("%d,%s,%d,%d\n" % (1000 + i, name, cat, 100 - i))
    rng = np.random.default_rng(2105)
    n = len(TAGGER_LABELS)
    # NHWC, blue-green-red, 0..255: mean colour -> 8 features -> Gemm -> sigmoid.
    w1 = (rng.standard_normal((3, 8)) / 100.0).astype(np.float32)
    w2 = (rng.standard_normal((8, n)) * 2.0).astype(np.float32)
    b2 = (rng.standard_normal(n) * 0.5).astype(np.float32)
    x = helper.make_tensor_value_info("input", TensorProto.FLOAT, ["batch", TAGGER_SIZE, TAGGER_SIZE, 3])
    y = helper.make_tensor_value_info("output", TensorProto.FLOAT, ["batch", n])
    nodes = [
        helper.make_node("ReduceMean", ["input"], ["colour"], axes=[1, 2], keepdims=0),
        helper.make_node("MatMul", ["colour", "W1"], ["hidden"]),
        helper.make_node("Tanh", ["hidden"], ["features"]),
        helper.make_node("Gemm", ["features", "W2", "B2"], ["logits"]),
        helper.make_node("Sigmoid", ["logits"], ["output"]),
    ]
    inits = [numpy_helper.from_array(w1, "W1"), numpy_helper.from_array(w2, "W2"),
             numpy_helper.from_array(b2, "B2")]
    _save(finish(helper.make_graph(nodes, "tagger", [x], [y], initializer=inits), ""),
          os.path.join(out, "model.onnx"))


# Florence-2 stand-in: hidden width 8, the real tensor names and ranks, and a decoder whose
# logits follow a script indexed by the self-attention cache length (the step number).
FLORENCE_HIDDEN = 8
FLORENCE_VOCAB = 409      # the test tokenizer's vocabulary (tests/fixtures/tokenizers/bart_bpe.json)
# Token per step: step 0 is overridden by the forced <s>; then "dog sitting dog sitting"; then
# "dog" again, which the 3-gram ban refuses ("dog sitting dog" was said), so the runner-up
# "night"; then </s>.
FLORENCE_SCRIPT = ["</s>", "Ġdog", "Ġsitting", "Ġdog", "Ġsitting", "Ġdog", "</s>"]
# The two-scene decoder's captions (step 0 is the forced <s> again), with no word in common.
FLORENCE_DARK = ["</s>", "Ġthe", "Ġnight", "Ġsky", "</s>"]
FLORENCE_BRIGHT = ["</s>", "Ġdog", "Ġsitting", "Ġwith", "Ġhis", "Ġpeople", "</s>"]


def florence_models(folder, vocab):
    out = os.path.join(folder, "florence")
    os.makedirs(out, exist_ok=True)
    h = FLORENCE_HIDDEN
    rng = np.random.default_rng(2106)
    # vision: pixel_values -> [1, 1, h], every value the mean of the normalised picture.
    x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, [1, 3, 768, 768])
    y = helper.make_tensor_value_info("image_features", TensorProto.FLOAT, [1, 1, h])
    nodes = [helper.make_node("ReduceMean", ["pixel_values"], ["m"], axes=[1, 2, 3], keepdims=0),
             helper.make_node("Mul", ["m", "ones"], ["image_features"])]
    inits = [numpy_helper.from_array(np.ones((1, 1, h), dtype=np.float32), "ones")]
    _save(finish(helper.make_graph(nodes, "florence_vision", [x], [y], initializer=inits), ""),
          os.path.join(out, "vision_encoder_quantized.onnx"))
    # embed: input_ids -> small table rows.
    table = (rng.standard_normal((FLORENCE_VOCAB, h)) * 0.01).astype(np.float32)
    x = helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"])
    y = helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, [1, "n", h])
    nodes = [helper.make_node("Gather", ["table", "input_ids"], ["inputs_embeds"], axis=0)]
    _save(finish(helper.make_graph(nodes, "florence_embed", [x], [y],
                                   initializer=[numpy_helper.from_array(table, "table")]), ""),
          os.path.join(out, "embed_tokens_quantized.onnx"))
    # encoder: masked identity.
    xs = [helper.make_tensor_value_info("attention_mask", TensorProto.INT64, [1, "s"]),
          helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, [1, "s", h])]
    y = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "s", h])
    nodes = [helper.make_node("Cast", ["attention_mask"], ["maskf"], to=TensorProto.FLOAT),
             helper.make_node("Unsqueeze", ["maskf", "axis2"], ["mask3"]),
             helper.make_node("Mul", ["inputs_embeds", "mask3"], ["last_hidden_state"])]
    inits = [numpy_helper.from_array(np.array([2], dtype=np.int64), "axis2")]
    _save(finish(helper.make_graph(nodes, "florence_encoder", xs, [y], initializer=inits), ""),
          os.path.join(out, "encoder_model_quantized.onnx"))
    # decoder (merged): logits = script[past length] + 1000 x relu(mean of encoder states) at </s>.
    script = np.zeros((len(FLORENCE_SCRIPT) + 4, FLORENCE_VOCAB), dtype=np.float32)
    for step, token in enumerate(FLORENCE_SCRIPT):
        script[step, vocab[token]] = 10.0
    # the banned "dog" at step 5 is followed by "night" as the next best.
    script[5, vocab["Ġnight"]] = 5.0
    for step in range(len(FLORENCE_SCRIPT), script.shape[0]):
        script[step, vocab["Ġnight"]] = 10.0
    eos_boost = np.zeros((FLORENCE_VOCAB,), dtype=np.float32)
    eos_boost[vocab["</s>"]] = 1000.0
    logit_nodes = [
        helper.make_node("Gather", ["script", "plen"], ["row"], axis=0),
        helper.make_node("ReduceMean", ["encoder_hidden_states"], ["enc_mean"], keepdims=0),
        helper.make_node("Relu", ["enc_mean"], ["enc_pos"]),
        helper.make_node("Mul", ["eos_boost", "enc_pos"], ["boost"]),
        helper.make_node("Add", ["row", "boost"], ["row2"]),
    ]
    logit_inits = [numpy_helper.from_array(script, "script"),
                   numpy_helper.from_array(eos_boost, "eos_boost")]
    _florence_decoder(logit_nodes, logit_inits, os.path.join(out, "decoder_model_merged_quantized.onnx"))
    # decoder_two_scenes: a dark keyframe reads FLORENCE_DARK, a bright one FLORENCE_BRIGHT. The
    # sign of the encoder states' mean (the picture's normalised brightness) picks the script.
    scripts = {}
    for name, words in (("dark", FLORENCE_DARK), ("bright", FLORENCE_BRIGHT)):
        table = np.zeros((len(words) + 4, FLORENCE_VOCAB), dtype=np.float32)
        for step in range(table.shape[0]):
            table[step, vocab[words[step] if step < len(words) else "</s>"]] = 10.0
        scripts[name] = table
    logit_nodes = [
        helper.make_node("Gather", ["dark_script", "plen"], ["dark_row"], axis=0),
        helper.make_node("Gather", ["bright_script", "plen"], ["bright_row"], axis=0),
        helper.make_node("ReduceMean", ["encoder_hidden_states"], ["enc_mean"], keepdims=0),
        helper.make_node("Mul", ["enc_mean", "sharpen"], ["lean"]),
        helper.make_node("Relu", ["lean"], ["bright_weight"]),
        helper.make_node("Neg", ["lean"], ["lean_dark"]),
        helper.make_node("Relu", ["lean_dark"], ["dark_weight"]),
        helper.make_node("Mul", ["dark_row", "dark_weight"], ["dark_part"]),
        helper.make_node("Mul", ["bright_row", "bright_weight"], ["bright_part"]),
        helper.make_node("Add", ["dark_part", "bright_part"], ["row2"]),
    ]
    logit_inits = [numpy_helper.from_array(scripts["dark"], "dark_script"),
                   numpy_helper.from_array(scripts["bright"], "bright_script"),
                   numpy_helper.from_array(np.array(1000.0, dtype=np.float32), "sharpen")]
    _florence_decoder(logit_nodes, logit_inits, os.path.join(out, "decoder_two_scenes.onnx"))


def _florence_decoder(logit_nodes, logit_inits, path):
    """The merged decoder's cache plumbing around `logit_nodes`, which read "plen" (the step
    number) and "encoder_hidden_states" and leave the step's logits as "row2"."""
    h = FLORENCE_HIDDEN
    names = ["past_key_values.%d.%s.%s" % (layer, kind, kv)
             for layer in range(6) for kind in ("decoder", "encoder") for kv in ("key", "value")]
    xs = [helper.make_tensor_value_info("encoder_attention_mask", TensorProto.INT64, [1, "s"]),
          helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "s", h]),
          helper.make_tensor_value_info("inputs_embeds", TensorProto.FLOAT, [1, 1, h]),
          helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    xs += [helper.make_tensor_value_info(n, TensorProto.FLOAT, [1, 12, "past_" + n.split(".")[2], 64])
           for n in names]
    outs = [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, FLORENCE_VOCAB])]
    outs += [helper.make_tensor_value_info(n.replace("past_key_values", "present"), TensorProto.FLOAT,
                                           [1, 12, "p", 64]) for n in names]
    nodes = [
        helper.make_node("Shape", ["past_key_values.0.decoder.key"], ["pshape"]),
        helper.make_node("Gather", ["pshape", "two"], ["plen"], axis=0),
    ] + logit_nodes + [
        helper.make_node("Reshape", ["row2", "logit_shape"], ["logits"]),
        # the new self-attention entry: zeros of [1, 12, 1, 64] (plus the step's input mean).
        helper.make_node("ReduceMean", ["inputs_embeds"], ["in_mean"], keepdims=0),
        helper.make_node("Mul", ["zeros_step", "in_mean"], ["new_step"]),
        # the cross-attention entry: one position per encoder state.
        helper.make_node("Shape", ["encoder_hidden_states"], ["eshape"]),
        helper.make_node("Gather", ["eshape", "one_idx"], ["slen"], axis=0),
        helper.make_node("Concat", ["one12", "slen", "sixtyfour"], ["cross_shape"], axis=0),
        helper.make_node("ConstantOfShape", ["cross_shape"], ["cross"]),
    ]
    for n in names:
        present = n.replace("past_key_values", "present")
        if ".decoder." in n:
            nodes.append(helper.make_node("Concat", [n, "new_step"], [present], axis=2))
        else:
            # the first step makes the cross cache; later steps hand back what they were given.
            nodes.append(helper.make_node("If", ["use_cache_branch"], [present],
                                          then_branch=helper.make_graph(
                                              [helper.make_node("Identity", [n], ["o_" + present])],
                                              "then_" + present, [],
                                              [helper.make_tensor_value_info("o_" + present,
                                                                             TensorProto.FLOAT, None)]),
                                          else_branch=helper.make_graph(
                                              [helper.make_node("Identity", ["cross"], ["e_" + present])],
                                              "else_" + present, [],
                                              [helper.make_tensor_value_info("e_" + present,
                                                                             TensorProto.FLOAT, None)])))
    inits = logit_inits + [
        numpy_helper.from_array(np.array(2, dtype=np.int64), "two"),
        numpy_helper.from_array(np.array([1], dtype=np.int64), "one_idx"),
        numpy_helper.from_array(np.array([1, 1, FLORENCE_VOCAB], dtype=np.int64), "logit_shape"),
        numpy_helper.from_array(np.zeros((1, 12, 1, 64), dtype=np.float32), "zeros_step"),
        numpy_helper.from_array(np.array([1, 12], dtype=np.int64), "one12"),
        numpy_helper.from_array(np.array([64], dtype=np.int64), "sixtyfour")]
    graph = helper.make_graph(nodes, "florence_decoder", xs, outs, initializer=inits)
    _save(finish(graph, ""), path)


def speaker_model(folder):
    out = os.path.join(folder, "voices")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(2201)
    w = rng.standard_normal((80, 192)).astype(np.float32)
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", 80])
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, [1, 192])
    # Features arrive with each band's mean removed, so the stand-in pools with the maximum.
    nodes = [helper.make_node("ReduceMax", ["x"], ["pooled"], axes=[1], keepdims=0),
             helper.make_node("MatMul", ["pooled", "W"], ["embedding"])]
    _save(finish(helper.make_graph(nodes, "campplus", [x], [y],
                                   initializer=[numpy_helper.from_array(w, "W")]), ""),
          os.path.join(out, "3dspeaker_speech_campplus_sv_zh_en_16k-common_advanced.onnx"))
    fbank_reference(out)


def _mel(f):
    return 1127.0 * np.log(1.0 + f / 700.0)


def fbank_reference(out):
    """Kaldi-style features of a chirp, computed with numpy in float64, for the agent's own
    filterbank to be compared against."""
    edges = np.linspace(_mel(20.0), _mel(8000.0), 82)
    m = _mel(np.arange(257) * 16000.0 / 512)
    bank = np.zeros((80, 257))
    for i in range(80):
        up = (m - edges[i]) / (edges[i + 1] - edges[i])
        down = (edges[i + 2] - m) / (edges[i + 2] - edges[i + 1])
        bank[i] = np.maximum(0.0, np.minimum(up, down))
    bank = bank.astype(np.float32)
    window = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(400) / 399)) ** 0.85
    n = 600
    t = np.arange(n) / 16000.0
    x = (0.4 * np.sin(2 * np.pi * (200 + 3000 * t) * t)).astype(np.float32)
    frames = 1 + (n - 400) // 160
    idx = np.arange(400)[None, :] + 160 * np.arange(frames)[:, None]
    f = x[idx].astype(np.float64)
    f = f - f.mean(axis=1, keepdims=True)
    f = np.concatenate([f[:, :1] * 0.03, f[:, 1:] - 0.97 * f[:, :-1]], axis=1)
    f = f * window
    power = np.abs(np.fft.rfft(f, 512)) ** 2
    e = np.log(np.maximum(power @ bank.T.astype(np.float64), 1.1920929e-07))
    e = e - e.mean(axis=0)
    with open(os.path.join(out, "fbank_reference.txt"), "w") as fh:
        fh.write("%d\n" % n)
        fh.write(" ".join("%.9g" % v for v in x) + "\n")
        fh.write("%d\n" % frames)
        fh.write(" ".join("%.12g" % v for v in e.ravel()) + "\n")
        fh.write(" ".join("%.9g" % v for v in bank.ravel()) + "\n")


def vocals_model(folder):
    """vocals/mel-roformer.fp16.onnx: the vocal separation network's interface.
    mix_spec float32 [1, 4, 1025, T] -> vocals float32 [1, 4, 1025, T] = mix_spec * 0.5, so the
    separated audio is half the input."""
    out = os.path.join(folder, "vocals")
    os.makedirs(out, exist_ok=True)
    x = helper.make_tensor_value_info("mix_spec", TensorProto.FLOAT, [1, 4, 1025, "T"])
    y = helper.make_tensor_value_info("vocals", TensorProto.FLOAT, [1, 4, 1025, "T"])
    nodes = [helper.make_node("Mul", ["mix_spec", "half"], ["vocals"])]
    inits = [numpy_helper.from_array(np.array(0.5, dtype=np.float32), "half")]
    _save(finish(helper.make_graph(nodes, "mel_roformer", [x], [y], initializer=inits), ""),
          os.path.join(out, "mel-roformer.fp16.onnx"))
    stft_reference(out)


def stft_reference(out):
    """numpy's real FFT over a two-channel signal of 3000 samples framed as the vocals STFT
    frames it (reflect padding of 1024, periodic Hann window, hop 441): both channels, every bin
    of frames 0, 3 and 6 (both mirrored ends and the middle), for the agent's own transform to be
    compared against."""
    t = np.arange(3000)
    x = np.stack([0.5 * np.sin(2 * np.pi * 440 * t / 44100) + 0.1 * np.cos(0.37 * t),
                  0.3 * np.sin(2 * np.pi * 3000 * t / 44100) * np.exp(-t / 700.0)]).astype(np.float32)
    w = (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(2048) / 2048)).astype(np.float32)
    xp = np.pad(x.astype(np.float64), ((0, 0), (1024, 1024)), mode="reflect")
    frames = 1 + (xp.shape[1] - 2048) // 441
    with open(os.path.join(out, "stft_reference.txt"), "w") as fh:
        fh.write("%d %d\n" % (x.shape[1], frames))
        fh.write(" ".join("%.9g" % v for v in x.ravel()) + "\n")
        for c in range(2):
            for f in (0, 3, 6):
                spec = np.fft.rfft(xp[c, f * 441:f * 441 + 2048] * w.astype(np.float64))
                fh.write(" ".join("%.12g %.12g" % (v.real, v.imag) for v in spec) + "\n")


def vision_and_voice_models(folder):
    import json
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "tests", "fixtures", "tokenizers", "bart_bpe.json")) as f:
        vocab = json.load(f)["model"]["vocab"]
    siglip_models(folder)
    pe_core_models(folder)
    clip_models(folder)
    face_model(folder)
    tagger_model(folder)
    florence_models(folder, vocab)
    speaker_model(folder)
    vocals_model(folder)


def precision_models(folder):
    """copies/tiny_vit.onnx (+ tiny_vit.onnx_data): a one-block attention model for the
    float16 copies. pixel_values float32 [batch, 4, 8] -> embedding float32 [batch, 8]:
    layer norm, single-head self-attention, output projection with a residual, mean over
    tokens. copies/tiny_vit_inline.onnx is the same graph with its weights inside."""
    out = os.path.join(folder, "copies")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(8105)
    dim = 8
    x = helper.make_tensor_value_info("pixel_values", TensorProto.FLOAT, ["batch", 4, dim])
    y = helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["batch", dim])
    weights = {name: (rng.standard_normal((dim, dim)) / 3.0).astype(np.float32)
               for name in ("Wq", "Wk", "Wv", "Wo")}
    inits = [numpy_helper.from_array(v, k) for k, v in weights.items()]
    inits += [numpy_helper.from_array(np.full(dim, 1.1, dtype=np.float32), "gamma"),
              numpy_helper.from_array((rng.standard_normal(dim) * 0.1).astype(np.float32), "beta"),
              numpy_helper.from_array(np.array(1e-5, dtype=np.float32), "eps"),
              numpy_helper.from_array(np.array(1.0 / np.sqrt(dim), dtype=np.float32), "scale")]
    nodes = [
        helper.make_node("ReduceMean", ["pixel_values"], ["mu"], axes=[-1], keepdims=1),
        helper.make_node("Sub", ["pixel_values", "mu"], ["centred"]),
        helper.make_node("Mul", ["centred", "centred"], ["squared"]),
        helper.make_node("ReduceMean", ["squared"], ["var"], axes=[-1], keepdims=1),
        helper.make_node("Add", ["var", "eps"], ["var_eps"]),
        helper.make_node("Sqrt", ["var_eps"], ["std"]),
        helper.make_node("Div", ["centred", "std"], ["normed"]),
        helper.make_node("Mul", ["normed", "gamma"], ["scaled"]),
        helper.make_node("Add", ["scaled", "beta"], ["ln"]),
        helper.make_node("MatMul", ["ln", "Wq"], ["q"]),
        helper.make_node("MatMul", ["ln", "Wk"], ["k"]),
        helper.make_node("MatMul", ["ln", "Wv"], ["v"]),
        helper.make_node("Transpose", ["k"], ["kt"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["q", "kt"], ["raw_scores"]),
        helper.make_node("Mul", ["raw_scores", "scale"], ["scores"]),
        helper.make_node("Softmax", ["scores"], ["attn"], axis=-1),
        helper.make_node("MatMul", ["attn", "v"], ["mixed"]),
        helper.make_node("MatMul", ["mixed", "Wo"], ["projected"]),
        helper.make_node("Cast", ["projected"], ["projected32"], to=TensorProto.FLOAT),
        helper.make_node("Add", ["projected32", "pixel_values"], ["residual"]),
        helper.make_node("ReduceMean", ["residual"], ["embedding"], axes=[1], keepdims=0),
    ]
    model = finish(helper.make_graph(nodes, "tiny_vit", [x], [y], initializer=inits), "")
    onnx.save_model(model, os.path.join(out, "tiny_vit_inline.onnx"))
    data = "tiny_vit.onnx_data"
    if os.path.exists(os.path.join(out, data)):
        os.remove(os.path.join(out, data))
    onnx.save_model(model, os.path.join(out, "tiny_vit.onnx"), save_as_external_data=True,
                    all_tensors_to_one_file=True, location=data, size_threshold=0,
                    convert_attribute=False)


def text_embed_models(folder):
    out = os.path.join(folder, "text_embed")
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(1501)
    table = rng.standard_normal((97, 384)).astype(np.float32)
    for name, with_types in (("model_quantized.onnx", True), ("model_no_types.onnx", False)):
        inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
                  for n in (["input_ids", "attention_mask"] + (["token_type_ids"] if with_types else []))]
        y = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", 384])
        nodes = [
            helper.make_node("Mod", ["input_ids", "modulus"], ["small_ids"]),
            helper.make_node("Gather", ["table", "small_ids"], ["rows"], axis=0),
            # The mask takes part the way a real encoder's does: states of padding are garbage.
            helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
            helper.make_node("Sub", ["one", "mask_f"], ["pad_f"]),
            helper.make_node("Unsqueeze", ["pad_f", "last_axis"], ["pad_3d"]),
            helper.make_node("Mul", ["pad_3d", "junk"], ["pad_junk"]),
        ]
        inits = [numpy_helper.from_array(table, "table"),
                 numpy_helper.from_array(np.array(97, dtype=np.int64), "modulus"),
                 numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
                 numpy_helper.from_array(np.array(7.0, dtype=np.float32), "junk"),
                 numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis")]
        if with_types:
            nodes += [helper.make_node("Cast", ["token_type_ids"], ["types_f"], to=TensorProto.FLOAT),
                      helper.make_node("Unsqueeze", ["types_f", "last_axis"], ["types_3d"]),
                      helper.make_node("Add", ["rows", "types_3d"], ["typed"]),
                      helper.make_node("Add", ["typed", "pad_junk"], ["last_hidden_state"])]
        else:
            nodes.append(helper.make_node("Add", ["rows", "pad_junk"], ["last_hidden_state"]))
        graph = helper.make_graph(nodes, "text_embed", inputs, [y], initializer=inits)
        _save(finish(graph, ""), os.path.join(out, name))
    words_text_embedder(out)


# The word-table text embedder: whole words are tokens, and a token's state is its row of a
# fixed table: every content word's row is a shared direction plus a random one of its own, the
# rows of the prefixes ("query:", "passage:"), the specials, unknown words and the little words
# are zero. Mean-pooled, two texts are as close as the content words they share: no shared word
# gives a cosine of about 0.6, all words shared 1.0, most shared about 0.9 (see TEXT_WORDS).
TEXT_WORDS = ["dog", "dogs", "cat", "sitting", "sits", "standing", "running", "walking", "people",
              "person", "man", "woman", "child", "night", "sky", "stars", "moon", "sun", "day",
              "grass", "field", "street", "road", "car", "house", "city", "lights", "beach", "sea",
              "water", "rain", "snow", "tree", "trees", "red", "blue", "green", "white", "black",
              "dark", "bright", "beside", "near", "owner", "owners", "friends", "family", "crowd"]
TEXT_LITTLE = ["a", "an", "the", "with", "his", "her", "their", "at", "on", "in", "of", "and",
               "is", "are", "by", "to"]


def words_text_embedder(out):
    import json
    specials = ["<s>", "<pad>", "</s>", "<unk>"]
    pieces = specials + ["\u2581query", "\u2581passage", ":"]
    pieces += ["\u2581" + w for w in TEXT_LITTLE] + ["\u2581" + w for w in TEXT_WORDS]
    rng = np.random.default_rng(1502)
    shared = rng.standard_normal(384)
    shared /= np.linalg.norm(shared)
    table = np.zeros((len(pieces), 384), dtype=np.float32)
    first_word = len(pieces) - len(TEXT_WORDS)
    for i in range(first_word, len(pieces)):
        own = rng.standard_normal(384)
        table[i] = (np.sqrt(0.5) * shared + own / np.linalg.norm(own)).astype(np.float32)
    inputs = [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "seq"])
              for n in ("input_ids", "attention_mask")]
    y = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "seq", 384])
    nodes = [
        helper.make_node("Gather", ["table", "input_ids"], ["rows"], axis=0),
        # The mask takes part as in the other stand-in: states of padding are garbage.
        helper.make_node("Cast", ["attention_mask"], ["mask_f"], to=TensorProto.FLOAT),
        helper.make_node("Sub", ["one", "mask_f"], ["pad_f"]),
        helper.make_node("Unsqueeze", ["pad_f", "last_axis"], ["pad_3d"]),
        helper.make_node("Mul", ["pad_3d", "junk"], ["pad_junk"]),
        helper.make_node("Add", ["rows", "pad_junk"], ["last_hidden_state"]),
    ]
    inits = [numpy_helper.from_array(table, "table"),
             numpy_helper.from_array(np.array(1.0, dtype=np.float32), "one"),
             numpy_helper.from_array(np.array(7.0, dtype=np.float32), "junk"),
             numpy_helper.from_array(np.array([2], dtype=np.int64), "last_axis")]
    graph = helper.make_graph(nodes, "text_embed_words", inputs, [y], initializer=inits)
    _save(finish(graph, ""), os.path.join(out, "words_model.onnx"))
    tokenizer = {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [{"id": i, "content": t, "single_word": False, "lstrip": False,
                          "rstrip": False, "normalized": False, "special": True}
                         for i, t in enumerate(specials)],
        "normalizer": {"type": "Lowercase"},
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                          "split": True},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                       {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "pair": [{"SpecialToken": {"id": "<s>", "type_id": 0}},
                     {"Sequence": {"id": "A", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}},
                     {"Sequence": {"id": "B", "type_id": 0}},
                     {"SpecialToken": {"id": "</s>", "type_id": 0}}],
            "special_tokens": {"<s>": {"id": "<s>", "ids": [0], "tokens": ["<s>"]},
                               "</s>": {"id": "</s>", "ids": [2], "tokens": ["</s>"]}}},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always",
                    "split": True},
        "model": {"type": "Unigram", "unk_id": 3, "byte_fallback": False,
                  "vocab": [[p, 0.0 if p in specials else -10.0] for p in pieces]},
    }
    with open(os.path.join(out, "words_tokenizer.json"), "w", encoding="utf-8") as f:
        json.dump(tokenizer, f, ensure_ascii=False, indent=1)
        f.write("\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "tests", "fixtures",
                                                                "models")
    os.makedirs(folder, exist_ok=True)
    tiny_embed(folder)
    mixed_types(folder)
    bench_mlp(folder)
    vision_and_voice_models(folder)
    precision_models(folder)
    text_embed_models(folder)


if __name__ == "__main__":
    main()
