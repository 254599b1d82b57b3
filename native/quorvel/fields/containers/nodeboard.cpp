// NodeboardCard: an input card on which the browser user places nodes of the
// declared node types and connects their handles with edges; the posted graph
// comes back as Node and Edge records.
#include <qv/qv.hpp>

#include "cards.hpp"

using namespace qv;

namespace {

// What parse() makes of the posted text: the json module and the records of
// this module (owned; set once by the module body, kept for the life of the
// process).
struct Posted {
    // Plain handles do no reference counting, so no destructor touches Python objects when the
    // process ends, possibly after the interpreter is gone.
    handle json, Node, Edge, Position;
};
// Empty until the module body fills it. parse() is reached through NodeboardCard, which is created
// after that assignment, so it finds all four set.
Posted posted;

// A node type as the frontend gets it: its card rendered under "content".
nb::dict node_type_object(handle node_type) {
    // Shared by the board's generate() and by NodeType.to_dict, so a node type has the same form
    // whichever way it is rendered.
    nb::dict out;
    // The card is rendered by its own generate(); the mixin's to_dict would instead encode the
    // field as plain data under the key "fields".
    out["content"_s] = call_method(attr(node_type, "fields"_s), "generate"_s);
    nb::list handles;
    // These are Handle records, whose to_dict comes from the mixin with camelCase keys:
    // is_editable goes out as "isEditable".
    for (handle h : attr(node_type, "handles"_s)) handles.append(call_method(h, "to_dict"_s));
    out["handles"_s] = handles;
    out["canAddLeftHandles"_s] = attr(node_type, "can_add_left_handles"_s);
    out["canAddRightHandles"_s] = attr(node_type, "can_add_right_handles"_s);
    out["canAddTopHandles"_s] = attr(node_type, "can_add_top_handles"_s);
    out["canAddBottomHandles"_s] = attr(node_type, "can_add_bottom_handles"_s);
    return out;
}

// NodeType.to_dict(encode_json=False), replacing the mixin's
nb::dict node_type_to_dict(handle self, handle /* encode_json */) { return node_type_object(self); }

// self.data["handles"] = handles
void set_handles(handle self, handle handles) { attr<"data">(self)["handles"_s] = handles; }

// self.data.get("handles")
object get_handles(handle self) { return attr<"data">(self).attr("get"_s)("handles"_s); }

// Position(**value), with the interpreter's error for a value that is not a
// mapping.
object position_from(handle value) {
    handle Position = posted.Position;
    // PyObject_Call takes keyword arguments as a dict, so other values must be stopped before it.
    // A posted position of [1, 2] ends here with a TypeError, one of the types parse() handles as
    // bad input.
    if (!PyDict_Check(value.ptr()))
        raise(PyExc_TypeError, "%U.%U() argument after ** must be a mapping, not %.200s",
              attr(Position, "__module__"_s).ptr(), attr(Position, "__qualname__"_s).ptr(), type_name_of(value));
    // The dict's keys become constructor arguments, so {"x": 1} lacks y and {"x": 1, "y": 2, "z":
    // 3} has one too many; both raise TypeError. The empty tuple is needed because the positional
    // arguments may not be null.
    PyObject *made = PyObject_Call(Position.ptr(), nb::tuple().ptr(), value.ptr());
    if (!made) raise_current();
    // The call returned a new reference, which is taken over here without counting it again.
    return nb::steal(made);
}

// The board's node prefix defaults to its name.
void post_init(handle self) {
    // Runs once, when the card is constructed, so renaming the board later leaves the prefix as it
    // was. An explicit "" is kept, because only None is replaced.
    if (attr<"node_prefix">(self).is_none()) nb::setattr(self, "node_prefix"_s, attr<"name">(self));
}

// Builds the outgoing side of the graph that read_graph() takes back: the record keys written here
// in camelCase, such as "sourceHandle", are the ones it looks up. Nodes and edges that the user
// adds in the browser are not stored on the card, so this sends the graph it starts with.
nb::dict generate(handle self) {
    nb::dict out;
    out["card"_s] = "NodeboardCard"_s;
    nb::dict data;
    data["name"_s] = attr<"name">(self);
    data["sx"_s] = attr<"sx">(self);
    data["nodePrefix"_s] = attr<"node_prefix">(self);
    nb::dict node_types;
    for (handle item : call_method(attr<"node_types">(self), "items"_s)) {
        // Each item is a key and value pair; the key is the name that a Node's type refers to.
        object key = item[0], node_type = item[1];
        // Called directly, not through to_dict, so a NodeType subclass that overrides to_dict does
        // not change what the board sends.
        node_types[key] = node_type_object(node_type);
    }
    data["nodeTypes"_s] = node_types;
    nb::list nodes, edges;
    // The mixin's to_dict also encodes the nested Position, so a node carries "position": {"x":
    // ..., "y": ...}, the shape position_from() expects back.
    for (handle node : attr<"nodes">(self)) nodes.append(call_method(node, "to_dict"_s));
    for (handle edge : attr<"edges">(self)) edges.append(call_method(edge, "to_dict"_s));
    data["nodes"_s] = nodes;
    data["edges"_s] = edges;
    data["preventCycles"_s] = attr<"prevent_cycles">(self);
    data["subtypeColors"_s] = attr<"subtype_colors">(self);
    // The key is not the camelCase form of the field name: span_grid goes out as "snapGrid", so it
    // cannot be derived from the field. The default tuple (60, 60) becomes the array [60, 60] in
    // JSON.
    data["snapGrid"_s] = attr<"span_grid">(self);
    out["data"_s] = data;
    return out;
}

// The posted graph (JSON text) as {"nodes": [Node...], "edges": [Edge...]}.
nb::dict read_graph(handle text) {
    // Text that is not JSON raises JSONDecodeError, a subclass of ValueError, which is why parse()
    // lists that type.
    object data = posted.json.attr("loads"_s)(text);
    // Both keys are read before any record is built, so a post without "edges" fails with KeyError
    // even if its nodes are good. Empty arrays are fine and give empty lists.
    object posted_nodes = data["nodes"], posted_edges = data["edges"];
    nb::list nodes, edges;
    for (handle n : posted_nodes) {
        // Four keys are read from each node, and a missing one raises KeyError. Further keys in
        // the posted node are ignored, and the values are passed on unconverted.
        object id = n["id"], type = n["type"];
        object position = position_from(n["position"]);
        nodes.append(posted.Node(nb::arg("id") = id, nb::arg("type") = type, nb::arg("position") = position,
                                 nb::arg("data") = n["data"]));
    }
    for (handle e : posted_edges) {
        // The posted handle keys are camelCase while the record's arguments are snake_case, so
        // they are matched by hand. A posted style is not read: the record gets the field's
        // default.
        object id = e["id"], source = e["source"], source_handle = e["sourceHandle"];
        object target = e["target"], target_handle = e["targetHandle"];
        edges.append(posted.Edge(nb::arg("id") = id, nb::arg("source") = source,
                                 nb::arg("source_handle") = source_handle, nb::arg("target") = target,
                                 nb::arg("target_handle") = target_handle));
    }
    // Reached once all records are built, so a bad node or edge gives an exception and never a
    // partial graph.
    nb::dict out;
    out["nodes"_s] = nodes;
    out["edges"_s] = edges;
    return out;
}

// read_graph(text), a value that is no graph refused as the posted value's
// fault: no JSON text, a missing key, a part of the wrong kind.
nb::dict parse(handle self, handle text) {
    // The three types match the ways read_graph() fails on bad input: ValueError for broken JSON,
    // KeyError for a missing key, TypeError for a part of the wrong shape, such as a position that
    // is a list.
    return cards::reading_value(self, {PyExc_ValueError, PyExc_KeyError, PyExc_TypeError},
                                [&] { return read_graph(text); });
}

}  // namespace

