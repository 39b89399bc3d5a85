// The float16 conversion behind float16_copy, on libonnx's graph records.
//
// Invariants of the converted graph: its inputs and outputs keep their float32 types (a Cast
// follows each float input and precedes each float output), every other float32 tensor is
// float16 (initialisers, constants, value types), casts to float32 cast to float16 instead,
// and operators that only take float32 (listed below) keep it through casts on both sides.
// The result must pass ONNX's strict type inference, so a graph the rules above cannot
// convert consistently fails here instead of in ONNX Runtime.
#include <onnx/onnx_pb.h>
#include <onnx/shape_inference/implementation.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "reelkit/models/ort_copies.h"
#include "reelkit/util/float16.h"

namespace reelkit::models::detail {

namespace fs = std::filesystem;

namespace {

constexpr int FLOAT = onnx::TensorProto_DataType_FLOAT;
constexpr int FLOAT16 = onnx::TensorProto_DataType_FLOAT16;

// Operators whose float inputs must stay float32 (scales, seeds, ranges, boxes).
const std::set<std::string> KEEP_FLOAT32 = {
    "Resize", "Upsample", "Range", "NonMaxSuppression", "RoiAlign", "RandomNormal", "RandomUniform",
    "RandomNormalLike", "RandomUniformLike", "Multinomial", "EyeLike", "Bernoulli"};

onnx::ModelProto load(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("couldn't open " + path.filename().string());
  onnx::ModelProto model;
  if (!model.ParseFromIstream(&in)) throw std::runtime_error(path.filename().string() + " is not an ONNX model");
  // Bring external weights in: the copy writes its own weights file.
  for (auto& t : *model.mutable_graph()->mutable_initializer()) {
    if (t.data_location() != onnx::TensorProto_DataLocation_EXTERNAL) continue;
    std::string location;
    int64_t offset = 0, length = -1;
    for (const auto& kv : t.external_data()) {
      if (kv.key() == "location") location = kv.value();
      else if (kv.key() == "offset") offset = std::stoll(kv.value());
      else if (kv.key() == "length") length = std::stoll(kv.value());
    }
    fs::path rel(location);
    if (location.empty() || rel.is_absolute() || rel.lexically_normal().string().rfind("..", 0) == 0)
      throw std::runtime_error("weights of " + t.name() + " lie outside the model's folder");
    std::ifstream data(path.parent_path() / rel, std::ios::binary);
    if (!data) throw std::runtime_error("couldn't open the weights file " + location);
    data.seekg(0, std::ios::end);
    int64_t size = data.tellg();
    if (length < 0) length = size - offset;
    if (offset < 0 || offset + length > size) throw std::runtime_error("weights of " + t.name() + " are cut short");
    std::string bytes(static_cast<size_t>(length), '\0');
    data.seekg(offset);
    data.read(bytes.data(), length);
    t.set_raw_data(std::move(bytes));
    t.clear_external_data();
    t.set_data_location(onnx::TensorProto_DataLocation_DEFAULT);
  }
  return model;
}

void to_half(onnx::TensorProto& t) {
  if (t.data_type() != FLOAT) return;
  std::vector<float> values;
  if (t.has_raw_data()) {
    const std::string& raw = t.raw_data();
    values.resize(raw.size() / sizeof(float));
    std::memcpy(values.data(), raw.data(), values.size() * sizeof(float));
  } else {
    values.assign(t.float_data().begin(), t.float_data().end());
  }
  t.clear_float_data();
  t.set_data_type(FLOAT16);
  t.set_raw_data(util::to_float16_bytes(values));
}

bool is_float(const onnx::TypeProto& type) {
  return type.has_tensor_type() && type.tensor_type().elem_type() == FLOAT;
}

onnx::NodeProto cast(const std::string& from, const std::string& to, int type) {
  onnx::NodeProto n;
  n.set_op_type("Cast");
  n.set_name(to + "_cast");
  n.add_input(from);
  n.add_output(to);
  auto* a = n.add_attribute();
  a->set_name("to");
  a->set_type(onnx::AttributeProto_AttributeType_INT);
  a->set_i(type);
  return n;
}

void save(onnx::ModelProto& model, const fs::path& target, bool external_data) {
  if (external_data) {
    std::string data_name = target.filename().string() + ".data";
    std::ofstream data(target.parent_path() / data_name, std::ios::binary | std::ios::trunc);
    if (!data) throw std::runtime_error("couldn't write " + data_name);
    int64_t offset = 0;
    for (auto& t : *model.mutable_graph()->mutable_initializer()) {
      if (!t.has_raw_data()) continue;
      const std::string& raw = t.raw_data();
      data.write(raw.data(), static_cast<std::streamsize>(raw.size()));
      auto add = [&](const std::string& k, const std::string& v) {
        auto* kv = t.add_external_data();
        kv->set_key(k);
        kv->set_value(v);
      };
      add("location", data_name);
      add("offset", std::to_string(offset));
      add("length", std::to_string(raw.size()));
      offset += static_cast<int64_t>(raw.size());
      t.clear_raw_data();
      t.set_data_location(onnx::TensorProto_DataLocation_EXTERNAL);
    }
    data.close();
    if (!data) throw std::runtime_error("couldn't write " + data_name);
  }
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out || !model.SerializeToOstream(&out)) throw std::runtime_error("couldn't write " + target.filename().string());
  out.close();
  if (!out) throw std::runtime_error("couldn't write " + target.filename().string());
}

}  // namespace

