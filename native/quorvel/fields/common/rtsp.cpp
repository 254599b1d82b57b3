// RTSPCard: the output field that shows an RTSP video stream; the page sets
// the stream source with set_output and resets it with clear().
#include <qv/qv.hpp>

#include <memory>

using namespace qv;

QV_MODULE(m) {
    m.doc() = "``RTSPCard``: the output field that shows a video stream.";
    object OutputField = attr(import("quorvel.fields.outputs.base"), "OutputField"_s);
    nb::setattr(m, "OutputField"_s, OutputField);
    nb::setattr(m, "Optional"_s, attr(import("typing"), "Optional"_s));

    // The declared shape of the output; nothing builds or unpacks it.
    object Props = Class("Props")
                       .doc("The value ``set_output`` takes: the stream's address, ``src``.")
                       .field("src", "str")
                       .dataclass();
    nb::setattr(Props, "__qualname__"_s, nb::str("RTSPCard.Props"));
    nb::delattr(m, "Props");

    auto self_class = std::make_shared<object>();  // RTSPCard, once built
    object RTSPCard =
        Class("RTSPCard", {OutputField})
            .doc("The output field that shows an RTSP video stream: ``set_output`` sets its source\n"
                 "(``src``, None at first), ``clear()`` removes it; ``sx`` styles it.")
            .attr("Props", Props)
            .def(
                "__init__", "self, name: str, sx: Optional[dict] = None",
                [self_class](handle self, handle name, handle sx) {
                    super(*self_class, self).attr("__init__"_s)(nb::arg("name") = name);
                    nb::setattr(self, "src"_s, None);
                    // the given mapping itself, even an empty one; None gives a new one
                    nb::setattr(self, "sx"_s, sx.is_none() ? object(nb::dict()) : nb::borrow(sx));
                },
                {.check_types = false})
            .def("set_output", "self, data: RTSPCard.Props", [](handle self, handle data) {
                nb::setattr(self, "src"_s, data);
            }, {.doc = "Show the stream ``data``: it becomes ``src`` as it is."})
            .def("clear", "self", [](handle self) { nb::setattr(self, "src"_s, None); },
                 {.doc = "Show no stream: ``src`` becomes None."})
            .def("generate", "self",
                 [](handle self) {
                     nb::dict out;
                     out["card"_s] = "RTSPCard"_s;
                     nb::dict data;
                     data["name"_s] = attr<"name">(self);
                     data["src"_s] = attr<"src">(self);
                     data["sx"_s] = attr<"sx">(self);
                     out["data"_s] = data;
                     return out;
                 }, {.doc = "The card JSON object: {\"card\": \"RTSPCard\", \"data\": {\"name\", \"src\", \"sx\"}}."})
            .build();
    *self_class = RTSPCard;
}