// The order of this body matters: imports first, then the item records, then the assignment to
// posted, then the board whose parse() depends on it.
QV_MODULE(m) {
    m.doc() = "``NodeboardCard``: a board of nodes and edges that the user edits, and its records.";
    // Not guarded by a try block, so the import of this module fails when the library is not
    // installed.
    object dcj = import("dataclasses_json");
    object json = import("json");
    nb::setattr(m, "json"_s, json);
    object Mixin = attr(dcj, "DataClassJsonMixin"_s);
    nb::setattr(m, "DataClassJsonMixin"_s, Mixin);
    nb::setattr(m, "LetterCase"_s, attr(dcj, "LetterCase"_s));
    nb::setattr(m, "dataclass_json"_s, attr(dcj, "dataclass_json"_s));
    // The name is used by the return annotation of NodeType.to_dict below.
    nb::setattr(m, "Json"_s, attr(import("dataclasses_json.core"), "Json"_s));
    // Called for the names it brings in, which the annotation strings use; the result is dropped
    // because the board derives from InputCard.
    cards::import_card({"Dict", "List", "Literal", "Optional", "Tuple"});
    object InputCard = attr(import("quorvel.fields.card"), "InputCard"_s);
    nb::setattr(m, "InputCard"_s, InputCard);

    // ---- item records (camelCase keys through the record-to-JSON mixin)

    Class("Handle", {Mixin})
        .doc("A connection point on a node's side (``position``): where edges start (\"source\")\n"
             "or end (\"target\"); its ``subtype`` picks its colour from the board's\n"
             "``subtype_colors``.")
        .field("id", "str")
        .field("type", "Literal['source', 'target']")
        .field("subtype", "str", nb::str("default"))
        .field("position", "Literal['top', 'bottom', 'left', 'right']", nb::str("left"))
        .field("is_editable", "bool", False)
        .field("is_deletable", "bool", False)
        .dataclass(JsonCase::Camel);

    // One annotation shared by the four side fields. Their default "none" means no handle can be
    // added on a side until the board's author allows it.
    const char *can_add = "Literal['only_source', 'only_target', 'none']";
    // Kept in a variable because to_dict is replaced after dataclass(); done earlier, the
    // replacement would be overwritten.
    object NodeType = Class("NodeType", {Mixin})
                          .doc("A kind of node the board offers: the card drawn inside each node of the kind\n"
                               "(``fields``), its handles, and per side which kind of handle may be added there\n"
                               "(``can_add_*_handles``).")
                          .field("fields", "Card")
                          .field("handles", "List[Handle]", new_list())
                          .field("can_add_left_handles", can_add, nb::str("none"))
                          .field("can_add_right_handles", can_add, nb::str("none"))
                          .field("can_add_top_handles", can_add, nb::str("none"))
                          .field("can_add_bottom_handles", can_add, nb::str("none"))
                          .dataclass(JsonCase::Camel);
    // Set after the mixin's decorator, which installs its own to_dict.
    nb::setattr(NodeType, "to_dict"_s,
                function("to_dict", "self, encode_json=False", node_type_to_dict,
                         {.qualname = "NodeType.to_dict",
                          .doc = "The node type as the frontend reads it: {\"content\": the card JSON object of\n"
                                 "``fields``, \"handles\": [each handle's ``to_dict()``], \"canAddLeftHandles\",\n"
                                 "\"canAddRightHandles\", \"canAddTopHandles\", \"canAddBottomHandles\"}.",
                          .returns = "Dict[str, Json]"}));

    // Kept for position_from(), which builds it from posted values. The int annotations do not
    // convert, so a posted 12.5 stays 12.5.
    object Position = Class("Position", {Mixin})
                          .doc("A node's place on the board, ``x`` and ``y``, as posted (not converted).")
                          .field("x", "int")
                          .field("y", "int")
                          .dataclass(JsonCase::Camel);

    // set_handles stores the given list itself in data, so later changes to that list show in the
    // node and in what it renders. data defaults to an empty dict, which is why get_handles can
    // return None.
    object Node = Class("Node", {Mixin})
                      .doc("A node on the board: its ``id``, the name of its node ``type``, its ``position`` and\n"
                           "its ``data`` (the frontend keeps the node's handles there).")
                      .field("id", "str")
                      .field("type", "str")
                      .field("position", "Position")
                      .field("data", "dict", new_dict())
                      .def("set_handles", "self, handles: List[Handle]", set_handles,
                           {.doc = "Set the node's handles: ``data[\"handles\"] = handles``.\n\n"
                                   "Raises TypeError when ``handles`` is no list.",
                            .check_as = {{"handles", "list"}}})
                      .def("get_handles", "self", get_handles,
                           {.doc = "The node's handles, ``data.get(\"handles\")``: None when it has none."})
                      .dataclass(JsonCase::Camel);

    // The five text fields have no default, so read_graph() must supply each of them; style alone
    // may be left out.
    object Edge = Class("Edge", {Mixin})
                      .doc("An edge from the handle ``source_handle`` of the node ``source`` to the handle\n"
                           "``target_handle`` of the node ``target``, drawn with ``style``.")
                      .field("id", "str")
                      .field("source", "str")
                      .field("source_handle", "str")
                      .field("target", "str")
                      .field("target_handle", "str")
                      .field("style", "dict", new_dict())
                      .dataclass(JsonCase::Camel);

    // The values are matched by position to json, Node, Edge, Position in the struct. All four are
    // handles, so a swapped pair would still compile. release() passes the references on without
    // dropping them and leaves the local variables empty, so they must not be used below this
    // line.
    posted = {json.release(), Node.release(), Edge.release(), Position.release()};

    // ---- the board

    Class("NodeboardCard", {InputCard})
        .doc("A board on which the user places nodes of the kinds in ``node_types`` and connects\n"
             "their handles with edges; ``nodes`` and ``edges`` are the graph it starts with. The\n"
             "form posts the graph, which ``parse`` returns as ``Node`` and ``Edge`` records.\n\n"
             "``node_prefix`` (the name by default) starts the ids of new nodes, ``span_grid`` is\n"
             "the snap grid, ``subtype_colors`` colours the handle subtypes, and ``prevent_cycles``\n"
             "refuses an edge that would close a cycle.")
        .field("name", "str")
        .field("node_prefix", "Optional[str]", None)
        .field("sx", "Dict", new_dict())
        .field("node_types", "Dict[str, NodeType]", new_dict())
        .field("nodes", "List[Node]", new_list())
        .field("edges", "List[Edge]", new_list())
        .field("prevent_cycles", "bool", False)
        .field("subtype_colors", "Dict[str, str]", new_dict())
        .field("span_grid", "Tuple[int, int]", nb::make_tuple(60, 60))
        .def("__post_init__", "self", post_init)
        .def("generate", "self", generate,
             {.doc = "The card JSON object: {\"card\": \"NodeboardCard\", \"data\": {\"name\", \"sx\",\n"
                     "\"nodePrefix\", \"nodeTypes\" (each type as ``NodeType.to_dict()`` writes it), \"nodes\", \"edges\"\n"
                     "(their ``to_dict()``), \"preventCycles\", \"subtypeColors\", \"snapGrid\"}}."})
        .def("parse", "self, data", parse,
             {.doc = "The posted graph (JSON text) as {\"nodes\": [Node, ...], \"edges\": [Edge, ...]}.\n\n"
                     "Raises ValueError for text that is no JSON, KeyError naming a missing key, TypeError\n"
                     "for a position that is not {\"x\", \"y\"}, each marked as ``InvalidFormValue``\n"
                     "(quorvel.fields.inputs.base)."})
        .dataclass();
}
