// quorvel.hub.centrifuge_helpers.relaybridge: the Socket.IO emit call over a
// Centrifugo server-API client.
//
// `emit(name, data, to=None)` publishes `data`, unchanged, on the channel
// name + "_" + to ("None" standing in for a missing target): one publish per
// call, whose result or error reaches the caller as the client gives it.
#include <qv/qv.hpp>

using namespace qv;

QV_MODULE(m) {
    object typing = import("typing");
    object cent = import("cent");
    object PublishRequest = cent.attr("PublishRequest");
    m.attr("Any") = typing.attr("Any");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("AsyncClient") = cent.attr("AsyncClient");
    m.attr("PublishRequest") = PublishRequest;

    Class("SIOLikeWrapper", {})
        .field("cio", "AsyncClient")
        .def("__init__", "self, cio: AsyncClient", [](object self, object cio) { self.attr("cio") = cio; })
        .def("emit", "self, name: str, data: Any, to: Optional[str] = None",
             [PublishRequest](object self, object name, object data, object to) -> Co {
                 object channel = nb::str("{}_{}").format(name, to.is_none() ? object(nb::str("None")) : to);
                 object request = PublishRequest(nb::arg("channel") = channel, nb::arg("data") = data);
                 object result = co_await attr(attr(self, "cio"_s), "publish"_s)(request);
                 co_return result;
             })
        .build();
}
