// A small ONNX model writer: the part of the ONNX protobuf schema that plain feed-forward graphs
// need, encoded with protobufjs. Used to generate the stand-in speech models the page ships and
// the models the tests check the transcription pipeline with.

import protobuf from "protobufjs";

const schema = `
syntax = "proto2";
package onnx;
message AttributeProto {
  enum AttributeType { UNDEFINED = 0; FLOAT = 1; INT = 2; STRING = 3; TENSOR = 4; FLOATS = 6; INTS = 7; }
  optional string name = 1;
  optional float f = 2;
  optional int64 i = 3;
  optional bytes s = 4;
  optional TensorProto t = 5;
  repeated float floats = 7;
  repeated int64 ints = 8;
  optional AttributeType type = 20;
}
message ValueInfoProto { optional string name = 1; optional TypeProto type = 2; }
message NodeProto {
  repeated string input = 1;
  repeated string output = 2;
  optional string name = 3;
  optional string op_type = 4;
  repeated AttributeProto attribute = 5;
  optional string domain = 7;
}
message ModelProto {
  optional int64 ir_version = 1;
  optional string producer_name = 2;
  optional GraphProto graph = 7;
  repeated OperatorSetIdProto opset_import = 8;
}
message GraphProto {
  repeated NodeProto node = 1;
  optional string name = 2;
  repeated TensorProto initializer = 5;
  repeated ValueInfoProto input = 11;
  repeated ValueInfoProto output = 12;
}
message TensorProto {
  repeated int64 dims = 1;
  optional int32 data_type = 2;
  optional string name = 8;
  optional bytes raw_data = 9;
}
message TensorShapeProto {
  message Dimension { oneof value { int64 dim_value = 1; string dim_param = 2; } }
  repeated Dimension dim = 1;
}
message TypeProto {
  message Tensor { optional int32 elem_type = 1; optional TensorShapeProto shape = 2; }
  oneof value { Tensor tensor_type = 1; }
}
message OperatorSetIdProto { optional string domain = 1; optional int64 version = 2; }
`;

const root = protobuf.parse(schema, { keepCase: true }).root;
const ModelProto = root.lookupType("onnx.ModelProto");

export const FLOAT = 1;
export const INT32 = 6;
export const INT64 = 7;

// A constant tensor. `values` is a Float32Array, Int32Array or BigInt64Array.
export function tensor(name, dims, values) {
  const type = values instanceof Float32Array ? FLOAT : values instanceof Int32Array ? INT32 : INT64;
  const raw = new Uint8Array(values.buffer, values.byteOffset, values.byteLength);
  return { name, dims, data_type: type, raw_data: Uint8Array.from(raw) };
}

export const floats = (name, dims, values) => tensor(name, dims, Float32Array.from(values));
export const int64s = (name, values) => tensor(name, [values.length], BigInt64Array.from(values.map(BigInt)));

// A graph input or output; a dimension is a number or a symbolic name.
export function value(name, elemType, dims) {
  return {
    name,
    type: {
      tensor_type: {
        elem_type: elemType,
        shape: { dim: dims.map((d) => (typeof d === "number" ? { dim_value: d } : { dim_param: d })) },
      },
    },
  };
}

// A node; attributes are numbers (INT unless given as { f }), number arrays (INTS) or { f }.
export function node(op, inputs, outputs, attributes = {}) {
  const attribute = Object.entries(attributes).map(([name, v]) => {
    if (Array.isArray(v)) return { name, type: 7, ints: v };
    if (typeof v === "object") return { name, type: 1, f: v.f };
    return { name, type: 2, i: v };
  });
  return { op_type: op, input: inputs, output: outputs, name: `${op}_${outputs[0]}`, attribute };
}

// The serialised model (opset 17).
export function model({ name, inputs, outputs, nodes, initializers }) {
  const message = ModelProto.create({
    ir_version: 8,
    producer_name: "mervik",
    opset_import: [{ domain: "", version: 17 }],
    graph: { name, node: nodes, initializer: initializers, input: inputs, output: outputs },
  });
  return ModelProto.encode(message).finish();
}
