// NodeboardCard: an input card on which the browser user places nodes of the
// declared node types and connects their handles with edges; the posted graph
// comes back as Node and Edge records.
#include <qv/qv.hpp>

using namespace qv;

QV_MODULE(m) {
    object typing = import("typing");
    object dcj = import("dataclasses_json");
    object card_module = import("quorvel.fields.card");
    object json = import("json");
    m.attr("json") = json;
    m.attr("DataClassJsonMixin") = dcj.attr("DataClassJsonMixin");
    m.attr("LetterCase") = dcj.attr("LetterCase");
    m.attr("dataclass_json") = dcj.attr("dataclass_json");
    m.attr("Json") = import("dataclasses_json.core").attr("Json");
    object Card = card_module.attr("Card");
    object InputCard = card_module.attr("InputCard");
    m.attr("Card") = Card;
    m.attr("InputCard") = InputCard;
    for (const char *n : {"Dict", "List", "Literal", "Optional", "Tuple"}) m.attr(n) = typing.attr(n);
    object Mixin = dcj.attr("DataClassJsonMixin");

    // ---- item records (camelCase keys through the record-to-JSON mixin)

    object Handle = Class("Handle", {Mixin})
                        .field("id", "str")
                        .field("type", "Literal['source', 'target']")
                        .field("subtype", "str", nb::str("default"))
                        .field("position", "Literal['top', 'bottom', 'left', 'right']", nb::str("left"))
                        .field("is_editable", "bool", False)
                        .field("is_deletable", "bool", False)
                        .dataclass(JsonCase::Camel);

    const char *can_add = "Literal['only_source', 'only_target', 'none']";
    object NodeType = Class("NodeType", {Mixin})
                          .field("fields", "Card")
                          .field("handles", "List[Handle]", new_list())
                          .field("can_add_left_handles", can_add, nb::str("none"))
                          .field("can_add_right_handles", can_add, nb::str("none"))
                          .field("can_add_top_handles", can_add, nb::str("none"))
                          .field("can_add_bottom_handles", can_add, nb::str("none"))
                          .dataclass(JsonCase::Camel);

    // A node type as the frontend gets it: its card rendered under "content".
    auto node_type_object = [](handle node_type) {
        nb::dict out;
        out["content"_s] = node_type.attr("fields"_s).attr("generate"_s)();
        nb::list handles;
        for (handle h : node_type.attr("handles"_s)) handles.append(h.attr("to_dict"_s)());
        out["handles"_s] = handles;
        out["canAddLeftHandles"_s] = node_type.attr("can_add_left_handles"_s);
        out["canAddRightHandles"_s] = node_type.attr("can_add_right_handles"_s);
        out["canAddTopHandles"_s] = node_type.attr("can_add_top_handles"_s);
        out["canAddBottomHandles"_s] = node_type.attr("can_add_bottom_handles"_s);
        return out;
    };
    // Set after the mixin's decorator, which installs its own to_dict.
    nb::setattr(NodeType, "to_dict",
                function("to_dict", "self, encode_json=False",
                         [node_type_object](object self, object) { return node_type_object(self); },
                         {.qualname = "NodeType.to_dict", .returns = "Dict[str, Json]"}));

    object Position = Class("Position", {Mixin}).field("x", "int").field("y", "int").dataclass(JsonCase::Camel);

    object Node = Class("Node", {Mixin})
                      .field("id", "str")
                      .field("type", "str")
                      .field("position", "Position")
                      .field("data", "dict", new_dict())
                      .def("set_handles", "self, handles: List[Handle]",
                           [](object self, object handles) { self.attr("data"_s)["handles"_s] = handles; },
                           {.check_as = {{"handles", "list"}}})
                      .def("get_handles", "self", [](object self) { return self.attr("data"_s).attr("get")("handles"_s); })
                      .dataclass(JsonCase::Camel);

    object Edge = Class("Edge", {Mixin})
                      .field("id", "str")
                      .field("source", "str")
                      .field("source_handle", "str")
                      .field("target", "str")
                      .field("target_handle", "str")
                      .field("style", "dict", new_dict())
                      .dataclass(JsonCase::Camel);

    // Position(**value), with the interpreter's error for a value that is not
    // a mapping.
    auto position_from = [Position](handle value) {
        if (!PyDict_Check(value.ptr()))
            raise(PyExc_TypeError, "%U.%U() argument after ** must be a mapping, not %.200s",
                  Position.attr("__module__").ptr(), Position.attr("__qualname__").ptr(), type_name_of(value));
        PyObject *made = PyObject_Call(Position.ptr(), nb::tuple().ptr(), value.ptr());
        if (!made) raise_current();
        return nb::steal(made);
    };

    // ---- the board

    Class("NodeboardCard", {InputCard})
        .field("name", "str")
        .field("node_prefix", "Optional[str]", None)
        .field("sx", "Dict", new_dict())
        .field("node_types", "Dict[str, NodeType]", new_dict())
        .field("nodes", "List[Node]", new_list())
        .field("edges", "List[Edge]", new_list())
        .field("prevent_cycles", "bool", False)
        .field("subtype_colors", "Dict[str, str]", new_dict())
        .field("span_grid", "Tuple[int, int]", nb::make_tuple(60, 60))
        .def("__post_init__", "self", [](object self) {
            if (self.attr("node_prefix"_s).is_none()) self.attr("node_prefix"_s) = self.attr("name"_s);
        })
        .def("generate", "self", [node_type_object](object self) {
            nb::dict out;
            out["card"_s] = "NodeboardCard"_s;
            nb::dict data;
            data["name"_s] = self.attr("name"_s);
            data["sx"_s] = self.attr("sx"_s);
            data["nodePrefix"_s] = self.attr("node_prefix"_s);
            nb::dict node_types;
            for (handle item : self.attr("node_types"_s).attr("items")()) {
                object key = item[0], node_type = item[1];
                node_types[key] = node_type_object(node_type);
            }
            data["nodeTypes"_s] = node_types;
            nb::list nodes, edges;
            for (handle node : self.attr("nodes"_s)) nodes.append(node.attr("to_dict"_s)());
            for (handle edge : self.attr("edges"_s)) edges.append(edge.attr("to_dict"_s)());
            data["nodes"_s] = nodes;
            data["edges"_s] = edges;
            data["preventCycles"_s] = self.attr("prevent_cycles"_s);
            data["subtypeColors"_s] = self.attr("subtype_colors"_s);
            data["snapGrid"_s] = self.attr("span_grid"_s);
            out["data"_s] = data;
            return out;
        })
        // The posted graph (JSON text) as {"nodes": [Node...], "edges": [Edge...]}.
        .def("parse", "self, data", [json, Node, Edge, position_from](object self, object data) {
            data = json.attr("loads")(data);
            object posted_nodes = data["nodes"], posted_edges = data["edges"];
            nb::list nodes, edges;
            for (handle n : posted_nodes) {
                object id = n["id"], type = n["type"];
                object position = position_from(n["position"]);
                nodes.append(Node(nb::arg("id") = id, nb::arg("type") = type, nb::arg("position") = position,
                                  nb::arg("data") = n["data"]));
            }
            for (handle e : posted_edges) {
                object id = e["id"], source = e["source"], source_handle = e["sourceHandle"];
                object target = e["target"], target_handle = e["targetHandle"];
                edges.append(Edge(nb::arg("id") = id, nb::arg("source") = source,
                                  nb::arg("source_handle") = source_handle, nb::arg("target") = target,
                                  nb::arg("target_handle") = target_handle));
            }
            nb::dict out;
            out["nodes"_s] = nodes;
            out["edges"_s] = edges;
            return out;
        })
        .dataclass();
}