void convert_float16(const fs::path& source, const fs::path& target, bool external_data) {
  onnx::ModelProto model = load(source);
  onnx::GraphProto& g = *model.mutable_graph();

  // Types of every value, from ONNX's own inference on the float32 graph.
  std::unordered_map<std::string, bool> float_value;
  {
    onnx::ModelProto typed = model;
    onnx::shape_inference::InferShapes(typed, onnx::OpSchemaRegistry::Instance(), onnx::ShapeInferenceOptions(true, 1));
    for (const auto& v : typed.graph().value_info()) float_value[v.name()] = is_float(v.type());
    for (const auto& v : typed.graph().input()) float_value[v.name()] = is_float(v.type());
    for (const auto& v : typed.graph().output()) float_value[v.name()] = is_float(v.type());
    for (const auto& t : typed.graph().initializer()) float_value[t.name()] = t.data_type() == FLOAT;
  }
  auto is_float_name = [&](const std::string& n) {
    auto it = float_value.find(n);
    return it != float_value.end() && it->second;
  };

  std::vector<onnx::NodeProto> nodes;
  // Float inputs: cast once at the start, and every use reads the cast.
  std::unordered_map<std::string, std::string> renamed;
  std::set<std::string> initializers;
  for (const auto& t : g.initializer()) initializers.insert(t.name());
  for (const auto& in : g.input()) {
    if (!is_float(in.type()) || initializers.count(in.name())) continue;
    std::string half = in.name() + "_fp16";
    nodes.push_back(cast(in.name(), half, FLOAT16));
    renamed[in.name()] = half;
  }
  // Float outputs: the graph computes a half value and casts it at the end.
  std::unordered_map<std::string, std::string> output_half;
  for (const auto& out : g.output())
    if (is_float(out.type())) output_half[out.name()] = out.name() + "_fp16";

  auto read_name = [&](const std::string& n) {
    if (auto it = renamed.find(n); it != renamed.end()) return it->second;
    if (auto it = output_half.find(n); it != output_half.end()) return it->second;
    return n;
  };

  for (const auto& original : g.node()) {
    onnx::NodeProto node = original;
    if (!node.domain().empty() && node.domain() != "ai.onnx")
      throw std::runtime_error("operator " + node.domain() + "." + node.op_type() + " can't be converted");
    for (const auto& a : node.attribute()) {
      if (a.has_g() || a.graphs_size() > 0) throw std::runtime_error("graphs with subgraphs can't be converted");
    }
    for (int i = 0; i < node.input_size(); ++i) node.set_input(i, read_name(node.input(i)));
    for (int i = 0; i < node.output_size(); ++i)
      if (auto it = output_half.find(node.output(i)); it != output_half.end()) node.set_output(i, it->second);

    if (KEEP_FLOAT32.count(node.op_type())) {
      for (int i = 0; i < node.input_size(); ++i) {
        if (node.input(i).empty() || !is_float_name(original.input(i))) continue;
        std::string full = node.input(i) + "_fp32_" + std::to_string(nodes.size());
        nodes.push_back(cast(node.input(i), full, FLOAT));
        node.set_input(i, full);
      }
      std::vector<onnx::NodeProto> after;
      for (int i = 0; i < node.output_size(); ++i) {
        if (node.output(i).empty() || !is_float_name(original.output(i))) continue;
        std::string full = node.output(i) + "_fp32";
        after.push_back(cast(full, node.output(i), FLOAT16));
        node.set_output(i, full);
      }
      nodes.push_back(node);
      nodes.insert(nodes.end(), after.begin(), after.end());
      continue;
    }
    for (auto& a : *node.mutable_attribute()) {
      if (a.has_t()) to_half(*a.mutable_t());
      if (node.op_type() == "Cast" && a.name() == "to" && a.i() == FLOAT) a.set_i(FLOAT16);
    }
    nodes.push_back(node);
  }
  for (const auto& [full, half] : output_half) nodes.push_back(cast(half, full, FLOAT));

  g.clear_node();
  for (auto& n : nodes) *g.add_node() = std::move(n);
  for (auto& t : *g.mutable_initializer()) to_half(t);
  for (auto& in : *g.mutable_input())
    if (initializers.count(in.name()) && is_float(in.type())) in.mutable_type()->mutable_tensor_type()->set_elem_type(FLOAT16);
  // Intermediate types are inferred anew; the graph's own inputs and outputs stay float32.
  g.clear_value_info();

  // Strict inference on the result: any type clash left is a failed conversion.
  onnx::ModelProto check = model;
  onnx::shape_inference::InferShapes(check, onnx::OpSchemaRegistry::Instance(), onnx::ShapeInferenceOptions(true, 1));
  save(model, target, external_data);
}

}  // namespace reelkit::models::detail
