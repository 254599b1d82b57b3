// quorvel.hub.centrifuge_helpers.relaybridge: the Socket.IO emit call over a
// Centrifugo server-API client.
//
// `emit(name, data, to=None)` publishes `data`, unchanged, on the channel
// name + "_" + to ("None" standing in for a missing target): one publish per
// call, whose result or error reaches the caller as the client gives it.
#include <qv/qv.hpp>

using namespace qv;

QV_MODULE(m) {
    m.doc() = "Socket.IO's ``emit`` call over a Centrifugo server-API client, so that a page pushes\n"
              "its card events the same way whichever real-time transport the server wired.";
    object typing = import("typing");
    object cent = import("cent");
    object PublishRequest = attr(cent, "PublishRequest"_s);
    nb::setattr(m, "Any"_s, attr(typing, "Any"_s));
    nb::setattr(m, "Optional"_s, attr(typing, "Optional"_s));
    nb::setattr(m, "AsyncClient"_s, attr(cent, "AsyncClient"_s));
    nb::setattr(m, "PublishRequest"_s, PublishRequest);

    Class("SIOLikeWrapper", {})
        .field("cio", "AsyncClient")
        .def("__init__", "self, cio: AsyncClient", [](object self, object cio) { nb::setattr(self, "cio"_s, cio); })
        .def("emit", "self, name: str, data: Any, to: Optional[str] = None",
             [PublishRequest](object self, object name, object data, object to) -> Co {
                 // PublishRequest(channel=f"{name}_{to}", data=data)
                 object channel = nb::steal(PyUnicode_FromFormat("%U_%S", name.ptr(), to.ptr()));
                 if (!channel.is_valid()) raise_current();
                 PyObject *args[] = {channel.ptr(), data.ptr()};
                 static PyObject *keywords = Py_BuildValue("(ss)", "channel", "data");  // never freed
                 object request = nb::steal(PyObject_Vectorcall(PublishRequest.ptr(), args, 0, keywords));
                 if (!request.is_valid()) raise_current();
                 object publishing =
                     nb::steal(PyObject_CallMethodOneArg(attr<"cio">(self).ptr(), "publish"_s.ptr(), request.ptr()));
                 if (!publishing.is_valid()) raise_current();
                 object result = co_await std::move(publishing);
                 co_return result;
             },
             {.doc = "Publish ``data`` unchanged on the channel ``f\"{name}_{to}\"`` (\"None\" standing in\n"
                     "for a missing target); awaited, gives what the client's ``publish`` returns.\n\n"
                     "Raises TypeError, before anything is sent, when ``name`` is no str or ``to`` is\n"
                     "neither a str nor None; the client's errors reach the caller unchanged."})
        .build();
}
